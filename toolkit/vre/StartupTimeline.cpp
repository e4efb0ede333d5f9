#include "toolkit/vre/StartupTimeline.h"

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

TimeStamp StartupMilestones::Get(uint32_t aEvent) {
  return aEvent < MAX_EVENT_ID ? sMilestones[aEvent] : TimeStamp();
}

}  // namespace halvane
