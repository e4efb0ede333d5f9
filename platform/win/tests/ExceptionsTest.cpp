// Top-level exception filters: faults reach the filter with their code and registers, the
// filter's answer decides what happens, and a hook stands in for intercepting the setter.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/win/bcryptprimitives.h"
#include "platform/win/kernel32_exceptions.h"

namespace {

// Runs the filter cases in child processes, because a fault or an abort ends the process that
// raises it, and the parent judges the exit status or the signal. WriteToBadAddress is kept out of
// line and uninstrumented so that the plain store faults and no sanitizer reports it first.
// ExitWithCode turns the exception record into an exit status, while Search declines and lets the
// signal take its course. The last test stands apart and draws random bytes twice in the test
// process itself.
__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteToBadAddress() {
  *reinterpret_cast<volatile int*>(uintptr_t(16)) = 1;
}

LONG ExitWithCode(EXCEPTION_POINTERS* aInfo) {
  const EXCEPTION_RECORD& record = *aInfo->ExceptionRecord;
  // The exit status carries what the filter saw: 1 access violation at 16, 2 breakpoint, 3 abort.
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters == 2 &&
      record.ExceptionInformation[0] == 1 && record.ExceptionInformation[1] == 16 &&
      aInfo->ContextRecord->Rip == uint64_t(uintptr_t(record.ExceptionAddress)) &&
      aInfo->ContextRecord->Rsp != 0) {
    // Reached only for a write (information 0 is 1) to address 16, with Rip equal to the reported
    // fault address and a non-zero stack pointer. A violation that misses one of these falls
    // through to 9.
    _exit(1);
  }
  if (record.ExceptionCode == EXCEPTION_BREAKPOINT) _exit(2);
  if (record.ExceptionCode == STATUS_FATAL_APP_EXIT) _exit(3);
  _exit(9);
}

// Declines the exception. It also serves as a second, distinct filter address when the setter's
// return values are compared.
LONG Search(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

class ExceptionFilters : public ::testing::Test {
 protected:
  // The "fast" style forks and runs the statement directly in the child, without starting the test
  // program again.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ExceptionFilters, FaultsReachTheFilter) {
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(ExitWithCode);
        WriteToBadAddress();
      },
      ::testing::ExitedWithCode(1), "");
  // int3 raises SIGTRAP on the host, which must arrive as EXCEPTION_BREAKPOINT and so give status
  // 2.
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(ExitWithCode);
        __asm__ volatile("int3");
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(ExitWithCode);
        abort();
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(ExceptionFilters, ContinueSearchAndNoFilterTakeTheSignalsDefault) {
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(Search);
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // A null filter removes the one before it. Had ExitWithCode stayed installed, the child would
  // exit with 3 and not die of SIGABRT.
  EXPECT_EXIT(
      {
        (void)SetUnhandledExceptionFilter(ExitWithCode);
        (void)SetUnhandledExceptionFilter(nullptr);
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

// Has the setter's own signature but installs nothing, so a test can tell whether a call went to
// the hook or to the real setter.
LPTOP_LEVEL_EXCEPTION_FILTER Refuse(LPTOP_LEVEL_EXCEPTION_FILTER) { return nullptr; }

TEST_F(ExceptionFilters, SetterReturnsThePreviousFilterAndCanBeHooked) {
  // The steps build on each other, and a failed one exits with its own number. While Refuse is
  // hooked, the attempt to set Search is swallowed, so the original setter still returns
  // ExitWithCode at step 13. Passing null then removes the hook, and step 14 sees the real filter
  // again.
  EXPECT_EXIT(
      {
        if (SetUnhandledExceptionFilter(Search) != nullptr) _exit(10);
        if (SetUnhandledExceptionFilter(ExitWithCode) != Search) _exit(11);
        winpal::TopLevelFilterSetter original = nullptr;
        winpal::HookSetUnhandledExceptionFilter(Refuse, &original);
        if (SetUnhandledExceptionFilter(Search) != nullptr) _exit(12);
        if (original(ExitWithCode) != ExitWithCode) _exit(13);
        winpal::HookSetUnhandledExceptionFilter(nullptr, nullptr);
        if (SetUnhandledExceptionFilter(nullptr) != ExitWithCode) _exit(14);
        if (SetErrorMode(SEM_FAILCRITICALERRORS) != 0) _exit(15);
        if (SetErrorMode(0) != SEM_FAILCRITICALERRORS) _exit(16);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessPrng, FillsTheWholeBuffer) {
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal. Two honest draws of 64 bytes match with a chance of 1 in 2^512.
  uint8_t first[64] = {}, second[64] = {};
  ASSERT_TRUE(ProcessPrng(first, sizeof(first)));
  ASSERT_TRUE(ProcessPrng(second, sizeof(second)));
  EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
}

}  // namespace
