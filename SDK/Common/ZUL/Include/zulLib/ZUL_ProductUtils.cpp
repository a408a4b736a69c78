#include "ZUL_ProductUtils.h"

#include <trace/OstraTrace.h>

OSTRA_TRACE_FILE(0x4a9c03e1, 0x57b2, 0x4d6a, 0x91, 0x0e, 0x8b, 0x23, 0x6f, 0xd4, 0x15, 0xc7)

namespace {

struct ResultRow {
  uint32_t hr;
  VELRESULT code;
};

// The order matters: 0x80010203 maps to E_INVALIDARG before E_POINTER is reached, and 0x80028CA0 maps to
// 0x80000208 before its second row.
constexpr ResultRow kResultTable[] = {
    {0x00000000, 0x00010000}, {0x80004005, 0x8001FFFF}, {0x80070057, 0x80010203}, {0x80004002, 0x80010200},
    {0x8007000E, 0x80010201}, {0x80004001, 0x80010202}, {0x80070005, 0x80010204}, {0x80070003, 0x80010300},
    {0x8007007F, 0x80010302}, {0x8007000B, 0x80010303}, {0x00000001, 0x00010001}, {0x80070490, 0x80000100},
    {0x8007007A, 0x80000200}, {0x8007054F, 0x80000202}, {0x800401F0, 0x80000203}, {0x80010110, 0x80000204},
    {0x800706F8, 0x80000206}, {0x80004011, 0x80000207}, {0x80028CA0, 0x80000208}, {0x80070020, 0x8000020D},
    {0x80070070, 0x8000020C}, {0x80070570, 0x8000020F}, {0x80071A90, 0x80000213}, {0x80004003, 0x80010203},
    {0x8000FFFF, 0x80000205}, {0x80028CA0, 0x80000201},
};

}  // namespace

HRESULT MapResultToHResult(VELRESULT code) {
  if (VelFailed(code)) TRACE_ERROR(L"component-model failure 0x%08X", code);
  for (const auto& row : kResultTable)
    if (row.code == code) return static_cast<HRESULT>(row.hr);
  return VelFailed(code) ? E_FAIL : S_OK;
}

VELRESULT MapHResultToResult(HRESULT hr) {
  if (FAILED(hr)) TRACE_ERROR(L"failure 0x%08lX", static_cast<unsigned long>(hr));
  for (const auto& row : kResultTable)
    if (row.hr == static_cast<uint32_t>(hr)) return row.code;
  return VELRESULT_FAIL;
}
