/*
 * Turns remote-task events into alerts on the screen and, for events that ask the owner, into a
 * reply for the service. OnEvent sorts the events: owner events go to ShowOwnerAlert, the others
 * to ShowProgressAlert, and both take their words from BuildAlertText. One current alert is held
 * at a time; a new one replaces and closes it, except that a progress bar is advanced in place.
 * The current alert, the progress mark and the switches are shared between the event, button and
 * request calls and are guarded by m_lock, while calls into an alert's methods are made with the
 * lock released, apart from the destructor's.
 */
#include "RmtTaskNotification.h"

#include "AlertCallback.h"

#include <Ostra/SafeStringLoader.h>
#include <failure/Failure.h>
#include <trace/OstraTrace.h>
#include <zulLib/ZUL_ProductUtils.h>

#include <cwchar>
#include <cwctype>
#include <memory>
#include <utility>

OSTRA_TRACE_FILE(0xa47c0e58, 0x6d12, 0x4b3f, 0x8e, 0x90, 0x2a, 0x5d, 0xf1, 0x74, 0xc6, 0x0b)

namespace {

constexpr uint32_t kUntitledTask = 107;
// Seconds the service is answered when the event names none and the owner did not act.
constexpr uint32_t kDefaultOwnerWait = 3600;

struct TaskTitle {
  uint32_t code;
  uint32_t title;
};
// Pairs of task code and title string id. The ids do not follow the order of the codes (1013 has
// 123, 1015 has 116), so a title cannot be computed from its code.
constexpr TaskTitle kTaskTitles[] = {
    {1006, 113}, {1009, 114}, {1012, 115}, {1013, 123}, {1014, 124}, {1015, 116},
    {1018, 117}, {1021, 118}, {1030, 119}, {1042, 120}, {1045, 121}, {1054, 122},
};

// Types 4 and 5 have no name here but are valid: they have rows in kMessages and become plain
// alerts. Type 1 is an owner event only when its owner-alert flag is set.
enum : uint32_t { kTypeOwnerOrProgress = 1, kTypeProgress = 2, kTypeOwner = 3 };

// Messages by type (1 to 5) and state (0, 2, 3); the owner alerts' buttons by state.
constexpr uint32_t kMessages[5][3] = {
    {2000, 2001, 2002}, {2007, 2008, 2009}, {2010, 2011, 2012}, {2013, 2014, 2015}, {2016, 2017, 2018}};
constexpr uint32_t kOwnerButtons[3] = {2003, 2004, 2005};
constexpr uint32_t kAskOwnerButton = 2006;

// State 1 and those above 3 have no message and give -1, which the caller must refuse before it
// indexes a table.
int StateColumn(uint32_t state) {
  switch (state) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return -1;
  }
}

// A missing or unreadable flag counts as false.
bool ReadBool(qx::IKeyValueCollection* event, uint32_t key) {
  bool value = false;
  return SUCCEEDED(GetCollectionBool(event, key, &value)) && value;
}

// An event without a type is no owner event; it goes on to BuildAlertText, which refuses it.
bool IsOwnerEvent(qx::IKeyValueCollection* event) {
  uint32_t type = 0;
  if (FAILED(GetCollectionU32(event, QX_RMT_KEY_TYPE, &type))) type = 0;
  return (type == kTypeOwnerOrProgress && ReadBool(event, QX_RMT_KEY_OWNER_ALERT)) || type == kTypeOwner;
}

// Work done as a percent of the work to do; more done than to do shows as done.
uint32_t ProgressPercent(uint64_t done, uint64_t total) {
  // The division is done in floating point, so large counts cannot overflow when multiplied by
  // 100. The fraction is cut: 199 of 200 is 99.5 and gives 99, so 100 appears only when all the
  // work is done.
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // Written as a negation so that a NaN, which fails every comparison, also gives 0 and never
  // reaches the cast.
  if (!(percent >= 0.0)) return 0;
  return percent >= 100.0 ? 100u : static_cast<uint32_t>(percent);
}

void TraceIfRefused(bool taken, const wchar_t* call) {
  if (!taken) TRACE_WARNING(L"the remote-task alert refused %ls", call);
}

// FormatMessageW allocates its buffer with LocalAlloc, so it has to be released by LocalFree and
// not by delete.
struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { LocalFree(text); }
};

}  // namespace

