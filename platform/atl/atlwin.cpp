/*
 * Puts C++ objects behind Win32 windows: registers window classes on demand, creates or subclasses
 * windows and routes their messages to the object's message map. CreateWindowOfClass counts a
 * window on its class, lists a per-thread creation record and calls CreateWindowExW; the first
 * message reaches StartWindowProc, which takes the record out and binds the object through a
 * window property. From then on WindowProc finds the object by that property, and after
 * WM_NCDESTROY Finish unbinds it and gives the class count back. Each class and the module's lists
 * have their own lock.
 */
#include "atlwin.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <cwchar>
#include <new>

OSTRA_TRACE_FILE(0x4c0f2e6b, 0x8a13, 0x4d7e, 0x9b, 0x51, 0x2e, 0xc4, 0x70, 0x3a, 0xd9, 0x16)

namespace ATL {

const RECT CWindow::rcDefault = {CW_USEDEFAULT, CW_USEDEFAULT, 0, 0};

BOOL CWindow::CenterWindow() const noexcept {
  RECT window = {};
  if (!::GetWindowRect(m_hWnd, &window)) return FALSE;
  RECT area = {}, around = {};
  HWND parent = ::GetParent(m_hWnd);
  if ((GetStyle() & WS_CHILD) && parent) {
    // In the parent's client coordinates, where a child's position is given.
    ::GetClientRect(parent, &area);
    around = area;
    ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&window), 2);
  } else {
    HWND owner = ::GetWindow(m_hWnd, GW_OWNER);
    // A hidden or minimised owner gives no useful place to centre on, so the monitor's work area
    // is used instead.
    if (owner && (!::IsWindowVisible(owner) || ::IsIconic(owner))) owner = nullptr;
    HMONITOR monitor = ::MonitorFromWindow(owner ? owner : m_hWnd, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (!monitor || !::GetMonitorInfoW(monitor, &info)) return FALSE;
    area = info.rcWork;
    around = area;
    if (owner && !::GetWindowRect(owner, &around)) around = area;
  }
  int width = window.right - window.left, height = window.bottom - window.top;
  // With around from 0 to 1000 and a window 300 wide, left is 500 - 150 = 350.
  int left = (around.left + around.right) / 2 - width / 2;
  int top = (around.top + around.bottom) / 2 - height / 2;
  // Right and bottom are corrected first, left and top last, so a window larger than the area
  // keeps its top left corner in view: width 1000 in an area 0 to 800 gives -200, then 0.
  if (left + width > area.right) left = area.right - width;
  if (top + height > area.bottom) top = area.bottom - height;
  if (left < area.left) left = area.left;
  if (top < area.top) top = area.top;
  return ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Constant-initialised, so it exists before any initialiser of the image could create a window.
constinit CAtlWinModule _AtlWinModule;

namespace {

// The property through which a window reaches its object's record.
constexpr wchar_t kRecordProperty[] = L"Ostra.AtlWindowRecord";

struct ThunkRecord {
  CWindowImplCore* object;
};

// Holds the lock to the end of the scope, so early returns release it too.
class CExclusive {
 public:
  explicit CExclusive(SRWLOCK& lock) : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
  CExclusive(const CExclusive&) = delete;
  CExclusive& operator=(const CExclusive&) = delete;
  ~CExclusive() { ReleaseSRWLockExclusive(&m_lock); }

 private:
  SRWLOCK& m_lock;
};

HINSTANCE ClassInstance() { return _AtlBaseModule.GetModuleInstance(); }

// Null for a window that has no record property, such as one not yet bound or already finished.
CWindowImplCore* ObjectOf(HWND window) {
  auto* record = static_cast<ThunkRecord*>(GetPropW(window, kRecordProperty));
  return record ? record->object : nullptr;
}

}  // namespace

// --- window classes ----------------------------------------------------------------------------------------------

ATOM CWndClassInfo::AddWindow(WNDPROC startProc) {
  bool list = false;
  ATOM atom;
  {
    CExclusive lock(m_lock);
    if (!m_atom) {
      // The object's address makes the name unique within the process; with 16 hex digits it takes
      // 20 of the 32 characters.
      if (!m_name) swprintf(m_autoName, sizeof m_autoName / sizeof m_autoName[0], L"ATL:%p", static_cast<void*>(this));
      WNDCLASSEXW wc = {};
      wc.cbSize = sizeof wc;
      wc.style = m_style;
      wc.lpfnWndProc = startProc;
      wc.hInstance = ClassInstance();
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = m_background ? reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(m_background)) : nullptr;
      wc.lpszClassName = GetName();
      m_atom = RegisterClassExW(&wc);
      if (!m_atom) return 0;
      // A class registered again after its last window went is still in the module's list; listing
      // it twice would link it to itself or cut the list.
      list = !m_listed;
      m_listed = true;
    }
    // The window is counted before it exists, so a caller whose creation fails must give the count
    // back with RemoveWindow.
    ++m_windows;
    atom = m_atom;
  }
  // Done after the class lock is released, so the class lock and the module lock are not held
  // together.
  if (list) _AtlWinModule.ListClass(this);
  return atom;
}

