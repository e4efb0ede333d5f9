/*
 * Checks the text, side effects and process outcome of debug reports by severity: 0 warns, 1
 * asserts, 2 breaks and 3 aborts. Reports that return are captured from stderr and compared as
 * text, while those that end the process run as death tests in a child. The Fake() state supplies
 * the thread, process role, settings and error code, and records the markers, so tests set it up
 * before reporting and inspect it afterwards. Further tests cover the error-code mapping, the
 * debug service object and the default runtime.
 */
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/diagnostics/tests/DiagnosticsTestSupport.h"

using halvane::testing::DiagnosticsTest;
using halvane::testing::Fake;
using halvane::testing::FakeThread;

namespace {

class DiagDebugReport : public DiagnosticsTest {};

// Usable only for reports that return; one that ends the process would never reach the end of the
// capture, so those cases call BQ_DebugBreak inside a death test.
std::string ReportOf(uint32_t aSeverity, const char* aStr, const char* aExpr, const char* aFile,
                     int32_t aLine) {
  ::testing::internal::CaptureStderr();
  BQ_DebugBreak(aSeverity, aStr, aExpr, aFile, aLine);
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(DiagDebugReport, WarningLines) {
  // The rows pin how missing parts print. A line without a file gives "<unknown>:12", a file with
  // line -1 gives ":0", and with neither the file part is dropped altogether.
  struct Case {
    uint32_t mSeverity;
    const char* mStr;
    const char* mExpr;
    const char* mFile;
    int32_t mLine;
    const char* mExpected;
  } kCases[] = {
      {0, "text", "expr", "dom\\x.cpp", 12,
       "[Parent 4242, Main Thread] WARNING: text: 'expr', file dom\\x.cpp:12\n"},
      // Any unknown severity is a warning.
      {7, "text", nullptr, nullptr, -1, "[Parent 4242, Main Thread] WARNING: text: \n"},
      {0, nullptr, nullptr, nullptr, 12, "[Parent 4242, Main Thread] WARNING: file <unknown>:12\n"},
      {0, nullptr, "a == b", "f.cpp", -1,
       "[Parent 4242, Main Thread] WARNING: 'a == b', file f.cpp:0\n"},
      // Three levels of ..\ are dropped; a dot-name and a rooted path stay whole.
      {0, "m", nullptr, "..\\..\\..\\dom\\media\\x.cpp", 3,
       "[Parent 4242, Main Thread] WARNING: m: file dom\\media\\x.cpp:3\n"},
      {0, "m", nullptr, ".hidden\\x.cpp", 3,
       "[Parent 4242, Main Thread] WARNING: m: file .hidden\\x.cpp:3\n"},
      {0, "m", nullptr, "../a/./b.cpp", 3,
       "[Parent 4242, Main Thread] WARNING: m: file a/./b.cpp:3\n"},
      {0, "m", nullptr, "/abs/../b.cpp", 3,
       "[Parent 4242, Main Thread] WARNING: m: file /abs/../b.cpp:3\n"},
  };
  for (const Case& c : kCases) {
    // The expected text is streamed as well, so that a failure shows which row it came from.
    EXPECT_EQ(ReportOf(c.mSeverity, c.mStr, c.mExpr, c.mFile, c.mLine), c.mExpected) << c.mExpected;
  }
}

TEST_F(DiagDebugReport, ThreadAndProcessLabels) {
  FakeThread named{"Socket Thread"};
  Fake().mCurrentThread = &named;
  EXPECT_EQ(ReportOf(0, "x", nullptr, nullptr, -1), "[Parent 4242, Socket Thread] WARNING: x: \n");

  // A thread without a name is identified by its address, so the expected text has to be built at
  // run time with the same %p format.
  FakeThread unnamed{nullptr};
  Fake().mCurrentThread = &unnamed;
  char expected[128];
  snprintf(expected, sizeof(expected), "[Parent 4242, Unnamed thread %p] WARNING: x: \n",
           static_cast<const void*>(&unnamed));
  EXPECT_EQ(ReportOf(0, "x", nullptr, nullptr, -1), expected);

  // Puts the current thread back to the main one, so the fake no longer points at the two local
  // threads when they go out of scope.
  Fake().mCurrentThread = &Fake().mMainThread;
  // A null label removes the word and its space, leaving only the process number in front of the
  // thread.
  bqDebugService::SetProcessLabel(nullptr);
  EXPECT_EQ(ReportOf(0, "x", nullptr, nullptr, -1), "[4242, Main Thread] WARNING: x: \n");
}

TEST_F(DiagDebugReport, LongReportIsCut) {
  std::string message(2000, 'm');
  std::string report = ReportOf(0, message.c_str(), nullptr, nullptr, -1);
  // The limit includes the newline: 763 characters of text and then the line end. The prefix takes
  // 36 of them, so the 37 characters compared below end with the first "m" of the message. ASSERT
  // stops the test before back() could read an empty string.
  ASSERT_EQ(report.size(), 764u);
  EXPECT_EQ(report.back(), '\n');
  EXPECT_EQ(report.substr(0, 37), "[Parent 4242, Main Thread] WARNING: m");
}

TEST_F(DiagDebugReport, IgnoreWarningsSilencesOnlyWarningsButKeepsMarkers) {
  SetEnv("HLV_IGNORE_WARNINGS", "");
  Fake().mWantsMarkers = true;
  EXPECT_EQ(ReportOf(0, "quiet", nullptr, nullptr, -1), "");
  // The warning is missing from stderr but its marker is still recorded. The size is asserted
  // first because the next line indexes the list.
  ASSERT_EQ(Fake().mDebugMarkers.size(), 1u);
  EXPECT_STREQ(Fake().mDebugMarkers[0].mSeverity, "WARNING");

  // Assertions still report (and only warn by default).
  EXPECT_EQ(ReportOf(1, "loud", nullptr, nullptr, -1),
            "[Parent 4242, Main Thread] ###!!! ASSERTION: loud: \n");
}

// A marker takes its name from the message, then from the expression when there is no message
// text, and is "<null>" when both are missing. File names are shortened as in the printed report,
// and a line of -1 is stored as 0.
TEST_F(DiagDebugReport, MarkerData) {
  Fake().mWantsMarkers = true;
  ReportOf(1, "msg", "expr", "..\\a.cpp", 5);
  ReportOf(0, "", "expr", nullptr, -1);
  ReportOf(0, nullptr, nullptr, nullptr, -1);
  ASSERT_EQ(Fake().mDebugMarkers.size(), 3u);
  EXPECT_STREQ(Fake().mDebugMarkers[0].mSeverity, "ASSERTION");
  EXPECT_STREQ(Fake().mDebugMarkers[0].mFile, "a.cpp");
  EXPECT_EQ(Fake().mDebugMarkers[0].mLine, 5);
  EXPECT_EQ(Fake().mDebugMarkerNames, (std::vector<std::string>{"msg", "expr", "<null>"}));
  EXPECT_EQ(Fake().mDebugMarkers[2].mLine, 0);

  // With markers unwanted the report adds none, so the count stays at 3.
  Fake().mWantsMarkers = false;
  ReportOf(0, "none", nullptr, nullptr, -1);
  EXPECT_EQ(Fake().mDebugMarkers.size(), 3u);
}

// The behaviours that return: each assertion counts, whatever the behaviour.
TEST_F(DiagDebugReport, AssertionsThatContinue) {
  struct Case {
    const char* mValue;  // null: unset
    bool mUnrecognized;
    bool mStack;
  } kCases[] = {
      {nullptr, false, false}, {"", false, false},    {"warn", false, false},
      {"Stack", true, false},  {"WARN", true, false}, {"stack", false, true},
  };
  bqDebugService* service = bqDebugService::GetSingleton();
  for (const Case& c : kCases) {
    // The behaviour is decided once and then kept, so without this reset the first row's decision
    // would apply to every later row.
    halvane::detail::ResetDebugDecisions();
    // Removes the previous row's value, so that a null entry really tests an unset variable.
    Fake().mEnv.erase("KELCOM_DEBUG_BREAK");
    if (c.mValue) {
      SetEnv("KELCOM_DEBUG_BREAK", c.mValue);
    }
    // Only the difference is checked, since the counter may already hold assertions from earlier
    // rows or tests.
    int32_t before = 0;
    ASSERT_EQ(service->GetAssertionCount(&before), BQ_OK);
    std::string first = ReportOf(1, "one", "x", "f.cpp", 1);
    std::string second = ReportOf(1, "two", nullptr, nullptr, -1);
    int32_t after = 0;
    EXPECT_EQ(service->GetAssertionCount(&after), BQ_OK);
    EXPECT_EQ(after, before + 2) << (c.mValue ? c.mValue : "unset");

    const std::string kFirstLine =
        "[Parent 4242, Main Thread] ###!!! ASSERTION: one: 'x', file f.cpp:1\n";
    const std::string kUnrecognized = "Unrecognized value of KELCOM_DEBUG_BREAK\n";
    std::string expectedStart = kFirstLine + (c.mUnrecognized ? kUnrecognized : "");
    // Compares only the start, because the "stack" row prints frames after the report. The other
    // rows are compared in full below, which shows that nothing follows.
    EXPECT_EQ(first.substr(0, expectedStart.size()), expectedStart);
    // The value is read once: the second assertion never complains again.
    EXPECT_EQ(second.find("Unrecognized"), std::string::npos);
    if (c.mStack) {
      EXPECT_GT(first.size(), expectedStart.size()) << "no stack after the report";
      EXPECT_NE(first.find("#01"), std::string::npos) << first;
    } else {
      EXPECT_EQ(first, expectedStart);
      EXPECT_EQ(second, "[Parent 4242, Main Thread] ###!!! ASSERTION: two: \n");
    }
  }
}

// If the variable were read again, the second assertion would abort and take the test program with
// it, rather than return a string.
TEST_F(DiagDebugReport, DecisionIsNotRevisited) {
  ReportOf(1, "first", nullptr, nullptr, -1);
  SetEnv("KELCOM_DEBUG_BREAK", "abort");
  // Still warns: the behaviour was fixed by the first assertion.
  EXPECT_EQ(ReportOf(1, "second", nullptr, nullptr, -1),
            "[Parent 4242, Main Thread] ###!!! ASSERTION: second: \n");
}

using DiagDebugReportDeathTest = DiagDebugReport;

// Each EXPECT_DEATH statement runs in a child process, so the behaviour decided there does not
// carry over to the next value and no reset is needed in between.
TEST_F(DiagDebugReportDeathTest, AssertionsThatStop) {
  const char* const kStopping[] = {"abort", "stack-and-abort"};
  for (const char* value : kStopping) {
    SetEnv("KELCOM_DEBUG_BREAK", value);
    EXPECT_DEATH(BQ_DebugBreak(1, "bad", "a < b", "x.cpp", 9),
                 "\\[Parent 4242, Main Thread\\] ###!!! ASSERTION: bad: 'a < b', file x\\.cpp:9")
        << value;
  }
}

TEST_F(DiagDebugReportDeathTest, TrapWithoutDebuggerOrDialogBreaks) {
  // No debugger and no dialog program beside the test: the break itself ends the process.
  const char* const kBreaking[] = {"trap", "break", "suspend"};
  for (const char* value : kBreaking) {
    SetEnv("KELCOM_DEBUG_BREAK", value);
    EXPECT_EXIT(BQ_DebugBreak(1, "t", nullptr, nullptr, -1), ::testing::KilledBySignal(SIGTRAP),
                "###!!! ASSERTION: t: ")
        << value;
  }
  EXPECT_EXIT(BQ_DebugBreak(2, nullptr, nullptr, "b.cpp", 4), ::testing::KilledBySignal(SIGTRAP),
              "\\[Parent 4242, Main Thread\\] ###!!! BREAK: file b\\.cpp:4");
}

TEST_F(DiagDebugReportDeathTest, AbortAnnotatesOnlyTheParent) {
  EXPECT_DEATH(BQ_DebugBreak(3, "boom", nullptr, "a.cpp", 3),
               "\\[Parent 4242, Main Thread\\] ###!!! ABORT: boom: file a\\.cpp:3\n"
               "NOTES<kelcom_runtime_abort\\(###!!! ABORT: boom: file a\\.cpp:3\\)>\n"
               "ABORTMESSAGE<kelcom_runtime_abort\\(###!!! ABORT: boom: file a\\.cpp:3\\)>");
  Fake().mIsParent = false;
  bqDebugService::SetProcessLabel("Socket");
  // Accepts any abnormal end, whether by signal or by a non-zero exit code. The pattern allows no
  // capital N after the report line, which rules out both the NOTES and the ABORTMESSAGE output
  // expected of the parent.
  EXPECT_EXIT({ BQ_DebugBreak(3, "boom", nullptr, nullptr, -1); },
              [](int aStatus) { return !WIFEXITED(aStatus) || WEXITSTATUS(aStatus) != 0; },
              "^\\[Socket 4242, Main Thread\\] ###!!! ABORT: boom: \n[^N]*$");
}

TEST_F(DiagDebugReportDeathTest, CrashWithOOM) {
  EXPECT_DEATH((void)bqDebugService::GetSingleton()->CrashWithOOM(), "HLV_CRASH\\(OOM\\)");
}

// A stand-in dialog program beside the test program answers with the exit code it is told and
// echoes its command line.
class DiagDebugDialog : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    char self[4096];
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    std::filesystem::path dir = std::filesystem::path(self).parent_path();
    std::filesystem::path program = dir / "haltbox";
    // The script is written under a name unique to this process, made executable and only then
    // renamed into place. Test processes running in parallel therefore never start a half-written
    // or non-executable program.
    std::filesystem::path temp = dir / ("haltbox." + std::to_string(getpid()));
    halvane::testing::WriteFile(
        temp.string(), "#!/bin/sh\necho \"DIALOG<$*>\" >&2\nexit ${DIAG_TEST_ANSWER:-4}\n");
    std::filesystem::permissions(temp, std::filesystem::perms::owner_all);
    std::filesystem::rename(temp, program);
    SetEnv("KELCOM_DEBUG_DLG", "1");
  }
};

