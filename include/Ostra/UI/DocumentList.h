// The back-and-forward history of one window container: the documents shown in its window in the order they were
// added, and the index of the current one. Guarded by a lock of its own, the innermost of the container's: no
// other lock is taken while it is held.
#pragma once
#include <VelHTML/VelHTML.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

#include <cstdint>
#include <deque>

class CDocumentList {
 public:
  // One document with a reference of its own, and the id it was created under (GUID_NULL for one handed in).
  struct Entry {
    CVelPtr<IHtmlPageHost> document;
    _VELGUID id;
  };

  CDocumentList() = default;
  CDocumentList(const CDocumentList&) = delete;
  CDocumentList& operator=(const CDocumentList&) = delete;
  virtual ~CDocumentList();

  // Appends an entry; the index stays. E_OUTOFMEMORY when it cannot be kept.
  [[nodiscard]] HRESULT Add(IHtmlPageHost* document, const _VELGUID& id);
  // Releases what `out` held, then hands out the current document with a reference; E_INVALIDARG for a null out,
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the index denotes no entry.
  [[nodiscard]] HRESULT Current(IHtmlPageHost** out);
  // Current after stepping the index back or on; at an end the index stays and the answer is ERROR_NOT_FOUND's.
  [[nodiscard]] HRESULT Back(IHtmlPageHost** out);
  [[nodiscard]] HRESULT Forward(IHtmlPageHost** out);

  // What the container does on the list itself, each under the lock.
  void Reset();                        // index 0, every entry removed
  void RemoveAfterCurrent();           // the entries after the index, last first
  bool MakeCurrent(const _VELGUID& id);  // the first entry of that id; false when there is none
  uint64_t Index();
  uint64_t Count();
  bool CanGoBack();
  bool CanGoForward();
  // For a container operation that needs several of these at once; re-entrant.
  qx::CLockObject& Lock() { return m_lock; }

 private:
  HRESULT HandOut(IHtmlPageHost** out);

  qx::CLockObject m_lock;
  uint64_t m_index = 0;
  std::deque<Entry> m_entries;
};
