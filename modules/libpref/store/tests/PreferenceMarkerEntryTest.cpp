// "Preference" markers written into a profiler buffer and streamed back as a profile shows them.
#include <gtest/gtest.h>

#include <string>

#include "modules/libpref/store/PreferenceMarkerEntry.h"

using namespace halvane::baseprofiler;

namespace {

// Records aMarker into a fresh buffer and streams its payload as JSON.
std::string RecordAndStream(const PreferenceMarker& aMarker) {
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex,
                              std::make_unique<SingleChunkManager>(4096));
  EXPECT_TRUE(AddPreferenceMarkerToBuffer(buffer, "Preference Read", kPreferenceMarkerCategoryPair,
                                          MarkerOptions{}, aMarker));
  // The entry starts with its own size, which counts the bytes after the size field. The reader
  // only moves forward, so size, header and payload have to be read in this order.
  ProfileBufferEntryReader reader = buffer.SingleChunkReader();
  const uint64_t size = reader.ReadVarUint();
  EXPECT_EQ(size, reader.RemainingBytes());
  const MarkerEntryHeader header = ReadMarkerEntryHeader(reader);
  EXPECT_EQ(header.mName, "Preference Read");
  EXPECT_EQ(header.mCategoryPair, 2u);
  // The tag stored in the entry, not the C++ type, selects the functions that decode the payload.
  const MarkerTypeFunctions functions = FunctionsForMarkerTypeTag(header.mTag);
  // A missing name function becomes an empty string, so an unknown tag fails the comparison
  // instead of calling a null pointer.
  EXPECT_STREQ(functions.mName ? functions.mName() : "", "Preference");
  bqCString json;
  {
    // The sink writes into json through a pointer. The inner scope ends the writer before json is
    // read.
    SpliceableJSONWriter writer(std::make_unique<halvane::JSONStringWriteSink>(&json),
                                halvane::JSONWriter::SingleLineStyle);
    writer.Start(halvane::JSONWriter::SingleLineStyle);
    // The deserializer adds properties to the object that Start() opened; it does not open one
    // itself.
    functions.mDeserializer(reader, writer);
    writer.End();
  }
  // Bytes left over would mean that the writing and reading sides disagree about the payload's
  // fields.
  EXPECT_EQ(reader.RemainingBytes(), 0u);
  return json.get();
}

TEST(PreferenceMarkerEntryTest, StreamsItsPropertiesInOrder) {
  struct Case {
    std::optional<PrefValueKind> kind;
    uint8_t type;
    const char* json;
  };
  // An absent kind is shown as "Shared", and a type number outside the known ones, such as 9, as
  // "Unknown" rather than being refused.
  const Case cases[] = {
      {PrefValueKind::User, uint8_t(PrefType::Int),
       R"({"type":"Preference","prefName":"a.b","prefKind":"User","prefType":"Int","prefValue":"v"})"},
      {PrefValueKind::Default, uint8_t(PrefType::None),
       R"({"type":"Preference","prefName":"a.b","prefKind":"Default","prefType":"None","prefValue":"v"})"},
      // Absent kind: one 'm' byte, and the type byte follows it directly.
      {std::nullopt, uint8_t(PrefType::Bool),
       R"({"type":"Preference","prefName":"a.b","prefKind":"Shared","prefType":"Bool","prefValue":"v"})"},
      {std::nullopt, 9,
       R"({"type":"Preference","prefName":"a.b","prefKind":"Shared","prefType":"Unknown","prefValue":"v"})"},
  };
  const bqCString value("v");
  for (const Case& c : cases) {
    EXPECT_EQ(RecordAndStream({"a.b", c.kind, c.type, value}), c.json);
  }
}

TEST(PreferenceMarkerEntryTest, TheSchemaShowsTheFourFields) {
  const MarkerSchema schema = PreferenceMarkerType::MarkerTypeDisplay();
  std::vector<std::string> rows;
  for (const MarkerSchema::DataRow& row : schema.Rows()) {
    const auto& data = std::get<MarkerSchema::DynamicData>(row);
    // Each row is flattened to key/label/format so that one comparison covers both the contents
    // and the order. std::get throws if a row is not of the dynamic kind.
    rows.push_back(data.mKey + "/" + data.mLabel.value_or("") + "/" + std::to_string(data.mFormat));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"prefName/Name/3", "prefKind/Kind/3", "prefType/Type/3",
                                            "prefValue/Value/3"}));
  EXPECT_EQ(schema.TooltipLabel(),
            "{marker.data.prefName}: {marker.data.prefValue} ({marker.data.prefType})");
  EXPECT_EQ(schema.ChartLabel(), "");
}

}  // namespace
