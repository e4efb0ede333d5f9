#include "toolkit/vre/StartupTimeline.h"

#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/StartupNeighbours.h"

namespace halvane {

namespace {

const char* const kEventNames[StartupMilestones::MAX_EVENT_ID] = {
    "process",
    "start",
    "main",
    "selectProfile",
    "afterProfileLocked",
    "startupCrashDetectionBegin",
    "startupCrashDetectionEnd",
    "firstPaint",
    "firstPaint2",
    "sessionRestoreInit",
    "sessionRestored",
    "createTopLevelWindow",
    "linkerInitialized",
    "librariesLoaded",
    "firstLoadURI",
    "quitApplication",
    "profileBeforeChange",
};

// Plain stores on the main thread; readers accept a slot that is still null.
TimeStamp sMilestones[StartupMilestones::MAX_EVENT_ID];

}  // namespace

const char* StartupMilestones::Describe(uint32_t aEvent) {
  return aEvent < MAX_EVENT_ID ? kEventNames[aEvent] : nullptr;
}

void StartupMilestones::Set(uint32_t aEvent, TimeStamp aStamp) {
  if (aEvent < MAX_EVENT_ID) sMilestones[aEvent] = aStamp;
}

void StartupMilestones::Mark(uint32_t aEvent) {
  // Profiler markers are added once the profiler exists; it never runs yet.
  (void)vre::GetStartupNeighbours().profilerIsRunning();
  Set(aEvent, TimeStamp::Now(true));
}

void StartupMilestones::MarkOnce(uint32_t aEvent) {
  if (aEvent < MAX_EVENT_ID && sMilestones[aEvent].IsNull()) Mark(aEvent);
}

void StartupMilestones::MarkOnce(uint32_t aEvent, TimeStamp aStamp) {
  // The first-paint metrics are set here once telemetry exists.
  if (aEvent < MAX_EVENT_ID && sMilestones[aEvent].IsNull()) Set(aEvent, aStamp);
}

int64_t StartupMilestones::ToWallClock(TimeStamp aStamp) {
  struct Origin {
    int64_t mWall;
    TimeStamp mMonotonic;
  };
  static const Origin sOrigin{KT_Now(), TimeStamp::Now(true)};
  const double seconds = BaseTimeDurationPlatformUtils::ToSeconds(sOrigin.mMonotonic - aStamp);
  return sOrigin.mWall - int64_t(seconds * 1e6);
}

TimeStamp StartupMilestones::Get(uint32_t aEvent) {
  return aEvent < MAX_EVENT_ID ? sMilestones[aEvent] : TimeStamp();
}

}  // namespace halvane

extern "C" uint32_t ModuleLoadInfoLayoutVersion() { return 2; }
