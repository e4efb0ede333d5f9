// The child-process host and its launcher with real children: this test program stands where
// the browser stands, and the host test child is the program its children start from (the
// program path of the Windows layer's host settings names it, as the browser's own children
// start from the browser's program).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/glue/ChildCrash.h"
#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "ipc/glue/tests/UnitTestDist.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "platform/win/shell32.h"

namespace halvane::ipc::test {
namespace {

// gtest sets up its global environments before the first test, so logging is ready both for the
// fixtures below and for the plain TESTs that use no fixture.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The variable exists only for its initializer, which registers the environment before main runs
// the tests. gtest owns the registered object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Posts aFunction to the I/O thread's loop and blocks until it has run, which is why the lambda
// may capture locals by reference. It must not be called on the I/O thread itself: the wait would
// hold up the very loop that has to run the task. With an empty function it is a barrier, used
// after Destroy.
void RunOnIoThread(std::function<void()> aFunction) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  IpcIoThread::Get()->message_loop()->PostTask(NewRunnableFunction("test", [&] {
                                                 aFunction();
                                                 // The lock is held across notify_one, so the waiter
                                                 // cannot return and destroy the condition variable
                                                 // while it is still being notified.
                                                 std::lock_guard<std::mutex> guard(lock);
                                                 finished = true;
                                                 done.notify_one();
                                               }),
                                               0);
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return finished; });
}

// What a launch reported through the seam: counters and keys.
struct LaunchRecords {
  // The hooks take this lock around each write and the tests take it before reading, since a hook
  // need not run on the test's own thread.
  std::mutex mLock;
  std::vector<std::string> mFailures;
  std::vector<std::string> mKeys;
  int mTimes = 0;
};
// The hook lambdas capture nothing and reach the current fixture's records through this pointer.
// It is set before the hooks go in and cleared only after they are taken out, so no installed hook
// finds it null.
LaunchRecords* sRecords = nullptr;

// Returns only lines ended by a newline; a tail without one is dropped. "a\n\nb\n" gives "a", ""
// and "b", while "a\nb" gives "a" alone. The test child ends each argument with a newline, so none
// is lost.
std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = aText.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(aText.substr(start, end - start));
  }
  return lines;
}

// Plays the parent: it brings up the main thread's bookkeeping and the I/O thread, names the test
// child as the program to start and records what launches report. Tests get children from Launch,
// talk to them with Ask and Ping and end them with Finish. TearDown finishes whatever a test left
// behind, so an early failure does not leave a launched child running.
class ChildProcessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_NE(IpcIoThread::Get(), nullptr);
    winpal::SetProgramPath(std::string(IPC_CHILD_HOST_TEST_CHILD));
    sRecords = &mRecords;
    // Starts from a copy of the hooks in force and replaces three of them, so the others keep
    // working as they were.
    ChildProcessHooks hooks = GetChildProcessHooks();
    hooks.recordLaunchTime = [](uint64_t) {
      std::lock_guard<std::mutex> guard(sRecords->mLock);
      ++sRecords->mTimes;
    };
    hooks.addLaunchFailure = [](const char* aType) {
      std::lock_guard<std::mutex> guard(sRecords->mLock);
      sRecords->mFailures.push_back(aType);
    };
    hooks.addLaunchErrorKey = [](const char* aKey) {
      std::lock_guard<std::mutex> guard(sRecords->mLock);
      sRecords->mKeys.push_back(aKey);
    };
    // The override lives in an optional so that TearDown can end it at a chosen moment, before
    // sRecords is cleared.
    mHooks.emplace(ChildProcessSeam(), hooks);
  }
  void TearDown() override {
    // Children go first, because Finish posts to the I/O thread, which is stopped further down. A
    // child the test already finished is still in the deque, but its process handle and host are
    // null, so this second Finish skips the wait and the Destroy.
    for (Launched& child : mLaunched) Finish(child);
    mLaunched.clear();
    mHooks.reset();
    sRecords = nullptr;
    winpal::SetProgramPath(std::nullopt);
    // Calls the launcher's shutdown handler directly with the topic it would observe, while the
    // I/O thread is still running.
    EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
  }

  struct Launched {
    // A raw pointer given up through Destroy, never by delete. Whoever calls Destroy must set it
    // to null, or Finish would destroy the host a second time.
    OstrelChildProcessHost* mHost = nullptr;
    WaitedPort mPort;
    HANDLE mProcess = nullptr;  // our own duplicate, to see the exit after the host has gone
  };

  // Starts a child and returns once it is connected and its port is in hand. Failures are noted
  // with EXPECT because gtest's ASSERT macros need a function returning void; a failed launch
  // therefore still returns an entry, which Finish can clean up.
  Launched& Launch(std::vector<std::string> aOptions = {}, int32_t aTimeoutMs = 0) {
    mLaunched.emplace_back();
    Launched& child = mLaunched.back();
    child.mHost = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    EXPECT_TRUE(child.mHost->LaunchAndWaitConnected(std::move(aOptions), aTimeoutMs));
    EXPECT_TRUE(child.mHost->AwaitProcessCreated());
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), child.mHost->ChildHandle(),
                                GetCurrentProcess(), &child.mProcess, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    child.mPort = WaitedPort(child.mHost->TakeInitialPort());
    return child;
  }

  // One request, one answer. The result is empty when the send fails, the port closes or the
  // answer has another type, and also when a right answer carries no words, so callers check the
  // size or the content rather than assume success.
  std::vector<uint64_t> Ask(Launched& aChild, std::unique_ptr<IPC::Message> aRequest,
                            uint32_t aAnswer) {
    if (!aChild.mPort.Send(std::move(aRequest))) return {};
    auto answer = aChild.mPort.Receive();
    if (!answer || answer->type() != aAnswer) return {};
    return WordsOf(*answer);
  }

  // The child echoes the words it was sent, so a ping with 7 passes only on a pong holding exactly
  // {7}; a leftover pong from a ping with another number would not do.
  bool Ping(Launched& aChild, uint64_t aNumber) {
    return Ask(aChild, Request(kHostPing, {aNumber}), kHostPong) == std::vector<uint64_t>{aNumber};
  }

  // Ends the host (the deletion runs on the I/O thread after this) and waits for the child.
  DWORD Finish(Launched& aChild) {
    // Returned unchanged when there is no process handle, so a test that expects exit code 0
    // cannot pass without a process having been seen to exit.
    DWORD code = 0xDEAD;
    // The quit goes out and the exit is awaited before the host is destroyed. Destroying the host
    // of a running child ends that child by force, and the code would then not be its own. The
    // send's result is ignored because a killed child has no one left to receive it.
    if (aChild.mPort.mPort.IsValid()) (void)aChild.mPort.Send(Request(kHostQuit));
    if (aChild.mProcess) {
      EXPECT_EQ(WaitForSingleObject(aChild.mProcess, 60000), DWORD(WAIT_OBJECT_0));
      EXPECT_TRUE(GetExitCodeProcess(aChild.mProcess, &code));
      CloseHandle(aChild.mProcess);
      aChild.mProcess = nullptr;
    }
    aChild.mPort = WaitedPort();
    if (aChild.mHost) {
      aChild.mHost->Destroy();
      aChild.mHost = nullptr;
      // Lets the I/O thread take its turn at the work Destroy queued, so the next step of a test
      // does not overlap with this host's deletion.
      RunOnIoThread([] {});
    }
    return code;
  }

  LaunchRecords mRecords;
  std::optional<AutoSeamOverride<ChildProcessHooks>> mHooks;
  // A deque and not a vector: adding at its end leaves existing elements in place, so the
  // references Launch returned earlier stay valid when a test launches several children.
  std::deque<Launched> mLaunched;
};

