/*
 * Checks that the trace lines for dispatching and running a runnable reach the log file only while
 * the "events" log module is enabled. The test dispatches one runnable with the module off,
 * remembers the log text so far, then enables the module and traces a second one. Only text added
 * after that point is searched, and the order of the lines is compared by their positions.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/EventTrace.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

std::string ReadLog() {
  std::ifstream in(testing::LogFilePath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Formats one or two pointers the way the log prints them. A format that uses only the first is
// fine, because extra arguments to snprintf are ignored. Longer results are cut at 127 characters.
std::string Format(const char* aFormat, const void* aFirst, const void* aSecond = nullptr) {
  char line[128];
  snprintf(line, sizeof(line), aFormat, aFirst, aSecond);
  return line;
}

TEST(EventTraceTest, DispatchAndRunLinesAppearOnlyWhileEnabled) {
  LogModule* events = LogModuleManager::GetModule("events");
  RefPtr<ThreadEventQueue> queue =
      new ThreadEventQueue(new ThreadEventQueueStore(), ThreadEventQueue::ForMainThread::No);
  RefPtr<SinkEventTarget> target =
      new SinkEventTarget(queue, KT_GetCurrentThread(), SinkEventTarget::BlockDispatch::No);

  RefPtr<bqIRunnable> quiet = new testing::FunctionRunnable([] {});
  ASSERT_EQ(target->Dispatch(RefPtr<bqIRunnable>(quiet), 0), BQ_OK);
  const std::string before = ReadLog();
  EXPECT_EQ(before.find(Format("DISP %p", quiet.get())), std::string::npos);

  // Any enabled level shows the trace.
  events->SetLevel(LogLevel::Error);
  RefPtr<bqIRunnable> traced = new testing::FunctionRunnable([] {});
  ASSERT_EQ(target->Dispatch(RefPtr<bqIRunnable>(traced), 0), BQ_OK);
  std::string execLine;
  std::string doneLine;
  {
    EventTraceScope scope(traced, EventTraceScope::WillRunAgain::No);
    // The EXEC line names both the runnable and the scope, the DONE line only the scope. Both
    // texts are built here because the scope's address is available only inside this block.
    execLine = Format("EXEC %p %p", traced.get(), &scope);
    doneLine = Format("DONE %p", &scope);
  }
  { EventTraceScope again(traced, EventTraceScope::WillRunAgain::Yes); }
  events->SetLevel(LogLevel::Disabled);

  // Cutting off the earlier text relies on the log file only growing between the two reads.
  const std::string log = ReadLog().substr(before.size());
  const size_t disp = log.find(Format("DISP %p", traced.get()));
  const size_t exec = log.find(execLine);
  const size_t done = log.find(doneLine);
  const size_t interrupted = log.find("INTERRUPTED ");
  ASSERT_NE(disp, std::string::npos) << log;
  ASSERT_NE(exec, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  ASSERT_NE(interrupted, std::string::npos) << log;
  EXPECT_LT(disp, exec);
  EXPECT_LT(exec, done);
  EXPECT_LT(done, interrupted);
  // Takes the two dispatched runnables out without running them, so the queue is empty when its
  // last reference goes.
  while (queue->GetEvent(false)) {
  }
}

}  // namespace
}  // namespace halvane
