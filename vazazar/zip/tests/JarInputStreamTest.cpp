// The entry input stream: stored and deflated entries read in small pieces with their CRC
// checked, corrupt data failing on the read that ends it, the stream states, and directory
// listings in the "application/http-index-format" text form.
#include <gtest/gtest.h>

#include <string>

#include "vazazar/zip/bqJARInputStream.h"
#include "vazazar/zip/tests/JarTestSupport.h"

using namespace ziptest;

namespace {

constexpr uint32_t kJan2008 = 1199620800;  // Sun, 06 Jan 2008 12:00:00 GMT
// This line is 53 bytes long with its newline; the tests below use that number as a buffer size
// and as an expected count.
constexpr char kHeader[] = "200: filename content-length last-modified file-type\n";

// Mixes single letters from a to g with a repeated phrase, so the deflater meets both literals and
// long matches. The fixed starting state makes the text the same on each call, and a shorter
// length gives a prefix of a longer one.
std::string Noise(size_t aLength) {
  std::string text;
  uint32_t state = 12345;
  while (text.size() < aLength) {
    state = state * 1103515245 + 12345;
    text.push_back(char('a' + (state >> 16) % 7));
    if ((state >> 8) % 11 == 0) {
      text += " repeated words repeated words ";
    }
  }
  text.resize(aLength);
  return text;
}

class JarInputStreamTest : public JarTest {
 protected:
  // The archive file is kept in the fixture because streams go on using it after this returns. A
  // second call in the same test would replace the first file.
  RefPtr<bqJAR> Open(const std::vector<Entry>& aEntries) {
    mArchive = std::make_unique<ArchiveFile>(u"jar-stream.zip", Build(aEntries).bytes);
    RefPtr<bqJAR> jar = new bqJAR();
    EXPECT_EQ(jar->Open(mArchive->file), BQ_OK);
    return jar;
  }
  // Checks the result code and hands back the concrete class, which gives the tests access to
  // StreamStatus and HoldsMappingForTesting. Calls that expect a failure ignore the returned
  // pointer.
  RefPtr<bqJARInputStream> Stream(bqJAR* aJar, const char* aName, bqresult aExpected = BQ_OK) {
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(aJar->GetInputStream(CStr(aName), getter_AddRefs(stream)), aExpected) << aName;
    return static_cast<bqJARInputStream*>(stream.get());
  }

  std::unique_ptr<ArchiveFile> mArchive;
};

}  // namespace

TEST_F(JarInputStreamTest, StoredAndDeflatedEntriesReadInSmallPieces) {
  const std::string big = Noise(200000);
  RefPtr<bqJAR> jar = Open({Entry("stored", big), Entry("deflated", big, 8)});
  for (const char* name : {"stored", "deflated"}) {
    // The sizes run from a single byte to 1 MiB, which is more than the 200000 bytes of the entry,
    // so one read can ask for more than there is.
    for (uint32_t chunk : {1u, 7u, 4096u, 1u << 20}) {
      SCOPED_TRACE(std::string(name) + " in pieces of " + std::to_string(chunk));
      RefPtr<bqJARInputStream> stream = Stream(jar, name);
      ASSERT_TRUE(stream);
      uint64_t available = 0;
      ASSERT_EQ(stream->Available(&available), BQ_OK);
      EXPECT_EQ(available, big.size());
      if (chunk == 1) {
        // Only the first few thousand bytes one by one, then the rest at once.
        std::string text;
        char byte;
        for (int i = 0; i < 3000; ++i) {
          uint32_t got = 0;
          ASSERT_EQ(stream->Read(&byte, 1, &got), BQ_OK);
          ASSERT_EQ(got, 1u);
          text.push_back(byte);
        }
        ASSERT_EQ(stream->Available(&available), BQ_OK);
        // Available counts the uncompressed bytes still to come, for the deflated entry too:
        // 200000 - 3000 = 197000.
        EXPECT_EQ(available, big.size() - 3000);
        ASSERT_EQ(ReadAll(stream, 65536, &text), BQ_OK);
        EXPECT_TRUE(text == big);
      } else {
        std::string text;
        ASSERT_EQ(ReadAll(stream, chunk, &text), BQ_OK);
        EXPECT_TRUE(text == big);
      }
      // Once everything is out the mapping is let go, before the stream is closed.
      EXPECT_FALSE(stream->HoldsMappingForTesting());
      ASSERT_EQ(stream->Available(&available), BQ_OK);
      EXPECT_EQ(available, 0u);
    }
  }
}

