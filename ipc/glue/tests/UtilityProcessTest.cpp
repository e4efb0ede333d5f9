// The utility process end to end: this test program is the browser, with the manager, the host
// and the parent actor, and the real orlest runs the production engine as the utility process
// from a scratch copy of dist that also holds the codec stand-ins of the generic kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/UtilityMediaServiceChild.h"
#include "ipc/glue/UtilityMediaServiceHooks.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "ipc/glue/UtilityProcessTestComponent.h"
#include "ipc/glue/UtilityServiceActors.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ChildProcessMemoryReports.h"

namespace halvane::ipc::test {
namespace {

using UtilityProcessTestComponentClass = ::halvane::ipc::UtilityProcessTest;

// Drives real utility processes from the browser's side and watches them start, take preferences
// and messages, crash and shut down. The base fixture builds a runnable copy of the program,
// replaces the crash and quit hooks with recorders, and starts the preference service that
// launches depend on. Tests then go through the manager, whose promises settle while the main
// thread's event loop spins, and compare its entries with the actual process. Derived fixtures add
// the scriptable test component, leave out the codec libraries, or add the media service's hooks.
// Teardown waits until no process host is left before it stops the threads those hosts need.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// What the seams' doubles saw.
struct Recorded {
  std::vector<std::string> mAnnotations;  // "name=value"
  std::vector<std::string> mQuits;        // "mode exitCode"
  std::vector<std::string> mExtraTable;   // the crash report's annotation table
  // Decides whether the minidump hook yields a dump. Left false, a crash is reported without a
  // dump ID.
  bool mGiveDump = false;
};
// The hooks are lambdas without captures and find the running test's record here. It must be set
// for as long as they are installed.
Recorded* sRecorded = nullptr;

// Observers of "ipc:utility-shutdown".
class ShutdownObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    Note note;
    note.mTopic = aTopic;
    // Copies up to the terminator and accepts null data, which gives an empty string. Units are
    // cut to one byte, which suits the decimal process ids sent here.
    for (const char16_t* c = aData; c && *c; ++c) note.mData.push_back(char(*c));
    bqIPropertyBag2* bag = nullptr;
    // A successful QueryInterface hands out a reference, which the Release at the end of this
    // block gives back. A null subject or one without the interface leaves mHadBag false.
    if (aSubject && BQ_SUCCEEDED(aSubject->QueryInterface(BQ_GET_IID(bqIPropertyBag2),
                                                          reinterpret_cast<void**>(&bag)))) {
      note.mHadBag = true;
      bqString dump;
      if (BQ_SUCCEEDED(bag->GetPropertyAsAString(bqString(u"dumpID"), dump))) {
        for (size_t i = 0; i < dump.Length(); ++i) note.mDumpID.push_back(char(dump.get()[i]));
        // Kept apart from the text so that a missing dump ID differs from an empty one.
        note.mHasDumpID = true;
      }
      bag->Release();
    }
    // The note is added once it is complete, because WaitForShutdownNote takes a non-empty list as
    // its signal.
    mNotes.push_back(note);
    return BQ_OK;
  }
  struct Note {
    std::string mTopic;
    std::string mData;
    bool mHadBag = false;
    bool mHasDumpID = false;
    std::string mDumpID;
  };
  std::vector<Note> mNotes;

 private:
  // Private because the reference count decides the lifetime; the observer has to live in a
  // RefPtr, not on the stack.
  ~ShutdownObserver() = default;
};
BQ_IMPL_ISUPPORTS(ShutdownObserver, bqIObserver)

std::string Outcome(const RefPtr<ProcessLaunchPromise>& aPromise) {
  std::string outcome;
  aPromise->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool) { outcome = "resolved"; },
      [&](const base::LaunchError& aError) {
        // A launch error may carry no step name. The check keeps a null pointer out of the string
        // and yields "rejected " alone.
        outcome = std::string("rejected ") + (aError.mFunction ? aError.mFunction : "");
      });
  EXPECT_TRUE(SpinEventLoopUntil("launch", [&] { return !outcome.empty(); }));
  return outcome;
}

