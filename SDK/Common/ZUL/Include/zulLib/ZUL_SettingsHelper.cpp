#include "ZUL_SettingsHelper.h"

#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <utility>

OSTRA_TRACE_FILE(0x7c2e94d1, 0x0b5a, 0x4f63, 0x9e, 0x18, 0xd4, 0x6a, 0x3c, 0x71, 0xb2, 0x05)

namespace {

using ostra::failure::AsHResult;

constexpr wchar_t kContextualFeedbackPath[] = L"Dynamic\\Corvenna\\Settings\\Ostra\\ContextualFeedback";
constexpr wchar_t kRefreshRpv[] = L"RefreshRPV";

const wchar_t* Text(const wchar_t* text) { return text ? text : L"(null)"; }

// Report id 0 with the failure; a failure of one key also names its path. `caller` is the return address of the
// public operation that the work was asked through: the private steps below may be inlined into one another, so
// none of them takes an address of its own.
void Report(const void* caller, HRESULT failure, const wchar_t* keyPath) {
  ostra::failure::FileErrorReport(caller, nullptr, 0, failure, {{L"key", keyPath}});
}

}  // namespace

// The public operations that can end in a report take their return address themselves and are never inlined,
// so that the report names the place in their caller.
[[gnu::noinline]] CSettingsHelper::~CSettingsHelper() {
  try {
    Commit(__builtin_return_address(0));
  }
  CATCH_LOG()
  m_currentKey.Reset();
  m_transaction.Reset();
  m_transactionManager.Reset();
  m_saver.Reset();
  m_manager.Reset();
  m_pending.clear();
}

HRESULT CSettingsHelper::Keep(VELRESULT code) {
  m_lastResult = code;
  return MapResultToHResult(code);
}

[[gnu::noinline]] HRESULT CSettingsHelper::Open(const wchar_t* path, bool create) {
  return OpenFrom(__builtin_return_address(0), path, create);
}

