// The button of popup alerts 181 and 183: opens the suite's updater, or says in a message box why it cannot.
#pragma once
#include "AlertCallback.h"

class CRevantoLinkCallback : public CAlertCallbackObject<CRevantoLinkCallback> {
 public:
  CRevantoLinkCallback() = default;
  ~CRevantoLinkCallback() = default;

  // True when the updater's page was asked for. Only the button acts: a dismissal or a time-out opens nothing.
  bool OnAction(uint64_t value, uint32_t code, IAlert* alert) override;
};
