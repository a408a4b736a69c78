#include "TrayIconState.h"

#include "TrayIcons.h"

#include <atl/atlbase.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>

#include <algorithm>
#include <cwchar>

OSTRA_TRACE_FILE(0x9c2e4a71, 0x3b58, 0x4d0f, 0x8e, 0x16, 0xa5, 0x7d, 0x20, 0xc9, 0x4f, 0x63)

namespace {

// One row of groups: by status 0, 2, 3, any other, and the attention flag.
struct IconRow {
  uint32_t protectedId, warningId, unknownId, atRiskId, attentionId;
};

constexpr IconRow Same(uint32_t id) { return {id, id, id, id, id}; }

constexpr IconRow kNormal = {IDI_TRAY_PROTECTED, IDI_TRAY_WARNING, IDI_TRAY_UNKNOWN, IDI_TRAY_AT_RISK,
                             IDI_TRAY_ATTENTION};
constexpr IconRow kNormalSilent = {IDI_TRAY_SILENT_PROTECTED, IDI_TRAY_SILENT_WARNING, IDI_TRAY_UNKNOWN,
                                   IDI_TRAY_SILENT_AT_RISK, IDI_TRAY_SILENT_ATTENTION};
constexpr IconRow kFex = {IDI_TRAY_FEX_PROTECTED, IDI_TRAY_FEX_WARNING, IDI_TRAY_FEX_UNKNOWN, IDI_TRAY_FEX_AT_RISK,
                          IDI_TRAY_FEX_ATTENTION};
constexpr IconRow kFexSilent = {IDI_TRAY_FEX_SILENT_PROTECTED, IDI_TRAY_FEX_SILENT_WARNING, IDI_TRAY_FEX_UNKNOWN,
                                IDI_TRAY_FEX_SILENT_AT_RISK, IDI_TRAY_FEX_SILENT_ATTENTION};
constexpr IconRow kFex2 = {IDI_TRAY_FEX2_PROTECTED, IDI_TRAY_FEX2_WARNING, IDI_TRAY_FEX2_UNKNOWN,
                           IDI_TRAY_FEX2_AT_RISK, IDI_TRAY_FEX2_ATTENTION};
constexpr IconRow kFex2Silent = {IDI_TRAY_FEX2_SILENT_PROTECTED, IDI_TRAY_FEX2_SILENT_WARNING, IDI_TRAY_FEX2_UNKNOWN,
                                 IDI_TRAY_FEX2_SILENT_AT_RISK, IDI_TRAY_FEX2_SILENT_ATTENTION};

const IconRow& RowOf(const TrayIconInputs& in) {
  static constexpr IconRow kUnavailable = Same(IDI_TRAY_PROTECTED);
  static constexpr IconRow kFexUnavailable = Same(IDI_TRAY_FEX_UNKNOWN);
  static constexpr IconRow kFex2Unavailable = Same(IDI_TRAY_FEX2_UNKNOWN);
  if (!in.fexMode) return !in.productStateAvailable ? kUnavailable : in.silentMode ? kNormalSilent : kNormal;
  if (!in.productStateAvailable) return in.fexSecondSet ? kFex2Unavailable : kFexUnavailable;
  if (in.fexSecondSet) return in.silentMode ? kFex2Silent : kFex2;
  return in.silentMode ? kFexSilent : kFex;
}

// A localized text: from the first resource module whose string table holds it non-empty.
HRESULT LoadText(UINT id, std::wstring& text) {
  wchar_t buffer[256];
  int chars = ATL::AtlLoadString(id, buffer, 256);
  if (chars <= 0) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  text.assign(buffer, static_cast<size_t>(chars));
  return S_OK;
}

}  // namespace

uint32_t SelectTrayIconId(const TrayIconInputs& in) {
  const IconRow& row = RowOf(in);
  if (in.attentionMain || (in.health != 0 && in.attentionProduct)) return row.attentionId;
  switch (in.health) {
    case 0:
      return row.protectedId;
    case 2:
      return row.warningId;
    case 3:
      return row.unknownId;
    default:
      return row.atRiskId;
  }
}

