// Another process for settings tests, with the settings library loaded:
//   settings_probe device <silo>                 exit 0 when "\\.\qxSet_<silo>" opens, 1 when not
//   settings_probe write <store file> <value>    saves DWORD "Value" of key "Probe"; exit 0 on success
//   settings_probe crash <store file> <value> <bytes>
//                                                the same save, ended by the library after <bytes> bytes
#include <qxSet/qxSettings.h>
#include <suite/Handle.h>
#include <suite/Ref.h>

#include <cwchar>
#include <string>

extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out);

namespace {

int SaveProbeValue(const wchar_t* file, uint32_t value) {
  if (VelFailed(qxSetTestSetStoreFile(file))) return 10;
  suite::Ref<IComponentFactory> factory;
  if (VelFailed(GetFactory(CLSID_SettingsManager, factory.Out()))) return 11;
  suite::Ref<ISettingsManager> manager;
  if (VelFailed(factory->CreateInstance(IID_ISettingsManager, manager.Out()))) return 12;
  suite::Ref<ISettingsKey> key;
  VELRESULT r = manager->CreateKey(L"Probe", key.Out());
  if (VelSucceeded(r)) r = key->SetDword(L"Value", value);
  if (VelSucceeded(r)) r = manager->SaveKey(key.Get());
  return VelSucceeded(r) ? 0 : 13;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring verb = argv[1];
  if (verb == L"device") {
    std::wstring name = std::wstring(L"\\\\.\\qxSet_") + argv[2];
    suite::Handle device(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
    return device ? 0 : 1;
  }
  if (verb == L"write" && argc == 4) return SaveProbeValue(argv[2], static_cast<uint32_t>(wcstoul(argv[3], nullptr, 0)));
  if (verb == L"crash" && argc == 5) {
    qxSetTestSetWriteCrash(static_cast<uint32_t>(wcstoul(argv[4], nullptr, 0)));
    return SaveProbeValue(argv[2], static_cast<uint32_t>(wcstoul(argv[3], nullptr, 0)));
  }
  return 2;
}
