// Scripted content components (VelHtmlContent.h): their definitions by object id and the factory that serves them.
#pragma once
#include <VelHTML/VelHtmlContent.h>

#include "state.h"

namespace velhtml {

// The factory of a defined content; VELRESULT_NOTFOUND for an id nothing defines.
VELRESULT ServeContent(const _VELGUID& objectId, IComponentFactory** out);
// Back to the two sample definitions.
void ResetContents();

}  // namespace velhtml
