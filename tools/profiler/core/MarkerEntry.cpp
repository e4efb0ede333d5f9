/*
 * Builds marker entries for the profiler's chunked buffer and reads their headers back. A text
 * marker goes through AddMarkerWithStackCapture, which fills unset options, captures a stack if
 * asked, computes the entry's exact size and then writes header and payload into the reserved
 * space. Sizing, writing and reading are separate functions that must agree field by field, so a
 * change to the layout has to be made in all of them. The schema and the streaming function
 * describe the same payload for display.
 */
#include "tools/profiler/core/MarkerEntry.h"

#include "ipc/glue/IPCProfilerHooks.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::baseprofiler {

// ---- Timing and options ---------------------------------------------------------------------

size_t MarkerTiming::SerializedBytes() const { return 1 + (mPhase == Phase::Interval ? 16 : 8); }

void MarkerTiming::Serialize(ChunkedEntryWriter& aWriter) const {
  const Phase phase = mPhase;
  // Checked before the first byte goes out. Another phase would match no case below and write 1
  // byte where SerializedBytes counted 9.
  HLV_RELEASE_ASSERT(
      phase == MarkerTiming::Phase::Instant || phase == MarkerTiming::Phase::Interval ||
      phase == MarkerTiming::Phase::IntervalStart || phase == MarkerTiming::Phase::IntervalEnd);
  aWriter.WriteByte(uint8_t(mPhase));
  switch (mPhase) {
    case Phase::Instant:
    case Phase::IntervalStart:
      aWriter.WriteObject(mStartTime.RawTicks());
      break;
    case Phase::Interval:
      aWriter.WriteObject(mStartTime.RawTicks());
      aWriter.WriteObject(mEndTime.RawTicks());
      break;
    case Phase::IntervalEnd:
      aWriter.WriteObject(mEndTime.RawTicks());
      break;
  }
}

// A marker with only an end time still counts as timed, because IsUnspecified needs both times to
// be null. This runs before the stack capture, so an instant set here does not include the time
// the capture takes.
void FillMarkerOptionDefaults(MarkerOptions& aOptions) {
  if (aOptions.mThreadId == 0) {
    aOptions.mThreadId = profiler_current_thread_id();
  }
  if (aOptions.mTiming.IsUnspecified()) {
    aOptions.mTiming = MarkerTiming::InstantAt(TimeStamp::Now());
  }
}

// aTemporary belongs to the caller because mStack only points at the buffer, which must live until
// the entry is written. On an early return mStack stays as it was, so a stack already set by the
// caller is still serialised.
void CaptureMarkerStack(MarkerOptions& aOptions,
                        std::unique_ptr<ProfileChunkedBuffer>& aTemporary) {
  if (aOptions.mCaptureOptions == StackCaptureOptions::NoStack ||
      !profiler_active_without_feature(kProfilerFeatureNoMarkerStacks)) {
    return;
  }
  ProfileChunkedBuffer* target = nullptr;
  if (profiler_is_main_thread()) {
    target = GetClearedBufferForMainThreadAddMarker();
  }
  if (!target) {
    // About 128 KiB: the 56-byte header and 131072 bytes for the stack.
    aTemporary =
        std::make_unique<ProfileChunkedBuffer>(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                                               std::make_unique<SingleChunkManager>(131128));
    target = aTemporary.get();
  }
  HLV_RELEASE_ASSERT(aOptions.mCaptureOptions != StackCaptureOptions::NoStack);
  // The mode is read before the option is reset to NoStack; the other way round the capture would
  // be asked for mode 0.
  const uint32_t mode = uint32_t(aOptions.mCaptureOptions);
  aOptions.mCaptureOptions = StackCaptureOptions::NoStack;
  // A capture that fails or writes nothing does not set mStack, and with no earlier stack the
  // entry then gets a single 0 in its place.
  if (profiler_capture_backtrace_into(*target, mode) &&
      target->RangeEnd() != target->RangeStart()) {
    aOptions.mStack = target;
  }
}

