// The icon keeper with a scripted shell: the record it hands over, the tip cut to its room, the order and pace of
// its retries, the fresh add after 21 refusals, the next identity on ERROR_NO_TOKEN, and what it never does: add an
// icon after a removal, forget the identity it moved to, or hold its lock while the shell works.
#include "TrayIconInside.h"

#include <TrayWnd.h>
#include <Waits.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

using icontest::CScriptedShell;
using icontest::ShellAnswer;
using icontest::ShellCall;
using icontest::TipOf;
using ostra::test::HoldsFor;
using ostra::test::WaitFor;

constexpr GUID kIconGuid = {0x3B3005DC, 0x604E, 0x4986, {0x8E, 0x5B, 0x94, 0x8A, 0x8D, 0x48, 0xA8, 0x72}};
constexpr GUID kNoGuid = {};
// A made-up handle with no window behind it; the tests just compare it with the handle found in
// the recorded calls.
const HWND kWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));

// The scripted shell is declared before the keeper, so it is destroyed after it. The keeper may
// still call the shell while it ends, and its calls must find the recorder alive.
class IconKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ostra::CreateInternalObject(keeper.Receive(), nullptr, nullptr), VELRESULT_OK);
  }
  // The keeper goes first, so its last calls run at the pace the test chose. The interval is set
  // without naming a keeper and outlasts this one, so a test that lowers it to 2 ms would
  // otherwise speed up the next.
  void TearDown() override {
    keeper.Reset();
    TrayIconThreadTestAccess::SetRetryInterval(CTrayIconThread::kRetryMilliseconds);
  }
  void SetIcon(const GUID& guid = kNoGuid, const wchar_t* tip = L"Ostra") {
    // LoadIconW returns a shared system icon that must not be destroyed. The keeper is given an
    // icon to own, so it gets a copy.
    keeper->SetIcon(&kWindow, OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), &guid, tip);
  }
  std::vector<ShellCall> Of(DWORD message) {
    std::vector<ShellCall> of;
    for (const auto& call : shell.Calls())
      if (call.message == message) of.push_back(call);
    return of;
  }
  size_t CountOf(DWORD message) { return Of(message).size(); }

  CScriptedShell shell;
  CVelPtr<CTrayIconThread> keeper;
};

ShellAnswer Refuse(DWORD error) { return {FALSE, error}; }
constexpr ShellAnswer kAccept = {TRUE, 0};

TEST_F(IconKeeper, SetIconHandsTheShellItsRecordWithTheGuidOnlyWhenThereIsOne) {
  struct Case {
    // A null pointer must give the same record as kNoGuid: the GUID flag stays off and guidItem
    // stays zero.
    const GUID* guid;
    UINT flags;
  } cases[] = {{&kNoGuid, NIF_MESSAGE | NIF_ICON | NIF_TIP}, {&kIconGuid, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_GUID},
               {nullptr, NIF_MESSAGE | NIF_ICON | NIF_TIP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // One keeper serves the three cases, so the recorded calls are dropped each time and index 1
    // is again the add of this case.
    shell.Clear();
    keeper->SetIcon(&kWindow, OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), c.guid, L"Veltorin Ostra");
    // SetIcon returns before the shell has been called, because the calls come from the keeper's
    // own thread. Without this wait the checks below could read an empty list.
    ASSERT_TRUE(shell.WaitForCalls(2));
    EXPECT_EQ(shell.Messages(), (std::vector<DWORD>{NIM_DELETE, NIM_ADD})) << "a stale icon is cleared first";
    const NOTIFYICONDATAW& added = shell.Calls()[1].data;
    EXPECT_EQ(added.cbSize, 976u);
    EXPECT_EQ(added.hWnd, kWindow);
    EXPECT_EQ(added.uID, 1u);
    EXPECT_EQ(added.uFlags, c.flags);
    EXPECT_EQ(added.uCallbackMessage, WM_TRAY_ICON_NOTIFY);
    EXPECT_NE(added.hIcon, nullptr);
    EXPECT_EQ(TipOf(added), L"Veltorin Ostra");
    EXPECT_EQ(memcmp(&added.guidItem, c.guid == &kIconGuid ? &kIconGuid : &kNoGuid, sizeof(GUID)), 0);
    EXPECT_EQ(added.dwState | added.dwStateMask | added.uVersion | added.dwInfoFlags, 0u) << "nothing else is set";
  }
}

