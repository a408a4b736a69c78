// Shared state of the library's own sources.
#pragma once
#include <qxLib/qxLib.h>
#include <suite/SelfModule.h>

#include <string>

namespace qxlib {

using suite::SelfFolder;
using suite::SelfModule;

// A value of the library's configuration file "qxLib.ini" beside the library, section "paths".
std::wstring ConfigValue(const wchar_t* key, const wchar_t* fallback);
bool IsolationHive(std::wstring& hive, std::wstring& silo);

}  // namespace qxlib
