// The low online-backup-space alert, on a thread of its own.
#pragma once
#include <ComponentObject.h>

#include <qxLib/qxThread.h>

class CLowOLBUNotify : public ostra::CSingleTableObjectT<CLowOLBUNotify>, public qx::CWorkerThread {
 public:
  CLowOLBUNotify() = default;
  ~CLowOLBUNotify() override { WaitForEnd(INFINITE); }
};
