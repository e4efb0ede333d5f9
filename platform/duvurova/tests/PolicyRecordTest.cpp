// The recorded policy: what the broker's configuration keeps, the host form of its file rules,
// and the target's reader of the sealed bytes, which come from another process.
#include <gtest/gtest.h>

#include <string>

#include "platform/duvurova/Enforcement.h"
#include "platform/duvurova/PolicyRecord.h"
#include "platform/duvurova/sandbox.h"

namespace sandbox {
namespace {

// Mostly non-default, differing values, so that a reader taking fields in the wrong order is
// likely to show up in the bytes. The second file rule covers the case of a pattern without a host
// path.
PolicyRecord FullRecord() {
  PolicyRecord record;
  record.jobLevel = JOB_LOCKDOWN;
  record.uiExceptions = 0xF9;
  record.initialToken = USER_RESTRICTED_SAME_ACCESS;
  record.lockdownToken = USER_LOCKDOWN;
  record.initialIntegrity = INTEGRITY_LEVEL_LOW;
  record.delayedIntegrity = INTEGRITY_LEVEL_UNTRUSTED;
  record.desktop = Desktop::kAlternateDesktop;
  record.mitigations = 0x448D1067;
  record.delayedMitigations = 0x2300;
  record.filterEnvironment = true;
  record.networkAccess = true;
  record.kernelObjectsToClose = {kKernelHandleKsecDD};
  record.fileRules = {{FileSemantics::kAllowReadonly, "C:\\usr\\*", "/usr", true},
                      {FileSemantics::kAllowQuery, "\\Device\\SrpDevice", "", false}};
  record.pipeRules = {"\\??\\pipe\\ostrel-crash-server-pipe.*"};
  record.registryRules = {"HKEY_CURRENT_USER"};
  record.extraDlls = {"C:\\opt\\*"};
  record.appContainer = "qf.sb.cdm0123";
  record.registryFile = "/tmp/registry.dat";
  // networkNamespaces is not named and so stays false.
  record.features = {.landlockAbi = 4, .seccompFilter = true, .userNamespaces = true};
  return record;
}

// Compares serialised bytes, as PolicyRecord has no equality operator; the direct checks
// afterwards pin a few values in the parsed record itself.
TEST(PolicyRecordTest, RoundTripsEveryField) {
  std::string bytes;
  SerializePolicyRecord(FullRecord(), &bytes);
  PolicyRecord parsed;
  ASSERT_TRUE(ParsePolicyRecord(bytes, &parsed));
  std::string again;
  SerializePolicyRecord(parsed, &again);
  EXPECT_EQ(again, bytes);
  EXPECT_EQ(parsed.lockdownToken, USER_LOCKDOWN);
  ASSERT_EQ(parsed.fileRules.size(), 2u);
  EXPECT_EQ(parsed.fileRules[0].hostPath, "/usr");
  EXPECT_TRUE(parsed.fileRules[0].beneath);
  EXPECT_EQ(parsed.features.landlockAbi, 4);
}

TEST(PolicyRecordTest, RefusesEveryTruncationAndForgery) {
  std::string bytes;
  SerializePolicyRecord(FullRecord(), &bytes);
  // Runs from the empty input to one byte short of the full record. No prefix may parse, because
  // every field is mandatory and the reader must end exactly at the last byte.
  for (size_t length = 0; length < bytes.size(); ++length) {
    PolicyRecord parsed;
    EXPECT_FALSE(ParsePolicyRecord(std::string_view(bytes).substr(0, length), &parsed)) << length;
  }
  // Overwrites one little-endian word, in the form PutU32 writes. It suits only the fixed fields
  // at the front, whose offsets do not depend on string lengths.
  auto patched = [&](size_t aOffset, uint32_t aValue) {
    std::string copy = bytes;
    for (int i = 0; i < 4; ++i) copy[aOffset + i] = char((aValue >> (8 * i)) & 0xFF);
    return copy;
  };
  // Each row breaks one rule of an otherwise valid record: job level 6 is one above JOB_NONE,
  // 0xFFFFFFFF reads back as -1, below the lowest token level, and the extra byte leaves the
  // reader short of the end.
  struct Row {
    const char* name;
    std::string bytes;
  } const kRows[] = {
      {"magic", "XVPL" + bytes.substr(4)},
      {"version", patched(4, 2)},
      {"job level past the last", patched(8, 6)},
      {"token level negative", patched(16, 0xFFFFFFFF)},
      {"trailing byte", bytes + "x"},
  };
  for (const Row& row : kRows) {
    PolicyRecord parsed;
    EXPECT_FALSE(ParsePolicyRecord(row.bytes, &parsed)) << row.name;
  }
  // Serialised afresh rather than patched, because the shorter path also changes its length
  // prefix. The bytes are well formed, so only the check for a leading slash can refuse them.
  PolicyRecord relative = FullRecord();
  relative.fileRules[0].hostPath = "usr";
  std::string relativeBytes;
  SerializePolicyRecord(relative, &relativeBytes);
  PolicyRecord parsed;
  EXPECT_FALSE(ParsePolicyRecord(relativeBytes, &parsed)) << "relative host path";
}

TEST(PolicyRecordTest, HostFormOfPatterns) {
  // In rows where maps is false, the last two values are fillers and are not compared.
  struct Row {
    const char16_t* pattern;
    bool maps;
    const char* hostPath;
    bool beneath;
  } const kRows[] = {
      {u"*", true, "/", true},
      {u"C:\\usr\\lib\\*", true, "/usr/lib", true},
      {u"C:\\logs\\x-*.hlv_log", true, "/logs", true},
      {u"C:\\logs\\x.hlv_log.?", true, "/logs", true},
      {u"C:\\etc\\hosts", true, "/etc/hosts", false},
      {u"\\??\\C:\\opt\\*", true, "/opt", true},
      {u"C:\\*", true, "/", true},
      {u"\\Device\\SrpDevice", false, "", false},
      {u"\\??\\MountPointManager", false, "", false},
      {u"\\??\\UNC\\srv\\share\\*", false, "", false},
  };
  for (const Row& row : kRows) {
    std::string host;
    bool beneath = false;
    // Names the pattern in any failure of this round; narrowing the UTF-16 units to char loses
    // nothing, as the patterns are ASCII.
    SCOPED_TRACE(testing::Message() << std::string(
                     row.pattern, row.pattern + std::char_traits<char16_t>::length(row.pattern)));
    // A mismatch here leaves the test, so later rows are not tried.
    ASSERT_EQ(HostFormOfPattern(row.pattern, &host, &beneath), row.maps);
    if (row.maps) {
      EXPECT_EQ(host, row.hostPath);
      EXPECT_EQ(beneath, row.beneath);
    }
  }
}

TEST(BrokerConfigTest, RecordsRulesAndRefusesBadSettings) {
  std::unique_ptr<TargetPolicy> policy = SandboxFactory::GetBrokerServices()->CreatePolicy();
  // Owned by the policy, so it is valid only while policy lives.
  TargetConfig* config = policy->GetConfig();
  // Lower levels are stricter: starting at 0 and lowering to 1 would loosen the token, while 6 to
  // 0 on the next line tightens it.
  EXPECT_EQ(config->SetTokenLevel(USER_LOCKDOWN, USER_RESTRICTED), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(config->SetTokenLevel(USER_RESTRICTED_SAME_ACCESS, USER_LOCKDOWN), SBOX_ALL_OK);
  EXPECT_EQ(config->GetLockdownTokenLevel(), USER_LOCKDOWN);
  EXPECT_EQ(config->AllowFileAccess(FileSemantics::kAllowAny, u""), SBOX_ERROR_BAD_PARAMS);
  // The enum has a fixed underlying type, so 9 is a representable value although no enumerator has
  // it.
  EXPECT_EQ(config->AllowFileAccess(FileSemantics(9), u"C:\\x"), SBOX_ERROR_BAD_PARAMS);
  EXPECT_EQ(config->SetJobLevel(JobLevel(9), 0), SBOX_ERROR_BAD_PARAMS);
  // Must precede AddAppContainerProfile, which is what makes the container exist.
  EXPECT_EQ(config->GetAppContainer(), nullptr);
  EXPECT_EQ(config->AddAppContainerProfile(u"qf.sb.cdm"), SBOX_ALL_OK);
  EXPECT_NE(config->GetAppContainer(), nullptr);
}

TEST(KernelFeaturesTest, ATestCanTakeLandlockAway) {
  // A default KernelFeatures offers nothing: Landlock ABI 0 and every flag false.
  KernelFeatures none;
  detail::OverrideKernelFeaturesForTesting(&none);
  // EXPECT rather than ASSERT, so that a failure still reaches the reset below.
  EXPECT_EQ(SandboxFactory::GetBrokerServices()->GetKernelFeatures().landlockAbi, 0);
  // Goes back to probing; otherwise the override would carry over into later tests of the same
  // process.
  detail::OverrideKernelFeaturesForTesting(nullptr);
}

}  // namespace
}  // namespace sandbox