TEST_F(ChildProcessHostTest, TheChildConnectsWithTheSystemsCommandLine) {
  // "serve" is none of the modes the child treats specially, so it goes on to answer requests. The
  // option is there to show where a caller's own arguments land in the command line.
  Launched& child = Launch({"-hostTestMode", "serve"});
  EXPECT_EQ(child.mHost->GetState(), OstrelChildProcessHost::PROCESS_CONNECTED);
  std::vector<uint64_t> pid = Ask(child, Request(kHostPid), kHostReport);
  ASSERT_EQ(pid.size(), 1u);
  // The process id is compared from three sides: what the child says of itself, what the host
  // recorded and what the duplicated process handle refers to.
  EXPECT_EQ(int32_t(pid[0]), child.mHost->ChildPid());
  EXPECT_EQ(int32_t(pid[0]), base::GetProcessIdOf(child.mProcess));

  std::vector<std::string> args = Lines(WordsText(Ask(child, Request(kHostArguments), kHostReport)));
  char channelId[bqID::kBracedLength + 1];
  child.mHost->GetInitialChannelId().FormatBraced(channelId);
  std::string dir = IPC_CHILD_HOST_TEST_CHILD;
  // Turns the host directory of the test program into the Windows form that "-appDir" carries: a
  // program "/x/y/child" gives "/x/y", then "C:/x/y", then "C:\x\y" after the loop.
  dir = "C:" + dir.substr(0, dir.rfind('/'));
  for (char& c : dir) c = c == '/' ? '\\' : c;
  // The child leaves out its program name, so these are the arguments alone. The size must hold
  // before the list below reads args[4].
  ASSERT_EQ(args.size(), 14u);
  // The handle number after "-ipcHandle" differs from run to run, so args[4] is compared with
  // itself and only its place is checked. The last three entries are the ones the child reads by
  // position.
  const std::vector<std::string> expected = {
      "-contentproc", "-hostTestMode", "serve", "-ipcHandle", args[4],
      "-initialChannelId", channelId, "-parentPid", std::to_string(getpid()), "-appDir", dir, "-",
      std::to_string(child.mHost->GetChildID()), "roruriunittest"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()), expected);
  for (const std::string& arg : args) EXPECT_NE(arg, "-win32kLockedDown");
  EXPECT_TRUE(Ping(child, 7));
  EXPECT_EQ(Finish(child), 0u);
  std::lock_guard<std::mutex> guard(mRecords.mLock);
  EXPECT_EQ(mRecords.mTimes, 1);
  EXPECT_TRUE(mRecords.mFailures.empty());
}