// Yields the title's text, not its id. Code 1013, for example, finds the row with 123 and loads
// that string. An exception on the way is returned as E_OUTOFMEMORY.
HRESULT TaskCodeToTitleId(uint32_t code, std::wstring& title) {
  try {
    for (const TaskTitle& row : kTaskTitles) {
      if (row.code != code) continue;
      RETURN_HR_IF_MSG(E_FAIL, !LoadStringSafe(title, row.title), L"no title %u for task %u", row.title, code);
      return S_OK;
    }
    TRACE_ERROR(L"task code %u has no title", code);
    return E_INVALIDARG;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT FormatTaskMessage(const std::wstring& message, const std::wstring& title, std::wstring& text) {
  // Every insert is checked before formatting, because FormatMessageW cannot know that the array
  // has one element: a "%2" would make it read past the end.
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] != L'%') continue;
    const wchar_t next = i + 1 < message.size() ? message[i + 1] : L'\0';
    const wchar_t after = i + 2 < message.size() ? message[i + 2] : L'\0';
    const bool escape = next != L'\0' && wcschr(L"%nrt0.! ", next) != nullptr;
    // "%10" would be insert ten, and "%1!u!" would print the title's pointer as a number, so "%1"
    // is accepted only without a digit or an exclamation mark after it. A lone "%" at the end is
    // refused too, as its next character reads as NUL.
    const bool title1 = next == L'1' && !iswdigit(after) && after != L'!';
    if (!escape && !title1) {
      TRACE_ERROR(L"the message \"%ls\" asks for an insert it is not given", message.c_str());
      return E_UNEXPECTED;
    }
    // Skips the character that belongs to this percent sign. In "%%1" the second "%" is thus not
    // taken for the start of an insert, and the text shows "%1".
    ++i;
  }
  const DWORD_PTR arguments[1] = {reinterpret_cast<DWORD_PTR>(title.c_str())};
  wchar_t* formatted = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last argument a plain array instead of
  // a va_list.
  DWORD chars = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                   FORMAT_MESSAGE_ALLOCATE_BUFFER,
                               message.c_str(), 0, 0, reinterpret_cast<LPWSTR>(&formatted), 0,
                               reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(formatted);
  // An empty result also has zero characters and is refused, so a success always carries text.
  if (!chars || !owned) {
    TRACE_ERROR(L"the message \"%ls\" was not formatted (%lu)", message.c_str(), GetLastError());
    return E_UNEXPECTED;
  }
  text.assign(owned.get(), chars);
  return S_OK;
}

