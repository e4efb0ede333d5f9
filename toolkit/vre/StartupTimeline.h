// The start-up timeline: one monotonic time stamp per named start-up or shutdown event, recorded
// by the launcher (through the bootstrap object), the engine main and the services after it.
#ifndef TOOLKIT_VRE_STARTUPTIMELINE_H_
#define TOOLKIT_VRE_STARTUPTIMELINE_H_

#include <stdint.h>

#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

class StartupMilestones {
 public:
  enum Event : uint32_t {
    PROCESS = 0,
    START = 1,
    MAIN = 2,
    SELECT_PROFILE = 3,
    AFTER_PROFILE_LOCKED = 4,
    STARTUP_CRASH_DETECTION_BEGIN = 5,
    STARTUP_CRASH_DETECTION_END = 6,
    FIRST_PAINT = 7,
    FIRST_PAINT2 = 8,
    SESSION_RESTORE_INIT = 9,
    SESSION_RESTORED = 10,
    CREATE_TOP_LEVEL_WINDOW = 11,
    LINKER_INITIALIZED = 12,
    LIBRARIES_LOADED = 13,
    FIRST_LOAD_URI = 14,
    QUIT_APPLICATION = 15,
    PROFILE_BEFORE_CHANGE = 16,
    MAX_EVENT_ID = 17,
  };

  // The event's name, as profiler markers and script see it; null past the table.
  static const char* Describe(uint32_t aEvent);
  // Stores aStamp for the event, replacing an earlier one; an unknown event is ignored.
  static void Set(uint32_t aEvent, TimeStamp aStamp);
  // Stores the current time (and marks it for the profiler when that runs).
  static void Mark(uint32_t aEvent);
  // Store the current time, or aStamp, only when the event has none yet.
  static void MarkOnce(uint32_t aEvent);
  static void MarkOnce(uint32_t aEvent, TimeStamp aStamp);
  // The stamp as microseconds since 1970, against the wall clock of the first call.
  static int64_t ToWallClock(TimeStamp aStamp);
  // The stamp of the event; null when it was not recorded.
  static TimeStamp Get(uint32_t aEvent);
};

}  // namespace halvane

// The layout version of the module-load records the launcher, the support library and the engine
// exchange.
extern "C" __attribute__((visibility("default"))) uint32_t ModuleLoadInfoLayoutVersion();

#endif  // TOOLKIT_VRE_STARTUPTIMELINE_H_