// Linux separates the arguments in /proc/<pid>/cmdline with null bytes. Turning them into blanks
// lets a test search for " -sandboxingKind 0" as one piece of text. If the file cannot be read,
// the result is empty and such searches fail.
std::string CommandLineOf(int32_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

class UtilityProcessTest : public ::testing::Test {
 protected:
  // Asked during SetUp, before any launch, so that a derived fixture can leave the codec libraries
  // out of the copy.
  virtual bool WithCodecStandIns() { return true; }

  void SetUp() override {
    // Skipping returns from this function alone. mDir is still empty then, and both TearDown and
    // the derived SetUps use that to tell that nothing was set up.
    if (access(VORNIX_DIST_DIR "/libvornix.so", R_OK) != 0) GTEST_SKIP() << "no engine here";
    MakeScratchDist("/tmp/ipc-utility-dist-XXXXXX", VORNIX_DIST_DIR "/libvornix.so", "libvornix.so",
                    &mDir);
    // A fatal assertion inside MakeScratchDist returns just from that helper, so SetUp has to
    // check for it and stop by itself.
    ASSERT_FALSE(HasFatalFailure());
    if (WithCodecStandIns()) {
      ASSERT_EQ(symlink(CODEC_STANDIN_AVCODEC, (mDir + "/libhlvavcodec.so").c_str()), 0);
      ASSERT_EQ(symlink(CODEC_STANDIN_AVUTIL, (mDir + "/libhlvavutil.so").c_str()), 0);
    }
    // Comes before the hooks are installed, since they write through this pointer without checking
    // it.
    sRecorded = &mRecorded;
    UtilityProcessHooks hooks = GetUtilityProcessHooks();
    hooks.annotateStaticText = [](const char* aName, const char* aValue) {
      sRecorded->mAnnotations.push_back(std::string(aName) + "=" + aValue);
    };
    hooks.quitApplication = [](uint32_t aMode, int32_t aExitCode) {
      sRecorded->mQuits.push_back(std::to_string(aMode) + " " + std::to_string(aExitCode));
    };
    mUtilityHooks.emplace(UtilityProcessSeam(), hooks);
    ChildProcessHooks child = GetChildProcessHooks();
    // Plays the part of the crash reporter. The file name without folder and extension,
    // "2f1e8a90-utility", is what the killed-process test expects as the dump ID.
    child.takeChildMinidump = [](uint32_t, std::u16string* aPath, std::vector<std::string>*) {
      if (!sRecorded->mGiveDump) return false;
      *aPath = u"C:\\dumps\\2f1e8a90-utility.dmp";
      return true;
    };
    child.writeExtraFile = [](const std::u16string&, const std::vector<std::string>& aTable) {
      sRecorded->mExtraTable = aTable;
    };
    mChildHooks.emplace(ChildProcessSeam(), child);

    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
    Preferences::ResetForTesting();
    // The preference service, with empty default directories.
    ASSERT_EQ(mkdir((mDir + "/gre").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((mDir + "/defaults").c_str(), 0700), 0);
    // The directory service has to know both directories before the preference service is created,
    // because that is where the defaults are looked up.
    bqDirectoryService::Create();
    ASSERT_EQ(bqDirectoryService::gService->Set("ZreD", halvane::testing::FileFor(mDir + "/gre")),
              BQ_OK);
    ASSERT_EQ(
        bqDirectoryService::gService->Set("PrfDef", halvane::testing::FileFor(mDir + "/defaults")),
        BQ_OK);
    ASSERT_TRUE(Preferences::InitStaticMembers());
    ASSERT_TRUE(Preferences::CreateService());
    mObserver = new ShutdownObserver();
    mObserverService = services::GetObserverServiceInstance();
    ASSERT_TRUE(mObserverService);
    ASSERT_EQ(mObserverService->AddObserver(mObserver, "ipc:utility-shutdown", false), BQ_OK);
  }

  void TearDown() override {
    // An empty path means SetUp skipped or failed before creating anything, so there is nothing to
    // undo.
    if (mDir.empty()) return;
    if (RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetIfExists()) {
      upm->CleanShutdownAllProcesses();
    }
    // Every host ends through its own runnables; wait until none is left.
    EXPECT_TRUE(SpinEventLoopUntil("hosts", [] {
      int hosts = 0;
      OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost*) { ++hosts; });
      return hosts == 0;
    }));
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    // Dropping the manager waits until the hosts are gone and their queued events have run, since
    // those may still call into it.
    UtilityProcessManager::ResetForTesting();
    if (mObserverService) {
      (void)mObserverService->RemoveObserver(mObserver, "ipc:utility-shutdown");
    }
    mObserverService = nullptr;
    mObserver = nullptr;
    // The launcher's shutdown handler is called directly with its topic. It runs after the last
    // host has ended and while the I/O thread is still up.
    EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
    StopIpcIoThreadParent();
    Preferences::ResetForTesting();
    bqDirectoryService::Shutdown();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    winpal::SetProgramPath(std::nullopt);
    mChildHooks.reset();
    mUtilityHooks.reset();
    // Cleared after both overrides are gone, so no recording hook can run with a null pointer.
    sRecorded = nullptr;
    // The directory goes last because the child processes were started from it.
    EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  // Launches the generic process and waits for its launch to settle.
  std::string LaunchGeneric() {
    // Keeping the reference matters: once its last process is gone the manager drops itself as the
    // singleton, and tests still question the object through mManager.
    mManager = UtilityProcessManager::GetSingleton();
    return Outcome(mManager->LaunchProcess(SandboxingKind::GENERIC));
  }

  // Returns at the first note, so tests that expect exactly one check the count themselves.
  bool WaitForShutdownNote() {
    return SpinEventLoopUntil("shutdown", [&] { return !mObserver->mNotes.empty(); });
  }

  std::string mDir;
  Recorded mRecorded;
  std::optional<AutoSeamOverride<UtilityProcessHooks>> mUtilityHooks;
  std::optional<AutoSeamOverride<ChildProcessHooks>> mChildHooks;
  RefPtr<ShutdownObserver> mObserver;
  bqCOMPtr<bqIObserverService> mObserverService;
  RefPtr<UtilityProcessManager> mManager;
};

TEST_F(UtilityProcessTest, TheGenericProcessStartsAndReportsItsInitialisation) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  std::optional<int32_t> pid = mManager->ProcessIdOfKind(SandboxingKind::GENERIC);
  // Fatal, because the id is dereferenced in the next step to read the command line.
  ASSERT_TRUE(pid);
  const std::string command = CommandLineOf(*pid);
  EXPECT_NE(command.find(" -parentBuildID "), std::string::npos) << command;
  EXPECT_NE(command.find(" -sandboxingKind 0"), std::string::npos) << command;
  EXPECT_NE(command.find(" -prefsHandle "), std::string::npos) << command;
  EXPECT_NE(command.find(" -prefMapHandle "), std::string::npos) << command;
  // The whole list is compared, so this also shows that nothing else was annotated up to this
  // point.
  EXPECT_EQ(mRecorded.mAnnotations, std::vector<std::string>{"UtilityProcessStatus=Running"});
  RefPtr<UtilityProcessParent> parent = mManager->GetProcessParent(SandboxingKind::GENERIC);
  ASSERT_TRUE(parent);
  // "InitMayday" came before "InitCompleted".
  EXPECT_NE(parent->CrashHolder(), nullptr);
  // A second launch of the kind shares the first.
  EXPECT_EQ(mManager->LaunchProcess(SandboxingKind::GENERIC),
            mManager->GetProcess(SandboxingKind::GENERIC)->mLaunchResult);
}

