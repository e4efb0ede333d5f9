// Shared set-up for the Windows-layer tests of files and the core: a private scratch directory,
// a second drive over another one, and Windows spellings of host paths.
#ifndef PLATFORM_WIN_TESTS_WINTESTSUPPORT_H_
#define PLATFORM_WIN_TESTS_WINTESTSUPPORT_H_

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"

namespace winpal::testing {

inline std::string MakeScratchDirectory(const char* aTag) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/winpal-" + aTag + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

inline void RemoveTree(const std::string& aPath) {
  nftw(
      aPath.c_str(),
      [](const char* aEntry, const struct stat*, int aType, struct FTW*) {
        return aType == FTW_DP ? rmdir(aEntry) : unlink(aEntry);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

inline void WriteHostFile(const std::string& aPath, const std::string& aData) {
  std::ofstream out(aPath, std::ios::binary);
  out << aData;
}

inline std::string ReadHostFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool HostExists(const std::string& aPath) {
  struct stat st;
  return lstat(aPath.c_str(), &st) == 0;
}

// A scratch directory on C: and another standing for drive D:, both removed afterwards.
class ScratchTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetHostSettings();
    ClearInjectedFaults();
    mRoot = MakeScratchDirectory("c");
    mDriveD = MakeScratchDirectory("d");
    SetDriveMap({{'D', mDriveD}});
    SetTempRoot(mRoot);
  }
  void TearDown() override {
    ClearInjectedFaults();
    ResetHostSettings();
    RemoveTree(mRoot);
    RemoveTree(mDriveD);
  }

  // The host path of a name in the scratch directory.
  std::string Host(const std::string& aName) const { return mRoot + "/" + aName; }
  // The Windows spelling of a host path.
  static std::u16string Win(const std::string& aHostPath) { return HostPathToWindows(aHostPath); }
  // The Windows spelling of a name in the scratch directory.
  std::u16string W(const std::string& aName) const { return Win(Host(aName)); }

  std::string mRoot;
  std::string mDriveD;
};

}  // namespace winpal::testing

#endif  // PLATFORM_WIN_TESTS_WINTESTSUPPORT_H_
