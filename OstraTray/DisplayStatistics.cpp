// The display report: the size of a maximised window once per installation, the DPI scale whenever it differs from
// the one recorded, and the new resolution after every change of the display.
#include "TrayWnd.h"

#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <algorithm>
#include <cstdint>
#include <string>

OSTRA_TRACE_FILE(0x0b9c47e5, 0x6a21, 0x4f88, 0xbd, 0x34, 0x77, 0x02, 0xe8, 0x1f, 0xa6, 0x5c)

namespace {

constexpr wchar_t kOptionsKey[] = L"Ostra\\Install\\Options";
constexpr wchar_t kOneTimeValue[] = L"onetime_dp_stats";
constexpr wchar_t kScaleValue[] = L"dpiscale";
constexpr uint32_t kDisplayEvent = 5012;
constexpr uint32_t kDisplayCode = 114;

}  // namespace

// A single axis at 96 dpi settles the answer at 100, whatever the other one says. Otherwise the
// axis with the larger quotient decides: 120 by 144 dpi gives 1.25 and 1.5, hence 150.
uint32_t DisplayScalePercent(int dpiX, int dpiY) {
  if (dpiX == 96 || dpiY == 96) return 100;
  // The quotients in single precision, the product in double, truncated toward zero.
  float x = static_cast<float>(dpiX) / 96.0f;
  float y = static_cast<float>(dpiY) / 96.0f;
  // The later cast drops the fraction: 110 dpi gives about 114.58 and is returned as 114.
  double percent = static_cast<double>(std::max(x, y)) * 100.0;
  // Converting a negative double to an unsigned type is undefined, so zero and anything below it
  // become 0 before the cast.
  return percent <= 0.0 ? 0 : static_cast<uint32_t>(percent);
}

// Size and scale are collected as name and text pairs and go out in one report. If neither is due,
// nothing is sent and the key is not saved.
void CTrayWnd::SendDisplayTelemetry() {
  try {
    ISettingsManager* store = GetSettingsStore();
    if (!store) return;
    CVelPtr<ISettingsManager> storeRef(store);
    CVelPtr<ISettingsKey> key;
    VELRESULT code = storeRef->CreateKey(kOptionsKey, key.Receive());
    if (VelFailed(code) || !key) {
      TRACE_ERROR(L"no key %ls for the display report (0x%08X)", kOptionsKey, code);
      return;
    }
    std::vector<std::wstring> names, texts;
    bool due = false;
    uint32_t oneTime = 0;
    bool sizeWanted;
    // A read that fails counts as a size never reported. The mark is set before the size is added,
    // and a mark that cannot be set drops the size, which would otherwise be sent again at every
    // call.
    if (VelFailed(key->GetDword(kOneTimeValue, &oneTime))) {
      TRACE_INFO(L"the screen size was never reported");
      code = key->SetDword(kOneTimeValue, 1);
      sizeWanted = VelSucceeded(code);
      if (!sizeWanted) TRACE_INFO(L"%ls not written (0x%08X): no size this time", kOneTimeValue, code);
    } else {
      // A stored 0 asks for the size as well; any other value holds it back.
      sizeWanted = oneTime == 0;
    }
    if (sizeWanted) {
      due = true;
      int width = GetSystemMetrics(SM_CXMAXIMIZED), height = GetSystemMetrics(SM_CYMAXIMIZED);
      TRACE_INFO(L"maximised window %d x %d", width, height);
      names.push_back(L"a");
      texts.push_back(std::to_wstring(width));
      names.push_back(L"b");
      texts.push_back(std::to_wstring(height));
    }
    // These values stand when no screen DC can be had, and the scale is then 100.
    int dpiX = 96, dpiY = 96;
    if (HDC screen = GetDC(nullptr)) {
      dpiX = GetDeviceCaps(screen, LOGPIXELSX);
      dpiY = GetDeviceCaps(screen, LOGPIXELSY);
      ReleaseDC(nullptr, screen);
    }
    uint32_t scale = DisplayScalePercent(dpiX, dpiY);
    uint32_t recorded = 0;
    // An unreadable scale is treated like a changed one. With 100 recorded and a screen at 144
    // dpi, the scale is 150, so "c" is sent with the text 150.
    if (VelFailed(key->GetDword(kScaleValue, &recorded)) || recorded != scale) {
      TRACE_INFO(L"DPI scale %u%% (recorded %u%%)", scale, recorded);
      code = key->SetDword(kScaleValue, scale);
      if (VelFailed(code)) {
        TRACE_INFO(L"%ls not written (0x%08X)", kScaleValue, code);
      } else {
        due = true;
        names.push_back(L"c");
        texts.push_back(std::to_wstring(scale));
      }
    }
    // What was reported is recorded only once the report went out; otherwise the next start reports it again.
    if (due && SendDisplayReport(names, texts)) {
      code = storeRef->SaveKey(key.Get());
      if (VelFailed(code)) TRACE_ERROR(L"the display report's record was not saved (0x%08X)", code);
    }
  } catch (...) {
    qx::CCaughtException caught;
    ostra::failure::FillFromCurrentException(caught, g_traceFileGuid, __FILE__, __LINE__);
  }
}

// Width and height travel under the same names as the one-time size. No record is kept, so two
// changes to the same resolution give two reports.
void CTrayWnd::OnDisplayChange(UINT, SIZE resolution) {
  try {
    TRACE_INFO(L"display changed to %ld x %ld", resolution.cx, resolution.cy);
    (void)SendDisplayReport({L"a", L"b"}, {std::to_wstring(resolution.cx), std::to_wstring(resolution.cy)});
  }
  CATCH_LOG()
}

// The lists run in parallel: names[i] belongs to texts[i]. True means that the reporter took the
// report, and SendDisplayTelemetry saves its record on that answer alone.
bool CTrayWnd::SendDisplayReport(const std::vector<std::wstring>& names, const std::vector<std::wstring>& texts) {
  if (!m_reporter) return false;
  if (names.size() > UINT32_MAX || names.size() != texts.size()) {
    TRACE_ERROR(L"a display report of %llu values is refused", static_cast<unsigned long long>(names.size()));
    return false;
  }
  // These pointers lead into the caller's strings, which stay alive and unchanged until Report
  // returns.
  std::vector<const wchar_t*> namePointers, textPointers;
  for (size_t i = 0; i < names.size(); ++i) {
    namePointers.push_back(names[i].c_str());
    textPointers.push_back(texts[i].c_str());
  }
  HRESULT hr = m_reporter->Report(kDisplayEvent, kDisplayCode, true, true, static_cast<uint32_t>(names.size()),
                                  namePointers.data(), textPointers.data());
  if (FAILED(hr)) {
    TRACE_ERROR(L"the display report was refused (0x%08lX)", static_cast<unsigned long>(hr));
    OSTRA_REPORT_ERROR_VALUES(nullptr, 0, hr, {0, 0, 1, 1});
    return false;
  }
  return true;
}
