#include "kelcom/tasks/TimerThreadHooks.h"

#include <stdlib.h>

#include "platform/hlvglue/BaseProfiler.h"

namespace halvane {

namespace {

// No telemetry service in this build: the samples have nowhere to go.
void NoTelemetry(uint32_t, const uint32_t*, uint32_t) {}
// The C library's generator, as the other chaos-mode perturbations use it.
uint32_t LibcRandomBelow(uint32_t aBound) { return uint32_t(rand()) % aBound; }
int32_t HlvglueThreadId() { return baseprofiler::profiler_current_thread_id(); }
bool NoMarkersWanted() { return false; }
void NoMarker(const TimerThreadMarker&) {}

constinit Seam<TimerThreadHooks> sTimerThreadSeam({
    .accumulateDistribution = NoTelemetry,
    .chaosRandomBelow = LibcRandomBelow,
    .profilerThreadId = HlvglueThreadId,
    .timerMarkersWanted = NoMarkersWanted,
    .addMarker = NoMarker,
});

}  // namespace

Seam<TimerThreadHooks>& TimerThreadSeam() { return sTimerThreadSeam; }

}  // namespace halvane