TEST_F(UtilityProcessTest, APreferenceChangedWhileLaunchingIsSentAfterTheLaunch) {
  mManager = UtilityProcessManager::GetSingleton();
  RefPtr<ProcessLaunchPromise> launch = mManager->LaunchProcess(SandboxingKind::GENERIC);
  // The event loop has not spun since the launch began, so the process cannot yet count as
  // launched and the change has to wait in the entry's queue.
  ASSERT_EQ(Preferences::SetIntValue("utility.test.pending", 7), BQ_OK);
  RefPtr<UtilityProcessManager::ProcessEntry> entry = mManager->GetProcess(SandboxingKind::GENERIC);
  ASSERT_EQ(entry->mPendingPrefs.size(), 1u);
  EXPECT_STREQ(entry->mPendingPrefs[0].name.get(), "utility.test.pending");
  ASSERT_TRUE(entry->mPendingPrefs[0].userValue);
  EXPECT_EQ(entry->mPendingPrefs[0].userValue->mInt, 7);
  // A continuation attached now runs after the queue went to the process.
  size_t pendingSeen = 99;
  // The count starts at 99, so a callback that never ran cannot pass for an empty queue. It is
  // attached before the one inside Outcome, and so has run by the time Outcome returns.
  launch->Then(
      bqThreadManager::get().MainThread(), "test",
      [&](bool) { pendingSeen = entry->mPendingPrefs.size(); }, [&](const base::LaunchError&) {});
  EXPECT_EQ(Outcome(launch), "resolved");
  EXPECT_EQ(pendingSeen, 0u);
  EXPECT_TRUE(entry->mParentActor);
}

// The child's memory report of its preference strings, in bytes; -1 when the report has no such
// line or the reply never came.
int64_t ChildPreferenceStringBytes(UtilityProcessParent* aParent, uint32_t aGeneration,
                                   std::vector<std::string>* aProcessNames) {
  int64_t amount = -1;
  // Each report adds its process name to the caller's list, while the amount is taken from the one
  // path that stands for string values.
  aParent->SetReportObserverForTesting([&](const MemoryReport& aReport) {
    aProcessNames->push_back(aReport.mProcess().get());
    if (strcmp(aReport.mPath().get(), "explicit/preferences/string-values") == 0) {
      amount = aReport.mAmount();
    }
  });
  // The request carries a generation number, which stays pending on the actor until the reply
  // arrives. The wait below watches for it to disappear.
  if (!aParent->SendRequestMemoryReport(aGeneration, false, false, std::nullopt)) return -1;
  // The reply comes after every report of the generation.
  bool replied =
      SpinEventLoopUntil("memory report", [&] { return !aParent->PendingReportGeneration(); });
  aParent->SetReportObserverForTesting(nullptr);
  return replied ? amount : -1;
}

TEST_F(UtilityProcessTest, APreferenceChangeReachesTheRunningChild) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  RefPtr<UtilityProcessParent> parent = mManager->GetProcessParent(SandboxingKind::GENERIC);
  ASSERT_TRUE(parent);
  std::vector<std::string> names;
  const int64_t before = ChildPreferenceStringBytes(parent, 1, &names);
  // Rejects the -1 of a missing report, so the comparison at the end starts from a real amount.
  ASSERT_GE(before, 0);
  ASSERT_FALSE(names.empty());
  const std::string expected = "Utility (pid " +
                               std::to_string(*mManager->ProcessIdOfKind(SandboxingKind::GENERIC)) +
                               ", sandboxingKind 0)";
  EXPECT_EQ(names[0], expected);
  // A 64 KiB string value set in the parent is held by the child's preference store once the
  // update went over; the report asked for afterwards travels behind it.
  ASSERT_EQ(Preferences::SetCStringValue("utility.test.forwarded",
                                         bqCString(std::string(65536, 'x').c_str())),
            BQ_OK);
  // A new generation number tells this request from the first. The names are appended to the same
  // list, but they were checked before this point.
  const int64_t after = ChildPreferenceStringBytes(parent, 2, &names);
  // A lower bound, not an exact sum: a value of 65536 characters adds at least that many bytes,
  // and the store may hold something more for it.
  EXPECT_GE(after, before + 65536);
}

// The memory reporter manager's list of children holds the live utility processes, unless
// registration is blocked, and a request through that list is answered by the real child.
TEST_F(UtilityProcessTest, MemoryReportsReachTheLiveUtilityProcess) {
  bqTArray<RefPtr<ReportingChildProcess>> children;
  vre::CollectChildProcessesForMemoryReports(false, &children);
  EXPECT_TRUE(children.IsEmpty());  // no manager yet

  ASSERT_EQ(LaunchGeneric(), "resolved");
  RefPtr<UtilityProcessParent> parent = mManager->GetProcessParent(SandboxingKind::GENERIC);
  ASSERT_TRUE(parent);
  // The first argument blocks registration. With it set the list stays empty although a live
  // process exists.
  vre::CollectChildProcessesForMemoryReports(true, &children);
  EXPECT_TRUE(children.IsEmpty());

  vre::InstallChildProcessMemoryReports();
  // This time the list is filled through the installed hook, the way the memory reporter manager
  // asks for it. The hook is removed at once, and the collected references stay valid.
  GetMemoryReportingHooks().collectChildProcesses(false, &children);
  vre::RemoveChildProcessMemoryReports();
  ASSERT_EQ(children.Length(), 1u);
  EXPECT_TRUE(children[0]->IsAlive());
  // The cast holds because the single child collected here comes from the utility process manager.
  EXPECT_EQ(static_cast<UtilityProcessMemoryReporter*>(children[0].get())->Pid(),
            *mManager->ProcessIdOfKind(SandboxingKind::GENERIC));

  std::vector<std::string> processes;
  parent->SetReportObserverForTesting(
      [&](const MemoryReport& aReport) { processes.push_back(aReport.mProcess().get()); });
  // The request goes through the collected reporter, but the reports and the end of the generation
  // show up on the parent actor, which is why the observer was set there.
  ASSERT_TRUE(children[0]->SendRequestMemoryReport(7, false, false));
  EXPECT_TRUE(
      SpinEventLoopUntil("memory report", [&] { return !parent->PendingReportGeneration(); }));
  parent->SetReportObserverForTesting(nullptr);
  ASSERT_FALSE(processes.empty());
  EXPECT_EQ(processes[0], "Utility (pid " +
                              std::to_string(*mManager->ProcessIdOfKind(SandboxingKind::GENERIC)) +
                              ", sandboxingKind 0)");
}