void CWndClassInfo::RemoveWindow() {
  CExclusive lock(m_lock);
  if (m_windows > 0) --m_windows;
  if (m_windows == 0) UnregisterLocked();
}

void CWndClassInfo::ReleaseIfUnused() {
  CExclusive lock(m_lock);
  if (m_windows == 0) UnregisterLocked();
}

// The caller holds m_lock. On failure m_atom stays set, so AddWindow can go on using the
// registration and a later release can try again.
bool CWndClassInfo::UnregisterLocked() {
  if (!m_atom) return true;
  // Inside the last window's own destruction the system still counts it; a later call finishes the job.
  if (!UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(m_atom)), ClassInstance())) return false;
  m_atom = 0;
  return true;
}

ATOM CWndClassInfo::GetAtom() const {
  AcquireSRWLockShared(&m_lock);
  ATOM atom = m_atom;
  ReleaseSRWLockShared(&m_lock);
  return atom;
}

LONG CWndClassInfo::GetWindowCount() const {
  AcquireSRWLockShared(&m_lock);
  LONG count = m_windows;
  ReleaseSRWLockShared(&m_lock);
  return count;
}

// --- the module's records ----------------------------------------------------------------------------------------

CAtlWinModule::~CAtlWinModule() {
  // A class left registered when the image unloads would point at code that is gone, and would refuse the
  // registration of the image loaded again.
  for (CWndClassInfo* info = m_classes; info; info = info->m_next) {
    CExclusive lock(info->m_lock);
    info->UnregisterLocked();
  }
}

// The record belongs to the caller and is linked in place, so it must stay alive until it is
// extracted or removed. New records go to the front, which lets a creation nested in another find
// its own record first.
void CAtlWinModule::AddCreateWndData(CreateWndData* data, CWindowImplCore* object) {
  CExclusive lock(m_lock);
  data->object = object;
  data->threadId = GetCurrentThreadId();
  data->next = m_createData;
  m_createData = data;
}

CWindowImplCore* CAtlWinModule::ExtractCreateWndData() {
  CExclusive lock(m_lock);
  DWORD thread = GetCurrentThreadId();
  for (CreateWndData** link = &m_createData; *link; link = &(*link)->next) {
    // A window's creation messages arrive on the thread that creates it, so records of other
    // threads are passed over.
    if ((*link)->threadId != thread) continue;
    CreateWndData* found = *link;
    *link = found->next;
    found->next = nullptr;
    return found->object;
  }
  return nullptr;
}

