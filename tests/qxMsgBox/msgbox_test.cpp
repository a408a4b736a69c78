// The message-box component stand-in through its own exports: the contract's slots, what it refuses, the answers
// tests queue, and boxes on screen that a user (or the controls) answers.
#include <qxMsgBox/qxMsgBox.h>

#include <SuiteTest.h>
#include <TestWindow.h>
#include <Waits.h>
#include <suite/Ref.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// The component's two exports are declared here by hand, with C linkage so that their names match.
extern "C" VELRESULT GetFactory(const _VELGUID& objectId, IComponentFactory** out);
extern "C" uint32_t GetObjectCount();

namespace {

using suite::Ref;
using suite_test::TablePosition;

// A failure at either step leaves the result empty, so callers check it before use. The factory is
// released on return, and the box lives on through its own reference.
Ref<ISuiteMessageBox> NewBox() {
  Ref<IComponentFactory> factory;
  Ref<ISuiteMessageBox> box;
  if (VelSucceeded(GetFactory(CLSID_SuiteMessageBox, factory.Out()))) factory->CreateInstance(IID_ISuiteMessageBox, box.Out());
  return box;
}

std::vector<qxMsgBoxLogRecord> Boxes() { return suite_test::LogRecords(&qxMsgBoxTestLogCount, &qxMsgBoxTestLogGet); }

class MessageBoxComponent : public ::testing::Test {
 protected:
  void SetUp() override { qxMsgBoxTestReset(); }
  void TearDown() override {
    qxMsgBoxTestReset();
    // References held by a test's local variables are gone before TearDown runs, so a count above
    // zero means that something kept an object alive.
    EXPECT_EQ(GetObjectCount(), 0u);
  }
};

TEST_F(MessageBoxComponent, TheContractsSlots) {
  // Positions here count QueryInterface as 1; the contract counts it as 0.
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetIcon), 4u);
  // The numbers passed to qxMsgBoxTestSetFailure and those in the log are one lower than these.
  // SetText is at 8 here and is 7 there; Show is 54 here and 53 there.
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetCaption), 6u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetText), 8u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetSecondText), 10u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetKind), 12u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetTitle), 15u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetOwner), 41u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::SetButtons), 51u);
  EXPECT_EQ(TablePosition(&ISuiteMessageBox::Show), 54u);
  Ref<IComponentFactory> factory;
  EXPECT_EQ(GetFactory(CLSID_SuiteMessageBox, factory.Out()), VELRESULT_OK);
  EXPECT_EQ(GetFactory(VELGUID_NULL, factory.Out()), VELRESULT_INVALIDARG);
  Ref<ISuiteMessageBox> box = NewBox();
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->Reserved4());
  EXPECT_FALSE(box->Reserved52());
}

TEST_F(MessageBoxComponent, OnlyItsKindsAndADefaultOfTheSetAreTaken) {
  Ref<ISuiteMessageBox> box = NewBox();
  ASSERT_TRUE(box);
  for (uint32_t kind = 0; kind < 30; ++kind) {
    // Twelve of the thirty values are accepted, in three groups of four, and the gaps between the
    // groups are refused.
    bool known = kind <= 3 || (kind >= 10 && kind <= 13) || (kind >= 20 && kind <= 23);
    EXPECT_EQ(box->SetKind(kind), known) << kind;
  }
  EXPECT_TRUE(box->SetButtons(QX_MSGBOX_SET_YES_NO_CANCEL, QX_MSGBOX_CANCEL));
  // A refused call must leave the earlier choice in place. That is why Show below still answers
  // Cancel, the default from the one accepted call.
  EXPECT_FALSE(box->SetButtons(QX_MSGBOX_SET_YES_NO, QX_MSGBOX_CANCEL)) << "not one of the set's";
  EXPECT_FALSE(box->SetButtons(QX_MSGBOX_SET_COUNT, QX_MSGBOX_OK)) << "no such set";
  EXPECT_FALSE(box->SetIcon(nullptr, 5020));
  EXPECT_EQ(box->Show(), static_cast<uint32_t>(QX_MSGBOX_CANCEL)) << "the last default taken, with nothing queued";
}

TEST_F(MessageBoxComponent, QueuedAnswersComeInOrderThenTheDefault) {
  qxMsgBoxTestQueueAnswer(QX_MSGBOX_NO);
  // Neither No nor 8 belongs to the retry and cancel set used below. Queued answers are handed out
  // as they are, without a check against the buttons.
  qxMsgBoxTestQueueAnswer(8);
  std::vector<uint32_t> answers;
  for (int i = 0; i < 3; ++i) {
    // Each round makes a new box, which shows that the queue belongs to the component and not to
    // one box. The third finds the queue empty and answers its default.
    Ref<ISuiteMessageBox> box = NewBox();
    ASSERT_TRUE(box && box->SetButtons(QX_MSGBOX_SET_RETRY_CANCEL, QX_MSGBOX_RETRY) && box->SetText(L"text"));
    answers.push_back(box->Show());
  }
  EXPECT_EQ(answers, (std::vector<uint32_t>{QX_MSGBOX_NO, 8, QX_MSGBOX_RETRY}));
  std::vector<qxMsgBoxLogRecord> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_STREQ(boxes[2].text, L"text");
  EXPECT_EQ(boxes[2].kind, 0xFFFFFFFFu) << "never set";
  EXPECT_FALSE(boxes[2].ownerSet);
  EXPECT_EQ(boxes[2].threadId, GetCurrentThreadId());
}

