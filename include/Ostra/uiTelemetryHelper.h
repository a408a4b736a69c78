// Usage counters of the tray's menu commands and hotkey actions: hits gathered in memory per counter name and
// written, with the time of each use, to the suite's settings store when the owner flushes them.
//
// Store layout under a base path B, for a counter N:
//   B\N              "id" (string): N; "hits" (DWORD): the stored total plus this flush's hits;
//                    "zzz" (QWORD): the last use
//   B\N\timestamps   one QWORD per use, named by a fresh GUID, holding the time of that use
// Times are Unix milliseconds (UTC).
#pragma once
#include <ModuleLoader.h>
#include <qxLib/qxSync.h>
#include <qxSet/qxSettings.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Milliseconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
constexpr uint64_t kUnixEpochInFileTimeMs = 0xA9730B66800ull;

uint64_t FileTimeToUnixMilliseconds(const FILETIME& time);
// The current UTC time in Unix milliseconds.
uint64_t CurrentUnixMilliseconds();

class CUITelemetryHelper {
 public:
  CUITelemetryHelper() = default;
  CUITelemetryHelper(const CUITelemetryHelper&) = delete;
  CUITelemetryHelper& operator=(const CUITelemetryHelper&) = delete;
  // Hits not flushed are dropped.
  ~CUITelemetryHelper() = default;

  // Counts one use of the counter now; a null name does nothing.
  void RecordHit(const wchar_t* name);
  // Writes every pending counter under the base path and forgets them, also when writes fail. S_FALSE: nothing
  // was pending.
  [[nodiscard]] HRESULT Flush(const wchar_t* basePath);

 private:
  struct PendingEntry {
    std::vector<uint64_t> timeStamps;  // one per use, in the order of recording
    uint64_t lastUse = 0;
    uint32_t hits = 0;
    std::wstring id;
  };
  using PendingMap = std::map<std::wstring, PendingEntry>;

  [[nodiscard]] HRESULT EnsureManager();
  void WriteCounters(const std::wstring& keyPath, const PendingEntry& entry);
  void WriteTimeStamps(const std::wstring& keyPath, const PendingEntry& entry);

  PendingMap m_pending;
  qx::CLockObject m_mapLock;
  qx::CLockObject m_storeLock;
  CTrustedModuleLoader m_loader;
  CVelPtr<ISettingsManager> m_manager;  // created on the first flush, kept for the helper's life
};