// ---- Entries --------------------------------------------------------------------------------

ProfilerStringView StringViewOf(const bqACString& aText) {
  if (!aText.Data()) {
    return {std::string_view(""), true};
  }
  // Only a string flagged as a literal may be stored as a pointer, since the buffer is read later,
  // when other characters may be gone.
  const bool literal = aText.GetDataFlags() & bqACString::kLiteral;
  return {std::string_view(aText.Data(), aText.Length()), literal};
}

// Must give exactly what WriteMarkerEntryHeader and the payload write. For an instant without a
// stack and with a category pair below 128 that is 1 + 4 + 9 + 1 + 8 + 1 + 1 + 1 = 26 bytes plus
// the name and the payload; an interval takes 34.
size_t MarkerEntryBytes(const ProfilerStringView& aName, uint32_t aCategoryPair,
                        const MarkerOptions& aOptions, size_t aPayloadBytes) {
  const size_t stackBytes = aOptions.mStack ? aOptions.mStack->SerializationBytes() : 1;
  return 1 /* kind */ + sizeof(ProfilerThreadId) + aOptions.mTiming.SerializedBytes() + stackBytes +
         sizeof(uint64_t) + aName.SerializedBytes() + ULEB128Size(aCategoryPair) + 1 /* tag */ +
         1 /* payload kind */ + aPayloadBytes;
}

void WriteMarkerEntryHeader(ChunkedEntryWriter& aWriter, const ProfilerStringView& aName,
                            uint32_t aCategoryPair, const MarkerOptions& aOptions, uint8_t aTag) {
  aWriter.WriteByte(kMarkerEntryKind);
  aWriter.WriteObject(aOptions.mThreadId);
  aOptions.mTiming.Serialize(aWriter);
  if (aOptions.mStack) {
    aOptions.mStack->Serialize(aWriter);
  } else {
    aWriter.WriteVarUint(0);
  }
  aWriter.WriteObject(aOptions.mInnerWindowId);
  aWriter.WriteString(aName);
  aWriter.WriteVarUint(aCategoryPair);
  aWriter.WriteByte(aTag);
  aWriter.WriteByte(kMarkerPayloadKindType);
}

MarkerEntryHeader ReadMarkerEntryHeader(ProfileBufferEntryReader& aReader) {
  MarkerEntryHeader header{};
  header.mKind = aReader.ReadByte();
  header.mThreadId = aReader.ReadObject<ProfilerThreadId>();
  header.mTiming.mPhase = MarkerTiming::Phase(aReader.ReadByte());
  switch (header.mTiming.mPhase) {
    case MarkerTiming::Phase::Instant:
    case MarkerTiming::Phase::IntervalStart:
      header.mTiming.mStartTime = TimeStamp::FromRawTicks(aReader.ReadObject<uint64_t>());
      break;
    case MarkerTiming::Phase::Interval:
      header.mTiming.mStartTime = TimeStamp::FromRawTicks(aReader.ReadObject<uint64_t>());
      header.mTiming.mEndTime = TimeStamp::FromRawTicks(aReader.ReadObject<uint64_t>());
      break;
    case MarkerTiming::Phase::IntervalEnd:
      header.mTiming.mEndTime = TimeStamp::FromRawTicks(aReader.ReadObject<uint64_t>());
      break;
    default:
      // The phase decides whether 8 or 16 bytes follow, so after an unknown one the rest of the
      // entry cannot be located.
      HLV_CRASH("bad marker timing phase");
  }
  const size_t stackLength = size_t(aReader.ReadVarUint());
  if (stackLength) {
    // The serialised buffer has an index between its length and its data. The length does not
    // count it, so it is skipped separately.
    aReader.SkipBytes(sizeof(ProfileBufferIndex));
    header.mStackBytes.resize(stackLength);
    aReader.ReadBytes(header.mStackBytes.data(), stackLength);
  }
  header.mInnerWindowId = aReader.ReadObject<uint64_t>();
  header.mName = aReader.ReadString();
  header.mCategoryPair = aReader.ReadVarUint();
  header.mTag = aReader.ReadByte();
  header.mPayloadKind = aReader.ReadByte();
  return header;
}