// A kind destroyed between its host's resolve and the manager's continuation is not taken as
// launched; the generic process keeps the manager alive meanwhile.
TEST_F(UtilityProcessTest, AKindDestroyedBeforeItsContinuationRejects) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  RefPtr<ProcessLaunchPromise> launch = mManager->LaunchProcess(SandboxingKind::WINDOWS_UTILITIES);
  // The entry is held by reference because DestroyProcess removes it from the manager, and its
  // fields are checked after that.
  RefPtr<UtilityProcessManager::ProcessEntry> entry =
      mManager->GetProcess(SandboxingKind::WINDOWS_UTILITIES);
  ASSERT_TRUE(entry);
  ASSERT_NE(entry->mProcessHost, nullptr);
  // Resolving the host by hand queues the manager's continuation without running it.
  // DestroyProcess then comes before the event loop spins, which makes the order certain instead
  // of a race.
  entry->mProcessHost->ResolvePromise();
  mManager->DestroyProcess(SandboxingKind::WINDOWS_UTILITIES);
  // The continuation looks again at whether the process was destroyed before it makes an actor, so
  // the caller sees a rejection naming that step and mParentActor stays null.
  EXPECT_EQ(Outcome(launch), "rejected UPM::LaunchProcess(): post-await IsProcessDestroyed()");
  EXPECT_EQ(entry->mParentActor, nullptr);
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::WINDOWS_UTILITIES), nullptr);
  EXPECT_TRUE(mManager->GetProcessParent(SandboxingKind::GENERIC));
}

TEST_F(UtilityProcessTest, AKilledProcessIsReportedAndNotRestarted) {
  mRecorded.mGiveDump = true;
  ASSERT_EQ(LaunchGeneric(), "resolved");
  RefPtr<UtilityProcessParent> parent = mManager->GetProcessParent(SandboxingKind::GENERIC);
  // The names are given in this order and must appear in the same order, joined by a comma and a
  // blank, in the crash annotation checked below.
  mManager->RecordActorName(parent, UtilityActorName::JSOracle);
  mManager->RecordActorName(parent, UtilityActorName::AudioDecoder_Generic);
  mManager->RecordActorName(parent, UtilityActorName::WindowsUtils);
  // Kept so that the shutdown counter can still be read after the manager has dropped the entry.
  RefPtr<UtilityProcessManager::ProcessEntry> entry = mManager->GetProcess(SandboxingKind::GENERIC);
  const int32_t pid = *mManager->ProcessIdOfKind(SandboxingKind::GENERIC);
  // This variable makes the crash handling ask the application to quit, seen below as mode 3 with
  // exit code 1. The next test leaves it unset and sees no quit. It is removed after the note so
  // that later tests are unaffected.
  setenv("HLV_MAYDAY_SHUTDOWN", "1", 1);
  // SIGKILL cannot be caught, so the child has no chance to close its channel in order and the
  // browser sees an abnormal end.
  ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
  EXPECT_TRUE(WaitForShutdownNote());
  unsetenv("HLV_MAYDAY_SHUTDOWN");
  ASSERT_EQ(mObserver->mNotes.size(), 1u);
  EXPECT_EQ(mObserver->mNotes[0].mData, std::to_string(pid));
  EXPECT_TRUE(mObserver->mNotes[0].mHadBag);
  EXPECT_TRUE(mObserver->mNotes[0].mHasDumpID);
  EXPECT_EQ(mObserver->mNotes[0].mDumpID, "2f1e8a90-utility");
  // Checks the size before indexing, because the table stays empty if the extra file was never
  // written.
  ASSERT_GT(mRecorded.mExtraTable.size(), size_t(kUtilityActorsNameAnnotation));
  EXPECT_EQ(mRecorded.mExtraTable[kUtilityActorsNameAnnotation],
            "js-oracle, audio-decoder-generic, windows-utils");
  EXPECT_EQ(mRecorded.mQuits, std::vector<std::string>{"3 1"});
  // Counted once, the kind's process destroyed, nothing relaunched.
  EXPECT_EQ(entry->mUnexpectedShutdowns, 1u);
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::GENERIC), nullptr);
  EXPECT_EQ(mRecorded.mAnnotations.back(), "UtilityProcessStatus=Destroyed");
  // The last process gone, the singleton went with it.
  EXPECT_EQ(UtilityProcessManager::GetIfExists(), nullptr);
}

