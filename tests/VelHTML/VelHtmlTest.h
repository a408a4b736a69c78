// Helpers of the framework stand-in's tests: objects created from VELHTML.DLL as callers create them (the library
// instance's path-based creation, verified), scripted contents under fresh ids, a modal show on a thread of its
// own, message pumping, the call log, and counts of what the library leaves behind.
#pragma once
#include <VelHTML/VelHtmlContent.h>
#include <qxLib/qxLib.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <ProcessCounts.h>
#include <TestFiles.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velhtml_test {

using suite::Ref;

inline std::wstring LibraryPath() { return ostra::test::BinFolder() + L"\\VELHTML.DLL"; }
inline std::wstring Fixtures() { return ostra::test::BinFolder() + L"\\fixtures"; }

// Runs the thread's messages until `done` or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds = 5000) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount() - start > milliseconds) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

inline std::wstring IdText(const _VELGUID& id) {
  wchar_t text[40];
  swprintf(text, 40, L"{%08lX-%04hX-%04hX-...}", static_cast<unsigned long>(id.Data1), id.Data2, id.Data3);
  return text;
}

// The first complete page of that address (any, without one): on another thread, or on this one while it runs
// its messages; 0 when none completes in time.
inline uint32_t CompletePage(const wchar_t* url = nullptr) {
  return VelHtmlTestWaitForPage(url, VELHTML_PAGE_COMPLETE, 5000);
}
inline uint32_t PumpForPage(const wchar_t* url = nullptr) {
  uint32_t page = 0;
  PumpUntil([&] { return (page = VelHtmlTestWaitForPage(url, VELHTML_PAGE_COMPLETE, 0)) != 0; });
  return page;
}

inline VelHtmlPageInfo PageInfo(uint32_t page) {
  VelHtmlPageInfo info = {};
  VelHtmlTestPageInfo(page, &info);
  return info;
}

inline std::vector<VelHtmlCallRecord> Calls() {
  std::vector<VelHtmlCallRecord> calls;
  for (DWORD i = 0, n = VelHtmlTestCallCount(); i < n; ++i) {
    VelHtmlCallRecord r;
    if (VelHtmlTestCallGet(i, &r)) calls.push_back(r);
  }
  return calls;
}

// (object, slot) of the page's records of the given objects, in order.
inline std::vector<std::pair<uint32_t, uint32_t>> Sequence(uint32_t page, std::initializer_list<uint32_t> objects) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& r : Calls())
    if (r.page == page && std::find(objects.begin(), objects.end(), r.object) != objects.end())
      out.emplace_back(r.object, r.slot);
  return out;
}

inline bool Logged(uint32_t object, uint32_t slot, uint32_t page, HRESULT* result = nullptr) {
  for (const auto& r : Calls())
    if (r.object == object && r.slot == slot && r.page == page) {
      if (result) *result = r.result;
      return true;
    }
  return false;
}

// Windows of this process of one class, top-level or inside another.
inline int WindowsOfClass(const wchar_t* name) {
  struct Search {
    const wchar_t* name;
    int count;
  } search = {name, 0};
  static constexpr auto count = [](HWND window, LPARAM p) -> BOOL {
    auto* s = reinterpret_cast<Search*>(p);
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    if (wcscmp(cls, s->name) == 0) ++s->count;
    return TRUE;
  };
  EnumWindows(
      [](HWND window, LPARAM p) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process != GetCurrentProcessId()) return TRUE;
        count(window, p);
        EnumChildWindows(window, count, p);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.count;
}

inline bool ClassRegistered(const wchar_t* name) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  return GetClassInfoExW(GetModuleHandleW(L"VELHTML.DLL"), name, &wc) != FALSE;
}

inline uint32_t LiveObjects() { return ostra::test::LibraryObjectCount(L"VELHTML.DLL"); }

