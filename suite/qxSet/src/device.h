// The service's device name "\\.\qxSet_<silo>": published while the service runs, for every process of the prefix.
#pragma once
#include <qxLib/qxComponent.h>

#include <string>

namespace qxset {

// 1..64 of the characters a silo id is made of (letters, digits, "{}-_."), so that the name is a file name too.
bool IsValidSilo(const wchar_t* silo);
VELRESULT PublishDevice(const std::wstring& silo, const std::wstring& storeFile);
// VELRESULT_FALSE when the name was not published.
VELRESULT WithdrawDevice(const std::wstring& silo);

}  // namespace qxset
