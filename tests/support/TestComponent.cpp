// A small component library: one object class, created for either of two object ids.
#include "TestComponent.h"

#include <suite/Exports.h>
#include <suite/SelfModule.h>
#include <suite/VelObject.h>

namespace {

// One counter for the objects, the factory call and the exports, so they all work from the same
// number.
std::atomic<uint32_t> g_live{0};

class CComponent final : public suite::CCounted<ITestComponent> {
 public:
  // The host is accepted because the factory passes one, but it isn't kept.
  CComponent(std::atomic<uint32_t>& live, const _VELGUID& objectId, IComponentHost*)
      : CCounted(live), m_objectId(objectId) {}
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_ITestComponent), this, out);
  }
  HMODULE Module() override { return suite::SelfModule(); }
  _VELGUID ObjectId() override { return m_objectId; }

 private:
  _VELGUID m_objectId;
};

// Both ids lead to the same class, and ObjectId() tells the objects apart. For any other id `out`
// is left unwritten.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  if (!IsSameVelGuid(objectId, kTestObjectId) && !IsSameVelGuid(objectId, kTestOtherObjectId))
    return VELRESULT_INVALIDARG;
  return suite::ServeFactory<CComponent>(g_live, objectId, out);
}

}  // namespace

SUITE_EXPORT_COMPONENT_LIBRARY(g_live, MakeFactory)
