// The rule support: the policy-space tracker, the user-font walk of the registry, the shader
// caches and the utility report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/SandboxLog.h"
#include "security/sandbox/win/src/SandboxRules.h"
#include "security/sandbox/win/src/tests/SandboxTestSupport.h"

namespace halvane::test {
namespace {

using sandbox::FileSemantics;

// Checks how machine state becomes policy rules and text. SizeTrackingConfig wraps a
// RecordingConfig and charges rules against a limited space; AddUserFontRules and
// AddShaderCacheRules write through it, so tests can compare the rules that arrived with those
// expected. The fixture points the home folders and the registry at a temporary directory, and the
// font tests fill the Fonts key before the walk runs. The GPU test goes through the whole broker
// setter, where running out of space leaves an annotation and may change the lockdown token. The
// report test formats a filled-in property record and needs no fixture.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  return path;
}

TEST(SizeTrackingConfigTest, RefusesTheRuleThatWouldOverflowWithoutAddingIt) {
  RecordingConfig config;
  // The 1 gives 4096 bytes of room. Six rules take 6 * 640 = 3840 and leave 256, so the seventh
  // does not fit.
  SizeTrackingConfig tracking(&config, 1);
  const std::u16string pattern(20, u'x');  // c = 48: 640 bytes each
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tracking.AllowFileAccess(FileSemantics::kAllowAny, pattern.c_str()),
              sandbox::SBOX_ALL_OK)
        << i;
  }
  // Refusal changes neither the wrapped config nor the space left: still six rules and 256 bytes.
  // The query rule below costs 2 * 48 + 160 = 256, so a rule that fills the space exactly is
  // accepted.
  EXPECT_EQ(tracking.AllowFileAccess(FileSemantics::kAllowAny, pattern.c_str()),
            sandbox::SBOX_ERROR_NO_SPACE);
  EXPECT_EQ(config.fileRules.size(), 6u);
  EXPECT_EQ(tracking.Remaining(), 4096 - 6 * 640);
  // A cheaper rule still fits: query costs 2c + 160.
  EXPECT_EQ(tracking.AllowFileAccess(FileSemantics::kAllowQuery, pattern.c_str()),
            sandbox::SBOX_ALL_OK);
}

TEST(SizeTrackingConfigDeathTest, UnknownSemanticsStops) {
  RecordingConfig config;
  SizeTrackingConfig tracking(&config, 1);
  EXPECT_DEATH((void)tracking.AllowFileAccess(FileSemantics(7), u"x"),
               "HLV_CRASH\\(Unknown FileSemantics\\)");
}

// A private home, cache and configuration folder, and a private registry.
class SandboxRulesTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    char dir[] = "/tmp/sandbox-rules-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = getenv(name);
      // An unset variable is kept as nullopt, so TearDown removes it again instead of leaving it
      // set to a deleted directory.
      mSavedEnvironment.emplace_back(name,
                                     value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", mDir.c_str(), 1);
    setenv("XDG_CACHE_HOME", (mDir + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (mDir + "/config").c_str(), 1);
    // Must come before the key is created, so that the font values go to the private file and not
    // to the registry in normal use.
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &mFonts, nullptr),
              ERROR_SUCCESS);
    mProfile = WindowsForm(mDir);
    SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  }
  void TearDown() override {
    RegCloseKey(mFonts);
    winpal::ResetHostSettings();
    for (const auto& [name, value] : mSavedEnvironment) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
    SandboxTest::TearDown();
  }

  // The size is in bytes and includes the terminating null: a path of 10 units gives (10 + 1) * 2
  // = 22. A failed ASSERT returns from this helper only, so the test itself goes on.
  void SetFontValue(HKEY aKey, const std::u16string& aName, const std::u16string& aPath) {
    ASSERT_EQ(
        RegSetValueExW(aKey, aName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(aPath.c_str()),
                       DWORD((aPath.size() + 1) * 2)),
        ERROR_SUCCESS);
  }

  // Fills in by hand the folders the walk compares paths with; they match the directories given to
  // the XDG variables in SetUp.
  UserFontKeyHolder Holder() {
    UserFontKeyHolder holder;
    holder.mProfile = mProfile;
    holder.mLocalAppData = mProfile + u"\\cache";
    holder.mRoamingAppData = mProfile + u"\\config";
    holder.mKey = mFonts;
    return holder;
  }

  std::string mDir;
  std::u16string mProfile;
  HKEY mFonts = nullptr;
  std::vector<std::pair<const char*, std::optional<std::string>>> mSavedEnvironment;
};

