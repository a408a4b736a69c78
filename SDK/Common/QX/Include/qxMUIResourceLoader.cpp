/*
 * Turns a folder token into a path, looks in that folder for the language variant of one file and
 * loads what it finds as data. Load takes these steps in order and stops at the first that fails.
 */
#include "qxMUIResourceLoader.h"

#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>

#include <memory>
#include <new>

OSTRA_TRACE_FILE(0x81f2d6c4, 0x3a05, 0x4b79, 0x8e, 0x14, 0x6d, 0xc0, 0x2b, 0x97, 0x5a, 0x3e)

bool ExpandFolderToken(const wchar_t* token, wchar_t* buffer, DWORD* chars) {
  std::wstring expanded;
  if (!qx::ExpandPathMacros(token, expanded)) return false;
  return qx::CopyToBuffer(expanded.c_str(), buffer, chars);
}

bool CMUIResourceLoader::Load() {
  if (m_module.Get() || m_fileName.empty()) return false;
  std::wstring folder = m_baseFolder;
  if (folder.empty()) {
    DWORD chars = 261;
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[chars]());
    if (!buffer) return false;
    if (!ExpandFolderToken(L"%MUIDIR%", buffer.get(), &chars)) {
      // A second try is made only when the library raised chars above the 261 offered: 300, for
      // example, leads to a new buffer of 300 characters. At 261 or less the size was not the
      // obstacle, so a larger buffer would not help.
      if (chars <= 261) {
        TRACE_ERROR(L"cannot expand %%MUIDIR%%");
        return false;
      }
      buffer.reset(new (std::nothrow) wchar_t[chars]());
      if (!buffer || !ExpandFolderToken(L"%MUIDIR%", buffer.get(), &chars)) {
        TRACE_ERROR(L"cannot expand %%MUIDIR%% with %lu characters", chars);
        return false;
      }
    }
    folder = buffer.get();
  }
  if (!m_subfolder.empty()) folder += L"\\" + m_subfolder;
  if (!qx::FindLocalizedFile(folder.c_str(), m_fileName.c_str(), m_foundPath, &m_language)) {
    TRACE_ERROR(L"no localized %ls in %ls", m_fileName.c_str(), folder.c_str());
    m_foundPath.clear();
    return false;
  }
  return m_module.Load(m_foundPath.c_str(), qx::CLoadedModule::kLoadAsData);
}
