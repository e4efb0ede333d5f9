// Processes: command-line quoting, blocking and watched runs with their exit values, and the
// observer notification on the main thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqProcess.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::io::testing {
namespace {

TEST(ProcessCommandLineTest, QuotesAsTheWindowsRuntimeSplits) {
  struct Row {
    std::vector<const char*> mArgs;
    const char16_t* mLine;
  } rows[] = {
      {{"a b"}, u"\"a b\""},
      {{"say\"hi"}, u"say\\\"hi"},
      {{"x\\\"y"}, u"x\\\\\\\"y"},
      {{"dir\\"}, u"dir\\"},
      {{"my dir\\"}, u"\"my dir\\\\\""},
      {{""}, u"\"\""},
      {{"one", "two", "tab\there"}, u"one two \"tab\there\""},
      {{"a\\\\b"}, u"a\\\\b"},
  };
  for (Row& row : rows) {
    // BuildCommandLine receives no count and finds the end of the list by this null pointer. The
    // rows are not const because it is added here.
    row.mArgs.push_back(nullptr);
    bqString line;
    EXPECT_EQ(bqProcess::BuildCommandLine(row.mArgs.data(), line, 65001), 0);
    EXPECT_TRUE(line.EqualsString(U(row.mLine))) << Narrow(line) << " for " << row.mArgs[0];
  }
  const char* none[] = {nullptr};
  // Starts with old text to show that the output is replaced, not extended, even when there are no
  // arguments.
  bqString line(u"old");
  EXPECT_EQ(bqProcess::BuildCommandLine(none, line, 0), 0);
  EXPECT_TRUE(line.IsEmpty());
}

// Records what it was told.
class RecordingObserver final : public bqIObserver, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    // Only the last subject is kept, while topics pile up, so the tests can count notices as well
    // as read them.
    mSubject = aSubject;
    mTopics.push_back(aTopic);
    return BQ_OK;
  }
  bqCOMPtr<bqISupports> mSubject;
  std::vector<std::string> mTopics;

 private:
  // Private, so that an observer can only be destroyed by releasing its last reference; it must
  // live on the heap.
  ~RecordingObserver() = default;
};

// The weak-reference interface has to be listed here, or a query for it would fail and the process
// could not hold this observer weakly.
BQ_IMPL_ISUPPORTS(RecordingObserver, bqIObserver, bqISupportsWeakReference)