using DiagDebugDialogDeathTest = DiagDebugDialog;

TEST_F(DiagDebugDialog, IgnoreContinues) {
  // Uses the real environment rather than SetEnv, because the script runs as a separate program
  // and reads the variable from there. Answer 5 means continue; without the variable the script
  // answers 4.
  setenv("DIAG_TEST_ANSWER", "5", 1);
  std::string output = ReportOf(2, "ask", nullptr, nullptr, -1);
  unsetenv("DIAG_TEST_ANSWER");
  // The report is the whole command line, so its first word is the program's argv[0] and the
  // script sees the words after it.
  EXPECT_EQ(output,
            "[Parent 4242, Main Thread] ###!!! BREAK: ask: \n"
            "DIALOG<4242, Main Thread] ###!!! BREAK: ask:>\n");
}

// Answer 3 ends in SIGABRT and answer 4 in SIGTRAP. The variable is set inside the death
// statement, so it changes only the child's environment and needs no cleanup here.
TEST_F(DiagDebugDialogDeathTest, AbortAndRetry) {
  EXPECT_EXIT(
      {
        setenv("DIAG_TEST_ANSWER", "3", 1);
        BQ_DebugBreak(2, "ask", nullptr, nullptr, -1);
      },
      ::testing::KilledBySignal(SIGABRT), "DIALOG<");
  EXPECT_EXIT(
      {
        setenv("DIAG_TEST_ANSWER", "4", 1);
        BQ_DebugBreak(2, "ask", nullptr, nullptr, -1);
      },
      ::testing::KilledBySignal(SIGTRAP), "DIALOG<");
}

