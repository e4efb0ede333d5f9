// Memory pressure reported from any thread reaches observers on the main thread: watchers set a
// pending state, and the main thread turns it into "memory-pressure" and "memory-pressure-stop"
// notifications at the start of its next turn.
#ifndef KELCOM_THREADS_MEMORYPRESSURE_H_
#define KELCOM_THREADS_MEMORYPRESSURE_H_

#include <stdint.h>

namespace halvane {

class bqThread;

enum class MemoryPressureState : int32_t { None = 0, LowMemory = 1, NoPressure = 2 };

// Any thread. A stop never replaces pending pressure; other values than the three are ignored.
void SetPendingMemoryPressure(int32_t aState);
inline void SetPendingMemoryPressure(MemoryPressureState aState) {
  SetPendingMemoryPressure(static_cast<int32_t>(aState));
}

// Main thread, at the start of each turn of its loop.
void MainThreadPreTurn(bqThread* aMainThread);

namespace detail {
void ResetMemoryPressureForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_THREADS_MEMORYPRESSURE_H_
