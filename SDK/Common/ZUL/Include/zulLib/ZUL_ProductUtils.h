// Service-client utilities: result codes, objects by id, waits that keep messages flowing, the typed helpers
// on key-value collections, and the text form of ids.
#pragma once
#include <qxLib/qxCollection.h>

#include <functional>
#include <string>

// One table searched from the top in both directions: the first match wins. An unlisted failure code gives
// E_FAIL and any other code S_OK; an unlisted HRESULT gives 0x8001FFFF. Failures are traced.
HRESULT MapResultToHResult(VELRESULT code);
VELRESULT MapHResultToResult(HRESULT hr);

// Creates a suite object through the object broker; the interface belongs to the caller.
HRESULT CreateObjectById(const _VELGUID& objectId, const _VELGUID& iid, void** out);

// Waits for the awaited handle (or only the stop handle when it is null) while dispatching the thread's messages.
// E_ABORT when the stop handle is signalled (it wins over the awaited one), 0x800705B4 on time-out.
HRESULT WaitForHandle(HANDLE stop, HANDLE awaited, DWORD milliseconds);

// Repeats `check` every poll interval (0: 1000 ms) until it succeeds, fails without asking for a retry, a stop
// handle is signalled (E_ABORT) or the overall time-out passes (0x800705B4).
using WaitCheck = std::function<HRESULT(bool& retry)>;
HRESULT WaitUntil(DWORD timeout, const HANDLE* stopHandles, DWORD stopCount, DWORD pollInterval, const WaitCheck& check);

// Typed reads and writes: E_POINTER without a collection, 0x80070490 for an absent key (or another type),
// E_OUTOFMEMORY for a refused write.
HRESULT GetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool* value);
HRESULT GetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t* value);
HRESULT GetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t* value);
HRESULT GetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, _VELGUID* value);
HRESULT GetCollectionId(qx::IKeyValueCollection* c, _VELGUID* id);
HRESULT GetCollectionObject(qx::IKeyValueCollection* c, uint32_t key, qx::IStringObject** out);
HRESULT GetCollectionList(qx::IKeyValueCollection* c, uint32_t key, qx::IValueList** out);
HRESULT GetNestedCollection(qx::IKeyValueCollection* c, qx::IKeyValueCollection** out);
HRESULT SetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool value);
HRESULT SetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t value);
HRESULT SetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& value);
HRESULT SetCollectionStringObject(qx::IKeyValueCollection* c, uint32_t key, const wchar_t* text);

HRESULT NewKeyValueCollection(qx::IKeyValueCollection** out);
HRESULT NewObjectList(qx::IValueList** out);
HRESULT NewStringItem(qx::ITextItem** out, const wchar_t* text);

void CopyKeyValueCollection(qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source);
void CopyKeyValueEntry(uint32_t key, qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source);
bool CollectionContainsU32(qx::IValueList* list, uint32_t key);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
HRESULT GuidToString(const _VELGUID& id, std::wstring& text);
HRESULT StringToGuid(const wchar_t* text, _VELGUID* id);
// The application id of the suite's user interface ("%APPID%").
HRESULT GetAppId(std::wstring& id);