HRESULT CRmtTaskNotification::BuildAlertText(qx::IKeyValueCollection* event, std::wstring& text,
                                             std::wstring& buttonText, uint32_t& state, uint32_t& type) {
  try {
    text.clear();
    buttonText.clear();
    // Neither value is valid, so a caller whose event is refused early cannot mistake them for a
    // real state and type.
    state = 0xFFFFFFFF;
    type = 0;
    if (!event) return E_INVALIDARG;
    std::wstring title;
    uint32_t task = 0;
    // A task code that is present must have a title, or the event is refused. The untitled string
    // serves only an event without a code, or one whose title loaded empty.
    if (SUCCEEDED(GetCollectionU32(event, QX_RMT_KEY_TASK, &task))) RETURN_IF_FAILED(TaskCodeToTitleId(task, title));
    if (title.empty() && !LoadStringSafe(title, kUntitledTask)) return E_UNEXPECTED;
    const bool ownerAlert = ReadBool(event, QX_RMT_KEY_OWNER_ALERT);
    RETURN_HR_IF_MSG(E_INVALIDARG,
                     FAILED(GetCollectionU32(event, QX_RMT_KEY_TYPE, &type)) ||
                         FAILED(GetCollectionU32(event, QX_RMT_KEY_STATE, &state)),
                     L"a remote-task event without its type or state");
    // Both range checks must pass before kMessages is indexed. Type 3 in state 2, for example,
    // reads row 2, column 1: message 2011.
    RETURN_HR_IF_MSG(E_INVALIDARG, type < 1 || type > 5, L"remote-task event type %u", type);
    const int column = StateColumn(state);
    RETURN_HR_IF_MSG(E_UNEXPECTED, column < 0, L"remote-task state %u", state);
    std::wstring message;
    RETURN_HR_IF(E_UNEXPECTED, !LoadStringSafe(message, kMessages[type - 1][column]));
    RETURN_IF_FAILED(FormatTaskMessage(message, title, text));
    // Only owner alerts get a button text; for the others it stays empty. Type 1 names its button
    // by state, so state 3 gives 2005, while type 3 has the same button 2006 in each state.
    if (type == kTypeOwnerOrProgress && ownerAlert)
      RETURN_HR_IF(E_UNEXPECTED, !LoadStringSafe(buttonText, kOwnerButtons[column]));
    else if (type == kTypeOwner)
      RETURN_HR_IF(E_UNEXPECTED, !LoadStringSafe(buttonText, kAskOwnerButton));
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

CRmtTaskNotification::~CRmtTaskNotification() {
  if (m_currentAlert) (void)m_currentAlert->Close();
}

VELRESULT CRmtTaskNotification::QueryObjectInterface(const _VELGUID& iid, void** out) {
  if (!out) return VELRESULT_INVALIDARG;
  // The three interfaces are separate bases with their own tables, so the pointer must be cast to
  // the one asked for before it is stored as void. The null id gets the same pointer as
  // IAlertActionCallback.
  IVelUnknown* answer = nullptr;
  if (IsSameVelGuid(iid, VELGUID_NULL) || IsSameVelGuid(iid, IID_IAlertActionCallback))
    answer = static_cast<IAlertActionCallback*>(this);
  else if (IsSameVelGuid(iid, IID_IRemoteTaskEventSink))
    answer = static_cast<IRemoteTaskEventSink*>(this);
  else if (IsSameVelGuid(iid, IID_IIpcCommandHandler))
    answer = static_cast<IIpcCommandHandler*>(this);
  *out = answer;
  // An unknown id has already set the caller's pointer to null, and no reference is added for it.
  if (!answer) return VELRESULT_NOINTERFACE;
  AddRefObject();
  return VELRESULT_OK;
}

// A dismissal or a time-out is not the owner acting: the task goes on waiting as the service was told.
bool CRmtTaskNotification::OnAction(uint64_t, uint32_t code, IAlert*) {
  try {
    if (code != kAlertActionCode) return true;
    {
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      // Recorded before the alert is closed, so ShowOwnerAlert can report the press whatever
      // happens to the closing.
      m_userActed = true;
    }
    CloseCurrentAlert();
    return true;
  }
  CATCH_RETURN(false)
}

HRESULT CRmtTaskNotification::OnEvent(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) {
  try {
    {
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      // Forgets a press that belonged to an earlier owner alert; otherwise it would be reported as
      // the answer to this event.
      m_userActed = false;
    }
    RETURN_HR_IF_MSG(E_POINTER, !event, L"a remote-task event without its collection");
    uint32_t number = 0;
    RETURN_HR_IF_MSG(E_INVALIDARG, FAILED(GetCollectionU32(event, QX_RMT_KEY_EVENT, &number)),
                     L"a remote-task event without its number");
    // Owner events are passed on before the alerts-off test because the service needs a reply even
    // when nothing is shown.
    if (IsOwnerEvent(event)) return ShowOwnerAlert(event, reply);
    {
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      if (m_alertsOff) {
        TRACE_INFO(L"remote-task event %u: alerts are off", number);
        return S_OK;
      }
    }
    return ShowProgressAlert(event);
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

HRESULT CRmtTaskNotification::ShowProgressAlert(qx::IKeyValueCollection* event) {
  std::wstring text, buttonText;
  uint32_t state = 0, type = 0;
  RETURN_IF_FAILED_MSG(BuildAlertText(event, text, buttonText, state, type), L"a remote-task event refused");
  // Type 1 arrives here only without its owner-alert flag. It is announced in state 0; its other
  // states succeed silently and leave the current alert alone.
  if (type == kTypeOwnerOrProgress) return state == 0 ? ShowNewAlert(text, type, false, 0, false) : S_OK;
  if (type != kTypeProgress) return ShowNewAlert(text, type, false, 0, false);
  uint64_t total = 0, done = 0;
  // A bar needs state 0, both counts and a total that is not zero, which also keeps the percent
  // from dividing by zero. Without them the message is shown in bold and has no bar.
  const bool counted = state == 0 && SUCCEEDED(GetCollectionU64(event, QX_RMT_KEY_TOTAL, &total)) &&
                       SUCCEEDED(GetCollectionU64(event, QX_RMT_KEY_DONE, &done)) && total != 0;
  if (!counted) return ShowNewAlert(text, type, false, 0, true);
  const uint32_t percent = ProgressPercent(done, total);
  CVelPtr<IAlert> current;
  bool inPlace = false, advance = false;
  {
    // RaiseHighWater takes m_lock again inside this block, so the lock must allow its owning
    // thread to enter twice. The alert is copied to a local pointer so that it stays alive for the
    // call made after the lock is released.
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    // Only an alert with a progress bar is advanced; after a task's last alert the next task starts anew.
    if (m_currentKind == kTypeProgress && m_currentShowsProgress) {
      inPlace = true;
      current = m_currentAlert;
      advance = current && RaiseHighWater(percent);
    }
  }
  if (!inPlace) return ShowNewAlert(text, type, true, percent, false);
  // Only the bar moves; the text built for this event is not used. A percent at or below the mark
  // changes nothing and still succeeds.
  if (advance && !current->SetProgress(percent)) TRACE_WARNING(L"the progress alert refused %u %%", percent);
  return S_OK;
}

HRESULT CRmtTaskNotification::ShowNewAlert(const std::wstring& text, uint32_t type, bool withPercent,
                                           uint32_t percent, bool bold) {
  CVelPtr<IAlert> alert;
  if (FAILED(CreateObjectById(CLSID_Alert, IID_IAlert, alert.ReceiveVoid())) || !alert) return E_OUTOFMEMORY;
  // A refused option costs only part of the alert's look or behaviour, so it is traced and the
  // alert is shown anyway. ShowOwnerAlert is stricter.
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, true), L"option 7");
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_TOPMOST, true), L"option 0");
  if (withPercent) TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_PROGRESS, true), L"option 1");
  TraceIfRefused(alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true), L"option 4");
  const std::wstring shown = bold ? L"<b class=owner_progress>" + text + L"</b>" : text;
  TraceIfRefused(alert->SetText(shown.c_str()), L"its text");
  if (withPercent) {
    {
      // A new progress bar starts the mark again: a new task's progress shows from its first percent.
      qx::CScopedLock lock(m_lock, INFINITE, 0);
      m_highWater = 0;
      (void)RaiseHighWater(percent);
    }
    // Set whatever RaiseHighWater answered: a first value of 0 does not rise above the fresh mark,
    // yet the bar still needs it.
    TraceIfRefused(alert->SetProgress(percent), L"its progress");
  }
  // The alert becomes the current one before it is shown, which also closes the one it replaces.
  SwapCurrentAlert(alert.Get(), type, withPercent);
  HRESULT hr = alert->ShowEx(0, 0);
  TRACE_INFO(L"remote-task alert of type %u shown (0x%08lX)", type, static_cast<unsigned long>(hr));
  return S_OK;
}