// The last three rows have no result of their own and fall back to the general failure. That
// includes 0, which is not treated as success.
TEST(DiagPortableRuntimeError, Mapping) {
  struct Case {
    int32_t mError;
    bqresult mResult;
  } kCases[] = {
      {-6000, BQ_ERROR_OUT_OF_MEMORY},
      {-5998, BQ_BASE_STREAM_WOULD_BLOCK},
      {-5966, BQ_ERROR_FILE_ACCESS_DENIED},
      {-5958, BQ_ERROR_FILE_IS_LOCKED},
      {-5957, BQ_ERROR_FILE_TOO_BIG},
      {-5956, BQ_ERROR_FILE_NO_DEVICE_SPACE},
      {-5953, BQ_ERROR_FILE_IS_DIRECTORY},
      {-5952, BQ_ERROR_FILE_UNRESOLVABLE_SYMLINK},
      {-5951, BQ_ERROR_FILE_NAME_TOO_LONG},
      {-5950, BQ_ERROR_FILE_NOT_FOUND},
      {-5949, BQ_ERROR_FILE_NOT_DIRECTORY},
      {-5948, BQ_ERROR_FILE_READ_ONLY},
      {-5947, BQ_ERROR_FILE_DIR_NOT_EMPTY},
      {-5943, BQ_ERROR_FILE_ALREADY_EXISTS},
      {-1, BQ_ERROR_FAILURE},
      {0, BQ_ERROR_FAILURE},
      {-5994, BQ_ERROR_FAILURE},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(halvane::ResultFromPortableRuntimeErrorCode(c.mError), c.mResult) << c.mError;
  }
}

