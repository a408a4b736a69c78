// What a started plug-in sees of the suite's host.
#pragma once
#include <qxLib/qxAppPlugin.h>

#include <atomic>
#include <cstdint>

namespace traytest {

// The host as the started plug-in sees it; its request handlers are not kept.
class CPluginHost final : public IAppPluginHost {
 public:
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (!out) return VELRESULT_INVALIDARG;
    *out = IsSameVelGuid(iid, IID_IAppPluginHost) ? static_cast<IAppPluginHost*>(this) : nullptr;
    if (!*out) return VELRESULT_NOINTERFACE;
    AddRef();
    return VELRESULT_OK;
  }
  uint64_t AddRef() override { return ++refs; }
  uint64_t Release() override { return --refs; }
  VELRESULT GetHostProcessId(uint32_t* id) override {
    *id = GetCurrentProcessId();
    return VELRESULT_OK;
  }
  VELRESULT GetHostVersion(uint32_t* version) override {
    *version = 1;
    return VELRESULT_OK;
  }
  VELRESULT RegisterRequestHandler(IVelUnknown*) override { return VELRESULT_OK; }
  VELRESULT UnregisterRequestHandler(IVelUnknown*) override { return VELRESULT_OK; }
  std::atomic<uint64_t> refs{0};
};

}  // namespace traytest