HRESULT CRmtTaskNotification::ShowOwnerAlert(qx::IKeyValueCollection* event, qx::IKeyValueCollection** reply) {
  RETURN_HR_IF_MSG(E_INVALIDARG, !reply, L"an owner event without a reply");
  // From here the caller's pointer is null until the finished answer is put into it, so no failing
  // return leaves an old reply behind.
  CVelPtr<qx::IKeyValueCollection>::Adopt(std::exchange(*reply, nullptr));
  bool show = false;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    show = !m_alertsOff && m_ownerAlertsOn;
  }
  HRESULT result = S_OK;
  if (show) {
    std::wstring text, buttonText;
    uint32_t state = 0, type = 0;
    result = BuildAlertText(event, text, buttonText, state, type);
    RETURN_IF_FAILED_MSG(result, L"an owner event refused");
    CVelPtr<IAlert> alert;
    if (FAILED(CreateObjectById(CLSID_Alert, IID_IAlert, alert.ReceiveVoid())) || !alert) return E_OUTOFMEMORY;
    // All of these steps have to succeed, since an owner alert without its button or text could
    // not be answered. The chain stops at the first refusal, and the previous alert then stays in
    // place.
    const bool configured = alert->SetOption(QX_ALERT_OPTION_CLICK_DISMISSES, false) &&
                            alert->SetOption(QX_ALERT_OPTION_TOPMOST, true) &&
                            alert->SetOption(QX_ALERT_OPTION_NOTIFICATION_AREA, true) &&
                            alert->SetOption(QX_ALERT_OPTION_ACTION, true) &&
                            alert->AddAction(kAlertActionCode, buttonText.c_str(), GetInterface()) &&
                            alert->SetText(text.c_str());
    RETURN_HR_IF_MSG(E_FAIL, !configured, L"the owner alert was refused");
    // Must come before ShowEx: a press of the button closes whatever alert is current, which would
    // otherwise still be the previous one.
    SwapCurrentAlert(alert.Get(), type, false);
    HRESULT hr = alert->ShowEx(0, 0);
    TRACE_INFO(L"owner alert shown (0x%08lX)", static_cast<unsigned long>(hr));
  }
  bool acted = false;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    acted = m_userActed;
  }
  // The reply is 0 when the owner acted. Otherwise it repeats the number the event carried under
  // the same key, or 3600 when there was none. With the alerts off the block above is skipped and
  // a reply is still made.
  uint32_t value = 0;
  if (!acted && FAILED(GetCollectionU32(event, QX_RMT_KEY_REPLY, &value))) value = kDefaultOwnerWait;
  CVelPtr<qx::IKeyValueCollection> answer;
  if (FAILED(NewKeyValueCollection(answer.Receive())) || !answer ||
      FAILED(SetCollectionU32(answer.Get(), QX_RMT_KEY_REPLY, value)))
    return E_OUTOFMEMORY;
  *reply = answer.Detach();
  return result;
}

