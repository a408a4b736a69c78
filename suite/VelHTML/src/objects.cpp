// The framework's root and application objects, and the library's factory.
#include "content.h"
#include "surface.h"
#include "values.h"

#include <suite/Exports.h>

namespace velhtml {
namespace {

// The object a client gets for CLSID_VelHtmlFramework. It opens pages in frames of their own and
// remembers the last one opened, so that later calls without a frame argument, such as EndFrame or
// the two inner tables, have something to act on.
class CRoot final : public suite::CCounted<IHtmlFramework> {
 public:
  CRoot(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*)
      : CCounted(live), m_frameWindow(this), m_view(this) {}

  // The two tables are members, so the pointers given out for them point into this object. The
  // null id and the framework id both answer the root itself.
  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_IHtmlFrameWindow)) return suite::AnswerQuery(true, &m_frameWindow, out);
    if (IsSameVelGuid(iid, IID_IHtmlView)) return suite::AnswerQuery(true, &m_view, out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlFramework), this, out);
  }

  // The numbers are what the call log records as the slot, so each must stay in step with the
  // method's position among the interface's other methods.
  HRESULT Reserved3() override { return Unused(3); }
  HRESULT Reserved4() override { return Unused(4); }
  HRESULT Reserved6() override { return Unused(6); }
  HRESULT Reserved9() override { return Unused(9); }
  HRESULT Reserved11() override { return Unused(11); }
  HRESULT Reserved12() override { return Unused(12); }

  // Opens the frame and returns at once, with the window handle as the number in *result.
  // Parameters stored by SetPageParameters are neither passed on nor used up here.
  HRESULT ShowModeless(HWND parent, IHtmlPageHost* page, int64_t* result) override {
    Ref<CSurface> frame;
    HRESULT hr = Injectable(VELHTML_OP_SHOW_MODELESS, [&]() -> HRESULT {
      if (!page || !result) return E_POINTER;
      frame = Ref<CSurface>::Share(new CSurface(VELHTML_SURFACE_MODELESS));
      HRESULT opened = frame->OpenFrame(parent, page, nullptr, {});
      if (FAILED(opened)) return opened;
      // Reached after a successful open, so a failed attempt leaves the previous frame as the
      // current one.
      SetCurrent(frame);
      *result = static_cast<int64_t>(reinterpret_cast<INT_PTR>(frame->Window()));
      return S_OK;
    });
    // frame is still null when a pointer check failed, but set when OpenFrame failed, so a failed
    // open is logged with its page id.
    Log(VELHTML_OBJECT_FRAMEWORK, 5, frame ? frame->PageId() : 0, hr, 0, frame ? frame->Window() : nullptr);
    return hr;
  }

  // Passes a null page, which makes ShowInModalFrame load by address and hand over the stored
  // parameters.
  HRESULT ShowUrl(HWND parent, const wchar_t* url, int64_t* result) override {
    return ShowInModalFrame(7, VELHTML_OP_SHOW_URL, VELHTML_SURFACE_URL, parent, nullptr, url, result);
  }

  // Passes a null url, so the page host supplies the page and the stored parameters stay for a
  // later ShowUrl.
  HRESULT ShowModal(HWND parent, IHtmlPageHost* page, int64_t* result) override {
    return ShowInModalFrame(8, VELHTML_OP_SHOW_MODAL, VELHTML_SURFACE_MODAL, parent, page, nullptr, result);
  }

  HRESULT EndFrame(uint32_t how) override {
    // This reference keeps the frame alive through End and the log call, even if another thread
    // makes a different frame current meanwhile.
    Ref<CSurface> frame = Current();
    HRESULT hr = Injectable(VELHTML_OP_END_FRAME, [&]() -> HRESULT {
      if (how != VELHTML_END_FRAME) return E_INVALIDARG;
      // Ending when no frame was ever shown counts as success with nothing done, hence S_FALSE.
      return frame ? frame->End() : S_FALSE;
    });
    Log(VELHTML_OBJECT_FRAMEWORK, 10, frame ? frame->PageId() : 0, hr, how, frame ? frame->Window() : nullptr);
    return hr;
  }

  // Replaces the parameters for the next ShowUrl; null clears them and is logged with a count of
  // 0.
  HRESULT SetPageParameters(qx::IKeyValueCollection* parameters) override {
    HRESULT hr = Injectable(VELHTML_OP_SET_PAGE_PARAMETERS, [&]() -> HRESULT {
      // Declared before the guard because locals are destroyed in reverse order: the guard unlocks
      // first, then the old collection is released.
      Ref<qx::IKeyValueCollection> old;
      std::lock_guard<std::mutex> guard(m_lock);
      old = std::move(m_parameters);  // released after the lock: it may hold this root
      m_parameters = Ref<qx::IKeyValueCollection>::Share(parameters);
      return S_OK;
    });
    Log(VELHTML_OBJECT_FRAMEWORK, 13, 0, hr, parameters ? parameters->GetCount() : 0);
    return hr;
  }

  // Returns a counted reference, not a bare pointer, so callers use the frame after the lock is
  // released and it cannot vanish under them.
  Ref<CSurface> Current() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current;
  }

 private:
  // What the root's IHtmlFrameWindow and IHtmlView act on: the frame it showed last.
  class CFrameWindowTable final : public suite::CTable<IHtmlFrameWindow, CRoot> {
   public:
    explicit CFrameWindowTable(CRoot* owner) : CTable(owner) {}
    // With a frame the call is forwarded and nothing is logged here; without one, Absent writes
    // the record and gives the result.
    HRESULT SetMessageHook(IHtmlMessageHook* hook) override {
      Ref<CSurface> frame = m_owner->Current();
      return frame ? frame->SetMessageHook(hook) : Absent(3, S_FALSE);
    }
    HRESULT GetWindow(HWND* window) override {
      Ref<CSurface> frame = m_owner->Current();
      if (frame) return frame->GetWindow(window);
      // Without a frame, a null pointer is an argument error, while a usable one receives a null
      // window and S_FALSE. The view's GetWindow answers E_POINTER and E_FAIL in the same two
      // cases.
      if (!window) return Absent(12, E_INVALIDARG);
      *window = nullptr;
      return Absent(12, S_FALSE);
    }
    HRESULT ShowWindow(int command) override {
      Ref<CSurface> frame = m_owner->Current();
      return frame ? frame->ShowWindow(command) : Absent(25, S_FALSE);
    }
// The list macro supplies the slot numbers, and each becomes a method answering E_NOTIMPL, whether
// or not there is a frame.
#define VELHTML_ROOT_FRAME_UNUSED(n) \
  HRESULT Reserved##n() override { return Absent(n, E_NOTIMPL); }
    VELHTML_FRAME_WINDOW_RESERVED(VELHTML_ROOT_FRAME_UNUSED)
#undef VELHTML_ROOT_FRAME_UNUSED

   private:
    // Logs and hands back the given result, so a method can end with it in one expression. Page 0
    // and a null window mark the record as belonging to no frame.
    static HRESULT Absent(uint32_t slot, HRESULT hr) {
      Log(VELHTML_OBJECT_FRAME_WINDOW, slot, 0, hr, 0, nullptr, L"root without a frame");
      return hr;
    }
  };

  class CViewTable final : public suite::CTable<IHtmlView, CRoot> {
   public:
    explicit CViewTable(CRoot* owner) : CTable(owner) {}
#define VELHTML_ROOT_VIEW_UNUSED(n) \
  HRESULT Reserved##n() override { return Absent(n, E_NOTIMPL); }
    VELHTML_VIEW_RESERVED(VELHTML_ROOT_VIEW_UNUSED)
#undef VELHTML_ROOT_VIEW_UNUSED
    // A frame's window is its own: it takes no window of the caller's.
    HRESULT CreateViewWindow(HWND, const RECT*, const wchar_t*, DWORD, DWORD, DWORD) override {
      return Absent(9, E_UNEXPECTED);
    }
    // Refused even when a frame exists, like CreateViewWindow above.
    HRESULT AttachToWindow(HWND, const RECT*) override { return Absent(10, E_UNEXPECTED); }
    HRESULT GetCloseGuard(IHtmlCloseGuard** out) override {
      Ref<CSurface> frame = m_owner->Current();
      // Methods that need a real window report an invalid window handle here, whereas OnFocus
      // answers the milder S_FALSE.
      return frame ? frame->GetCloseGuard(out) : Absent(16, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    }
    HRESULT GetWindow(HWND* window) override {
      Ref<CSurface> frame = m_owner->Current();
      if (frame) return frame->GetViewWindow(window);
      if (window) *window = nullptr;
      return Absent(19, window ? E_FAIL : E_POINTER);
    }
    HRESULT ShowDocument(IHtmlPageHost* document) override {
      Ref<CSurface> frame = m_owner->Current();
      return frame ? frame->ShowDocument(document) : Absent(27, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    }
    HRESULT OnFocus(HWND window, UINT message, WPARAM wParam) override {
      Ref<CSurface> frame = m_owner->Current();
      return frame ? frame->OnFocus(window, message, wParam) : Absent(29, S_FALSE);
    }
    HRESULT SetWindowPos(HWND insertAfter, int x, int y, int width, int height, UINT flags) override {
      Ref<CSurface> frame = m_owner->Current();
      return frame ? frame->SetViewPos(insertAfter, x, y, width, height, flags)
                   : Absent(32, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    }

   private:
    static HRESULT Absent(uint32_t slot, HRESULT hr) {
      Log(VELHTML_OBJECT_VIEW, slot, 0, hr, 0, nullptr, L"root without a frame");
      return hr;
    }
  };

  HRESULT Unused(uint32_t slot) {
    Log(VELHTML_OBJECT_FRAMEWORK, slot, 0, E_NOTIMPL);
    return E_NOTIMPL;
  }

  // The old frame is declared before the guard, so its last release, which may destroy a surface,
  // happens after the lock is free.
  void SetCurrent(Ref<CSurface> frame) {
    Ref<CSurface> old;
    std::lock_guard<std::mutex> guard(m_lock);
    old = std::move(m_current);
    m_current = std::move(frame);
  }

  // Shared path of ShowUrl and ShowModal: check, open, make current, run the loop until the frame
  // ends, then fetch its result. The calling thread stays inside for as long as the frame is up.
  HRESULT ShowInModalFrame(uint32_t slot, uint32_t operation, uint32_t kind, HWND parent, IHtmlPageHost* page,
                           const wchar_t* url, int64_t* result) {
    Ref<CSurface> frame;
    uint32_t shown = 0;
    HRESULT hr = Injectable(operation, [&]() -> HRESULT {
      // One source of the page is enough, but result is required because the frame's answer has
      // nowhere else to go.
      if ((!page && !url) || !result) return E_POINTER;
      Ref<qx::IKeyValueCollection> parameters;
      if (url) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Moved out, so one set of parameters serves one ShowUrl. They are gone even if OpenFrame
        // then fails.
        parameters = std::move(m_parameters);
      }
      frame = Ref<CSurface>::Share(new CSurface(kind));
      HRESULT opened = frame->OpenFrame(parent, page, url, std::move(parameters));
      if (FAILED(opened)) return opened;
      // Must come before RunModal: a page calling EndFrame from inside the loop finds its frame
      // through Current().
      SetCurrent(frame);
      shown = frame->PageId();
      // The call's final record is written after the loop ends, so this earlier one, with S_FALSE,
      // shows that the frame is up and under which page id.
      Log(VELHTML_OBJECT_FRAMEWORK, slot, shown, S_FALSE, 0, frame->Window(), L"modal loop");
      HRESULT ended = frame->RunModal();
      // On failure the caller's variable is left untouched, which is why the log line below reads
      // it on success alone.
      if (SUCCEEDED(ended)) *result = frame->Result();
      return ended;
    });
    Log(VELHTML_OBJECT_FRAMEWORK, slot, shown, hr, SUCCEEDED(hr) && result ? *result : 0, nullptr, url ? url : L"");
    return hr;
  }

  // Guards m_current and m_parameters. It is not held while a frame is opened, run or ended, since
  // a page can call back into this root and the mutex is not recursive.
  std::mutex m_lock;
  Ref<CSurface> m_current;
  // Waits here from SetPageParameters until a ShowUrl passes its pointer checks and takes it.
  Ref<qx::IKeyValueCollection> m_parameters;
  CFrameWindowTable m_frameWindow;
  CViewTable m_view;
};

// The application object. It keeps no state besides the preloader table, which QueryInterface
// hands out as a second interface.
class CApplication final : public suite::CCounted<IHtmlApplication> {
 public:
  CApplication(std::atomic<uint32_t>& live, const _VELGUID&, IComponentHost*) : CCounted(live), m_preloader(this) {}

  VELRESULT QueryInterface(const _VELGUID& iid, void** out) override {
    if (IsSameVelGuid(iid, IID_IHtmlDocumentPreloader)) return suite::AnswerQuery(true, &m_preloader, out);
    return suite::AnswerQuery(IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlApplication), this,
                              out);
  }

  HRESULT Start(HANDLE stopEvent, DWORD timeout) override {
    HRESULT hr = Injectable(VELHTML_OP_APPLICATION_START, [] { return S_OK; });
    // The zero timeout tests the handle without blocking. The outcome picks the log text and does
    // not change the returned result; timeout is likewise just logged.
    bool usable = stopEvent && WaitForSingleObject(stopEvent, 0) != WAIT_FAILED;
    Log(VELHTML_OBJECT_APPLICATION, 3, 0, hr, timeout, nullptr, usable ? L"stop event" : L"no stop event");
    return hr;
  }

 private:
  // Its calls are logged under the application's object number, with the preloader's own slot
  // numbers.
  class CPreloader final : public suite::CTable<IHtmlDocumentPreloader, CApplication> {
   public:
    explicit CPreloader(CApplication* owner) : CTable(owner) {}
    HRESULT Reserved3() override { return Unused(3); }
    HRESULT Reserved4() override { return Unused(4); }
    HRESULT Reserved5() override { return Unused(5); }
    HRESULT Reserved6() override { return Unused(6); }
    HRESULT Reserved7() override { return Unused(7); }
    // Reports whether the page could be loaded and then drops the content, so a later show loads
    // it again. With no page host given, a bare module name cannot be resolved and fails.
    HRESULT PreloadDocument(const wchar_t* url) override {
      HRESULT hr = Injectable(VELHTML_OP_PRELOAD_DOCUMENT, [&]() -> HRESULT {
        // Checked first because LoadPage takes a std::wstring, which must not be built from null.
        if (!url) return E_POINTER;
        PageContent page = LoadPage(url, nullptr, 0);
        return page.found ? S_OK : page.result;
      });
      Log(VELHTML_OBJECT_APPLICATION, 8, 0, hr, 0, nullptr, url ? url : L"");
      return hr;
    }

   private:
    static HRESULT Unused(uint32_t slot) {
      Log(VELHTML_OBJECT_APPLICATION, slot, 0, E_NOTIMPL);
      return E_NOTIMPL;
    }
  };

  CPreloader m_preloader;
};

