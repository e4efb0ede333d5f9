// The engine main's reading of numbers from the environment and the command line, and the
// distribution's switch of the profile migrator.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/services/bqIObserverService.h"
#include "platform/win/core/FaultInjection.h"
#include "toolkit/vre/tests/FreshProcess.h"
#include "toolkit/vre/VREMain.h"

namespace {

TEST(ParseWholeNumber, AcceptsOnlyAWholeNumberInRange) {
  struct Case {
    const char* mText;
    int mBase;
    bool mParsed;
    int64_t mValue;
  };
  // The rows sit on both sides of each limit: 2147483647 is the last decimal accepted, and
  // FFFFFFFF, or 4294967295, the last hexadecimal one. Blanks or letters around the number reject
  // the whole text instead of being skipped.
  const Case kCases[] = {
      {"2", 10, true, 2},
      {"-7", 10, true, -7},
      {"2147483647", 10, true, INT_MAX},
      {"2147483648", 10, false, 0},  // one past the range
      {"-2147483649", 10, false, 0},
      {"99999999999999999999", 10, false, 0},  // beyond 64 bits
      {"", 10, false, 0},
      {" 2", 10, false, 0},
      {"2 ", 10, false, 0},
      {"2x", 10, false, 0},
      {"two", 10, false, 0},
      {"ff", 16, true, 0xFF},
      {"0x1F", 16, true, 0x1F},
      {"FFFFFFFF", 16, true, 0xFFFFFFFF},
      {"100000000", 16, false, 0},  // 33 bits
      {"-1", 16, false, 0},
      {"0", 16, true, 0},
  };
  for (const Case& c : kCases) {
    const bool isHex = c.mBase == 16;
    // A value that no row expects, so that a failed parse can be seen to leave the output alone.
    int64_t value = 12345;
    // Decimal rows use the range of int and hexadecimal rows 0 to UINT32_MAX. This is why "-7"
    // parses in base 10 while "-1" in base 16 falls below the minimum.
    const bool parsed = halvane::ParseWholeNumber(c.mText, c.mBase, isHex ? 0 : INT_MIN,
                                                  isHex ? UINT32_MAX : INT_MAX, &value);
    EXPECT_EQ(parsed, c.mParsed) << '"' << c.mText << '"';
    EXPECT_EQ(value, c.mParsed ? c.mValue : 12345) << '"' << c.mText << '"';
  }
  int64_t untouched = 5;
  // A null text is refused like an unparsable one, again without touching the output.
  EXPECT_FALSE(halvane::ParseWholeNumber(nullptr, 10, 0, 10, &untouched));
  EXPECT_EQ(untouched, 5);
}

}  // namespace

namespace {

TEST(SafeModeRequested, OptionRestartVariableAndRemoval) {
  struct Case {
    std::vector<std::string> mArgs;
    const char* mRestart;  // HLV_SAFE_MODE_RESTART, null: unset
    uint32_t mFlags;
    // Three answers are possible: requested, not requested, and no value when the option carries a
    // parameter it does not take, as in "--safe-mode=1".
    std::optional<bool> mResult;
    // With the remove flag a recognised option leaves the vector, so two arguments become one.
    // Without it, or after the malformed option, the count stays.
    int mArgcAfter;
  };
  const uint32_t kRemove = halvane::kSafeModeRemove | halvane::kSafeModeIgnoreKeys;
  const uint32_t kKeep = halvane::kSafeModeIgnoreKeys;
  const Case kCases[] = {
      {{"orlest"}, nullptr, kRemove, false, 1},
      {{"orlest", "--safe-mode"}, nullptr, kRemove, true, 1},
      {{"orlest", "-SAFE-MODE"}, nullptr, kKeep, true, 2},
      {{"orlest", "/safe-mode", "x"}, nullptr, kRemove, true, 2},
      {{"orlest", "--safe-mode=1"}, nullptr, kRemove, std::nullopt, 2},
      {{"orlest"}, "1", kRemove, true, 1},
      {{"orlest"}, "", kRemove, false, 1},  // empty: not set
  };
  for (const Case& c : kCases) {
    // The call takes writable arguments, so it gets pointers into this copy, which must outlive
    // argv.
    std::vector<std::string> storage(c.mArgs);
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    // The closing null is part of the vector but not of argc, as for a real main.
    argv.push_back(nullptr);
    int argc = int(storage.size());
    if (c.mRestart) {
      setenv("HLV_SAFE_MODE_RESTART", c.mRestart, 1);
    } else {
      // Clears what an earlier row may have left, since the environment outlasts the loop's turn.
      unsetenv("HLV_SAFE_MODE_RESTART");
    }
    const std::string what = storage.size() > 1 ? storage[1] : std::string("(none)");
    EXPECT_EQ(halvane::SafeModeRequested(&argc, argv.data(), c.mFlags), c.mResult) << what;
    EXPECT_EQ(argc, c.mArgcAfter) << what;
    if (c.mRestart && *c.mRestart) {
      // Taken once: the variable is cleared with the remove flag.
      const char* left = getenv("HLV_SAFE_MODE_RESTART");
      // Unset and empty are both accepted as cleared, in line with the row where an empty variable
      // requests nothing.
      EXPECT_TRUE(!left || !*left) << what;
    }
  }
  // Later tests in this process must not inherit the last row's empty variable.
  unsetenv("HLV_SAFE_MODE_RESTART");
}

}  // namespace

