// Makes sure a child that should end does end. EnsureProcessTerminated takes over a process
// handle on a thread with a MessageLoop: without force the child is left to end by itself and is
// reaped when it does; if it is still running when that loop is destroyed, the shutdown wait
// budget (20,000 ms for all children together) bounds the wait, after which a hung child is
// broken into so that it crashes with a report, and is then waited for without limit. With force
// the child is killed (exit code 2) if it has not ended 2,000 ms later.
#ifndef IPC_DUVUROVA_SRC_COMMON_PROCESSWATCHER_H_
#define IPC_DUVUROVA_SRC_COMMON_PROCESSWATCHER_H_

#include <stdint.h>

#include "platform/win/wintypes.h"

class ProcessWatcher {
 public:
  static void EnsureProcessTerminated(HANDLE aProcess, bool aForce);

  // The shutdown wait budget left, in milliseconds.
  static uint32_t ShutdownBudgetForTesting();
  static void SetShutdownBudgetForTesting(uint32_t aMilliseconds);
};

#endif  // IPC_DUVUROVA_SRC_COMMON_PROCESSWATCHER_H_
