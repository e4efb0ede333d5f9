// The networking marker types and where the socket code records them, through a recording sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "vazazar/base/NetworkMarkers.h"

namespace halvane::net {
namespace {

// Writes the properties as "key=value" lines.
class TextWriter final : public MarkerPropertyWriter {
 public:
  // Every value becomes text on a line of its own, so one string comparison covers the keys, the
  // values and their order.
  void IntProperty(const char* aKey, int64_t aValue) override {
    mText += std::string(aKey) + "=" + std::to_string(aValue) + "\n";
  }
  void StringProperty(const char* aKey, const char* aValue) override {
    mText += std::string(aKey) + "=" + aValue + "\n";
  }
  std::string mText;
};

// The hook lambdas below capture nothing, so what they record goes into these globals rather than
// into members of the sink.
std::vector<NetMarker> gMarkers;
uint64_t gBandwidth = 0;

// Create one before the code that records and keep it in scope until the checks are done, since
// the hook override is a member and shares its lifetime.
class RecordingSink {
 public:
  RecordingSink()
      : mGuard(NetworkProfilerSeam(),
               NetworkProfilerHooks{
                   .recordsMarkersOnThisThread = [] { return true; },
                   .countsBandwidth = [] { return true; },
                   .addBandwidth = [](uint64_t aBytes) { gBandwidth += aBytes; },
                   .addMarker = [](const NetMarker& aMarker) { gMarkers.push_back(aMarker); },
               }) {
    // Clearing here lets a test compare against absolute counts, whatever an earlier test left in
    // the globals.
    gMarkers.clear();
    gBandwidth = 0;
  }

 private:
  AutoSeamOverride<NetworkProfilerHooks> mGuard;
};

// Writes the payload through the function of the marker's own type, so a marker recorded with the
// wrong type shows up in the text.
std::string Serialise(const NetMarker& aMarker) {
  TextWriter writer;
  aMarker.mType->mWrite(aMarker.mPayload, writer);
  return writer.mText;
}

TEST(SocketTransportMarkers, NetIOWritesOnlyNonZeroCounts) {
  // A default payload has no counts, so just the type line is expected, with neither a read=0 nor
  // a written=0.
  NetMarkerPayload payload;
  TextWriter none;
  NetIOMarkerType().mWrite(payload, none);
  EXPECT_EQ(none.mText, "type=NetIO\n");

  RecordingSink sink;
  RecordSocketBytesRead(1200);
  RecordSocketBytesWritten(7);
  ASSERT_EQ(gMarkers.size(), 2u);
  EXPECT_STREQ(gMarkers[0].mName, "Read");
  EXPECT_EQ(gMarkers[0].mCategory, kMarkerCategoryNetwork);
  EXPECT_EQ(gMarkers[0].mTiming, MarkerTiming::Instant);
  EXPECT_EQ(Serialise(gMarkers[0]), "type=NetIO\nread=1200\n");
  EXPECT_STREQ(gMarkers[1].mName, "Write");
  EXPECT_EQ(Serialise(gMarkers[1]), "type=NetIO\nwritten=7\n");
  // Both directions add to one total: 1200 read + 7 written = 1207.
  EXPECT_EQ(gBandwidth, 1207u);
}

TEST(SocketTransportMarkers, SchemasName) {
  struct Row {
    const NetMarkerType& type;
    const char* name;
    const char* firstKey;
    uint32_t firstFormat;
  } rows[] = {
      {NetIOMarkerType(), "NetIO", "read", kMarkerFormatBytes},
      {SocketThreadLongTaskMarkerType(), "SocketThreadLongTask", "category", kMarkerFormatString},
      {TextMarkerType(), "Text", "name", kMarkerFormatString},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.type.mTypeName, row.name);
    EXPECT_STREQ(row.type.mFields[0].mKey, row.firstKey);
    EXPECT_EQ(row.type.mFields[0].mFormat, row.firstFormat);
    // This has to be an ASSERT, because the two lines after it index the locations.
    ASSERT_EQ(row.type.mLocationCount, 2u);
    EXPECT_EQ(row.type.mLocations[0], kMarkerLocationChart);
    EXPECT_EQ(row.type.mLocations[1], kMarkerLocationTable);
  }
  EXPECT_STREQ(TextMarkerType().mTableLabel, "{marker.name} - {marker.data.name}");
}

TEST(SocketTransportMarkers, PollTextNamesTheTimeOut) {
  EXPECT_EQ(PollMarkerText(5, KT_INTERVAL_NO_WAIT), "Poll count: 5, Poll timeout: NO_WAIT");
  EXPECT_EQ(PollMarkerText(1, KT_INTERVAL_NO_TIMEOUT), "Poll count: 1, Poll timeout: NO_TIMEOUT");
  EXPECT_EQ(PollMarkerText(2, 7000), "Poll count: 2, Poll timeout: 7000ms");
  RecordingSink sink;
  // The last argument is a plain 0, which is expected to print as NO_WAIT and not as 0ms.
  AddPollMarker(TimeStamp::FromRawTicks(10), TimeStamp::FromRawTicks(20), 5, 0);
  ASSERT_EQ(gMarkers.size(), 1u);
  EXPECT_STREQ(gMarkers[0].mName, "SocketTransportService::Poll");
  EXPECT_EQ(Serialise(gMarkers[0]), "type=Text\nname=Poll count: 5, Poll timeout: NO_WAIT\n");
}

TEST(SocketTransportMarkers, LongTaskMarkerFromThreeMilliseconds) {
  RecordingSink sink;
  TimeStamp start = TimeStamp::FromRawTicks(1000000);
  // Ticks per millisecond come from the platform code, so the limits below hold whatever the tick
  // length is.
  int64_t ms = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1.0);
  // 29 * ms / 10 is 2.9 ms in integer ticks. Multiplying first keeps the fraction that 29 / 10
  // would lose.
  EXPECT_FALSE(MaybeAddLongTaskMarker(start, TimeStamp::FromRawTicks(1000000 + 29 * ms / 10)));
  EXPECT_TRUE(gMarkers.empty());
  // Exactly 3 ms already counts as long, so the limit is inclusive.
  EXPECT_TRUE(MaybeAddLongTaskMarker(start, TimeStamp::FromRawTicks(1000000 + 3 * ms)));
  ASSERT_EQ(gMarkers.size(), 1u);
  EXPECT_STREQ(gMarkers[0].mName, "LongTaskSocketProcessing");
  EXPECT_EQ(gMarkers[0].mCategory, kMarkerCategoryOther);
  EXPECT_EQ(Serialise(gMarkers[0]), "type=SocketThreadLongTask\ncategory=LongTask\n");
}

}  // namespace
}  // namespace halvane::net
