// The per-type policies as the library receives them.
#include <gtest/gtest.h>

#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/tests/SandboxTestSupport.h"

namespace halvane::test {
namespace {

using sandbox::FileSemantics;

// Reads back what the SandboxBroker setters write into a policy, without starting a child. The
// broker is initialised on a recording library, so a setter's choices of tokens, integrity levels,
// mitigations and rules land as plain fields in mLibrary.lastConfig. That pointer moves on when
// another broker gets its policy, so the checks have to follow their own setter directly. Two
// tests call ResetForTesting first, to see what the setters do when there is no policy to write
// to.
class SandboxPolicyTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  }
};

// The level shapes the lockdown stage: 6 and 7 differ in delayed integrity alone, and 8 tightens
// the token. A file process at level 8 gets the same token, integrity and read-everything rule as
// level 1, but keeps the stricter job.
TEST_F(SandboxPolicyTest, ContentLevelsChooseJobTokenAndDelayedIntegrity) {
  struct Row {
    int32_t level;
    bool fileProcess;
    sandbox::JobLevel job;
    sandbox::TokenLevel lockdown;
    sandbox::IntegrityLevel delayedIntegrity;
    bool readsEverything;
  } const kRows[] = {
      {1, false, sandbox::JOB_INTERACTIVE, sandbox::USER_NON_ADMIN, sandbox::INTEGRITY_LEVEL_LOW,
       true},
      {2, false, sandbox::JOB_LIMITED_USER, sandbox::USER_INTERACTIVE, sandbox::INTEGRITY_LEVEL_LOW,
       false},
      {6, false, sandbox::JOB_LOCKDOWN, sandbox::USER_RESTRICTED_NON_ADMIN,
       sandbox::INTEGRITY_LEVEL_LOW, false},
      {7, false, sandbox::JOB_LOCKDOWN, sandbox::USER_RESTRICTED_NON_ADMIN,
       sandbox::INTEGRITY_LEVEL_UNTRUSTED, false},
      {8, false, sandbox::JOB_LOCKDOWN, sandbox::USER_LIMITED, sandbox::INTEGRITY_LEVEL_UNTRUSTED,
       false},
      {8, true, sandbox::JOB_LOCKDOWN, sandbox::USER_NON_ADMIN, sandbox::INTEGRITY_LEVEL_LOW, true},
      {19, false, sandbox::JOB_LOCKDOWN, sandbox::USER_RESTRICTED,
       sandbox::INTEGRITY_LEVEL_UNTRUSTED, false},
      {20, false, sandbox::JOB_LOCKDOWN, sandbox::USER_LOCKDOWN, sandbox::INTEGRITY_LEVEL_UNTRUSTED,
       false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "level " << row.level << " file " << row.fileProcess);
    SandboxBroker broker;
    broker.SetSecurityLevelForContentProcess(row.level, row.fileProcess);
    RecordingConfig* config = mLibrary.lastConfig;
    EXPECT_EQ(config->jobLevel, row.job);
    // The initial token and integrity are the same for all rows; the level shows in the lockdown
    // token and the delayed integrity.
    EXPECT_EQ(config->initialToken, sandbox::USER_RESTRICTED_SAME_ACCESS);
    EXPECT_EQ(config->lockdownToken, row.lockdown);
    EXPECT_EQ(config->initialIntegrity, sandbox::INTEGRITY_LEVEL_LOW);
    EXPECT_EQ(config->delayedIntegrity, row.delayedIntegrity);
    EXPECT_EQ(config->HasFileRule(FileSemantics::kAllowReadonly, u"*"), row.readsEverything);
    // Reading everything replaces the per-directory rules.
    EXPECT_EQ(config->HasFileRule(FileSemantics::kAllowReadonly, u"C:\\opt\\app\\*"),
              !row.readsEverything);
    EXPECT_TRUE(
        config->HasFileRule(FileSemantics::kAllowAny, u"\\??\\pipe\\ostrel-crash-server-pipe.*"));
    EXPECT_EQ(config->delayedMitigations, 0x300u);
    // This host has no Win32k: never claimed.
    EXPECT_FALSE(config->mitigations & sandbox::MITIGATION_WIN32K_DISABLE);
    EXPECT_FALSE(config->network);
  }
}

TEST_F(SandboxPolicyTest, ContentSetterStopsWithoutPolicyOrBelowLevelOne) {
  // The reset undoes the fixture's Initialize, so the broker in the death statement has no policy.
  SandboxBroker::ResetForTesting();
  EXPECT_DEATH(
      {
        SandboxBroker broker;
        broker.SetSecurityLevelForContentProcess(6, false);
      },
      "HLV_RELEASE_ASSERT\\(mPolicy\\) \\(mPolicy must be set before this call.\\)");
  // A policy has to exist again, or the missing-policy assertion could fire instead of the level
  // check.
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  EXPECT_DEATH(
      {
        SandboxBroker broker;
        broker.SetSecurityLevelForContentProcess(0, false);
      },
      "HLV_RELEASE_ASSERT\\(aSandboxLevel >= 1\\) \\(Should not be called with aSandboxLevel < "
      "1\\)");
}

