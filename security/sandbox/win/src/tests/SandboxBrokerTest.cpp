// The broker's process-wide state, the launch's order of failures, its log-file rule and its
// reports of spawn failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "security/sandbox/win/src/SandboxLog.h"
#include "security/sandbox/win/src/tests/SandboxTestSupport.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::test {
namespace {

using sandbox::FileSemantics;

// The broker logs to its module from the first test on.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// gtest owns the environment and runs its SetUp before the first test. The pointer is never read;
// it exists so that the registration runs during static initialization.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

TEST(SandboxCacheTest, UncPathsAreCachedInTheirNativeForm) {
  struct Row {
    const char16_t* path;
    const char16_t* cached;
  } const kRows[] = {
      {u"\\\\srv\\share\\app", u"\\??\\UNC\\srv\\share\\app"},
      {u"C:\\opt\\app", u"C:\\opt\\app"},
      {u"\\single\\root", u"\\single\\root"},
  };
  for (const Row& row : kRows) {
    std::unique_ptr<std::u16string> cache;
    detail::CopyPathToCache(row.path, &cache);
    ASSERT_TRUE(cache);
    EXPECT_EQ(*cache, row.cached);
  }
}

// Restores one environment variable of the browser process at scope end.
class ScopedVariable {
 public:
  // The old value is copied before the change, because the pointer from getenv may not survive
  // setenv. A null aValue unsets the variable. Only the pointer to the name is kept, so the name
  // must outlive this object; the tests pass literals.
  ScopedVariable(const char* aName, const char* aValue) : mName(aName) {
    if (const char* old = getenv(aName)) mOld = old;
    if (aValue) {
      setenv(aName, aValue, 1);
    } else {
      unsetenv(aName);
    }
  }
  // An empty mOld means the variable did not exist, so it is unset again and not left behind as an
  // empty string.
  ~ScopedVariable() {
    if (mOld) {
      setenv(mName, mOld->c_str(), 1);
    } else {
      unsetenv(mName);
    }
  }

