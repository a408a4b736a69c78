// The flat, ordinal-exported C interface of qxLib.dll. Callers use the inline classes of the other
// qxLib headers; the ordinals are fixed in qxLib.def and never reused.
#pragma once
#include <windows.h>

namespace qx {
class CWorkerThread;
class CWindowThread;
struct CaughtExceptionData;
struct ErrorReportRecord;
struct IsolationRecord;
}

extern "C" {
// Failure records and error reports.
void qxCaughtExceptionSet(qx::CaughtExceptionData* data, unsigned kind, const char* typeName, const wchar_t* message,
                          const char* file, int line);
void* qxErrorReportCreate(const wchar_t* label, const void* returnAddress, unsigned reportId, HRESULT hr,
                          unsigned v1, unsigned v2, unsigned v3, unsigned v4);
void qxErrorReportAddProperty(void* report, const wchar_t* name, const wchar_t* text);
void qxErrorReportFile(void* report);

// Re-entrant locks.
void* qxLockCreate(void);
void qxLockDestroy(void* lock);
BOOL qxLockAcquire(void* lock, DWORD milliseconds);
void qxLockRelease(void* lock);

// Kernel objects. Every per-object operation after creation is plain Win32 on the handle.
HANDLE qxEventCreate(BOOL manualReset, BOOL initialState, const wchar_t* name, SECURITY_ATTRIBUTES* sa);
HANDLE qxMutexCreate(const wchar_t* name, BOOL initialOwner, SECURITY_ATTRIBUTES* sa);
HANDLE qxMutexOpen(const wchar_t* name, DWORD access, BOOL inherit);
HANDLE qxNamedObjectCreate(const wchar_t* name, DWORD flags, SECURITY_ATTRIBUTES* sa, DWORD* error);
void* qxSecurityAttrsCreate(void);
SECURITY_ATTRIBUTES* qxSecurityAttrsGet(void* attrs);
void qxSecurityAttrsDestroy(void* attrs);

// Waits.
DWORD qxPumpingWait(DWORD count, const HANDLE* handles, DWORD milliseconds);
DWORD qxMultiWait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Worker threads.
void qxWorkerThreadConstruct(qx::CWorkerThread* thread);
void qxWorkerThreadDestruct(qx::CWorkerThread* thread);
BOOL qxWorkerThreadStart(qx::CWorkerThread* thread);
BOOL qxWorkerThreadWaitForEnd(qx::CWorkerThread* thread, DWORD milliseconds, BOOL requestExit);
BOOL qxWindowThreadCreate(qx::CWindowThread* thread, const wchar_t* className, const wchar_t* windowName);
DWORD qxWindowThreadRun(qx::CWindowThread* thread);
void qxWindowThreadDestroy(qx::CWindowThread* thread);

// Registry, folders and paths.
BOOL qxGetRegistryRoot(wchar_t* buffer, DWORD* chars);
DWORD qxGetRegistryViewFlags(void);
BOOL qxGetRuntimeFolder(wchar_t* buffer, DWORD* bytes);
BOOL qxExpandPathMacros(const wchar_t* text, wchar_t* buffer, DWORD* chars);
BOOL qxFindLocalizedFile(const wchar_t* folder, const wchar_t* fileName, wchar_t* found, DWORD foundChars,
                         LANGID* language);
BOOL qxGetUiLanguage(const wchar_t* folder, LANGID* language);
BOOL qxCopyToBuffer(const wchar_t* text, wchar_t* buffer, DWORD* chars);
BOOL qxAppendPath(wchar_t* buffer, DWORD chars, const wchar_t* more);
BOOL qxGetModuleFolder(HMODULE module, wchar_t* buffer, DWORD chars);
BOOL qxGetModulePath(HMODULE module, wchar_t* buffer, DWORD chars);
BOOL qxFormatTextV(wchar_t* buffer, DWORD* chars, const wchar_t* format, va_list args);
DWORD qxScopedStateEnter(DWORD state);
void qxScopedStateLeave(DWORD previous);

// Loaded modules.
HMODULE qxModuleLoad(const wchar_t* path, DWORD flags);
HMODULE qxModuleLoadSystem(const wchar_t* name);

// Isolation.
void qxSetIsolationSilo(const wchar_t* silo);
void qxSetIsolationRegistryRoot(const wchar_t* hive);
void qxSetIsolationNative64(DWORD viewFlags);
BOOL qxGetIsolationSilo(wchar_t* buffer, DWORD chars);

// Operating system.
BOOL qxIsOs64Bit(void);
BOOL qxStatusQuery(void);
BOOL qxIsOsVersionA(DWORD test);
BOOL qxIsOsVersionB(DWORD test);
BOOL qxIsOsVersionC(DWORD test);

// Command-line arguments.
void* qxCommandLineParse(const wchar_t* commandLine);
void qxCommandLineDestroy(void* args);
DWORD qxCommandLineCount(const void* args);
const wchar_t* qxCommandLineArgument(const void* args, DWORD index);
const wchar_t* qxCommandLineSwitch(const void* args, const wchar_t* name);

// Control surface for tests and the demo host; the module never calls these.
// The reports filed: the log keeps the most recent ones; Count answers every report since the last clear, Get
// counts from there too and answers FALSE for a report it no longer keeps.
DWORD qxTestErrorReportCount(void);
BOOL qxTestErrorReportGet(DWORD index, qx::ErrorReportRecord* record);
void qxTestErrorReportClear(void);
void qxTestGetIsolation(qx::IsolationRecord* record);
BOOL qxTestSetPathMacro(const wchar_t* token, const wchar_t* value);
// Every expansion of a text holding this token fails (ERROR_ENVVAR_NOT_FOUND) until called again with FALSE.
BOOL qxTestFailPathMacro(const wchar_t* token, BOOL fail);
// Reports this folder as the runtime folder (null or empty: the library's own again).
void qxTestSetRuntimeFolder(const wchar_t* folder);
// Reports this key as the product key (null or empty: the configured one again).
void qxTestSetRegistryRoot(const wchar_t* root);
// What the status query answers: 0 or 1, or -1 for the configured answer again.
void qxTestSetStatusQuery(int answer);
// The next `count` worker-thread starts fail with `error`, as a failed CreateThread would.
void qxTestFailThreadStarts(DWORD count, DWORD error);
// The version tests see this Windows version (0.0: the one the system reports again).
void qxTestSetOsVersion(DWORD major, DWORD minor);
// The user-interface language every folder answers (0: the configured one again).
void qxTestSetUiLanguage(LANGID language);
}
