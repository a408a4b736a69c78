/*
 * Keeps queued answers, injected failures and the list of open boxes behind one mutex, and turns
 * button sets into answer codes and codes into labels. Each CState method defined here takes the
 * lock itself, so none may be called with it held. Answers are used up in the order they were
 * queued, while the open boxes are looked up from the newest end. The switch for real windows is
 * an atomic and needs no lock.
 */
#include "state.h"

#include <suite/Singleton.h>

#include <algorithm>

namespace qxmsgbox {

std::atomic<uint32_t> g_liveObjects{0};

CState& State() { return suite::LeakySingleton<CState>(); }

std::vector<uint32_t> ButtonsOf(uint32_t buttonSet) {
  switch (buttonSet) {
    case QX_MSGBOX_SET_OK: return {QX_MSGBOX_OK};
    case QX_MSGBOX_SET_CANCEL_TRY_CONTINUE: return {QX_MSGBOX_CANCEL, QX_MSGBOX_TRY_AGAIN, QX_MSGBOX_CONTINUE};
    case QX_MSGBOX_SET_OK_CANCEL: return {QX_MSGBOX_OK, QX_MSGBOX_CANCEL};
    case QX_MSGBOX_SET_RETRY_CANCEL: return {QX_MSGBOX_RETRY, QX_MSGBOX_CANCEL};
    case QX_MSGBOX_SET_YES_NO: return {QX_MSGBOX_YES, QX_MSGBOX_NO};
    case QX_MSGBOX_SET_YES_NO_CANCEL: return {QX_MSGBOX_YES, QX_MSGBOX_NO, QX_MSGBOX_CANCEL};
    default: return {};
  }
}

const wchar_t* ButtonText(uint32_t code) {
  switch (code) {
    case QX_MSGBOX_OK: return L"OK";
    case QX_MSGBOX_CANCEL: return L"Cancel";
    case QX_MSGBOX_TRY_AGAIN: return L"Try Again";
    case QX_MSGBOX_CONTINUE: return L"Continue";
    case QX_MSGBOX_RETRY: return L"Retry";
    case QX_MSGBOX_YES: return L"Yes";
    case QX_MSGBOX_NO: return L"No";
    default: return L"?";
  }
}

bool CState::Fails(uint32_t position) {
  std::lock_guard<std::mutex> guard(m_lock);
  // There are 54 flags, 0 to 53; a larger position answers false instead of reading past the
  // array.
  return position <= kShowPosition && m_failures[position];
}

void CState::SetFailure(uint32_t position, bool fail) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (position <= kShowPosition) m_failures[position] = fail;
}

uint32_t CState::NextAnswer(const BoxSetup& box) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_answers.empty()) return box.defaultButton;
  uint32_t code = m_answers.front();
  m_answers.pop_front();
  return code;
}

void CState::QueueAnswer(uint32_t code) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_answers.push_back(code);
}

void CState::AddOpenWindow(HWND window) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_open.push_back(window);
}

void CState::RemoveOpenWindow(HWND window) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Removal is by value because boxes on different threads can close in another order than they
  // opened.
  m_open.erase(std::remove(m_open.begin(), m_open.end(), window), m_open.end());
}

HWND CState::NewestOpenWindow() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_open.empty() ? nullptr : m_open.back();
}

// The list of open windows is left alone: a box on screen keeps running its loop and takes itself
// off the list when it ends.
void CState::Reset() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.clear();
    std::fill(std::begin(m_failures), std::end(m_failures), false);
  }
  m_windows.store(false);
  log.Clear();
}

}  // namespace qxmsgbox
