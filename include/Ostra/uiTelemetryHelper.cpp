/*
 * Gathers uses in memory and adds them to the settings store on a flush. RecordHit works on the
 * pending map alone; Flush swaps that map for an empty one under the map lock and writes from its
 * private copy, so recording does not wait for the store. The settings manager is made under a
 * second lock, and the two locks are never held together. Each counter then goes through WriteKey
 * twice, once for its totals and once for its time stamps.
 */
#include "uiTelemetryHelper.h"

#include <failure/Failure.h>
#include <qxLib/qxPath.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <cwchar>
#include <utility>

OSTRA_TRACE_FILE(0x2f8a61c3, 0x5e07, 0x4b9d, 0x8c, 0x41, 0x7a, 0x0e, 0x93, 0xd5, 0x26, 0xbf)

namespace {

// Key paths are formatted into buffers of this many characters, terminator included.
constexpr size_t kKeyPathChars = 1023;

bool FormatKeyPath(const wchar_t* parent, const wchar_t* child, std::wstring& out) {
  wchar_t buffer[kKeyPathChars];
  // A path that does not fit is refused rather than cut: the longest has 1022 characters and its
  // terminator. The output is left alone on failure.
  int n = swprintf(buffer, kKeyPathChars, L"%ls\\%ls", parent, child);
  if (n < 0 || static_cast<size_t>(n) >= kKeyPathChars) return false;
  out.assign(buffer, static_cast<size_t>(n));
  return true;
}

// Creates (or opens) the key, has `write` set its values (`key64` null when the key has no 64-bit values) and
// saves it; a failed CreateKey leaves nothing to write.
template <class Write>
void WriteKey(ISettingsManager* manager, const wchar_t* path, Write write) {
  CVelPtr<ISettingsKey> key;
  VELRESULT r = manager->CreateKey(path, key.Receive());
  if (VelFailed(r) || !key) {
    TRACE_ERROR(L"CreateKey(%ls) failed (0x%08X)", path, r);
    return;
  }
  CVelPtr<ISettingsKey64> key64;
  r = key->QueryInterface(IID_ISettingsKey64, key64.ReceiveVoid());
  if (VelFailed(r) || !key64) {
    TRACE_ERROR(L"key %ls has no 64-bit values (0x%08X)", path, r);
    // The writers test this pointer alone to learn whether 64-bit values can be set.
    key64.Reset();
  }
  write(key.Get(), key64.Get(), path);
  // Saved even when some values could not be set, so the ones that were set are kept.
  r = manager->SaveKey(key.Get());
  if (VelFailed(r)) TRACE_ERROR(L"SaveKey(%ls) failed (0x%08X)", path, r);
}

}  // namespace

// A FILETIME counts steps of 100 ns, 10000 to the millisecond, and the remainder is dropped. For
// example, 116444736010000000 gives 11644473601000 ms since 1601 and, less the epoch distance of
// 11644473600000, a result of 1000. The time must not lie before 1970, as the result is unsigned.
uint64_t FileTimeToUnixMilliseconds(const FILETIME& time) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = time.dwLowDateTime;
  ticks.HighPart = time.dwHighDateTime;
  return ticks.QuadPart / 10000 - kUnixEpochInFileTimeMs;
}

uint64_t CurrentUnixMilliseconds() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  FILETIME time = {};
  if (!SystemTimeToFileTime(&now, &time)) TRACE_ERROR(L"SystemTimeToFileTime failed (%lu)", GetLastError());
  return FileTimeToUnixMilliseconds(time);
}

void CUITelemetryHelper::RecordHit(const wchar_t* name) {
  if (!name) return;
  qx::CCaughtException caught;
  try {
    qx::CScopedLock lock(m_mapLock, INFINITE, 0);
    const uint64_t now = CurrentUnixMilliseconds();
    auto [it, inserted] = m_pending.try_emplace(name);
    PendingEntry& entry = it->second;
    if (inserted) entry.id = name;
    // Adding the stamp can throw, so the last use and the count follow it; that keeps the count
    // equal to the number of stamps.
    entry.timeStamps.push_back(now);
    entry.lastUse = now;
    ++entry.hits;
  }
  OSTRA_CATCH_COMMON(caught)
}

