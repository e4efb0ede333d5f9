// Process-type names and the choice of the child program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/hlvglue/StartupState.h"
#include "toolkit/vre/ProcessType.h"

using namespace halvane;

namespace {

// Types 0, 2 and 4 have a crash name that differs from their name: type 2 is "tab" by name but
// "content" in crash data, and the default process has an empty crash name.
TEST(ProcessType, NamesOfEveryType) {
  struct Case {
    int32_t mType;
    const char* mName;
    const char* mCrashName;
  };
  // The numbers 9, 12 and -1 give the same "invalid" as type 1, so a number out of range still
  // yields a string and never a null pointer.
  const Case kCases[] = {
      {0, "default", ""},         {1, "invalid", "invalid"},  {2, "tab", "content"},
      {4, "qmplugin", "plugin"},  {5, "gpu", "gpu"},          {8, "socket", "socket"},
      {9, "invalid", "invalid"},  {11, "utility", "utility"}, {12, "invalid", "invalid"},
      {-1, "invalid", "invalid"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(ProcessTypeName(c.mType), c.mName) << c.mType;
    EXPECT_STREQ(ProcessTypeCrashName(c.mType), c.mCrashName) << c.mType;
  }
  int32_t type = -1;
  // The lookup by name is not a full inverse: "invalid" is a name that types give but is refused
  // as input, and case matters, so "Tab" fails although "tab" is type 2.
  EXPECT_TRUE(ProcessTypeFromName("rdd", &type));
  EXPECT_EQ(type, PROCESS_TYPE_RDD);
  EXPECT_FALSE(ProcessTypeFromName("invalid", &type));
  EXPECT_FALSE(ProcessTypeFromName("Tab", &type));
}

TEST(ProcessType, QueriesReadWhatTheLauncherRecorded) {
  // The queries read these globals on each call, so writing them here stands in for a launch. They
  // are put back to the default below because the other tests in this process share them.
  startup::sChildProcessType = PROCESS_TYPE_SOCKET;
  startup::sOstrelChildID = 7;
  EXPECT_TRUE(VRE_IsSocketProcess());
  EXPECT_FALSE(VRE_IsParentProcess());
  EXPECT_EQ(VRE_CurrentChildID(), 7u);
  EXPECT_STREQ(CurrentProcessTypeName(), "socket");
  startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
  startup::sOstrelChildID = 0;
  EXPECT_TRUE(VRE_IsParentProcess());
}

TEST(ProcessType, ChildrenUseTheRunningProgramOnlyWhenSwitchedOn) {
  // The switch lasts for the whole process, so it is reset at both ends to keep the tests
  // independent of their order.
  halvane::detail::ResetSameExecutableChildrenForTesting();
  unsetenv("HLV_SEPARATE_CHILD_PROCESS");
  for (int32_t type = 0; type <= 12; ++type) EXPECT_TRUE(ChildUsesSeparateExecutable(type));

  // Set to anything, the empty value included, the variable keeps the switch off.
  setenv("HLV_SEPARATE_CHILD_PROCESS", "", 1);
  // The result is the value that blocked the switch, or null when the switch went on. An empty
  // string is therefore a refusal, and callers have to test the pointer, not the text.
  const char* value = EnableSameExecutableChildren();
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  EXPECT_TRUE(ChildUsesSeparateExecutable(PROCESS_TYPE_CONTENT));

  unsetenv("HLV_SEPARATE_CHILD_PROCESS");
  EXPECT_EQ(EnableSameExecutableChildren(), nullptr);
  for (int32_t type = 0; type <= 12; ++type) {
    // With the switch on, types 1, 4, 9 and those above 11 still need their own program. Type 5,
    // for instance, runs from the current one, while type 12 does not.
    bool separate = type == 1 || type == 4 || type == 9 || type > 11;
    EXPECT_EQ(ChildUsesSeparateExecutable(type), separate) << type;
  }
  halvane::detail::ResetSameExecutableChildrenForTesting();
}

TEST(ChildProcess, RefusesABadArgumentVector) {
  char program[] = "orlest";
  char* one[] = {program, nullptr};
  ChildData data = {nullptr, nullptr};
  // A count of one holds just the program name, which leaves no application model ID to drop.
  EXPECT_EQ(VRE_InitChildProcess(1, one, &data), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(VRE_InitChildProcess(2, nullptr, &data), BQ_ERROR_INVALID_ARG);
  char* nullFirst[] = {nullptr, program, nullptr};
  EXPECT_EQ(VRE_InitChildProcess(2, nullFirst, &data), BQ_ERROR_INVALID_ARG);
}

TEST(ChildProcess, NeedsItsIdentityArguments) {
  struct Case {
    std::vector<std::string> mArgs;
    bool mComplete;
  };
  constexpr const char* kChannel = "{6d4a0f3c-1111-4222-8333-944455556666}";
  // Each vector ends with the application model ID that the entry drops.
  const Case kCases[] = {
      {{"-initialChannelId", kChannel, "-ipcHandle", "40005", "-"}, false},
      {{"-parentPid", "12", "-ipcHandle", "40005", "-"}, false},
      {{"-parentPid", "12", "-initialChannelId", "not-an-id", "-ipcHandle", "40005", "-"}, false},
      {{"-parentPid", "-12", "-initialChannelId", kChannel, "-ipcHandle", "40005", "-"}, false},
      {{"-parentPid", "1x", "-initialChannelId", kChannel, "-ipcHandle", "40005", "-"}, false},
      {{"-parentPid", "123456789012345678901", "-initialChannelId", kChannel, "-ipcHandle", "40005",
        "-"},
       false},
      {{"-parentPid", "12", "-initialChannelId", kChannel, "-"}, false},
      {{"-parentPid", "12", "-initialChannelId", kChannel, "-ipcHandle", "40005"}, false},
      {{"-parentPid=12", "-initialChannelId", kChannel, "-ipcHandle", "40005", "-"}, true},
      {{"/PARENTPID", "4294967308", "--initialchannelid", kChannel, "-ipcHandle=40005", "-"}, true},
  };
  // The case without the trailing "-" loses "40005" instead, so -ipcHandle has no value. The
  // parent ID 4294967308 is 2^32 + 12 and is accepted, so it must not be limited to 32 bits; the
  // 21-digit one exceeds 64 bits and is refused.
  for (const Case& c : kCases) {
    std::vector<std::string> storage = c.mArgs;
    // The program name goes in before the pointers are taken, since an insertion moves the strings
    // and would leave argv dangling.
    storage.insert(storage.begin(), "orlest");
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildData data = {nullptr, nullptr};
    // A content child: its process child comes with the content process, so even a complete
    // identity fails, after the identity was read.
    halvane::startup::sChildProcessType = PROCESS_TYPE_CONTENT;
    // Complete and incomplete identities return the same error code, so the printed message is
    // what tells them apart.
    testing::internal::CaptureStderr();
    EXPECT_EQ(VRE_InitChildProcess(int(storage.size()), argv.data(), &data), BQ_ERROR_FAILURE);
    std::string output = testing::internal::GetCapturedStderr();
    halvane::startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    // A complete identity is refused for want of a process child, an incomplete one names its gap.
    EXPECT_EQ(output.find("cannot run: no process child of this type") != std::string::npos,
              c.mComplete)
        << c.mArgs[0] << ": " << output;
    EXPECT_EQ(output.find("cannot run: no valid -") != std::string::npos, !c.mComplete)
        << c.mArgs[0] << ": " << output;
  }
}

// "dom.ipc.alwaysUseParentBinary" makes every child use the running program.
TEST(ProcessType, AlwaysUseParentBinaryPreference) {
  MarkCurrentThreadAsMain();
  // The static's initialiser runs once per process, so repeating this test does not initialise
  // logging again.
  static bool sLoggingReady = [] {
    LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sLoggingReady;
  Preferences::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  halvane::detail::ResetSameExecutableChildrenForTesting();
  unsetenv("HLV_SEPARATE_CHILD_PROCESS");
  EXPECT_EQ(EnableSameExecutableChildren(), nullptr);
  // The switch is on here, yet type 1 stays separate. Setting the preference then overrides the
  // choice by type, and it takes effect without registering the mirrors again.
  EXPECT_TRUE(ChildUsesSeparateExecutable(1));
  ASSERT_EQ(Preferences::SetBoolValue("dom.ipc.alwaysUseParentBinary", true), BQ_OK);
  EXPECT_FALSE(ChildUsesSeparateExecutable(1));
  halvane::detail::ResetSameExecutableChildrenForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
}

}  // namespace
