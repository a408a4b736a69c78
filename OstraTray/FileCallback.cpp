/*
 * Collects the answers to a file-reputation request and turns them into JSON objects for two
 * script functions of the search page. SetTarget names the list index and window, OnFileInfo and
 * OnLineageInfo copy what arrives and post 1 or 2 to that window, and PushFileHint and
 * PushLineageHint build the objects from the kept copy. The file's answer has to come before the
 * lineage, which is merged into it. The member tables decide which keys reach the page.
 */
#include "FileCallback.h"

#include "SearchDialog.h"

#include <VelHtmlScriptValues.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <string>

OSTRA_TRACE_FILE(0x57a0d47a, 0x1f2b, 0x4f64, 0xbb, 0x7b, 0xc8, 0xcf, 0xd2, 0xb8, 0x47, 0xa4)

namespace {

struct TextMember {
  const char* name;
  uint32_t key;
};
// The fallback is what the page receives when the answer lacks the key.
struct NumberMember {
  const char* name;
  uint32_t key;
  int fallback;
};

// A missing trust reaches the page as 0, just like a reported 0, while the other three show their
// absence as -1.
constexpr NumberMember kFileNumbers[] = {{"age", QX_FILEREP_KEY_AGE, -1},
                                         {"prevalence", QX_FILEREP_KEY_PREVALENCE, -1},
                                         {"trust", QX_FILEREP_KEY_TRUST, 0},
                                         {"usertrust", QX_FILEREP_KEY_USER_TRUST, -1}};
constexpr TextMember kFileTexts[] = {
    {"version", QX_FILEREP_KEY_VERSION}, {"signer", QX_FILEREP_KEY_SIGNER}, {"publisher", QX_FILEREP_KEY_PUBLISHER}};
// These are read from the same kept results as the file's members, so a push before the lineage
// was merged sends an empty text for each key not there yet.
constexpr TextMember kLineageTexts[] = {{"source", QX_FILEREP_KEY_SOURCE},
                                        {"filename2", QX_FILEREP_KEY_FILE_NAME2},
                                        {"filename3", QX_FILEREP_KEY_FILE_NAME3},
                                        {"filename4", QX_FILEREP_KEY_FILE_NAME4}};

// The member is present in the hint even without a value: a missing text becomes an empty string,
// and whatever a failed read left behind is dropped.
json::value ReadText(qx::IKeyValueCollection* results, const TextMember& member) {
  std::wstring text;
  if (!results || !qx::GetCollectionString(results, member.key, text)) {
    TRACE_ERROR(L"the file answer has no %hs", member.name);
    text.clear();
  }
  return json::value(text);
}

json::value ReadNumber(qx::IKeyValueCollection* results, const NumberMember& member) {
  int16_t number = 0;
  if (!results || !results->GetInt16(member.key, &number)) {
    TRACE_VERBOSE(L"the file answer has no %hs", member.name);
    return json::value(member.fallback);
  }
  return json::value(static_cast<int>(number));
}

}  // namespace

// The pointer decides and not the code, so a success that brought no object is still false. After
// a failure the holder is empty, since it was reset first.
bool CFileCallback::Create(IComponentHost* host, CVelPtr<CFileCallback>& holder) {
  holder.Reset();
  VELRESULT code = ostra::CreateInternalObject(holder.Receive(), nullptr, host);
  if (VelFailed(code)) TRACE_ERROR(L"no file callback (0x%08X)", code);
  return static_cast<bool>(holder);
}

// Both values are atomics because Post reads them on the service's threads without the lock.
void CFileCallback::SetTarget(int32_t index, HWND window) {
  m_index.store(index);
  m_target.exchange(window);
}

void CFileCallback::Post(WPARAM kind) {
  // The index travels sign-extended; the window masks it.
  if (!PostMessageW(m_target.load(), WM_FILE_HINT_READY, kind, static_cast<LPARAM>(m_index.load())))
    TRACE_VERBOSE(L"the file hint was not posted (%lu)", GetLastError());
}

// The copy is built aside and moved in when it is done, so a collection that cannot be made leaves
// the earlier results and wakes nobody. Null results leave an empty collection and still wake the
// window; the hint then consists of fallbacks.
HRESULT CFileCallback::OnFileInfo(qx::IKeyValueCollection* results) {
  try {
    {
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      CVelPtr<qx::IKeyValueCollection> kept;
      RETURN_IF_FAILED_MSG(NewKeyValueCollection(kept.Receive()), L"no collection for the file answer");
      if (results) CopyKeyValueCollection(kept.Get(), results);
      m_results = std::move(kept);
    }
    Post(1);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// Lineage without a kept file answer is dropped with a warning, yet the window is woken all the
// same.
HRESULT CFileCallback::OnLineageInfo(qx::IKeyValueCollection* results) {
  try {
    {
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      if (!m_results)
        TRACE_WARNING(L"lineage came before the file's answer");
      else if (results)
        CopyKeyValueCollection(m_results.Get(), results);
    }
    Post(2);
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// The index is the one current at the time of the push, not the one that was posted with the
// message.
json::value CFileCallback::NewHint() const {
  json::value hint = json::value::NewObject();
  hint.SetMember("listindex", json::value(static_cast<int>(m_index.load())));
  hint.SetMember("filename", ReadText(m_results.Get(), {"filename", QX_FILEREP_KEY_FILE_NAME}));
  return hint;
}

HRESULT CFileCallback::PushFileHint(IHtmlDocument* document) {
  try {
    RETURN_HR_IF_NULL(E_POINTER, document);
    // The lock is held until the page's function has returned, so an answer that arrives meanwhile
    // waits in OnFileInfo or OnLineageInfo.
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    json::value hint = NewHint();
    for (const NumberMember& member : kFileNumbers) hint.SetMember(member.name, ReadNumber(m_results.Get(), member));
    for (const TextMember& member : kFileTexts) hint.SetMember(member.name, ReadText(m_results.Get(), member));
    HRESULT hr = document->CallFunctionWithArguments("Search.updateFileHint", hint.Raw(), 1);
    LOG_IF_FAILED_MSG(hr, L"the page took no file hint");
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CFileCallback::PushLineageHint(IHtmlDocument* document) {
  try {
    RETURN_HR_IF_NULL(E_POINTER, document);
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    json::value hint = NewHint();
    for (const TextMember& member : kLineageTexts) hint.SetMember(member.name, ReadText(m_results.Get(), member));
    HRESULT hr = document->CallFunctionWithArguments("Search.updateLineageHint", hint.Raw(), 1);
    LOG_IF_FAILED_MSG(hr, L"the page took no lineage hint");
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
