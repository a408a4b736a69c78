/*
 * Keeps the documents in a deque beside an index that marks the current one. Adding does not move
 * the index, so reaching a new document takes a separate Forward or MakeCurrent. Current, Back and
 * Forward work alike: they release what the caller's pointer held, take the lock and let HandOut
 * copy the entry at the index.
 */
#include "DocumentList.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <utility>

OSTRA_TRACE_FILE(0x565cb33c, 0xfdd2, 0x4913, 0xb3, 0x46, 0x0a, 0x9e, 0xd8, 0x9c, 0x09, 0x80)

namespace {
constexpr HRESULT kNoEntry = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

CDocumentList::~CDocumentList() {
  // An exception that left the destructor would end the process, so it is logged here instead.
  try {
    Reset();
  }
  CATCH_LOG()
}

HRESULT CDocumentList::Add(IHtmlPageHost* document, const _VELGUID& id) {
  try {
    qx::CScopedLock lock(m_lock);
    m_entries.push_back(Entry{CVelPtr<IHtmlPageHost>(document), id});
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CDocumentList::HandOut(IHtmlPageHost** out) {
  // Under the lock, with `out` already checked and emptied.
  if (m_index >= m_entries.size()) return kNoEntry;
  m_entries[m_index].document.CopyTo(out);
  return S_OK;
}

HRESULT CDocumentList::Current(IHtmlPageHost** out) {
  if (!out) return E_INVALIDARG;
  // The old pointer is released as an owned reference, so callers must pass null or a valid one.
  // This happens before the lock is taken, so code run by a final release does not run under it.
  CVelPtr<IHtmlPageHost>::Adopt(std::exchange(*out, nullptr)).Reset();
  qx::CScopedLock lock(m_lock);
  return HandOut(out);
}

HRESULT CDocumentList::Back(IHtmlPageHost** out) {
  if (!out) return E_INVALIDARG;
  CVelPtr<IHtmlPageHost>::Adopt(std::exchange(*out, nullptr)).Reset();
  qx::CScopedLock lock(m_lock);
  if (m_index == 0 || m_index > m_entries.size()) return kNoEntry;
  --m_index;
  return HandOut(out);
}

HRESULT CDocumentList::Forward(IHtmlPageHost** out) {
  if (!out) return E_INVALIDARG;
  CVelPtr<IHtmlPageHost>::Adopt(std::exchange(*out, nullptr)).Reset();
  qx::CScopedLock lock(m_lock);
  // Adding to the index avoids size() - 1, which would wrap on an empty list; here 0 + 1 >= 0
  // refuses the step.
  if (m_index + 1 >= m_entries.size()) return kNoEntry;
  ++m_index;
  return HandOut(out);
}

void CDocumentList::Reset() {
  // Entries are swapped out under the lock and released after it, so a release that calls back
  // finds an empty, unlocked list.
  std::deque<Entry> gone;
  {
    qx::CScopedLock lock(m_lock);
    m_index = 0;
    gone.swap(m_entries);
  }
  // The documents go last first, as the list removes them.
  while (!gone.empty()) gone.pop_back();
}

void CDocumentList::RemoveAfterCurrent() {
  qx::CScopedLock lock(m_lock);
  while (m_entries.size() > m_index + 1) m_entries.pop_back();
}

bool CDocumentList::MakeCurrent(const _VELGUID& id) {
  qx::CScopedLock lock(m_lock);
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (IsSameVelGuid(m_entries[i].id, id)) {
      // The index changes only on a match. Documents handed in share GUID_NULL, so that id finds
      // the first of them.
      m_index = i;
      return true;
    }
  return false;
}

uint64_t CDocumentList::Index() {
  qx::CScopedLock lock(m_lock);
  return m_index;
}

uint64_t CDocumentList::Count() {
  qx::CScopedLock lock(m_lock);
  return m_entries.size();
}

bool CDocumentList::CanGoBack() {
  qx::CScopedLock lock(m_lock);
  return m_index != 0;
}

bool CDocumentList::CanGoForward() {
  qx::CScopedLock lock(m_lock);
  return m_index + 1 < m_entries.size();
}