TEST_F(IconKeeper, ATipOf200UnitsIsCutTo127AndASourceIsNeverReadBeyondThat) {
  const std::wstring tip(200, L'x');
  SetIcon(kNoGuid, tip.c_str());
  ASSERT_TRUE(shell.WaitForCalls(2));
  NOTIFYICONDATAW added = shell.Calls()[1].data;
  // szTip has room for 128 units, so 127 characters and the terminator fill it exactly.
  EXPECT_EQ(TipOf(added), std::wstring(127, L'x'));
  EXPECT_EQ(added.szTip[127], L'\0') << "terminated within the record";

  // 127 units with no terminator, the page after them unreadable: reading one unit more would fault.
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT,
                                                PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old));
  // The subtraction counts in wchar_t, so edge lies 254 bytes before the boundary. With pages of
  // 4096 bytes it starts at byte 3842, edge[126] ends at byte 4095, and edge[127] would be the
  // first unit of the unreadable page.
  auto* edge = reinterpret_cast<wchar_t*>(pages + system.dwPageSize) - 127;
  std::fill(edge, edge + 127, L'y');
  shell.Clear();
  // ModifyIcon and SetIcon both take a tip from the caller, so both are given the string at the
  // edge. The shell already holds the icon, so the change is a single call, while SetIcon below
  // makes two, with the tip in the second.
  ASSERT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), edge));
  ASSERT_TRUE(shell.WaitForCalls(1));
  EXPECT_EQ(shell.Calls()[0].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(TipOf(shell.Calls()[0].data), std::wstring(127, L'y'));
  shell.Clear();
  SetIcon(kNoGuid, edge);
  ASSERT_TRUE(shell.WaitForCalls(2));
  EXPECT_EQ(TipOf(shell.Calls()[1].data), std::wstring(127, L'y'));
  // MEM_RELEASE requires a size of 0 and gives back both pages, the protected one too.
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(IconKeeper, AnAddRefusedTwiceIsTriedAgainEvery500msEachTimeAfterADelete) {
  shell.SetAnswer([](DWORD message, const NOTIFYICONDATAW&, size_t index) {
    // Calls 1 and 3 are the first two adds.
    return message == NIM_ADD && index < 4 ? Refuse(ERROR_TIMEOUT) : kAccept;
  });
  SetIcon();
  // Counting from 0, the adds are calls 1, 3 and 5. The first two have an index below 4 and are
  // refused; call 5 is accepted, which makes six calls in all.
  ASSERT_TRUE(shell.WaitForCalls(6));
  // 700 ms is longer than one retry interval, so a retry still pending after the accepted add
  // would show up as a seventh call.
  EXPECT_TRUE(HoldsFor([&] { return shell.Count() == 6; }, 700)) << "nothing after the accepted add";
  EXPECT_EQ(shell.Messages(), (std::vector<DWORD>{NIM_DELETE, NIM_ADD, NIM_DELETE, NIM_ADD, NIM_DELETE, NIM_ADD}));
  std::vector<ShellCall> adds = Of(NIM_ADD);
  for (size_t i = 1; i < adds.size(); ++i) {
    ULONGLONG gap = adds[i].tick - adds[i - 1].tick;
    // The tick count moves in steps of several milliseconds, so a gap measured around a 500 ms
    // timer can come out slightly short.
    EXPECT_GE(gap, 450u) << "add " << i;
    EXPECT_LE(gap, 1000u) << "add " << i;
  }
}

TEST_F(IconKeeper, AChangeBeforeAnyAcceptedAddAddsTheIcon) {
  shell.SetAnswer([](DWORD message, const NOTIFYICONDATAW&, size_t index) {
    return message == NIM_ADD && index == 1 ? Refuse(ERROR_TIMEOUT) : kAccept;
  });
  SetIcon();
  ASSERT_TRUE(shell.WaitForCalls(2));
  // This has to arrive within the 500 ms before the first retry, which is why the test keeps the
  // normal interval. A retry would put a NIM_DELETE before its add, whereas the change goes
  // straight to NIM_ADD, giving delete, add, add.
  ASSERT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"changed"));
  ASSERT_TRUE(shell.WaitForCalls(3));
  EXPECT_TRUE(HoldsFor([&] { return shell.Count() == 3; }, 700)) << "the accepted add ends the retries";
  EXPECT_EQ(shell.Messages(), (std::vector<DWORD>{NIM_DELETE, NIM_ADD, NIM_ADD}));
  EXPECT_EQ(TipOf(shell.Calls()[2].data), L"changed");
  // Once the shell holds it, a change is a change.
  ASSERT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"again"));
  ASSERT_TRUE(shell.WaitForCalls(4));
  EXPECT_EQ(shell.Calls()[3].message, static_cast<DWORD>(NIM_MODIFY));
}

