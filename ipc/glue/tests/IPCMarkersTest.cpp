// The "IPC" marker: when a transfer leaves one, where it goes, and how its payload streams back.
#include <gtest/gtest.h>

#include <string>

#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"
#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/IPCMarkers.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "platform/hlvglue/BaseProfiler.h"

namespace IPC {
namespace {

// Sends a payload through its flat byte form and back out as JSON, in a buffer of exactly the size
// the reader requires.
std::string Streamed(const IpcMarkerPayload& aPayload) {
  uint8_t bytes[kIpcMarkerPayloadSize];
  SerializeIpcMarkerPayload(aPayload, bytes);
  return StreamIpcMarkerPayload(bytes, sizeof(bytes));
}

// Cuts the raw text of one value out of flat JSON, quotes included. For "side":"child","phase":...
// and the key side it returns "child" with its quotes. A missing key gives "(absent)", which no
// streamed value looks like.
std::string Field(const std::string& aJson, const char* aKey) {
  std::string key = std::string("\"") + aKey + "\":";
  size_t at = aJson.find(key);
  if (at == std::string::npos) return "(absent)";
  at += key.size();
  // A value ends where the next key begins, at a comma followed by a quote; the last field has no
  // such mark and runs to the end of the text. A string value that contained this pair would be
  // cut short.
  size_t end = aJson.find(",\"", at);
  return aJson.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(IPCMarkers, OnlyRoutedMessagesWithAKnownPeerLeaveMarkers) {
  RecordingMarkerSink sink;
  Message routed(7, 0x20003);
  routed.set_seqno(42);
  Message unrouted(Message::MSG_ROUTING_NONE, 0xFFFF);
  // Each of the two refused calls breaks one condition: the first has a known peer but no route,
  // the second a route but the peer -1.
  RecordTransferMarker(unrouted, 100, MessageDirection::eSending, MessagePhase::TransferStart);
  RecordTransferMarker(routed, -1, MessageDirection::eSending, MessagePhase::TransferStart);
  EXPECT_TRUE(sink.Entries().empty());
  RecordTransferMarker(routed, 100, MessageDirection::eReceiving, MessagePhase::TransferEnd);
  auto entries = sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].mName, "IPC");
  EXPECT_EQ(entries[0].mCategoryPair, 58u);
  EXPECT_EQ(entries[0].mTypeTag, IpcMarkerTypeTag());
  EXPECT_EQ(entries[0].mThreadId, halvane::baseprofiler::profiler_current_thread_id());
  std::string json = StreamIpcMarkerPayload(entries[0].mPayload.data(), entries[0].mPayload.size());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // type has to be the first field.
  EXPECT_EQ(json.rfind("\"type\":\"IPC\"", 0), 0u) << json;
  EXPECT_EQ(Field(json, "otherPid"), "100");
  EXPECT_EQ(Field(json, "messageSeqno"), "42");
  EXPECT_EQ(Field(json, "side"), "\"unknown\"");
  EXPECT_EQ(Field(json, "direction"), "\"receiving\"");
  EXPECT_EQ(Field(json, "phase"), "\"transferEnd\"");
  EXPECT_EQ(Field(json, "sync"), "false");
  // The thread is named only when the marker is filed under a different thread than the one that
  // recorded it.
  EXPECT_EQ(Field(json, "threadId"), "(absent)");
  // A transfer is a single instant, so both times agree. Two missing fields would also compare
  // equal, which is why the next check is needed.
  EXPECT_EQ(Field(json, "startTime"), Field(json, "endTime"));
  EXPECT_NE(Field(json, "startTime"), "(absent)");
}

TEST(IPCMarkers, AnUnprofiledThreadsMarkerGoesToTheMainThreadNamingItsOrigin) {
  // The redirected marker is filed under the main thread's id, so that id has to be set before
  // anything is recorded.
  halvane::baseprofiler::profiler_init_main_thread_id();
  RecordingMarkerSink sink;
  sink.SetCurrentThreadProfiled(false);
  Message routed(7, 1);
  // A plain variable written on the other thread. Reading it below relies on the helper having
  // finished that thread's work when it returns.
  halvane::baseprofiler::ProfilerThreadId origin = 0;
  base::test::RunOnOtherThread([&] {
    origin = halvane::baseprofiler::profiler_current_thread_id();
    RecordTransferMarker(routed, 5, MessageDirection::eSending, MessagePhase::TransferStart);
  });
  auto entries = sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mThreadId, halvane::baseprofiler::profiler_main_thread_id());
  std::string json = StreamIpcMarkerPayload(entries[0].mPayload.data(), entries[0].mPayload.size());
  EXPECT_EQ(Field(json, "threadId"), std::to_string(origin));
}

