// Pieces shared by the add-on service's tests: a scratch directory with its Windows spelling, files
// written into it, and the service started fresh for every test.
#ifndef TOOLKIT_ADDONS_TESTS_ADDONSTESTSUPPORT_H_
#define TOOLKIT_ADDONS_TESTS_ADDONSTESTSUPPORT_H_

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/win/core/Paths.h"
#include "toolkit/addons/AddonStartupService.h"

namespace halvane::addons::testing {

// Registered as a global environment, so its SetUp runs before the first fixture of the test
// program rather than once per test.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so the
    // pattern must be writable and afterwards holds the finished path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/addons-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    mRoot = pattern;
  }
  void TearDown() override {
    // FTW_DEPTH visits the contents before their directory, which is then empty when rmdir reaches
    // it as FTW_DP. FTW_PHYS makes a symbolic link an entry to unlink instead of a path to follow
    // out of the scratch directory.
    nftw(
        mRoot.c_str(),
        [](const char* aEntry, const struct stat*, int aType, struct FTW*) {
          return aType == FTW_DP ? rmdir(aEntry) : unlink(aEntry);
        },
        16, FTW_DEPTH | FTW_PHYS);
    // Derived fixtures advance the shutdown phase before calling this TearDown, so the phase has
    // to be reset here, last, for the next test to start from the beginning.
    halvane::detail::ResetAppShutdownForTesting();
    services::detail::ResetObserverServiceForTesting();
  }

  std::string Host(const std::string& aName) const { return mRoot + "/" + aName; }
  // The Windows path of a name in the scratch directory, as UTF-8.
  std::string Win(const std::string& aName = "") const {
    const std::u16string wide = winpal::HostPathToWindows(aName.empty() ? mRoot : Host(aName));
    // Each UTF-16 unit is narrowed to one char, which keeps the text intact for ASCII paths.
    return std::string(wide.begin(), wide.end());
  }
  void Write(const std::string& aName, const std::string& aData) const {
    std::ofstream out(Host(aName), std::ios::binary);
    out << aData;
  }
  void MakeDirectory(const std::string& aName) const {
    ASSERT_EQ(mkdir(Host(aName).c_str(), 0755), 0);
  }
  bqCOMPtr<bqIFile> File(const std::string& aName = "") const {
    bqCOMPtr<bqIFile> file;
    EXPECT_EQ(BQ_NewLocalFileFromUTF8(bqCString(Win(aName).c_str()), getter_AddRefs(file)), BQ_OK);
    return file;
  }

  std::string mRoot;
};

}  // namespace halvane::addons::testing

#endif  // TOOLKIT_ADDONS_TESTS_ADDONSTESTSUPPORT_H_
