// What a process holds, counted for tests that prove nothing is left behind.
#pragma once
#include <windows.h>
#include <tlhelp32.h>
#include <suite/Handle.h>

#include <cstdint>

namespace ostra::test {

// Threads of this process that the test executable did not start itself (GoogleTest keeps a watcher thread of
// its own): the module's and the stand-ins' threads start in their libraries.
inline DWORD ForeignThreadCount() {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  HMODULE self = GetModuleHandleW(nullptr);
  suite::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  DWORD count = 0;
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    suite::Handle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID));
    void* start = nullptr;
    if (thread) query(thread.Get(), 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
    HMODULE owner = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(start), &owner);
    if (owner != self) ++count;
  }
  return count;
}

// Open handles of this process. GetProcessHandleCount answers 0 under Wine, and the system's handle table
// (NtQuerySystemInformation) crashes Wine 8's server whenever another process of the prefix holds no handle at
// that moment, as every process does while it starts. So each handle value is asked about: handles are handed
// out from the lowest free value up, and a long run of free values means the rest are free too.
inline DWORD HandleCount() {
  constexpr DWORD kFreeRunAtTheEnd = 4096;
  DWORD count = 0, freeRun = 0;
  for (ULONG_PTR value = 4; freeRun < kFreeRunAtTheEnd; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      freeRun = 0;
    } else {
      ++freeRun;
    }
  }
  return count;
}

// Committed private memory of this process. GetProcessMemoryInfo's PrivateUsage answers 0 under Wine; the address
// space itself does not.
inline uint64_t PrivateBytes() {
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
  }
  return total;
}

// The live objects of the loaded component library `name`, as its GetObjectCount answers; 0xFFFFFFFF without one.
inline uint32_t LibraryObjectCount(const wchar_t* name) {
  using Count = uint32_t (*)();
  auto count =
      reinterpret_cast<Count>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(name), "GetObjectCount")));
  return count ? count() : 0xFFFFFFFF;
}

}  // namespace ostra::test
