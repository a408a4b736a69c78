// Service-client utilities: result codes, objects by id, waits that keep messages flowing, the typed helpers
// on key-value collections, and the text form of ids.
#pragma once
#include <qxLib/qxCollection.h>

#include <functional>
#include <string>

// HRESULT_FROM_WIN32(ERROR_NO_CALLBACK_ACTIVE), which the mingw-w64 headers lack: the answer of a sink or
// handler object that has no handler to call.
inline constexpr HRESULT kNoCallbackActive = HRESULT_FROM_WIN32(614);

// One table searched from the top in both directions: the first match wins. An unlisted failure code gives
// E_FAIL and any other code S_OK; an unlisted HRESULT gives 0x8001FFFF. Failures are traced.
[[nodiscard]] HRESULT MapResultToHResult(VELRESULT code);
[[nodiscard]] VELRESULT MapHResultToResult(HRESULT hr);

// Creates a suite object through the object broker; the interface belongs to the caller.
[[nodiscard]] HRESULT CreateObjectById(const _VELGUID& objectId, const _VELGUID& iid, void** out);

// Waits for the awaited handle (or only the stop handle when it is null) while dispatching the thread's messages.
// E_ABORT when the stop handle is signalled (it wins over the awaited one), 0x800705B4 on time-out.
[[nodiscard]] HRESULT WaitForHandle(HANDLE stop, HANDLE awaited, DWORD milliseconds);

// Repeats `check` every poll interval (0: 1000 ms) until it succeeds, fails without asking for a retry, a stop
// handle is signalled (E_ABORT) or the overall time-out passes (0x800705B4).
using WaitCheck = std::function<HRESULT(bool& retry)>;
[[nodiscard]] HRESULT WaitUntil(DWORD timeout, const HANDLE* stopHandles, DWORD stopCount, DWORD pollInterval,
                                const WaitCheck& check);

// Typed reads and writes: E_POINTER without a collection, 0x80070490 for an absent key (or another type),
// E_OUTOFMEMORY for a refused write.
[[nodiscard]] HRESULT GetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool* value);
[[nodiscard]] HRESULT GetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t* value);
[[nodiscard]] HRESULT GetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t* value);
[[nodiscard]] HRESULT GetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, _VELGUID* value);
[[nodiscard]] HRESULT GetCollectionId(qx::IKeyValueCollection* c, _VELGUID* id);
[[nodiscard]] HRESULT GetCollectionObject(qx::IKeyValueCollection* c, uint32_t key, qx::IStringObject** out);
[[nodiscard]] HRESULT GetCollectionList(qx::IKeyValueCollection* c, uint32_t key, qx::IValueList** out);
[[nodiscard]] HRESULT GetNestedCollection(qx::IKeyValueCollection* c, qx::IKeyValueCollection** out);
[[nodiscard]] HRESULT SetCollectionBool(qx::IKeyValueCollection* c, uint32_t key, bool value);
[[nodiscard]] HRESULT SetCollectionU32(qx::IKeyValueCollection* c, uint32_t key, uint32_t value);
[[nodiscard]] HRESULT SetCollectionU64(qx::IKeyValueCollection* c, uint32_t key, uint64_t value);
[[nodiscard]] HRESULT SetCollectionGuid(qx::IKeyValueCollection* c, uint32_t key, const _VELGUID& value);
[[nodiscard]] HRESULT SetCollectionStringObject(qx::IKeyValueCollection* c, uint32_t key, const wchar_t* text);

[[nodiscard]] HRESULT NewKeyValueCollection(qx::IKeyValueCollection** out);
[[nodiscard]] HRESULT NewObjectList(qx::IValueList** out);
[[nodiscard]] HRESULT NewStringItem(qx::ITextItem** out, const wchar_t* text);

void CopyKeyValueCollection(qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source);
void CopyKeyValueEntry(uint32_t key, qx::IKeyValueCollection* destination, qx::IKeyValueCollection* source);
bool CollectionContainsU32(qx::IValueList* list, uint32_t key);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
[[nodiscard]] HRESULT GuidToString(const _VELGUID& id, std::wstring& text);
// The same for traces: empty when the text cannot be made.
std::wstring GuidText(const _VELGUID& id);
[[nodiscard]] HRESULT StringToGuid(const wchar_t* text, _VELGUID* id);
// The application id of the suite's user interface ("%APPID%").
[[nodiscard]] HRESULT GetAppId(std::wstring& id);
