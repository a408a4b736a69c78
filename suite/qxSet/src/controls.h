// The state that tests and the demo set and read: interfaces offered, injected failures, the call log.
#pragma once
#include <qxSet/qxSettings.h>

#include <atomic>
#include <string>

namespace qxset {

// Live objects of the library, for GetObjectCount.
extern std::atomic<uint32_t> g_liveObjects;

uint32_t Interfaces();
bool Offers(uint32_t bit);
// The injected failure of the operation on this path (0: none).
VELRESULT InjectedFailure(uint32_t operation, const std::wstring& path);
VELRESULT Logged(uint32_t operation, VELRESULT result, const std::wstring& path, const wchar_t* name = nullptr);
// The byte count of a pending write crash, taken once.
bool TakeWriteCrash(uint32_t& bytes);
void ResetControls();

}  // namespace qxset