 private:
  const char* mName;
  std::optional<std::string> mOld;
};

class SandboxBrokerTest : public SandboxTest {
 protected:
  // Each test launches the same content child, so a differing outcome comes from the broker's
  // policy, the environment or the recording library. The child handle is dropped.
  bool Launch(SandboxBroker& aBroker, const base::EnvironmentMap& aEnvironment,
              base::LaunchError* aError) {
    HANDLE child = nullptr;
    return aBroker.LaunchApp(u"C:\\opt\\app\\orlest", u"orlest -contentproc", aEnvironment,
                             PROCESS_TYPE_CONTENT, false, nullptr, &child, aError);
  }
};

TEST_F(SandboxBrokerTest, LaunchFailsWithoutBrokerServicesThenWithoutPolicy) {
  base::LaunchError error;
  {
    // This broker is made before Initialize, so its launch stops at the missing services. The
    // error code is 0 because no system call has failed at that point.
    SandboxBroker broker;
    ASSERT_FALSE(Launch(broker, {}, &error));
    EXPECT_STREQ(error.mFunction, "SB::LA::sBrokerService");
    EXPECT_EQ(error.mErrorCode, 0u);
  }
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  SandboxBroker broker;
  ASSERT_TRUE(Launch(broker, {}, &error));
  ASSERT_EQ(mLibrary.spawned.size(), 1u);
  // The delayed set always gains 0x100000 at launch.
  EXPECT_EQ(mLibrary.SpawnedConfig(0)->delayedMitigations & 0x100000u, 0x100000u);
  // The successful launch used up this broker's policy, so a second launch from the same object
  // fails before it reaches the library and the spawn count stays at one. That is why the other
  // tests make a new broker for each launch.
  ASSERT_FALSE(Launch(broker, {}, &error));
  EXPECT_STREQ(error.mFunction, "SB::LA::mPolicy");
  EXPECT_EQ(error.mErrorCode, 0u);
  EXPECT_EQ(mLibrary.spawned.size(), 1u);
}

// In these rows %PID turns into a wildcard at the end of the file name but stays literal in a
// directory name, and a rotate setting adds ".?" after the extension to match the numbered files.
// Without the browser's own "HLV_LOG" the child's log file gets no rule at all.
TEST_F(SandboxBrokerTest, LogFileRuleFollowsTheChildsAndTheBrowsersLogFileSettings) {
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  struct Row {
    const char* spec;  // the browser's "HLV_LOG", null for none
    const char16_t* variable;
    const char16_t* logFile;
    const char16_t* pattern;  // null: no rule
  } const kRows[] = {
      {"timestamp", u"HLV_LOG_FILE", u"C:\\logs\\%PID\\x", u"C:\\logs\\%PID\\x.hlv_log"},
      {"timestamp", u"HLV_LOG_FILE", u"C:\\logs\\x-%PID", u"C:\\logs\\x-*.hlv_log"},
      {"rotate:4,sync", u"HLV_LOG_FILE", u"C:\\logs\\x", u"C:\\logs\\x.hlv_log.?"},
      {"ipc:5", u"KERNTIME_LOG_FILE", u"C:\\logs\\k", u"C:\\logs\\k.hlv_log"},
      {nullptr, u"HLV_LOG_FILE", u"C:\\logs\\x", nullptr},
  };
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(i);
    // Must stay in scope until the launch is done. A null spec removes the variable, so the last
    // row holds even if the tests were started with logging on.
    ScopedVariable spec("HLV_LOG", row.spec);
    SandboxBroker broker;
    base::LaunchError error;
    ASSERT_TRUE(Launch(broker, {{row.variable, row.logFile}}, &error));
    // The library keeps the spawns of all rows, so the newest entry belongs to this one.
    RecordingConfig* config = mLibrary.SpawnedConfig(mLibrary.spawned.size() - 1);
    // Searching for the directory alone also proves the absence in the last row, whatever pattern
    // a stray rule might have.
    EXPECT_EQ(config->HasFileRuleContaining(u"C:\\logs"), row.pattern != nullptr);
    if (row.pattern) {
      EXPECT_TRUE(config->HasFileRule(FileSemantics::kAllowAny, row.pattern));
    }
  }
}

TEST_F(SandboxBrokerTest, SpawnFailureReportsTelemetryOncePerKeyAndAnHResult) {
  // Static so that the hook's lambda can reach it without a capture; it therefore outlives the
  // test and has to be cleared for repeated runs.
  static std::vector<std::string> sReports;
  sReports.clear();
  SandboxNeighbourHooks hooks = GetSandboxNeighbourHooks();
  hooks.accumulateFailedLaunch = [](const char* aKey, uint32_t aCode) {
    sReports.push_back(std::string(aKey) + ":" + std::to_string(aCode));
  };
  AutoSeamOverride guard(SandboxNeighbourSeam(), hooks);
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  mLibrary.spawnResult = sandbox::SBOX_ERROR_CREATE_PROCESS;
  // Windows error 5 is access denied. The launch reports it as an HRESULT: 0x80070000 combined
  // with 5 gives 0x80070005.
  mLibrary.spawnError = 5;
  SandboxLogCapture log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SandboxBroker broker;
    base::LaunchError error;
    ASSERT_FALSE(Launch(broker, {}, &error));
    EXPECT_STREQ(error.mFunction, "SB::LA::SpawnTarget");
    EXPECT_EQ(error.mErrorCode, 0x80070005u);
  }
  // Both attempts fail with the same key, so telemetry gets one report, while the log below gets a
  // line for each attempt.
  EXPECT_EQ(sReports, std::vector<std::string>{"tab/0x5:5"});
  EXPECT_EQ(SandboxLogCapture::Count(log.Take(),
                                     "Failed (ResultCode 5) to SpawnTarget with last_error=5"),
            2u);
  // Only the last error changes, the process type and result code stay the same, and still a
  // second report arrives: the last error is part of the key.
  mLibrary.spawnError = 0x20;
  SandboxBroker other;
  base::LaunchError error;
  ASSERT_FALSE(Launch(other, {}, &error));
  EXPECT_EQ(sReports.size(), 2u);
}

