/*
 * Prepares logging and the thread system for the threading tests. A global environment, registered
 * during static initialisation, points logging at a file before any test runs, and tests reach
 * that file through a base path kept in a static string. The fixture marks its thread as main and
 * initialises the manager, then undoes both after each test.
 */
#include "kelcom/threads/tests/ThreadsTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"

namespace halvane::testing {

namespace {

// Dispatch traces, so logging must be set up; its output goes to a private file that the trace
// test reads back.
class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Death-test children inherit the parent's directory and leave it to the parent to remove.
    const char* inherited = getenv("KELCOM_THREADS_TEST_LOG_DIR");
    if (inherited) {
      mDir = inherited;
    } else {
      // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
      char pattern[] = "/tmp/kelcom_threads_tests.XXXXXX";
      const char* dir = mkdtemp(pattern);
      ASSERT_NE(dir, nullptr);
      mDir = dir;
      mOwnsDir = true;
      setenv("KELCOM_THREADS_TEST_LOG_DIR", dir, 1);
    }
    sLogBase = mDir + "/trace";
    unsetenv("HLV_LOG");
    setenv("HLV_LOG_FILE", sLogBase.c_str(), 1);
    LogModuleManager::Init(0, nullptr);
    LogModuleManager::SetIsSync(true);
  }
  void TearDown() override {
    if (mOwnsDir) {
      // rmdir removes only an empty directory, so the log file goes first.
      unlink((sLogBase + ".hlv_log").c_str());
      rmdir(mDir.c_str());
    }
  }

  static std::string sLogBase;

 private:
  std::string mDir;
  bool mOwnsDir = false;
};

std::string LoggingEnvironment::sLogBase;

[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace

std::string LogFilePath() { return LoggingEnvironment::sLogBase + ".hlv_log"; }

void SleepMs(uint32_t aMilliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  struct timespec delay = {time_t(aMilliseconds / 1000), long(aMilliseconds % 1000) * 1000000L};
  nanosleep(&delay, nullptr);
}

void ThreadSystemTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
}

void ThreadSystemTest::TearDown() {
  bqThreadManager& manager = bqThreadManager::get();
  // GoogleTest calls this even when SetUp failed, so there may be no main thread to shut down.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  detail::UnmarkCurrentThreadAsMain();
}

}  // namespace halvane::testing