namespace {

class MigratorSwitchTest : public halvane::testing::ScratchDirTest {};

TEST_F(MigratorSwitchTest, ADistributionCanSwitchTheMigratorOff) {
  struct Case {
    const char* mOverride;      // null: no "override.ini"
    const char* mDistribution;  // null: no "distribution.ini"
    bool mSwitchedOff;
  };
  // Only the "[VRE]" section counts, and "0", "false", "False" and "f" switch the migrator off.
  // "1" and an empty value leave it on, as does the same key under "[App]".
  const Case kCases[] = {
      {"[VRE]\nEnableProfileMigrator=0\n", nullptr, true},
      {"[VRE]\nEnableProfileMigrator=false\n", nullptr, true},
      {"[VRE]\nEnableProfileMigrator=False\n", nullptr, true},
      {"[VRE]\nEnableProfileMigrator=1\n", nullptr, false},
      {"[VRE]\nEnableProfileMigrator=\n", nullptr, false},
      {"[App]\nEnableProfileMigrator=0\n", nullptr, false},
      // A readable override wins; only without one does the distribution count.
      {"[VRE]\n", "[VRE]\nEnableProfileMigrator=0\n", false},
      {nullptr, "[VRE]\nEnableProfileMigrator=f\n", true},
      {nullptr, nullptr, false},
  };
  for (const Case& c : kCases) {
    // Each row starts from empty directories. An override left over from an earlier row would win
    // over the distribution file and change the result.
    std::filesystem::remove_all(Root());
    std::filesystem::create_directories(Root() + "/app");
    std::filesystem::create_directories(Root() + "/dist");
    // A null leaves the file out altogether, which differs from a file without the key: "[VRE]"
    // alone still hides the distribution's "0".
    if (c.mOverride) Write("app/override.ini", c.mOverride);
    if (c.mDistribution) Write("dist/distribution.ini", c.mDistribution);
    EXPECT_EQ(halvane::ProfileMigratorSwitchedOff(halvane::testing::FileFor(Root() + "/app"),
                                                  halvane::testing::FileFor(Root() + "/dist")),
              c.mSwitchedOff)
        << (c.mOverride ? c.mOverride : "-") << " / " << (c.mDistribution ? c.mDistribution : "-");
  }
  // With neither directory known there is nothing to read, and the migrator stays on.
  EXPECT_FALSE(halvane::ProfileMigratorSwitchedOff(nullptr, nullptr));
}

// The run phase registers the COM call markers' channel hook first of all: at once while the
// profiler runs, else when the profiler starts. Without a component model the phase ends right
// after that step.
size_t ChannelHookRegistrations(const std::vector<std::string>& aCalls) {
  size_t count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const std::string& call : aCalls) count += call == "CoRegisterChannelHook";
  return count;
}

void RunPhaseWithoutComponentModel() {
  // A new object has no component model of its own, even though the tests start one for the
  // process, so the phase stops early with a failure.
  halvane::VREMain main;
  EXPECT_EQ(main.RunPhase(), BQ_ERROR_FAILURE);
}

TEST(RunPhaseDeathTest, TheComCallHookWaitsForTheProfiler) {
  // Two separate recordings are made. The first covers the run phase with the profiler idle and
  // must hold no registration. The second covers two "profiler-started" notifications and must
  // hold one, where an observer that stayed on would make it two.
  IN_FRESH_PROCESS({
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(::testing::TempDir()), nullptr),
              BQ_OK);
    winpal::StartRecordingCalls();
    RunPhaseWithoutComponentModel();
    EXPECT_EQ(ChannelHookRegistrations(winpal::StopRecordingCalls()), 0u);
    bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverServiceInstance();
    ASSERT_TRUE(observers);
    winpal::StartRecordingCalls();
    EXPECT_EQ(observers->NotifyObservers(nullptr, "profiler-started", nullptr), BQ_OK);
    // The observer left with its first notification.
    EXPECT_EQ(observers->NotifyObservers(nullptr, "profiler-started", nullptr), BQ_OK);
    EXPECT_EQ(ChannelHookRegistrations(winpal::StopRecordingCalls()), 1u);
  });
}

TEST(RunPhaseDeathTest, TheComCallHookIsRegisteredAtOnceWhileTheProfilerRuns) {
  // The overridden hook reports an active profiler whatever features are asked for, so the
  // registration must already appear in the recording of the run phase, with no notification sent.
  IN_FRESH_PROCESS({
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(::testing::TempDir()), nullptr),
              BQ_OK);
    IPC::IpcProfilerHooks profiler = IPC::GetIpcProfilerHooks();
    profiler.isActiveWithFeatures = [](uint32_t) { return true; };
    halvane::AutoSeamOverride guard(IPC::IpcProfilerSeam(), profiler);
    winpal::StartRecordingCalls();
    RunPhaseWithoutComponentModel();
    EXPECT_EQ(ChannelHookRegistrations(winpal::StopRecordingCalls()), 1u);
  });
}

}  // namespace