// The browser's own program as the child: a scratch copy of dist whose "dependentlibs.list"
// names the engine's unit-test variant last, so that orlest runs the IPC unit-test child.
class UnitTestEngineTest : public ChildProcessHostTest {
 protected:
  void SetUp() override {
    // The check comes before the base SetUp, so a skipped test starts no threads and installs no
    // hooks.
    if (access(VORNIX_GTEST_ENGINE, R_OK) != 0 || access(VORNIX_DIST_DIR "/orlest", X_OK) != 0) {
      GTEST_SKIP() << "the unit-test engine is not built in this configuration";
    }
    ChildProcessHostTest::SetUp();
    // Made after the base SetUp, which points the program path at the plain test child; in the
    // other order that path would be the one left standing.
    MakeUnitTestDist("/tmp/ipc-gtest-dist-XXXXXX", &mDir);
    // A failed ASSERT inside a helper returns only from the helper, so the failure has to be
    // looked for here to stop SetUp.
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped. An empty mDir marks that case, in which the
    // base has nothing to take down.
    if (mDir.empty()) return;
    ChildProcessHostTest::TearDown();
    // Removed only after the base TearDown has waited for the children, which run from this
    // directory.
    EXPECT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }
  std::string mDir;
};

// The same requests as with the plain test child, now answered from within the engine. The second
// ping shows that the child keeps serving after its first echo.
TEST_F(UnitTestEngineTest, OrlestRunsTheConnectedUnitTestChild) {
  Launched& child = Launch();
  EXPECT_EQ(child.mHost->GetState(), OstrelChildProcessHost::PROCESS_CONNECTED);
  std::vector<uint64_t> pid = Ask(child, Request(kHostPid), kHostReport);
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(int32_t(pid[0]), child.mHost->ChildPid());
  EXPECT_TRUE(Ping(child, 21));
  EXPECT_TRUE(Ping(child, 22));
  EXPECT_EQ(Finish(child), 0u);
}

TEST_F(ChildProcessHostTest, AKilledOrSelfStoppedChildClosesItsChannelAndTheHostSeesItsExit) {
  Launched& killed = Launch();
  Launched& stopped = Launch();
  Launched& bystander = Launch();
  ASSERT_EQ(kill(pid_t(killed.mHost->ChildPid()), SIGKILL), 0);
  // Two things are awaited for each dead child: its end of the port closing, and the process
  // handle the host holds becoming signalled.
  EXPECT_TRUE(killed.mPort.WaitForPeerClosed());
  EXPECT_EQ(WaitForSingleObject(killed.mHost->ChildHandle(), 60000), DWORD(WAIT_OBJECT_0));
  ASSERT_TRUE(stopped.mPort.Send(Request(kHostStopSelf)));
  EXPECT_TRUE(stopped.mPort.WaitForPeerClosed());
  EXPECT_EQ(WaitForSingleObject(stopped.mHost->ChildHandle(), 60000), DWORD(WAIT_OBJECT_0));
  EXPECT_TRUE(Ping(bystander, 3));
  // Finish also works on a child that is already dead: the lost quit is ignored, the wait returns
  // at once and the code read is that of the kill or the abort, hence not 0. Only the bystander
  // leaves by the quit request.
  EXPECT_NE(Finish(killed), 0u);
  EXPECT_NE(Finish(stopped), 0u);
  EXPECT_EQ(Finish(bystander), 0u);
}

