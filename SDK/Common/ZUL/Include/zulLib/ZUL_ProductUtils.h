// Service-client utilities: the translation between component-model codes and HRESULTs.
#pragma once
#include <qxLib/qxComponent.h>

// One table searched from the top in both directions: the first match wins. An unlisted failure code gives
// E_FAIL and any other code S_OK; an unlisted HRESULT gives 0x8001FFFF. Failures are traced.
HRESULT MapResultToHResult(VELRESULT code);
VELRESULT MapHResultToResult(HRESULT hr);
