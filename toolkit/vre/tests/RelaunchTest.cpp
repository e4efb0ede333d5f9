// The component model's scope, the relaunch of the running program, the process start under the
// job rules, and the order of compatibility versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/bqIComponentManager.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/bqVREDirProvider.h"
#include "toolkit/vre/tests/FreshProcess.h"
#include "toolkit/vre/tests/RecorderSupport.h"

using namespace halvane;
using namespace halvane::vretest;

namespace {

// Run by the relaunched copy of this program (chosen through GTEST_FILTER): records its own
// command line and environment as the recording program does.
TEST(RelaunchedCopy, DISABLED_RecordsItself) {
  const char* target = getenv("VRE_RECORD_FILE");
  ASSERT_NE(target, nullptr);
  // Held until the test lets it go, so that it is still running (and never ready for input)
  // while the relaunch waits.
  if (const char* hold = getenv("VRE_RELAUNCH_HOLD")) {
    // The hold path names a FIFO, and opening one for reading blocks until a writer opens it. The
    // test that holds this copy releases it by opening the other end; no data is sent.
    const int fd = open(hold, O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // A test body has no argv, so the arguments come from the kernel's copy, in which each one ends
  // with a NUL byte. Cutting at every NUL keeps empty arguments: "a", NUL, NUL, "b", NUL gives
  // "a", "" and "b".
  std::string cmdline = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (cmdline[i] == 0) {
      args.push_back(cmdline.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string text;
  for (const std::string& arg : args) text += "arg=" + arg + "\n";
  for (const char* name : {"HLV_LAUNCHED_CHILD", "HLV_LAUNCHER_PROCESS"}) {
    const char* value = getenv(name);
    text += std::string(name) + "=" + (value ? value : "(unset)") + "\n";
  }
  // WaitForRecord reads as soon as the file exists, so the text is written under another name
  // first. Writing straight to the target could let it read half a record.
  WriteFile(std::string(target) + ".part", text);
  ASSERT_EQ(rename((std::string(target) + ".part").c_str(), target), 0);
}

// Relaunches this program so that it runs only the recording test above, and reads its record.
Record RelaunchAndRecord(std::vector<const char*> aArgs, bool aBlank) {
  // The variables and relaunch globals set here stay set on return, so callers run this in a fresh
  // process. The relaunched copy inherits the filter, which makes it run the recording test and
  // nothing else.
  Record record;
  const std::string scratch = MakeScratch("relaunch");
  const std::string file = scratch + "/record";
  setenv("VRE_RECORD_FILE", file.c_str(), 1);
  setenv("GTEST_FILTER", "RelaunchedCopy.DISABLED_RecordsItself", 1);
  setenv("GTEST_ALSO_RUN_DISABLED_TESTS", "1", 1);
  std::vector<char*> argv;
  // The relaunch takes writable strings, so each literal is copied to the heap and freed once the
  // record has arrived.
  for (const char* arg : aArgs) argv.push_back(strdup(arg));
  argv.push_back(nullptr);
  const std::vector<char*> owned(argv.begin(), argv.end() - 1);  // the relaunch may cut argv
  gRelaunchArgc = int(aArgs.size());
  gRelaunchArgv = argv.data();
  // A successful relaunch is reported through an error code, which tells the caller that a new
  // process has taken over; BQ_OK would be a failure here.
  EXPECT_EQ(RelaunchBrowser(aBlank), BQ_ERROR_LAUNCHED_CHILD_PROCESS);
  EXPECT_TRUE(WaitForRecord(file, &record));
  for (char* arg : owned) free(arg);
  RemoveScratch(scratch);
  return record;
}

// The samples cover a space, a tab, empty strings, a quote and a trailing backslash. None holds a
// line break, because the record has one line per argument. Entry 0 is the program, hence the
// offset of one in the comparison.
TEST(Relaunch, ArgumentsReachTheNewProcessOneEach) {
  IN_FRESH_PROCESS({
    Record record =
        RelaunchAndRecord({"orlest", "a b", "tab\there", "", "quote\"d", "end\\"}, false);
    ASSERT_EQ(record.mArgs.size(), 6u);
    const char* expected[] = {"a b", "tab\there", "", "quote\"d", "end\\"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(record.mArgs[i + 1], expected[i]) << i;
    EXPECT_EQ(record.mValues["HLV_LAUNCHED_CHILD"], "1");
    EXPECT_EQ(record.mValues["HLV_LAUNCHER_PROCESS"], "1");
  });
}

// Blanking also cuts the global argument count to 1, so "-P other" is gone from this process's own
// relaunch arguments too.
TEST(Relaunch, BlankCommandLinePassesOnlyTheProgram) {
  IN_FRESH_PROCESS({
    Record record = RelaunchAndRecord({"orlest", "-P", "other"}, true);
    EXPECT_EQ(record.mArgs.size(), 1u);
    EXPECT_EQ(gRelaunchArgc, 1);
  });
}

// A new process that never becomes ready for input is waited for 10,000 ms by the tick counter,
// not longer (the clock here moves a second per reading).
TEST(Relaunch, AProcessNeverReadyForInputCostsTheBudgetOnly) {
  // The FIFO keeps the copy from getting ready, so only the budget can end the wait. If the first
  // reading gives 1 s, the eleventh gives 11 s, which is the first to show 10 s elapsed; hence the
  // lower bound of 11. The upper bound leaves room for other readers of the clock. The replaced
  // clock is removed before the record is awaited, and the copy is released last.
  IN_FRESH_PROCESS({
    const std::string scratch = MakeScratch("hold");
    const std::string fifo = scratch + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("VRE_RELAUNCH_HOLD", fifo.c_str(), 1);
    static std::atomic<int64_t> sReadings{0};
    winpal::SetMonotonicClock([] { return ++sReadings * int64_t(1'000'000'000); });
    const std::string file = scratch + "/record";
    setenv("VRE_RECORD_FILE", file.c_str(), 1);
    setenv("GTEST_FILTER", "RelaunchedCopy.DISABLED_RecordsItself", 1);
    setenv("GTEST_ALSO_RUN_DISABLED_TESTS", "1", 1);
    char* argv[] = {strdup("orlest"), nullptr};
    gRelaunchArgc = 1;
    gRelaunchArgv = argv;
    EXPECT_EQ(RelaunchBrowser(false), BQ_ERROR_LAUNCHED_CHILD_PROCESS);
    const int64_t readings = sReadings.load();
    winpal::SetMonotonicClock({});
    EXPECT_GE(readings, 11) << "waited until 10 s had passed";
    EXPECT_LE(readings, 40) << "and not much longer";
    // Let the held copy go and see it finish.
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
    Record record;
    EXPECT_TRUE(WaitForRecord(file, &record));
    free(argv[0]);
    RemoveScratch(scratch);
  });
}

TEST(StartProcess, FailurePrintsTheSystemMessage) {
  const char16_t* args[] = {u"missing"};
  ::testing::internal::CaptureStdout();
  HANDLE process = reinterpret_cast<HANDLE>(1);
  EXPECT_FALSE(StartProcess(u"C:\\no\\such\\program.exe", 1, args, nullptr, &process));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The system message ends with its own "\r\n" and the print adds one more "\n". The directory is
  // missing as well as the file, so the text speaks of the path.
  EXPECT_EQ(out, "Error restarting: The system cannot find the path specified.\r\n\n");
}

// Break-away is asked for when the job both kills its processes on close and permits leaving.
// Without the permission the child has to start inside the job, and without the kill limit there
// is nothing to escape, so both of those rows expect "0".
TEST(StartProcess, LeavesAKillingJobOnlyWhenItPermitsBreakAway) {
  struct Row {
    const char* mName;
    bool mInJob;
    DWORD mLimits;
    // The recorder writes "1" when its session differs from its parent's, which is how a
    // break-away shows on this host.
    const char* mNewSession;
  } rows[] = {
      {"no job", false, 0, "0"},
      {"killing job with break-away", true,
       JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, "1"},
      {"killing job without break-away", true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, "0"},
      {"break-away from a job that does not kill", true, JOB_OBJECT_LIMIT_BREAKAWAY_OK, "0"},
  };
  const std::u16string program = WindowsPath16(VRE_TEST_RECORDER);
  for (const Row& row : rows) {
    const std::string scratch = MakeScratch("job");
    const std::string file = scratch + "/record";
    setenv("VRE_RECORD_FILE", file.c_str(), 1);
    winpal::SimulateJob(row.mInJob, row.mLimits);
    const char* args[] = {"recorder", "x"};
    HANDLE process = nullptr;
    ASSERT_TRUE(StartProcessUtf8(program.c_str(), 2, args, nullptr, &process)) << row.mName;
    // The recorder renames its file into place before it exits, so once the process has ended the
    // record is either there or will never come.
    EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
    CloseHandle(process);
    Record record;
    ASSERT_TRUE(WaitForRecord(file, &record)) << row.mName;
    EXPECT_EQ(record.mValues["newsession"], row.mNewSession) << row.mName;
    RemoveScratch(scratch);
  }
  // The simulated job belongs to the whole process, so it is taken away again for the tests that
  // follow.
  winpal::SimulateJob(false);
  unsetenv("VRE_RECORD_FILE");
}

TEST(StartProcess, AUserTokenStartsWithTheUsersEnvironment) {
  const std::string scratch = MakeScratch("token");
  const std::string file = scratch + "/record";
  setenv("VRE_RECORD_FILE", file.c_str(), 1);
  // The token opened below is this process's own, so the environment made for that user is
  // expected to carry this value to the child.
  setenv("HLV_SAFE_MODE_RESTART", "from-token", 1);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  const std::u16string program = WindowsPath16(VRE_TEST_RECORDER);
  const char* args[] = {"recorder", "with token"};
  // No process handle is asked for, so the record's appearance is the only sign that the child
  // ran.
  ASSERT_TRUE(StartProcessUtf8(program.c_str(), 2, args, token, nullptr));
  Record record;
  ASSERT_TRUE(WaitForRecord(file, &record));
  ASSERT_EQ(record.mArgs.size(), 2u);
  EXPECT_EQ(record.mArgs[1], "with token");
  EXPECT_EQ(record.mValues["HLV_SAFE_MODE_RESTART"], "from-token");
  CloseHandle(token);
  unsetenv("HLV_SAFE_MODE_RESTART");
  unsetenv("VRE_RECORD_FILE");
  RemoveScratch(scratch);
}

TEST(JoinCommandLine, QuotesAsTheChildSplitsIt) {
  struct Row {
    std::vector<const char16_t*> mArgs;
    const char16_t* mLine;
  } rows[] = {
      {{u"a", u"b"}, u"a b"},
      {{u"a b"}, u"\"a b\""},
      {{u"tab\there"}, u"\"tab\there\""},
      {{u""}, u"\"\""},
      {{u"say \"hi\""}, u"\"say \\\"hi\\\"\""},
      {{u"back\\\"slash"}, u"back\\\\\\\"slash"},
      {{u"c:\\dir\\"}, u"c:\\dir\\"},
      {{u"c:\\my dir\\"}, u"\"c:\\my dir\\\\\""},
  };
  for (const Row& row : rows) {
    char16_t* line = JoinCommandLine(int(row.mArgs.size()), row.mArgs.data());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::u16string(line), std::u16string(row.mLine));
    // The line is allocated with malloc and belongs to the caller.
    free(line);
  }
  const char16_t* first[] = {u"prog"};
  const char16_t* extra[] = {u"-restart-pid", u"12"};
  // The second vector follows the first after a single space, as if both were one list.
  char16_t* joined = JoinCommandLine(1, first, 2, extra);
  EXPECT_EQ(std::u16string(joined), u"prog -restart-pid 12");
  free(joined);
}

// Major parts compare as numbers, so 9 comes before 10 although "9" sorts after "1" as text. The
// rest is ignored: 10.0.1 and 10.2 are equal. A previous "Safe Mode" ranks as older even against
// itself, so it never counts as the same version.
TEST(CompatibilityVersions, OnlyTheMajorPartsAreCompared) {
  struct Row {
    const char* mPrevious;
    const char* mCurrent;
    int mSign;
  } rows[] = {
      {"Safe Mode", "1.0_20250101/20250101", -1},
      {"Safe Mode", "Safe Mode", -1},
      {"9.0_20250101/20250101", "10.0_20240101/20240101", -1},
      {"10.0.1_1/1", "10.2_2/2", 0},
      {"11.0_1/1", "10.0_2/2", 1},
      {"153", "153.7.0", 0},
  };
  for (const Row& row : rows) {
    const int32_t result = CompareCompatibilityVersions(row.mPrevious, row.mCurrent);
    // Just the sign is compared, which leaves the size of the result free.
    EXPECT_EQ((result > 0) - (result < 0), row.mSign) << row.mPrevious << " / " << row.mCurrent;
  }
}

// A native support object that counts its references.
class CountingSupport final : public bqINativeAppSupport {
 public:
  bqresult QueryInterface(const bqIID&, void**) override { return BQ_NOINTERFACE; }
  uint32_t AddRef() override { return ++mRefs; }
  // The object lives on the test's stack, so reaching zero must not delete it.
  uint32_t Release() override { return --mRefs; }
  bqresult Start(bool*) override { return BQ_OK; }
  bqresult Enable() override { return BQ_OK; }
  bqresult OnLastWindowClosing() override { return BQ_OK; }
  bqresult ReOpen() override { return BQ_OK; }
  // The count starts at one for the test's own reference; a count of 2 then means that the scope
  // holds one as well.
  uint32_t mRefs = 1;
};

// The hooks append to this one list, so a test that checks it has to clear it first.
std::vector<std::string>& Calls() {
  static std::vector<std::string> sCalls;
  return sCalls;
}

// Starts from the hooks in force and replaces four of them; the others keep their behaviour. The
// marker hook records the marker's own text, so "Shutdown early" in the list is a profiler marker
// and not a hook's label.
vre::VreServicesHooks RecordingServices() {
  vre::VreServicesHooks hooks = vre::GetVreServicesHooks();
  hooks.installWindowCreator = [] {
    Calls().push_back("window-creator");
    return BQ_OK;
  };
  hooks.destroyHiddenWindow = [] { Calls().push_back("hidden-window"); };
  hooks.profilerMarker = [](const char* aName) { Calls().push_back(aName); };
  hooks.saveConsoleLog = [] { Calls().push_back("console-log"); };
  return hooks;
}

// The scope's serviceManager is never filled in here, so its end must skip the shutdown steps: the
// list holds the window creator and nothing after it. The inner braces end the scope before the
// checks.
TEST(ComponentModelScope, WithoutAComponentModelOnlyTheSupportReferenceGoes) {
  Calls().clear();
  AutoSeamOverride services(vre::VreServicesSeam(), RecordingServices());
  CountingSupport support;
  {
    ComponentModelScope scope;
    EXPECT_EQ(scope.InstallWindowCreator(&support), BQ_OK);
    EXPECT_EQ(support.mRefs, 2u);
  }
  EXPECT_EQ(support.mRefs, 1u);
  EXPECT_EQ(gNativeSupportRef, nullptr);
  EXPECT_EQ(Calls(), std::vector<std::string>{"window-creator"});
}

// The services are not replaced here, so installing fails. The reference is taken regardless of
// that result, and the scope's end has to give it back in this case too.
TEST(ComponentModelScope, WithoutTheStartupServiceNoWindowCreatorIsInstalled) {
  CountingSupport support;
  {
    ComponentModelScope scope;
    EXPECT_EQ(scope.InstallWindowCreator(&support), BQ_ERROR_UNEXPECTED);
    EXPECT_EQ(support.mRefs, 2u) << "the object is kept all the same";
  }
  EXPECT_EQ(support.mRefs, 1u);
}

// Filling in the scope's serviceManager is what makes its end run the shutdown. The order is
// fixed: the hidden window goes first, then the marker, then the console log is saved. The
// provider is declared outside the inner braces because the shutdown still calls it. The profiler
// is reported as running so that the marker can be expected.
TEST(ComponentModelScope, EndingAStartedScopeShutsTheComponentModelDown) {
  IN_FRESH_PROCESS({
    Calls().clear();
    AutoSeamOverride services(vre::VreServicesSeam(), RecordingServices());
    vre::StartupNeighbours startup = vre::GetStartupNeighbours();
    startup.profilerIsRunning = [] { return true; };
    AutoSeamOverride profiler(vre::StartupNeighboursSeam(), startup);
    const std::string root = MakeScratch("scope");
    bqVREDirProvider provider;
    bqCOMPtr<bqIFile> dir = halvane::testing::FileFor(root);
    ASSERT_EQ(provider.SetBaseDirectories(dir, dir), BQ_OK);
    ASSERT_EQ(provider.SetProfileDirectories(dir, dir), BQ_OK);
    {
      ComponentModelScope scope;
      ASSERT_EQ(BQ_InitKelcom(getter_AddRefs(scope.serviceManager), dir, &provider), BQ_OK);
    }
    bqCOMPtr<bqIFile> profile;
    EXPECT_EQ(provider.GetDirectory(getter_AddRefs(profile)), BQ_OK)
        << "the provider's shutdown returns it to the profile-set state";
    bqCOMPtr<bqIServiceManager> manager;
    EXPECT_TRUE(BQ_FAILED(BQ_GetServiceManager(getter_AddRefs(manager))));
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"hidden-window", "Shutdown early", "console-log"}));
    RemoveScratch(root);
  });
}

}  // namespace