TEST_F(JarInputStreamTest, AnEmptyStoredEntryReadsNothingAndLetsTheMappingGo) {
  RefPtr<bqJAR> jar = Open({Entry("empty", "")});
  RefPtr<bqJARInputStream> stream = Stream(jar, "empty");
  // Starts at 1, as got does below, so the expected 0 has to be written by the call.
  uint64_t available = 1;
  ASSERT_EQ(stream->Available(&available), BQ_OK);
  EXPECT_EQ(available, 0u);
  // Having no data is not enough to release the mapping; it takes the first read, which finds the
  // end.
  EXPECT_TRUE(stream->HoldsMappingForTesting());
  char buffer[4];
  uint32_t got = 1;
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &got), BQ_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(stream->HoldsMappingForTesting());
}

TEST_F(JarInputStreamTest, CorruptDeflatedDataFailsOnTheReadThatEndsIt) {
  const std::string text = Noise(50000);
  std::string altered = RawDeflate(text);
  std::string truncated = altered.substr(0, altered.size() / 2);
  Entry badCrc("bad-crc", text, 8);
  // Flipping one bit of the right checksum leaves the data itself intact, so the fault can show
  // only once the whole entry has been inflated and summed.
  badCrc.WithCrc(Crc(text) ^ 1);
  Entry cut("cut", text, 8);
  cut.payload = truncated;
  Entry garbage("garbage", text, 8);
  // In the first 0xFF byte the low three bits announce a final block of the reserved type 3, so
  // inflating fails at the very first block header.
  garbage.payload = std::string(1000, '\xFF');
  RefPtr<bqJAR> jar = Open({badCrc, cut, garbage});

  for (const char* name : {"bad-crc", "cut"}) {
    SCOPED_TRACE(name);
    RefPtr<bqJARInputStream> stream = Stream(jar, name);
    std::string delivered;
    char buffer[1000];
    bqresult rv = BQ_OK;
    for (;;) {
      uint32_t got = 0;
      rv = stream->Read(buffer, sizeof(buffer), &got);
      // A failing read ends the loop before anything is appended, so delivered holds only bytes
      // that came with a successful result.
      if (BQ_FAILED(rv) || got == 0) {
        break;
      }
      delivered.append(buffer, got);
    }
    EXPECT_EQ(rv, BQ_ERROR_FILE_CORRUPTED);
    // The good bytes before the end came through.
    EXPECT_GT(delivered.size(), 0u);
    // The amount that arrives before the error is left open; it must merely be a correct beginning
    // of the text.
    EXPECT_EQ(delivered, text.substr(0, delivered.size()));
  }
  RefPtr<bqJARInputStream> stream = Stream(jar, "garbage");
  std::string delivered;
  EXPECT_EQ(ReadAll(stream, 512, &delivered), BQ_ERROR_FILE_CORRUPTED);
}

