// The browser's exception handler: crashes in child processes leave the dump, the ".extra" file,
// the event file and "LastCrash" and start the client; installation, the environment, the
// settings file and the filters.
#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "toolkit/mayday/BrowserCrashReporting.h"
#include "toolkit/mayday/ExceptionHandler.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"
#include "toolkit/mayday/tests/MinidumpReader.h"

namespace Mayday {
namespace {

namespace fs = std::filesystem;
using testing::Member;
using testing::ReadAll;
using testing::ScratchDir;
using testing::Wide;

// Crashes real child processes and inspects what they leave on disk. A CrashChild test builds a
// CrashLayout, EXPECT_EXIT forks, the child installs the handler and crashes, and the parent then
// reads the layout's files. Environment variables, filters and handler state stay in the child, so
// only files and the exit code come back: 1 means the handler ended the process, while codes from
// 10 up name the step that went wrong. FilesWithExtension finds the dump, whose stem is the id
// that also names the ".extra" and event files; a missing directory gives an empty list. The
// settings and file-name tests run without a crash.
std::vector<fs::path> FilesWithExtension(const std::string& aDirectory, const std::string& aExt) {
  std::vector<fs::path> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(aDirectory, ignored)) {
    if (entry.path().extension() == aExt) found.push_back(entry.path());
  }
  return found;
}

// A browser-like layout: an engine directory with the recording client, the application data
// and a dump directory.
struct CrashLayout {
  // Must stay the first member: the initializers below call mRoot.File, and members are
  // initialized in the order of their declaration. Its destructor removes the whole tree.
  ScratchDir mRoot;
  std::string mEngine = mRoot.File("engine");
  std::string mAppData = mRoot.File("appdata");
  std::string mDumps = mRoot.File("minidumps");
  std::string mRecord = mRoot.File("client-record");
  CrashLayout() {
    fs::create_directories(mEngine);
    fs::create_directories(mAppData);
    fs::create_directories(mDumps);
    // The recording client takes the name "mayday" inside the directory that is later passed to
    // SetExceptionHandler. copy_file throws if the source is missing, which fails the test before
    // anything is forked.
    fs::copy_file(MAYDAY_TEST_CLIENT, mEngine + "/mayday");
  }
  // Only names the directory; the constructor does not create it, so a test that finds an event
  // there also shows that the crash-reporting code made the path.
  std::string Events() const { return mAppData + "/Crash Reports/events"; }
};

// A real access violation, past the sanitizers' own checks.
__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteToBadAddress() {
  *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
}

// The client outlives the crashed process and writes its record when it gets to it.
std::string WaitForRecord(const std::string& aPath) {
  // Polls for at most 6000 * 10 ms, about a minute. On a timeout ReadAll finds no file and returns
  // an empty string, so the caller's expectations fail instead of the test hanging.
  for (int i = 0; i < 6000 && !fs::exists(aPath); ++i) usleep(10 * 1000);
  return ReadAll(aPath);
}

enum class CrashKind { Segfault, Stop, Abort };

// Runs in the death test's child: installs the handler as the start-up does and crashes.
[[noreturn]] void InstallAndCrash(const CrashLayout& aLayout, CrashKind aKind) {
  // Set in the forked child, so the path does not leak into the parent or into the next row's
  // crash.
  setenv("MAYDAY_TEST_RECORD", aLayout.mRecord.c_str(), 1);
  // Installation comes first because the later steps depend on it: annotations are refused with
  // BQ_ERROR_NOT_INITIALIZED without a handler, and ExportRestartArguments then sets nothing. Each
  // failing step has its own exit code, none of them the expected 1.
  if (SetExceptionHandler(Wide(aLayout.mEngine), Force::No) != BQ_OK) _exit(10);
  SetupAppDataCrashDirs(Wide(aLayout.mAppData));
  (void)RecordAnnotationBool(Annotation::StartupCrash, true);
  (void)RecordAnnotationCString(Annotation::ProductName, "Quillfin");
  (void)RecordAnnotationCString(Annotation::Version, "150.0");
  (void)RecordAnnotationCString(Annotation::BuildID, "20261219000000");
  (void)RecordAnnotationCString(Annotation::ReleaseChannel, "default");
  const char* argv[] = {"orlest", "-profile", "p"};
  if (ExportRestartArguments(3, argv) != BQ_OK) _exit(11);
  if (PrepareCrashDataDirectories(Wide(aLayout.mAppData)) != BQ_OK) _exit(12);
  if (ChangeDumpDirectory(Wide(aLayout.mDumps)) != BQ_OK) _exit(13);
  // Only the bad write needs a break, to reach the _exit(14) that reports a crash which did not
  // end the process.
  switch (aKind) {
    case CrashKind::Segfault:
      WriteToBadAddress();
      break;
    case CrashKind::Stop:
      HLV_CRASH("test stop");
    case CrashKind::Abort:
      abort();
  }
  _exit(14);
}

class CrashChild : public ::testing::Test {
 protected:
  // The "fast" style forks without running the binary again, so the child works in the very
  // CrashLayout the parent inspects. The "threadsafe" style would rerun the test in a new process,
  // where ScratchDir would pick another random directory.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(CrashChild, EachCrashLeavesItsFilesAndStartsTheClient) {
  struct {
    const char* mName;
    CrashKind mKind;
    uint32_t mCode;
    const char* mReason;  // null: no crash reason
  } rows[] = {
      {"segfault", CrashKind::Segfault, EXCEPTION_ACCESS_VIOLATION, nullptr},
      {"stop", CrashKind::Stop, EXCEPTION_BREAKPOINT, "HLV_CRASH(test stop)"},
      {"abort", CrashKind::Abort, STATUS_FATAL_APP_EXIT, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    // A new layout for each row keeps the count of exactly one dump valid and stops a record left
    // by an earlier client from being taken for this one's.
    CrashLayout layout;
    EXPECT_EXIT(InstallAndCrash(layout, row.mKind), ::testing::ExitedWithCode(1), "");

    auto dumps = FilesWithExtension(layout.mDumps, ".dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string id = dumps[0].stem().string();
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    std::string extra = ReadAll(layout.mDumps + "/" + id + ".extra");
    for (auto [name, value] : {std::pair{"StartupCrash", "1"},
                               {"ProductName", "Quillfin"},
                               {"Version", "150.0"},
                               {"BuildID", "20261219000000"},
                               {"ReleaseChannel", "default"}}) {
      EXPECT_NE(extra.find(Member(name, value)), std::string::npos) << extra;
    }
    EXPECT_NE(extra.find("\"CrashEventID\":\""), std::string::npos);
    if (row.mReason) {
      EXPECT_NE(extra.find(Member("HlvCrashReason", row.mReason)), std::string::npos) << extra;
    }
    std::string event = ReadAll(layout.Events() + "/" + id);
    // The prefix is 13 characters with its newline. It is an ASSERT because the substr below
    // starts at 13 and would throw on a shorter event.
    ASSERT_EQ(event.compare(0, 13, "crash.main.3\n"), 0) << event;
    std::string crashTime = ReadAll(layout.mAppData + "/Crash Reports/LastCrash");
    EXPECT_FALSE(crashTime.empty());
    // The event holds its own copy of the object, written a moment apart from the ".extra".
    EXPECT_EQ(event.substr(13, crashTime.size() + id.size() + 3), crashTime + "\n" + id + "\n{");
    EXPECT_NE(event.find(Member("BuildID", "20261219000000")), std::string::npos);
    EXPECT_EQ(event.back(), '}');
    EXPECT_EQ(extra.find("OOMAllocationSize"), std::string::npos);

    // The death test returns when the crashed child ends, which can be before the client has
    // written anything, hence the wait.
    std::string record = WaitForRecord(layout.mRecord);
    EXPECT_NE(record.find(id + ".dmp\n"), std::string::npos) << record;
    EXPECT_NE(record.find("env HLV_MAYDAY_RESTART_ARG_1=-profile\n"), std::string::npos);
    // Three arguments were exported: the program name is left out, 1 and 2 hold "-profile" and
    // "p", and the empty value at 3 marks the end of the list.
    EXPECT_NE(record.find("env HLV_MAYDAY_RESTART_ARG_3=\n"), std::string::npos);
    EXPECT_NE(record.find("env HLV_MAYDAY_DATA_DIRECTORY="), std::string::npos);
    EXPECT_NE(record.find("env HLV_MAYDAY_EVENTS_DIRECTORY="), std::string::npos);

    testing::ParsedDump dump = testing::ParseMinidump(ReadAll(dumps[0].string()));
    ASSERT_EQ(dump.mError, "");
    EXPECT_EQ(dump.mArchitecture, 9);
    EXPECT_TRUE(dump.mHasException);
    EXPECT_EQ(dump.mExceptionCode, row.mCode);
    ASSERT_FALSE(dump.mThreads.empty());  // the crashing thread leads the list
    const testing::DumpThread& thread = dump.mThreads[0];
    EXPECT_EQ(thread.mId, dump.mExceptionThread);
    EXPECT_EQ(thread.mRip, dump.mExceptionRip);
    // The stack pointer must lie in the half-open range [start, start + size), otherwise the saved
    // bytes would not cover the frame that crashed.
    EXPECT_GE(thread.mRsp, thread.mStackStart);
    EXPECT_LT(thread.mRsp, thread.mStackStart + thread.mStackSize);
    bool stackListed = false;
    // The comparison and && bind tighter than |=, so one range with the stack's start and a
    // non-zero size is enough. This checks that the thread's stack is also entered in the dump's
    // memory list.
    for (auto [start, size] : dump.mMemory) stackListed |= start == thread.mStackStart && size;
    EXPECT_TRUE(stackListed);
    // The module list must hold both the test program and a shared library it loads, so a list of
    // the main executable alone does not pass.
    bool program = false, glue = false;
    for (const std::string& module : dump.mModules) {
      program |= module.find("toolkit_mayday_tests") != std::string::npos;
      glue |= module.find("libhlvglue.so") != std::string::npos;
    }
    EXPECT_TRUE(program);
    EXPECT_TRUE(glue);
  }
}

// The start-up's own steps, then a profile: the dump goes to the profile's "minidumps" and the
// event to its "crashes"/"events".
[[noreturn]] void StartUpChooseProfileAndCrash(const CrashLayout& aLayout,
                                               const std::string& aProfile) {
  setenv("MAYDAY_TEST_RECORD", aLayout.mRecord.c_str(), 1);
  setenv("HLV_MAYDAY_NO_REPORT", "1", 1);
  // The setup keeps the raw pointers returned by get(), so these two strings must be named locals
  // that outlive it; temporaries would leave the pointers dangling.
  bqString engine = Wide(aLayout.mEngine), appData = Wide(aLayout.mAppData);
  const char* argv[] = {"orlest", "-headless"};
  BrowserCrashSetup setup;
  setup.mEngineDirectory = engine.get();
  setup.mAppDataDirectory = appData.get();
  setup.mVendor = "Halvane";
  setup.mName = "Quillfin";
  setup.mVersion = "150.0";
  setup.mBuildId = "20261219000000";
  setup.mHeadless = true;
  setup.mArgc = 2;
  setup.mArgv = argv;
  if (StartBrowserCrashReporting(setup) != BQ_OK) _exit(10);
  // Comes after the start-up has succeeded, so the profile replaces directories that were already
  // chosen from the application data.
  UseProfileForCrashes(Wide(aProfile));
  WriteToBadAddress();
  _exit(14);
}

TEST_F(CrashChild, StartUpStepsAndTheChosenProfile) {
  CrashLayout layout;
  std::string profile = layout.mRoot.File("profile");
  // Only the profile directory itself is created. "minidumps" and "crashes/events" below it have
  // to be made by the code under test.
  fs::create_directories(profile);
  EXPECT_EXIT(StartUpChooseProfileAndCrash(layout, profile), ::testing::ExitedWithCode(1), "");
  auto dumps = FilesWithExtension(profile + "/minidumps", ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  std::string id = dumps[0].stem().string();
  std::string extra = ReadAll(profile + "/minidumps/" + id + ".extra");
  // BackgroundTaskMode is expected as "0" although the setup never sets it: a false mode is
  // written out, not omitted. HeadlessMode is "1" because mHeadless was set.
  for (auto [name, value] : {std::pair{"StartupCrash", "1"},
                             {"Vendor", "Halvane"},
                             {"ProductName", "Quillfin"},
                             {"ReleaseChannel", "default"},
                             {"HeadlessMode", "1"},
                             {"BackgroundTaskMode", "0"},
                             {"CPUArchitecture", "amd64"},
                             {"OS", "Windows NT"}}) {
    EXPECT_NE(extra.find(Member(name, value)), std::string::npos) << extra;
  }
  EXPECT_TRUE(fs::exists(profile + "/crashes/events/" + id));
  // "LastCrash" stays with the application data even though the dump and the event moved to the
  // profile.
  EXPECT_TRUE(fs::exists(layout.mAppData + "/Crash Reports/LastCrash"));
}

TEST_F(CrashChild, NoReportWritesTheFilesWithoutAClient) {
  CrashLayout layout;
  EXPECT_EXIT(
      {
        setenv("HLV_MAYDAY_NO_REPORT", "1", 1);
        InstallAndCrash(layout, CrashKind::Segfault);
      },
      ::testing::ExitedWithCode(1), "");
  auto dumps = FilesWithExtension(layout.mDumps, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(fs::exists(layout.mDumps + "/" + dumps[0].stem().string() + ".extra"));
  EXPECT_TRUE(fs::exists(layout.Events() + "/" + dumps[0].stem().string()));
  // InstallAndCrash still names a record file, so a client that was started would have a place to
  // leave its trace.
  EXPECT_FALSE(fs::exists(layout.mRecord));
}

// A thread of the crashing process that waits with its own marker on its stack.
struct Waiter {
  // Written by the parent before the fork, so the child inherits it and the parent can still
  // search the dump for the same value.
  uint64_t mMarker;
  // Zero until the thread runs; CrashBesideWaiters polls it, so a non-zero id doubles as the
  // signal that the thread is ready.
  std::atomic<DWORD> mId{0};
};

// Not instrumented, so that the marker lives on the real stack rather than a sanitizer's.
__attribute__((no_sanitize("address"))) DWORD WaitWithMarker(void* aWaiter) {
  auto* waiter = static_cast<Waiter*>(aWaiter);
  // Volatile forces the marker into stack memory, where the dump can pick it up. It is written
  // before the id is stored, so whoever sees the id knows that the marker is already in place.
  volatile uint64_t marker[2] = {waiter->mMarker, waiter->mMarker};
  waiter->mId.store(GetCurrentThreadId());
  for (;;) Sleep(1000);
  return DWORD(marker[0]);
}

// Starts two waiting threads, records their ids and this process's thread count, and crashes.
[[noreturn]] void CrashBesideWaiters(const CrashLayout& aLayout, Waiter (&aWaiters)[2]) {
  setenv("HLV_MAYDAY_NO_REPORT", "1", 1);
  if (SetExceptionHandler(Wide(aLayout.mEngine), Force::No) != BQ_OK) _exit(10);
  if (ChangeDumpDirectory(Wide(aLayout.mDumps)) != BQ_OK) _exit(13);
  for (Waiter& waiter : aWaiters) {
    if (!CreateThread(nullptr, 0, WaitWithMarker, &waiter, 0, nullptr)) _exit(15);
  }
  // Crashing before both ids are set could dump a thread whose marker is not on its stack yet, and
  // would record an id of 0.
  for (Waiter& waiter : aWaiters) {
    while (!waiter.mId.load()) Sleep(1);
  }
  // Linux lists one entry per thread here, the handler's own included. With the main thread, two
  // waiters and one handler thread the count is 4, and the parent then expects 3 threads in the
  // dump.
  size_t tasks = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++tasks;
  }
  {
    // The ids are known only in the child, whose memory the parent cannot see, so they travel
    // through a file. The inner scope closes the stream before the crash; without it the buffered
    // text would be lost, as no destructor runs after the bad write.
    std::ofstream record(aLayout.mRecord);
    record << aWaiters[0].mId.load() << " " << aWaiters[1].mId.load() << " " << tasks << "\n";
  }
  WriteToBadAddress();
  _exit(14);
}

TEST_F(CrashChild, DumpListsEveryThreadWithItsStack) {
  CrashLayout layout;
  Waiter waiters[2];
  // The two markers differ only in their last digit, so the search has to match all eight bytes to
  // tell the stacks apart.
  waiters[0].mMarker = 0x7761697465723031ull;
  waiters[1].mMarker = 0x7761697465723032ull;
  EXPECT_EXIT(CrashBesideWaiters(layout, waiters), ::testing::ExitedWithCode(1), "");
  auto dumps = FilesWithExtension(layout.mDumps, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  std::string bytes = ReadAll(dumps[0].string());
  testing::ParsedDump dump = testing::ParseMinidump(bytes);
  ASSERT_EQ(dump.mError, "");
  ASSERT_FALSE(dump.mThreads.empty());
  EXPECT_EQ(dump.mThreads[0].mId, dump.mExceptionThread);
  // A lone thread is accepted only when the kernel is shown to refuse tracing; if tracing works,
  // the test goes on and the thread count fails. The checks above still apply in the skipped case.
  if (dump.mThreads.size() == 1 && testing::KernelRefusesTracing()) {
    GTEST_SKIP() << "the kernel lets no process trace another here, so a dump holds only the "
                    "crashing thread";
  }
  uint32_t ids[2] = {0, 0};
  size_t tasks = 0;
  {
    std::ifstream record(layout.mRecord);
    record >> ids[0] >> ids[1] >> tasks;
  }
  // Every thread but the handler's own, each once.
  EXPECT_EQ(dump.mThreads.size(), tasks - 1);
  std::set<uint32_t> listed;
  // insert returns false in its second member for an id that is already in the set, so a thread
  // listed twice fails here even if the total happens to be right.
  for (const auto& thread : dump.mThreads) EXPECT_TRUE(listed.insert(thread.mId).second);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto found =
        std::find_if(dump.mThreads.begin(), dump.mThreads.end(),
                     [&](const testing::DumpThread& aThread) { return aThread.mId == ids[i]; });
    ASSERT_NE(found, dump.mThreads.end());
    EXPECT_NE(found->mRip, 0u);
    ASSERT_GT(found->mStackSize, 0u);
    EXPECT_GE(found->mRsp + 128, found->mStackStart);
    EXPECT_LT(found->mRsp, found->mStackStart + found->mStackSize);
    // Each waiter's marker is in its own stack's bytes, and not in the other's.
    EXPECT_TRUE(testing::BytesHold(bytes, found->mStackRva, found->mStackSize, waiters[i].mMarker));
    // For waiter 0 this looks for the marker of waiter 1 and the other way round, which catches
    // stacks attached to the wrong thread and ranges so wide that they take in both.
    EXPECT_FALSE(
        testing::BytesHold(bytes, found->mStackRva, found->mStackSize, waiters[1 - i].mMarker));
  }
}

// The query is replaced inside the child, so the parent and later tests keep theirs. The dump, the
// ".extra" file and "LastCrash" are still expected; only the event and the client are left out.
TEST_F(CrashChild, BackgroundTaskWritesNoEventAndStartsNoClient) {
  CrashLayout layout;
  EXPECT_EXIT(
      {
        detail::SetBackgroundTaskQuery([] { return true; });
        InstallAndCrash(layout, CrashKind::Segfault);
      },
      ::testing::ExitedWithCode(1), "");
  auto dumps = FilesWithExtension(layout.mDumps, ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(fs::exists(layout.mDumps + "/" + dumps[0].stem().string() + ".extra"));
  EXPECT_TRUE(fs::exists(layout.mAppData + "/Crash Reports/LastCrash"));
  // Event files are named by the bare id, which has no dot, so the empty extension matches them. A
  // missing directory also counts as empty.
  EXPECT_TRUE(FilesWithExtension(layout.Events(), "").empty());
  EXPECT_FALSE(fs::exists(layout.mRecord));
}

// Exit code 7 differs from the handler's 1 and from the step codes, so it proves that this filter
// ran.
LONG EndWithSeven(EXCEPTION_POINTERS*) { _exit(7); }

// The filter is set before SetExceptionHandler so that it is the one the handler saves. By default
// a division by zero just yields infinity, so feenableexcept has to turn it into a trap, and the
// volatile operands keep the compiler from computing the quotient ahead of time. Reaching
// _exit(14) would mean that nothing trapped.
TEST_F(CrashChild, FloatingPointExceptionGoesToTheSavedFilterWithoutADump) {
  CrashLayout layout;
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(EndWithSeven);
        if (SetExceptionHandler(Wide(layout.mEngine), Force::No) != BQ_OK) _exit(10);
        if (ChangeDumpDirectory(Wide(layout.mDumps)) != BQ_OK) _exit(13);
        feenableexcept(FE_DIVBYZERO);
        volatile double zero = 0;
        volatile double result = 1.0 / zero;
        (void)result;
        _exit(14);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(FilesWithExtension(layout.mDumps, ".dmp").empty());
}

LONG OtherFilter(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// With the handler installed, a later SetUnhandledExceptionFilter call must return null, and the
// crash must still end with code 1 and one dump. Had OtherFilter taken over, that dump would be
// absent.
TEST_F(CrashChild, OtherCodeCannotReplaceTheHandler) {
  CrashLayout layout;
  EXPECT_EXIT(
      {
        if (SetExceptionHandler(Wide(layout.mEngine), Force::No) != BQ_OK) _exit(10);
        if (ChangeDumpDirectory(Wide(layout.mDumps)) != BQ_OK) _exit(13);
        if (SetUnhandledExceptionFilter(OtherFilter) != nullptr) _exit(15);
        WriteToBadAddress();
        _exit(14);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(FilesWithExtension(layout.mDumps, ".dmp").size(), 1u);
}

// The steps build on each other inside one child, and codes 20 to 28 name the first that fails.
// With the disabling variable set, Force::No reports BQ_OK but installs nothing, so recording is
// refused; Force::Yes installs all the same. A second installation and a second removal each give
// their own error and do not pass as successes.
TEST_F(CrashChild, InstallationRules) {
  CrashLayout layout;
  EXPECT_EXIT(
      {
        setenv("HLV_MAYDAY_DISABLE", "1", 1);
        if (SetExceptionHandler(Wide(layout.mEngine), Force::No) != BQ_OK) _exit(20);
        if (IsCrashReportingOn()) _exit(21);
        if (RecordAnnotationCString(Annotation::TestKey, "x") != BQ_ERROR_NOT_INITIALIZED)
          _exit(22);
        if (SetExceptionHandler(Wide(layout.mEngine), Force::Yes) != BQ_OK) _exit(23);
        if (!IsCrashReportingOn()) _exit(24);
        if (SetExceptionHandler(Wide(layout.mEngine), Force::Yes) != BQ_ERROR_ALREADY_INITIALIZED) {
          _exit(25);
        }
        if (RemoveExceptionHandler() != BQ_OK) _exit(26);
        if (RemoveExceptionHandler() != BQ_ERROR_NOT_INITIALIZED) _exit(27);
        if (IsCrashReportingOn()) _exit(28);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using ExpectedEnv = std::vector<std::pair<const char*, const char*>>;  // null value: unset

[[noreturn]] void ExportAndCheck(const CrashLayout& aLayout, int aArgc, const ExpectedEnv& aEnv) {
  const char* argv[] = {"orlest", "-a", "b"};
  // Without a handler the call still reports success, and the check below shows that it left the
  // environment alone.
  if (ExportRestartArguments(aArgc, argv) != BQ_OK) _exit(30);
  if (KT_GetEnv("HLV_MAYDAY_RESTART_ARG_1")) _exit(31);  // not installed: nothing set
  if (SetExceptionHandler(Wide(aLayout.mEngine), Force::No) != BQ_OK) _exit(32);
  if (ExportRestartArguments(aArgc, argv) != BQ_OK) _exit(33);
  for (const auto& [name, value] : aEnv) {
    const char* found = KT_GetEnv(name);
    // Reads as two cases: an expected value must be present and equal, and a null expectation
    // means that the variable must not exist at all. An empty string is a value, so "" and unset
    // are told apart.
    if (value ? !found || strcmp(found, value) != 0 : found != nullptr) _exit(34);
  }
  _exit(0);
}

// With a count of 3, arguments 1 and 2 are exported and 3 is the empty end marker. With a count of
// 1 only the program name is there, so the marker moves to 1 and nothing is set at 2. Index 0
// stays unset because the program name is not exported.
TEST_F(CrashChild, RestartArguments) {
  struct {
    int mArgc;
    ExpectedEnv mExpected;
  } rows[] = {
      {3,
       {{"HLV_MAYDAY_RESTART_ARG_1", "-a"},
        {"HLV_MAYDAY_RESTART_ARG_2", "b"},
        {"HLV_MAYDAY_RESTART_ARG_3", ""},
        {"HLV_MAYDAY_RESTART_ARG_0", nullptr}}},
      {1, {{"HLV_MAYDAY_RESTART_ARG_1", ""}, {"HLV_MAYDAY_RESTART_ARG_2", nullptr}}},
  };
  for (const auto& row : rows) {
    CrashLayout layout;
    EXPECT_EXIT(ExportAndCheck(layout, row.mArgc, row.mExpected), ::testing::ExitedWithCode(0), "");
  }
}

TEST(MaydaySettings, SubmitReportsSetting) {
  ScratchDir dir;
  bqString path = Wide(dir.File("mayday_settings.json"));
  bool submit = false;
  // The second argument is the value to store and the third receives the stored one; null leaves
  // that half out. No file exists yet, so this reads the default, true, and submit starts as false
  // to show that it was really assigned.
  ASSERT_EQ(detail::AccessSubmitReportsSetting(path, nullptr, &submit), BQ_OK);
  EXPECT_TRUE(submit);

  const bool kFalse = false;
  ASSERT_EQ(detail::AccessSubmitReportsSetting(path, &kFalse, nullptr), BQ_OK);
  std::string written = ReadAll(dir.File("mayday_settings.json"));
  EXPECT_NE(written.find("\"submit_report\" : false"), std::string::npos) << written;
  // A comma would separate two members, so its absence shows that the new file holds this setting
  // alone.
  EXPECT_EQ(written.find(','), std::string::npos) << written;  // nothing else
  ASSERT_EQ(detail::AccessSubmitReportsSetting(path, nullptr, &submit), BQ_OK);
  EXPECT_FALSE(submit);

  {
    std::ofstream other(dir.File("mayday_settings.json"), std::ios::trunc);
    other << R"({"keep": 3, "submit_report": false})";
  }
  const bool kTrue = true;
  ASSERT_EQ(detail::AccessSubmitReportsSetting(path, &kTrue, nullptr), BQ_OK);
  written = ReadAll(dir.File("mayday_settings.json"));
  // The input had no space before the colon and the expected text has one, so the match shows that
  // the file was written anew and that the unrelated member survived.
  EXPECT_NE(written.find("\"keep\" : 3"), std::string::npos) << written;

  {
    std::ofstream broken(dir.File("mayday_settings.json"), std::ios::trunc);
    broken << "{not json";
  }
  // Set back to false so that the true below must come from this call. Text that cannot be parsed
  // counts like a missing file: the default, and no error.
  submit = false;
  EXPECT_EQ(detail::AccessSubmitReportsSetting(path, nullptr, &submit), BQ_OK);
  EXPECT_TRUE(submit);
}

// The rows cover both separators, backslash and slash. The id is the last path component without
// ".dmp", and the ".extra" path keeps the directory and swaps the extension, so "/tmp/x/abc.dmp"
// gives "abc" and "/tmp/x/abc.extra".
TEST(MaydayFiles, IdentifiersAndExtraFilesBesideDumps) {
  struct {
    const char16_t* mDump;
    const char16_t* mId;
    const char16_t* mExtra;
  } rows[] = {
      {u"C:\\d\\0a1b2c3d-0000-4000-8000-000000000001.dmp", u"0a1b2c3d-0000-4000-8000-000000000001",
       u"C:\\d\\0a1b2c3d-0000-4000-8000-000000000001.extra"},
      {u"/tmp/x/abc.dmp", u"abc", u"/tmp/x/abc.extra"},
  };
  for (const auto& row : rows) {
    bqString id, extra;
    ASSERT_TRUE(MinidumpIdentifierOf(bqString(row.mDump), id));
    EXPECT_TRUE(id.EqualsCStr(row.mId));
    ASSERT_TRUE(ExtraFileBesideMinidump(bqString(row.mDump), extra));
    EXPECT_TRUE(extra.EqualsCStr(row.mExtra));
  }
  bqString id;
  // The leaf "ab" has no ".dmp" ending and is even shorter than that extension, so no identifier
  // can be cut from it.
  EXPECT_FALSE(MinidumpIdentifierOf(bqString(u"C:\\d\\ab"), id));
}

}  // namespace
}  // namespace Mayday