TEST_F(DiagDebugReport, ServiceReadsTheCurrentRuntimeError) {
  Fake().mRuntimeError = -5950;
  EXPECT_EQ(halvane::ResultFromPortableRuntimeError(), BQ_ERROR_FILE_NOT_FOUND);
}

TEST_F(DiagDebugReport, Service) {
  bqDebugService* service = bqDebugService::GetSingleton();
  EXPECT_EQ(service, bqDebugService::GetSingleton());
  EXPECT_EQ(service->AddRef(), 2u);
  // Balances the AddRef above; the returned counts show that one reference existed before the
  // pair.
  EXPECT_EQ(service->Release(), 1u);

  bqIDebug2* debug = nullptr;
  ASSERT_EQ(CallQueryInterface(static_cast<bqISupports*>(service), &debug), BQ_OK);
  EXPECT_EQ(debug, static_cast<bqIDebug2*>(service));
  // Starts as a non-null dummy, so the check below proves that a failed query clears the output
  // pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(service->QueryInterface(bqIID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, &other),
            BQ_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // Starts as true, so the later check for false fails if the call leaves the flag unwritten.
  bool flag = true;
  EXPECT_EQ(service->GetIsDebugBuild(&flag), BQ_OK);
  EXPECT_FALSE(flag);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(service->Warning("w", "f.cpp", 2), BQ_OK);
  EXPECT_EQ(service->Assertion("a", "e", nullptr, -1), BQ_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Parent 4242, Main Thread] WARNING: w: file f.cpp:2\n"
            "[Parent 4242, Main Thread] ###!!! ASSERTION: a: 'e', \n");
}

}  // namespace