TEST_F(UtilityProcessTest, ACrashWithoutCrashReportingHasNoDumpID) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  const int32_t pid = *mManager->ProcessIdOfKind(SandboxingKind::GENERIC);
  // The same kill as in the test before, but mGiveDump stays false. The shutdown is still
  // announced, without a dump ID.
  ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
  EXPECT_TRUE(WaitForShutdownNote());
  ASSERT_EQ(mObserver->mNotes.size(), 1u);
  EXPECT_FALSE(mObserver->mNotes[0].mHasDumpID);
  EXPECT_TRUE(mRecorded.mQuits.empty());
}

TEST_F(UtilityProcessTest, ShutdownKillsTheProcessWithExitCodeOne) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  RefPtr<UtilityProcessManager::ProcessEntry> entry = mManager->GetProcess(SandboxingKind::GENERIC);
  ASSERT_TRUE(entry && entry->mProcessHost);
  HANDLE process = nullptr;
  // The duplicate belongs to the test, so the exit code can still be read after the host has
  // closed its own handle.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), entry->mProcessHost->ChildHandle(),
                              GetCurrentProcess(), &process, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // Held stopped, the child cannot end on its own when the channel closes: only the kill ends it.
  ASSERT_EQ(kill(entry->mProcessHost->ChildPid(), SIGSTOP), 0);
  mManager->CleanShutdown(SandboxingKind::GENERIC);
  // Waits up to two minutes. The exit code read afterwards is 1, the value passed by the kill, and
  // not one the child chose.
  EXPECT_EQ(WaitForSingleObject(process, 120000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &exitCode));
  EXPECT_EQ(exitCode, 1u);
  CloseHandle(process);
}

TEST_F(UtilityProcessTest, AnOrderlyShutdownHasNoDumpID) {
  ASSERT_EQ(LaunchGeneric(), "resolved");
  const int32_t pid = *mManager->ProcessIdOfKind(SandboxingKind::GENERIC);
  mManager->CleanShutdown(SandboxingKind::GENERIC);
  EXPECT_TRUE(WaitForShutdownNote());
  ASSERT_EQ(mObserver->mNotes.size(), 1u);
  // An orderly end is announced with the process id just like a crash; the missing dump ID is what
  // sets it apart here.
  EXPECT_EQ(mObserver->mNotes[0].mData, std::to_string(pid));
  EXPECT_FALSE(mObserver->mNotes[0].mHasDumpID);
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::GENERIC), nullptr);
}

// The test component drives the manager.
class UtilityTestComponentTest : public UtilityProcessTest {
 protected:
  void SetUp() override {
    UtilityProcessTest::SetUp();
    // A skip in the base class returns just from its own SetUp, so this function has to stop by
    // itself.
    if (mDir.empty()) return;
    // Hands back a raw pointer with one reference, which TearDown releases before the base class
    // takes the threads away.
    ASSERT_EQ(UtilityProcessTestComponentClass::ComponentConstructor(
                  BQ_GET_IID(bqIUtilityProcessTest), reinterpret_cast<void**>(&mComponent)),
              BQ_OK);
    // The component insists on a non-null context, as the end of StartStopAndWatch shows. This
    // observer serves as that object and is never registered for a topic.
    mContext = new ShutdownObserver();
  }
  void TearDown() override {
    if (mComponent) mComponent->Release();
    mComponent = nullptr;
    mContext = nullptr;
    UtilityProcessTest::TearDown();
  }
  // The promise's outcome: the resolved value, or "rejected 0x...".
  static std::string Settle(UtilityTestPromise* aPromise) {
    // Takes over the reference the component returned through its out parameter, so the promise is
    // released when this function ends.
    RefPtr<UtilityTestPromise> promise = RefPtr<UtilityTestPromise>::dont_AddRef(aPromise);
    std::string outcome;
    promise->Then(
        bqThreadManager::get().MainThread(), "test",
        [&](int32_t aValue) { outcome = std::to_string(aValue); },
        [&](bqresult aError) {
          char text[32];
          snprintf(text, sizeof(text), "rejected 0x%08x", unsigned(aError));
          outcome = text;
        });
    EXPECT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
    return outcome;
  }

  bqIUtilityProcessTest* mComponent = nullptr;
  RefPtr<ShutdownObserver> mContext;
};

