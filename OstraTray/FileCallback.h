// The search window's sink for one file-reputation request: the service's answers are kept and the window woken
// with WM_FILE_HINT_READY; on the window thread the kept values become the page's file and lineage hints.
//
// Threads: OnFileInfo and OnLineageInfo run on the service's threads and only copy and post; the pushes run on
// the window thread. One lock guards the kept results for both.
#pragma once
#include <ComponentObject.h>
#include <VelHTML/VelHTML.h>
#include <VelHtmlScriptValues.h>
#include <qxFileRep/qxFileRep.h>
#include <qxLib/qxSync.h>
#include <zulLib/ZUL_VelPtr.h>

#include <atomic>
#include <cstdint>

class CFileCallback final : public ostra::CInterfaceObject<CFileCallback, IFileResultSink> {
 public:
  CFileCallback() = default;
  ~CFileCallback() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IFileResultSink); }

  // A fresh callback in `holder` (whatever it held goes); false when none could be made.
  [[nodiscard]] static bool Create(IComponentHost* host, CVelPtr<CFileCallback>& holder);

  void SetTarget(int32_t index, HWND window);

  // Replaces the kept results with a copy of these.
  HRESULT OnFileInfo(qx::IKeyValueCollection* results) override;
  // Merges into the kept results; equal keys take the lineage's values.
  HRESULT OnLineageInfo(qx::IKeyValueCollection* results) override;

  HRESULT PushFileHint(IHtmlDocument* document);
  HRESULT PushLineageHint(IHtmlDocument* document);

 private:
  void Post(WPARAM kind);
  // A hint's members that name its file: the list index and the file name. The caller holds the lock.
  json::value NewHint() const;

  qx::CLockObject m_lock;
  std::atomic<HWND> m_target{nullptr};
  CVelPtr<qx::IKeyValueCollection> m_results;
  std::atomic<int32_t> m_index{-1};
};