namespace {

// The defaults reach the real portable runtime and process.
TEST(DiagDefaultRuntime, ReachesTheProcess) {
  const halvane::DiagnosticsRuntime& runtime = halvane::GetDiagnosticsRuntime();
  // Static and writable, so the text remains valid after the test for an environment that keeps
  // the pointer instead of copying, as putenv does.
  static char sSetting[] = "DIAG_DEFAULT_RUNTIME_TEST=on";
  ASSERT_TRUE(runtime.setEnv(sSetting));
  ASSERT_NE(runtime.getEnv("DIAG_DEFAULT_RUNTIME_TEST"), nullptr);
  EXPECT_STREQ(runtime.getEnv("DIAG_DEFAULT_RUNTIME_TEST"), "on");
  EXPECT_EQ(runtime.getEnv("DIAG_DEFAULT_RUNTIME_TEST_UNSET"), nullptr);
  // The clock counts microseconds, so this gives whole seconds. Two seconds of slack allow for the
  // time between the two clock readings.
  int64_t seconds = runtime.now() / 1000000;
  EXPECT_LE(std::abs(seconds - int64_t(time(nullptr))), 2);
  EXPECT_NE(runtime.currentThread(), nullptr);
  // Repeated calls on one thread must give the same pointer, so that it can serve as the thread's
  // identity.
  EXPECT_EQ(runtime.currentThread(), runtime.currentThread());
  EXPECT_TRUE(runtime.isMainThread());
  EXPECT_TRUE(runtime.isParentProcess());
  EXPECT_EQ(runtime.processId(), uint32_t(getpid()));
}

}  // namespace
