/*
 * Turns bursts of activity into one delayed gather on a single shared instance. Pokes count only
 * after StartDelayed; enough of them close together arm a timer, whose firing goes through Notify
 * into GatherReports. A direct gather takes the same route and cancels a waiting timer, so both
 * kinds set the time from which later pokes are spaced.
 */
#include "kelcom/lifecycle/MemoryTelemetry.h"

#include "kelcom/lifecycle/AppShutdown.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

uint64_t MonotonicMs() { return KT_IntervalToMicroseconds(KT_IntervalNow()) / 1000; }
bqresult NoRecorder(bqIRunnable*) { return BQ_ERROR_NOT_IMPLEMENTED; }

constinit Seam<MemoryTelemetryHooks> sTelemetrySeam({
    .nowMs = MonotonicMs,
    .gatherReports = NoRecorder,
});

bqCOMPtr<MemoryTelemetry> sInstance;

}  // namespace

Seam<MemoryTelemetryHooks>& MemoryTelemetrySeam() { return sTelemetrySeam; }

BQ_IMPL_ISUPPORTS(MemoryTelemetry, bqITimerCallback)

bqCOMPtr<MemoryTelemetry> MemoryTelemetry::Get() {
  if (!sInstance) {
    sInstance = new MemoryTelemetry();
    ClearOnShutdown(&sInstance, ShutdownPhase::KelcomShutdownFinal);
  }
  return sInstance;
}

bqCOMPtr<MemoryTelemetry> MemoryTelemetry::GetIfExists() { return sInstance; }

void MemoryTelemetry::StartDelayed() {
  mCanRun = true;
  Poke();
}

void MemoryTelemetry::Poke() {
  if (!mCanRun) return;
  const uint64_t now = GetMemoryTelemetryHooks().nowMs();
  while (!mPokes.empty() && mPokes.front() + kPokeWindowMs < now) {
    mPokes.pop_front();
  }
  // Pokes this soon after a gather are dropped, not saved up for later.
  if (mGathered && now - mLastGatherMs < kMinGatherIntervalMs) return;
  mPokes.push_back(now);
  if (mPokes.size() < kPokesToGather) return;
  mPokes.clear();
  mLastScheduleMs = now;
  // A gather already waiting serves this burst too; the cleared queue makes the next burst count
  // from zero.
  if (mTimer) return;
  uint64_t delay = kMaxDelayMs;
  if (mGathered) {
    const uint64_t since = now - mLastGatherMs;
    // A gather 15000 ms ago gives 45000; one 55000 ms ago gives 5000, raised to 10000 below.
    delay = since >= kMaxDelayMs ? 0 : kMaxDelayMs - since;
    if (delay < kMinGatherIntervalMs) delay = kMinGatherIntervalMs;
  }
  bqCOMPtr<bqITimer> timer;
  if (BQ_SUCCEEDED(CreateTimerWithCallback(this, uint32_t(delay), kTimerTypeIdle, nullptr,
                                           getter_AddRefs(timer)))) {
    mTimer = timer;
  }
}

bqresult MemoryTelemetry::GatherReports(bqIRunnable* aCallback) {
  mLastGatherMs = GetMemoryTelemetryHooks().nowMs();
  mGathered = true;
  if (mTimer) {
    (void)mTimer->Cancel();  // replaced by this gather
    mTimer = nullptr;
  }
  return GetMemoryTelemetryHooks().gatherReports(aCallback);
}

bqresult MemoryTelemetry::Notify(bqITimer*) {
  // Dropped first, so GatherReports does not cancel the timer that is firing.
  mTimer = nullptr;
  return GatherReports(nullptr);
}

void MemoryTelemetry::Shutdown() {
  if (mTimer) {
    (void)mTimer->Cancel();  // a cancelled timer only drops its posted firing
    mTimer = nullptr;
  }
  // Kept last, since this may release the last reference to the object itself.
  sInstance = nullptr;
}

}  // namespace halvane
