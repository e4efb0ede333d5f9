// Marker entries byte for byte, the "TextStack" type's JSON and schema, and the recording path.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tools/profiler/core/MarkerEntry.h"
#include "tools/profiler/core/tests/ProfilerTestSupport.h"

namespace halvane::baseprofiler {
namespace {

using testing::TestChunkManager;
using testing::WrittenBytes;

// Hex bytes separated by spaces; "P" stands for the 8 bytes of kLiteralName's address.
constexpr const char* kLiteralName = "Lit";
// Turns a spec into raw bytes: two hex digits give one byte, spaces only separate, and P expands
// to the pointer's own bytes in native order, so the address need not be known beforehand. Hex
// digits must come in whole pairs, for the loop advances by 2 without checking.
std::string Hex(const std::string& aSpec) {
  std::string bytes;
  for (size_t i = 0; i < aSpec.size();) {
    if (aSpec[i] == ' ') {
      ++i;
    } else if (aSpec[i] == 'P') {
      const char* pointer = kLiteralName;
      bytes.append(reinterpret_cast<const char*>(&pointer), sizeof(pointer));
      ++i;
    } else {
      bytes.push_back(char(std::stoi(aSpec.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return bytes;
}

// The stack buffer of the golden entries: one chunk holding the 3-byte block 02 'S' 'T'.
std::unique_ptr<ProfileChunkedBuffer> StackBuffer() {
  auto stack = std::make_unique<ProfileChunkedBuffer>(
      ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
      std::make_unique<SingleChunkManager>(ProfileBufferChunk::kHeaderBytes + 64));
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
  // function with a result. The 2 bytes and their size prefix form the 3-byte block.
  EXPECT_TRUE(stack->ReserveAndPut(2, [](ChunkedEntryWriter& aWriter) {
    aWriter.WriteByte('S');
    aWriter.WriteByte('T');
  }));
  return stack;
}

// The first byte counts what follows it. For the instant case that is 1 + 4 + 1 + 8 + 1 + 8 + 2 +
// 1 + 1 + 1 + 3 = 31, or 1F; a second time adds 8 (27), the stack 11 (2A) and the literal name 7
// (26).
TEST(MarkerEntryTest, GoldenEntryBytes) {
  const TimeStamp start = TimeStamp::FromRawTicks(0x11);
  const TimeStamp end = TimeStamp::FromRawTicks(0x22);
  // A text starts with twice its length, plus 1 when its characters follow: N gives 03 and hi
  // gives 05, while the literal Lit gives 06 and is followed by its address.
  struct Case {
    const char* what;
    MarkerTiming timing;
    bool withStack;
    bool literalName;
    const char* bytes;
  };
  // size | kind | thread 7 | timing | stack | window 0x2A | name | category 1 | tag 5 | kind 0 |
  // payload "hi"
  const Case cases[] = {
      {"instant", MarkerTiming::InstantAt(start), false, false,
       "1F 1B 07000000 00 1100000000000000 00 2A00000000000000 03 4E 01 05 00 05 6869"},
      {"interval", MarkerTiming::Interval(start, end), false, false,
       "27 1B 07000000 01 1100000000000000 2200000000000000 00 2A00000000000000 03 4E 01 05 00 "
       "05 6869"},
      {"interval start", MarkerTiming::IntervalStart(start), false, false,
       "1F 1B 07000000 02 1100000000000000 00 2A00000000000000 03 4E 01 05 00 05 6869"},
      {"interval end", MarkerTiming::IntervalEnd(end), false, false,
       "1F 1B 07000000 03 2200000000000000 00 2A00000000000000 03 4E 01 05 00 05 6869"},
      {"stack", MarkerTiming::InstantAt(start), true, false,
       "2A 1B 07000000 00 1100000000000000 03 0100000000000000 025354 2A00000000000000 03 4E 01 "
       "05 00 05 6869"},
      {"literal name", MarkerTiming::InstantAt(start), false, true,
       "26 1B 07000000 00 1100000000000000 00 2A00000000000000 06 P 01 05 00 05 6869"},
  };
  for (const Case& c : cases) {
    // A fresh stack and buffer for each case keep the entry at index 1 and the chunk free of other
    // entries. The options get only a plain pointer to the stack, so it has to live through the
    // put.
    std::unique_ptr<ProfileChunkedBuffer> stack = StackBuffer();
    ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex,
                                std::make_unique<TestChunkManager>(256, 1));
    MarkerOptions options;
    options.mThreadId = 7;
    options.mTiming = c.timing;
    options.mInnerWindowId = 0x2A;
    // With a stack the field is 03 for the block's length, 8 bytes for index 1 and then 02 53 54;
    // a null pointer leaves a single 00.
    options.mStack = c.withStack ? stack.get() : nullptr;
    // The literal case must pass this very pointer, as the entry stores the address that Hex puts
    // in for P.
    const ProfilerStringView name = c.literalName
                                        ? ProfilerStringView{std::string_view(kLiteralName), true}
                                        : ProfilerStringView{"N", false};
    const ProfileBufferBlockIndex index = ReserveAndPutMarkerEntry(
        buffer, name, 1, options, 5, TextStackMarker::Payload{{"hi", false}});
    EXPECT_EQ(index.ConvertToProfileBufferIndex(), 1u) << c.what;
    EXPECT_EQ(WrittenBytes(*buffer.CurrentChunkForTest()), Hex(c.bytes)) << c.what;
  }
}

// A static text costs its 8-byte address, any other text its characters.
TEST(MarkerEntryTest, LiteralTextsAreWrittenAsPointers) {
  bqCString literal;
  literal.AssignLiteral("static text");
  const ProfilerStringView literalView = StringViewOf(literal);
  EXPECT_TRUE(literalView.mIsLiteral);
  // One header byte plus the 8-byte address, though the text has 11 characters; the copied text
  // below costs 1 + 6 = 7.
  EXPECT_EQ(literalView.SerializedBytes(), 9u);
  const ProfilerStringView copied = StringViewOf(bqCString("copied"));
  EXPECT_FALSE(copied.mIsLiteral);
  EXPECT_EQ(copied.SerializedBytes(), 7u);
  const ProfilerStringView missing = StringViewOf(bqCString());
  EXPECT_EQ(missing.mText.size(), 0u);

  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                              std::make_unique<TestChunkManager>(256, 1));
  ASSERT_TRUE(ReserveAndPutMarkerEntry(buffer, {"M", false}, 1, MarkerOptions{}, 5,
                                       TextStackMarker::Payload{literalView}));
  const std::string bytes = WrittenBytes(*buffer.CurrentChunkForTest());
  // The reader only points into bytes, so that string must outlive it.
  ProfileBufferEntryReader reader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                  {});
  EXPECT_EQ(reader.ReadVarUint(), bytes.size() - 1);
  // This consumes the fields up to the payload, so the next read begins at the text.
  ReadMarkerEntryHeader(reader);
  // The reader follows the stored address back to the characters, which works because a literal
  // lives as long as the program.
  EXPECT_EQ(reader.ReadString(), "static text");
  EXPECT_EQ(reader.RemainingBytes(), 0u);
}

TEST(MarkerEntryTest, RecordingFillsTheThreadAndAnInstantAtNow) {
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex,
                              std::make_unique<TestChunkManager>(512, 1));
  MarkerOptions options;
  options.mCaptureOptions = StackCaptureOptions::Full;  // no profiler: nothing is captured
  // The two clock readings bracket the one taken while recording; the checks below use only
  // less-than, so equal readings pass too.
  const TimeStamp before = TimeStamp::Now();
  ASSERT_TRUE(
      AddTextStackMarkerToBuffer(buffer, {"SpinEventLoop", true}, 1, options, bqCString("reason")));
  const TimeStamp after = TimeStamp::Now();
  const std::string bytes = WrittenBytes(*buffer.CurrentChunkForTest());
  ProfileBufferEntryReader reader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                  {});
  (void)reader.ReadVarUint();
  const MarkerEntryHeader header = ReadMarkerEntryHeader(reader);
  EXPECT_EQ(header.mKind, kMarkerEntryKind);
  EXPECT_EQ(header.mThreadId, profiler_current_thread_id());
  EXPECT_EQ(header.mTiming.mPhase, MarkerTiming::Phase::Instant);
  EXPECT_FALSE(header.mTiming.mStartTime < before);
  EXPECT_FALSE(after < header.mTiming.mStartTime);
  EXPECT_TRUE(header.mStackBytes.empty());
  EXPECT_EQ(header.mName, "SpinEventLoop");
  EXPECT_EQ(header.mTag, TextStackMarker::TypeTag());
  EXPECT_EQ(reader.ReadString(), "reason");
}

TEST(MarkerEntryTest, TextStackTypeFunctions) {
  const uint8_t tag = TextStackMarker::TypeTag();
  // Entries store just the tag, so repeated calls have to give the same one for the lookup below
  // to find the type.
  EXPECT_EQ(TextStackMarker::TypeTag(), tag);
  const MarkerTypeFunctions functions = FunctionsForMarkerTypeTag(tag);
  ASSERT_NE(functions.mName, nullptr);
  EXPECT_STREQ(functions.mName(), "TextStack");

  const MarkerSchema schema = functions.mSchema();
  EXPECT_EQ(schema.Locations(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(schema.ChartLabel(), "{marker.data.name}");
  EXPECT_EQ(schema.TableLabel(), "{marker.name} - {marker.data.name}");
  EXPECT_EQ(schema.TooltipLabel(), "");
  ASSERT_EQ(schema.Rows().size(), 1u);
  const auto& row = std::get<MarkerSchema::DynamicData>(schema.Rows()[0]);
  EXPECT_EQ(row.mKey, "name");
  EXPECT_EQ(row.mLabel, std::optional<std::string>("Details"));
  EXPECT_EQ(row.mFormat, 3u);
  EXPECT_EQ(row.mFlags, 0u);

  // The payload's text, escaped.
  const std::string payload = std::string("\x11") + "say \"hi\"";
  // The leading byte is 17, that is 2 * 8 + 1 for eight characters copied inline. The deserializer
  // is given the payload alone, without the entry's size or header.
  ProfileBufferEntryReader reader(
      {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, {});
  bqCString json;
  SpliceableJSONWriter writer(std::make_unique<JSONStringWriteSink>(&json),
                              JSONWriter::SingleLineStyle);
  writer.Start(JSONWriter::SingleLineStyle);
  // Start and End supply the outer braces; the deserializer adds the properties between them, so
  // it must run after the one and before the other.
  functions.mDeserializer(reader, writer);
  writer.End();
  EXPECT_STREQ(json.get(), R"({"type":"TextStack","name":"say \"hi\""})");
}

TEST(MarkerEntryTest, NoTraceEventWithoutATraceProvider) {
  // Only bit 0 is tested; other bits of the state may be set.
  EXPECT_EQ(TraceCollectionState() & 1, 0u);
  EXPECT_FALSE(EmitSimpleMarkerTraceEvent("SpinEventLoop", 1, MarkerOptions{}));
}

TEST(MarkerEntryDeathTest, AnUnknownTimingPhaseStops) {
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                              std::make_unique<TestChunkManager>(256, 1));
  MarkerOptions options;
  options.mTiming.mStartTime = TimeStamp::FromRawTicks(1);
  // The known phases are 0 to 3, as the golden entries show, so 4 is the first value outside them.
  // The expected message is matched only up to the first condition of the assertion.
  options.mTiming.mPhase = MarkerTiming::Phase(4);
  EXPECT_DEATH((void)ReserveAndPutMarkerEntry(buffer, {"N", false}, 1, options, 5,
                                              TextStackMarker::Payload{{"", false}}),
               "HLV_RELEASE_ASSERT\\(phase == MarkerTiming::Phase::Instant");
}

}  // namespace
}  // namespace halvane::baseprofiler
