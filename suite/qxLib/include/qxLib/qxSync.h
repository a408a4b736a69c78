// Locks, events, named kernel objects, owned handles and waits of the common-client library.
#pragma once
#include <qxLib/qxApi.h>
#include <utility>

namespace qx {

// Anything a CScopedLock can take.
class ILockable {
 public:
  virtual bool Lock(DWORD milliseconds) = 0;
  virtual void Unlock() = 0;

 protected:
  ~ILockable() = default;
};

// Re-entrant lock; the owning thread may take it again.
class CLockObject : public ILockable {
 public:
  CLockObject() : m_lock(qxLockCreate()) {}
  CLockObject(const CLockObject&) = delete;
  CLockObject& operator=(const CLockObject&) = delete;
  ~CLockObject() { qxLockDestroy(m_lock); }
  bool Lock(DWORD milliseconds) override { return m_lock && qxLockAcquire(m_lock, milliseconds); }
  void Unlock() override { if (m_lock) qxLockRelease(m_lock); }

 private:
  void* m_lock;
};

class CScopedLock {
 public:
  CScopedLock(ILockable& lockable, DWORD milliseconds = INFINITE, DWORD /*flags*/ = 0)
      : m_lockable(&lockable), m_locked(lockable.Lock(milliseconds)) {}
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;
  ~CScopedLock() { Unlock(); }
  bool IsLocked() const { return m_locked; }
  void Unlock() {
    if (m_locked) { m_locked = false; m_lockable->Unlock(); }
  }

 private:
  ILockable* m_lockable;
  bool m_locked;
};

// Closes its handle when destroyed; a raw handle appears only at the API call. The one owner of kernel handles.
class COwnedHandle {
 public:
  COwnedHandle() = default;
  explicit COwnedHandle(HANDLE h) : m_handle(Normalize(h)) {}
  COwnedHandle(const COwnedHandle&) = delete;
  COwnedHandle& operator=(const COwnedHandle&) = delete;
  COwnedHandle(COwnedHandle&& other) noexcept : m_handle(other.Detach()) {}
  COwnedHandle& operator=(COwnedHandle&& other) noexcept {
    if (this != &other) Attach(other.Detach());
    return *this;
  }
  ~COwnedHandle() { Close(); }

  void Attach(HANDLE h) { Close(); m_handle = Normalize(h); }
  HANDLE Detach() { return std::exchange(m_handle, nullptr); }
  // A successful close leaves the last error as it was, so a failure path can close and still report it.
  BOOL Close() {
    HANDLE h = Detach();
    if (!h) return TRUE;
    DWORD error = GetLastError();
    if (!CloseHandle(h)) return FALSE;
    SetLastError(error);
    return TRUE;
  }
  HANDLE Get() const { return m_handle; }
  bool IsValid() const { return m_handle != nullptr; }
  explicit operator bool() const { return IsValid(); }

 private:
  static HANDLE Normalize(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }
  HANDLE m_handle = nullptr;
};

// Security attributes for the suite's named objects: the system, administrators and interactive users.
class CSecurityAttrs {
 public:
  CSecurityAttrs() = default;
  CSecurityAttrs(const CSecurityAttrs&) = delete;
  CSecurityAttrs& operator=(const CSecurityAttrs&) = delete;
  ~CSecurityAttrs() { if (m_attrs) qxSecurityAttrsDestroy(m_attrs); }
  bool Build() {
    if (!m_attrs) m_attrs = qxSecurityAttrsCreate();
    return m_attrs != nullptr;
  }
  SECURITY_ATTRIBUTES* Get() const { return m_attrs ? qxSecurityAttrsGet(m_attrs) : nullptr; }

 private:
  void* m_attrs = nullptr;
};

// An event; taking it as a lock waits until it is set.
class CWaitEvent : public ILockable {
 public:
  CWaitEvent() = default;
  bool Create(bool manualReset, bool initialState, const wchar_t* name = nullptr, SECURITY_ATTRIBUTES* sa = nullptr) {
    m_event.Attach(qxEventCreate(manualReset, initialState, name, sa));
    return m_event.IsValid();
  }
  void Close() { m_event.Close(); }
  bool Set() { return m_event && SetEvent(m_event.Get()); }
  bool Reset() { return m_event && ResetEvent(m_event.Get()); }
  bool Wait(DWORD milliseconds) { return m_event && WaitForSingleObject(m_event.Get(), milliseconds) == WAIT_OBJECT_0; }
  HANDLE GetHandle() const { return m_event.Get(); }
  bool IsValid() const { return m_event.IsValid(); }
  bool Lock(DWORD milliseconds) override { return Wait(milliseconds); }
  void Unlock() override {}

