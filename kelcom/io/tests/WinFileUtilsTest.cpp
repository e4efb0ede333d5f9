// NT paths to DOS paths, and the architecture of PE files built in the test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelcom/io/WinFileUtils.h"
#include "platform/win/core/HostSettings.h"

namespace halvane {
namespace {

class WinFileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/winfileutils.XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the pattern is a writable array
    // and is copied to mDir only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    ASSERT_EQ(system(("mkdir -p '" + mDir + "/Long Directory Name'").c_str()), 0);
    // Drive D: now stands for the temporary directory, so paths on D: reach real files.
    winpal::SetDriveMap({{'D', mDir}});
  }
  void TearDown() override {
    winpal::ResetHostSettings();
    (void)system(("rm -rf '" + mDir + "'").c_str());
  }
  std::string mDir;
};

TEST_F(WinFileUtilsTest, NtPathsBecomeDosPaths) {
  struct Row {
    const char16_t* nt;
    bool ok;
    const char16_t* dos;
  } rows[] = {
      {u"", true, u""},
      {u"\\??\\C:\\x", true, u"C:\\x"},
      {u"\\Device\\HarddiskVolume4\\Long Directory Name", true, u"D:\\Long Directory Name"},
      {u"\\device\\harddiskvolume4\\Long Directory Name", true, u"D:\\Long Directory Name"},
      {u"\\Device\\HarddiskVolume4\\missing", false, u""},
      {u"\\Device\\Mup\\srv\\share\\f", true, u"\\\\srv\\share\\f"},
      {u"\\Device\\LanmanRedirector\\srv\\share", true, u"\\\\srv\\share"},
      {u"\\Device\\HarddiskVolume25\\x", false, u""},
      {u"\\??\\x", false, u""},
  };
  for (const Row& row : rows) {
    // Starting with old text shows that the output is replaced or emptied, even when the
    // conversion fails.
    bqString dos(u"stale");
    EXPECT_EQ(NtPathToDosPath(bqString(row.nt), dos), row.ok) << std::u16string(row.nt).size();
    EXPECT_EQ(std::u16string(dos.get(), dos.Length()), std::u16string(row.dos));
  }
}

// Builds the few header bytes that the check needs, with zeros elsewhere. Parts that do not fit in
// aLength are left out, which is how the broken images in the table arise.
std::vector<uint8_t> PeImage(uint16_t aMachine, uint32_t aPeOffset, size_t aLength) {
  std::vector<uint8_t> bytes(aLength, 0);
  if (aLength >= 64) {
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) {
      // Offset 60 of the DOS header holds the position of the PE header, low byte first: 0x1000 is
      // stored as 00 10 00 00.
      bytes[60 + i] = uint8_t(aPeOffset >> (8 * i));
    }
  }
  // Six bytes are the four of the signature and the two of the machine type. With offset 0x1000
  // and length 512 this is skipped, so the DOS header points past the end.
  if (aLength >= aPeOffset + 6) {
    bytes[aPeOffset] = 'P';
    bytes[aPeOffset + 1] = 'E';
    bytes[aPeOffset + 4] = uint8_t(aMachine);
    bytes[aPeOffset + 5] = uint8_t(aMachine >> 8);
  }
  return bytes;
}

TEST_F(WinFileUtilsTest, ArchitectureFromThePeHeader) {
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t expected;
  } rows[] = {
      {"x86", PeImage(0x014C, 0x80, 512), kArchitectureX86},
      {"x64", PeImage(0x8664, 0x80, 512), kArchitectureX64},
      {"arm", PeImage(0x01C4, 0xF8, 512), kArchitectureArm},
      {"arm64", PeImage(0xAA64, 0x40, 512), kArchitectureArm64},
      {"unknown machine", PeImage(0x1234, 0x80, 512), kArchitectureUnknown},
      {"header past the end", PeImage(0x8664, 0x1000, 512), kArchitectureUnknown},
      {"shorter than the DOS header", PeImage(0x8664, 0x80, 40), kArchitectureUnknown},
      {"empty", {}, kArchitectureUnknown},
  };
  // Each image is checked through a file and straight from memory, and both ways must agree. The
  // file is overwritten on each turn.
  for (const Row& row : rows) {
    const std::string host = mDir + "/image.bin";
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(row.bytes.data()), std::streamsize(row.bytes.size()));
    const std::u16string path = u"D:\\image.bin";
    EXPECT_EQ(GetFileArchitecture(path.c_str()), row.expected) << row.what;
    EXPECT_EQ(GetFileArchitectureOfBytes(row.bytes.data(), row.bytes.size()), row.expected)
        << row.what;
  }
  // A file that cannot be opened counts as unknown, like a malformed one.
  EXPECT_EQ(GetFileArchitecture(u"D:\\absent.exe"), kArchitectureUnknown);
}

}  // namespace
}  // namespace halvane
