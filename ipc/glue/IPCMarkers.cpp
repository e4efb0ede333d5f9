/*
 * Records profiler markers for IPC messages and turns their stored bytes back into JSON members.
 * Recording packs the fields into a fixed-size stack buffer, adds a marker type tag and hands both
 * to the profiler hooks; the Stream functions unpack the same bytes. Each Serialize and Stream
 * pair therefore spells out one layout twice, and a changed field must change in both and in the
 * size constant. Transfer and endpoint markers share RecordMarker, while flow markers have a
 * smaller payload and their own tag.
 */
#include "ipc/glue/IPCMarkers.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/BaseProfiler.h"

namespace IPC {

namespace {

const char* IpcMarkerTypeName() { return "IPC"; }

class PayloadWriter {
 public:
  explicit PayloadWriter(uint8_t* aOut) : mOut(aOut) {}
  template <class T>
  void Put(T aValue) {
    // Fields are packed without padding, so some offsets are unaligned (mDirection lands at byte
    // 33) and need memcpy. Nothing here checks the room left: aOut must hold the whole payload.
    memcpy(mOut, &aValue, sizeof(T));
    mOut += sizeof(T);
  }

 private:
  uint8_t* mOut;
};

// Reads the stored fields back; every read is checked against what remains.
class PayloadReader {
 public:
  PayloadReader(const uint8_t* aBytes, size_t aLength) : mBytes(aBytes), mEnd(aBytes + aLength) {}
  size_t RemainingBytes() const { return size_t(mEnd - mBytes); }
  template <class T>
  T Take() {
    const size_t aBytes = sizeof(T);
    // With 3 bytes left, a 4-byte Take stops here, before a byte past the end is read.
    HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
    T value;
    memcpy(&value, mBytes, aBytes);
    mBytes += aBytes;
    return value;
  }

