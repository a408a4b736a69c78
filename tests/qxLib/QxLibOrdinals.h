// The ordinals of qxLib.dll that the tests call in laid-out copies, where no import library reaches.
#pragma once
#include <windows.h>

namespace suite_test {

constexpr WORD kOrdinalGetRuntimeFolder = 72;
constexpr WORD kOrdinalCreateLibraryInstance = 120;
constexpr WORD kOrdinalGetObjectBroker = 121;
constexpr WORD kOrdinalCreateKeyValueCollection = 200;

}  // namespace suite_test