// A manager once made is reused by later flushes. After a failure the pointer is null again, so
// the next flush tries anew.
HRESULT CUITelemetryHelper::EnsureManager() {
  qx::CScopedLock lock(m_storeLock, INFINITE, 0);
  if (m_manager) return S_OK;
  VELRESULT code = LoadQxSetLibrary(m_loader);
  if (VelSucceeded(code))
    code = m_loader.CreateObject(CLSID_SettingsManager, IID_ISettingsManager, m_manager.ReceiveVoid());
  if (VelSucceeded(code) && !m_manager) code = VELRESULT_FAIL;
  if (VelFailed(code)) {
    TRACE_ERROR(L"no settings manager for the usage counters (0x%08X)", code);
    m_manager.Reset();
    return MapResultToHResult(code);
  }
  return S_OK;
}

HRESULT CUITelemetryHelper::Flush(const wchar_t* basePath) {
  if (!basePath) return E_INVALIDARG;
  qx::CCaughtException caught;
  try {
    PendingMap taken;
    {
      qx::CScopedLock lock(m_mapLock, INFINITE, 0);
      taken.swap(m_pending);
    }
    // Remembered for the result only: an empty flush still goes on to make the manager, so a
    // missing store is reported ahead of S_FALSE.
    const bool nothingPending = taken.empty();
    if (nothingPending) TRACE_INFO(L"no usage counted since the last flush to %ls", basePath);

    HRESULT hr = EnsureManager();
    if (FAILED(hr)) return hr;

    for (const auto& [name, entry] : taken) {
      std::wstring keyPath, stampsPath;
      // Both paths are checked before either key is written, so a counter never gets its total
      // without an attempt at its stamps.
      if (!FormatKeyPath(basePath, name.c_str(), keyPath) || !FormatKeyPath(keyPath.c_str(), L"timestamps", stampsPath)) {
        // A cut path would name another counter's key.
        TRACE_ERROR(L"the key path of counter %ls under %ls is too long; its hits are dropped", name.c_str(), basePath);
        continue;
      }
      WriteCounters(keyPath, entry);
      WriteTimeStamps(stampsPath, entry);
    }
    // Failed writes are traced only and do not change this result.
    return nothingPending ? S_FALSE : S_OK;
  }
  OSTRA_CATCH_COMMON(caught)
  return E_OUTOFMEMORY;
}

void CUITelemetryHelper::WriteCounters(const std::wstring& keyPath, const PendingEntry& entry) {
  WriteKey(m_manager.Get(), keyPath.c_str(), [&entry](ISettingsKey* key, ISettingsKey64* key64, const wchar_t* path) {
    VELRESULT r = key->SetString(L"id", entry.id.c_str());
    if (VelFailed(r)) TRACE_ERROR(L"SetString(%ls, id) failed (0x%08X)", path, r);
    uint32_t stored = 0;
    r = key->GetDword(L"hits", &stored);
    if (VelFailed(r)) {
      TRACE_WARNING(L"no stored hits in %ls (0x%08X): counting from 0", path, r);
      stored = 0;
    }
    // The pending count is added to the stored one: 5 stored and 3 pending give 8.
    r = key->SetDword(L"hits", stored + entry.hits);
    if (VelFailed(r)) TRACE_ERROR(L"SetDword(%ls, hits) failed (0x%08X)", path, r);
    if (!key64) return;
    r = key64->SetQword(L"zzz", entry.lastUse);
    if (VelFailed(r)) TRACE_ERROR(L"SetQword(%ls, zzz) failed (0x%08X)", path, r);
  });
}

void CUITelemetryHelper::WriteTimeStamps(const std::wstring& keyPath, const PendingEntry& entry) {
  WriteKey(m_manager.Get(), keyPath.c_str(), [&entry](ISettingsKey*, ISettingsKey64* key64, const wchar_t* path) {
    if (!key64) return;
    for (uint64_t stamp : entry.timeStamps) {
      // A fresh name for each use keeps two uses in the same millisecond, or from different
      // flushes, from overwriting each other.
      GUID id;
      HRESULT hr = CoCreateGuid(&id);
      std::wstring name;
      if (FAILED(hr) || !qx::GuidToText(id, name)) {
        TRACE_ERROR(L"no value name for a use in %ls (0x%08lX)", path, static_cast<unsigned long>(hr));
        continue;
      }
      VELRESULT r = key64->SetQword(name.c_str(), stamp);
      if (VelFailed(r)) TRACE_ERROR(L"SetQword(%ls, %ls) failed (0x%08X)", path, name.c_str(), r);
    }
  });
}
