// Callback packages posted from other threads and taken apart on the window's thread.
#include <zulLib/ZUL_CallbackUtils.h>

#include <TestWindow.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using suite::Ref;

// An interface object whose references the test can count.
class Counted : public IVelUnknown {
 public:
  // Refuses each interface but still clears the out-parameter, so a caller can't pick up a stale
  // pointer.
  VELRESULT QueryInterface(const _VELGUID&, void** out) override {
    *out = nullptr;
    return VELRESULT_NOINTERFACE;
  }
  uint64_t AddRef() override { return ++refs; }
  // Doesn't delete at zero, because the tests keep these objects on the stack and read the count
  // afterwards.
  uint64_t Release() override { return --refs; }
  // Starts at 1 for the test's own reference, so 1 means that nobody else holds the object. Atomic
  // because a package may be posted from another thread.
  std::atomic<uint64_t> refs{1};
};

constexpr _VELGUID kId = {0xFEEDFACE, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const UINT kMessage = WM_USER + 333;

// A window on the test thread that takes every package it gets.
class Receiver {
 public:
  // The window exists before this line runs, so messages sent while it was created found no
  // receiver and went to the default procedure.
  Receiver() { SetWindowLongPtrW(m_window.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this)); }
  // Handles what is queued for this thread and returns once the queue is empty, without waiting
  // for more.
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  HWND Window() const { return m_window.Get(); }
  void DestroyWindow() { m_window.Destroy(); }
  int received = 0;
  DWORD receivedOn = 0;
  // Starts as a failure, so a package that never arrives can't pass for one that was taken.
  HRESULT taken = E_FAIL;
  _VELGUID id = {};
  Ref<IVelUnknown> x, y;
  bool drainOnDestroy = true;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self && (m == kMessage || m == WM_CALLBACK_PACKAGE)) {
      ++self->received;
      self->receivedOn = GetCurrentThreadId();
      // The references held so far go in as the out-parameters' contents: taking the package must release them.
      IVelUnknown* x = self->x.Detach();
      IVelUnknown* y = self->y.Detach();
      self->taken = TakeCallbackPackage(reinterpret_cast<CCallbackPackage*>(l), &self->id, &x, &y);
      // Attach takes over the reference without adding one. A null result is fine and leaves the
      // member empty.
      self->x = Ref<IVelUnknown>::Attach(x);
      self->y = Ref<IVelUnknown>::Attach(y);
      return 0;
    }
    // The handle is still valid during WM_DESTROY, so queued packages can be found by window and
    // message. Both message numbers are drained because the tests post under both.
    if (self && m == WM_DESTROY && self->drainOnDestroy) {
      DrainCallbackPackages(h, kMessage);
      DrainCallbackPackages(h, WM_CALLBACK_PACKAGE);
    }
    return DefWindowProcW(h, m, w, l);
  }

  // Last, so that the window goes first: its destruction still reaches this receiver.
  ostra::test::TestWindow m_window{{.className = L"OstraTest.CallbackReceiver", .procedure = Proc}};
};

TEST(CallbackPackage, TravelsFromAnotherThreadToTheWindowThread) {
  Receiver r;
  Counted a, b;
  HRESULT posted = E_FAIL;
  std::thread sender([&] { posted = PostCallbackToWindow(r.Window(), kMessage, kId, &a, &b); });
  // Waiting here makes it certain that the package is queued and that the result can be read
  // without a race.
  sender.join();
  ASSERT_EQ(posted, S_OK);
  // One reference is the test's own and one belongs to the package, which must keep the object
  // alive while it travels.
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(b.refs, 2u);
  r.Pump();
  ASSERT_EQ(r.received, 1);
  EXPECT_EQ(r.taken, S_OK);
  EXPECT_EQ(r.receivedOn, GetCurrentThreadId());
  EXPECT_EQ(r.id, kId);
  EXPECT_EQ(r.x.Get(), &a) << "the references come out in the order they went in";
  EXPECT_EQ(r.y.Get(), &b);
  EXPECT_EQ(a.refs, 2u) << "the package's reference moved to the receiver";
  r.x.Reset();
  r.y.Reset();
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

TEST(CallbackPackage, NullReferencesRoundTripAndOutReferencesAreReplaced) {
  Receiver r;
  Counted old1, old2;
  // Share adds a reference, so each old object stands at 2 until the package is taken.
  r.x = Ref<IVelUnknown>::Share(&old1);
  r.y = Ref<IVelUnknown>::Share(&old2);
  ASSERT_EQ(PostCallbackToWindow(r.Window(), kMessage, kId, nullptr, nullptr), S_OK);
  r.Pump();
  EXPECT_EQ(r.taken, S_OK);
  EXPECT_EQ(r.x.Get(), nullptr);
  EXPECT_EQ(r.y.Get(), nullptr);
  EXPECT_EQ(old1.refs, 1u) << "what the out reference held is released";
  EXPECT_EQ(old2.refs, 1u);
  EXPECT_EQ(TakeCallbackPackage(nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

TEST(CallbackPackage, NoWindowOrAGoneWindowLeavesNothingBehind) {
  Counted a;
  // Must be refused up front: PostMessage accepts a null window and posts to the calling thread's
  // queue, where no window procedure would take the package.
  EXPECT_EQ(PostCallbackToWindow(nullptr, kMessage, kId, &a, nullptr), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(a.refs, 1u);
  HWND gone;
  {
    Receiver r;
    gone = r.Window();
  }
  // Passes the same object twice, so a failed post has to give back two references, not one. The
  // error code itself is left open.
  HRESULT hr = PostCallbackToWindow(gone, kMessage, kId, &a, &a);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(a.refs, 1u);
}

TEST(CallbackPackage, PackagesStillQueuedAreFreedWhenTheWindowGoes) {
  Counted a, b;
  {
    Receiver r;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostCallbackToWindow(r.Window(), kMessage, kId, &a, &b), S_OK);
    WindowEventForwarder forward(r.Window());
    ASSERT_EQ(forward(kId, nullptr, nullptr), S_OK);
    // Three packages hold one reference each on top of the test's own, which makes 4. The
    // forwarder's package carries nulls and adds nothing.
    EXPECT_EQ(a.refs, 4u);
    r.DestroyWindow();  // before any of them was dispatched
    // The packages were drained, not delivered: the receiving branch of the window procedure never
    // ran.
    EXPECT_EQ(r.received, 0);
  }
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

}  // namespace
