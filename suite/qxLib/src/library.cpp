/*
 * Holds the process-wide isolation settings and reads the library's ini file. The setters store
 * silo, hive and view flags in one record under one lock and count their calls; the getters copy
 * values out under the same lock, so no reference to shared state escapes. The status query stands
 * apart: an atomic override is consulted before the ini file.
 */
#include "internal.h"

#include <cwchar>
#include <mutex>

namespace {

std::mutex g_isolationLock;
qx::IsolationRecord g_isolation = {};

}  // namespace

namespace qxlib {

std::wstring ConfigValue(const wchar_t* key, const wchar_t* fallback) {
  std::wstring file = SelfFolder() + L"\\qxLib.ini";
  wchar_t value[1024];
  // The fallback applies when the key is missing. The buffer limits a value to 1023 characters.
  GetPrivateProfileStringW(L"paths", key, fallback ? fallback : L"", value, 1024, file.c_str());
  return value;
}

// Both strings are copied under one lock. The result speaks for the hive alone, so a caller that
// needs a silo must test that too.
bool IsolationHive(std::wstring& hive, std::wstring& silo) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  hive = g_isolation.hive;
  silo = g_isolation.silo;
  return !hive.empty();
}

}  // namespace qxlib

extern "C" void qxSetIsolationSilo(const wchar_t* silo) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  swprintf(g_isolation.silo, 64, L"%ls", silo ? silo : L"");
  ++g_isolation.siloCalls;
}

extern "C" void qxSetIsolationRegistryRoot(const wchar_t* hive) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  swprintf(g_isolation.hive, 128, L"%ls", hive ? hive : L"");
  ++g_isolation.hiveCalls;
}

extern "C" void qxSetIsolationNative64(DWORD viewFlags) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  g_isolation.viewFlags = viewFlags;
  ++g_isolation.native64Calls;
}

extern "C" BOOL qxGetIsolationSilo(wchar_t* buffer, DWORD chars) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  // Equality fails as well, because the terminator needs a place: a silo of 5 characters needs
  // chars of at least 6.
  if (!buffer || chars == 0 || !g_isolation.silo[0] || wcslen(g_isolation.silo) >= chars) return FALSE;
  wcscpy(buffer, g_isolation.silo);
  return TRUE;
}

extern "C" DWORD qxGetRegistryViewFlags(void) {
  std::lock_guard<std::mutex> guard(g_isolationLock);
  return g_isolation.viewFlags;
}

extern "C" void qxTestGetIsolation(qx::IsolationRecord* record) {
  if (!record) return;
  {
    std::lock_guard<std::mutex> guard(g_isolationLock);
    *record = g_isolation;
  }
  // Must follow the copy, which overwrites the whole record including libraryPath.
  if (!qxGetModulePath(qxlib::SelfModule(), record->libraryPath, MAX_PATH)) record->libraryPath[0] = 0;
}

namespace {
// -1 means no override; 0 and 1 are forced answers.
volatile LONG g_statusOverride = -1;
}

// The common-client status: whether the owner's alerts are on. Configured as "[status] OwnerAlerts" in
// qxLib.ini (default on); tests may set it.
extern "C" BOOL qxStatusQuery(void) {
  // Exchanging 0 for 0 changes nothing and serves as an atomic read.
  LONG forced = InterlockedCompareExchange(&g_statusOverride, 0, 0);
  if (forced >= 0) return forced != 0;
  std::wstring file = qxlib::SelfFolder() + L"\\qxLib.ini";
  return GetPrivateProfileIntW(L"status", L"OwnerAlerts", 1, file.c_str()) != 0;
}

extern "C" void qxTestSetStatusQuery(int answer) { InterlockedExchange(&g_statusOverride, answer < 0 ? -1 : answer != 0); }
