#include "kelcom/threads/MemoryPressure.h"

#include <atomic>

#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThread.h"

namespace halvane {

namespace {

std::atomic<int32_t> sPendingState{0};
// Main thread only: between a "low-memory" notification and the following stop.
bool sInLowMemory = false;

}  // namespace

void SetPendingMemoryPressure(int32_t aState) {
  switch (aState) {
    case 0:
    case 1:
      sPendingState.store(aState);
      break;
    case 2: {
      int32_t expected = 0;
      sPendingState.compare_exchange_strong(expected, 2);
      break;
    }
    default:
      break;
  }
}

void MainThreadPreTurn(bqThread* aMainThread) {
  if (aMainThread->HasShutdownContext()) {
    return;
  }
  const int32_t pending = sPendingState.exchange(0);
  if (pending == 0) {
    return;
  }
  auto notify = GetThreadsServiceHooks().notifyObservers;
  // Without an observer service the pressure is dropped and the low-memory state stays as it is.
  if (notify == ThreadsServiceSeam().Defaults().notifyObservers) {
    return;
  }
  if (pending == 1) {
    if (sInLowMemory) {
      notify("memory-pressure", u"low-memory-ongoing");
    } else {
      sInLowMemory = true;
      notify("memory-pressure", u"low-memory");
    }
  } else if (pending == 2 && sInLowMemory) {
    sInLowMemory = false;
    notify("memory-pressure-stop", nullptr);
  }
}

namespace detail {
void ResetMemoryPressureForTesting() {
  sPendingState.store(0);
  sInLowMemory = false;
}
}  // namespace detail

}  // namespace halvane