class ProcessTest : public ScratchTest {
 public:
  void SetUp() override {
    ScratchTest::SetUp();
    halvane::LogModuleManager::Init(0, nullptr);
    // The notices arrive as main-thread events and the tests process those events themselves, so
    // the test's own thread has to count as the main one.
    halvane::MarkCurrentThreadAsMain();
    std::u16string helper = winpal::HostPathToWindows(IO_EXIT_HELPER);
    ASSERT_EQ(BQ_NewLocalFile(bqString(helper.data(), helper.size()), getter_AddRefs(mHelper)),
              BQ_OK);
    mProcess = new bqProcess();
    ASSERT_EQ(mProcess->Init(mHelper), BQ_OK);
  }
  void TearDown() override {
    // Events still queued are run first, while the process object exists and this thread still
    // counts as main.
    halvane::ProcessPendingMainThreadEvents();
    mProcess = nullptr;
    halvane::detail::UnmarkCurrentThreadAsMain();
    ScratchTest::TearDown();
  }
  // Runs main-thread events until the watcher has reported.
  void WaitUntilEnded() {
    // The end of a run becomes visible through a main-thread event, so sleeping alone would wait
    // in vain; each round runs the events first. With 2000 rounds of 5 ms the limit is at least
    // ten seconds.
    bool running = true;
    for (int i = 0; i < 2000 && running; ++i) {
      halvane::ProcessPendingMainThreadEvents();
      EXPECT_EQ(mProcess->GetIsRunning(&running), BQ_OK);
      if (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // A fatal failure here leaves only this helper; the calling test goes on with its next line.
    ASSERT_FALSE(running);
  }

  bqCOMPtr<bqIFile> mHelper;
  RefPtr<bqProcess> mProcess;
};

TEST_F(ProcessTest, BlockingRunsReportTheExitValue) {
  // The same process object serves both ways of launching, which also shows that it can be run
  // again after a blocking run.
  for (bool noShell : {true, false}) {
    EXPECT_EQ(mProcess->SetNoShell(noShell), BQ_OK);
    const char* zero[] = {"0"};
    EXPECT_EQ(mProcess->Run(true, zero, 1), BQ_OK);
    // A value the helper is never asked for, so an output left unwritten cannot pass for exit code
    // 0.
    int32_t exit = -5;
    EXPECT_EQ(mProcess->GetExitValue(&exit), BQ_OK);
    EXPECT_EQ(exit, 0);
    const char* seven[] = {"7"};
    EXPECT_EQ(mProcess->Run(true, seven, 1), BQ_OK);
    EXPECT_EQ(mProcess->GetExitValue(&exit), BQ_OK);
    EXPECT_EQ(exit, 7);
    int32_t pid;
    EXPECT_EQ(mProcess->GetPid(&pid), BQ_ERROR_FAILURE) << "no watcher after a blocking run";
  }
}

TEST_F(ProcessTest, ArgumentsArriveIntactThroughTheCommandLine) {
  EXPECT_EQ(mProcess->SetNoShell(true), BQ_OK);
  const std::string out = Host("args.txt");
  // The first entry selects the helper's echo mode and the second names the file it writes; only
  // the remaining five appear in the output. The null is a placeholder that must be filled in
  // before the run.
  const char16_t* args[] = {u"echo-args", nullptr, u"with space",   u"quote\"d",
                            u"trail\\",   u"",     u"\u00e9t\u00e9"};
  // Copies byte by byte, which gives the right text only for an ASCII scratch path. The string
  // must outlive the run, since args merely points into it.
  std::u16string outWide(out.begin(), out.end());
  args[1] = outWide.c_str();
  EXPECT_EQ(mProcess->Runw(true, args, 7), BQ_OK);
  // One line per argument: the empty one survives as a blank line, and the accented one arrives as
  // UTF-8.
  EXPECT_EQ(Read("args.txt"), "with space\nquote\"d\ntrail\\\n\n\xc3\xa9t\xc3\xa9\n");
}

TEST_F(ProcessTest, WatchedRunsTellTheObserverOnTheMainThread) {
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  const char* three[] = {"3"};
  ASSERT_EQ(mProcess->RunAsync(three, 1, observer, false), BQ_OK);
  bool running = false;
  // No main-thread events have run since the start, so the process still counts as running even if
  // the child has already exited.
  EXPECT_EQ(mProcess->GetIsRunning(&running), BQ_OK);
  EXPECT_TRUE(running);
  EXPECT_EQ(mProcess->RunAsync(three, 1, observer, false), BQ_ERROR_ALREADY_INITIALIZED);
  WaitUntilEnded();
  // A nonzero exit code is reported as "process-failed" and zero as "process-finished". Exactly
  // one topic also shows that the refused second start sent no notice.
  ASSERT_EQ(observer->mTopics, (std::vector<std::string>{"process-failed"}));
  // The cast selects the interface whose address is passed as the subject.
  EXPECT_EQ(observer->mSubject.get(), static_cast<bqIProcess*>(mProcess.get()));
  int32_t exit = 0;
  EXPECT_EQ(mProcess->GetExitValue(&exit), BQ_OK);
  EXPECT_EQ(exit, 3);

  const char* zero[] = {"0"};
  // With true as the last argument the observer is held weakly; it is still told here because the
  // local pointer keeps it alive.
  ASSERT_EQ(mProcess->RunAsync(zero, 1, observer, true), BQ_OK);
  WaitUntilEnded();
  EXPECT_EQ(observer->mTopics.back(), "process-finished");
}

TEST_F(ProcessTest, AWeakObserverThatIsGoneIsNotTold) {
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  const char* zero[] = {"0"};
  ASSERT_EQ(mProcess->RunAsync(zero, 1, observer, true), BQ_OK);
  // Drops the last strong reference before any event runs, so the notice has no receiver. The exit
  // value must be recorded all the same.
  observer = nullptr;
  WaitUntilEnded();
  int32_t exit = -1;
  EXPECT_EQ(mProcess->GetExitValue(&exit), BQ_OK);
  EXPECT_EQ(exit, 0);
}

TEST_F(ProcessTest, ShutdownLetsTheWatcherGoAndNobodyIsTold) {
  // The child outlives the shutdown: the watcher is still waiting for it when it is let go, and
  // must free itself once the child ends (a leak checker sees a watcher nobody released).
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  const char* sleepArg[] = {"sleep"};
  ASSERT_EQ(mProcess->RunAsync(sleepArg, 1, observer, false), BQ_OK);
  int32_t pid = -1;
  // The pid is fetched before the shutdown because GetPid and Kill depend on the watcher. The
  // check must stop the test on failure: with pid still -1, the later kill would signal every
  // process it is permitted to reach.
  ASSERT_EQ(mProcess->GetPid(&pid), BQ_OK);
  bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  bool running = true;
  EXPECT_EQ(mProcess->GetIsRunning(&running), BQ_OK);
  EXPECT_FALSE(running);
  EXPECT_EQ(mProcess->Kill(), BQ_ERROR_FAILURE) << "a watcher let go is no longer ours to kill";
  const char* zero[] = {"0"};
  EXPECT_EQ(mProcess->RunAsync(zero, 1, observer, false), BQ_ERROR_ALREADY_INITIALIZED)
      << "the old watcher still waits for its process";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Waiting comes before running the events, so a notice posted by the watcher would already be
  // queued and the empty topic list really proves silence.
  mProcess->WaitForWatcherForTesting();
  halvane::ProcessPendingMainThreadEvents();
  EXPECT_TRUE(observer->mTopics.empty());

  // The next run starts cleanly once the old watcher has gone, and is reported again.
  ASSERT_EQ(mProcess->RunAsync(zero, 1, observer, false), BQ_OK);
  WaitUntilEnded();
  EXPECT_EQ(observer->mTopics, (std::vector<std::string>{"process-finished"}));
}

TEST_F(ProcessTest, KillEndsAWatchedProcess) {
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  const char* sleepArg[] = {"sleep"};
  ASSERT_EQ(mProcess->RunAsync(sleepArg, 1, observer, false), BQ_OK);
  int32_t pid = -1;
  EXPECT_EQ(mProcess->GetPid(&pid), BQ_OK);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(mProcess->Kill(), BQ_OK);
  bool running = true;
  // Kill clears the running state at once, before the watcher has reported. WaitUntilEnded would
  // therefore return too early, and the loop below waits for the topic instead.
  EXPECT_EQ(mProcess->GetIsRunning(&running), BQ_OK);
  EXPECT_FALSE(running);
  // The watcher thread posts the notice once it sees the process go.
  for (int i = 0; i < 2000 && observer->mTopics.empty(); ++i) {
    halvane::ProcessPendingMainThreadEvents();
    if (observer->mTopics.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int32_t exit = -1;
  EXPECT_EQ(mProcess->GetExitValue(&exit), BQ_OK);
  EXPECT_EQ(exit, 0) << "the code given to TerminateProcess";
  EXPECT_EQ(observer->mTopics, (std::vector<std::string>{"process-finished"}));
  EXPECT_EQ(mProcess->Kill(), BQ_ERROR_FAILURE);
}

TEST_F(ProcessTest, KillAndMisuse) {
  EXPECT_EQ(mProcess->Kill(), BQ_ERROR_FAILURE);
  // SetUp has already initialised this process, and a second Init is refused even with the same
  // file.
  EXPECT_EQ(mProcess->Init(mHelper), BQ_ERROR_ALREADY_INITIALIZED);
  RefPtr<bqProcess> fresh = new bqProcess();
  const char* none[] = {"0"};
  EXPECT_EQ(fresh->Run(true, none, 1), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(fresh->Init(nullptr), BQ_ERROR_INVALID_ARG);
  bqCOMPtr<bqIFile> dir = File();
  EXPECT_EQ(fresh->Init(dir), BQ_ERROR_FAILURE);

  // A missing program fails to start.
  bqCOMPtr<bqIFile> gone = File("gone");
  // The file has to exist while Init runs and is removed only afterwards, so the failure comes
  // from the launch and not from Init.
  Write("gone", "");
  RefPtr<bqProcess> broken = new bqProcess();
  ASSERT_EQ(broken->Init(gone), BQ_OK);
  unlink(Host("gone").c_str());
  EXPECT_EQ(broken->SetNoShell(true), BQ_OK);
  EXPECT_EQ(broken->Run(true, none, 1), BQ_ERROR_FILE_EXECUTION_FAILED);
}

}  // namespace
}  // namespace halvane::io::testing
