// Real children started through SandboxBroker::LaunchApp with the launcher's sandbox library:
// what a policy leaves a child once it has lowered its rights. Every test skips when this host's
// kernel lacks what the policy needs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kelcom/threads/MainThreadUtils.h"
#include "platform/duvurova/Enforcement.h"
#include "platform/duvurova/sandbox.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxLevels.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::test {
namespace {

// Starts a real child under policies built by SandboxBroker and turns its exit code into a test
// result. The fixture asks the kernel what it supports, builds a temporary tree with an allowed, a
// forbidden and a start-up file, then initialises the broker. A test sets a policy on its own
// broker, adds a read rule for the allowed directory and calls RunChild. The broker takes paths in
// drive form, so /tmp/a becomes C:\tmp\a, while the child opens the host form. The last test
// launches nothing and checks what the broker reports without Landlock.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  return path;
}

std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// The codes mirror the return values of Run in SandboxTestChild.cpp, apart from 70, so a new check
// there needs a case here. 16 comes from the program that a successful exec started.
const char* CheckName(DWORD aCode) {
  switch (aCode) {
    case 1:
      return "bad arguments";
    case 2:
      return "the child found no policy";
    case 3:
      return "the child could not apply its initial stage";
    case 10:
      return "start-up file unreadable before lowering";
    case 11:
      return "start callback did not run";
    case 12:
      return "allowed file unreadable after lowering";
    case 13:
      return "file outside the rules did not fail with EACCES";
    case 14:
      return "socket creation did not match the policy";
    case 15:
      return "fork succeeded";
    case 16:
      return "exec succeeded";
    case 17:
      return "tracing the parent succeeded";
    case 18:
      return "writing outside the any-access rules succeeded before lowering";
    case 19:
      return "executable anonymous memory was mapped under the dynamic-code guard";
    case 70:
      return "the lockdown stage could not be applied";
    default:
      return "unexpected exit";
  }
}

class SandboxEnforcementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    SandboxBroker::ResetForTesting();
    sandbox::BrokerServices* library = sandbox::SandboxFactory::GetBrokerServices();
    sandbox::KernelFeatures features = library->GetKernelFeatures();
    // A skip returns from SetUp with mDir still empty, and TearDown still runs, so its check for
    // an empty mDir keeps rm from being called with no path.
    if (features.landlockAbi <= 0) {
      GTEST_SKIP() << "this kernel offers no Landlock (landlock_create_ruleset refused the ABI "
                      "query): file rules cannot be enforced here";
    }
    if (!features.seccompFilter) {
      GTEST_SKIP() << "this kernel offers no seccomp filters: system-call rules cannot be "
                      "enforced here";
    }
    char dir[] = "/tmp/sandbox-enforce-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    for (const char* sub : {"/bin", "/allowed", "/forbidden", "/startup"}) {
      ASSERT_EQ(mkdir((mDir + sub).c_str(), 0755), 0);
    }
    for (const char* file : {"/allowed/data.txt", "/forbidden/secret.txt", "/startup/start.txt"}) {
      std::ofstream(mDir + file) << "contents\n";
    }
    // The application directory is a sibling of the allowed and forbidden ones, so a rule the
    // policy derives from it covers neither file.
    SandboxBroker::Initialize(library, WindowsForm(mDir + "/bin").c_str());
    ASSERT_TRUE(SandboxBroker::IsSandboxEnforceable());
  }
  void TearDown() override {
    SandboxBroker::ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
    if (!mDir.empty()) {
      ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
    }
  }

  // Runs the test child under the broker's policy; its exit code.
  DWORD RunChild(SandboxBroker& aBroker, const char* aMode, int32_t aProcessType) {
    // The program is in drive form and quoted; the file arguments stay in host form because the
    // child passes them straight to open(). They are unquoted, which works as long as mDir holds
    // no spaces: the child insists on an argc of exactly 5.
    std::u16string commandLine = u"\"" + WindowsForm(SANDBOX_TEST_CHILD) + u"\" " + Wide(aMode) +
                                 u" " + Wide(mDir + "/startup/start.txt") + u" " +
                                 Wide(mDir + "/allowed/data.txt") + u" " +
                                 Wide(mDir + "/forbidden/secret.txt");
    HANDLE process = nullptr;
    base::LaunchError error;
    std::u16string program = WindowsForm(SANDBOX_TEST_CHILD);
    if (!aBroker.LaunchApp(program.c_str(), commandLine.c_str(), {}, aProcessType, false, nullptr,
                           &process, &error)) {
      // 0xDEAD matches no check, so the calling test fails as well, with "unexpected exit".
      ADD_FAILURE() << "launch failed: " << error.mFunction << " " << error.mErrorCode;
      return 0xDEAD;
    }
    // Generous: only a hung child runs into it.
    EXPECT_EQ(WaitForSingleObject(process, 120000), DWORD(WAIT_OBJECT_0));
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
  }

  std::string mDir;
};

TEST_F(SandboxEnforcementTest, ContentChildKeepsOnlyWhatItsRulesAllow) {
  SandboxBroker broker;
  // The tests add no rule for the start-up file: the child reads it before lowering its rights.
  // The mode must fit the policy, since "content" makes the child return 14 if a socket can be
  // created.
  broker.SetSecurityLevelForContentProcess(6, false);
  ASSERT_TRUE(broker.AllowReadFile((WindowsForm(mDir + "/allowed") + u"\\*").c_str()));
  DWORD code = RunChild(broker, "content", PROCESS_TYPE_CONTENT);
  EXPECT_EQ(code, 0u) << CheckName(code);
}

TEST_F(SandboxEnforcementTest, SocketChildKeepsItsNetwork) {
  SandboxBroker broker;
  ASSERT_TRUE(broker.SetSecurityLevelForSocketProcess());
  ASSERT_TRUE(broker.AllowReadFile((WindowsForm(mDir + "/allowed") + u"\\*").c_str()));
  // Mode "socket" turns check 14 round, so failing to create a socket is the error, and adds check
  // 19 for executable memory.
  DWORD code = RunChild(broker, "socket", PROCESS_TYPE_SOCKET);
  EXPECT_EQ(code, 0u) << CheckName(code);
}

// The library's switch takes Landlock away, as a kernel without it would: the broker then
// sandboxes no type and reports level 0, whatever the machine offers.
TEST(SandboxWithoutLandlockTest, TheRealLibraryWithoutLandlockSandboxesNothing) {
  MarkCurrentThreadAsMain();
  SandboxBroker::ResetForTesting();
  sandbox::KernelFeatures none;
  none.seccompFilter = true;
  sandbox::detail::OverrideKernelFeaturesForTesting(&none);
  SandboxBroker::Initialize(sandbox::SandboxFactory::GetBrokerServices(), u"C:\\opt\\app");
  EXPECT_FALSE(SandboxBroker::IsSandboxEnforceable());
  EXPECT_FALSE(SandboxBroker::ShouldSandboxProcessType(PROCESS_TYPE_CONTENT));
  EXPECT_EQ(GetEffectiveContentSandboxLevel(), 0);
  // The override has to end here: left in place, it would make later fixture tests skip, and it
  // was given the address of a local.
  sandbox::detail::OverrideKernelFeaturesForTesting(nullptr);
  SandboxBroker::ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

}  // namespace
}  // namespace halvane::test
