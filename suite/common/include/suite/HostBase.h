// The frame of a component host that lives as long as its owner (a host process, a test): its own reference
// count, which never frees it, and "not implemented" for every operation a derived host does not take over.
#pragma once
#include "VelObject.h"

namespace suite {

class CHostBase : public IComponentHost {
 public:
  CHostBase() = default;
  CHostBase(const CHostBase&) = delete;
  CHostBase& operator=(const CHostBase&) = delete;

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IComponentHost), this, out);
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override { return --m_refs; }
  VELRESULT GetObjectBroker(IObjectBroker**) override { return VELRESULT_NOTIMPL; }
  VELRESULT CreateObject(const _VELGUID&, const _VELGUID&, void**) override { return VELRESULT_NOTIMPL; }
  VELRESULT CreateObjectFromFile(const wchar_t*, const _VELGUID&, const _VELGUID&, uint32_t, void**) override {
    return VELRESULT_NOTIMPL;
  }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT GetModuleRefCount(HMODULE, uint32_t*) override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved9() override { return VELRESULT_NOTIMPL; }
  VELRESULT ReleaseModuleRef(HMODULE) override { return VELRESULT_NOTIMPL; }
  VELRESULT AddModuleRef(HMODULE) override { return VELRESULT_NOTIMPL; }

  // The references that others hold.
  uint64_t RefCount() const { return m_refs.load(); }

 protected:
  ~CHostBase() = default;

 private:
  std::atomic<uint64_t> m_refs{0};
};

}  // namespace suite