TEST(IPCMarkers, OutOfRangeStoredValuesStreamAsTheirFallbacks) {
  // The stored fields are plain integers, so a payload can hold values outside the enums. Side 2
  // is a real "unknown" while 3 is invalid, direction 7 reads as receiving just like 1, and phase
  // 3 is invalid.
  struct Row {
    uint8_t mSide;
    uint32_t mDirection;
    uint32_t mPhase;
    const char* mSideText;
    const char* mDirectionText;
    const char* mPhaseText;
  } rows[] = {
      {0, 0, 0, "\"parent\"", "\"sending\"", "\"endpoint\""},
      {1, 1, 1, "\"child\"", "\"receiving\"", "\"transferStart\""},
      {2, 7, 2, "\"unknown\"", "\"receiving\"", "\"transferEnd\""},
      {3, 0, 3, "\"<invalid IPC side>\"", "\"sending\"", "\"<invalid IPC phase>\""},
  };
  for (const Row& row : rows) {
    IpcMarkerPayload payload;
    payload.mSide = row.mSide;
    payload.mDirection = row.mDirection;
    payload.mPhase = row.mPhase;
    payload.mSync = true;
    std::string json = Streamed(payload);
    EXPECT_EQ(Field(json, "side"), row.mSideText) << json;
    EXPECT_EQ(Field(json, "direction"), row.mDirectionText) << json;
    EXPECT_EQ(Field(json, "phase"), row.mPhaseText) << json;
    EXPECT_EQ(Field(json, "sync"), "true");
    // Null time stamps write no times.
    EXPECT_EQ(Field(json, "startTime"), "(absent)");
  }
}

TEST(IPCMarkersDeathTest, AShortPayloadStopsTheStream) {
  // Zeroed, so the contents are defined and the missing last byte is the one thing that can stop
  // the reader.
  uint8_t bytes[kIpcMarkerPayloadSize] = {};
  EXPECT_DEATH(StreamIpcMarkerPayload(bytes, sizeof(bytes) - 1),
               "HLV_RELEASE_ASSERT\\(aBytes <= RemainingBytes\\(\\)\\)");
}

TEST(IPCMarkers, NothingIsRecordedWithoutAProfiler) {
  // No recording sink is in scope in this test, so the call goes through the default hooks.
  Message routed(7, 1);
  // The defaults report no profiler; recording is then a no-op.
  RecordTransferMarker(routed, 5, MessageDirection::eSending, MessagePhase::TransferStart);
  EXPECT_FALSE(GetIpcProfilerHooks().isActiveWithFeatures(kProfilerFeatureIPCMessages));
}

// ---- flow markers ------------------------------------------------------------------------------

std::string StreamedFlow(uint32_t aType, uint64_t aFlow) {
  // The flow counterpart of Streamed: the type and the 64-bit flow go through their byte form
  // before they are turned into JSON.
  uint8_t bytes[kIpcFlowMarkerPayloadSize];
  SerializeIpcFlowMarkerPayload(aType, aFlow, bytes);
  return StreamIpcFlowMarkerPayload(bytes, sizeof(bytes));
}

TEST(IPCFlowMarkers, TheJsonNamesTheMessageTypeWhenItHasAName) {
  struct Row {
    uint32_t mType;
    uint64_t mFlow;
    const char* mJson;
  };
  // The second row uses a type without a name, which gives an empty name and not a missing field.
  // Its flow is the largest 64-bit value, so a signed conversion would print -1 and a detour
  // through a double would change the digits.
  const Row rows[] = {
      {0xFFF6, 5, "\"type\":\"IPCFlowMarker\",\"name\":\"IMPENDING_SHUTDOWN\",\"flow\":5"},
      {0x7FF10031, 18446744073709551615ull,
       "\"type\":\"IPCFlowMarker\",\"name\":\"\",\"flow\":18446744073709551615"},
  };
  for (const Row& row : rows) EXPECT_EQ(StreamedFlow(row.mType, row.mFlow), row.mJson);
  uint8_t bytes[kIpcFlowMarkerPayloadSize] = {};
  EXPECT_DEATH(StreamIpcFlowMarkerPayload(bytes, sizeof(bytes) - 1),
               "HLV_RELEASE_ASSERT\\(aBytes <= RemainingBytes\\(\\)\\)");
}

TEST(IPCFlowMarkers, TheSchemaAndTheFlowId) {
  const IpcFlowMarkerSchema& schema = FlowMarkerSchema();
  EXPECT_EQ(schema.mLocations[0], 0u);
  EXPECT_EQ(schema.mLocations[1], 1u);
  EXPECT_STREQ(schema.mChartLabel, "{marker.data.name}(flow={marker.data.flow})");
  EXPECT_STREQ(schema.mRows[1].mKey, "flow");
  EXPECT_EQ(schema.mRows[1].mFormat, 15u);
  const uint8_t id[16] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  // Read as two little-endian halves, the id gives 1 and 0x8000000000000000. Combined with the 6,
  // which shares no bits with either, that makes 0x8000000000000007.
  EXPECT_EQ(FlowId(id, 6), 0x8000000000000007ull);

  RecordingMarkerSink sink;
  RecordFlowMarker(0xFFF6, 9);
  auto entries = sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].mName, "IPC");
  EXPECT_EQ(entries[0].mTypeTag, IpcFlowMarkerTypeTag());
  // The type and flow given to RecordFlowMarker come back out of the recorded bytes, so recording
  // uses the same payload layout as the helper above.
  EXPECT_EQ(StreamIpcFlowMarkerPayload(entries[0].mPayload.data(), entries[0].mPayload.size()),
            "\"type\":\"IPCFlowMarker\",\"name\":\"IMPENDING_SHUTDOWN\",\"flow\":9");
}

}  // namespace
}  // namespace IPC
