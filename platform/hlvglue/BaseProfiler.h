// The base profiler's entry points as they work while no profiler runs: thread and process ids
// are real, marker types get real tags, and everything that would record reports "inactive"
// or "nothing written".
#ifndef HLVGLUE_BASEPROFILER_H_
#define HLVGLUE_BASEPROFILER_H_

#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane::baseprofiler {

class ProfileChunkedBuffer;
class ProfileBufferEntryReader;
class SpliceableJSONWriter;
class MarkerSchema;

using ProfilerThreadId = int32_t;
using ProfilerProcessId = int32_t;

HLVGLUE_API ProfilerThreadId profiler_current_thread_id();
HLVGLUE_API ProfilerProcessId profiler_current_process_id();
// Records the calling thread as the main thread; the first call wins.
HLVGLUE_API void profiler_init_main_thread_id();
// 0 until profiler_init_main_thread_id has run.
HLVGLUE_API ProfilerThreadId profiler_main_thread_id();
HLVGLUE_API bool profiler_is_main_thread();

class HLVGLUE_API RacyFeatures {
 public:
  static bool IsActive();
  static bool IsActiveAndUnpaused();
};

// True when the profiler runs without aFeature; never while no profiler runs.
HLVGLUE_API bool profiler_active_without_feature(uint32_t aFeature);

// The main thread's reusable stack buffer; null while no profiler runs.
HLVGLUE_API ProfileChunkedBuffer* GetClearedBufferForMainThreadAddMarker();

// True when a stack was written into aBuffer; without a profiler none is.
HLVGLUE_API bool profiler_capture_backtrace_into(ProfileChunkedBuffer& aBuffer,
                                                 uint32_t aCaptureOptions);

// The three functions of a marker type.
using MarkerDataDeserializer = void (*)(ProfileBufferEntryReader&, SpliceableJSONWriter&);
using MarkerTypeNameFunction = const char* (*)();
using MarkerSchemaFunction = MarkerSchema (*)();

struct MarkerTypeFunctions {
  MarkerDataDeserializer mDeserializer = nullptr;
  MarkerTypeNameFunction mName = nullptr;
  MarkerSchemaFunction mSchema = nullptr;
};

// Registers a marker type and returns its tag (1 to 255, in order of registration). Callers
// register each type once and keep the tag; more than 255 types stop the process.
HLVGLUE_API uint8_t TagForMarkerTypeFunctions(MarkerDataDeserializer aDeserializer,
                                              MarkerTypeNameFunction aName,
                                              MarkerSchemaFunction aSchema);
// The functions registered under aTag; all null for a tag never given out.
HLVGLUE_API MarkerTypeFunctions FunctionsForMarkerTypeTag(uint8_t aTag);

}  // namespace halvane::baseprofiler

#endif  // HLVGLUE_BASEPROFILER_H_
