// The tray-icon keeper: the only caller of Shell_NotifyIconW, on a thread of its own. The tray window fills the
// keeper's icon record and signals a request (add, modify, delete); the keeper makes the shell call and, while the
// shell refuses, retries every 500 ms, starts over with a fresh add after 21 failures and, when the shell keeps
// answering ERROR_NO_TOKEN, registers the icon under the next identity.
#pragma once
#include <ComponentObject.h>

#include <com/ScopedComApartment.h>
#include <qxLib/qxSync.h>
#include <qxLib/qxThread.h>

#include <shellapi.h>

#include <cstdint>
#include <memory>

// An icon handle shared by the keeper's record and the copies of it a shell call is making; destroyed with the
// last of them.
using CSharedIcon = std::shared_ptr<HICON__>;
[[nodiscard]] CSharedIcon OwnIcon(HICON icon);

class CTrayIconThread : public ostra::CSingleTableObjectT<CTrayIconThread>, public qx::CWorkerThread {
 public:
  using ShellNotifyFn = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);

  static constexpr DWORD kRetryMilliseconds = 500;
  // Failed attempts of one request before the keeper starts over.
  static constexpr uint32_t kRetriesBeforeRecovery = 21;
  // The record's tip holds 128 units with its terminator.
  static constexpr size_t kTipChars = 127;

  CTrayIconThread() = default;
  ~CTrayIconThread() override;

  // Zeroes the record, creates the delete, add and modify requests and starts the thread; 0x80010304 when an
  // event or the thread cannot be had.
  [[nodiscard]] VELRESULT Init() override;
  // Asks the thread to end (its exit removes the icon) and waits without time-out.
  void Uninit() override;

  DWORD Run() override;
  // A single-threaded apartment for the shell's sake.
  BOOL OnThreadStart() override;
  void OnThreadEnd() override;

  // Fills the record afresh and requests an add. The identity the keeper moved to after a refused add is kept.
  void SetIcon(const HWND* window, CSharedIcon icon, const GUID* iconGuid, const wchar_t* tip);
  // Changes picture and tip of a configured record and requests a modify; false before any SetIcon.
  [[nodiscard]] bool ModifyIcon(CSharedIcon icon, const wchar_t* tip);
  // Requests a delete; S_FALSE before any SetIcon. Nothing adds the icon again until the next SetIcon.
  [[nodiscard]] HRESULT RemoveIcon();

  // One shell call with a copy of the record: INFINITE after success, the retry interval after a failure (whose
  // error is kept in `lastError`).
  [[nodiscard]] DWORD ApplyNotifyIcon(DWORD message, DWORD& lastError);

 private:
  friend struct TrayIconThreadTestAccess;

  // What one shell call is made with, taken under the lock.
  struct CRecordCopy {
    NOTIFYICONDATAW record;
    CSharedIcon icon;  // keeps the record's icon alive through the call
    bool configured;
    bool wanted;       // set by SetIcon, cleared by RemoveIcon
  };

  DWORD Body();
  // Under the lock: the request (when given) reset first, so that a change made after the copy signals it anew.
  CRecordCopy TakeRecord(qx::CWaitEvent* request);
  // `mayRefuse`: a refusal is expected and traced as information only.
  DWORD CallShell(DWORD message, CRecordCopy& copy, DWORD& lastError, bool mayRefuse = false);
  void Signal(DWORD message);
  // The icon loses its GUID and takes the next uID; SetIcon keeps both from now on.
  void MoveToNextIdentity();

  static ShellNotifyFn s_shellNotify;  // null: Shell_NotifyIconW
  static DWORD s_retryInterval;

  qx::CLockObject m_lock;
  NOTIFYICONDATAW m_record{};
  CSharedIcon m_icon;
  bool m_configured = false;
  bool m_wanted = false;
  UINT m_identity = 1;
  bool m_guidDropped = false;
  bool m_added = false;  // keeper thread only: the shell holds the icon as far as the keeper knows
  ostra::CScopedComApartment m_apartment;
  qx::CWaitEvent m_deleteRequest;
  qx::CWaitEvent m_addRequest;
  qx::CWaitEvent m_modifyRequest;
};
