// The engine's out-of-line stops and the assertion report.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "kelcom/base/ProcessStops.h"
#include "platform/hlvglue/tests/StopReporter.h"

namespace {

// EXPECT_EXIT runs its statement in a child process, so the stop ends the child and the test goes
// on. The ^ and $ anchors make the reason line all that the child may write to standard error.
TEST(ProcessStops, CrashWithReasonStopsWithTheText) {
  EXPECT_EXIT(halvane::CrashWithReason("HLV_CRASH(bad type)"), testing::KilledBySignal(SIGTRAP),
              "^HLV_CRASH\\(bad type\\)\n$");
  EXPECT_EXIT(halvane::CrashWithReason(HLV_CrashPrintf("HLV_CRASH(bad index %d)", 9)),
              testing::KilledBySignal(SIGTRAP), "^HLV_CRASH\\(bad index 9\\)\n$");
  // A null reason takes the fallback text instead of being handed on.
  EXPECT_EXIT(halvane::CrashWithReason(nullptr), testing::KilledBySignal(SIGTRAP),
              "^HLV_CRASH\\(\\)\n$");
}

// The texts of the result and pointer checks come from their definitions; the argument's own
// text stands where the expression was.
struct Linked {
  bool isInList() const { return mLinked; }
  bool mLinked;
};

TEST(ProcessStops, CheckTextsAreTheExpandedConditions) {
  // Only bit 31 decides failure: 0x80004005 & 0x80000000 is not zero, so this value fails the
  // test.
  const bqresult rv = bqresult(0x80004005u);
  // The same value under another name, so a difference in the condition's text can come only from
  // how the argument is spelled.
  const bqresult dispatch_ack_rv = rv;
  EXPECT_EXIT(
      HLV_RELEASE_ASSERT_SUCCEEDED(rv), testing::KilledBySignal(SIGTRAP),
      "^HLV_RELEASE_ASSERT\\(\\(\\(bool\\)\\(__builtin_expect\\(!!\\(!BQ_FAILED_impl\\(rv\\)\\), "
      "1\\)\\)\\)\\)\n$");
  // The extra argument makes __VA_OPT__ supply the comma before it; without one,
  // HLV_RELEASE_ASSERT receives the condition alone.
  EXPECT_EXIT(HLV_RELEASE_ASSERT_SUCCEEDED(dispatch_ack_rv, "no ack"),
              testing::KilledBySignal(SIGTRAP),
              "^HLV_RELEASE_ASSERT\\(\\(\\(bool\\)\\(__builtin_expect\\(!!\\(!BQ_FAILED_impl\\("
              "dispatch_ack_rv\\)"
              "\\), 1\\)\\)\\)\\) \\(no ack\\)\n$");
  // Zero has bit 31 clear and passes. This runs in the test process itself, so a wrong stop here
  // would end the whole test run.
  HLV_RELEASE_ASSERT_SUCCEEDED(bqresult(0));

  const Linked linked{true};
  const Linked unlinked{false};
  halvane::ReleaseAssertNotInList(&unlinked);
  EXPECT_EXIT(halvane::ReleaseAssertNotInList(&linked), testing::KilledBySignal(SIGTRAP),
              "^HLV_RELEASE_ASSERT\\(!listElem->isInList\\(\\)\\)\n$");
  int value = 0;
  EXPECT_EQ(halvane::ReleaseAssertNonNull(&value), &value);
  // The cast gives the template a pointer type to deduce T from; a plain nullptr has none.
  EXPECT_EXIT(halvane::ReleaseAssertNonNull(static_cast<int*>(nullptr)),
              testing::KilledBySignal(SIGTRAP), "^HLV_RELEASE_ASSERT\\(aBasePtr\\)\n$");
}

TEST(ProcessStops, OutOfMemoryRecordsTheSize) {
  // The size is widened to size_t before the shift, because 3 << 30 = 3221225472 does not fit a
  // 32-bit int.
  struct {
    size_t mSize;
    const char* mReported;
  } const kCases[] = {
      // An infallible allocation of 3 GiB that failed.
      {size_t(3) << 30, "reported OOM size: 3221225472\n"},
      // The debug service's crash-with-OOM: size unknown, all bits set.
      {SIZE_MAX, "reported OOM size: 18446744073709551615\n"},
  };
  for (const auto& c : kCases) {
    // The reporter is installed inside the statement, so it exists only in the child. With it the
    // child ends with kReportedExitCode after printing the recorded reason and size, not by the
    // trap signal.
    EXPECT_EXIT(
        {
          hlvtest::InstallStopReporter();
          halvane::AbortOnOutOfMemory(c.mSize);
        },
        testing::ExitedWithCode(hlvtest::kReportedExitCode),
        std::string("^HLV_CRASH\\(OOM\\)\nreported reason: HLV_CRASH\\(OOM\\)\n") + c.mReported +
            "$");
  }
  // Without a reporter the same stop ends by SIGTRAP, and the size does not appear on standard
  // error.
  EXPECT_EXIT(halvane::AbortOnOutOfMemory(64), testing::KilledBySignal(SIGTRAP),
              "^HLV_CRASH\\(OOM\\)\n$");
}

TEST(ProcessStops, TerminateAfterCrashExitsWithCodeThree) {
  EXPECT_EXIT(halvane::TerminateAfterCrash(1234), testing::ExitedWithCode(3), "^line 1234\n$");
}

// Covers a process that survives the trap: the stop then goes on to the line report and exit code
// 3. The line comes from __LINE__ inside CrashWithReason, so the pattern takes any number and
// edits to that source do not break the test.
TEST(ProcessStops, ContinuedStopEndsWithCodeThree) {
  EXPECT_EXIT(
      {
        hlvtest::ContinuePastTrap();
        halvane::CrashWithReason("HLV_CRASH(continued)");
      },
      testing::ExitedWithCode(3), "^HLV_CRASH\\(continued\\)\nline [0-9]+\n$");
}

// The message is the whole reason; no HLV_CRASH(...) is put around it.
TEST(ProcessStops, DebugBreakAbortUsesTheMessage) {
  EXPECT_EXIT(halvane::AbortAfterDebugBreak("###!!! ABORT: bad thing: file x.cpp:3"),
              testing::KilledBySignal(SIGTRAP), "^###!!! ABORT: bad thing: file x.cpp:3\n$");
}

// The enumerators are cast to numbers, which ties the enum's values to the table's order. 9 is the
// last entry, and 10 is the first code past the end.
TEST(ProcessStops, SandboxTrapTexts) {
  struct {
    uint32_t mCode;
    const char* mText;
  } const kCases[] = {
      {uint32_t(halvane::SandboxTrapCode::OutOfBounds), "out of bounds memory access"},
      {uint32_t(halvane::SandboxTrapCode::DivideByZero), "integer divide by zero"},
      {uint32_t(halvane::SandboxTrapCode::Unreachable), "unreachable executed"},
      {uint32_t(halvane::SandboxTrapCode::StackExhausted), "call stack exhausted"},
      {10, "invalid trap code"},
      {UINT32_MAX, "invalid trap code"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(halvane::SandboxTrapText(c.mCode), c.mText) << c.mCode;
  }
  EXPECT_EXIT(halvane::SandboxTrapStop(3), testing::KilledBySignal(SIGTRAP),
              "^wasm2c crash: integer divide by zero\n$");
  // A code outside the table still stops the process, with the fallback text in the reason.
  EXPECT_EXIT(halvane::SandboxTrapStop(999), testing::KilledBySignal(SIGTRAP),
              "^wasm2c crash: invalid trap code\n$");
}

// The report returns, so it runs in the test process with standard error captured rather than in a
// child.
TEST(ProcessStops, AssertionReportReturnsAfterWritingLineAndStack) {
  // Only the leading run of '.', '/' and '\' is dropped: "/src/.hidden/X.cpp" loses its first
  // slash but keeps the inner dot, and "../.\" consists of nothing else, so an empty name is left.
  struct {
    const char* mFile;
    const char* mShown;
  } const kCases[] = {
      {"..\\..\\..\\dom\\media\\MediaDecoderStateMachine.cpp",
       "dom\\media\\MediaDecoderStateMachine.cpp"},
      {"./kelcom/base/X.cpp", "kelcom/base/X.cpp"},
      {"/src/.hidden/X.cpp", "src/.hidden/X.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"../.\\", ""},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    halvane::ReportAssertionFailure("mState == kIdle", c.mFile, 77);
    std::string written = testing::internal::GetCapturedStderr();
    std::string expected = "[" + std::to_string(getpid()) +
                           "] Assertion failure: mState == kIdle, at " + c.mShown + ":77\n";
    // Fatal on a mismatch, because the stack check below searches from the end of this prefix and
    // means nothing without it. That search must hit at its very start, so nothing may stand
    // between the line and the first frame.
    ASSERT_EQ(written.substr(0, expected.size()), expected) << c.mFile;
    // The stack follows, from the caller's frame on.
    EXPECT_EQ(written.find("#01: ", expected.size()), expected.size()) << written;
  }
}

}  // namespace