void CAtlWinModule::RemoveCreateWndData(CreateWndData* data) {
  CExclusive lock(m_lock);
  // Walking by the address of each link lets the head and inner records be unlinked alike. A
  // record already extracted is not found, and the call changes nothing.
  for (CreateWndData** link = &m_createData; *link; link = &(*link)->next) {
    if (*link != data) continue;
    *link = data->next;
    data->next = nullptr;
    return;
  }
}

void CAtlWinModule::ListClass(CWndClassInfo* info) {
  CExclusive lock(m_lock);
  info->m_next = m_classes;
  m_classes = info;
}

// --- thunks ------------------------------------------------------------------------------------------------------

CWndProcThunk::~CWndProcThunk() { delete static_cast<ThunkRecord*>(m_record); }

// The record is kept for the object's lifetime, so a second window of the same object reuses it.
BOOL CWndProcThunk::Init(CWindowImplCore* object) {
  if (!m_record) m_record = new (std::nothrow) ThunkRecord{object};
  if (!m_record) return FALSE;
  static_cast<ThunkRecord*>(m_record)->object = object;
  return TRUE;
}

// --- window implementation -----------------------------------------------------------------------------------------

CWindowImplCore::~CWindowImplCore() {
  // Only a window whose object goes first (a programming error) is still bound here: it keeps working as a window
  // of the default procedure, and its class keeps its count right.
  if (m_boundWindow) {
    RemovePropW(m_boundWindow, kRecordProperty);
    WNDPROC rest = m_subclassed ? m_pfnSuperWindowProc : &DefWindowProcW;
    SetWindowLongPtrW(m_boundWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(rest));
    // A subclassed window has no class info here, since SubclassWindow counts nothing.
    if (CWndClassInfo* info = std::exchange(m_classInfo, nullptr)) info->RemoveWindow();
  }
  _AtlWinModule.RemoveCreateWndData(&m_createData);
}

HWND CWindowImplCore::CreateWindowOfClass(CWndClassInfo& info, HWND parent, const RECT& rect, const wchar_t* name,
                                          DWORD style, DWORD exStyle, HMENU menuOrId, void* createParam) {
  if (WindowHandle()) {
    SetLastError(ERROR_ALREADY_INITIALIZED);
    return nullptr;
  }
  if (!m_thunk.Init(this)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return nullptr;
  }
  ATOM atom = info.AddWindow(&StartWindowProc);
  if (!atom) return nullptr;
  // Set before the creation, so that a window destroyed inside CreateWindowExW gives its count
  // back through Finish.
  m_classInfo = &info;
  // Must be listed before CreateWindowExW, which sends the first messages before it returns.
  _AtlWinModule.AddCreateWndData(&m_createData, this);
  // CW_USEDEFAULT in both corners stays CW_USEDEFAULT as a size: the subtraction wraps as ATL's does.
  int width = static_cast<int>(static_cast<unsigned>(rect.right) - static_cast<unsigned>(rect.left));
  // For rcDefault this is 0 - 0x80000000, which is 0x80000000 again in unsigned arithmetic; in
  // signed arithmetic it would overflow.
  int height = static_cast<int>(static_cast<unsigned>(rect.bottom) - static_cast<unsigned>(rect.top));
  HWND window = CreateWindowExW(exStyle, reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), name, style,
                                rect.left, rect.top, width, height, parent, menuOrId, ClassInstance(), createParam);
  if (!window) {
    // Saved first, because the cleanup below makes system calls that can change the last error.
    DWORD error = GetLastError();
    _AtlWinModule.RemoveCreateWndData(&m_createData);
    // A window refused in WM_NCCREATE or WM_CREATE has had its last message already.
    if (!m_boundWindow) {
      // Null when Finish has run already, so the count is not given back twice.
      if (CWndClassInfo* counted = std::exchange(m_classInfo, nullptr)) counted->RemoveWindow();
      // If Finish ran while the system still counted the window, the class stayed registered; now
      // that the window is gone it can be unregistered.
      info.ReleaseIfUnused();
    }
    SetLastError(error ? error : ERROR_CANNOT_FIND_WND_CLASS);
  }
  return window;
}