// A hello naming another process, or a message far above the largest accepted, is that child's
// fault: its channel fails and its host ends it through the handle of the spawn, while another
// child of the same parent goes on.
TEST_F(ChildProcessHostTest, AHostileChildEndsOnlyItself) {
  Launched& honest = Launch();
  // In "badpid" the child adds 100000 to its own process id, so process 4321 says hello as 104321.
  // In "oversized" the hello is right and the header after it announces a payload of 0x7FFFFFF0
  // bytes.
  for (const char* mode : {"badpid", "oversized"}) {
    SCOPED_TRACE(mode);
    auto* host = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
    // Launched without the Launch helper, which expects a connection; the "badpid" child never
    // gets one.
    ASSERT_TRUE(host->AsyncLaunch({"-hostTestMode", mode}));
    EXPECT_TRUE(host->AwaitProcessCreated());
    // After writing its bytes the child only pauses, so this wait can succeed only if something
    // else ends the process.
    EXPECT_EQ(WaitForSingleObject(host->ChildHandle(), 60000), DWORD(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(host->ChildHandle(), &code));
    EXPECT_EQ(code, 1u);  // ended by the host, not by itself
    // Checked for this mode alone: the "oversized" child sends a valid hello first, so its host
    // may well have reached the connected state.
    if (std::string(mode) == "badpid") {
      EXPECT_NE(host->GetState(), OstrelChildProcessHost::PROCESS_CONNECTED);
    }
    EXPECT_TRUE(Ping(honest, 11));
    // This host is not in mLaunched, so TearDown does not know of it and it must be given up here,
    // before the next mode starts.
    host->Destroy();
    RunOnIoThread([] {});
  }
}

TEST_F(ChildProcessHostTest, ADeletedHostEndsItsStillRunningChild) {
  Launched& child = Launch({"-hostTestMode", "linger"});
  // The lingering child answers a single ping and then stops reading. The pong thus proves that it
  // had connected, and from here on neither a quit request nor a closed port would make it leave.
  EXPECT_TRUE(Ping(child, 1));
  child.mPort = WaitedPort();
  child.mHost->Destroy();
  // Cleared so that Finish in TearDown does not destroy the host again; the process handle stays
  // set and is closed there.
  child.mHost = nullptr;
  ASSERT_EQ(WaitForSingleObject(child.mProcess, 60000), DWORD(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.mProcess, &code));
  EXPECT_EQ(code, 2u);  // the process watcher's forced end
}

TEST_F(ChildProcessHostTest, AFailedLaunchIsReportedAndRejectsTheHandlePromise) {
  winpal::SetProgramPath(std::string("/nonexistent/child-host-program"));
  auto* host = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
  // Accepting the launch says nothing about its outcome: AsyncLaunch returns true here, and the
  // missing program shows only in the two waits below.
  ASSERT_TRUE(host->AsyncLaunch());
  // Even without a time limit the wait comes back, because the launch error ends it as well as a
  // connection would.
  EXPECT_FALSE(host->WaitUntilConnected(0));
  EXPECT_FALSE(host->AwaitProcessCreated());
  EXPECT_EQ(host->GetState(), OstrelChildProcessHost::PROCESS_ERROR);
  std::mutex lock;
  std::condition_variable settled;
  std::optional<std::string> rejection;
  // The callbacks run on the I/O thread, so the result is handed over under a lock. The locals
  // they capture by reference stay alive because the test waits below for the rejection.
  host->GetHandlePromise()->Then(
      IpcIoThread::Get()->GetEventTarget(), __func__, [](HANDLE) {},
      [&](base::LaunchError aError) {
        std::lock_guard<std::mutex> guard(lock);
        rejection = aError.mFunction;
        settled.notify_one();
      });
  {
    std::unique_lock<std::mutex> guard(lock);
    settled.wait(guard, [&] { return rejection.has_value(); });
  }
  EXPECT_EQ(*rejection, "CreateProcess");
  host->Destroy();
  RunOnIoThread([] {});
  std::lock_guard<std::mutex> guard(mRecords.mLock);
  EXPECT_EQ(mRecords.mFailures, std::vector<std::string>{"roruriunittest"});
  ASSERT_EQ(mRecords.mKeys.size(), 1u);
  // rfind with position 0 is a prefix test. The error number after "0x" is left open, and only the
  // function name before it and the type name after it are fixed.
  EXPECT_EQ(mRecords.mKeys[0].rfind("CreateProcess,0x", 0), 0u);
  EXPECT_NE(mRecords.mKeys[0].find(",roruriunittest"), std::string::npos);
}

TEST_F(ChildProcessHostTest, DestroyBeforeLaunchRejectsWithDestroyEarly) {
  auto* host = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
  // There is no promise to ask for until a launch has been started.
  EXPECT_EQ(host->GetHandlePromise(), nullptr);
  std::set<OstrelChildProcessHost*> live;
  OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost* aHost) { live.insert(aHost); });
  EXPECT_EQ(live.count(host), 1u);
  host->Destroy();
  // Destroy takes the host off the list at once, without waiting for the I/O thread. From here
  // host may already be deleted, so it serves only as an address to look up and must not be
  // dereferenced.
  live.clear();
  OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost* aHost) { live.insert(aHost); });
  EXPECT_EQ(live.count(host), 0u);
  RunOnIoThread([] {});
  std::lock_guard<std::mutex> guard(mRecords.mLock);
  EXPECT_EQ(mRecords.mTimes, 0);
}

TEST_F(ChildProcessHostTest, ALaunchAfterThreadShutdownMakesANewLaunchThread) {
  Launched& first = Launch();
  // Holding a reference keeps the old thread object alive past its shutdown. Without it a new
  // thread could be allocated at the same address, and the comparison at the end would fail for no
  // good reason.
  RefPtr<bqIThread> before = ChildProcessLauncher::GetLaunchThread();
  EXPECT_EQ(detail_launcher::ObserveShutdownThreads("kelcom-shutdown-threads"), BQ_OK);
  // The child does not end with the thread that spawned it.
  EXPECT_TRUE(Ping(first, 4));
  EXPECT_EQ(Finish(first), 0u);
  // A negative time-out waits without limit, as 0 does.
  Launched& second = Launch({}, -1);
  EXPECT_TRUE(Ping(second, 5));
  RefPtr<bqIThread> after = ChildProcessLauncher::GetLaunchThread();
  EXPECT_NE(before.get(), after.get());
}