HRESULT CRmtTaskNotification::Invoke(uint32_t, const wchar_t* text, IVelUnknown* request, IVelUnknown*) {
  try {
    // Requests are told apart by their text, ignoring case; any other text is not for this handler
    // and succeeds without effect.
    if (!text || _wcsicmp(text, kRmtRequestAlertsOffText) != 0) return S_OK;
    CVelPtr<qx::IKeyValueCollection> values;
    if (!request || VelFailed(request->QueryInterface(qx::IID_IKeyValueCollection, values.ReceiveVoid())) || !values) {
      TRACE_ERROR(L"the alerts-off request came without its collection");
      return E_INVALIDARG;
    }
    bool off = false;
    RETURN_HR_IF_MSG(HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
                     FAILED(GetCollectionBool(values.Get(), QX_RMT_REQUEST_KEY_ALERTS_OFF, &off)),
                     L"the alerts-off request without its value");
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    // Affects later events only: an alert already on the screen stays.
    m_alertsOff = off;
    TRACE_INFO(L"remote-task alerts %ls", off ? L"off" : L"on");
    return S_OK;
  }
  CATCH_RETURN(E_OUTOFMEMORY)
}

// The alert calls are made outside the lock: the alert component may be calling OnAction meanwhile.
void CRmtTaskNotification::CloseCurrentAlert() {
  CVelPtr<IAlert> current;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    // Moving the pointer out under the lock leaves the member empty, so two calls at once cannot
    // both close the same alert.
    current = std::move(m_currentAlert);
  }
  if (current) (void)current->Close();
}

void CRmtTaskNotification::SwapCurrentAlert(IAlert* alert, uint32_t type, bool showsProgress) {
  CVelPtr<IAlert> previous;
  {
    qx::CScopedLock lock(m_lock, INFINITE, 0);
    // The alert, its type and its progress flag change under one lock; ShowProgressAlert would
    // otherwise see the flag of one alert with the pointer of another.
    previous = std::exchange(m_currentAlert, CVelPtr<IAlert>(alert));
    m_currentKind = type;
    m_currentShowsProgress = showsProgress;
  }
  if (previous) (void)previous->Close();
}

bool CRmtTaskNotification::RaiseHighWater(uint32_t percent) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  // The bar never moves backwards or repeats itself: with the mark at 40, both 35 and 40 are
  // ignored and 41 is taken.
  if (percent <= m_highWater) return false;
  m_highWater = percent;
  return true;
}

void CRmtTaskNotification::SetOwnerAlertsOn(bool on) {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  m_ownerAlertsOn = on;
}

bool CRmtTaskNotification::OwnerAlertsOn() {
  qx::CScopedLock lock(m_lock, INFINITE, 0);
  return m_ownerAlertsOn;
}
