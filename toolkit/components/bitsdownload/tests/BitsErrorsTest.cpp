/*
 * Checks how a failure gets from a BitsTaskError to a callback method or to the log, how a
 * ThreadBoundRef acts away from its own thread, and how a job outlives the process that made it.
 * The error tests call the dispatch functions directly, or cancel without a callback, and then
 * read what the callback or the log file recorded. The last two tests are a pair: the parent
 * starts this same binary again as a child, the child leaves a running job and writes its ID to a
 * file, and the parent attaches to the job by that ID.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "toolkit/components/bitsdownload/tests/BitsTestServer.h"
#include "toolkit/components/bitsdownload/tests/BitsTestSupport.h"

// POSIX leaves this declaration to the program. posix_spawn gets it below, which is how the
// variables set with setenv reach the child.
extern char** environ;

namespace halvane::bits::testing {
namespace {

using halvane::testing::RunEventsUntil;

// Each row pairs an error with the kind of callback method that has to receive it and the numbers
// it has to receive. Several numbers are plain literals, so renumbering the interface constants
// and the enums together would still fail here.
TEST(BitsTaskErrorTest, FailuresReachTheMethodOfTheirCode) {
  struct Case {
    BitsTaskError mError;
    const char* mCodeKind;
    uint32_t mType, mAction, mStage;
    // Wide enough to keep both kinds of code apart: an HRESULT is sign-extended, so 0x80070005
    // arrives negative, while a bqresult goes through uint32_t and is not. Rows with a text or
    // without a code expect 0.
    int64_t mCode;
  } cases[] = {
      {{ErrorType::FailedToAddFileToJob, ErrorAction::StartDownload, ErrorStage::BitsClient,
        ErrorCode::Hr(int32_t(0x80070005))},
       "hresult", bqIBits::ERROR_TYPE_FAILED_TO_ADD_FILE_TO_JOB,
       bqIBits::ERROR_ACTION_START_DOWNLOAD, bqIBits::ERROR_STAGE_BITS_CLIENT, int32_t(0x80070005)},
      {{ErrorType::FailedToConnectToBcm, ErrorAction::Cancel, ErrorStage::BitsClient,
        ErrorCode::Hr(-1)},
       "hresult", 49, bqIBits::ERROR_ACTION_CANCEL, 5, -1},
      {{ErrorType::FailedToStartThread, ErrorAction::SetNoProgressTimeout, ErrorStage::Pretask,
        ErrorCode::Bq(BQ_ERROR_OUT_OF_MEMORY)},
       "bqresult", 36, 11, 2, int64_t(uint32_t(BQ_ERROR_OUT_OF_MEMORY))},
      {{ErrorType::BitsStateUnexpected, ErrorAction::Suspend, ErrorStage::MainThread, {}}, "", 46,
       9, 6, 0},
      {{ErrorType::OtherBitsClientError, ErrorAction::Resume, ErrorStage::CommandThread,
        ErrorCode::Text("oops")},
       "string", 18, 10, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mError.Describe());
    RefPtr<RequestCallback> callback = new RequestCallback();
    // Differs from BQ_OK, so a dispatch that dropped the callback's answer and reported success
    // would be noticed.
    callback->mAnswer = BQ_ERROR_ABORT;
    // The callback's own answer is what the dispatch returns.
    EXPECT_EQ(DispatchRequestResult(c.mError, callback, nullptr, false), BQ_ERROR_ABORT);
    // One failure reaches one method, once. The assertion also ends the test before Last() is
    // asked for an outcome that is not there.
    ASSERT_EQ(callback->mOutcomes.size(), 1u);
    const Outcome& o = callback->Last();
    EXPECT_EQ(o.mCodeKind, c.mCodeKind);
    EXPECT_EQ(o.mType, c.mType);
    EXPECT_EQ(o.mAction, c.mAction);
    EXPECT_EQ(o.mStage, c.mStage);
    EXPECT_EQ(o.mCode, c.mCode);
  }
  // The log tests below search for the beginning of this same text, so a change of its format
  // breaks them too.
  EXPECT_EQ(BitsTaskError({ErrorType::InvalidGuid, ErrorAction::MonitorDownload,
                           ErrorStage::Pretask, ErrorCode::Hr(5)})
                .Describe(),
            "BitsTaskError { error_type: InvalidGuid, error_action: MonitorDownload, "
            "error_stage: Pretask, error_code: Hresult(5) }");
}

// Captures the "bits" log module's lines in a file for one test.
class LogCapture {
 public:
  // The log settings are process-wide, so two captures alive at once would redirect each other's
  // lines.
  LogCapture() {
    // A writable array, because mkdtemp replaces the X's in place; afterwards it holds the real
    // directory name.
    char pattern[] = "/tmp/bits-log-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    mDirectory = pattern;
    LogModuleManager::SetLogFilePath((mDirectory + "/log").c_str());
    // NewRequestWithoutCallbackIsLogged reads the file straight after the dispatch, so a line
    // still held in a buffer would be missed.
    LogModuleManager::SetIsSync(true);
    LogModuleManager::GetModule("bits")->SetLevel(LogLevel::Info);
  }
  // Logging is turned off and the path dropped before the directory goes, so that later lines are
  // not sent to a removed file.
  ~LogCapture() {
    LogModuleManager::GetModule("bits")->SetLevel(LogLevel::Disabled);
    LogModuleManager::SetLogFilePath("");
    std::string command = "rm -rf '" + mDirectory + "'";
    (void)system(command.c_str());
  }
  // Opens the file anew on each call, so a polling caller sees lines added since the last one. The
  // log module appends the extension to the path it was given. A file that does not exist yet
  // gives an empty string.
  std::string Text() const {
    std::ifstream in(mDirectory + "/log.hlv_log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string mDirectory;
};

TEST_F(BitsTest, CancelWithoutCallbackLogsItsSuccess) {
  // Declared first and therefore destroyed last, after this test's references to the service and
  // the request.
  LogCapture log;
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/10000"), "quiet.bin", observer);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Cancel(BQ_ERROR_ABORT), BQ_OK);
  ASSERT_TRUE(observer->WaitForStop());
  // The observer's stop does not promise that the cancel's own result has been logged yet, so
  // events keep running while the file is read again.
  EXPECT_TRUE(RunEventsUntil(
      [&] { return log.Text().find("Success cancelling download") != std::string::npos; },
      60000));
  // Those words belong to a missing callback that was required, as in the next test; a plain
  // Cancel may do without one.
  EXPECT_EQ(log.Text().find("No callback"), std::string::npos);
}

// With no callback to tell, the dispatch logs both the missing callback and the result that could
// not be delivered, and returns a failure. The two errors differ in type, so each log line can be
// told from the other.
TEST_F(BitsTest, NewRequestWithoutCallbackIsLogged) {
  LogCapture log;
  BitsTaskError missing{ErrorType::MissingCallback, ErrorAction::StartDownload,
                        ErrorStage::MainThread, {}};
  BitsTaskError result{ErrorType::NullArgument, ErrorAction::StartDownload, ErrorStage::Pretask,
                       {}};
  EXPECT_EQ(DispatchNewRequest(result, nullptr, &missing), BQ_ERROR_FAILURE);
  std::string text = log.Text();
  EXPECT_NE(text.find("Unexpected error when starting download - No callback: BitsTaskError { "
                      "error_type: MissingCallback"),
            std::string::npos);
  EXPECT_NE(text.find("Error starting download: BitsTaskError { error_type: NullArgument"),
            std::string::npos);
}

TEST_F(BitsTest, ThreadBoundRefRefusesOtherThreads) {
  RefPtr<RequestCallback> callback = new RequestCallback();
  auto holder = std::make_unique<ThreadBoundRef<bqIBitsCallback>>(callback.get());
  // Both flags start as true, so a thread body that never ran would fail the test.
  bool onOwner = true;
  bool took = true;
  {
    // The block relies on the thread being finished when its object goes out of scope: the flags
    // are plain bools, read right after it.
    halvane::testing::TestThread other([&] {
      onOwner = holder->OnOwningThread();
      took = holder->Take() != nullptr;
    });
  }
  EXPECT_FALSE(onOwner);
  EXPECT_FALSE(took);
  // The refused Take must not have used up the reference: the owner still gets it.
  EXPECT_TRUE(holder->Take());
}

TEST(BitsThreadBoundRefDeathTest, DroppedOnAnotherThreadStops) {
  // In this style gtest runs the binary again for the dying statement instead of only forking,
  // which matters as the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The holder is a raw pointer so that its delete happens on the other thread. The expected text
  // is a regular expression matched against the child's error output, hence the escaped
  // parentheses.
  EXPECT_DEATH(
      {
        RefPtr<RequestCallback> callback = new RequestCallback();
        auto* holder = new ThreadBoundRef<bqIBitsCallback>(callback.get());
        halvane::testing::TestThread other([&] { delete holder; });
      },
      "drop\\(\\) called on wrong thread!");
}

// The child half of the re-attach test: starts a job under the given name and leaves it.
TEST(BitsChildProcess, DISABLED_StartJobAndLeave) {
  // Set by AJobOfAnotherProcessIsFoundByItsId before it spawns this process; started without them,
  // the test ends at the assertion.
  const char* url = getenv("BITS_CHILD_URL");
  const char* target = getenv("BITS_CHILD_TARGET");
  const char* out = getenv("BITS_CHILD_ID_FILE");
  ASSERT_TRUE(url && target && out);
  IBackgroundCopyManager* manager = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IBackgroundCopyManager, reinterpret_cast<void**>(&manager)),
            S_OK);
  IBackgroundCopyJob* job = nullptr;
  GUID id{};
  // A service finds only jobs under its own display name, so this has to be the name that
  // MakeService() uses by default.
  ASSERT_EQ(manager->CreateJob(u"bits-test", BG_JOB_TYPE_DOWNLOAD, &id, &job), S_OK);
  std::string u(url), t(target);
  // Widens byte by byte, which is right for ASCII text only.
  std::u16string wideUrl(u.begin(), u.end()), wideTarget(t.begin(), t.end());
  ASSERT_EQ(job->AddFile(wideUrl.c_str(), wideTarget.c_str()), S_OK);
  // A new job is suspended and would not transfer without this.
  ASSERT_EQ(job->Resume(), S_OK);
  // The ID takes 38 characters: 32 hex digits, 4 hyphens and 2 braces, followed by a terminator
  // that is not written to the file.
  char16_t text[40];
  StringFromGUID2(id, text, 40);
  std::ofstream(out) << std::string(text, text + 38);
  // Neither completed nor cancelled, so the job stays with the transfer service when this process
  // ends.
  job->Release();
  manager->Release();
}

// The held URL keeps the job unfinished after the child is gone, until server.Release() lets the
// rest of the body through.
TEST_F(BitsTest, AJobOfAnotherProcessIsFoundByItsId) {
  BitsTestServer server;
  std::string idFile = mDownloads + "/id.txt";
  std::string target = mDownloads + "/elsewhere.bin";
  std::string url = server.Url("/hold/50000");
  setenv("BITS_CHILD_URL", url.c_str(), 1);
  setenv("BITS_CHILD_TARGET", target.c_str(), 1);
  setenv("BITS_CHILD_ID_FILE", idFile.c_str(), 1);
  char self[4096];
  // readlink writes no terminator; one byte is kept free for the one set below.
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = 0;
  std::string filter = "--gtest_filter=BitsChildProcess.DISABLED_StartJobAndLeave";
  // The filter alone would select the test but not run it, because of its DISABLED_ prefix.
  char* argv[] = {self, const_cast<char*>(filter.c_str()),
                  const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Once the child has ended, its ID file is written and closed, and the job has no living
  // creator.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // gtest exits with a nonzero status when an assertion failed, so a child that could not start
  // its job stops the test here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(idFile);
  std::string id;
  in >> id;
  // Also catches a child that exited with 0 without having run the test, since it would leave no
  // file.
  ASSERT_EQ(id.size(), 38u);

  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<NewRequestCallback> callback = new NewRequestCallback();
  EXPECT_EQ(service->MonitorDownload(bqCString(id.c_str()), 50, observer, nullptr, callback), BQ_OK);
  ASSERT_TRUE(callback->Wait());
  ASSERT_EQ(callback->Last().mKind, "success");
  // Let go only after the monitor is attached, so that this observer sees the end of the transfer.
  server.Release();
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_OK);
  RefPtr<RequestCallback> completed = new RequestCallback();
  EXPECT_EQ(callback->mRequest->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(completed->Last().mKind, "success");
  EXPECT_EQ(ReadFile("elsewhere.bin"), Body(0, 50000));
}

}  // namespace
}  // namespace halvane::bits::testing