TEST_F(IconKeeper, NothingIsAskedOfTheShellBeforeTheFirstIcon) {
  // S_FALSE says there was nothing to remove; RemoveIcon answers S_OK once an icon has been set.
  EXPECT_EQ(keeper->RemoveIcon(), S_FALSE);
  EXPECT_FALSE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"tip"));
  keeper.Reset();
  EXPECT_EQ(shell.Count(), 0u) << "not even at its end";
}

TEST_F(IconKeeper, ItsEndRemovesTheIconItAdded) {
  SetIcon();
  ASSERT_TRUE(shell.WaitForCalls(2));
  keeper.Reset();
  // There is no wait here on purpose: the removal has to reach the shell before Reset returns, or
  // the icon could outlive its keeper.
  ASSERT_EQ(shell.Count(), 3u);
  EXPECT_EQ(shell.Calls()[2].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(shell.Calls()[2].data.uID, 1u);
  EXPECT_EQ(shell.Calls()[2].data.hWnd, kWindow);
}

TEST_F(IconKeeper, After21RefusalsItStartsOverAndOnNoTokenMovesToTheNextIdentityForGood) {
  TrayIconThreadTestAccess::SetRetryInterval(2);
  // Atomic because the test's thread writes it while the keeper's thread reads it in the answer.
  std::atomic<bool> refuse{true};
  shell.SetAnswer([&](DWORD message, const NOTIFYICONDATAW&, size_t) {
    // The message is tested first, so a NIM_DELETE does not read the flag. The keeper's last
    // removal comes in TearDown, when this local variable no longer exists.
    return message == NIM_ADD && refuse ? Refuse(ERROR_NO_TOKEN) : kAccept;
  });
  SetIcon(kIconGuid);
  ASSERT_TRUE(WaitFor([&] { return CountOf(NIM_ADD) >= 70; }, 20000));
  refuse = false;
  std::vector<ShellCall> adds = Of(NIM_ADD);
  for (size_t i = 0; i < 70; ++i) {
    SCOPED_TRACE(i + 1);
    // The first identity gets two rounds of 21 adds, the second from the fresh start, so indexes 0
    // to 41 carry uID 1. Each later identity gets one round: 42 to 62 carry uID 2, and 63 to 69
    // are the first seven adds with uID 3.
    const UINT expected = i < 42 ? 1 : i < 63 ? 2 : 3;
    EXPECT_EQ(adds[i].data.uID, expected);
    EXPECT_EQ((adds[i].data.uFlags & NIF_GUID) != 0, i < 42) << "the GUID goes with the first identity";
  }
  // The 21 refusals of the first identity end with a removal before the fresh add.
  std::vector<DWORD> messages = shell.Messages();
  // Finds the position of the 21st add among all messages. The retries come as delete and add
  // pairs, so add number n is message 2n - 1 and the 21st is message 41.
  size_t add21 = 0, seen = 0;
  for (size_t i = 0; i < messages.size() && seen < 21; ++i)
    if (messages[i] == NIM_ADD && ++seen == 21) add21 = i;
  ASSERT_LT(add21 + 2, messages.size());
  EXPECT_EQ(messages[add21 + 1], static_cast<DWORD>(NIM_DELETE));

  // The identity the keeper moved to stays: a fresh icon from the window takes it, not uID 1 with its GUID again.
  ASSERT_TRUE(WaitFor([&] {
    const size_t calls = shell.Count();
    return HoldsFor([&] { return shell.Count() == calls; }, 100);
  })) << "the accepted add ends the retries";
  const UINT identity = TrayIconThreadTestAccess::Record(*keeper.Get()).uID;
  // Not exactly 3: refusals go on between the 70th add and the moment the flag is cleared, and
  // another full round of 21 would move the keeper to a further identity.
  EXPECT_GE(identity, 3u);
  shell.Clear();
  SetIcon(kIconGuid);
  ASSERT_TRUE(WaitFor([&] { return CountOf(NIM_ADD) >= 1; }));
  EXPECT_EQ(Of(NIM_ADD)[0].data.uID, identity);
  EXPECT_EQ(Of(NIM_ADD)[0].data.uFlags & NIF_GUID, 0u);
}

TEST_F(IconKeeper, AnyOtherPersistentRefusalLeavesTheIconUntilTheNextRequest) {
  TrayIconThreadTestAccess::SetRetryInterval(2);
  shell.SetAnswer([](DWORD message, const NOTIFYICONDATAW&, size_t) {
    return message == NIM_ADD ? Refuse(ERROR_ACCESS_DENIED) : kAccept;
  });
  SetIcon();
  ASSERT_TRUE(WaitFor([&] { return CountOf(NIM_ADD) >= 42; }, 20000));
  // At 2 ms per retry, 300 ms would hold far more than one further attempt, so a count that stays
  // at 42 means the keeper has given up.
  EXPECT_TRUE(HoldsFor([&] { return CountOf(NIM_ADD) == 42; }, 300)) << "21 attempts, a fresh start, 21 more";
  EXPECT_EQ(Of(NIM_ADD).back().data.uID, 1u) << "only ERROR_NO_TOKEN changes the identity";
  // A new request gets its retries again.
  ASSERT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"again"));
  // Ten adds beyond the 42 are enough to show that the retry count was reset; a single attempt
  // without retries would stop at 43.
  EXPECT_TRUE(WaitFor([&] { return CountOf(NIM_ADD) >= 52; }, 10000));
}

