// Test-only stand-in for the crash reporter: on the stop trap it writes the recorded reason and
// out-of-memory size to standard error and exits, so that death tests can read both.
#ifndef HLVGLUE_TESTS_STOPREPORTER_H_
#define HLVGLUE_TESTS_STOPREPORTER_H_

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/hlvglue/Assertions.h"

namespace hlvtest {

constexpr int kReportedExitCode = 42;

inline void WriteText(const char* aText) {
  ssize_t ignored = write(STDERR_FILENO, aText, strlen(aText));
  (void)ignored;
}

inline void ReportStop(int) {
  char digits[24];
  char* p = digits + sizeof(digits);
  *--p = '\0';
  uint64_t size = gOOMAllocationSize;
  do {
    *--p = char('0' + size % 10);
    size /= 10;
  } while (size);
  WriteText("reported reason: ");
  WriteText(gHlvCrashReason ? gHlvCrashReason : "(none)");
  WriteText("\nreported OOM size: ");
  WriteText(p);
  WriteText("\n");
  _exit(kReportedExitCode);
}

// Installs the reporter for the stop trap; call inside the death-test statement.
inline void InstallStopReporter() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ReportStop;
  sigaction(SIGTRAP, &action, nullptr);
}

// Makes the stop trap return, as a debugger that continues does.
inline void ContinuePastTrap() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = [](int) {};
  sigaction(SIGTRAP, &action, nullptr);
}

}  // namespace hlvtest

#endif  // HLVGLUE_TESTS_STOPREPORTER_H_
