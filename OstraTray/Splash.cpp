#include "Splash.h"

#include "HtmlDialogThread.h"
#include "ThreadBody.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x9c22545a, 0xaf0e, 0x4920, 0xb3, 0xad, 0x81, 0xd3, 0x07, 0x16, 0x33, 0xa1)

std::atomic<HWND> CSplashDialog::s_window{nullptr};

namespace {
constexpr wchar_t kWhat[] = L"hotkey hint";
}  // namespace

CSplashDialog::CSplashDialog() { GetSettings().second = 2; }

CSplashDialog::~CSplashDialog() {
  try {
    Close();
  }
  CATCH_LOG()
}

void CSplashDialog::Show() {
  if (!IsRunning() && !Start()) TRACE_ERROR(L"the hotkey hint's thread did not start (%lu)", GetLastError());
}

void CSplashDialog::Close() {
  CloseHtmlFrameThread(*this, s_window.load(), kWhat);
  s_window.exchange(nullptr);
}

BOOL CSplashDialog::OnThreadStart() {
  LOG_IF_FAILED_MSG(m_apartment.Initialize(), L"the hotkey hint's thread has no COM apartment");
  return TRUE;
}

void CSplashDialog::OnThreadEnd() { m_apartment.Uninitialize(); }

DWORD CSplashDialog::Run() {
  return ostra::RunThreadBody(
      [](void* self) -> DWORD {
        static_cast<void>(RunHtmlFrame(static_cast<CSplashDialog*>(self)->GetPageHost(), kWhat));
        s_window.exchange(nullptr);
        return 0;
      },
      this, 1);
}

VELRESULT CSplashDialog::QueryInterface(const _VELGUID& iid, void** out) {
  if (out && (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IHtmlFrameHost))) {
    *out = static_cast<IHtmlFrameHost*>(this);
    AddRef();
    return VELRESULT_OK;
  }
  return CHtmlDialogBase::QueryInterface(iid, out);
}

HRESULT CSplashDialog::OnDocumentComplete() {
  try {
    HRESULT hr = E_POINTER;
    if (IHtmlDocument* document = Document()) {
      json::value key = json::value::NewObject();
      key.SetMember("selector", json::value(static_cast<int>(m_characterKey)));
      key.SetMember("controlmask", json::value(static_cast<int>(m_controlMask)));
      hr = document->CallFunctionWithArguments("setCharacterKey", key.Raw(), 1);
      if (FAILED(hr)) TRACE_ERROR(L"the hint page took no key (0x%08lX)", static_cast<unsigned long>(hr));
    }
    HWND window = nullptr;
    if (IHtmlFrameWindow* site = Site()) LOG_IF_FAILED_MSG(site->GetWindow(&window), L"the hint has no window");
    s_window.exchange(window);
    return hr;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}