TEST_F(IconKeeper, ARemovalTheShellKeepsRefusingNeverEndsInAnAdd) {
  TrayIconThreadTestAccess::SetRetryInterval(2);
  std::atomic<bool> refuseRemoval{false};
  shell.SetAnswer([&](DWORD message, const NOTIFYICONDATAW&, size_t) {
    return message == NIM_DELETE && refuseRemoval ? Refuse(ERROR_TIMEOUT) : kAccept;
  });
  SetIcon();
  ASSERT_TRUE(shell.WaitForCalls(2));
  // Switched on after the first two calls, because the NIM_DELETE that SetIcon sends ahead of its
  // add has to be accepted.
  refuseRemoval = true;
  // Clear drops the recorded calls but keeps the scripted answer, so the removals below are still
  // refused.
  shell.Clear();
  // S_OK means the request was taken. The shell's refusal comes later, on the keeper's thread, and
  // does not change this result.
  ASSERT_EQ(keeper->RemoveIcon(), S_OK);
  // For an add, 21 refusals lead to a fresh add. Waiting for the 22nd removal takes the keeper
  // past that point, where a wrong add would appear.
  ASSERT_TRUE(WaitFor([&] { return CountOf(NIM_DELETE) >= 22; }, 10000));
  EXPECT_TRUE(HoldsFor([&] { return shell.Count() == CountOf(NIM_DELETE); }, 300));
  // A change that comes after the removal brings nothing back either.
  EXPECT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"late"));
  EXPECT_TRUE(HoldsFor([&] { return CountOf(NIM_ADD) == 0 && CountOf(NIM_MODIFY) == 0; }, 300));
  EXPECT_EQ(CountOf(NIM_ADD), 0u) << "no icon is left that nobody removes";
}

TEST_F(IconKeeper, TheShellWorksOnACopyWhileTheWindowChangesTheRecord) {
  suite::Handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Both events are manual-reset, so once release is set, any later add passes straight through.
  suite::Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  shell.SetAnswer([&](DWORD message, const NOTIFYICONDATAW&, size_t) {
    if (message == NIM_ADD) {
      SetEvent(entered.Get());
      // The limit of 10 seconds lets the keeper's thread go on and end even if the test stops
      // before it sets release.
      WaitForSingleObject(release.Get(), 10000);
    }
    return kAccept;
  });
  SetIcon(kNoGuid, L"before");
  ASSERT_EQ(WaitForSingleObject(entered.Get(), 10000), WAIT_OBJECT_0);
  // The shell is busy with the add: the window's calls must not wait for it.
  ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(keeper->ModifyIcon(OwnIcon(CopyIcon(LoadIconW(nullptr, IDI_APPLICATION))), L"after"));
  // If ModifyIcon needed a lock held across the shell call, it would stay blocked until the 10
  // second wait ran out, far above this limit.
  EXPECT_LT(GetTickCount64() - start, 1000u) << "the keeper's lock is not held across the shell call";
  SetEvent(release.Get());
  // The calls are the delete, the add that was held up, and the change. The add is accepted after
  // the release, so the waiting change goes out as NIM_MODIFY and not as a second add.
  ASSERT_TRUE(shell.WaitForCalls(3));
  std::vector<ShellCall> calls = shell.Calls();
  EXPECT_EQ(TipOf(calls[1].data), L"before") << "the call kept the record it started with";
  EXPECT_EQ(calls[2].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(TipOf(calls[2].data), L"after") << "and the change made meanwhile is not lost";
}

}  // namespace
