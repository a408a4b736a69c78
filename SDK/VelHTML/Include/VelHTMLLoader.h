// The HTML framework's objects, created from its library file VELHTML.DLL in "%INSTALLDIR64%" through a library
// instance (verified first): the root, the application object and the view. The module never links against the
// framework.
#pragma once
#include <VelHTML/VelHTML.h>
#include <zulLib/ZUL_VelPtr.h>

// The framework library's full path into `buffer`, whose capacity in UTF-16 units `size` gives; false when the
// folder cannot be expanded or the path does not fit.
[[nodiscard]] bool GetVelHTMLPath(wchar_t* buffer, DWORD* size);

// Each releases what `out` held, then creates its object into it: 0x80010300 when the library's path cannot be
// had, 0x80010203 without an instance or `out`, 0x80010201 when memory runs out, else the instance's code.
[[nodiscard]] VELRESULT LoadVelHTML(IComponentHost* instance, IHtmlFramework** out);
[[nodiscard]] VELRESULT LoadVelHTMLApplication(IComponentHost* instance, IHtmlApplication** out);
[[nodiscard]] VELRESULT LoadVelHTMLView(IComponentHost* instance, IHtmlView** out);

// The root into `root` only while it holds none: a held root is kept (0x00010000), so that one root serves
// every show of its holder.
[[nodiscard]] VELRESULT LoadVelHTMLOnce(IComponentHost* instance, CVelPtr<IHtmlFramework>& root);
