#include "Input.h"

CInput::CInput()
    : m_showSearchEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_peekEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// The thread ends before the events it waits on are closed.
CInput::~CInput() { WaitForEnd(INFINITE); }

// The search window comes with the watcher's start; until then there is nobody to tell.
bool CInput::SetSearchLaunchSource(uint32_t) { return false; }

HRESULT CInput::Start(HINSTANCE, HWND) { return S_OK; }

void CInput::ApplySearchHotkeyConfig(uint32_t) {}

void CInput::ApplyPeekHotkeyConfig(uint32_t) {}
