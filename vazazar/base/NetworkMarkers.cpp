/*
 * Builds the profiler markers for socket traffic, polls and long socket-thread work, and passes
 * them to the installed NetworkProfilerHooks. Each NetMarkerType ties a field schema to the
 * function that writes its payload, and a marker points at one of these constant types. Byte
 * counts go through RecordBytes, which asks the hooks before it builds anything. The default hooks
 * answer false and discard what they are given.
 */
#include "vazazar/base/NetworkMarkers.h"

#include <stdio.h>

namespace halvane::net {

namespace {

// Shared by the three marker types, each of which states its length as 2; adding a location means
// changing those counts too.
constexpr uint32_t kChartAndTable[] = {kMarkerLocationChart, kMarkerLocationTable};

// The keys must match the property names that WriteNetIO emits, or the values have no schema field
// to be shown under.
constexpr MarkerSchemaField kNetIOFields[] = {
    {"read", "Read", kMarkerFormatBytes, 0},
    {"written", "Written", kMarkerFormatBytes, 0},
};
constexpr MarkerSchemaField kLongTaskFields[] = {{"category", "Type", kMarkerFormatString, 0}};
constexpr MarkerSchemaField kTextFields[] = {{"name", "Details", kMarkerFormatString, 0}};

void WriteNetIO(const NetMarkerPayload& aPayload, MarkerPropertyWriter& aWriter) {
  aWriter.StringProperty("type", "NetIO");
  // A zero count is left out, so a read marker carries only "read" and a write marker only
  // "written".
  if (aPayload.mRead != 0) aWriter.IntProperty("read", aPayload.mRead);
  if (aPayload.mWritten != 0) aWriter.IntProperty("written", aPayload.mWritten);
}

// The payload is ignored: the type and category are constant, and the timing is in the marker
// itself.
void WriteLongTask(const NetMarkerPayload&, MarkerPropertyWriter& aWriter) {
  aWriter.StringProperty("type", "SocketThreadLongTask");
  aWriter.StringProperty("category", "LongTask");
}

void WriteText(const NetMarkerPayload& aPayload, MarkerPropertyWriter& aWriter) {
  aWriter.StringProperty("type", "Text");
  aWriter.StringProperty("name", aPayload.mText.c_str());
}

constexpr NetMarkerType kNetIO = {"NetIO", kNetIOFields, 2,       kChartAndTable,
                                  2,       nullptr,      nullptr, WriteNetIO};
constexpr NetMarkerType kLongTask = {
    "SocketThreadLongTask", kLongTaskFields, 1, kChartAndTable, 2, nullptr, nullptr, WriteLongTask};
// The labels refer to the "name" property, which WriteText fills from mText; renaming that key
// would break both.
constexpr NetMarkerType kText = {"Text",
                                 kTextFields,
                                 1,
                                 kChartAndTable,
                                 2,
                                 "{marker.data.name}",
                                 "{marker.name} - {marker.data.name}",
                                 WriteText};

// Without a profiler nothing records, so no caller builds a marker.
bool NoProfiler() { return false; }
void DropBandwidth(uint64_t) {}
void DropMarker(const NetMarker&) {}

constinit halvane::Seam<NetworkProfilerHooks> sSeam({
    .recordsMarkersOnThisThread = NoProfiler,
    .countsBandwidth = NoProfiler,
    .addBandwidth = DropBandwidth,
    .addMarker = DropMarker,
});

void RecordBytes(const char* aName, int64_t aRead, int64_t aWritten, uint64_t aBytes) {
  const NetworkProfilerHooks& hooks = GetNetworkProfilerHooks();
  // Bandwidth is counted apart from markers, so a thread that records none still adds its bytes.
  // Reading 512 bytes adds 512 here and then, if markers are on, records "Read" with mRead 512 and
  // mWritten 0.
  if (hooks.countsBandwidth()) hooks.addBandwidth(aBytes);
  if (!hooks.recordsMarkersOnThisThread()) return;
  TimeStamp now = TimeStamp::Now();
  NetMarker marker{aName, kMarkerCategoryNetwork, MarkerTiming::Instant, now, now, &kNetIO, {}};
  marker.mPayload.mRead = aRead;
  marker.mPayload.mWritten = aWritten;
  hooks.addMarker(marker);
}

}  // namespace

halvane::Seam<NetworkProfilerHooks>& NetworkProfilerSeam() { return sSeam; }

const NetMarkerType& NetIOMarkerType() { return kNetIO; }
const NetMarkerType& SocketThreadLongTaskMarkerType() { return kLongTask; }
const NetMarkerType& TextMarkerType() { return kText; }

void RecordSocketBytesRead(uint64_t aBytes) {
  RecordBytes("Read", static_cast<int64_t>(aBytes), 0, aBytes);
}

void RecordSocketBytesWritten(uint64_t aBytes) {
  RecordBytes("Write", 0, static_cast<int64_t>(aBytes), aBytes);
}

std::string PollMarkerText(uint32_t aCount, KTIntervalTime aTimeout) {
  char text[96];
  // The two special intervals are tested before the conversion, because they stand for a mode and
  // not a length of time. The longest text, with two ten-digit numbers, has 50 characters and fits
  // the buffer.
  if (aTimeout == KT_INTERVAL_NO_WAIT) {
    snprintf(text, sizeof(text), "Poll count: %u, Poll timeout: NO_WAIT", aCount);
  } else if (aTimeout == KT_INTERVAL_NO_TIMEOUT) {
    snprintf(text, sizeof(text), "Poll count: %u, Poll timeout: NO_TIMEOUT", aCount);
  } else {
    snprintf(text, sizeof(text), "Poll count: %u, Poll timeout: %ums", aCount,
             KT_IntervalToMilliseconds(aTimeout));
  }
  return text;
}

void AddPollMarker(TimeStamp aStart, TimeStamp aEnd, uint32_t aCount, KTIntervalTime aTimeout) {
  NetMarker marker{"SocketTransportService::Poll",
                   kMarkerCategoryNetwork,
                   MarkerTiming::Interval,
                   aStart,
                   aEnd,
                   &kText,
                   {}};
  marker.mPayload.mText = PollMarkerText(aCount, aTimeout);
  // Nothing here asks whether the thread records markers; a caller checks
  // ProfilerRecordsNetworkMarkers() first to avoid building text that would be dropped.
  GetNetworkProfilerHooks().addMarker(marker);
}

int64_t LongTaskMarkerThresholdTicks() {
  return BaseTimeDurationPlatformUtils::TicksFromMilliseconds(3.0);
}

bool MaybeAddLongTaskMarker(TimeStamp aStart, TimeStamp aEnd) {
  // The threshold is inclusive: work of exactly 3 ms gets a marker, anything shorter returns
  // false. Like AddPollMarker, this does not ask whether recording is on.
  if (aEnd - aStart < LongTaskMarkerThresholdTicks()) return false;
  GetNetworkProfilerHooks().addMarker({"LongTaskSocketProcessing",
                                       kMarkerCategoryOther,
                                       MarkerTiming::Interval,
                                       aStart,
                                       aEnd,
                                       &kLongTask,
                                       {}});
  return true;
}

}  // namespace halvane::net
