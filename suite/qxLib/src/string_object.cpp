// String objects and text items: a text that collections and lists carry by reference.
#include "collection.h"

#include <suite/VelObject.h>

#include <mutex>
#include <string>

namespace {

// A text behind its own lock. The pointer GetText answers stays valid until the next SetText or the object's end;
// a null text is an empty one.
class CGuardedText {
 public:
  // The copy is built before the lock is taken, so an allocation never holds up other threads and
  // a failed one leaves the previous text in place. It also lets a caller pass the pointer Get
  // answered for this same text, since the characters are copied before the old buffer goes.
  bool Set(const wchar_t* text) {
    try {
      std::wstring copy = text ? text : L"";
      if (!qxlib::TextFits<wchar_t>(copy.size())) return false;
      std::lock_guard<std::mutex> guard(m_lock);
      // After the swap the local holds the old text. The guard is declared later and so destroyed
      // first, which means the old buffer is freed outside the lock.
      m_text.swap(copy);
      return true;
    } catch (...) {
      // An exception must not leave through the interface, so running out of memory becomes false
      // like a text that is too long.
      return false;
    }
  }
  uint32_t Length() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<uint32_t>(m_text.size());
  }
  // The lock covers only fetching the pointer, not reading the characters. A caller must keep a
  // SetText on another thread from running while it still reads.
  const wchar_t* Get() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_text.c_str();
  }

 private:
  std::mutex m_lock;
  std::wstring m_text;
};

class CStringObject final : public suite::CCounted<qx::IStringObject> {
 public:
  CStringObject() : CCounted(qxlib::LiveObjects(qx::kLiveStringObjects)) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, qx::IID_IStringObject), this,
                              out);
  }
  bool SetText(const wchar_t* text) override { return m_text.Set(text); }
  uint32_t GetLength() override { return m_text.Length(); }
  bool IsEmpty() override { return m_text.Length() == 0; }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved8() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved9() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved10() override { return VELRESULT_NOTIMPL; }
  const wchar_t* GetText() override { return m_text.Get(); }

 private:
  CGuardedText m_text;
};

class CTextItem final : public suite::CCounted<qx::ITextItem> {
 public:
  CTextItem() : CCounted(qxlib::LiveObjects(qx::kLiveTextItems)) {}

  // The null id is answered with this object too, not only the interface's own id.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, qx::IID_ITextItem), this, out);
  }
  uint32_t GetId() override { return m_id; }
  bool SetId(uint32_t id) override {
    m_id = id;
    return true;
  }
  VELRESULT Reserved6() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved7() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved8() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved9() override { return VELRESULT_NOTIMPL; }
  VELRESULT Reserved10() override { return VELRESULT_NOTIMPL; }
  const wchar_t* GetText() override { return m_text.Get(); }
  bool SetText(const wchar_t* text) override { return m_text.Set(text); }

 private:
  // Atomic because SetId and GetId take no lock. Id and text are independent: a reader may see a
  // new id together with the old text.
  std::atomic<uint32_t> m_id{0};
  CGuardedText m_text;
};

// Answers an object with one reference, which belongs to the caller, or null when memory runs out.
template <class Object>
Object* Create() {
  auto* object = new (std::nothrow) Object();
  if (object) object->AddRef();
  return object;
}

}  // namespace

extern "C" qx::IStringObject* qxCreateStringObject(const wchar_t* text) {
  // Attach takes over the reference Create added, without adding another. If SetText fails, the
  // Ref lets the object go on return; otherwise Detach passes that one reference to the caller.
  auto object = suite::Ref<CStringObject>::Attach(Create<CStringObject>());
  if (!object || !object->SetText(text)) return nullptr;
  return object.Detach();
}

extern "C" qx::ITextItem* qxCreateTextItem(void) { return Create<CTextItem>(); }