uint32_t TraceCollectionState() { return 0; }

bool EmitSimpleMarkerTraceEvent(const char*, uint32_t, const MarkerOptions&) {
  // TraceCollectionState returns 0, so bit 0 is clear and each call ends here.
  if (!(TraceCollectionState() & 1)) {
    return false;
  }
  // Unreachable until a trace provider is registered on this host.
  return false;
}

// ---- Schemas --------------------------------------------------------------------------------

MarkerSchema& MarkerSchema::SetChartLabel(std::string aLabel) {
  mChartLabel = std::move(aLabel);
  return *this;
}
MarkerSchema& MarkerSchema::SetTableLabel(std::string aLabel) {
  mTableLabel = std::move(aLabel);
  return *this;
}
MarkerSchema& MarkerSchema::SetTooltipLabel(std::string aLabel) {
  mTooltipLabel = std::move(aLabel);
  return *this;
}
MarkerSchema& MarkerSchema::AddKeyLabelFormat(std::string aKey, std::string aLabel,
                                              uint32_t aFormat, uint32_t aFlags) {
  mRows.emplace_back(DynamicData{std::move(aKey), std::move(aLabel), aFormat, aFlags});
  return *this;
}
MarkerSchema& MarkerSchema::AddStaticLabelValue(std::string aLabel, std::string aValue) {
  mRows.emplace_back(StaticData{std::move(aLabel), std::move(aValue)});
  return *this;
}

// ---- "TextStack" ----------------------------------------------------------------------------

MarkerSchema TextStackMarker::MarkerTypeDisplay() {
  MarkerSchema schema({0, 1});
  // marker.data.name refers to the property that StreamJSONMarkerData writes as name, so that
  // property, these labels and the key of the row below have to change together.
  schema.SetChartLabel("{marker.data.name}");
  schema.SetTableLabel("{marker.name} - {marker.data.name}");
  schema.AddKeyLabelFormat("name", "Details", 3, 0);
  return schema;
}

void TextStackMarker::StreamJSONMarkerData(ProfileBufferEntryReader& aReader,
                                           SpliceableJSONWriter& aWriter) {
  aWriter.StringProperty("type", "TextStack");
  const std::string text = aReader.ReadString();
  aWriter.StringProperty("name", text);
}

uint8_t TextStackMarker::TypeTag() {
  // The static is set on the first call, so the three functions are handed in once and later
  // markers reuse the tag.
  static const uint8_t sTag =
      TagForMarkerTypeFunctions(StreamJSONMarkerData, MarkerTypeName, MarkerTypeDisplay);
  return sTag;
}

ProfileBufferBlockIndex AddTextStackMarkerToBuffer(ProfileChunkedBuffer& aBuffer,
                                                   const ProfilerStringView& aName,
                                                   uint32_t aCategoryPair,
                                                   const MarkerOptions& aOptions,
                                                   const bqACString& aText) {
  const IPC::IpcProfilerHooks& profiler = IPC::GetIpcProfilerHooks();
  int marker;  // the label frame's stack address
  // The label is pushed before AddMarkerWithStackCapture so that it is in place during the
  // capture. The result is kept because a pop without a successful push would remove a label that
  // belongs to a caller.
  const bool pushed = profiler.pushLabel("AddMarkerToBuffer", nullptr, &marker, (64u << 16) | 1u);
  const ProfileBufferBlockIndex index =
      AddMarkerWithStackCapture(aBuffer, aName, aCategoryPair, aOptions, TextStackMarker::TypeTag(),
                                TextStackMarker::Payload{StringViewOf(aText)});
  if (pushed) profiler.popLabel();
  return index;
}

}  // namespace halvane::baseprofiler