TEST_F(UtilityTestComponentTest, StartStopAndWatch) {
  // Nothing running: nothing to stop.
  EXPECT_EQ(mComponent->StopProcess(nullptr), BQ_ERROR_FAILURE);
  EXPECT_EQ(mComponent->NoteIntentionalCrash(4242), BQ_OK);
  UtilityTestPromise* started = nullptr;
  ASSERT_EQ(mComponent->StartProcess({}, mContext, &started), BQ_OK);
  // The promise resolves with the id of the started process, compared here as text with the one
  // the manager knows.
  const std::string pid = Settle(started);
  mManager = UtilityProcessManager::GetSingleton();
  ASSERT_EQ(pid, std::to_string(*mManager->ProcessIdOfKind(SandboxingKind::GENERIC)));
  EXPECT_TRUE(mManager->GetProcess(SandboxingKind::GENERIC)->mActorNames.empty());
  // Starting again with actor names reuses the running process, so the id stays the same and just
  // the names are added. Settle has already taken over the earlier promise, so the pointer can be
  // overwritten.
  ASSERT_EQ(mComponent->StartProcess({bqCString("jSOracle"), bqCString("windowsUtils")}, mContext,
                                     &started),
            BQ_OK);
  EXPECT_EQ(Settle(started), pid);
  EXPECT_EQ(
      mManager->GetProcess(SandboxingKind::GENERIC)->mActorNames,
      (std::vector<UtilityActorName>{UtilityActorName::JSOracle, UtilityActorName::WindowsUtils}));
  EXPECT_EQ(mComponent->TestTelemetryProbes(), BQ_OK);
  UtilityTestPromise* dead = nullptr;
  // This program's own id belongs to no utility process, so there is nothing to watch and the call
  // fails at once.
  EXPECT_EQ(mComponent->UntilChildProcessDead(uint32_t(getpid()), mContext, &dead),
            BQ_ERROR_FAILURE);
  // The watch is set up before the stop; afterwards the process would no longer be known to the
  // manager.
  ASSERT_EQ(mComponent->UntilChildProcessDead(uint32_t(std::stoi(pid)), mContext, &dead), BQ_OK);
  // An actor name selects the process that hosts it. "jSOracle" was recorded in the generic
  // process, so that one is stopped and the watch resolves with 0.
  EXPECT_EQ(mComponent->StopProcess("jSOracle"), BQ_OK);
  EXPECT_EQ(Settle(dead), "0");
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::GENERIC), nullptr);
  EXPECT_EQ(mComponent->StartProcess({}, nullptr, &started), BQ_ERROR_FAILURE);
  EXPECT_EQ(mComponent->StartProcess({}, mContext, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(UtilityTestComponentTest, AnUnknownNameStops) {
  // An unknown name ends the program instead of returning an error, unlike a null name with
  // nothing running, which returns a failure code. The statement runs in a forked child, so this
  // process survives.
  EXPECT_DEATH((void)mComponent->StopProcess("Unknown"),
               "HLV_CRASH\\(Unknown utility actor name\\)");
}

// Without the codec libraries the generic kind's start-up stops on its preload.
class UtilityProcessWithoutCodecsTest : public UtilityProcessTest {
 protected:
  bool WithCodecStandIns() override { return false; }
};

TEST_F(UtilityProcessWithoutCodecsTest, TheGenericStartUpStopsOnThePreload) {
  std::string outcome = LaunchGeneric();
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // step that failed is left open and printed if the check fails.
  EXPECT_EQ(outcome.rfind("rejected ", 0), 0u) << outcome;
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::GENERIC), nullptr);
}

// ---- Services in real utility processes --------------------------------------------------------

// What the browser-side neighbours of the media service saw.
struct MediaSeen {
  // Each entry holds two decimal numbers, so "3 0" means location 3 with an empty codec set.
  std::vector<std::string> mCodecRecords;  // "location codecs"
  int mBridges = 0;
  int mListeners = 0;
  // Answers the question whether a GPU process manager exists. A test clears it to make the bridge
  // fail.
  bool mGpu = true;
};
MediaSeen* sMediaSeen = nullptr;

class UtilityServiceProcessTest : public UtilityProcessTest {
 protected:
  void SetUp() override {
    UtilityProcessTest::SetUp();
    // After a skip neither the hooks nor the manager are set up. TearDown copes with that by
    // checking mManager and by resetting an override that may be empty.
    if (mDir.empty()) return;
    sMediaSeen = &mSeen;
    UtilityMediaServiceHooks hooks = GetUtilityMediaServiceHooks();
    hooks.recordCodecsSupported = [](RemoteMediaIn aLocation, const MediaCodecsSupported& aCodecs) {
      sMediaSeen->mCodecRecords.push_back(std::to_string(uint32_t(aLocation)) + " " +
                                          std::to_string(aCodecs.serialize()));
    };
    // A GPU process manager that makes bridges without a GPU process.
    hooks.gpuManagerExists = [] { return sMediaSeen->mGpu; };
    hooks.gpuEnsureProcessReady = [] { return bqresult(BQ_OK); };
    hooks.gpuCreateUtilityVideoBridge = [](UtilityMediaServiceChild*, EndpointProcInfo) {
      ++sMediaSeen->mBridges;
      return bqresult(BQ_OK);
    };
    hooks.gpuAddListener = [](UtilityMediaServiceChild*) { ++sMediaSeen->mListeners; };
    mMediaHooks.emplace(UtilityMediaServiceSeam(), hooks);
    mManager = UtilityProcessManager::GetSingleton();
  }
  void TearDown() override {
    // The manager keeps the Windows utilities actor for reuse, so it is let go before the base
    // class waits for the hosts to end.
    if (mManager) mManager->ReleaseWindowsUtils();
    UtilityMediaServiceChild::ResetForTesting();
    UtilityProcessTest::TearDown();
    // The hooks stay until the base class has shut the processes down and run its events, since
    // actors may call them until then. The pointer they use is cleared after them.
    mMediaHooks.reset();
    sMediaSeen = nullptr;
  }

  // "resolved" (with a connected endpoint), or "rejected <step>".
  std::string StartDecoding(SandboxingKind aKind) {
    std::string outcome;
    // This program names itself as the process that will use the returned endpoint, so no separate
    // content process is needed.
    mManager->StartProcessForRemoteMediaDecoding(EndpointProcInfo{int32_t(getpid()), 9}, 9, aKind)
        ->Then(
            bqThreadManager::get().MainThread(), "test",
            [&](UntypedEndpoint&& aEndpoint) {
              // A resolved promise with an unusable endpoint gets its own text, so that comparing
              // with "resolved" also checks the port.
              outcome = aEndpoint.mChannelPort.IsValid() ? "resolved" : "resolved without port";
            },
            [&](const base::LaunchError& aError) {
              outcome = std::string("rejected ") + aError.mFunction;
            });
    EXPECT_TRUE(SpinEventLoopUntil("decoding", [&] { return !outcome.empty(); }));
    return outcome;
  }