// Looks up the class id in a small table and lets the matching entry build the factory. Ids not in
// the table go on to ServeContent, which gives the final answer.
VELRESULT MakeFactory(const _VELGUID& objectId, IComponentFactory** out) {
  struct Served {
    const _VELGUID& id;
    uint32_t operation;
    VELRESULT (*serve)(const _VELGUID&, IComponentFactory**);
  };
  // Without captures these lambdas convert to the plain function pointer in Served, and each binds
  // one class to the shared live-object count.
  static constexpr auto root = [](const _VELGUID& id, IComponentFactory** f) {
    return suite::ServeFactory<CRoot>(g_liveObjects, id, f);
  };
  static constexpr auto application = [](const _VELGUID& id, IComponentFactory** f) {
    return suite::ServeFactory<CApplication>(g_liveObjects, id, f);
  };
  static constexpr auto view = [](const _VELGUID& id, IComponentFactory** f) {
    return suite::ServeFactory<CSurface>(g_liveObjects, id, f);
  };
  const Served served[] = {
      {CLSID_VelHtmlFramework, VELHTML_OP_CREATE_FRAMEWORK, root},
      {CLSID_VelHtmlApplication, VELHTML_OP_CREATE_APPLICATION, application},
      {CLSID_VelHtmlView, VELHTML_OP_CREATE_VIEW, view},
      {CLSID_VelHtmlScriptValues, VELHTML_OP_CREATE_SCRIPT_VALUES, ServeScriptValues},
  };
  for (const Served& s : served)
    if (IsSameVelGuid(objectId, s.id)) {
      // A failure code set for this creation is returned before any factory exists, so out is not
      // written here.
      if (uint32_t code = State().Failure(s.operation)) return code;
      return s.serve(objectId, out);
    }
  return ServeContent(objectId, out);
}

}  // namespace
}  // namespace velhtml

// Ties the library's exports to the live-object count and to MakeFactory.
SUITE_EXPORT_COMPONENT_LIBRARY(velhtml::g_liveObjects, velhtml::MakeFactory)
