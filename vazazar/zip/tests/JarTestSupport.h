// Shared pieces of the reader, cache and stream tests: archives written to temp files and opened
// as bqIFile objects, and a fixture that pins the time zone to UTC (implied directories carry a
// local wall-clock time) and makes the test thread the main thread.
#ifndef VAZAZAR_ZIP_TESTS_JARTESTSUPPORT_H_
#define VAZAZAR_ZIP_TESTS_JARTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

namespace ziptest {

// aLeaf made unique to the running test: CTest runs the tests of this program side by side.
inline std::u16string UniqueLeaf(const std::u16string& aLeaf) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::u16string leaf;
  if (info) {
    for (const char* p : {info->test_suite_name(), ".", info->name(), "-"}) {
      for (; *p; ++p) {
        leaf.push_back(char16_t(*p));
      }
    }
  }
  return leaf + aLeaf;
}

inline std::u16string TempPath(const std::u16string& aLeaf) {
  char16_t dir[1024];
  DWORD n = GetTempPathW(1024, reinterpret_cast<LPWSTR>(dir));
  return std::u16string(dir, n) + UniqueLeaf(aLeaf);
}

inline bqCOMPtr<bqIFile> FileFor(const char16_t* aPath) {
  bqCOMPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFile(bqString(aPath), getter_AddRefs(file)), BQ_OK);
  return file;
}

// An archive in a temp file with a bqIFile for it.
struct ArchiveFile {
  ArchiveFile(const std::u16string& aLeaf, const std::string& aBytes)
      : temp(UniqueLeaf(aLeaf), aBytes), file(FileFor(temp.Path())) {}
  TempFile temp;
  bqCOMPtr<bqIFile> file;
};

inline bqCString CStr(const char* aText) { return bqCString(aText); }

// Reads a stream to its end aChunk bytes at a time; the first failure ends it.
inline bqresult ReadAll(bqIInputStream* aStream, uint32_t aChunk, std::string* aOut) {
  std::vector<char> buffer(aChunk);
  for (;;) {
    uint32_t got = 0;
    bqresult rv = aStream->Read(buffer.data(), aChunk, &got);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (got == 0) {
      return BQ_OK;
    }
    aOut->append(buffer.data(), got);
  }
}

// An extended-timestamp extra field with a fixed UTC time, so that listings are deterministic.
inline Entry Timed(Entry aEntry, uint32_t aSeconds) {
  aEntry.WithCentralExtra(Timestamp(1, aSeconds));
  return aEntry;
}

class JarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    const char* tz = getenv("TZ");
    mOldTz = tz ? std::make_unique<std::string>(tz) : nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (mOldTz) {
      setenv("TZ", mOldTz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::unique_ptr<std::string> mOldTz;
};

}  // namespace ziptest

#endif  // VAZAZAR_ZIP_TESTS_JARTESTSUPPORT_H_
