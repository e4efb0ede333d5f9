// Markers as entries of the profiler's chunked buffer: the options every marker carries, the
// entry's layout and exact size, the generic write, the display schema of a marker type, and the
// "TextStack" type (a text marker whose stack is usually captured). A marker type supplies a
// payload object with Bytes() and Write(ChunkedEntryWriter&), and its three type functions.
//
// Entry layout (little-endian; varints are unsigned LEB128): size varint, kind 27, thread id (4),
// timing (phase byte, then 8 or 16 bytes of time), captured stack (serialised buffer or a single
// 0), inner window id (8), name string, category pair varint, type tag, payload kind 0, payload.
#ifndef TOOLS_PROFILER_CORE_MARKERENTRY_H_
#define TOOLS_PROFILER_CORE_MARKERENTRY_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelcom/memory/JSONWriter.h"
#include "kelcom/strings/bqString.h"
#include "tools/profiler/core/ProfileChunkedBuffer.h"

namespace halvane::baseprofiler {

inline constexpr uint8_t kMarkerEntryKind = 27;
inline constexpr uint8_t kMarkerPayloadKindType = 0;
// Switches marker stacks off.
inline constexpr uint32_t kProfilerFeatureNoMarkerStacks = 0x20;

struct MarkerTiming {
  enum class Phase : uint8_t { Instant = 0, Interval = 1, IntervalStart = 2, IntervalEnd = 3 };
  TimeStamp mStartTime;
  TimeStamp mEndTime;
  Phase mPhase = Phase::Instant;

  static MarkerTiming InstantAt(TimeStamp aTime) { return {aTime, {}, Phase::Instant}; }
  static MarkerTiming Interval(TimeStamp aStart, TimeStamp aEnd) {
    return {aStart, aEnd, Phase::Interval};
  }
  static MarkerTiming IntervalStart(TimeStamp aStart) { return {aStart, {}, Phase::IntervalStart}; }
  static MarkerTiming IntervalEnd(TimeStamp aEnd) { return {{}, aEnd, Phase::IntervalEnd}; }
  bool IsUnspecified() const { return mStartTime.IsNull() && mEndTime.IsNull(); }
  // 9 bytes, or 17 for an interval.
  size_t SerializedBytes() const;
  void Serialize(ChunkedEntryWriter& aWriter) const;
};

enum class StackCaptureOptions : uint32_t { NoStack = 0, Full = 1, NonNative = 2 };

struct MarkerOptions {
  ProfilerThreadId mThreadId = 0;  // 0: the recording thread
  MarkerTiming mTiming;
  StackCaptureOptions mCaptureOptions = StackCaptureOptions::NoStack;
  // The captured stack, once there is one; not owned.
  ProfileChunkedBuffer* mStack = nullptr;
  uint64_t mInnerWindowId = 0;
};

// The display schema of a marker type; hlvglue streams it into the profile's meta data.
class MarkerSchema {
 public:
  struct DynamicData {
    std::string mKey;
    std::optional<std::string> mLabel;
    uint32_t mFormat = 0;
    uint32_t mFlags = 0;
  };
  struct StaticData {
    std::string mLabel;
    std::string mValue;
  };
  using DataRow = std::variant<DynamicData, StaticData>;

  explicit MarkerSchema(std::vector<uint32_t> aLocations) : mLocations(std::move(aLocations)) {}
  MarkerSchema& SetChartLabel(std::string aLabel);
  MarkerSchema& SetTableLabel(std::string aLabel);
  MarkerSchema& SetTooltipLabel(std::string aLabel);
  MarkerSchema& AddKeyLabelFormat(std::string aKey, std::string aLabel, uint32_t aFormat,
                                  uint32_t aFlags);
  MarkerSchema& AddStaticLabelValue(std::string aLabel, std::string aValue);

  const std::vector<uint32_t>& Locations() const { return mLocations; }
  const std::string& ChartLabel() const { return mChartLabel; }
  const std::string& TableLabel() const { return mTableLabel; }
  const std::string& TooltipLabel() const { return mTooltipLabel; }
  const std::vector<DataRow>& Rows() const { return mRows; }

