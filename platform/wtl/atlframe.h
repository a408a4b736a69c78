// The frame window of our WTL subset: a window whose title, menu and accelerators come from one common resource
// id of the resource instance. It handles no message of its own.
#pragma once
#include <atl/atlwin.h>

namespace WTL {

template <class T, class TBase = ATL::CWindow, class TWinTraits = ATL::CFrameWinTraits>
class CFrameWindowImpl : public ATL::CWindowImpl<T, TBase, TWinTraits> {
 public:
  // The title, the menu and the accelerator table of the class's common resource id; a resource that is absent
  // leaves an empty title, no menu and no accelerators. Style 0 takes the traits' style.
  HWND CreateEx(HWND parent = nullptr, const RECT* rect = nullptr, DWORD style = 0, DWORD exStyle = 0,
                void* createParam = nullptr) {
    const UINT resourceId = T::GetWndClassInfo().m_uCommonResourceID;
    HINSTANCE resources = ATL::_AtlBaseModule.GetResourceInstance();
    wchar_t title[256] = {};
    if (resourceId) ATL::AtlLoadString(resourceId, title, 256);
    HMENU menu = resourceId ? LoadMenuW(resources, MAKEINTRESOURCEW(resourceId)) : nullptr;
    HWND window = this->Create(parent, rect, title, style, exStyle, menu, createParam);
    if (!window) {
      if (menu) DestroyMenu(menu);
      return nullptr;
    }
    m_hAccel = resourceId ? LoadAcceleratorsW(resources, MAKEINTRESOURCEW(resourceId)) : nullptr;
    return window;
  }

  BEGIN_MSG_MAP(CFrameWindowImpl)
  END_MSG_MAP()

  HACCEL m_hAccel = nullptr;

 protected:
  CFrameWindowImpl() = default;
  ~CFrameWindowImpl() = default;
};

}  // namespace WTL

// The class information of a frame window: its name, the common resource id, the class style and the background
// colour index.
#define DECLARE_FRAME_WND_CLASS_EX(WndClassName, uCommonResourceID, style, bkgnd)                   \
  static ::ATL::CWndClassInfo& GetWndClassInfo() {                                                  \
    static constinit ::ATL::CWndClassInfo wc(WndClassName, style, (bkgnd) + 1, uCommonResourceID);  \
    return wc;                                                                                      \
  }

#define DECLARE_FRAME_WND_CLASS(WndClassName, uCommonResourceID) \
  DECLARE_FRAME_WND_CLASS_EX(WndClassName, uCommonResourceID, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, COLOR_WINDOW)