TEST_F(MessageBoxComponent, AFailureInjectedAnswersFalseUntilLifted) {
  // 2 is still one of the three base methods and 54 lies past Show, so both are refused as places
  // for a failure.
  EXPECT_FALSE(qxMsgBoxTestSetFailure(2, TRUE));
  EXPECT_FALSE(qxMsgBoxTestSetFailure(54, TRUE));
  ASSERT_TRUE(qxMsgBoxTestSetFailure(7, TRUE));
  ASSERT_TRUE(qxMsgBoxTestSetFailure(53, TRUE));
  Ref<ISuiteMessageBox> box = NewBox();
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->SetText(L"t"));
  EXPECT_TRUE(box->SetCaption(L"c"));
  // 0 stands for no answer here, and the failed Show adds no box to the log.
  EXPECT_EQ(box->Show(), 0u);
  EXPECT_EQ(qxMsgBoxTestLogCount(), 0u) << "nothing shown";
  qxMsgBoxTestSetFailure(7, FALSE);
  qxMsgBoxTestSetFailure(53, FALSE);
  EXPECT_TRUE(box->SetText(L"t"));
  EXPECT_EQ(box->Show(), static_cast<uint32_t>(QX_MSGBOX_OK));
  std::vector<qxMsgBoxLogRecord> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // One record holds the box's calls since it was made: text refused, caption, Show refused, text,
  // Show. The log numbers them 7, 5, 53, 7, 53.
  EXPECT_EQ(std::vector<uint32_t>(boxes[0].calls, boxes[0].calls + boxes[0].callCount),
            (std::vector<uint32_t>{7, 5, 53, 7, 53}))
      << "refused calls are recorded too";
}

TEST_F(MessageBoxComponent, OnScreenAClosedBoxAnswersCancelOrItsDefault) {
  qxMsgBoxTestShowWindows(TRUE);
  struct Case {
    uint32_t set, defaultButton, answer;
  };
  // The first set has a Cancel button, so closing answers Cancel although the default is OK. The
  // second has none, so closing falls back to its default, No.
  for (Case c : {Case{QX_MSGBOX_SET_OK_CANCEL, QX_MSGBOX_OK, QX_MSGBOX_CANCEL},
                 Case{QX_MSGBOX_SET_YES_NO, QX_MSGBOX_NO, QX_MSGBOX_NO}}) {
    Ref<ISuiteMessageBox> box = NewBox();
    ASSERT_TRUE(box && box->SetButtons(c.set, c.defaultButton) && box->SetTitle(L"closed"));
    // Show blocks this thread until the box is answered, so the closing must come from another
    // thread that is started first and polls for the window.
    std::thread user([] {
      HWND window = nullptr;
      ASSERT_TRUE(ostra::test::WaitFor([&] { return (window = qxMsgBoxTestOpenWindow()) != nullptr; }));
      PostMessageW(window, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(box->Show(), c.answer);
    // The thread must be joined before the next round, or its variable would be destroyed while
    // joinable and end the process.
    user.join();
  }
  EXPECT_EQ(qxMsgBoxTestOpenWindow(), nullptr);
  EXPECT_EQ(FindWindowW(L"qxMsgBox.Window", nullptr), nullptr);
}

TEST_F(MessageBoxComponent, OnScreenAQuitEndsTheBoxAndIsLeftForTheCaller) {
  qxMsgBoxTestShowWindows(TRUE);
  Ref<ISuiteMessageBox> box = NewBox();
  ASSERT_TRUE(box && box->SetButtons(QX_MSGBOX_SET_OK_CANCEL, QX_MSGBOX_OK));
  DWORD caller = GetCurrentThreadId();
  // The quit is posted once the box is open, so that it reaches the box's own message loop.
  std::thread other([caller] {
    ASSERT_TRUE(ostra::test::WaitFor([] { return qxMsgBoxTestOpenWindow() != nullptr; }));
    PostThreadMessageW(caller, WM_QUIT, 3, 0);
  });
  // The default is OK, so the Cancel answer shows that a quit counts as cancelling and not as
  // taking the default.
  EXPECT_EQ(box->Show(), static_cast<uint32_t>(QX_MSGBOX_CANCEL));
  other.join();
  MSG msg;
  // The box must put the quit back for the caller's loop with its code of 3. Removing it here
  // keeps it away from later tests on this thread.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

}  // namespace
