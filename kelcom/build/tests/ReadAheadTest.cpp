// Read-ahead and the start-up file utilities over the platform layer's file calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kelcom/build/ReadAhead.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

namespace halvane {
namespace {

// Gives each test its own temporary directory and maps it as drive R:, so the Windows paths in the
// tests reach real files under mDir.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/readahead.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    winpal::SetDriveMap({{'R', mDir}});
  }
  // Runs even when an ASSERT ended the test body early, so a recording that was still open is
  // stopped here and cannot leak into the next test.
  void TearDown() override {
    (void)winpal::StopRecordingCalls();
    winpal::ResetHostSettings();
    (void)system(("rm -rf '" + mDir + "'").c_str());
  }
  void WriteFile(const std::string& aName, const std::string& aContent) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a test opens the file.
    std::ofstream(mDir + "/" + aName, std::ios::binary) << aContent;
  }
  static size_t Count(const std::vector<std::string>& aCalls, const char* aName) {
    return size_t(std::count(aCalls.begin(), aCalls.end(), std::string(aName)));
  }
  std::string mDir;
};

TEST_F(ReadAheadTest, ReadsWholeBlocksAndKeepsThePosition) {
  WriteFile("data.bin", std::string(256 * 1024, 'd'));
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(u"R:\\data.bin"), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER start;
  start.QuadPart = 100;
  // Starting away from zero lets the check below tell a restored position from one that was merely
  // rewound.
  ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
  struct Row {
    int64_t count;
    // The expected reads count 65536-byte blocks, rounded up: 65537 bytes take two. From position
    // 100, 262044 of the 262144 bytes remain, three whole blocks and one of 65436, so a request
    // for 1 << 30 bytes ends after four.
    size_t reads;
  } rows[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}, {1 << 30, 4}};
  for (const Row& row : rows) {
    winpal::StartRecordingCalls();
    ReadAhead(file, 0, row.count);
    const std::vector<std::string> calls = winpal::StopRecordingCalls();
    // The last block of the file is short: the reading stops there.
    EXPECT_EQ(Count(calls, "ReadFile"), row.reads) << row.count;
    LARGE_INTEGER zero = {};
    LARGE_INTEGER position = {};
    // Moving by zero from the current place reports the position without changing it, so the next
    // row starts from 100 again.
    ASSERT_TRUE(SetFilePointerEx(file, zero, &position, FILE_CURRENT));
    EXPECT_EQ(position.QuadPart, 100) << row.count;
  }
  (void)CloseHandle(file);
}

TEST_F(ReadAheadTest, LibrariesArePrefetchedOnlyAsSixtyFourBitImages) {
  ASSERT_TRUE(CanPrefetchMemory());
  // Builds just enough of a PE header to be recognised: the little-endian value at offset 60
  // points to the signature at 0x80, and the optional header starts 24 bytes after that.
  std::string image(4096, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = char(0x80);
  memcpy(&image[0x80], "PE\0\0", 4);
  image[0x80 + 24] = 0x0B;
  image[0x80 + 25] = 0x02;  // the 64-bit optional-header magic
  const uint32_t imageSize = 4096;
  // The image size field lies 56 bytes into the optional header, hence 24 + 56 = 80.
  memcpy(&image[0x80 + 80], &imageSize, 4);
  WriteFile("good.dll", image);
  WriteFile("plain.dll", std::string(4096, 'x'));
  // Only the magic changes, from 0x020B to 0x010B, so nothing else can explain a different result
  // for old.dll.
  image[0x80 + 24] = 0x0B;
  image[0x80 + 25] = 0x01;  // a 32-bit image
  WriteFile("old.dll", image);
  struct Row {
    const char16_t* path;
    size_t prefetches;
  } rows[] = {{u"R:\\good.dll", 1}, {u"R:\\plain.dll", 0}, {u"R:\\old.dll", 0},
              {u"R:\\missing.dll", 0}};
  for (const Row& row : rows) {
    winpal::StartRecordingCalls();
    ReadAheadLib(row.path);
    const std::vector<std::string> calls = winpal::StopRecordingCalls();
    EXPECT_EQ(Count(calls, "PrefetchVirtualMemory"), row.prefetches);
  }
  // A null path only has to return; there is no result to check.
  ReadAheadLib(nullptr);
}

TEST_F(ReadAheadTest, FileUtilities) {
  // An arbitrary non-null marker shows whether the out parameter was written.
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  ReadAheadFile(nullptr, 0, 10, &handle);
  EXPECT_EQ(handle, reinterpret_cast<HANDLE>(1));  // no file: untouched
  EXPECT_TRUE(GetLibraryFilePathname(u"no-such-module.dll").IsEmpty());
  EXPECT_FALSE(GetLibraryFilePathname(u"kernel32.dll").IsEmpty());

  WriteFile("sized.bin", "0123456789");
  HANDLE sized = CreateFileW(reinterpret_cast<LPCWSTR>(u"R:\\sized.bin"),
                             GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(sized, INVALID_HANDLE_VALUE);
  KTFileDesc* fd = KT_ImportFile(sized);
  ASSERT_NE(fd, nullptr);
  // Position 3 is inside the file both before and after it grows from 10 to 25 bytes, and must
  // survive the change.
  ASSERT_EQ(KT_Seek64(fd, 3, KT_SEEK_SET), 3);
  EXPECT_TRUE(SetFileLength(fd, 25));
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_CUR), 3);
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_END), 25);
  // Position 7 lies beyond the new length of 4; it is still expected to be kept and not pulled
  // back to the end.
  ASSERT_EQ(KT_Seek64(fd, 7, KT_SEEK_SET), 7);
  EXPECT_TRUE(SetFileLength(fd, 4));
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_CUR), 7);
  EXPECT_EQ(KT_Seek64(fd, 0, KT_SEEK_END), 4);
  (void)KT_Close(fd);
}

}  // namespace
}  // namespace halvane
