#include "ZUL_SettingsHelper.h"

#include "ZUL_ProductUtils.h"

#include <failure/Failure.h>
#include <qxLib/qxFailure.h>
#include <trace/OstraTrace.h>

#include <utility>

OSTRA_TRACE_FILE(0x7c2e94d1, 0x0b5a, 0x4f63, 0x9e, 0x18, 0xd4, 0x6a, 0x3c, 0x71, 0xb2, 0x05)

namespace {

constexpr wchar_t kContextualFeedbackPath[] = L"Dynamic\\Corvenna\\Settings\\Ostra\\ContextualFeedback";
constexpr wchar_t kRefreshRpv[] = L"RefreshRPV";

const wchar_t* Text(const wchar_t* text) { return text ? text : L"(null)"; }

// Report id 0 with the failure; a failure of one key also names its path.
void FileReport(const void* caller, HRESULT failure, const wchar_t* keyPath) {
  qx::CErrorReport report;
  if (!report.Create(nullptr, caller, 0, failure)) return;
  if (keyPath) report.AddProperty(L"key", keyPath);
}

HRESULT AsReported(VELRESULT code) { return static_cast<HRESULT>(code); }

}  // namespace

CSettingsHelper::~CSettingsHelper() {
  qx::CCaughtException caught;
  try {
    Commit(__builtin_return_address(0));
  } OSTRA_CATCH_ALL(caught)
  m_currentKey.Reset();
  m_transaction.Reset();
  m_transactionManager.Reset();
  m_saver.Reset();
  m_manager.Reset();
  m_pending.clear();
}

HRESULT CSettingsHelper::Open(const wchar_t* path, bool create) {
  return OpenFrom(__builtin_return_address(0), path, create);
}

HRESULT CSettingsHelper::OpenFrom(const void* caller, const wchar_t* path, bool create) {
  if (!m_manager) {
    HRESULT hr = CreateObjectById(CLSID_SettingsManager, IID_ISettingsManager, m_manager.ReceiveVoid());
    if (FAILED(hr) || !m_manager) {
      TRACE_ERROR(L"no settings manager (0x%08lX)", static_cast<unsigned long>(hr));
      m_manager.Reset();
      m_lastResult = FAILED(hr) ? MapHResultToResult(hr) : VELRESULT_FAIL;
      return MapResultToHResult(m_lastResult);
    }
    m_manager->QueryInterface(IID_ISettingsSaver, m_saver.ReceiveVoid());
    m_manager->QueryInterface(IID_ISettingsTransactionManager, m_transactionManager.ReceiveVoid());
    if (!m_saver) {
      // No key is made current now; the caller learns it from the answer. The manager stays, so the next call
      // opens normally and saves through the manager itself.
      TRACE_ERROR(L"the settings manager offers no saver");
      FileReport(caller, E_NOINTERFACE, nullptr);
      m_lastResult = VELRESULT_NOINTERFACE;
      return MapResultToHResult(m_lastResult);
    }
  }
  qx::CCaughtException caught;
  try {
    if (!path || !*path) {
      TRACE_ERROR(L"no key path");
      m_lastResult = VELRESULT_INVALIDARG;
      return MapResultToHResult(m_lastResult);
    }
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
        FileReport(caller, AsReported(code), path);
      }
    } else if (VelFailed(code)) {
      TRACE_INFO(L"cannot open %ls (0x%08X)", path, code);
      m_currentPath.clear();
    }
    if (VelFailed(code)) m_currentKey.Reset();
    m_lastResult = code;
    return MapResultToHResult(code);
  } OSTRA_CATCH_COMMON(caught)
  return E_OUTOFMEMORY;
}