TEST_F(JarInputStreamTest, EntriesWhoseDataIsNotReadableAreRefused) {
  Entry pastEnd("past-end", "short");
  // 0x00FFFFFF is 16777215 bytes, far beyond the end of this small archive. Both sizes are set
  // alike because the entry is stored.
  pastEnd.compressedSize = 0x00FFFFFF;
  pastEnd.realSize = 0x00FFFFFF;
  Entry unknownMethod("method-12", "data", 12);
  unknownMethod.payload = "data";
  Entry badLocal("bad-local", "data");
  // Offset 3 lies inside the first record of the archive, where no local header begins.
  badLocal.localOffset = 3;
  // The archive opens in spite of its three bad entries; each is refused only when a stream for it
  // is requested.
  RefPtr<bqJAR> jar = Open({pastEnd, unknownMethod, badLocal});
  Stream(jar, "past-end", BQ_ERROR_FILE_CORRUPTED);
  Stream(jar, "method-12", BQ_ERROR_NOT_IMPLEMENTED);
  Stream(jar, "bad-local", BQ_ERROR_FILE_CORRUPTED);
  Stream(jar, "absent", BQ_ERROR_FILE_NOT_FOUND);
  bqCOMPtr<bqIInputStream> stream;
  // The null out pointer is rejected before the entry is looked at: "past-end" would otherwise
  // give BQ_ERROR_FILE_CORRUPTED, as it did above.
  EXPECT_EQ(jar->GetInputStream(CStr("past-end"), nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarInputStreamTest, StatesAndTheCallsThatAreNotProvided) {
  RefPtr<bqJAR> jar = Open({Entry("s", "stored data"), Entry("d", Noise(5000), 8)});
  for (const char* name : {"s", "d"}) {
    SCOPED_TRACE(name);
    RefPtr<bqJARInputStream> stream = Stream(jar, name);
    EXPECT_EQ(stream->StreamStatus(), BQ_OK);
    bool nonBlocking = true;
    EXPECT_EQ(stream->IsNonBlocking(&nonBlocking), BQ_OK);
    EXPECT_FALSE(nonBlocking);
    uint32_t got = 9;
    EXPECT_EQ(stream->ReadSegments(nullptr, nullptr, 10, &got), BQ_ERROR_NOT_IMPLEMENTED);
    // Null arguments are refused while the stream is open and do not spoil it, since the reads
    // that follow still succeed.
    EXPECT_EQ(stream->Read(nullptr, 10, &got), BQ_ERROR_INVALID_ARG);
    char buffer[4];
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer), nullptr), BQ_ERROR_INVALID_ARG);
    // A read of nothing is no error and moves nothing.
    ASSERT_EQ(stream->Read(buffer, 0, &got), BQ_OK);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &got), BQ_OK);
    // Only 4 bytes are taken, from 11 in "s" and 5000 in "d", so data is left over and the mapping
    // released below is let go by Close, not by reaching the end.
    EXPECT_EQ(got, 4u);

    EXPECT_EQ(stream->Close(), BQ_OK);
    EXPECT_FALSE(stream->HoldsMappingForTesting());
    EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
    uint64_t available = 0;
    EXPECT_EQ(stream->Available(&available), BQ_BASE_STREAM_CLOSED);
    EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &got), BQ_BASE_STREAM_CLOSED);
    // The count is reset to 0 even though the read fails; it was 4 from the read before.
    EXPECT_EQ(got, 0u);
    // Closing a stream twice is allowed, unlike closing a reader twice, which fails.
    EXPECT_EQ(stream->Close(), BQ_OK);
  }
  // A stream that was never set up reads as empty.
  RefPtr<bqJARInputStream> blank = new bqJARInputStream();
  uint64_t available = 5;
  EXPECT_EQ(blank->Available(&available), BQ_OK);
  EXPECT_EQ(available, 0u);
  char buffer[4];
  uint32_t got = 5;
  EXPECT_EQ(blank->Read(buffer, 4, &got), BQ_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(blank->InitFile(nullptr, nullptr, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(JarInputStreamTest, AvailableIsCappedByTheMaximumAvailableSize) {
  RefPtr<bqJAR> jar = Open({Entry("s", std::string(1000, 's')), Entry("d", Noise(1000), 8)});
  // The cap is one setting for the whole process, so the old value is kept here and put back after
  // the loops.
  const uint32_t saved = ZipMaxAvailableSize();
  for (const char* name : {"s", "d"}) {
    const struct {
      uint32_t cap;
      // Each entry has 1000 bytes. A cap of 100 limits the answer, 1000 and 5000 change nothing,
      // and 0 means no cap rather than nothing available.
      uint64_t expected;
    } rows[] = {{100, 100}, {0, 1000}, {5000, 1000}, {1000, 1000}};
    for (const auto& row : rows) {
      SetZipMaxAvailableSize(row.cap);
      RefPtr<bqJARInputStream> stream = Stream(jar, name);
      uint64_t available = 0;
      ASSERT_EQ(stream->Available(&available), BQ_OK);
      EXPECT_EQ(available, row.expected) << name << " cap " << row.cap;
    }
  }
  SetZipMaxAvailableSize(saved);
}

TEST_F(JarInputStreamTest, TheRootListingNamesDirectChildrenInByteOrder) {
  // "d/" has no entry of its own and exists only through "d/x", while "b dir/deeper/file" lies two
  // levels down and must not appear. The added 3661 seconds are 1:01:01, and the odd second could
  // not come from a DOS time field, which counts in steps of two.
  RefPtr<bqJAR> jar = Open({
      Timed(Entry("d/x", "inside d"), kJan2008),
      Timed(Entry("a.txt", "0123456789"), kJan2008),
      Timed(Entry("b dir/", ""), kJan2008 + 3661),
      Timed(Entry("b dir/deeper/file", "zz", 8), kJan2008),
      Timed(Entry("caf\xC3\xA9\"<q>%41", "x"), kJan2008),
      Timed(Entry("Z", "upper case sorts first"), kJan2008),
  });
  RefPtr<bqJARInputStream> stream = Stream(jar, "");
  ASSERT_TRUE(stream);
  // "Z" comes first because byte 0x5A is below 0x61, the "a". Quotes, angle brackets, spaces and
  // bytes above 0x7F are escaped, but a percent sign in a name is not, so "%41" stays as it is.
  // The implied "d/" gets size 0 and the start of 1980.
  const std::string expected =
      std::string(kHeader) +
      "201: Z 22 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE\n"
      "201: a.txt 10 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE\n"
      "201: b%20dir/ 0 Sun,%2006%20Jan%202008%2013:01:01%20GMT DIRECTORY\n"
      "201: caf%C3%A9%22%3Cq%3E%41 1 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE\n"
      "201: d/ 0 Tue,%2001%20Jan%201980%2000:00:00%20GMT DIRECTORY\n";
  std::string whole;
  ASSERT_EQ(ReadAll(stream, 1 << 16, &whole), BQ_OK);
  EXPECT_EQ(whole, expected);

  // One byte at a time gives the same text.
  RefPtr<bqJARInputStream> again = Stream(jar, "");
  std::string bytewise;
  ASSERT_EQ(ReadAll(again, 1, &bytewise), BQ_OK);
  EXPECT_EQ(bytewise, expected);
}

TEST_F(JarInputStreamTest, SubdirectoryListingsAndWhatAvailableReports) {
  // "dir(1)/h" shares the letters "dir" but not the prefix "dir/", so it must stay out of that
  // listing. "dir/sub/" has no entry, yet it can be listed because "dir/sub/g" implies it.
  RefPtr<bqJAR> jar = Open({
      Timed(Entry("dir/", ""), kJan2008),
      Timed(Entry("dir/f", "12345"), kJan2008),
      Timed(Entry("dir/sub/g", "g"), kJan2008),
      Timed(Entry("dir(1)/h", "not listed"), kJan2008),
      Timed(Entry("empty/", ""), kJan2008),
  });
  for (const char* name : {"dir/", "dir/sub/"}) {
    SCOPED_TRACE(name);
    RefPtr<bqJARInputStream> stream = Stream(jar, name);
    std::string text;
    ASSERT_EQ(ReadAll(stream, 100, &text), BQ_OK);
    // Names are given relative to the listed directory: "dir/sub/g" shows up as "g" under
    // "dir/sub/".
    EXPECT_EQ(text, std::string(name) == "dir/"
                        ? std::string(kHeader) +
                              "201: f 5 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE\n"
                              "201: sub/ 0 Tue,%2001%20Jan%201980%2000:00:00%20GMT DIRECTORY\n"
                        : std::string(kHeader) +
                              "201: g 1 Sun,%2006%20Jan%202008%2012:00:00%20GMT FILE\n");
  }
  // A directory asked for without its slash is not found; an empty one lists the header alone.
  Stream(jar, "dir", BQ_ERROR_FILE_NOT_FOUND);
  RefPtr<bqJARInputStream> empty = Stream(jar, "empty/");
  std::string text;
  ASSERT_EQ(ReadAll(empty, 7, &text), BQ_OK);
  EXPECT_EQ(text, kHeader);

  // Available is the length of the text of the last refill, read or not.
  RefPtr<bqJARInputStream> stream = Stream(jar, "dir/");
  uint64_t available = 0;
  ASSERT_EQ(stream->Available(&available), BQ_OK);
  // 53 is the header line alone; entry lines are produced later, as reading goes on.
  EXPECT_EQ(available, 53u);
  char header[53];
  uint32_t got = 0;
  ASSERT_EQ(stream->Read(header, sizeof(header), &got), BQ_OK);
  EXPECT_EQ(got, 53u);
  ASSERT_EQ(stream->Available(&available), BQ_OK);
  // The header has been read in full, yet the answer stays 53 until another read brings in the
  // next line.
  EXPECT_EQ(available, 53u);
  char line[10];
  ASSERT_EQ(stream->Read(line, sizeof(line), &got), BQ_OK);
  EXPECT_EQ(std::string(line, got), "201: f 5 S");
  ASSERT_EQ(stream->Available(&available), BQ_OK);
  // The line for "f" is 54 bytes long with its newline. Ten of them were just read, but the count
  // does not go down by them.
  EXPECT_EQ(available, 54u);
}

TEST_F(JarInputStreamTest, AListingWhoseReaderClosedMidwayFails) {
  RefPtr<bqJAR> jar = Open({Entry("a", "1"), Entry("b", "2")});
  RefPtr<bqJARInputStream> stream = Stream(jar, "");
  // Exactly the length of the header, so the first read stops before any entry line is made and
  // the second has to look up "a" in a reader that is closed by then.
  char buffer[53];
  uint32_t got = 0;
  ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &got), BQ_OK);
  ASSERT_EQ(jar->Close(), BQ_OK);
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &got), BQ_ERROR_FILE_NOT_FOUND);
}
