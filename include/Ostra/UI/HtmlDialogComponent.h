// The module's own user-interface component that shows a suite HTML content in a frame window of the HTML
// framework over the desktop. The host gets it through GetFactory ({8846A65B-F6D4-44CB-A8D0-AE9631034E47});
// key 1 of the show request names the content.
#pragma once
#include <ComponentObject.h>
#include <Ostra/UI/IUiComponent.h>
#include <VelHTML/VelHTML.h>
#include <zulLib/ZUL_VelPtr.h>

class CHtmlDialogComponent final : public ostra::CInterfaceObject<CHtmlDialogComponent, IUiComponent> {
 public:
  CHtmlDialogComponent() = default;
  ~CHtmlDialogComponent() = default;

  bool AnswersInterface(const _VELGUID& iid) const { return IsSameVelGuid(iid, IID_IUiComponent); }

  // The owner is not used: the frame is always shown over the desktop. Returns once the frame exists; `result`
  // is written only when the framework showed it.
  HRESULT Show(HWND owner, qx::IKeyValueCollection* request, HWND* window) override;

 private:
  friend struct TestHtmlDialogComponentAccess;

  // Loaded by the first Show and kept for the later ones.
  CVelPtr<IHtmlFramework> m_root;
};