 private:
  const uint8_t* mBytes;
  const uint8_t* mEnd;
};

void AppendNumber(std::string& aOut, const char* aKey, long long aValue) {
  char text[32];
  // The longest 64-bit value, sign included, is 20 characters, so the buffer cannot cut it short.
  int len = snprintf(text, sizeof(text), "%lld", aValue);
  HLV_RELEASE_ASSERT(len > 0);
  // The leading comma means the text must follow an earlier member; the Stream functions start
  // with type for that.
  aOut += ",\"";
  aOut += aKey;
  aOut += "\":";
  aOut.append(text, size_t(len));
}

void AppendString(std::string& aOut, const char* aKey, const char* aValue) {
  aOut += ",\"";
  aOut += aKey;
  aOut += "\":\"";
  for (const char* c = aValue; *c; ++c) {
    // A quote or backslash gets a backslash before it, so a"b is written as a\"b and the string
    // does not end early.
    if (*c == '"' || *c == '\\') aOut += '\\';
    aOut += *c;
  }
  aOut += '"';
}

// Milliseconds since the process began, up to six decimals; nothing for a null stamp.
void AppendTime(std::string& aOut, const char* aKey, halvane::TimeStamp aTime) {
  if (aTime.IsNull()) return;
  double ms = halvane::BaseTimeDurationPlatformUtils::ToSeconds(aTime - halvane::TimeStamp::Startup()) * 1000.0;
  char text[48];
  int len = snprintf(text, sizeof(text), "%.6f", ms);
  HLV_RELEASE_ASSERT(len > 0);
  // Trailing zeros go first, then a bare point: 12.500000 becomes 12.5, and 100.000000 is cut to
  // the point and then to 100. The point stops the loop, so zeros of the whole part survive.
  std::string number(text, size_t(len));
  while (number.size() > 1 && number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  aOut += ",\"";
  aOut += aKey;
  aOut += "\":";
  aOut += number;
}

}  // namespace

// The fields fill 46 bytes, and StreamIpcMarkerPayload must take the same types in the same order.
void SerializeIpcMarkerPayload(const IpcMarkerPayload& aPayload, uint8_t* aOut) {
  PayloadWriter writer(aOut);
  writer.Put<uint64_t>(aPayload.mStart.RawTicks());
  writer.Put<uint64_t>(aPayload.mEnd.RawTicks());
  writer.Put<int32_t>(aPayload.mOtherPid);
  writer.Put<int64_t>(aPayload.mSeqno);
  writer.Put<uint32_t>(aPayload.mMessageType);
  writer.Put<uint8_t>(aPayload.mSide);
  writer.Put<uint32_t>(aPayload.mDirection);
  writer.Put<uint32_t>(aPayload.mPhase);
  writer.Put<uint8_t>(aPayload.mSync ? 1 : 0);
  writer.Put<int32_t>(aPayload.mOriginThreadId);
}

std::string StreamIpcMarkerPayload(const uint8_t* aBytes, size_t aLength) {
  PayloadReader reader(aBytes, aLength);
  auto start = halvane::TimeStamp::FromRawTicks(reader.Take<uint64_t>());
  auto end = halvane::TimeStamp::FromRawTicks(reader.Take<uint64_t>());
  int32_t pid = reader.Take<int32_t>();
  int64_t seqno = reader.Take<int64_t>();
  uint32_t type = reader.Take<uint32_t>();
  uint8_t side = reader.Take<uint8_t>();
  uint32_t direction = reader.Take<uint32_t>();
  uint32_t phase = reader.Take<uint32_t>();
  bool sync = reader.Take<uint8_t>() & 1;
  int32_t thread = reader.Take<int32_t>();

  std::string json = "\"type\":\"IPC\"";
  AppendTime(json, "startTime", start);
  AppendTime(json, "endTime", end);
  AppendNumber(json, "otherPid", pid);
  AppendNumber(json, "messageSeqno", seqno);
  AppendString(json, "messageType", StringFromMessageType(type));
  static const char* const kSides[] = {"parent", "child", "unknown"};
  // A number outside the table gets a fixed text instead of an out-of-range lookup, as side 3
  // does.
  AppendString(json, "side", side < 3 ? kSides[side] : "<invalid IPC side>");
  AppendString(json, "direction", direction == 0 ? "sending" : "receiving");
  static const char* const kPhases[] = {"endpoint", "transferStart", "transferEnd"};
  AppendString(json, "phase", phase < 3 ? kPhases[phase] : "<invalid IPC phase>");
  json += ",\"sync\":";
  json += sync ? "true" : "false";
  if (thread != 0) AppendNumber(json, "threadId", thread);
  return json;
}

uint8_t IpcMarkerTypeTag() {
  static uint8_t sTag = 0;
  // Registration happens on first use; threads arriving together wait in call_once, so none reads
  // sTag before it is set.
  static std::once_flag sOnce;
  // The payload is streamed by StreamIpcMarkerPayload once the profiler's entry reader exists.
  std::call_once(sOnce, [] {
    sTag = halvane::baseprofiler::TagForMarkerTypeFunctions(nullptr, IpcMarkerTypeName, nullptr);
  });
  return sTag;
}

namespace {

void RecordMarker(const Message& aMessage, int32_t aOtherPid, Side aSide,
                  MessageDirection aDirection, MessagePhase aPhase) {
  const IpcProfilerHooks& hooks = GetIpcProfilerHooks();
  // Any one of these drops the marker before the clock is read or a payload built: no route, the
  // IPC message feature off, an other pid of -1, or a thread inside the profiler's lock.
  if (aMessage.routing_id() == Message::MSG_ROUTING_NONE ||
      !hooks.isActiveWithFeatures(kProfilerFeatureIPCMessages) || aOtherPid == -1 ||
      hooks.threadHoldsProfilerLock()) {
    return;
  }
  halvane::TimeStamp now = halvane::TimeStamp::Now();
  const bool profiled = hooks.isCurrentThreadProfiled();
  IpcMarkerPayload payload;
  // Equal start and end make the marker a point in time rather than a span.
  payload.mStart = now;
  payload.mEnd = now;
  payload.mOtherPid = aOtherPid;
  payload.mSeqno = aMessage.seqno();
  payload.mMessageType = aMessage.type();
  payload.mSide = uint8_t(aSide);
  payload.mDirection = uint32_t(aDirection);
  payload.mPhase = uint32_t(aPhase);
  payload.mSync = aMessage.is_sync();
  // A profiled thread's marker goes to that thread and stores 0, which leaves threadId out of the
  // JSON. For an unprofiled thread 77 the record goes to the main thread, and threadId 77 tells
  // where it came from.
  payload.mOriginThreadId = profiled ? 0 : halvane::baseprofiler::profiler_current_thread_id();
  uint8_t bytes[kIpcMarkerPayloadSize];
  SerializeIpcMarkerPayload(payload, bytes);
  IpcMarkerRecord record{"IPC",
                         kIpcMarkerCategoryPair,
                         profiled ? halvane::baseprofiler::profiler_current_thread_id()
                                  : halvane::baseprofiler::profiler_main_thread_id(),
                         now,
                         IpcMarkerTypeTag(),
                         bytes,
                         sizeof(bytes)};
  hooks.addMarker(record);
}

}  // namespace

void RecordTransferMarker(const Message& aMessage, int32_t aOtherPid, MessageDirection aDirection,
                          MessagePhase aPhase) {
  RecordMarker(aMessage, aOtherPid, Side::UnknownSide, aDirection, aPhase);
}

void RecordEndpointMarker(const Message& aMessage, int32_t aOtherPid, Side aSide,
                          MessageDirection aDirection) {
  RecordMarker(aMessage, aOtherPid, aSide, aDirection, MessagePhase::Endpoint);
}

// ---- flow markers ------------------------------------------------------------------------------

namespace {
const char* IpcFlowMarkerTypeName() { return "IPCFlowMarker"; }
}  // namespace

void SerializeIpcFlowMarkerPayload(uint32_t aMessageType, uint64_t aFlowId, uint8_t* aOut) {
  PayloadWriter writer(aOut);
  writer.Put<uint32_t>(aMessageType);
  writer.Put<uint64_t>(aFlowId);
}

std::string StreamIpcFlowMarkerPayload(const uint8_t* aBytes, size_t aLength) {
  PayloadReader reader(aBytes, aLength);
  uint32_t type = reader.Take<uint32_t>();
  uint64_t flow = reader.Take<uint64_t>();
  const char* name = StringFromMessageType(type);
  // The names table's answer for a type it does not know.
  if (!strcmp(name, "<unknown IPC msg name>")) name = "";
  std::string json = "\"type\":\"IPCFlowMarker\"";
  AppendString(json, "name", name);
  char text[24];
  snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(flow));
  json += ",\"flow\":";
  json += text;
  return json;
}

const IpcFlowMarkerSchema& FlowMarkerSchema() {
  // Built once on the first call and kept until the program ends, so callers may hold the
  // reference.
  static const IpcFlowMarkerSchema sSchema{
      {0, 1},
      "{marker.name}",
      "{marker.data.name}(flow={marker.data.flow})",
      {{"name", "Details", 3, false}, {"flow", "Flow", 15, false}}};
  return sSchema;
}

uint8_t IpcFlowMarkerTypeTag() {
  static uint8_t sTag = 0;
  static std::once_flag sOnce;
  std::call_once(sOnce, [] {
    sTag =
        halvane::baseprofiler::TagForMarkerTypeFunctions(nullptr, IpcFlowMarkerTypeName, nullptr);
  });
  return sTag;
}

uint64_t FlowId(const uint8_t (&aChannelId)[16], int64_t aSeqno) {
  uint64_t low, high;
  memcpy(&low, aChannelId, 8);
  memcpy(&high, aChannelId + 8, 8);
  // The same channel id and sequence number give the same flow id on either end. With low 0x10,
  // high 0x03 and aSeqno 5 the result is 0x16.
  return low ^ uint64_t(aSeqno) ^ high;
}

void RecordFlowMarker(uint32_t aMessageType, uint64_t aFlowId) {
  const IpcProfilerHooks& hooks = GetIpcProfilerHooks();
  // Unlike RecordMarker, there is no test of route or pid, and the marker goes to the calling
  // thread even when that thread is not profiled.
  if (!hooks.isActiveWithFeatures(kProfilerFeatureFlows) || hooks.threadHoldsProfilerLock()) {
    return;
  }
  uint8_t bytes[kIpcFlowMarkerPayloadSize];
  SerializeIpcFlowMarkerPayload(aMessageType, aFlowId, bytes);
  IpcMarkerRecord record{"IPC",
                         kIpcMarkerCategoryPair,
                         halvane::baseprofiler::profiler_current_thread_id(),
                         halvane::TimeStamp::Now(),
                         IpcFlowMarkerTypeTag(),
                         bytes,
                         sizeof(bytes)};
  hooks.addMarker(record);
}

}  // namespace IPC
