// The profiler as the IPC layer sees it, until the profiler exists: whether it records IPC
// traffic, the thread checks that decide where a marker goes, and the sink that stores a marker.
// The defaults answer "not active", so nothing is recorded and nothing claims to be. Tests and,
// later, the profiler install a sink; RecordingMarkerSink below is the one tests reuse.
//
//   IpcProfilerHooks hooks = GetIpcProfilerHooks();
//   hooks.isActiveWithFeatures = [](uint32_t) { return true; };
//   halvane::AutoSeamOverride guard(IpcProfilerSeam(), hooks);
#ifndef IPC_GLUE_IPCPROFILERHOOKS_H_
#define IPC_GLUE_IPCPROFILERHOOKS_H_

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/TimeStamp.h"

namespace IPC {

// One marker as the profiler's marker service receives it: the generic part (name, category
// pair, the thread whose track gets it, an instant at aTime, no stack) and the type's payload
// bytes, laid out as the type's streaming function reads them back.
struct IpcMarkerRecord {
  const char* mName;
  uint32_t mCategoryPair;
  halvane::baseprofiler::ProfilerThreadId mThreadId;
  halvane::TimeStamp mTime;
  uint8_t mTypeTag;
  const uint8_t* mPayload;
  size_t mPayloadLength;
};

struct IpcProfilerHooks {
  // Whether the profiler is active with any of the feature bits; false without a profiler.
  bool (*isActiveWithFeatures)(uint32_t aFeatures);
  // Whether the calling thread holds one of the profiler's locks (no marker may be recorded).
  bool (*threadHoldsProfilerLock)();
  // Whether the calling thread is profiled for markers.
  bool (*isCurrentThreadProfiled)();
  // Stores the marker in the profiler's buffer; without a profiler it is dropped (nothing asks
  // whether it was stored).
  void (*addMarker)(const IpcMarkerRecord& aMarker);
  // Pushes a label frame on the calling thread's profiling stack; false when the thread has none.
  bool (*pushLabel)(const char* aLabel, const char* aDynamicText, void* aStackAddress,
                    uint32_t aFlags);
  // Pops the frame of the calling thread's last successful push.
  void (*popLabel)();
  // The profiler's racy state word: bit 31 active, bit 30 paused, bits 27 and 28 the two trace
  // collections. 0 without a profiler.
  uint32_t (*stateWord)();
  // Records a "TextStack" marker spanning aStart to aEnd on the calling thread, with the text
  // and, when aCaptureStack, the thread's stack; without a profiler it is dropped.
  void (*addTextMarker)(const char* aName, uint32_t aCategoryPair, const halvane::TimeStamp& aStart,
                        const halvane::TimeStamp& aEnd, const char* aText, size_t aTextLength,
                        bool aCaptureStack);
};

// The state word's bits.
inline constexpr uint32_t kProfilerStateActive = 0x80000000u;
inline constexpr uint32_t kProfilerStatePaused = 0x40000000u;
inline bool ProfilerStateIsActive(uint32_t aWord) { return aWord & kProfilerStateActive; }
// Active and not paused: the sign bit set and the next bit clear.
inline bool ProfilerStateIsActiveAndUnpaused(uint32_t aWord) {
  return int32_t(aWord) < -1073741824;
}
halvane::Seam<IpcProfilerHooks>& IpcProfilerSeam();
inline const IpcProfilerHooks& GetIpcProfilerHooks() { return IpcProfilerSeam().Get(); }

// A sink that keeps every marker it is handed (payload copied), for tests: Install() puts hooks
// in place that report an active profiler with every feature and a profiled current thread.
class RecordingMarkerSink {
 public:
  struct Entry {
    const char* mName;
    uint32_t mCategoryPair;
    halvane::baseprofiler::ProfilerThreadId mThreadId;
    halvane::TimeStamp mTime;
    uint8_t mTypeTag;
    std::vector<uint8_t> mPayload;
  };

  RecordingMarkerSink();
  ~RecordingMarkerSink();
  RecordingMarkerSink(const RecordingMarkerSink&) = delete;
  RecordingMarkerSink& operator=(const RecordingMarkerSink&) = delete;

  // Whether the current thread counts as profiled (default true).
  void SetCurrentThreadProfiled(bool aProfiled);
  std::vector<Entry> Entries();
  // Waits until at least aCount markers were recorded; false after a minute without them.
  bool WaitForEntries(size_t aCount);

 private:
  static void Add(const IpcMarkerRecord& aMarker);
  std::mutex mLock;
  std::condition_variable mAdded;
  std::vector<Entry> mEntries;
  halvane::AutoSeamOverride<IpcProfilerHooks> mOverride;
};

}  // namespace IPC

#endif  // IPC_GLUE_IPCPROFILERHOOKS_H_
