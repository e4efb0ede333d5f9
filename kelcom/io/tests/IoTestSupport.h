// Shared set-up of the file tests: a private scratch directory on drive C: (also the temp root and
// the home of the user registry file), removed afterwards, and helpers for paths and files.
#ifndef KELCOM_IO_TESTS_IOTESTSUPPORT_H_
#define KELCOM_IO_TESTS_IOTESTSUPPORT_H_

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"

namespace halvane::io::testing {

// Gives each file test its own directory on the host and turns names inside it into Windows paths
// and file objects. SetUp creates and resolves that directory, then points the temp root and the
// registry file into it. The path and file helpers build on the root stored there, so they work
// only after SetUp. Injected faults and host settings are reset both before and after a test, so
// one test cannot affect the next. A fixture that overrides SetUp or TearDown has to call the base
// version.
inline bqString U(const char16_t* aText) { return bqString(aText); }

// Each unit from 0x80 up becomes one '?', so a surrogate pair gives two, and different non-ASCII
// names can compare equal.
inline std::string Narrow(const bqAString& aText) {
  std::string out;
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    out.push_back(aText.Data()[i] < 0x80 ? char(aText.Data()[i]) : '?');
  }
  return out;
}

class ScratchTest : public ::testing::Test {
 public:
  void SetUp() override {
    winpal::ResetHostSettings();
    winpal::ClearInjectedFaults();
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelcom-io-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, hence the writable data(). realpath then
    // resolves any links in the temporary path before it becomes mRoot.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    char real[4096];
    ASSERT_NE(realpath(pattern.c_str(), real), nullptr);
    mRoot = real;
    mkdir((mRoot + "/temp").c_str(), 0700);
    winpal::SetTempRoot(mRoot + "/temp");
    winpal::SetRegistryFilePath(mRoot + "/registry");
  }
  void TearDown() override {
    winpal::ClearInjectedFaults();
    winpal::ResetHostSettings();
    // Restore write permission first so that nothing is left behind.
    nftw(
        mRoot.c_str(),
        [](const char* aEntry, const struct stat* aStat, int aType, struct FTW*) {
          // chmod follows links, so only real directories and files are changed; with FTW_PHYS a
          // link arrives as another type and is skipped.
          if (aType == FTW_D || aType == FTW_DP) {
            chmod(aEntry, 0700);
          } else if (aType == FTW_F) {
            chmod(aEntry, aStat->st_mode | 0200);
          }
          return 0;
        },
        16, FTW_PHYS);
    nftw(
        mRoot.c_str(),
        [](const char* aEntry, const struct stat*, int aType, struct FTW*) {
          // FTW_DEPTH visits the contents first, so a directory is already empty when rmdir
          // reaches it. Links are unlinked, not entered.
          return aType == FTW_DP ? rmdir(aEntry) : unlink(aEntry);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }

  std::string Host(const std::string& aName = "") const {
    return aName.empty() ? mRoot : mRoot + "/" + aName;
  }
  // The Windows path of a name under the scratch directory ("a/b" becomes "...\a\b").
  bqString Win(const std::string& aName = "") const {
    std::u16string path = winpal::HostPathToWindows(Host(aName));
    return bqString(path.data(), path.size());
  }
  bqCOMPtr<bqIFile> File(const std::string& aName = "") const {
    bqCOMPtr<bqIFile> file;
    EXPECT_EQ(BQ_NewLocalFile(Win(aName), getter_AddRefs(file)), BQ_OK) << aName;
    return file;
  }

  void Write(const std::string& aName, const std::string& aData) const {
    std::ofstream out(Host(aName), std::ios::binary);
    out << aData;
  }
  // A missing file also reads as "", so a check for absence needs HostExists.
  std::string Read(const std::string& aName) const {
    std::ifstream in(Host(aName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // lstat looks at the name itself, so a dangling link counts as existing.
  bool HostExists(const std::string& aName) const {
    struct stat st;
    return lstat(Host(aName).c_str(), &st) == 0;
  }
  // The assertion returns only from this helper; the test goes on after a failure.
  void MakeDir(const std::string& aName) const { ASSERT_EQ(mkdir(Host(aName).c_str(), 0755), 0); }

  std::string mRoot;
};

}  // namespace halvane::io::testing

#endif  // KELCOM_IO_TESTS_IOTESTSUPPORT_H_
