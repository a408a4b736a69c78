/*
 * Offers Windows locks, named objects, security attributes and waits as plain C functions. Locks
 * and security attributes are opaque pointers that the caller creates, uses and hands back to the
 * matching destroy function, while events and mutexes are ordinary handles that the caller closes.
 * The attributes can be passed to the creating functions so that other processes may open the
 * object. Both waits send their result through Normalize, so a mutex whose owner ended without
 * releasing it counts as acquired. One of them keeps the thread's messages moving while it waits,
 * the other blocks completely.
 */
#include "internal.h"

#include <suite/Handle.h>

#include <sddl.h>
#include <new>

namespace {

struct Lock {
  CRITICAL_SECTION section;
};

// The attributes point into the descriptor, so both live and end together. A pointer from
// qxSecurityAttrsGet is good until qxSecurityAttrsDestroy.
struct SecurityAttrs {
  SECURITY_ATTRIBUTES attrs;
  PSECURITY_DESCRIPTOR descriptor;
};

}  // namespace

extern "C" void* qxLockCreate(void) {
  auto* lock = new (std::nothrow) Lock();
  if (lock) InitializeCriticalSection(&lock->section);
  return lock;
}

// No thread may hold the lock or wait for it at this point. Null is ignored.
extern "C" void qxLockDestroy(void* p) {
  auto* lock = static_cast<Lock*>(p);
  if (!lock) return;
  DeleteCriticalSection(&lock->section);
  delete lock;
}

// The owning thread may acquire again without blocking, and each TRUE needs its own qxLockRelease
// on the same thread.
extern "C" BOOL qxLockAcquire(void* p, DWORD milliseconds) {
  auto* lock = static_cast<Lock*>(p);
  if (!lock) return FALSE;
  if (milliseconds == INFINITE) {
    EnterCriticalSection(&lock->section);
    return TRUE;
  }
  // Critical sections have no timed wait: poll until the deadline.
  ULONGLONG deadline = GetTickCount64() + milliseconds;
  // The try comes before the deadline test, so a timeout of 0 still makes one attempt. The sleep
  // keeps the poll from using up a processor, at the price of noticing a release or the deadline
  // slightly late.
  for (;;) {
    if (TryEnterCriticalSection(&lock->section)) return TRUE;
    if (GetTickCount64() >= deadline) return FALSE;
    Sleep(1);
  }
}

extern "C" void qxLockRelease(void* p) {
  if (auto* lock = static_cast<Lock*>(p)) LeaveCriticalSection(&lock->section);
}

// A null name makes an unnamed event. If the name exists already, that event is opened, its state
// stays as it is, and GetLastError answers ERROR_ALREADY_EXISTS.
extern "C" HANDLE qxEventCreate(BOOL manualReset, BOOL initialState, const wchar_t* name, SECURITY_ATTRIBUTES* sa) {
  return CreateEventW(sa, manualReset, initialState, name);
}

extern "C" HANDLE qxMutexCreate(const wchar_t* name, BOOL initialOwner, SECURITY_ATTRIBUTES* sa) {
  return CreateMutexW(sa, initialOwner, name);
}

extern "C" HANDLE qxMutexOpen(const wchar_t* name, DWORD access, BOOL inherit) {
  return OpenMutexW(access, inherit, name);
}

extern "C" HANDLE qxNamedObjectCreate(const wchar_t* name, DWORD flags, SECURITY_ATTRIBUTES* sa, DWORD* error) {
  DWORD dummy = 0;
  if (!error) error = &dummy;
  if (!name || !*name) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A manual-reset event, not signalled, stands for the name. The name exists as long as some
  // handle to it is open.
  suite::Handle object(CreateEventW(sa, TRUE, FALSE, name));
  if (!object) {
    *error = GetLastError();
    return nullptr;
  }
  // The last error has to be read before any other system call can replace it. With bit 0 of flags
  // set, an existing name is refused; without it, the existing object is opened and counts as
  // success with error 0.
  if ((flags & 1) && GetLastError() == ERROR_ALREADY_EXISTS) {
    *error = ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  *error = 0;
  return object.Detach();
}

extern "C" void* qxSecurityAttrsCreate(void) {
  auto* a = new (std::nothrow) SecurityAttrs();
  if (!a) return nullptr;
  // System, administrators and interactive users: the processes of the suite in the user's session.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)",
                                                            SDDL_REVISION_1, &a->descriptor, nullptr)) {
    // The cleanup may change the last error, so it is saved and put back for the caller.
    DWORD e = GetLastError();
    delete a;
    SetLastError(e);
    return nullptr;
  }
  a->attrs.nLength = sizeof a->attrs;
  a->attrs.lpSecurityDescriptor = a->descriptor;
  a->attrs.bInheritHandle = FALSE;
  return a;
}

extern "C" SECURITY_ATTRIBUTES* qxSecurityAttrsGet(void* p) {
  return p ? &static_cast<SecurityAttrs*>(p)->attrs : nullptr;
}

extern "C" void qxSecurityAttrsDestroy(void* p) {
  auto* a = static_cast<SecurityAttrs*>(p);
  if (!a) return;
  // The conversion function allocated the descriptor with LocalAlloc, so delete would be wrong for
  // it.
  LocalFree(a->descriptor);
  delete a;
}

namespace {

// Maps abandoned results onto the signalled ones: the owner that left is gone either way.
DWORD Normalize(DWORD r, DWORD count) {
  // With three handles, WAIT_ABANDONED_0 + 1 becomes WAIT_OBJECT_0 + 1: the second handle.
  // Timeouts and failures pass through unchanged.
  if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) return WAIT_OBJECT_0 + (r - WAIT_ABANDONED_0);
  return r;
}

}  // namespace

extern "C" DWORD qxPumpingWait(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  // The message queue takes one of the wait's places, so one handle fewer than
  // MAXIMUM_WAIT_OBJECTS is the most. No handles at all is allowed and just pumps messages until
  // the timeout.
  if (count >= MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  qx::CTimeout timeout(milliseconds);
  for (;;) {
    // MWMO_INPUTAVAILABLE also wakes for messages that were already seen but are still queued;
    // without it the wait could sleep on them. Asking for the remaining time on each round keeps
    // handled messages from restarting the timeout.
    DWORD r = MsgWaitForMultipleObjectsEx(count, handles, timeout.Remaining(), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    r = Normalize(r, count);
    // Results below count name a handle; count itself means that messages are waiting. With two
    // handles, 0 and 1 are returned and 2 goes on to the message loop.
    if (r < WAIT_OBJECT_0 + count) return r;
    if (r == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    if (r != WAIT_OBJECT_0 + count) return WAIT_FAILED;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Leave the quit for the thread's own loop.
        PostQuitMessage(static_cast<int>(msg.wParam));
        SetLastError(ERROR_CANCELLED);
        return WAIT_FAILED;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (timeout.IsExpired()) {
      // The handles get one last look so that a signal that came with the messages is not lost.
      r = count ? Normalize(WaitForMultipleObjects(count, handles, FALSE, 0), count) : WAIT_TIMEOUT;
      return r < WAIT_OBJECT_0 + count ? r : WAIT_TIMEOUT;
    }
  }
}

// No place is needed for the message queue here, so the full MAXIMUM_WAIT_OBJECTS handles are
// accepted. Messages are not dispatched, so a thread with windows does not respond meanwhile.
extern "C" DWORD qxMultiWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return Normalize(WaitForMultipleObjects(count, handles, waitAll, milliseconds), count);
}