  // The utility process's key systems, asked after everything sent before.
  std::string KeySystems(UtilityMediaServiceChild* aChild) {
    RefPtr<CDMInformationPromise::Private> promise = new CDMInformationPromise::Private("test");
    // Messages on one channel keep their order, so once the reply is here the child has handled
    // what was sent to it earlier.
    aChild->GetKeySystemCapabilities(promise);
    std::string outcome;
    promise->Then(
        bqThreadManager::get().MainThread(), "test",
        [&](bqTArray<CDMInformation>&& aList) {
          outcome = "resolved " + std::to_string(aList.Length());
        },
        [&](bqresult aError) { outcome = "rejected " + std::to_string(uint32_t(aError)); });
    EXPECT_TRUE(SpinEventLoopUntil("key systems", [&] { return !outcome.empty(); }));
    return outcome;
  }

  MediaSeen mSeen;
  std::optional<AutoSeamOverride<UtilityMediaServiceHooks>> mMediaHooks;
};

TEST_F(UtilityServiceProcessTest, EachMediaKindStartsReportsNoCodecAndServesAManager) {
  const struct {
    SandboxingKind kind;
    const char* record;
  } rows[] = {
      {SandboxingKind::GENERIC, "3 0"},
      {SandboxingKind::WMF_DECODING, "5 0"},
      {SandboxingKind::MEDIA_ENGINE_CDM, "6 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(uint64_t(row.kind));
    // The record is shared by the rows, so it is emptied to let each row compare its own report
    // alone.
    mSeen.mCodecRecords.clear();
    ASSERT_EQ(StartDecoding(row.kind), "resolved");
    RefPtr<UtilityMediaServiceChild> umsc = UtilityMediaServiceChild::GetSingleton(row.kind);
    ASSERT_TRUE(umsc && umsc->CanSend());
    std::optional<int32_t> pid = mManager->ProcessIdOfKind(row.kind);
    ASSERT_TRUE(pid);
    EXPECT_NE(CommandLineOf(*pid).find(" -sandboxingKind " + std::to_string(uint64_t(row.kind))),
              std::string::npos);
    // No decryption module here: no key system. The reply also shows that the manager's
    // endpoint, sent before the query, was taken.
    EXPECT_EQ(KeySystems(umsc), "resolved 0");
    // Locations 3, 5 and 6 are the ones that map to kinds 0, 1 and 2. The set is 0 for each, and a
    // second report for the same start would fail the comparison.
    EXPECT_EQ(mSeen.mCodecRecords, std::vector<std::string>{row.record});
    EXPECT_TRUE(umsc->CanSend());
  }
  // No row stops its process, so three kinds leave three processes running side by side.
  EXPECT_EQ(mManager->LiveProcessCount(), 3u);
}

TEST_F(UtilityServiceProcessTest, TheDecryptionKindAsksForOneVideoBridge) {
  ASSERT_EQ(StartDecoding(SandboxingKind::MEDIA_ENGINE_CDM), "resolved");
  RefPtr<UtilityMediaServiceChild> umsc =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::MEDIA_ENGINE_CDM);
  EXPECT_EQ(umsc->GetVideoBridgeState(), UtilityMediaServiceChild::Requested);
  // The state is already Requested, so the second start reuses the pending bridge. Both counters
  // therefore stay at 1.
  ASSERT_EQ(StartDecoding(SandboxingKind::MEDIA_ENGINE_CDM), "resolved");
  EXPECT_EQ(mSeen.mBridges, 1);
  EXPECT_EQ(mSeen.mListeners, 1);
  // The other media kinds have no bridge.
  ASSERT_EQ(StartDecoding(SandboxingKind::WMF_DECODING), "resolved");
  EXPECT_EQ(mSeen.mBridges, 1);
  // The utility process tells the browser to disable hardware DRM.
  ASSERT_TRUE(umsc->CanSend());
  (void)umsc->RecvDisableHardwareDRM();
  // The handler records the failure in a preference. The fallback is false, so a preference that
  // was never set would fail here.
  EXPECT_TRUE(Preferences::GetBoolOr("media.eme.hwdrm.failed", false));
}

TEST_F(UtilityServiceProcessTest, RemoteDecodingRejectsWithTheStepThatFailed) {
  // Without a GPU process manager the decryption kind gets no bridge.
  mSeen.mGpu = false;
  // The missing bridge rejects the whole start with the name of its step, and the state stays None
  // because no request went out.
  EXPECT_EQ(StartDecoding(SandboxingKind::MEDIA_ENGINE_CDM), "rejected UMSC::CreateVideoBridge");
  EXPECT_EQ(UtilityMediaServiceChild::GetSingleton(SandboxingKind::MEDIA_ENGINE_CDM)
                ->GetVideoBridgeState(),
            UtilityMediaServiceChild::None);

  // The process destroyed between the start and the continuation.
  ASSERT_EQ(StartDecoding(SandboxingKind::GENERIC), "resolved");
  std::string outcome;
  mManager
      ->StartProcessForRemoteMediaDecoding(EndpointProcInfo{int32_t(getpid()), 9}, 9,
                                           SandboxingKind::GENERIC)
      ->Then(
          bqThreadManager::get().MainThread(), "test", [&](UntypedEndpoint&&) { outcome = "ok"; },
          [&](const base::LaunchError& aError) { outcome = aError.mFunction; });
  // The first start left a running process. The second one has queued its continuation, and the
  // process is destroyed before the loop spins, so the continuation finds no parent actor.
  mManager->DestroyProcess(SandboxingKind::GENERIC);
  ASSERT_TRUE(SpinEventLoopUntil("parent lost", [&] { return !outcome.empty(); }));
  EXPECT_EQ(outcome, "Start...MediaDecoding: parent lost");

  // The media service's channel closed while its process lives on.
  ASSERT_EQ(StartDecoding(SandboxingKind::WMF_DECODING), "resolved");
  RefPtr<UtilityMediaServiceChild> umsc =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING);
  // The string is reused from the case above and has to be empty for the next wait to mean
  // anything.
  outcome.clear();
  mManager
      ->StartProcessForRemoteMediaDecoding(EndpointProcInfo{int32_t(getpid()), 9}, 9,
                                           SandboxingKind::WMF_DECODING)
      ->Then(
          bqThreadManager::get().MainThread(), "test", [&](UntypedEndpoint&&) { outcome = "ok"; },
          [&](const base::LaunchError& aError) { outcome = aError.mFunction; });
  // Closes just the media service's channel. The process and its own actor live on, which is why
  // the step reported is "child lost" and not "parent lost".
  umsc->Close();
  ASSERT_TRUE(SpinEventLoopUntil("child lost", [&] { return !outcome.empty(); }));
  EXPECT_EQ(outcome, "Start...MediaDecoding: child lost");
}