// Kind 1 gets a looser token and the smaller delayed set; the others add 0x2000 to that set (0x300
// | 0x2000 = 0x2300). Kind 0 alone also carries the Win32k mitigation.
TEST_F(SandboxPolicyTest, MediaPluginKinds) {
  struct Row {
    int32_t kind;
    sandbox::TokenLevel lockdown;
    uint64_t delayed;
    bool win32k;
  } const kRows[] = {
      // Widevine keeps 0x300 even with the dynamic-code preference on (its default).
      {1, sandbox::USER_LIMITED, 0x300, false},
      {2, sandbox::USER_LOCKDOWN, 0x2300, false},
      {3, sandbox::USER_LOCKDOWN, 0x2300, false},
      {0, sandbox::USER_LOCKDOWN, 0x2300, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.kind);
    SandboxBroker broker;
    ASSERT_TRUE(broker.SetSecurityLevelForQMPlugin(row.kind));
    RecordingConfig* config = mLibrary.lastConfig;
    EXPECT_EQ(config->lockdownToken, row.lockdown);
    EXPECT_EQ(config->delayedMitigations, row.delayed);
    // The mask leaves the flag's own bit, so it is cast to bool first: a bit value other than 1
    // would not compare equal to true.
    EXPECT_EQ(bool(config->mitigations & sandbox::MITIGATION_WIN32K_DISABLE), row.win32k);
    EXPECT_EQ(config->registryRules.size(), 8u);
  }
}

TEST_F(SandboxPolicyTest, OnlyTheSocketProcessKeepsTheNetwork) {
  SandboxBroker socket;
  ASSERT_TRUE(socket.SetSecurityLevelForSocketProcess());
  EXPECT_TRUE(mLibrary.lastConfig->network);
  // Its Win32k preference records the mitigation, but no child is told it is locked down.
  EXPECT_TRUE(mLibrary.lastConfig->mitigations & sandbox::MITIGATION_WIN32K_DISABLE);
  EXPECT_FALSE(socket.IsWin32kLockdownEnabled());
  EXPECT_EQ(mLibrary.lastConfig->delayedIntegrity, sandbox::INTEGRITY_LEVEL_UNTRUSTED);
  SandboxBroker rdd;
  // From here on lastConfig is the RDD policy and no longer the socket one.
  ASSERT_TRUE(rdd.SetSecurityLevelForRDDProcess());
  EXPECT_FALSE(mLibrary.lastConfig->network);
  EXPECT_EQ(mLibrary.lastConfig->lockdownToken, sandbox::USER_RESTRICTED_NON_ADMIN);
  // The code-integrity guard lands in the delayed set: the prespawn preference is off.
  EXPECT_TRUE(mLibrary.lastConfig->delayedMitigations & sandbox::MITIGATION_FORCE_MS_SIGNED_BINS);
}

TEST_F(SandboxPolicyTest, UtilityKinds) {
  SandboxBroker generic;
  ASSERT_TRUE(generic.SetSecurityLevelForUtilityProcess(0));
  EXPECT_EQ(mLibrary.lastConfig->lockdownToken, sandbox::USER_LOCKDOWN);
  // The Win32k bit is masked out, so this line leaves it open whether a generic utility has it.
  EXPECT_EQ(mLibrary.lastConfig->mitigations & ~sandbox::MITIGATION_WIN32K_DISABLE, 0x448D1067u);

  SandboxBroker windowsUtilities;
  ASSERT_TRUE(windowsUtilities.SetSecurityLevelForUtilityProcess(3));
  // 0x448D1067 without 0x4800000 is 0x400D1067. Nothing is masked out of the recorded value here,
  // so an extra mitigation, Win32k included, would fail the test.
  EXPECT_EQ(mLibrary.lastConfig->mitigations, 0x448D1067u & ~0x4800000u);
  EXPECT_EQ(mLibrary.lastConfig->initialIntegrity, sandbox::INTEGRITY_LEVEL_MEDIUM);

  SandboxBroker cdm;
  ASSERT_TRUE(cdm.SetSecurityLevelForUtilityProcess(2));
  EXPECT_EQ(mLibrary.lastConfig->initialIntegrity, sandbox::INTEGRITY_LEVEL_LAST);  // not set
  EXPECT_EQ(mLibrary.lastConfig->capabilities.size(), 15u);
  // The order is compared too; SandboxReportTest shows the names the report prints for 2 and 0.
  EXPECT_EQ(mLibrary.lastConfig->wellKnown, (std::vector<int32_t>{2, 0}));

  // The file-dialog kind is never sandboxed, and unknown kinds are refused.
  for (uint64_t kind : {4u, 5u, 99u}) {
    SandboxBroker broker;
    EXPECT_FALSE(broker.SetSecurityLevelForUtilityProcess(kind)) << kind;
  }
}

// Callers have to check these results: unlike the content setter, these calls do not stop the
// process when the policy is missing.
TEST_F(SandboxPolicyTest, SettersWithoutPolicyAnswerFalse) {
  SandboxBroker::ResetForTesting();
  SandboxBroker broker;
  EXPECT_FALSE(broker.SetSecurityLevelForRDDProcess());
  EXPECT_FALSE(broker.SetSecurityLevelForSocketProcess());
  EXPECT_FALSE(broker.SetSecurityLevelForQMPlugin(1));
  EXPECT_FALSE(broker.SetSecurityLevelForUtilityProcess(0));
  EXPECT_FALSE(broker.AllowReadFile(u"C:\\x"));
}

}  // namespace
}  // namespace halvane::test