BOOL CWindowImplCore::SubclassWindow(HWND window) {
  if (WindowHandle() || m_boundWindow || !::IsWindow(window)) {
    SetLastError(WindowHandle() ? ERROR_ALREADY_INITIALIZED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!m_thunk.Init(this)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  // The property goes on before the procedure is replaced, since WindowProc gives a window without
  // it only the default answer.
  if (!SetPropW(window, kRecordProperty, m_thunk.GetRecord())) return FALSE;
  auto previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc)));
  if (!previous) {
    RemovePropW(window, kRecordProperty);
    return FALSE;
  }
  m_pfnSuperWindowProc = previous;
  WindowHandle() = window;
  m_boundWindow = window;
  m_subclassed = true;
  return TRUE;
}

// Runs inside the window's first message, so handlers find the window handle set although
// CreateWindowExW has not returned yet. Replacing the procedure sends later messages straight to
// WindowProc.
void CWindowImplCore::Bind(HWND window) {
  WindowHandle() = window;
  m_boundWindow = window;
  SetPropW(window, kRecordProperty, m_thunk.GetRecord());
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
}

// Called by WindowProc once the window has had WM_NCDESTROY and no message of it is still being
// dispatched. The fields are reset so that the object can take another window.
void CWindowImplCore::Finish(HWND window) {
  RemovePropW(window, kRecordProperty);
  WindowHandle() = nullptr;
  m_boundWindow = nullptr;
  m_destroyed = false;
  // A window of its own would next get the default procedure, not the one the subclassed window had.
  if (std::exchange(m_subclassed, false)) m_pfnSuperWindowProc = ::DefWindowProcW;
  if (CWndClassInfo* info = std::exchange(m_classInfo, nullptr)) info->RemoveWindow();
  // Last: the object may delete itself.
  OnFinalMessage(window);
}

LRESULT CWindowImplCore::CallDefaultProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return CallWindowProcW(m_pfnSuperWindowProc, WindowHandle(), message, wParam, lParam);
}

// The procedure a class is registered with. It serves until a creation record is found for the
// calling thread; without one the window simply gets default handling.
LRESULT CALLBACK CWindowImplCore::StartWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CWindowImplCore* object = _AtlWinModule.ExtractCreateWndData();
  if (!object) return DefWindowProcW(window, message, wParam, lParam);
  object->Bind(window);
  return WindowProc(window, message, wParam, lParam);
}

LRESULT CALLBACK CWindowImplCore::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CWindowImplCore* self = ObjectOf(window);
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  _ATL_MSG msg(window, message, wParam, lParam);
  // The current messages form a stack through these locals. If a WM_CLOSE handler destroys the
  // window, WM_NCDESTROY runs nested with outer set, so Finish waits until WM_CLOSE returns.
  const _ATL_MSG* outer = std::exchange(self->m_pCurrentMsg, &msg);
  LRESULT result = 0;
  BOOL handled = FALSE;
  try {
    handled = self->ProcessWindowMessage(window, message, wParam, lParam, result, 0);
  } catch (...) {
    qx::CCaughtException caught;
    ostra::failure::FillFromCurrentException(caught, g_traceFileGuid, __FILE__, __LINE__);
    // The exception may have come after a handler set its result; clearing handled makes the
    // default procedure's answer replace it.
    handled = FALSE;
  }
  if (!handled) result = self->CallDefaultProc(message, wParam, lParam);
  if (message == WM_NCDESTROY) self->m_destroyed = true;
  self->m_pCurrentMsg = outer;
  // A window destroyed inside one of its own messages is finished when the outermost of them returns.
  if (self->m_destroyed && !outer) self->Finish(window);
  // Only a local is read here, because OnFinalMessage may have deleted the object.
  return result;
}

}  // namespace ATL
