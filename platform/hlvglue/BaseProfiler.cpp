/*
 * Answers profiler calls in a process where nothing is recorded: the activity queries return false
 * and the buffer query null, so there is nothing to write into. Ids come from the kernel, and the
 * main thread's id sits in an atomic that is set once. Marker types go into one process-wide table
 * under a lock; registration hands out a tag, and lookup turns that tag back into the functions.
 */
#include "platform/hlvglue/BaseProfiler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::baseprofiler {

namespace {

// 0 means not recorded yet; the kernel gives no thread that id.
std::atomic<ProfilerThreadId> sMainThreadId{0};

// Tags are returned as uint8_t, so 255 is the highest that fits.
constexpr unsigned kMaxMarkerTypes = 255;

// Tag n is kept at index n; index 0 stays empty so that 0 is never a tag.
struct MarkerTypeRegistry {
  detail::MutexImpl mLock;  // guards mTypes and mCount
  MarkerTypeFunctions mTypes[kMaxMarkerTypes + 1];
  unsigned mCount = 0;
};

MarkerTypeRegistry& Registry() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static MarkerTypeRegistry* sRegistry = new MarkerTypeRegistry();
  return *sRegistry;
}

}  // namespace

HLVGLUE_API ProfilerThreadId profiler_current_thread_id() {
  return ProfilerThreadId(syscall(SYS_gettid));
}

HLVGLUE_API ProfilerProcessId profiler_current_process_id() { return ProfilerProcessId(getpid()); }

HLVGLUE_API void profiler_init_main_thread_id() {
  ProfilerThreadId expected = 0;
  // Succeeds only while the value is still 0; a later call from another thread changes nothing.
  sMainThreadId.compare_exchange_strong(expected, profiler_current_thread_id());
}

HLVGLUE_API ProfilerThreadId profiler_main_thread_id() { return sMainThreadId; }

HLVGLUE_API bool profiler_is_main_thread() {
  ProfilerThreadId main = sMainThreadId;
  // Without the zero test the answer would rest on comparing with an id that was never recorded.
  return main != 0 && main == profiler_current_thread_id();
}

bool RacyFeatures::IsActive() { return false; }

bool RacyFeatures::IsActiveAndUnpaused() { return false; }

HLVGLUE_API bool profiler_active_without_feature(uint32_t) { return false; }

HLVGLUE_API ProfileChunkedBuffer* GetClearedBufferForMainThreadAddMarker() { return nullptr; }

HLVGLUE_API bool profiler_capture_backtrace_into(ProfileChunkedBuffer&, uint32_t) { return false; }

HLVGLUE_API uint8_t TagForMarkerTypeFunctions(MarkerDataDeserializer aDeserializer,
                                              MarkerTypeNameFunction aName,
                                              MarkerSchemaFunction aSchema) {
  MarkerTypeRegistry& registry = Registry();
  unsigned tag;
  {
    detail::MutexAutoLock lock(registry.mLock);
    if (registry.mCount == kMaxMarkerTypes) {
      // Gives up the lock first, since the stop never returns to release it.
      detail::MutexAutoUnlock unlock(registry.mLock);
      HLV_CRASH("Too many marker types");
    }
    // Incrementing first makes the first tag 1; a count of 254 gives 255, the last slot of the
    // array.
    tag = ++registry.mCount;
    registry.mTypes[tag] = MarkerTypeFunctions{aDeserializer, aName, aSchema};
  }
  return uint8_t(tag);
}

HLVGLUE_API MarkerTypeFunctions FunctionsForMarkerTypeTag(uint8_t aTag) {
  MarkerTypeRegistry& registry = Registry();
  detail::MutexAutoLock lock(registry.mLock);
  // Tag 0 passes this test too and yields entry 0, which is never written and so holds nulls.
  MarkerTypeFunctions functions =
      aTag <= registry.mCount ? registry.mTypes[aTag] : MarkerTypeFunctions{};
  return functions;
}

}  // namespace halvane::baseprofiler