HRESULT CSettingsHelper::GetDword(const wchar_t* name, uint32_t* value) {
  if (!m_currentKey) {
    TRACE_ERROR(L"no current key to read %ls from", Text(name));
    m_lastResult = VELRESULT_NOINTERFACE;
    return MapResultToHResult(m_lastResult);
  }
  // The out-pointer goes to the store as it came: the store decides what a null one means, and only a value it
  // wrote is traced.
  VELRESULT code = m_currentKey->GetDword(name, value);
  if (VelSucceeded(code) && value)
    TRACE_VERBOSE(L"%ls\\%ls = %u", m_currentPath.c_str(), Text(name), *value);
  else if (VelSucceeded(code))
    TRACE_VERBOSE(L"%ls\\%ls is there", m_currentPath.c_str(), Text(name));
  else if (code != VELRESULT_ITEMNOTFOUND)
    TRACE_ERROR(L"cannot read %ls of %ls (0x%08X)", Text(name), m_currentPath.c_str(), code);
  m_lastResult = code;
  // An absent value is an ordinary answer, not an error worth a trace line.
  return code == VELRESULT_ITEMNOTFOUND ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : MapResultToHResult(code);
}

HRESULT CSettingsHelper::GetBool(const wchar_t* name, bool* value) {
  uint32_t number = 0;
  HRESULT hr = GetDword(name, value ? &number : nullptr);
  if (SUCCEEDED(hr) && value) *value = number != 0;
  return hr;
}

HRESULT CSettingsHelper::SetDword(const wchar_t* name, uint32_t value) {
  return Write(__builtin_return_address(0), name, [&](ISettingsKey* key) { return key->SetDword(name, value); });
}

HRESULT CSettingsHelper::SetString(const wchar_t* name, const wchar_t* text) {
  return Write(__builtin_return_address(0), name, [&](ISettingsKey* key) { return key->SetString(name, text); });
}

HRESULT CSettingsHelper::DeleteRefreshRPV() {
  return Write(__builtin_return_address(0), kRefreshRpv, [](ISettingsKey* key) { return key->DeleteValue(kRefreshRpv); });
}

template <class Change>
HRESULT CSettingsHelper::Write(const void* caller, const wchar_t* name, Change change) {
  if (!m_currentKey) {
    TRACE_ERROR(L"no current key to write %ls to", Text(name));
    m_lastResult = VELRESULT_NOINTERFACE;
    return MapResultToHResult(m_lastResult);
  }
  qx::CCaughtException caught;
  try {
    VELRESULT code = change(m_currentKey.Get());
    if (VelFailed(code)) {
      TRACE_ERROR(L"cannot write %ls of %ls (0x%08X)", Text(name), m_currentPath.c_str(), code);
    } else if (m_transactionManager) {
      m_pending.emplace(m_currentPath, m_currentKey);  // a key already pending keeps its entry
    } else {
      code = SaveDirect(caller, m_currentKey.Get(), m_currentPath.c_str());
    }
    m_lastResult = code;
    return MapResultToHResult(code);
  } OSTRA_CATCH_COMMON(caught)
  return E_OUTOFMEMORY;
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
    FileReport(caller, AsReported(code), path);
  }
  return code;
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
    // Dropping the changes would lose them: each key is saved on its own instead.
    TRACE_ERROR(L"cannot begin a transaction (0x%08X); saving %u keys one by one", code,
                static_cast<unsigned>(pending.size()));
    FileReport(caller, AsReported(code), nullptr);
    for (const auto& [path, key] : pending) SaveDirect(caller, key.Get(), path.c_str());
    m_transaction.Reset();
    m_lastResult = code;
    return;
  }
  for (const auto& [path, key] : pending) {
    VELRESULT added = m_transaction->AddKey(key.Get(), true);
    if (VelFailed(added)) {
      TRACE_ERROR(L"cannot add %ls to the transaction (0x%08X)", path.c_str(), added);
      FileReport(caller, AsReported(added), path.c_str());
    }
  }
  code = m_transaction->Commit();
  if (VelFailed(code)) {
    TRACE_ERROR(L"cannot commit the transaction (0x%08X)", code);
    FileReport(caller, AsReported(code), nullptr);
  }
  m_transaction.Reset();
  m_lastResult = code;
}

HRESULT CSettingsHelper::GetContextualFeedbackIds(CSettingsKeyItems& items) {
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
  } OSTRA_CATCH_COMMON(caught)
  if (caught.IsSet()) code = VELRESULT_OUTOFMEMORY;
  m_lastResult = code;
  return MapResultToHResult(code);
}
