// Another process for settings tests, with the settings library loaded:
//   settings_probe device <silo>                 exit 0 when "\\.\qxSet_<silo>" opens, 1 when not
//   settings_probe write <store file> <value>    saves DWORD "Value" of key "Probe"; exit 0 on success
//   settings_probe crash <store file> <value> <bytes>
//                                                the same save, ended by the library after <bytes> bytes
#include <qxSet/qxSettings.h>

#include <cwchar>
#include <string>

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out);

namespace {

int SaveProbeValue(const wchar_t* file, uint32_t value) {
  if (VelFailed(qxSetTestSetStoreFile(file))) return 10;
  IComponentFactory* factory = nullptr;
  if (VelFailed(GetFactory(CLSID_SettingsManager, &factory))) return 11;
  ISettingsManager* manager = nullptr;
  VELRESULT r = factory->CreateInstance(IID_ISettingsManager, reinterpret_cast<void**>(&manager));
  factory->Release();
  if (VelFailed(r)) return 12;
  ISettingsKey* key = nullptr;
  r = manager->CreateKey(L"Probe", &key);
  if (VelSucceeded(r)) {
    r = key->SetDword(L"Value", value);
    if (VelSucceeded(r)) r = manager->SaveKey(key);
    key->Release();
  }
  manager->Release();
  return VelSucceeded(r) ? 0 : 13;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring verb = argv[1];
  if (verb == L"device") {
    std::wstring name = std::wstring(L"\\\\.\\qxSet_") + argv[2];
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(h);
    return 0;
  }
  if (verb == L"write" && argc == 4) return SaveProbeValue(argv[2], static_cast<uint32_t>(wcstoul(argv[3], nullptr, 0)));
  if (verb == L"crash" && argc == 5) {
    qxSetTestSetWriteCrash(static_cast<uint32_t>(wcstoul(argv[4], nullptr, 0)));
    return SaveProbeValue(argv[2], static_cast<uint32_t>(wcstoul(argv[3], nullptr, 0)));
  }
  return 2;
}
