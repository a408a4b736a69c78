/*
 * Show creates the content named by the request, gives it that request and has the framework root
 * display its page in a modeless frame. The content is one object reached through three
 * interfaces: its frame host on creation, then the optional request target, then the page host
 * that the root needs. Failures on the way are logged and returned as an HRESULT.
 */
#include "HtmlDialogComponent.h"

#include <ModuleLoader.h>
#include <VelHTML/VelHtmlContent.h>
#include <VelHTMLLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

OSTRA_TRACE_FILE(0x3530a5e4, 0x2998, 0x4934, 0x81, 0xc1, 0xf2, 0x46, 0x76, 0x4d, 0x64, 0xf9)

HRESULT CHtmlDialogComponent::Show(HWND, qx::IKeyValueCollection* request, HWND* window) {
  try {
    // One root serves every show of this component.
    VELRESULT code = LoadVelHTMLOnce(GetQxLibInstance(), m_root);
    if (VelFailed(code)) {
      TRACE_ERROR(L"no HTML framework root (0x%08X)", code);
      return MapResultToHResult(code);
    }
    RETURN_HR_IF_MSG(E_POINTER, !request, L"no request");
    _VELGUID contentId;
    RETURN_HR_IF_MSG(E_INVALIDARG, FAILED(GetCollectionGuid(request, kHtmlDialogRequestContent, &contentId)),
                     L"the request names no content");
    IObjectBroker* broker = qx::GetObjectBroker();
    RETURN_HR_IF_MSG(E_POINTER, !broker, L"no object broker");
    CVelPtr<IHtmlFrameHost> content;
    code = broker->CreateObject(contentId, IID_IHtmlFrameHost, content.ReceiveVoid());
    RETURN_HR_IF_MSG(E_NOINTERFACE, VelFailed(code), L"the content %ls was not created (0x%08X)",
                     GuidText(contentId).c_str(), code);
    // This is a success code, so the failure test above lets it through. It must be checked before
    // the null test below, or content that declined without handing out an object would be
    // reported as E_NOINTERFACE.
    if (code == VELRESULT_FALSE) {
      TRACE_INFO(L"the content %ls declined to be shown", GuidText(contentId).c_str());
      return S_FALSE;
    }
    RETURN_HR_IF_MSG(E_NOINTERFACE, !content, L"the content %ls came without its frame host",
                     GuidText(contentId).c_str());
    CVelPtr<IRequestTarget> target;
    // The request is handed over before the page is shown. Content without this interface is still
    // shown, and a refusal is only logged.
    if (VelSucceeded(content->QueryInterface(IID_IRequestTarget, target.ReceiveVoid())) && target)
      LOG_IF_FAILED_MSG(target->SetRequest(request), L"the content did not take the request");
    CVelPtr<IHtmlPageHost> page;
    RETURN_HR_IF_MSG(E_NOINTERFACE, VelFailed(content->QueryInterface(IID_IHtmlPageHost, page.ReceiveVoid())) || !page,
                     L"the content %ls has no page host", GuidText(contentId).c_str());
    int64_t shown = 0;
    HRESULT hr = m_root->ShowModeless(GetDesktopWindow(), page.Get(), &shown);
    if (FAILED(hr)) {
      TRACE_ERROR(L"the framework did not show %ls (0x%08lX)", GuidText(contentId).c_str(),
                  static_cast<unsigned long>(hr));
      return hr;
    }
    // The framework reports the window as a 64-bit integer, which is narrowed to pointer size
    // before it becomes a handle.
    if (window) *window = reinterpret_cast<HWND>(static_cast<INT_PTR>(shown));
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
