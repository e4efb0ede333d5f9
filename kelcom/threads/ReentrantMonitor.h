// A monitor that its owning thread may enter again: Wait gives up every level until notified and
// restores them. ReentrantMonitorAutoEnter holds it for a scope.
#ifndef KELCOM_THREADS_REENTRANTMONITOR_H_
#define KELCOM_THREADS_REENTRANTMONITOR_H_

#include "platform/wardlock3/kerntime.h"

namespace halvane {

class ReentrantMonitor {
 public:
  // The name is for diagnostics only and is not kept.
  explicit ReentrantMonitor(const char* aName);
  ~ReentrantMonitor();
  ReentrantMonitor(const ReentrantMonitor&) = delete;
  ReentrantMonitor& operator=(const ReentrantMonitor&) = delete;

  void Enter() { KT_EnterMonitor(mReentrantMonitor); }
  void Exit() { KT_ExitMonitor(mReentrantMonitor); }
  // Waits without a time limit; callers re-check their condition after it returns.
  void Wait();
  void NotifyAll() { KT_NotifyAll(mReentrantMonitor); }

 private:
  KTMonitor* mReentrantMonitor;
};

class ReentrantMonitorAutoEnter {
 public:
  explicit ReentrantMonitorAutoEnter(ReentrantMonitor& aMonitor) : mMonitor(aMonitor) {
    mMonitor.Enter();
  }
  ~ReentrantMonitorAutoEnter() { mMonitor.Exit(); }
  ReentrantMonitorAutoEnter(const ReentrantMonitorAutoEnter&) = delete;
  ReentrantMonitorAutoEnter& operator=(const ReentrantMonitorAutoEnter&) = delete;

  void Wait() { mMonitor.Wait(); }
  void NotifyAll() { mMonitor.NotifyAll(); }

 private:
  ReentrantMonitor& mMonitor;
};

}  // namespace halvane

#endif  // KELCOM_THREADS_REENTRANTMONITOR_H_