 private:
  std::vector<uint32_t> mLocations;
  std::string mChartLabel;
  std::string mTableLabel;
  std::string mTooltipLabel;
  std::vector<DataRow> mRows;
};

// The JSON writer a marker type's streaming function writes its payload into.
class SpliceableJSONWriter : public JSONWriter {
 public:
  using JSONWriter::JSONWriter;
};

// The string view of an 8-bit string: a pointer for a static literal, its characters otherwise.
ProfilerStringView StringViewOf(const bqACString& aText);

// Sizes of items 1 to 10 of a marker entry whose payload takes aPayloadBytes.
size_t MarkerEntryBytes(const ProfilerStringView& aName, uint32_t aCategoryPair,
                        const MarkerOptions& aOptions, size_t aPayloadBytes);

// Writes items 1 to 10, the payload through aWritePayload.
template <class Payload>
void WriteMarkerEntryObjects(ChunkedEntryWriter& aWriter, const ProfilerStringView& aName,
                             uint32_t aCategoryPair, const MarkerOptions& aOptions, uint8_t aTag,
                             const Payload& aPayload);

void WriteMarkerEntryHeader(ChunkedEntryWriter& aWriter, const ProfilerStringView& aName,
                            uint32_t aCategoryPair, const MarkerOptions& aOptions, uint8_t aTag);

template <class Payload>
void WriteMarkerEntryObjects(ChunkedEntryWriter& aWriter, const ProfilerStringView& aName,
                             uint32_t aCategoryPair, const MarkerOptions& aOptions, uint8_t aTag,
                             const Payload& aPayload) {
  WriteMarkerEntryHeader(aWriter, aName, aCategoryPair, aOptions, aTag);
  aPayload.Write(aWriter);
}

// Computes the entry's exact size, reserves it across the current and the next chunk and writes
// it; a null index when the buffer has no manager, no chunk, or no room that could ever hold it.
template <class Payload>
ProfileBufferBlockIndex ReserveAndPutMarkerEntry(ProfileChunkedBuffer& aBuffer,
                                                 const ProfilerStringView& aName,
                                                 uint32_t aCategoryPair,
                                                 const MarkerOptions& aOptions, uint8_t aTag,
                                                 const Payload& aPayload) {
  const size_t bytes = MarkerEntryBytes(aName, aCategoryPair, aOptions, aPayload.Bytes());
  return aBuffer.ReserveAndPut(bytes, [&](ChunkedEntryWriter& aWriter) {
    WriteMarkerEntryObjects(aWriter, aName, aCategoryPair, aOptions, aTag, aPayload);
  });
}

// Fills the options the caller left unset: the current thread, an instant at now.
void FillMarkerOptionDefaults(MarkerOptions& aOptions);

// Captures a stack when aOptions ask for one and marker stacks are on, into the main thread's
// kept buffer or into aTemporary (made here); aOptions.mStack then names it.
void CaptureMarkerStack(MarkerOptions& aOptions, std::unique_ptr<ProfileChunkedBuffer>& aTemporary);

// Records one marker: defaults, stack capture, the entry. aTag is the type's tag.
template <class Payload>
ProfileBufferBlockIndex AddMarkerWithStackCapture(ProfileChunkedBuffer& aBuffer,
                                                  const ProfilerStringView& aName,
                                                  uint32_t aCategoryPair, MarkerOptions aOptions,
                                                  uint8_t aTag, const Payload& aPayload) {
  FillMarkerOptionDefaults(aOptions);
  std::unique_ptr<ProfileChunkedBuffer> temporary;
  CaptureMarkerStack(aOptions, temporary);
  return ReserveAndPutMarkerEntry(aBuffer, aName, aCategoryPair, aOptions, aTag, aPayload);
}

// The trace event of markers without trace fields of their own. No trace provider is registered
// on this host, so trace collection stays off and nothing is written; false then.
bool EmitSimpleMarkerTraceEvent(const char* aName, uint32_t aCategoryPair,
                                const MarkerOptions& aOptions);
// The engine trace provider's collection state; bit 0 enables marker events.
uint32_t TraceCollectionState();

// The "TextStack" marker type.
struct TextStackMarker {
  static const char* MarkerTypeName() { return "TextStack"; }
  static MarkerSchema MarkerTypeDisplay();
  static void StreamJSONMarkerData(ProfileBufferEntryReader& aReader,
                                   SpliceableJSONWriter& aWriter);
  static uint8_t TypeTag();

  struct Payload {
    ProfilerStringView mText;
    size_t Bytes() const { return mText.SerializedBytes(); }
    void Write(ChunkedEntryWriter& aWriter) const { aWriter.WriteString(mText); }
  };
};

// Records a "TextStack" marker into aBuffer.
ProfileBufferBlockIndex AddTextStackMarkerToBuffer(ProfileChunkedBuffer& aBuffer,
                                                   const ProfilerStringView& aName,
                                                   uint32_t aCategoryPair,
                                                   const MarkerOptions& aOptions,
                                                   const bqACString& aText);

// Reads an entry's header after its size varint; the reader then stands at the payload.
struct MarkerEntryHeader {
  uint8_t mKind;
  ProfilerThreadId mThreadId;
  MarkerTiming mTiming;
  std::string mStackBytes;  // the serialised stack's data, empty without one
  uint64_t mInnerWindowId;
  std::string mName;
  uint64_t mCategoryPair;
  uint8_t mTag;
  uint8_t mPayloadKind;
};
MarkerEntryHeader ReadMarkerEntryHeader(ProfileBufferEntryReader& aReader);

}  // namespace halvane::baseprofiler

#endif  // TOOLS_PROFILER_CORE_MARKERENTRY_H_