// A content defined under an id of its own for the life of this object.
class Content {
 public:
  explicit Content(const wchar_t* url = L"res://%MUIDIR%/VelHtmlTest.loc/Functions.ui",
                   uint32_t flags = VELHTML_CONTENT_FRAME_HOST | VELHTML_CONTENT_CLIENTS) {
    static LONG next = 0;
    id = {0x7E57C0DE, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    id.Data2 = static_cast<unsigned short>(InterlockedIncrement(&next));
    id.Data3 = static_cast<unsigned short>(GetCurrentProcessId());
    EXPECT_TRUE(VelHtmlTestDefineContent(&id, url, flags));
  }
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  ~Content() { VelHtmlTestForgetContent(&id); }

  Ref<IHtmlPageHost> Create() const {
    Ref<IHtmlPageHost> host;
    EXPECT_EQ(VelHtmlTestCreateContent(&id, &IID_IHtmlPageHost, host.Out()), VELRESULT_OK);
    return host;
  }
  void Answer(uint32_t operation, uint32_t code) const {
    EXPECT_TRUE(VelHtmlTestSetContentAnswer(&id, operation, code));
  }
  // The info of the live content of this definition (the last one made).
  VelHtmlContentInfo Info() const {
    VelHtmlContentInfo found = {};
    for (DWORD i = 0, n = VelHtmlTestContentCount(); i < n; ++i) {
      VelHtmlContentInfo info;
      if (VelHtmlTestContentAt(i, &info) && IsSameVelGuid(info.id, id)) found = info;
    }
    return found;
  }

  _VELGUID id;
};

// A modal show (IHtmlFramework slot 8 or 7) on a thread of its own. A case that stops early ends the frame's loop
// with WM_QUIT rather than wait for it for ever.
class ModalShow {
 public:
  ModalShow(IHtmlFramework* root, IHtmlPageHost* page, HWND parent = nullptr, const wchar_t* url = nullptr)
      : m_root(Ref<IHtmlFramework>::Share(root)), m_page(Ref<IHtmlPageHost>::Share(page)), m_url(url ? url : L"") {
    bool byUrl = url != nullptr;
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = std::thread([this, parent, byUrl, started] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts to it
      threadId = GetCurrentThreadId();
      SetEvent(started);
      int64_t out = -1;
      HRESULT answer =
          byUrl ? m_root->ShowUrl(parent, m_url.c_str(), &out) : m_root->ShowModal(parent, m_page.Get(), &out);
      result = out;
      quitAfter = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
      m_page.Reset();
      m_root.Reset();
      hr = answer;
    });
    WaitForSingleObject(started, INFINITE);
    CloseHandle(started);
  }
  ModalShow(const ModalShow&) = delete;
  ModalShow& operator=(const ModalShow&) = delete;
  ~ModalShow() {
    if (m_thread.joinable() && hr == E_PENDING) PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    Join();
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

  std::atomic<HRESULT> hr{E_PENDING};
  std::atomic<int64_t> result{-1};
  std::atomic<bool> quitAfter{false};
  DWORD threadId = 0;

 private:
  Ref<IHtmlFramework> m_root;
  Ref<IHtmlPageHost> m_page;
  std::wstring m_url;
  std::thread m_thread;
};

// Every case starts from the stand-in's state at load with "%MUIDIR%" at the built page modules, and ends with
// nothing of the framework left: no page, no window, no object, no registered window class.
class VelHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VelHtmlTestReset();
    ASSERT_TRUE(qxTestSetPathMacro(L"MUIDIR", Fixtures().c_str()));
    m_instance = Ref<IComponentHost>::Attach(qxCreateLibraryInstance());
    ASSERT_TRUE(m_instance);
    root = Create<IHtmlFramework>(CLSID_VelHtmlFramework, IID_IHtmlFramework);
    ASSERT_TRUE(root);
  }
  void TearDown() override {
    root.Reset();
    m_instance.Reset();
    EXPECT_EQ(VelHtmlTestPageCount(), 0u);
    EXPECT_EQ(WindowsOfClass(VELHTML_FRAME_CLASS), 0);
    EXPECT_EQ(WindowsOfClass(VELHTML_VIEW_CLASS), 0);
    EXPECT_FALSE(ClassRegistered(VELHTML_FRAME_CLASS));
    EXPECT_FALSE(ClassRegistered(VELHTML_VIEW_CLASS));
    EXPECT_EQ(VelHtmlTestLiveValues(), 0u);
    EXPECT_EQ(LiveObjects(), 0u);
    qxTestSetPathMacro(L"MUIDIR", nullptr);
    VelHtmlTestReset();
  }

  // An object of the library, created as callers create them: from its file, verified first.
  template <class T>
  Ref<T> Create(const _VELGUID& objectId, const _VELGUID& iid, VELRESULT* code = nullptr) {
    Ref<T> out;
    VELRESULT r = m_instance->CreateObjectFromFile(LibraryPath().c_str(), objectId, iid, 3, out.Out());
    if (code) *code = r;
    return out;
  }

  // A modeless show on this thread whose page completed.
  uint32_t ShowModeless(IHtmlPageHost* host, int64_t* window = nullptr) {
    int64_t out = 0;
    EXPECT_EQ(root->ShowModeless(nullptr, host, &out), S_OK);
    if (window) *window = out;
    uint32_t page = PumpForPage();
    EXPECT_NE(page, 0u);
    return page;
  }

  // Closes the page's frame and runs this thread's messages until it has gone.
  void CloseAndPump(uint32_t page) {
    BOOL closed = FALSE;
    EXPECT_TRUE(VelHtmlTestClosePage(page, 0, &closed));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(PumpUntil([&] { return VelHtmlTestWaitPageGone(page, 0) != FALSE; }));
  }

  Ref<IHtmlFramework> root;

 private:
  Ref<IComponentHost> m_instance;
};

}  // namespace velhtml_test