 private:
  COwnedHandle m_event;
};

// A waitable bool: Set publishes the value and wakes every waiter.
class CResultSignal : public ILockable {
 public:
  CResultSignal() { m_event.Attach(qxEventCreate(TRUE, FALSE, nullptr, nullptr)); }
  void Set(bool value) {
    InterlockedExchange(&m_value, value ? 1 : 0);
    SetEvent(m_event.Get());
  }
  void Reset() {
    ResetEvent(m_event.Get());
    InterlockedExchange(&m_value, 0);
  }
  bool IsSignalled() const { return WaitForSingleObject(m_event.Get(), 0) == WAIT_OBJECT_0; }
  bool GetValue() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_value), 0, 0) != 0; }
  // True when signalled within the time; the value is then GetValue().
  bool Wait(DWORD milliseconds) const { return WaitForSingleObject(m_event.Get(), milliseconds) == WAIT_OBJECT_0; }
  HANDLE GetHandle() const { return m_event.Get(); }
  bool Lock(DWORD milliseconds) override { return Wait(milliseconds); }
  void Unlock() override {}

 private:
  COwnedHandle m_event;
  volatile LONG m_value = 0;
};

class CNamedMutex : public ILockable {
 public:
  // Creates (or opens) the mutex, owned by this thread when asked; false when it cannot be made.
  bool Create(const wchar_t* name, bool initialOwner, SECURITY_ATTRIBUTES* sa = nullptr) {
    m_owned = false;
    m_mutex.Attach(qxMutexCreate(name, initialOwner, sa));
    m_alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    m_owned = m_mutex.IsValid() && initialOwner && !m_alreadyExisted;
    return m_mutex.IsValid();
  }
  bool Open(const wchar_t* name, DWORD access = SYNCHRONIZE | MUTEX_MODIFY_STATE, bool inherit = false) {
    m_owned = false;
    m_mutex.Attach(qxMutexOpen(name, access, inherit));
    return m_mutex.IsValid();
  }
  bool Release() {
    if (!m_mutex || !ReleaseMutex(m_mutex.Get())) return false;
    m_owned = false;
    return true;
  }
  void Close() { m_mutex.Close(); m_owned = false; }
  bool AlreadyExisted() const { return m_alreadyExisted; }
  HANDLE GetHandle() const { return m_mutex.Get(); }
  bool IsValid() const { return m_mutex.IsValid(); }
  // An abandoned mutex is taken too: its previous owner is gone.
  bool Lock(DWORD milliseconds) override {
    if (!m_mutex) return false;
    DWORD r = WaitForSingleObject(m_mutex.Get(), milliseconds);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  void Unlock() override { if (m_mutex) ReleaseMutex(m_mutex.Get()); }

 private:
  COwnedHandle m_mutex;
  bool m_owned = false;
  bool m_alreadyExisted = false;
};

// A named marker object other processes can look for; it exists while a handle is open.
class CNamedObject {
 public:
  // flags bit 0: fail when the name is already taken. Answers a Win32 error code (0 = created).
  DWORD Create(const wchar_t* name, DWORD flags, SECURITY_ATTRIBUTES* sa = nullptr) {
    DWORD error = 0;
    m_object.Attach(qxNamedObjectCreate(name, flags, sa, &error));
    return error;
  }
  DWORD Close() { return m_object.Close() ? 0 : GetLastError(); }
  bool IsValid() const { return m_object.IsValid(); }
  HANDLE GetHandle() const { return m_object.Get(); }

 private:
  COwnedHandle m_object;
};

// Waits that keep the calling thread's window messages flowing. Answers WAIT_OBJECT_0 + index
// (an abandoned mutex counts as signalled), WAIT_TIMEOUT or WAIT_FAILED. A WM_QUIT taken from the queue is
// posted again for the thread's own loop, and the wait answers WAIT_FAILED with the last error ERROR_CANCELLED.
class CPumpingWait {
 public:
  static DWORD Wait(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    return qxPumpingWait(count, handles, milliseconds);
  }
};

class CMultiWait {
 public:
  static DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    return qxMultiWait(count, handles, FALSE, milliseconds);
  }
  static DWORD WaitAll(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    return qxMultiWait(count, handles, TRUE, milliseconds);
  }
};

inline bool IsWaitSuccess(DWORD result) { return result < WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS; }
inline DWORD WaitResultIndex(DWORD result) { return result - WAIT_OBJECT_0; }

// Tracks a time-out from the moment it is constructed (or restarted).
class CTimeout {
 public:
  explicit CTimeout(DWORD milliseconds = INFINITE) : m_total(milliseconds), m_start(GetTickCount64()) {}
  void Restart(DWORD milliseconds) { m_total = milliseconds; m_start = GetTickCount64(); }
  ULONGLONG Elapsed() const { return GetTickCount64() - m_start; }
  bool IsExpired() const { return m_total != INFINITE && Elapsed() >= m_total; }
  // What is left, for the next wait.
  DWORD Remaining() const {
    if (m_total == INFINITE) return INFINITE;
    ULONGLONG e = Elapsed();
    return e >= m_total ? 0 : static_cast<DWORD>(m_total - e);
  }

 private:
  DWORD m_total;
  ULONGLONG m_start;
};

inline bool IsWithinTimeout(ULONGLONG startTick, DWORD milliseconds) {
  return milliseconds == INFINITE || GetTickCount64() - startTick < milliseconds;
}

}  // namespace qx