TEST_F(SandboxRulesTest, FontValuesOutsideTheProfileComeAfterTheWalkAndOddOnesAreIgnored) {
  // Comes first by name but lies outside the profile, so its rule is expected last. Value c is
  // covered by the rule for the per-user Fonts directory and gets none of its own.
  SetFontValue(mFonts, u"a", u"D:\\Fonts\\outside.ttf");
  SetFontValue(mFonts, u"b", mProfile + u"\\fonts\\inside.ttf");
  SetFontValue(mFonts, u"c", mProfile + u"\\cache\\Microsoft\\Windows\\Fonts\\covered.ttf");
  // d names a directory, e uses forward slashes and f holds a wildcard, which in a rule would
  // match a whole set of files. None of them becomes a rule.
  SetFontValue(mFonts, u"d", u"C:\\Fonts\\");
  SetFontValue(mFonts, u"e", u"C:/Fonts/slash.ttf");
  SetFontValue(mFonts, u"f", u"C:\\Fonts\\*.ttf");
  HKEY sub = nullptr;
  // The walk goes into subkeys too: nested.ttf has to appear, and before the held-back
  // outside.ttf.
  ASSERT_EQ(
      RegCreateKeyExW(mFonts, u"Nested", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
      ERROR_SUCCESS);
  SetFontValue(sub, u"g", mProfile + u"\\more\\nested.ttf");
  RegCloseKey(sub);

  RecordingConfig config;
  SizeTrackingConfig tracking(&config, 20);
  ASSERT_TRUE(AddUserFontRules(Holder(), tracking));
  std::vector<std::u16string> patterns;
  for (const RecordedFileRule& rule : config.fileRules) {
    EXPECT_EQ(rule.semantics, FileSemantics::kAllowReadonly);
    patterns.push_back(rule.pattern);
  }
  const std::vector<std::u16string> expected = {
      mProfile + u"\\cache\\Microsoft\\Windows\\Fonts\\*",
      mProfile + u"\\config\\ADOBE\\CORESYNC\\PLUGINS\\LIVETYPE\\R\\*",
      mProfile + u"\\config\\ADOBE\\USER OWNED FONTS\\*",
      mProfile + u"\\fonts\\inside.ttf",
      mProfile + u"\\more\\nested.ttf",
      u"D:\\Fonts\\outside.ttf",
  };
  EXPECT_EQ(patterns, expected);
}

// The GPU policy relaxes its lockdown only when the registry walk itself ran out of space.
TEST_F(SandboxRulesTest, GpuFontOverflowRelaxesTheLockdownOnlyInsideTheWalk) {
  // The padding makes the rules long, so that 80 of them exceed the policy space.
  const std::u16string padding(180, u'p');
  struct Row {
    const char* name;
    bool inside;
    sandbox::TokenLevel lockdown;
    const char* annotation;
  } const kRows[] = {
      {"inside", true, sandbox::USER_INTERACTIVE, "inside"},
      {"outside", false, sandbox::USER_RESTRICTED_NON_ADMIN, "outside"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 80; ++i) {
      std::u16string base = row.inside ? mProfile + u"\\fonts\\" : std::u16string(u"D:\\fonts\\");
      // Two letters keep the value names distinct, since a repeated name would overwrite the
      // earlier value: i = 27 gives vBb. The paths themselves repeat every ten values.
      SetFontValue(mFonts,
                   u"v" + std::u16string(1, char16_t(u'A' + i / 26)) +
                       std::u16string(1, char16_t(u'a' + i % 26)),
                   base + padding + char16_t(u'0' + i % 10) + u".ttf");
    }
    static std::vector<std::string> sAnnotations;
    sAnnotations.clear();
    SandboxNeighbourHooks hooks = GetSandboxNeighbourHooks();
    hooks.recordAnnotation = [](const char* aName, const char* aValue) -> bqresult {
      sAnnotations.push_back(std::string(aName) + "=" + aValue);
      return BQ_OK;
    };
    AutoSeamOverride guard(SandboxNeighbourSeam(), hooks);
    SandboxBroker broker;
    // The setter is given no holder, so the values reach it through the private registry. Running
    // out on profile paths loosens the token to USER_INTERACTIVE; running out on outside paths,
    // which are added after the walk, leaves USER_RESTRICTED_NON_ADMIN.
    broker.SetSecurityLevelForGPUProcess(2);
    EXPECT_EQ(mLibrary.lastConfig->lockdownToken, row.lockdown);
    EXPECT_EQ(sAnnotations,
              std::vector<std::string>{std::string("UserFontRulesExhausted=") + row.annotation});
    // The next row starts from an empty key.
    RegCloseKey(mFonts);
    ASSERT_EQ(
        RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts"),
        ERROR_SUCCESS);
    // mFonts must be valid again: the next row writes through it and TearDown closes it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &mFonts, nullptr),
              ERROR_SUCCESS);
  }
}