HRESULT CSettingsHelper::OpenFrom(const void* caller, const wchar_t* path, bool create) {
  if (!m_manager) {
    HRESULT hr = CreateObjectById(CLSID_SettingsManager, IID_ISettingsManager, m_manager.ReceiveVoid());
    if (SUCCEEDED(hr) && !m_manager) hr = E_FAIL;
    if (FAILED(hr)) m_manager.Reset();
    RETURN_HR_IF_MSG(Keep(MapHResultToResult(hr)), FAILED(hr), L"no settings manager (0x%08lX)",
                     static_cast<unsigned long>(hr));
    // Either may be missing: the saves below fall back to what the manager offers.
    (void)m_manager->QueryInterface(IID_ISettingsSaver, m_saver.ReceiveVoid());
    (void)m_manager->QueryInterface(IID_ISettingsTransactionManager, m_transactionManager.ReceiveVoid());
    // Without a saver no key is made current now; the caller learns it from the answer. The manager stays, so
    // the next call opens normally and saves through the manager itself.
    if (!m_saver) Report(caller, E_NOINTERFACE, nullptr);
    RETURN_HR_IF_MSG(Keep(VELRESULT_NOINTERFACE), !m_saver, L"the settings manager offers no saver");
  }
  try {
    RETURN_HR_IF_MSG(Keep(VELRESULT_INVALIDARG), !path || !*path, L"no key path");
    if (_wcsicmp(path, m_currentPath.c_str()) == 0) return S_OK;
    m_currentPath = path;
    m_currentKey.Reset();
    if (auto pending = m_pending.find(m_currentPath); pending != m_pending.end()) {
      TRACE_VERBOSE(L"%ls has changes to save: that key again", path);
      m_currentKey = pending->second;
      return S_OK;
    }
    VELRESULT code = m_manager->GetKey(path, m_currentKey.Receive());
    if (code == VELRESULT_ITEMNOTFOUND && create) {
      code = m_manager->CreateKey(path, m_currentKey.Receive());
      if (VelFailed(code)) {
        TRACE_ERROR(L"cannot create %ls (0x%08X)", path, code);
        m_currentPath.clear();
        Report(caller, AsHResult(code), path);
      }
    } else if (VelFailed(code)) {
      TRACE_INFO(L"cannot open %ls (0x%08X)", path, code);
      m_currentPath.clear();
    }
    if (VelFailed(code)) m_currentKey.Reset();
    return Keep(code);
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

HRESULT CSettingsHelper::GetDword(const wchar_t* name, uint32_t* value) {
  RETURN_HR_IF_MSG(Keep(VELRESULT_NOINTERFACE), !m_currentKey, L"no current key to read %ls from", Text(name));
  // The out-pointer goes to the store as it came: the store decides what a null one means, and only a value it
  // wrote is traced.
  VELRESULT code = m_currentKey->GetDword(name, value);
  if (VelSucceeded(code) && value)
    TRACE_VERBOSE(L"%ls\\%ls = %u", m_currentPath.c_str(), Text(name), *value);
  else if (VelSucceeded(code))
    TRACE_VERBOSE(L"%ls\\%ls is there", m_currentPath.c_str(), Text(name));
  else if (code != VELRESULT_ITEMNOTFOUND)
    TRACE_ERROR(L"cannot read %ls of %ls (0x%08X)", Text(name), m_currentPath.c_str(), code);
  // An absent value is an ordinary answer, not an error worth a trace line.
  if (code == VELRESULT_ITEMNOTFOUND) {
    m_lastResult = code;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  return Keep(code);
}

HRESULT CSettingsHelper::GetBool(const wchar_t* name, bool* value) {
  uint32_t number = 0;
  HRESULT hr = GetDword(name, value ? &number : nullptr);
  if (SUCCEEDED(hr) && value) *value = number != 0;
  return hr;
}

[[gnu::noinline]] HRESULT CSettingsHelper::SetDword(const wchar_t* name, uint32_t value) {
  return Write(__builtin_return_address(0), name, [&](ISettingsKey* key) { return key->SetDword(name, value); });
}

[[gnu::noinline]] HRESULT CSettingsHelper::SetString(const wchar_t* name, const wchar_t* text) {
  return Write(__builtin_return_address(0), name, [&](ISettingsKey* key) { return key->SetString(name, text); });
}

[[gnu::noinline]] HRESULT CSettingsHelper::DeleteRefreshRPV() {
  return Write(__builtin_return_address(0), kRefreshRpv,
               [](ISettingsKey* key) { return key->DeleteValue(kRefreshRpv); });
}

template <class Change>
HRESULT CSettingsHelper::Write(const void* caller, const wchar_t* name, Change change) {
  RETURN_HR_IF_MSG(Keep(VELRESULT_NOINTERFACE), !m_currentKey, L"no current key to write %ls to", Text(name));
  try {
    VELRESULT code = change(m_currentKey.Get());
    if (VelFailed(code)) {
      TRACE_ERROR(L"cannot write %ls of %ls (0x%08X)", Text(name), m_currentPath.c_str(), code);
    } else if (m_transactionManager) {
      m_pending.emplace(m_currentPath, m_currentKey);  // a key already pending keeps its entry
    } else {
      code = SaveDirect(caller, m_currentKey.Get(), m_currentPath.c_str());
    }
    return Keep(code);
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

VELRESULT CSettingsHelper::SaveDirect(const void* caller, ISettingsKey* key, const wchar_t* path) {
  VELRESULT code;
  if (m_saver) {
    TRACE_WARNING(L"saving %ls", path);
    code = m_saver->SaveKey(key, true);
  } else {
    code = m_manager->SaveKey(key);
  }
  if (VelFailed(code)) {
    TRACE_ERROR(L"cannot save %ls (0x%08X)", path, code);
    Report(caller, AsHResult(code), path);
  }
  return code;
}

[[gnu::noinline]] HRESULT CSettingsHelper::Save() {
  if (m_pending.empty()) return S_OK;
  try {
    Commit(__builtin_return_address(0));
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
  return MapResultToHResult(m_lastResult);
}

void CSettingsHelper::Commit(const void* caller) {
  if (m_pending.empty()) return;
  std::map<std::wstring, CVelPtr<ISettingsKey>> pending;
  pending.swap(m_pending);
  if (pending.size() == 1) {
    m_lastResult = SaveDirect(caller, pending.begin()->second.Get(), pending.begin()->first.c_str());
    return;
  }
  VELRESULT code;
  if (m_transactionManager) {
    code = m_transactionManager->BeginTransaction(m_transaction.Receive());
    if (VelSucceeded(code) && !m_transaction) code = VELRESULT_NOINTERFACE;
  } else {
    TRACE_WARNING(L"the settings manager offers no transactions");
    code = MapHResultToResult(E_NOTIMPL);
  }
  if (VelFailed(code)) {
    // Dropping the changes would lose them: each key is saved on its own instead, and each failure reported.
    TRACE_ERROR(L"cannot begin a transaction (0x%08X); saving %u keys one by one", code,
                static_cast<unsigned>(pending.size()));
    Report(caller, AsHResult(code), nullptr);
    for (const auto& [path, key] : pending) (void)SaveDirect(caller, key.Get(), path.c_str());
    m_transaction.Reset();
    m_lastResult = code;
    return;
  }
  for (const auto& [path, key] : pending) {
    VELRESULT added = m_transaction->AddKey(key.Get(), true);
    if (VelFailed(added)) {
      TRACE_ERROR(L"cannot add %ls to the transaction (0x%08X)", path.c_str(), added);
      Report(caller, AsHResult(added), path.c_str());
    }
  }
  code = m_transaction->Commit();
  if (VelFailed(code)) {
    TRACE_ERROR(L"cannot commit the transaction (0x%08X)", code);
    Report(caller, AsHResult(code), nullptr);
  }
  m_transaction.Reset();
  m_lastResult = code;
}

[[gnu::noinline]] HRESULT CSettingsHelper::GetContextualFeedbackIds(CSettingsKeyItems& items) {
  if (!m_manager) {
    HRESULT hr = OpenFrom(__builtin_return_address(0), kContextualFeedbackPath, false);
    if (FAILED(hr)) return hr;
  }
  VELRESULT code = VELRESULT_OK;
  qx::CCaughtException caught;
  try {
    items.clear();
    CVelPtr<ISettingsKeyEnumerator> enumerator;
    CVelPtr<ISettingsKeyList> list;
    uint32_t count = 0;
    code = m_manager->EnumerateSubKeys(kContextualFeedbackPath, enumerator.Receive());
    if (VelFailed(code) || !enumerator) {
      if (VelSucceeded(code)) code = VELRESULT_NOINTERFACE;
      TRACE_ERROR(L"cannot list the sub-keys of %ls (0x%08X)", kContextualFeedbackPath, code);
    } else if (VelFailed(code = enumerator->GetCount(&count))) {
      TRACE_ERROR(L"cannot count the sub-keys (0x%08X)", code);
    } else if (VelFailed(enumerator->QueryInterface(IID_ISettingsKeyList, list.ReceiveVoid())) || !list) {
      code = VELRESULT_NOINTERFACE;
      TRACE_ERROR(L"the sub-key enumerator offers no key list");
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        CVelPtr<qx::IStringObject> item;
        VELRESULT got = list->GetItem(i, item.Receive());
        if (VelFailed(got) || !item) {
          code = VelFailed(got) ? got : VELRESULT_NOINTERFACE;
          TRACE_ERROR(L"cannot read sub-key %u (0x%08X)", i, code);
          break;
        }
        TRACE_VERBOSE(L"contextual-feedback id %ls", Text(item->GetText()));
        items.push_back(std::move(item));
      }
    }
  }
  OSTRA_CATCH_COMMON(caught)
  if (caught.IsSet()) code = VELRESULT_OUTOFMEMORY;
  return Keep(code);
}
