/*
 * Builds what the start-up tests run on: zip archives assembled byte by byte in memory, Windows
 * paths and URLs over host files, and a scratch directory on disk. MakeZip compresses through zlib
 * and keeps the central directory in a second buffer until the entries are written.
 * ScratchDirTest::SetUp resets the platform settings before it points the temp root and registry
 * file into the new directory, and it sets mRoot, on which Write and FileURL depend. TearDown
 * resets the settings again and deletes the tree.
 */
#include "kelcom/build/tests/BuildTestSupport.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::testing {

namespace {

// The zip reader under the application archives logs through its module, which needs the log
// manager.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};

// Registered during static initialisation, so it is in place before the tests run. googletest
// takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const gLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

void Put16(std::string& aOut, uint32_t aValue) {
  aOut.push_back(char(aValue & 0xFF));
  aOut.push_back(char((aValue >> 8) & 0xFF));
}

void Put32(std::string& aOut, uint32_t aValue) {
  Put16(aOut, aValue & 0xFFFF);
  Put16(aOut, aValue >> 16);
}

// Window bits of -15 make zlib emit bare deflate data without its own header and checksum, the
// form a zip entry holds. deflateBound sizes the buffer so that one Z_FINISH call can take the
// whole input.
std::string RawDeflate(const std::string& aData) {
  z_stream zs = {};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, aData.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aData.data()));
  zs.avail_in = uInt(aData.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& aEntries) {
  std::string out;
  std::string central;
  for (const ZipEntry& entry : aEntries) {
    const uint32_t crc = uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(entry.mData.data()), uInt(entry.mData.size())));
    const std::string stored = entry.mDeflate ? RawDeflate(entry.mData) : entry.mData;
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte.
    const uint32_t offset = uint32_t(out.size());
    const uint16_t method = entry.mDeflate ? 8 : 0;
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, uint32_t(stored.size()));
    Put32(out, uint32_t(entry.mData.size()));
    Put16(out, uint16_t(entry.mName.size()));
    Put16(out, 0);
    out += entry.mName;
    out += stored;

    Put32(central, 0x02014b50);
    Put16(central, 20);
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, uint32_t(stored.size()));
    Put32(central, uint32_t(entry.mData.size()));
    Put16(central, uint16_t(entry.mName.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put32(central, 0);
    Put32(central, offset);
    central += entry.mName;
  }
  // The end record needs the directory's start, so the size is read before the directory is
  // appended.
  const uint32_t centralOffset = uint32_t(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, uint16_t(aEntries.size()));
  Put16(out, uint16_t(aEntries.size()));
  Put32(out, uint32_t(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

// Bytes are widened one by one, not decoded from UTF-8, so the result is right for ASCII paths.
// The unsigned cast stops bytes from 0x80 up from sign-extending.
std::u16string WindowsPath(const std::string& aHostPath) {
  std::u16string result = u"C:";
  for (char c : aHostPath) {
    result.push_back(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
  }
  return result;
}

bqCOMPtr<bqIFile> FileFor(const std::string& aHostPath) {
  const std::u16string path = WindowsPath(aHostPath);
  bqCOMPtr<bqIFile> file;
  EXPECT_TRUE(BQ_SUCCEEDED(
      BQ_NewLocalFile(bqString(path.data(), uint32_t(path.size())), getter_AddRefs(file))));
  return file;
}

std::string Narrow(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

void ScratchDirTest::SetUp() {
  winpal::ResetHostSettings();
  winpal::ClearInjectedFaults();
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelcom-build-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  char real[4096];
  ASSERT_NE(realpath(pattern.c_str(), real), nullptr);
  mRoot = real;
  mkdir((mRoot + "/temp").c_str(), 0700);
  winpal::SetTempRoot(mRoot + "/temp");
  winpal::SetRegistryFilePath(mRoot + "/registry");
}

void ScratchDirTest::TearDown() {
  winpal::ClearInjectedFaults();
  winpal::ResetHostSettings();
  // FTW_DEPTH visits a directory after its contents, so rmdir finds it empty. FTW_PHYS makes the
  // walk remove symbolic links themselves instead of following them.
  nftw(
      mRoot.c_str(),
      [](const char* aEntry, const struct stat*, int aType, struct FTW*) {
        return aType == FTW_DP ? rmdir(aEntry) : unlink(aEntry);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDirTest::Write(const std::string& aRelative, const std::string& aData) {
  const std::string path = mRoot + "/" + aRelative;
  // For "a/b/c.txt" this makes a, then a/b, and leaves the last part to the file. mkdir fails on a
  // directory that is already there, and that result is ignored.
  for (size_t slash = path.find('/', mRoot.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << aData;
  return path;
}

std::string ScratchDirTest::FileURL(const std::string& aRelative) const {
  return "file:///C:" + mRoot + "/" + aRelative;
}

}  // namespace halvane::testing