TEST_F(ChildProcessHostTest, HostsMadeOnSeveralThreadsGetDistinctChildIds) {
  constexpr int kThreads = 8, kPerThread = 16;
  std::mutex lock;
  std::vector<OstrelChildProcessHost*> hosts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // The host is made before the lock is taken, so the constructors really run side by side
        // and compete for ids; only the push into the shared vector is serialized.
        auto* host = new OstrelChildProcessHost(PROCESS_TYPE_RORURIUNITTEST);
        std::lock_guard<std::mutex> guard(lock);
        hosts.push_back(host);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int32_t> ids;
  for (OstrelChildProcessHost* host : hosts) {
    EXPECT_GT(host->GetChildID(), 0);
    ids.insert(host->GetChildID());
    host->Destroy();
  }
  // The set drops duplicates, so the sizes match only if all 8 * 16 = 128 ids differ.
  EXPECT_EQ(ids.size(), hosts.size());
  RunOnIoThread([] {});
}

TEST(ChildLaunchRules, FailureKeysAreCutTo72Characters) {
  // "roruriunittest" (14) and ",0x0," (5) leave the function name the rest.
  const struct {
    size_t mFunctionLength;
    size_t mKeyLength;
  } cases[] = {{10, 29}, {53, 72}, {54, 72}, {80, 72}};
  // With 19 characters taken by the code and the type, 10 gives 29 and 53 gives exactly 72. A name
  // of 54 would make 73 and one of 80 would make 99, and both come out as 72.
  for (const auto& c : cases) {
    std::string function(c.mFunctionLength, 'f');
    std::string key = OstrelChildProcessHost::LaunchFailureKey(
        base::LaunchError{function.c_str(), 0}, PROCESS_TYPE_RORURIUNITTEST);
    EXPECT_EQ(key.size(), c.mKeyLength) << c.mFunctionLength;
    EXPECT_EQ(key.substr(0, 8), std::string(8, 'f'));
  }
  // The code is written in hexadecimal, and the content type appears in the key as "tab".
  EXPECT_EQ(OstrelChildProcessHost::LaunchFailureKey(base::LaunchError{"DoLaunch", 0x80070005},
                                                     PROCESS_TYPE_CONTENT),
            "DoLaunch,0x80070005,tab");
}

TEST(ChildLaunchRules, TheSeparateProgramIsChosenByTypeAndSwitch) {
  // The rows show two rules. Without the same-program mode a separate program is used, even when
  // mAlwaysParent is set. With it, content and the unit-test type share the parent's program, and
  // the other types listed do so only if mAlwaysParent is set.
  const struct {
    int32_t mType;
    bool mSameMode;
    bool mAlwaysParent;
    bool mSeparate;
  } cases[] = {
      {PROCESS_TYPE_CONTENT, true, false, false},   {PROCESS_TYPE_RORURIUNITTEST, true, false, false},
      {PROCESS_TYPE_QMPLUGIN, true, false, true},   {1, true, false, true},
      {9, true, false, true},                       {12, true, false, true},
      {PROCESS_TYPE_QMPLUGIN, true, true, false},   {PROCESS_TYPE_CONTENT, false, false, true},
      {PROCESS_TYPE_UTILITY, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChildNeedsSeparateExecutable(c.mType, c.mSameMode, c.mAlwaysParent), c.mSeparate)
        << c.mType << " " << c.mSameMode << " " << c.mAlwaysParent;
  }
}

TEST(ChildLaunchRules, WithSeparateChildProcessEveryTypeRunsChildhost) {
  winpal::SetProgramPath(std::string("/opt/b/orlest"));
  setenv("HLV_SEPARATE_CHILD_PROCESS", "", 1);
  // The parent's program supplies only the directory: "/opt/b/orlest" becomes "C:\opt\b" with
  // "Childhost" as the file name. The return value tells that a separate program was chosen.
  for (int32_t type : {2, 3, 5, 6, 7, 8, 11}) {
    std::u16string path;
    EXPECT_TRUE(ChildProcessLauncher::ChooseChildProgram(&path, type));
    EXPECT_EQ(path, u"C:\\opt\\b\\Childhost");
  }
  // Unset before the last check, where a content child must again get the parent's own program and
  // a result of false.
  unsetenv("HLV_SEPARATE_CHILD_PROCESS");
  std::u16string path;
  EXPECT_FALSE(ChildProcessLauncher::ChooseChildProgram(&path, PROCESS_TYPE_CONTENT));
  EXPECT_EQ(path, u"C:\\opt\\b\\orlest");
  // The program path is shared by the whole process and no fixture restores it here, so the test
  // resets it by hand.
  winpal::SetProgramPath(std::nullopt);
}

}  // namespace
}  // namespace halvane::ipc::test