TEST_F(UtilityServiceProcessTest, TheWindowsUtilitiesActorIsLaunchedOnceAndReused) {
  std::vector<RefPtr<halvane::dom::WindowsUtilsParent>> actors;
  std::vector<std::string> failures;
  // Results go into two lists, so the wait below can count answers of either sort and a rejection
  // does not leave it hanging.
  auto ask = [&] {
    mManager->GetWindowsUtilsPromise()->Then(
        bqThreadManager::get().MainThread(), "test",
        [&](RefPtr<halvane::dom::WindowsUtilsParent>&& aActor) { actors.push_back(aActor); },
        [&](const base::LaunchError& aError) { failures.push_back(aError.mFunction); });
  };
  // Both requests are made before the event loop spins, so the second arrives while the launch is
  // still under way. Equal actors show that it joined the first.
  ask();
  ask();
  ASSERT_TRUE(SpinEventLoopUntil("two", [&] { return actors.size() + failures.size() == 2; }));
  ASSERT_TRUE(failures.empty()) << failures[0];
  EXPECT_EQ(actors[0], actors[1]);
  EXPECT_TRUE(actors[0]->CanSend());
  // Read once the first launch is done. An unchanged count and id after the third request prove
  // that the kept actor was handed out without another launch.
  const uint32_t attempts =
      mManager->GetProcess(SandboxingKind::WINDOWS_UTILITIES)->mNumProcessAttempts;
  const int32_t pid = *mManager->ProcessIdOfKind(SandboxingKind::WINDOWS_UTILITIES);
  ask();
  ASSERT_TRUE(SpinEventLoopUntil("third", [&] { return actors.size() == 3; }));
  EXPECT_EQ(actors[2], actors[0]);
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::WINDOWS_UTILITIES)->mNumProcessAttempts, attempts);
  EXPECT_EQ(*mManager->ProcessIdOfKind(SandboxingKind::WINDOWS_UTILITIES), pid);
  // Three requests leave the name in the entry once.
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::WINDOWS_UTILITIES)->mActorNames,
            std::vector<UtilityActorName>{UtilityActorName::WindowsUtils});
  mManager->ReleaseWindowsUtils();
}

TEST_F(UtilityServiceProcessTest, TheJSOracleStartsInTheGenericProcess) {
  RefPtr<halvane::dom::JSOracleParent> oracle = new halvane::dom::JSOracleParent();
  std::string outcome;
  mManager->StartJSOracle(oracle)->Then(
      bqThreadManager::get().MainThread(), "test",
      [&](bool aStarted) { outcome = aStarted ? "true" : "false"; },
      [&](bqresult aError) { outcome = "rejected " + std::to_string(uint32_t(aError)); });
  ASSERT_TRUE(SpinEventLoopUntil("oracle", [&] { return !outcome.empty(); }));
  EXPECT_EQ(outcome, "true");
  EXPECT_TRUE(oracle->CanSend());
  // The oracle has no process of its own: its name is recorded on the generic kind's entry.
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::GENERIC)->mActorNames,
            std::vector<UtilityActorName>{UtilityActorName::JSOracle});
  // Closed by the test, which holds the oracle, before TearDown ends the process behind it.
  oracle->Close();
}

TEST_F(UtilityServiceProcessTest, AFileDialogActorComesInAProxyThatEndsItsProcess) {
  std::optional<halvane::widget::filedialog::ProcessProxy> proxy;
  std::string failure;
  mManager->CreateWinFileDialogActor()->Then(
      bqThreadManager::get().MainThread(), "test",
      [&](halvane::widget::filedialog::ProcessProxy&& aProxy) { proxy.emplace(std::move(aProxy)); },
      [&](const base::LaunchError& aError) { failure = aError.mFunction; });
  // Waits for either callback, so a failed launch shows its step name instead of running into the
  // wait's limit.
  ASSERT_TRUE(SpinEventLoopUntil("dialog", [&] { return proxy || !failure.empty(); }));
  ASSERT_TRUE(proxy) << failure;
  EXPECT_TRUE(proxy->get()->CanSend());
  ASSERT_TRUE(mManager->GetProcess(SandboxingKind::WINDOWS_FILE_DIALOG));
  {
    // Copies share one process and are counted, so the count is 2 inside this block. When the copy
    // goes, the process must stay because the first proxy still holds it.
    halvane::widget::filedialog::ProcessProxy copy = *proxy;
    EXPECT_EQ(copy.UseCount(), 2);
  }
  EXPECT_TRUE(mManager->GetProcess(SandboxingKind::WINDOWS_FILE_DIALOG));
  // Dropping the last proxy removes the process from the manager at once; the event loop does not
  // spin before the check.
  proxy.reset();
  EXPECT_EQ(mManager->GetProcess(SandboxingKind::WINDOWS_FILE_DIALOG), nullptr);
}
}  // namespace
}  // namespace halvane::ipc::test
