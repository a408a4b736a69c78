// A component's values in a policy: a collection of the library, copied whole with the policy that holds it.
#pragma once
#include <qxLib/qxCollection.h>
#include <suite/Ref.h>

namespace qxpolicy {

class CValues {
 public:
  CValues() = default;
  CValues(const CValues& other) { Merge(other.Get()); }
  CValues& operator=(const CValues& other);

  // Every entry of `from`, or nothing when one of them cannot be taken.
  bool Merge(qx::IKeyValueCollection* from);
  qx::IKeyValueCollection* Get() const { return m_values.Get(); }

 private:
  suite::Ref<qx::IKeyValueCollection> m_values;
};

}  // namespace qxpolicy