TEST_F(SandboxRulesTest, NoIntelShaderCacheRulesOnAnotherAdapter) {
  SandboxNeighbourHooks hooks = GetSandboxNeighbourHooks();
  // The adapter's vendor comes from this hook as text, so the result does not depend on the
  // machine's graphics card.
  hooks.adapterVendorId = [](std::u16string* aVendor) {
    *aVendor = u"0x1002";
    return true;
  };
  AutoSeamOverride guard(SandboxNeighbourSeam(), hooks);
  RecordingConfig config;
  SizeTrackingConfig tracking(&config, 20);
  AddShaderCacheRules(tracking, 2);
  EXPECT_FALSE(config.HasFileRuleContaining(u"\\Intel"));
}

TEST(SandboxReportTest, UtilityReportText) {
  detail::SandboxBrokerLog()->SetLevel(LogLevel::Debug);
  UtilitySandboxProps props;
  props.mJobLevel = 2;
  props.mInitialTokenLevel = 7;
  props.mDelayedTokenLevel = 7;
  props.mInitialIntegrityLevel = 7;
  props.mDelayedIntegrityLevel = 7;
  props.mDesktop = 0;
  props.mLockdownDefaultDacl = false;
  props.mAddRestrictingRandomSid = false;
  props.mUseWin32kLockdown = false;
  props.mUseCig = false;
  // The report shows the initial mitigations after the exclusion: 0x448D1067 without 0x4000000 is
  // 0x408D1067, printed with 16 digits.
  props.mInitialMitigations = 0x448D1067;
  props.mExcludedInitialMitigations = 0x4000000;
  props.mDelayedMitigations = 0x200;
  props.mPackagePrefix = u"qf.sb.cdm";
  props.mWellKnownCapabilities = {2, 0};
  props.mNamedCapabilities = {u"lpacCom", u"registryRead"};
  EXPECT_EQ(UtilitySandboxReport(props),
            "Building sandbox for utility process:\n"
            "\tJob Level: 2\n"
            "\tInitial Token Level: 7\n"
            "\tDelayed Token Level: 7\n"
            "\tInitial Integrity Level: 7\n"
            "\tDelayed Integrity Level: 7\n"
            "\tDesktop: 0\n"
            "\tLockdown Default Dacl: no\n"
            "\tAdd Random Restricting SID: no\n"
            "\tUse Win32k Lockdown: no\n"
            "\tUse CIG: no\n"
            "\tInitial mitigations: 00000000408d1067\n"
            "\tDelayed mitigations: 0000000000000200\n"
            "\tLow Privileged Application Container Settings:\n"
            "\t\tPackage Name Prefix: qf.sb.cdm\n"
            "\t\tWell Known Capabilities:\n"
            "\t\t\tPrivateNetworkClientServer\n"
            "\t\t\tInternetClient\n"
            "\t\tNamed Capabilities:\n"
            "\t\t\tlpacCom\n"
            "\t\t\tregistryRead\n");
  // The package prefix decides about the container section: the capabilities are still set, yet
  // the report says there is no container.
  props.mPackagePrefix.clear();
  std::string plain = UtilitySandboxReport(props);
  EXPECT_NE(plain.find("\tNo Low Privileged Application Container\n"), std::string::npos);
  // The log outlives this test, so its Debug level must not be left on for later ones.
  detail::SandboxBrokerLog()->SetLevel(LogLevel::Disabled);
}

}  // namespace
}  // namespace halvane::test