HRESULT ComputeInboxIconId(uint32_t count, uint32_t mode, bool silent, uint32_t* id) {
  RETURN_HR_IF(E_POINTER, !id);
  RETURN_HR_IF(E_INVALIDARG, count == 0);
  uint32_t group = IDI_TRAY_UNREAD_BASE + std::min(count, IDI_TRAY_UNREAD_MAX_COUNT);
  if (mode == 2) group += IDI_TRAY_UNREAD_SECOND_SET_OFFSET;
  if (silent) group += IDI_TRAY_UNREAD_SILENT_OFFSET;
  *id = group;
  return S_OK;
}

std::wstring FormatOneValue(const std::wstring& format, const wchar_t* kinds, const std::wstring& value) {
  std::wstring out;
  bool used = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != L'%') {
      out += format[i];
      continue;
    }
    size_t kind = i + 1;
    if (kind < format.size() && format[kind] == L'l') ++kind;
    const wchar_t letter = kind < format.size() ? format[kind] : L'\0';
    if (letter == L'%' && kind == i + 1) {
      out += L'%';
    } else if (letter != L'\0' && std::wcschr(kinds, letter) && !used) {
      out += value;
      used = true;
    } else {
      TRACE_WARNING(L"the text \"%ls\" is no format for its value: used as it is", format.c_str());
      return format;
    }
    i = kind;
  }
  return out;
}

std::wstring FormatCountText(const std::wstring& format, uint32_t count) {
  return FormatOneValue(format, L"du", std::to_wstring(count));
}

HRESULT FormatUnreadTip(uint32_t count, std::wstring& tip) {
  try {
    std::wstring text;
    const UINT id = count == 1 ? IDS_TRAY_ONE_UNREAD : IDS_TRAY_MANY_UNREAD;
    RETURN_IF_FAILED_MSG(LoadText(id, text), L"no text %u for the unread-message tip", id);
    tip = count == 1 ? text : FormatCountText(text, count);
    return S_OK;
  }
  CATCH_RETURN_COMMON(E_OUTOFMEMORY)
}

int TrayIconPixels(UINT dpiX, UINT dpiY, int screenWidth, int screenHeight) {
  int x = static_cast<int>(dpiX), y = static_cast<int>(dpiY);
  if (!(x == 96 && y == x)) {
    // A DPI far beyond what the screen's size carries would pick an icon the taskbar cannot hold.
    const int cap = MulDiv(std::max(screenWidth, screenHeight), 96, 800);
    x = std::min(x, cap);
    y = std::min(y, cap);
  }
  int size = MulDiv(16, x, 96);
  // The tray's sizes: steps of 4 up to 24, of 16 above.
  return size - size % (size > 24 ? 16 : 4);
}

const GUID* TrayIconGuid(uint32_t productType) {
  static constexpr GUID kTypes1_6_7 = {0x3B3005DC, 0x604E, 0x4986, {0x8E, 0x5B, 0x94, 0x8A, 0x8D, 0x48, 0xA8, 0x72}};
  static constexpr GUID kTypes2_4 = {0x91AFD4FA, 0x7CDA, 0x4E51, {0xAE, 0xB3, 0x22, 0x90, 0x5E, 0x3E, 0x13, 0x85}};
  static constexpr GUID kTypes3_5_8 = {0x1D43F878, 0xD02A, 0x4FBC, {0xA9, 0x32, 0xEF, 0xF3, 0xB5, 0x41, 0x51, 0xEC}};
  static constexpr GUID kTypes1701 = {0xD582722B, 0xFB3B, 0x492F, {0x87, 0x88, 0xAE, 0x65, 0xF7, 0x87, 0x6D, 0xAC}};
  switch (productType) {
    case 1:
    case 6:
    case 7:
      return &kTypes1_6_7;
    case 2:
    case 4:
      return &kTypes2_4;
    case 3:
    case 5:
    case 8:
      return &kTypes3_5_8;
    case 1701:
    case 1702:
    case 1703:
      return &kTypes1701;
    default:
      return nullptr;
  }
}
