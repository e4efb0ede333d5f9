// The directory index stream over real directories: the header, hidden entries, escaped names
// and dates, in one read or byte by byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "vazazar/base/bqDirectoryIndexStream.h"

namespace {

constexpr char kHeader[] = "200: filename content-length last-modified file-type\n";

class DirectoryIndexStreamTest : public halvane::testing::ScratchDirTest {
 protected:
  bqCOMPtr<bqIInputStream> Open(const std::string& aDir) {
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(BQ_OK, bqDirectoryIndexStream::Create(halvane::testing::FileFor(aDir),
                                                    getter_AddRefs(stream)));
    return stream;
  }
  // aChunk limits what one read may return. The loop ends at the first read that gives zero bytes,
  // so a stream that returned zero too early would show up as a short text.
  static std::string ReadAll(bqIInputStream* aStream, uint32_t aChunk) {
    std::string text;
    std::string buf(aChunk, '\0');
    for (;;) {
      uint32_t n = 0;
      EXPECT_EQ(BQ_OK, aStream->Read(buf.data(), aChunk, &n));
      if (n == 0) {
        return text;
      }
      text.append(buf.data(), n);
    }
  }
  // The time is set after the write, which would otherwise move it to the present.
  void Touch(const std::string& aRelative, const std::string& aData, time_t aMtime) {
    const std::string path = Write(aRelative, aData);
    struct utimbuf times = {aMtime, aMtime};
    ASSERT_EQ(0, utime(path.c_str(), &times));
  }
};

TEST_F(DirectoryIndexStreamTest, EmptyDirectoryGivesTheHeaderOnly) {
  ASSERT_EQ(0, mkdir((Root() + "/empty").c_str(), 0700));
  bqCOMPtr<bqIInputStream> stream = Open(Root() + "/empty");
  uint64_t avail = 0;
  EXPECT_EQ(BQ_OK, stream->Available(&avail));
  // The header is 5 + 9 + 15 + 14 + 9 characters and a newline, 53 bytes, and Available must count
  // it before the first read.
  EXPECT_EQ(53u, avail);
  EXPECT_EQ(std::string(kHeader), ReadAll(stream, 4096));
  EXPECT_EQ(53u, sizeof(kHeader) - 1);
}

TEST_F(DirectoryIndexStreamTest, ListsSortedEscapedAndDatedEntries) {
  ASSERT_EQ(0, mkdir((Root() + "/d").c_str(), 0700));
  // The 59 days are January's 31 and February's 28 in 1970, and 3661 seconds are 01:01:01. This
  // file is created before a, so the order of creation cannot explain the order in the result.
  Touch("d/b file", "12345", 86400 * 59 + 3661);  // 1970-03-01 01:01:01
  Touch("d/a", "", 0);
  Touch("d/.secret", "x", 0);
  ASSERT_EQ(0, mkdir((Root() + "/d/c").c_str(), 0700));
  struct utimbuf times = {951782400, 951782400};  // 2000-02-29 00:00:00
  ASSERT_EQ(0, utime((Root() + "/d/c").c_str(), &times));

  const std::string whole = ReadAll(Open(Root() + "/d"), 65536);
  const std::string expected =
      std::string(kHeader) +
      "201: a 0 Thu,%2001%20Jan%201970%2000:00:00%20GMT FILE \n"
      "201: b%20file 5 Sun,%2001%20Mar%201970%2001:01:01%20GMT FILE \n"
      "201: c 0 Tue,%2029%20Feb%202000%2000:00:00%20GMT DIRECTORY \n";  // directories have no size
  EXPECT_EQ(expected, whole);
  // With one byte per read, each line has to be kept and continued across many calls.
  EXPECT_EQ(whole, ReadAll(Open(Root() + "/d"), 1)) << "byte by byte";
}

TEST_F(DirectoryIndexStreamTest, OnlyHiddenEntriesLeftEndsWithNothing) {
  ASSERT_EQ(0, mkdir((Root() + "/h").c_str(), 0700));
  Touch("h/.one", "1", 0);
  bqCOMPtr<bqIInputStream> stream = Open(Root() + "/h");
  // The header fills a chunk of 53 exactly, so the next read starts at the entries, finds only the
  // hidden one and must return zero.
  EXPECT_EQ(std::string(kHeader), ReadAll(stream, 53));
  EXPECT_EQ(BQ_OK, stream->Close());
  char c;
  // Starting from 7 shows that the read on the closed stream really writes the count.
  uint32_t n = 7;
  EXPECT_EQ(BQ_OK, stream->Read(&c, 1, &n));
  EXPECT_EQ(0u, n);
}

TEST_F(DirectoryIndexStreamTest, AFileIsRefused) {
  const std::string path = Write("plain", "x");
  bqCOMPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            bqDirectoryIndexStream::Create(halvane::testing::FileFor(path),
                                           getter_AddRefs(stream)));
  EXPECT_FALSE(stream);
}

}  // namespace
