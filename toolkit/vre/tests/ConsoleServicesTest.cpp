// The console log of a failed start-up and the administrator test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/services/bqIConsoleService.h"
#include "toolkit/vre/ConsoleServices.h"
#include "toolkit/vre/bqVREDirProvider.h"

namespace {

namespace fs = std::filesystem;

// Checks when the console log reaches disk and what it holds, then asks for the administrator
// status of the running user. The fixture starts the component model in a scratch directory,
// points the application data folder there and logs two messages; these must be in the console
// service before a dump, as they are the text looked for in the file. The dumps' files are read
// back as raw bytes, so line ends and encoding are compared exactly.
std::string Slurp(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleLogTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(Root() + "/data");
    // The variable takes a Windows path, so a host path such as /tmp/x/data is passed as
    // C:\tmp\x\data.
    setenv("HLV_APP_DATA", ("C:" + Windows(Root() + "/data")).c_str(), 1);
    unsetenv("VRE_CONSOLE_LOG");
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(Root()), nullptr), BQ_OK);
    bqCOMPtr<bqIConsoleService> console;
    ASSERT_EQ(CallGetServiceByContractID("@halvane/consoleservice;1", bqIConsoleService::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(console))),
              BQ_OK);
    ASSERT_EQ(console->LogStringMessage(u"first message"), BQ_OK);
    // A character outside ASCII: one UTF-16 unit here, expected in the file as the two UTF-8 bytes
    // C3 A9.
    ASSERT_EQ(console->LogStringMessage(u"second \u00e9"), BQ_OK);
  }
  void TearDown() override {
    unsetenv("HLV_APP_DATA");
    unsetenv("VRE_CONSOLE_LOG");
    bqVREDirProvider::GetSingleton()->DoShutdown();
    ScratchDirTest::TearDown();
  }
  static std::string Windows(const std::string& aHostPath) {
    std::string path;
    for (char c : aHostPath) path.push_back(c == '/' ? '\\' : c);
    return path;
  }
};

TEST_F(ConsoleLogTest, OnlyAFailedStartOrTheVariableWritesTheLog) {
  const std::string defaultLog = Root() + "/data/console.log";
  halvane::DumpConsoleMessages(false);
  EXPECT_FALSE(fs::exists(defaultLog));

  halvane::DumpConsoleMessages(true);
  const std::string text = Slurp(defaultLog);
  // A search backwards from position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\r\n*** Console log: ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nfirst message\r\nsecond \xC3\xA9\r\n"), std::string::npos) << text;

  // The variable names the file, started or not; a second dump appends.
  const std::string named = Root() + "/named.log";
  setenv("VRE_CONSOLE_LOG", ("C:" + Windows(named)).c_str(), 1);
  halvane::DumpConsoleMessages(false);
  halvane::DumpConsoleMessages(false);
  const std::string twice = Slurp(named);
  // The second search below starts one past this match, so it can succeed only on another header,
  // which a dump that overwrote the file would not leave.
  const size_t first = twice.find("*** Console log: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(twice.find("*** Console log: ", first + 1), std::string::npos) << twice;
}

TEST(AdminWithUacOff, MembershipThenThePolicyValue) {
  const halvane::AdminWithUacOffResult result = halvane::AdminWithUacOff();
  EXPECT_FALSE(result.mIsAdminWithUacOff);
  if (geteuid() != 0) {
    // Not an administrator: the policy is not even read.
    EXPECT_EQ(result.mResult, BQ_OK);
  } else {
    // An administrator on a host without the policy value: the read's error.
    EXPECT_TRUE(BQ_FAILED(result.mResult));
    // The upper half 0x8007 is how an HRESULT wraps a Win32 error; the mask leaves the error code
    // in the lower half open.
    EXPECT_EQ(uint32_t(result.mResult) & 0xFFFF0000u, 0x80070000u);
  }
}

}  // namespace
