/*
 * Feeds the text of default-permission files to ImportDefaultsFile through an in-memory stream and
 * compares the entries that come out, in file order. The table covers the line syntax and which
 * lines are dropped. The other two tests aim at input that arrives in pieces, first through the
 * importer with a long padded text, then on DefaultsLineSplitter directly.
 */
#include <gtest/gtest.h>

#include "extensions/permissions/PermissionDefaults.h"
#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace halvane::permissions::testing {
namespace {

using PermissionDefaultsTest = PermissionTest;

std::vector<DefaultPermission> Parse(const std::string& aText) {
  bqCOMPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(stream), bqCString(aText.data(), aText.size())),
            BQ_OK);
  std::vector<DefaultPermission> out;
  ImportDefaultsFile(stream, out);
  return out;
}

TEST_F(PermissionDefaultsTest, Lines) {
  using D = std::vector<DefaultPermission>;
  // A plain host yields an http and an https entry, while one already written as an origin yields
  // itself. A bad line is dropped whole: 4294967296 is 2^32, one too many for 32 bits, and must
  // not wrap to 0.
  struct Row {
    const char* mName;
    std::string mText;
    D mExpected;
  } rows[] = {
      {"origin line", "origin\tgeo\t1\thttps://example.org", D{{"https://example.org", "geo", 1}}},
      {"host line", "host\tgeo\t2\texample.org\n",
       D{{"http://example.org", "geo", 2}, {"https://example.org", "geo", 2}}},
      {"ipv6 host", "host\tcamera\t1\t::1",
       D{{"http://[::1]", "camera", 1}, {"https://[::1]", "camera", 1}}},
      {"host that is an origin", "host\tgeo\t1\thttps://a.com:8443",
       D{{"https://a.com:8443", "geo", 1}}},
      {"file host dropped", "host\tgeo\t1\t<file>", D{}},
      {"comment", "#origin\tgeo\t1\thttps://a.com", D{}},
      {"five fields", "origin\tgeo\t1\thttps://a.com\tx", D{}},
      {"not a number", "origin\tgeo\tone\thttps://a.com", D{}},
      {"overflow", "origin\tgeo\t4294967296\thttps://a.com", D{}},
      {"other word", "url\tgeo\t1\thttps://a.com", D{}},
      {"empty fields dropped", "origin\t\tgeo\t\t1\thttps://a.com", D{{"https://a.com", "geo", 1}}},
      {"all terminators",
       "origin\ta\t1\thttps://a.com\r\norigin\tb\t1\thttps://a.com\n\rorigin\tc\t1\t"
       "https://a.com\rorigin\td\t1\thttps://a.com",
       D{{"https://a.com", "a", 1},
         {"https://a.com", "b", 1},
         {"https://a.com", "c", 1},
         {"https://a.com", "d", 1}}},
      {"duplicates kept", "origin\tgeo\t1\thttps://a.com\norigin\tgeo\t2\thttps://a.com",
       D{{"https://a.com", "geo", 1}, {"https://a.com", "geo", 2}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Parse(row.mText), row.mExpected) << row.mName;
  }
}

TEST_F(PermissionDefaultsTest, LinesLongerThanAChunkAndPairsAcrossChunks) {
  const std::string longType(5000, 't');
  const std::string text = "origin\t" + longType + "\t1\thttps://a.com";
  // Blank lines up to the chunk end, so that the CR LF pair below straddles two chunks.
  std::string padded = text + std::string(8192 - 1 - text.size(), '\n');
  // The text takes 5023 bytes and 3168 newlines fill it up to 8191, so the CR is byte 8192 and the
  // LF begins the next chunk.
  padded += "\r\norigin\tgeo\t3\thttps://b.com";
  const std::vector<DefaultPermission> out = Parse(padded);
  // The thousands of blank lines yield no entries.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mType, longType);
  EXPECT_EQ(out[1], (DefaultPermission{"https://b.com", "geo", 3}));
}

TEST_F(PermissionDefaultsTest, SplitterJoinsPairsAcrossFeeds) {
  std::vector<std::string> lines;
  DefaultsLineSplitter splitter([&](std::string_view aLine) { lines.emplace_back(aLine); });
  splitter.Feed("a\r");
  // The leading LF completes the CR from the previous feed; taken alone it would add an empty line
  // between a and b.
  splitter.Feed("\nb\n");
  // The first CR pairs with the LF after b, the second ends the one empty line, and c has no
  // terminator, so Finish() has to deliver it.
  splitter.Feed("\r\rc");
  splitter.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace halvane::permissions::testing
