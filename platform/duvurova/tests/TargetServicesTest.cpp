// The library end to end: a policy spawned with SpawnTarget is applied in the child, to every
// thread it has when the token is lowered. Skips when the kernel lacks Landlock or seccomp.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/duvurova/sandbox.h"
#include "platform/win/kernel32.h"

namespace sandbox {
namespace {

// Puts "C:" in front and turns each slash into a backslash, so /tmp/a becomes C:\tmp\a. Bytes are
// widened one by one, which holds for ASCII paths only.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  return path;
}

TEST(TargetServicesTest, LoweringTheTokenRestrictsEveryThread) {
  BrokerServices* broker = SandboxFactory::GetBrokerServices();
  KernelFeatures features = broker->GetKernelFeatures();
  // Checked before any setup, so a skipped run leaves no directory behind.
  if (features.landlockAbi <= 0 || !features.seccompFilter) {
    GTEST_SKIP() << "this kernel offers no Landlock or no seccomp filters (Landlock ABI "
                 << features.landlockAbi << "): policies cannot be enforced here";
  }
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real name.
  char dir[] = "/tmp/duvurova-target-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string forbidden = std::string(dir) + "/secret.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts. It must exist: the child counts only EACCES as a refusal, and a missing file
  // would read as opened.
  std::ofstream(forbidden) << "secret\n";

  std::unique_ptr<TargetPolicy> policy = broker->CreatePolicy();
  TargetConfig* config = policy->GetConfig();
  ASSERT_EQ(config->SetJobLevel(JOB_LOCKDOWN, 0), SBOX_ALL_OK);
  ASSERT_EQ(config->SetTokenLevel(USER_RESTRICTED_SAME_ACCESS, USER_LOCKDOWN), SBOX_ALL_OK);
  ASSERT_EQ(config->SetIntegrityLevel(INTEGRITY_LEVEL_LOW), SBOX_ALL_OK);
  config->SetDelayedIntegrityLevel(INTEGRITY_LEVEL_UNTRUSTED);

  std::u16string program = WindowsForm(TARGET_TEST_CHILD);
  // The quotes keep a program path with spaces in one piece. The forbidden path stays in host form
  // because the child hands it straight to open().
  std::u16string commandLine =
      u"\"" + program + u"\" " + std::u16string(forbidden.begin(), forbidden.end());
  DWORD lastError = 0;
  PROCESS_INFORMATION child = {};
  // The policy is moved into the call, so neither policy nor config may be used after this.
  ASSERT_EQ(broker->SpawnTarget(program.c_str(), commandLine.c_str(), {}, std::move(policy),
                                &lastError, &child),
            SBOX_ALL_OK)
      << lastError;
  // Generous: only a hung child runs into it.
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), DWORD(WAIT_OBJECT_0));
  // The child never returns this value, so a failed query below cannot pass for exit code 0.
  DWORD code = 0xDEAD;
  EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
  EXPECT_EQ(code, 0u) << "4: the other thread kept its rights; 5: the calling thread did";
  CloseHandle(child.hProcess);
  if (child.hThread) CloseHandle(child.hThread);
  // EXPECT failures still get here, so the directory goes even when the child reports 4 or 5.
  ASSERT_EQ(system((std::string("rm -rf '") + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace sandbox
