// The networking markers of the sampling profiler: socket byte counts ("NetIO"), long work after
// a poll of the socket thread ("SocketThreadLongTask") and the text marker around every poll
// ("Text"). Each recording site first asks, without locking, whether the profiler records
// markers on the calling thread; the profiler installs NetworkProfilerHooks when it exists, and
// until then nothing is recorded.
#ifndef VAZAZAR_BASE_NETWORKMARKERS_H_
#define VAZAZAR_BASE_NETWORKMARKERS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net {

// Profiler categories the markers are recorded in.
constexpr uint32_t kMarkerCategoryOther = 1;
constexpr uint32_t kMarkerCategoryNetwork = 38;
// Schema formats: the profiler's string and byte-count formats.
constexpr uint32_t kMarkerFormatString = 3;
constexpr uint32_t kMarkerFormatBytes = 11;
// Schema locations: the marker chart and the marker table.
constexpr uint32_t kMarkerLocationChart = 0;
constexpr uint32_t kMarkerLocationTable = 1;

struct MarkerSchemaField {
  const char* mKey;
  const char* mLabel;
  uint32_t mFormat;
  uint32_t mFlags;
};

// Where a marker type's payload is written as profile properties.
class MarkerPropertyWriter {
 public:
  virtual void IntProperty(const char* aKey, int64_t aValue) = 0;
  virtual void StringProperty(const char* aKey, const char* aValue) = 0;

 protected:
  ~MarkerPropertyWriter() = default;
};

// The stored payload of every networking marker type; each type reads only its own fields.
struct NetMarkerPayload {
  int64_t mRead = 0;
  int64_t mWritten = 0;
  std::string mText;
};

struct NetMarkerType {
  const char* mTypeName;
  const MarkerSchemaField* mFields;
  size_t mFieldCount;
  const uint32_t* mLocations;
  size_t mLocationCount;
  const char* mChartLabel;  // null: none
  const char* mTableLabel;  // null: none
  void (*mWrite)(const NetMarkerPayload& aPayload, MarkerPropertyWriter& aWriter);
};

enum class MarkerTiming : uint8_t { Instant, Interval };

struct NetMarker {
  const char* mName;
  uint32_t mCategory;
  MarkerTiming mTiming;
  TimeStamp mStart;
  TimeStamp mEnd;  // the start again for an instant
  const NetMarkerType* mType;
  NetMarkerPayload mPayload;
};

struct NetworkProfilerHooks {
  // The profiler is active and records markers for the calling thread.
  bool (*recordsMarkersOnThisThread)();
  // The bandwidth-counting feature is on; then addBandwidth takes every socket byte count.
  bool (*countsBandwidth)();
  void (*addBandwidth)(uint64_t aBytes);
  // Stores the marker in the calling thread's buffer.
  void (*addMarker)(const NetMarker& aMarker);
};
halvane::Seam<NetworkProfilerHooks>& NetworkProfilerSeam();
inline const NetworkProfilerHooks& GetNetworkProfilerHooks() { return NetworkProfilerSeam().Get(); }

const NetMarkerType& NetIOMarkerType();
const NetMarkerType& SocketThreadLongTaskMarkerType();
const NetMarkerType& TextMarkerType();

inline bool ProfilerRecordsNetworkMarkers() {
  return GetNetworkProfilerHooks().recordsMarkersOnThisThread();
}

// The byte-count hooks of socket streams and UDP sockets, after a read or write of aBytes.
void RecordSocketBytesRead(uint64_t aBytes);
void RecordSocketBytesWritten(uint64_t aBytes);

// "Poll count: %u, Poll timeout: ..." for a poll over aCount descriptors.
std::string PollMarkerText(uint32_t aCount, KTIntervalTime aTimeout);
// The "SocketTransportService::Poll" text marker from aStart to aEnd.
void AddPollMarker(TimeStamp aStart, TimeStamp aEnd, uint32_t aCount, KTIntervalTime aTimeout);
// Servicing after a poll that took at least this long gets a long-task marker.
int64_t LongTaskMarkerThresholdTicks();
// Records "LongTaskSocketProcessing" when aEnd - aStart reaches the threshold; true if it did.
bool MaybeAddLongTaskMarker(TimeStamp aStart, TimeStamp aEnd);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_NETWORKMARKERS_H_