namespace halvane::ipc::test {
namespace {

// What the crash neighbours were asked.
struct CrashRecords {
  std::mutex mLock;
  std::vector<std::string> mCrashLabels;
  int mServiceCalls = 0;
  int mDeletions = 0;
  std::vector<std::u16string> mExtraFiles;
};
// Works as sRecords does, for the crash hooks: set before they are installed and cleared after
// they are removed.
CrashRecords* sCrashes = nullptr;

// Puts a second layer of hooks over the launch recorders. SetUp copies the hooks the base has just
// installed, so launches are still recorded, and TearDown removes this layer before the base
// removes its own; the overrides have to end in the reverse order of their start.
class ChildCrashReportTest : public ChildProcessHostTest {
 protected:
  void SetUp() override {
    ChildProcessHostTest::SetUp();
    sCrashes = &mCrashes;
    ChildProcessHooks hooks = GetChildProcessHooks();
    hooks.addChildCrash = [](const char* aLabel) {
      std::lock_guard<std::mutex> guard(sCrashes->mLock);
      sCrashes->mCrashLabels.push_back(aLabel);
    };
    hooks.crashServiceAddCrash = [](int32_t, int32_t, const std::u16string&) {
      std::lock_guard<std::mutex> guard(sCrashes->mLock);
      ++sCrashes->mServiceCalls;
      return true;
    };
    hooks.deleteDumpFiles = [](const std::u16string&) {
      std::lock_guard<std::mutex> guard(sCrashes->mLock);
      ++sCrashes->mDeletions;
    };
    hooks.writeExtraFile = [](const std::u16string& aId, const std::vector<std::string>&) {
      std::lock_guard<std::mutex> guard(sCrashes->mLock);
      sCrashes->mExtraFiles.push_back(aId);
    };
    mCrashHooks.emplace(ChildProcessSeam(), hooks);
  }
  void TearDown() override {
    mCrashHooks.reset();
    sCrashes = nullptr;
    ChildProcessHostTest::TearDown();
  }

