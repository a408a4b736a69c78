// The icon keeper of the module's sources with a shell of the test's own: every call recorded with the picture it
// carried, answered as the test scripts it.
#pragma once
#include <IconPicture.h>
#include <TrayIconThread.h>

#include <gtest/gtest.h>

#include <suite/Handle.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct TrayIconThreadTestAccess {
  static void SetShell(CTrayIconThread::ShellNotifyFn shell) { CTrayIconThread::s_shellNotify = shell; }
  static void SetRetryInterval(DWORD milliseconds) { CTrayIconThread::s_retryInterval = milliseconds; }
  static NOTIFYICONDATAW Record(CTrayIconThread& keeper) {
    qx::CScopedLock lock(keeper.m_lock);
    return keeper.m_record;
  }
};

namespace icontest {

struct ShellCall {
  DWORD message;
  NOTIFYICONDATAW data;
  suite::host::IconPixels picture;  // of data.hIcon, taken during the call
  int size;
  DWORD thread;
  ULONGLONG tick;
};

struct ShellAnswer {
  BOOL result;
  DWORD error;
};

// The shell of the keeper while it lives: answers through `answer` (success by default) and records every call.
class CScriptedShell {
 public:
  using Answer = std::function<ShellAnswer(DWORD message, const NOTIFYICONDATAW& data, size_t index)>;

  CScriptedShell() {
    m_called.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    s_current = this;
    TrayIconThreadTestAccess::SetShell(&Call);
  }
  CScriptedShell(const CScriptedShell&) = delete;
  CScriptedShell& operator=(const CScriptedShell&) = delete;
  ~CScriptedShell() {
    TrayIconThreadTestAccess::SetShell(nullptr);
    s_current = nullptr;
  }

  void SetAnswer(Answer answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answer = std::move(answer);
  }
  std::vector<ShellCall> Calls() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls.size();
  }
  // Waits on the calls' own signal, never by polling alone: true once `count` calls were made.
  bool WaitForCalls(size_t count, DWORD milliseconds = 10000) {
    ULONGLONG until = GetTickCount64() + milliseconds;
    while (Count() < count) {
      ULONGLONG now = GetTickCount64();
      if (now >= until) return false;
      WaitForSingleObject(m_called.Get(), static_cast<DWORD>(until - now));
    }
    return true;
  }
  // The messages of the calls, in order.
  std::vector<DWORD> Messages() {
    std::vector<DWORD> messages;
    for (const auto& call : Calls()) messages.push_back(call.message);
    return messages;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.clear();
  }

 private:
  static BOOL WINAPI Call(DWORD message, PNOTIFYICONDATAW data) {
    CScriptedShell* self = s_current;
    if (!self) return FALSE;
    ShellCall call{message, *data, {}, 0, GetCurrentThreadId(), GetTickCount64()};
    if ((data->uFlags & NIF_ICON) && data->hIcon) call.picture = suite::host::PictureOf(data->hIcon, call.size);
    Answer answer;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      answer = self->m_answer;
      index = self->m_calls.size();
    }
    ShellAnswer result = answer ? answer(message, call.data, index) : ShellAnswer{TRUE, 0};
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_calls.push_back(std::move(call));
    }
    SetEvent(self->m_called.Get());
    SetLastError(result.error);
    return result.result;
  }

  static inline CScriptedShell* s_current = nullptr;
  std::mutex m_lock;
  Answer m_answer;
  std::vector<ShellCall> m_calls;
  suite::Handle m_called;
};

inline std::wstring TipOf(const NOTIFYICONDATAW& data) { return std::wstring(data.szTip, wcsnlen(data.szTip, 128)); }

}  // namespace icontest
