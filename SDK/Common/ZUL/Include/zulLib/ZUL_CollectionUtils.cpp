#include "ZUL_ProductUtils.h"

#include <qxLib/qxLib.h>
#include <trace/OstraTrace.h>

#include <memory>
#include <new>
#include <string>

OSTRA_TRACE_FILE(0x9b27e4c0, 0x4f63, 0x4a1d, 0x8c, 0x52, 0x0e, 0x71, 0xb3, 0x9d, 0x26, 0xa8)

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

template <class T>
void Reset(T** out, T* value) {
  if (*out) (*out)->Release();
  *out = value;
}

// The object under the key as the asked interface; an object without it counts as absent.
template <class T>
HRESULT GetObjectAs(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& iid, T** out) {
  IVelUnknown* object = nullptr;
  if (!c->GetObjectValue(key, &object) || !object) return kNotFound;
  void* wanted = nullptr;
  object->QueryInterface(iid, &wanted);
  object->Release();
  Reset(out, static_cast<T*>(wanted));
  return wanted ? S_OK : kNotFound;
}

}  // namespace

HRESULT GetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool* value) {
  if (!c) return E_POINTER;
  return c->GetBool(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t* value) {
  if (!c) return E_POINTER;
  return c->GetUInt32(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t* value) {
  if (!c) return E_POINTER;
  return c->GetUInt64(key, value) ? S_OK : kNotFound;
}

HRESULT GetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, _VELGUID* value) {
  if (!c) {
    TRACE_ERROR(L"no collection for the id under key %u", key);
    return E_POINTER;
  }
  if (!c->GetGuid(key, value)) {
    TRACE_VERBOSE(L"no id under key %u", key);
    return kNotFound;
  }
  return S_OK;
}

HRESULT GetCollectionId(qx::IKeyValueCollection* c, _VELGUID* id) {
  _VELGUID value;
  HRESULT hr = GetCollectionGuid(c, 0, &value);
  if (SUCCEEDED(hr)) *id = value;
  return hr;
}

HRESULT GetCollectionObject(qx::IKeyValueCollection* c, uint32_t key, qx::IStringObject** out) {
  if (!c) return E_POINTER;
  return GetObjectAs(c, key, qx::IID_IStringObject, out);
}

HRESULT GetCollectionList(qx::IKeyValueCollection* c, uint32_t key, qx::IValueList** out) {
  if (!c) {
    TRACE_ERROR(L"no collection for the list under key %u", key);
    return E_POINTER;
  }
  HRESULT hr = GetObjectAs(c, key, qx::IID_IValueList, out);
  if (FAILED(hr)) TRACE_VERBOSE(L"no list under key %u", key);
  return hr;
}

HRESULT GetNestedCollection(qx::IKeyValueCollection* c, qx::IKeyValueCollection** out) {
  if (!c) {
    TRACE_ERROR(L"no collection for the nested collection");
    return E_POINTER;
  }
  HRESULT hr = GetObjectAs(c, 0, qx::IID_IKeyValueCollection, out);
  if (FAILED(hr)) TRACE_VERBOSE(L"no nested collection under key 0");
  return hr;
}

HRESULT SetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool value) {
  if (!c) return E_POINTER;
  return c->SetBool(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t value) {
  if (!c) return E_POINTER;
  return c->SetUInt32(key, value) ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& value) {
  if (!c) {
    TRACE_ERROR(L"no collection for the id under key %u", key);
    return E_POINTER;
  }
  if (!c->SetGuid(key, value)) {
    TRACE_ERROR(L"id under key %u refused", key);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT SetCollectionStringObject(qx::IKeyValueCollection* c, uint32_t key, const wchar_t* text) {
  if (!c) {
    TRACE_ERROR(L"no collection for the text under key %u", key);
    return E_INVALIDARG;
  }
  qx::IStringObject* object = qx::CreateStringObject(text);
  if (!object) return E_OUTOFMEMORY;
  bool stored = c->SetObjectValue(key, object);
  object->Release();
  return stored ? S_OK : E_OUTOFMEMORY;
}

HRESULT NewKeyValueCollection(qx::IKeyValueCollection** out) {
  qx::IKeyValueCollection* created = qx::CreateKeyValueCollection();
  Reset(out, created);
  if (!created) {
    TRACE_ERROR(L"no collection");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT NewObjectList(qx::IValueList** out) {
  qx::IValueList* created = qx::CreateValueList();
  Reset(out, created);
  if (!created) {
    TRACE_ERROR(L"no list");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT NewStringItem(qx::ITextItem** out, const wchar_t* text) {
  qx::ITextItem* created = qx::CreateTextItem();
  Reset(out, created);
  if (!created) {
    TRACE_ERROR(L"no text item");
    return E_OUTOFMEMORY;
  }
  if (!created->SetText(text)) {
    TRACE_ERROR(L"text item refused its text");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CopyKeyValueCollection(qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source) {
  if (!destination || !source) {
    TRACE_ERROR(L"copy without a collection");
    return;
  }
  source->AddRef();
  uint32_t count = source->GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    if (source->GetKeyAt(i, &key)) CopyKeyValueEntry(key, destination, source);
  }
  source->Release();
}

void CopyKeyValueEntry(uint32_t key, qx::IKeyValueCollection* d, qx::IKeyValueCollection* s) {
  if (!d || !s) {
    TRACE_ERROR(L"copy of key %u without a collection", key);
    return;
  }
  d->AddRef();
  s->AddRef();
  uint32_t type = s->GetValueType(key);
  uint32_t size = s->GetValueSize(key);
  // A value that cannot be read is written as initialised: zero, empty text, null object.
  switch (type) {
    case qx::kTypeBool: { bool v = false; s->GetBool(key, &v); d->SetBool(key, v); break; }
    case qx::kTypeInt8: { int8_t v = 0; s->GetInt8(key, &v); d->SetInt8(key, v); break; }
    case qx::kTypeUInt8: { uint8_t v = 0; s->GetUInt8(key, &v); d->SetUInt8(key, v); break; }
    case qx::kTypeInt16: { int16_t v = 0; s->GetInt16(key, &v); d->SetInt16(key, v); break; }
    case qx::kTypeUInt16: { uint16_t v = 0; s->GetUInt16(key, &v); d->SetUInt16(key, v); break; }
    case qx::kTypeInt32: { int32_t v = 0; s->GetInt32(key, &v); d->SetInt32(key, v); break; }
    case qx::kTypeUInt32: { uint32_t v = 0; s->GetUInt32(key, &v); d->SetUInt32(key, v); break; }
    case qx::kTypeInt64: { int64_t v = 0; s->GetInt64(key, &v); d->SetInt64(key, v); break; }
    case qx::kTypeUInt64: { uint64_t v = 0; s->GetUInt64(key, &v); d->SetUInt64(key, v); break; }
    case qx::kTypeDouble: { double v = 0; s->GetDouble(key, &v); d->SetDouble(key, v); break; }
    case qx::kTypeGuid: { _VELGUID v = {}; s->GetGuid(key, &v); d->SetGuid(key, v); break; }
    case qx::kTypeBytes16: { qx::Bytes16 v = {}; s->GetBytes16(key, &v); d->SetBytes16(key, v); break; }
    case qx::kTypeBytes16b: { qx::Bytes16 v = {}; s->GetBytes16b(key, &v); d->SetBytes16b(key, v); break; }
    case qx::kTypeNarrowText: {
      std::string v;
      qx::GetCollectionNarrowString(s, key, v);
      d->SetNarrowText(key, v.c_str());
      break;
    }
    case qx::kTypeWideText: {
      std::wstring v;
      qx::GetCollectionString(s, key, v);
      d->SetWideText(key, v.c_str());
      break;
    }
    case qx::kTypeBuffer: {
      // A value too large for any buffer here is left out rather than written short.
      std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]());
      if (!buffer) {
        TRACE_ERROR(L"no buffer of %u bytes for key %u", size, key);
        break;
      }
      s->GetBuffer(key, buffer.get(), size);
      d->SetBuffer(key, buffer.get(), size);
      break;
    }
    case qx::kTypeObject: {
      IVelUnknown* v = nullptr;
      s->GetObjectValue(key, &v);
      d->SetObjectValue(key, v);
      if (v) v->Release();
      break;
    }
    default:
      TRACE_ERROR(L"key %u has no value that can be copied (type %u)", key, type);
      break;
  }
  s->Release();
  d->Release();
}

bool CollectionContainsU32(qx::IValueList* list, uint32_t key) {
  if (!list) return false;
  void* p = nullptr;
  if (VelFailed(list->QueryInterface(qx::IID_IKeyValueCollection, &p)) || !p) return false;
  auto* c = static_cast<qx::IKeyValueCollection*>(p);
  bool found = false;
  uint32_t count = c->GetCount();
  for (uint32_t i = 0; i < count && !found; ++i) {
    uint32_t entryKey = 0, value = 0;
    if (c->GetKeyAt(i, &entryKey) && c->GetUInt32(entryKey, &value) && value == key) found = true;
  }
  c->Release();
  return found;
}