  CrashRecords mCrashes;
  std::optional<AutoSeamOverride<ChildProcessHooks>> mCrashHooks;
};

// A child that dies leaves no minidump on this host: no report, no crash service, and deleting
// the report of a holder never finalized touches nothing.
TEST_F(ChildCrashReportTest, AKilledChildLeavesNoReport) {
  Launched& child = Launch();
  ChildCrashHolder holder(PROCESS_TYPE_RORURIUNITTEST, child.mHost->GetChildID(),
                          ChildCrashAgent::CurrentThreadId());
  ASSERT_EQ(kill(pid_t(child.mHost->ChildPid()), SIGKILL), 0);
  // Waits until the child is really gone, so that the missing report below is not just a matter of
  // asking too early.
  EXPECT_TRUE(child.mPort.WaitForPeerClosed());
  EXPECT_FALSE(holder.GenerateCrashReport());
  EXPECT_FALSE(holder.IsFinalized());
  holder.DeleteCrashReport();
  std::lock_guard<std::mutex> guard(mCrashes.mLock);
  EXPECT_EQ(mCrashes.mServiceCalls, 0);
  EXPECT_EQ(mCrashes.mDeletions, 0);
  EXPECT_TRUE(mCrashes.mCrashLabels.empty());
}

TEST_F(ChildCrashReportTest, CrashesAreCountedByTypeAndOnlyOthersReachTheCrashService) {
  const struct {
    int32_t mType;
    const char* mLabel;
    bool mService;
  } cases[] = {
      {PROCESS_TYPE_RORURIUNITTEST, "roruriunittest", false},
      {PROCESS_TYPE_DEFAULT, "default", false},
      {PROCESS_TYPE_CONTENT, "tab", true},
      {PROCESS_TYPE_UTILITY, "utility", true},
      {9, "", true},
  };
  for (const auto& c : cases) {
    {
      // The lock is confined to this block because the recording hooks take the same mutex during
      // NotifyCrashService; holding it across the call would deadlock.
      std::lock_guard<std::mutex> guard(mCrashes.mLock);
      mCrashes.mCrashLabels.clear();
      mCrashes.mServiceCalls = 0;
    }
    ChildCrashHolder::NotifyCrashService(c.mType, 0, u"dump");
    std::lock_guard<std::mutex> guard(mCrashes.mLock);
    // Every type is counted under its label exactly once, while the unit-test and default types
    // stop there and are not passed to the crash service.
    EXPECT_EQ(mCrashes.mCrashLabels, std::vector<std::string>{c.mLabel}) << c.mType;
    EXPECT_EQ(mCrashes.mServiceCalls, c.mService ? 1 : 0) << c.mType;
  }
}

TEST_F(ChildCrashReportTest, NotifyingFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> returned{false};
  // A plain bool is enough: the background thread writes it before setting the atomic flag, and
  // the main thread reads it only after the join.
  bool recordedBeforeReturn = false;
  std::thread background([&] {
    ChildCrashHolder::NotifyCrashService(PROCESS_TYPE_RORURIUNITTEST, 0, u"dump");
    std::lock_guard<std::mutex> guard(mCrashes.mLock);
    recordedBeforeReturn = mCrashes.mCrashLabels.size() == 1;
    returned = true;
    // Wakes the main thread, which waits for its next event.
    (void)DispatchToMainThread(NewRunnableFunction("wake", [] {}));
  });
  // The main thread has to turn its loop here, since the other thread's call does not return until
  // the main thread has done the recording. Joining first would leave both waiting for each other.
  EXPECT_TRUE(SpinEventLoopUntil("crash notification", [&] { return returned.load(); }));
  background.join();
  EXPECT_TRUE(recordedBeforeReturn);
}

TEST_F(ChildCrashReportTest, AReportWithADumpIsFinalizedWithTypeAndStartTime) {
  // A third layer for this test only, copied from the current hooks so that the recorders stay in
  // force. Its guard is local and ends before TearDown removes the layer beneath.
  ChildProcessHooks hooks = GetChildProcessHooks();
  hooks.takeChildMinidump = [](uint32_t, std::u16string* aPath, std::vector<std::string>* aTable) {
    *aPath = u"C:\\dumps\\0a1b-2c3d.dmp";
    aTable->assign(kChildAnnotationCount, std::string());
    (*aTable)[7] = "from the child";
    return true;
  };
  AutoSeamOverride<ChildProcessHooks> guard(ChildProcessSeam(), hooks);
  ChildCrashHolder holder(PROCESS_TYPE_CONTENT, 4, 77);
  // Entry 7 is set on both sides and the child's value wins. The child fills in nothing for entry
  // 8, so the parent's true remains, stored as "1".
  holder.AddAnnotation(7, std::string("parent's"));
  holder.AddAnnotation(8, true);
  ASSERT_TRUE(holder.GenerateCrashReport());
  // The id is the dump's file name without directory and extension: "C:\dumps\0a1b-2c3d.dmp" gives
  // "0a1b-2c3d", and the extra file is written under the same id.
  EXPECT_EQ(holder.DumpId(), u"0a1b-2c3d");
  EXPECT_TRUE(holder.IsFinalized());
  EXPECT_EQ(holder.Annotation(7), "from the child");
  EXPECT_EQ(holder.Annotation(8), "1");
  // The annotation names the type "content", whereas crash counts and launch failure keys call the
  // same type "tab".
  EXPECT_EQ(holder.Annotation(kProcessTypeAnnotation), "content");
  EXPECT_EQ(holder.Annotation(kStartupTimeAnnotation), std::to_string(holder.StartTime()));
  // This holder is finalized, so the deletion reaches the hook. The records are locked only after
  // the call, because the hook needs that lock.
  holder.DeleteCrashReport();
  std::lock_guard<std::mutex> records(mCrashes.mLock);
  EXPECT_EQ(mCrashes.mExtraFiles, std::vector<std::u16string>{u"0a1b-2c3d"});
  EXPECT_EQ(mCrashes.mServiceCalls, 1);
  EXPECT_EQ(mCrashes.mDeletions, 1);
}

TEST(ChildCrashAgent, TheSingletonLivesFromInitToDestroy) {
  // Holds only if nothing that ran earlier in this process left a singleton behind.
  EXPECT_FALSE(ChildCrashAgent::HasSingleton());
  ChildCrashAgent::InitSingleton();
  ChildCrashAgent::InitSingleton();  // replaces the first
  EXPECT_TRUE(ChildCrashAgent::HasSingleton());
  ChildCrashAgent::DestroySingleton();
  EXPECT_FALSE(ChildCrashAgent::HasSingleton());
}

}  // namespace
}  // namespace halvane::ipc::test

namespace halvane::ipc::test {
namespace {

// A launcher's command line and environment, built without launching: the host only supplies
// the type and the ids.
class LauncherBuild {
 public:
  // The host is a raw pointer that the destructor gives up through Destroy, while the launcher is
  // reference counted and built over that host, so it is let go first. "-owner x" stands for a
  // caller's own options and turns up again in the expected command line.
  explicit LauncherBuild(int32_t aType) : mHost(new OstrelChildProcessHost(aType)) {
    mLauncher = new ChildProcessLauncher(mHost, ChildArgs{{"-owner", "x"}, {}});
  }
  ~LauncherBuild() {
    mLauncher = nullptr;
    // Never launched: the host is deleted once its "DestroyEarly" promise settles, which needs
    // the I/O thread; without one it is left to the process's end.
    if (IpcIoThread::Get()) mHost->Destroy();
  }
  ChildProcessLauncher& operator*() { return *mLauncher; }
  ChildProcessLauncher* operator->() { return mLauncher.get(); }
  OstrelChildProcessHost* Host() { return mHost; }

