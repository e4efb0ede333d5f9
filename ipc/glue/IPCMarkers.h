// The "IPC" profiler marker: its payload, recorded when a message's transfer over the named-pipe
// channel starts and ends (and, by the message channel, at the endpoints), and streamed back as
// the JSON of one marker's data. Recording costs one check of the profiler's state while it does
// not record IPC traffic.
#ifndef IPC_GLUE_IPCMARKERS_H_
#define IPC_GLUE_IPCMARKERS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/hlvglue/TimeStamp.h"

namespace IPC {

class Message;

enum class MessageDirection : uint32_t { eSending = 0, eReceiving = 1 };
enum class MessagePhase : uint32_t { Endpoint = 0, TransferStart = 1, TransferEnd = 2 };
enum class Side : uint8_t { ParentSide = 0, ChildSide = 1, UnknownSide = 2 };

constexpr uint32_t kIpcMarkerCategoryPair = 58;
constexpr uint32_t kProfilerFeatureIPCMessages = 0x1000;
// Start time, end time, pid, seqno, type, side, direction, phase, sync, origin thread.
constexpr size_t kIpcMarkerPayloadSize = 8 + 8 + 4 + 8 + 4 + 1 + 4 + 4 + 1 + 4;

struct IpcMarkerPayload {
  halvane::TimeStamp mStart;
  halvane::TimeStamp mEnd;
  int32_t mOtherPid = 0;
  int64_t mSeqno = 0;
  uint32_t mMessageType = 0;
  uint8_t mSide = 0;
  uint32_t mDirection = 0;
  uint32_t mPhase = 0;
  bool mSync = false;
  int32_t mOriginThreadId = 0;
};

// The payload bytes in stored order, no padding.
void SerializeIpcMarkerPayload(const IpcMarkerPayload& aPayload, uint8_t* aOut);

// The JSON members of one marker's data, read from the stored payload bytes; every read checks
// that enough bytes remain ("HLV_RELEASE_ASSERT(aBytes <= RemainingBytes())").
std::string StreamIpcMarkerPayload(const uint8_t* aBytes, size_t aLength);

// The marker type's tag, registered on first use.
uint8_t IpcMarkerTypeTag();

// Records a transfer marker (side unknown) unless the message is routed nowhere, the peer is not
// known, the profiler does not record IPC messages, or this thread holds a profiler lock. On a
// thread the profiler does not follow the marker goes to the main thread's track, naming this
// thread as its origin.
void RecordTransferMarker(const Message& aMessage, int32_t aOtherPid, MessageDirection aDirection,
                          MessagePhase aPhase);
// The same with the side of the message channel that sends or receives it, at its endpoint.
void RecordEndpointMarker(const Message& aMessage, int32_t aOtherPid, Side aSide,
                          MessageDirection aDirection);

// The "IPCFlowMarker" type: one message's send and receipt tied together by a flow id.
constexpr uint32_t kProfilerFeatureFlows = 1u << 27;
// Message type, flow id.
constexpr size_t kIpcFlowMarkerPayloadSize = 4 + 8;
void SerializeIpcFlowMarkerPayload(uint32_t aMessageType, uint64_t aFlowId, uint8_t* aOut);
// "type", "name" (empty for a type without a name) and "flow".
std::string StreamIpcFlowMarkerPayload(const uint8_t* aBytes, size_t aLength);
struct MarkerSchemaRow {
  const char* mKey;
  const char* mLabel;
  uint32_t mFormat;
  bool mSearchable;
};
struct IpcFlowMarkerSchema {
  uint32_t mLocations[2];
  const char* mTableLabel;
  const char* mChartLabel;
  MarkerSchemaRow mRows[2];
};
const IpcFlowMarkerSchema& FlowMarkerSchema();
uint8_t IpcFlowMarkerTypeTag();
// The flow id of a channel's message: both halves of the channel id and the sequence number.
uint64_t FlowId(const uint8_t (&aChannelId)[16], int64_t aSeqno);
// Records an "IPC" marker of the flow type unless the profiler does not record flows or this
// thread holds a profiler lock.
void RecordFlowMarker(uint32_t aMessageType, uint64_t aFlowId);

}  // namespace IPC

#endif  // IPC_GLUE_IPCMARKERS_H_
