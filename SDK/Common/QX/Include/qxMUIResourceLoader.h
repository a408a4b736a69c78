// Probe for a localized resource file under "%MUIDIR%".
#pragma once
#include <qxLib/qxPath.h>
#include <qxLib/qxSync.h>

#include <string>

// The folder tokens of the path macros ("%MUIDIR%", "%INSTALLDIR64%", ...) expanded into the buffer within *chars;
// false when either step fails (*chars then holds what the library reports).
[[nodiscard]] bool ExpandFolderToken(const wchar_t* token, wchar_t* buffer, DWORD* chars);

class CMUIResourceLoader {
 public:
  explicit CMUIResourceLoader(const wchar_t* fileName) : m_fileName(fileName ? fileName : L"") {}
  CMUIResourceLoader(const CMUIResourceLoader&) = delete;
  CMUIResourceLoader& operator=(const CMUIResourceLoader&) = delete;
  ~CMUIResourceLoader() = default;

  // Finds the file for the user-interface language and loads it as data; false when already loaded or not found.
  [[nodiscard]] bool Load();

  const std::wstring& GetFoundPath() const { return m_foundPath; }
  LANGID GetLanguage() const { return m_language; }
  qx::CLockObject& GetLock() { return m_lock; }

 private:
  qx::CLoadedModule m_module;
  std::wstring m_foundPath;
  std::wstring m_subfolder;
  std::wstring m_baseFolder;
  std::wstring m_fileName;
  LANGID m_language = 0;
  qx::CLockObject m_lock;
};