TEST_F(SandboxBrokerTest, RestrictiveTokensGetTheSoftwareRestrictionRules) {
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  for (int32_t level : {6, 8}) {
    SandboxBroker broker;
    // The level has to be set before the launch, which takes the policy away from the broker.
    broker.SetSecurityLevelForContentProcess(level, false);
    base::LaunchError error;
    ASSERT_TRUE(Launch(broker, {}, &error));
    RecordingConfig* config = mLibrary.SpawnedConfig(mLibrary.spawned.size() - 1);
    // Level 6 is the counter-check: the comparisons below demand that both rules are absent there
    // and present at level 8.
    bool restrictive = level >= 8;
    EXPECT_EQ(config->HasFileRule(FileSemantics::kAllowReadonly, u"\\Device\\SrpDevice"),
              restrictive)
        << level;
    EXPECT_EQ(config->HasFileRule(FileSemantics::kAllowReadonly, u"C:\\usr\\lib\\AppLocker\\MDM"),
              restrictive)
        << level;
  }
}

TEST_F(SandboxBrokerTest, CachedProfileDirectoriesGiveTheContentReadRules) {
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  // This early call must not mark the directories as cached, or the second call below would skip
  // them and the profile rules would be missing.
  SandboxBroker::CacheRulesDirectories();  // no directory service: logged, nothing cached
  bqDirectoryService::Create();
  for (const auto& [key, path] :
       {std::pair{"ProfD", u"C:\\srv\\profile"}, std::pair{"VREUSysExt", u"C:\\srv\\sysext"}}) {
    bqCOMPtr<bqIFile> file;
    ASSERT_EQ(BQ_NewLocalFile(bqString(path), getter_AddRefs(file)), BQ_OK);
    ASSERT_EQ(bqDirectoryService::gService->Set(key, file), BQ_OK);
  }
  SandboxBroker::CacheRulesDirectories();
  // The service is gone before the broker is configured, so the rules can only come from the paths
  // cached above.
  bqDirectoryService::Shutdown();
  SandboxBroker broker;
  broker.SetSecurityLevelForContentProcess(6, false);
  // Nothing is launched here, so the rules are read from the configuration the library made last,
  // not from a spawned one.
  RecordingConfig* config = mLibrary.lastConfig;
  // The profile directory is checked through its chrome and extensions subdirectories, the system
  // extension directory as a whole.
  for (const char16_t* pattern : {u"C:\\opt\\app\\*", u"C:\\srv\\profile\\chrome\\*",
                                  u"C:\\srv\\profile\\extensions\\*", u"C:\\srv\\sysext\\*"}) {
    EXPECT_TRUE(config->HasFileRule(FileSemantics::kAllowReadonly, pattern))
        << detail::Utf8Of(pattern).get();
  }
}

TEST_F(SandboxBrokerTest, AllowReadFileReportsTheLibrarysRefusal) {
  SandboxBroker::Initialize(&mLibrary, u"C:\\opt\\app");
  SandboxBroker broker;
  EXPECT_TRUE(broker.AllowReadFile(u"C:\\data\\*"));
  mLibrary.lastConfig->fileRuleResult = sandbox::SBOX_ERROR_NO_SPACE;
  EXPECT_FALSE(broker.AllowReadFile(u"C:\\more\\*"));
  // The count of one shows that the refused rule was not recorded and that making a broker adds no
  // file rules by itself.
  EXPECT_EQ(mLibrary.lastConfig->fileRules.size(), 1u);
}

}  // namespace
}  // namespace halvane::test
