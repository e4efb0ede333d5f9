/*
 * Checks how directory listings in the "200:" and "201:" line format turn into index entries. Each
 * listing is cut into chunks and fed to a parser, whose listener flattens every reported entry
 * into one string that is compared with the expected row. Running a listing whole, byte by byte
 * and in random pieces shows that the entries do not depend on where the data is split.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqDirIndexParser.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqDirIndexParser;

// Writes each entry as "type|location|size|lastModified".
class EntryLog final : public bqIDirIndexListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnIndexAvailable(bqIRequest*, bqIDirIndex* aIndex) override {
    // No expected row has type 9, so a getter that left the value alone would show up.
    uint32_t type = 9;
    bqCString location;
    int64_t size = 0, modified = 0;
    EXPECT_EQ(aIndex->GetType(&type), BQ_OK);
    EXPECT_EQ(aIndex->GetLocation(location), BQ_OK);
    EXPECT_EQ(aIndex->GetSize(&size), BQ_OK);
    EXPECT_EQ(aIndex->GetLastModified(&modified), BQ_OK);
    mEntries.push_back(std::to_string(type) + "|" + location.get() + "|" + std::to_string(size) +
                       "|" + std::to_string(modified));
    return BQ_ERROR_FAILURE;  // ignored by the parser
  }
  std::vector<std::string> mEntries;

 private:
  // Private because the object is reference counted and goes away through Release, not by a direct
  // delete.
  ~EntryLog() = default;
};

BQ_IMPL_ISUPPORTS(EntryLog, bqIDirIndexListener)

using DirIndexParser = ConverterTest;

// Feeds the parser directly with a null request and expects success from every call. The log is
// read after the stop, so that an entry reported as late as that is still included.
std::vector<std::string> Parse(const std::string& aListing, Chunking aChunking) {
  RefPtr<bqDirIndexParser> parser = new bqDirIndexParser();
  RefPtr<EntryLog> log = new EntryLog();
  EXPECT_EQ(parser->SetListener(log), BQ_OK);
  EXPECT_EQ(parser->OnStartRequest(nullptr), BQ_OK);
  uint64_t offset = 0;
  for (uint32_t length : ChunkLengths(aListing.size(), aChunking)) {
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aListing.data() + offset, length,
                                    bqAssignmentType::Copy),
              BQ_OK);
    EXPECT_EQ(parser->OnDataAvailable(nullptr, stream, offset, length), BQ_OK);
    offset += length;
  }
  EXPECT_EQ(parser->OnStopRequest(nullptr, BQ_OK), BQ_OK);
  return log->mEntries;
}

TEST_F(DirIndexParser, ListingsTable) {
  const std::string date = "Sun,%2020%20Dec%202026%2003:04:05%20GMT";
  // The date above in microseconds since 1970: 1797735845 seconds, times 1000000.
  const std::string when = "1797735845000000";
  // An entry with nothing filled in: type 0, empty location, the largest int64_t as size and -1 as
  // modification time.
  const std::string defaults = "0||9223372036854775807|-1";
  // Columns are matched by name. With "filename Weird content-length", the line "f 7 8" gives size
  // 7, because the unknown column uses up no value. An unterminated quote leaves the whole entry
  // at its defaults, while an unreadable size becomes -1 and not the default.
  struct Row {
    const char* mName;
    std::string mListing;
    std::vector<std::string> mEntries;
  } const kRows[] = {
      {"writer's form",
       "200: filename content-length last-modified file-type\n"
       "201: a%20b.txt 1024 " +
           date +
           " FILE \n"
           "201: sub 0 " +
           date +
           " DIRECTORY \n"
           "201: link 1 " +
           date + " symbolic-link \n",
       {"2|a%20b.txt|1024|" + when, "1|sub|0|" + when, "3|link|1|" + when}},
      {"entry before the column line",
       "201: x 5\n200: filename\n201: y\n",
       {defaults, "0|y|9223372036854775807|-1"}},
      {"unknown column takes no place",
       "200: filename Weird content-length\n201: f 7 8\n",
       {"0|f|7|-1"}},
      {"quoted names",
       "200: filename file-type\n201: \"with space\" file\n201: 'single q' file\n",
       {"2|with space|9223372036854775807|-1", "2|single q|9223372036854775807|-1"}},
      {"unterminated quote", "200: filename content-length\n201: \"open 5\n", {defaults}},
      {"bad size and date", "200: content-length last-modified\n201: big notadate\n", {"0||-1|-1"}},
      {"CR LF ends",
       "200: filename\r\n201: a\r\n201: b\r\n",
       {"0|a|9223372036854775807|-1", "0|b|9223372036854775807|-1"}},
      {"other codes ignored",
       "100: hello\n300: x\n200: filename\n201: z\n",
       {"0|z|9223372036854775807|-1"}},
      {"last line without terminator",
       "200: filename\n201: first\n201: last",
       {"0|first|9223372036854775807|-1", "0|last|9223372036854775807|-1"}},
  };
  for (const Row& row : kRows) {
    // Single bytes also split the line codes and the CR LF pairs across calls.
    for (Chunking chunking : {Chunking::kWhole, Chunking::kOneByte, Chunking::kRandom}) {
      SCOPED_TRACE(std::string(row.mName) + " chunking " + std::to_string(int(chunking)));
      EXPECT_EQ(Parse(row.mListing, chunking), row.mEntries);
    }
  }
}

TEST_F(DirIndexParser, WithoutAListener) {
  RefPtr<bqDirIndexParser> parser = new bqDirIndexParser();
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), "201: x\n", 7, bqAssignmentType::Copy),
            BQ_OK);
  // With no listener set, data is refused, yet the stop that follows still succeeds.
  EXPECT_EQ(parser->OnDataAvailable(nullptr, stream, 0, 7), BQ_ERROR_FAILURE);
  EXPECT_EQ(parser->OnStopRequest(nullptr, BQ_OK), BQ_OK);
  RefPtr<halvane::net::bqDirIndex> entry = new halvane::net::bqDirIndex();
  EXPECT_EQ(entry->GetSize(nullptr), BQ_ERROR_INVALID_ARG);
}

}  // namespace
}  // namespace convertertest
