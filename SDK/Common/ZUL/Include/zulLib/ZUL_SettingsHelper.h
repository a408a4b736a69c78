// The module's client of the suite's settings store: one key path current at a time, its DWORD, bool and string
// values, the deletion of "RefreshRPV", and the sub-keys of the contextual-feedback branch. With a store that offers
// transactions the changed keys are gathered and saved together when the helper is destroyed; otherwise each write
// is saved at once. A helper belongs to one thread and one piece of work.
#pragma once
#include <qxSet/qxSettings.h>
#include <zulLib/ZUL_VelPtr.h>

#include <map>
#include <string>
#include <vector>

// Sub-key items, each with a reference of its own; an item's text is the sub-key's name.
using CSettingsKeyItems = std::vector<CVelPtr<qx::IStringObject>>;

class CSettingsHelper {
 public:
  CSettingsHelper() = default;
  CSettingsHelper(const CSettingsHelper&) = delete;
  CSettingsHelper& operator=(const CSettingsHelper&) = delete;
  // Commits the pending changes.
  ~CSettingsHelper();

  // Makes the key path current, creating the key when `create` is set and it is absent.
  [[nodiscard]] HRESULT Open(const wchar_t* path, bool create);
  [[nodiscard]] HRESULT GetDword(const wchar_t* name, uint32_t* value);
  // True for a non-zero DWORD; the out value is set only when the read succeeds.
  [[nodiscard]] HRESULT GetBool(const wchar_t* name, bool* value);
  [[nodiscard]] HRESULT SetDword(const wchar_t* name, uint32_t value);
  [[nodiscard]] HRESULT SetString(const wchar_t* name, const wchar_t* text);
  [[nodiscard]] HRESULT DeleteRefreshRPV();
  [[nodiscard]] HRESULT GetContextualFeedbackIds(CSettingsKeyItems& items);
  // Saves the pending changes now, for work that may go on only once they are in the store: S_OK with nothing
  // pending, else the answer of the save or the commit (failures traced and reported as the destructor's are).
  [[nodiscard]] HRESULT Save();

 private:
  // `caller`: the return address of the public operation, which its error reports name.
  [[nodiscard]] HRESULT OpenFrom(const void* caller, const wchar_t* path, bool create);
  template <class Change>
  [[nodiscard]] HRESULT Write(const void* caller, const wchar_t* name, Change change);
  [[nodiscard]] VELRESULT SaveDirect(const void* caller, ISettingsKey* key, const wchar_t* path);
  void Commit(const void* caller);
  // Keeps the code as the last result and answers it as an HRESULT.
  [[nodiscard]] HRESULT Keep(VELRESULT code);

  CVelPtr<ISettingsTransactionManager> m_transactionManager;
  CVelPtr<ISettingsSaver> m_saver;
  CVelPtr<ISettingsManager> m_manager;
  CVelPtr<ISettingsKey> m_currentKey;
  CVelPtr<ISettingsTransaction> m_transaction;  // only while the destructor commits
  std::map<std::wstring, CVelPtr<ISettingsKey>> m_pending;
  VELRESULT m_lastResult = VELRESULT_OK;
  std::wstring m_currentPath;
};
