// Loads the module given on the command line and prints which qxLib.dll got mapped and what the library received
// from the module's isolation loader. Deliberately not linked to qxLib.dll itself.
#include <windows.h>

#include <cstdio>

#include <TestFiles.h>
#include <qxLib/qxPath.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  ostra::test::LoadedCopy module(argv[1]);
  if (!module.Get()) {
    wprintf(L"error=%lu\n", GetLastError());
    return 0;
  }
  wprintf(L"loaded=1\n");
  HMODULE library = GetModuleHandleW(L"qxLib.dll");
  using GetIsolation = void (*)(qx::IsolationRecord*);
  auto get = library ? reinterpret_cast<GetIsolation>(
                           reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(903))))
                     : nullptr;
  if (get) {
    qx::IsolationRecord r = {};
    get(&r);
    wprintf(L"library=%ls\nsilo=%ls\nhive=%ls\nview=%lu\nsiloCalls=%lu\nhiveCalls=%lu\nnativeCalls=%lu\n",
            r.libraryPath, r.silo, r.hive, r.viewFlags, r.siloCalls, r.hiveCalls, r.native64Calls);
  }
  fflush(stdout);
  return 0;
}
