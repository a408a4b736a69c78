// The suite's force-load service as the user interface asks it: whether it would load the suite now, and the
// request to do so for this process. A silo installation of the product has no such service: the helpers do
// nothing there.
#pragma once
#include <windows.h>

#include <string>

// True when the product key's "ProductSilo" holds a text.
[[nodiscard]] bool IsProductSilo();
// The file name of this process's executable, however long its path.
[[nodiscard]] bool GetProcessExeName(std::wstring& name);
// Whether force-load is on; true also when the service cannot be asked.
[[nodiscard]] bool QueryForceLoad();
// The service's answer; HRESULT_FROM_WIN32(ERROR_INVALID_STATE) in a silo installation, E_UNEXPECTED without the
// broker, CO_E_CLASS_CREATE_FAILED when the service's object cannot be had.
[[nodiscard]] HRESULT RequestForceLoad();