 private:
  OstrelChildProcessHost* mHost;
  RefPtr<ChildProcessLauncher> mLauncher;
};

TEST(ChildLaunchRules, ChildLogNamesAreAbsoluteAndPerChild) {
  LauncherBuild build(PROCESS_TYPE_RORURIUNITTEST);
  const std::string id = std::to_string(build.Host()->GetChildID());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // With child id 5, "/logs/run.hlv_log" loses its suffix and becomes "/logs/run.child-5", while
  // any other ending is kept, as in "/logs/run.txt.child-5". A relative name is put under the
  // current directory.
  const struct {
    const char* mGiven;
    std::string mExpected;
  } cases[] = {
      {"/logs/run.hlv_log", "/logs/run.child-" + id},
      {"/logs/run.txt", "/logs/run.txt.child-" + id},
      {"/logs/run", "/logs/run.child-" + id},
      {"rel/run.hlv_log", std::string(cwd) + "/rel/run.child-" + id},
  };
  for (const auto& c : cases) {
    std::string name;
    build->MakeChildLogName(c.mGiven, &name);
    EXPECT_EQ(name, c.mExpected) << c.mGiven;
  }
}

TEST(ChildLaunchRules, TheEnvironmentAndCommandLineOfALaunch) {
  setenv("MALLOC_OPTIONS", "J", 1);
  setenv("HLV_LOG_FILE", "/logs/parent.hlv_log", 1);
  setenv("KERNTIME_LOG_MODULES_CHILD", "net:5", 1);
  winpal::SetProgramPath(std::string("/opt/b/orlest"));
  // mMalloc tells whether the child gets MALLOC_OPTIONS. The content child's value is the parent's
  // "J" with "r" added, "Jr"; for the other two types the variable is absent although the parent
  // has it, which the check below writes as "-".
  const struct {
    int32_t mType;
    bool mMalloc;
  } cases[] = {{PROCESS_TYPE_CONTENT, true}, {PROCESS_TYPE_RORURIUNITTEST, false},
               {PROCESS_TYPE_VR, false}};
  for (const auto& c : cases) {
    LauncherBuild build(c.mType);
    // The optional carries an error, so having no value means that the command line was built.
    ASSERT_FALSE(build->BuildChildCommandLine().has_value()) << c.mType;
    const base::EnvironmentMap& env = build->GetLaunchOptions().mEnvironment;
    EXPECT_EQ(env.count(u"MALLOC_OPTIONS") ? env.at(u"MALLOC_OPTIONS") : u"-", c.mMalloc ? u"Jr" : u"-");
    EXPECT_EQ(env.at(u"HLV_LOG_FILE"),
              u"/logs/parent.child-" + winpal::HostToUtf16(std::to_string(build.Host()->GetChildID())));
    // The parent's variable for children reaches the child under the plain name, without "_CHILD".
    EXPECT_EQ(env.at(u"KERNTIME_LOG_MODULES"), u"net:5");
    EXPECT_FALSE(build->UsesSandbox());
    int count = 0;
    // The finished string is split again by the system's own rules, so the comparison covers
    // quoting as well as content. The array is one allocation, released with LocalFree once the
    // strings have been copied.
    LPWSTR* split =
        CommandLineToArgvW(build->GetCommandLine()->GetCommandLineString().c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::u16string> args(split, split + count);
    LocalFree(split);
    const std::u16string id = winpal::HostToUtf16(std::to_string(build.Host()->GetChildID()));
    // Nothing has been launched, so there is no "-ipcHandle" yet; in a running child it stands
    // just before "-initialChannelId". The channel id is new each time and is compared with
    // itself, with a size check so that a short list fails the test instead of being read past its
    // end.
    const std::vector<std::u16string> expected = {
        u"C:\\opt\\b\\orlest", u"-contentproc", u"-owner", u"x", u"-initialChannelId",
        args.size() > 5 ? args[5] : u"", u"-parentPid", winpal::HostToUtf16(std::to_string(getpid())),
        u"-appDir", u"C:\\opt\\b", u"-", id, winpal::HostToUtf16(ProcessTypeName(c.mType))};
    EXPECT_EQ(args, expected);
  }
  unsetenv("MALLOC_OPTIONS");
  setenv("HLV_LOG_FILE", "", 1);
  unsetenv("HLV_LOG_FILE");
  unsetenv("KERNTIME_LOG_MODULES_CHILD");
  {
    // Without the parent's own value the content child gets "r" alone.
    LauncherBuild build(PROCESS_TYPE_CONTENT);
    ASSERT_FALSE(build->BuildChildCommandLine().has_value());
    EXPECT_EQ(build->GetLaunchOptions().mEnvironment.at(u"MALLOC_OPTIONS"), u"r");
    // A log file name is derived only from the parent's own; without one the child gets no such
    // variable.
    EXPECT_EQ(build->GetLaunchOptions().mEnvironment.count(u"HLV_LOG_FILE"), 0u);
  }
  winpal::SetProgramPath(std::nullopt);
}

// EXPECT_DEATH runs the block in a process of its own, so the stop does not end the test program.
// The expected message is a regular expression, hence the escaped parentheses.
TEST(ChildLaunchRulesDeathTest, AForkServerLaunchStops) {
  EXPECT_DEATH(
      {
        LauncherBuild build(PROCESS_TYPE_FORKSERVER);
        (void)build->BuildChildCommandLine();
      },
      "HLV_CRASH\\(Bad process type in OstrelChildProcessHost\\)");
}

}  // namespace
}  // namespace halvane::ipc::test
