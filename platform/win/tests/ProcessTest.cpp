// Processes, command lines, exit codes, threads and the environment.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "platform/win/posix/ProcessCommandLine.h"

namespace {

// Arguments are joined into one Windows command line, a helper child is started from it, and what
// the child wrote or the code it ended with is compared with what went in. Start and
// WaitAndExitCode work as a pair: the second waits for the child and closes the handles that the
// first returned. Tests whose child writes a file keep it in a TempDir. The remaining tests call
// the layer directly, without a helper, and check results together with the last error.
std::u16string WindowsForm(const std::string& aHostPath) {
  // Meant for absolute ASCII paths: /tmp/x becomes C:\tmp\x.
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

const std::u16string kHelper = WindowsForm(WINPAL_PROCESS_HELPER);

// The engine's quoting of one argument vector into a command line, written out here from the
// Windows rules so that the splitter is checked against an independent joiner.
std::u16string BuildCommandLine(const std::vector<std::u16string>& aArgs) {
  std::u16string line;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::u16string& arg = aArgs[i];
    if (i) line += u' ';
    // An empty argument without quotes would vanish between two blanks. A quote inside a word does
    // not call for surrounding quotes, since it is escaped on its own.
    bool quote = arg.empty() || arg.find_first_of(u" \f\n\r\t\v") != std::u16string::npos;
    if (quote) line += u'"';
    // Backslashes are held back until the next character shows what they mean, because they are
    // special only in front of a quote.
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        // Each held backslash is doubled and one more escapes the quote. The argument a\"b holds
        // one backslash, so it gets two plus one and becomes a\\\"b.
        line.append(2 * backslashes, u'\\');
        line += u"\\\"";
      } else {
        line.append(backslashes, u'\\');
        line += c;
      }
      backslashes = 0;
    }
    line.append(quote ? 2 * backslashes : backslashes, u'\\');
    if (quote) line += u'"';
  }
  return line;
}

// Owns a fresh directory for the length of a scope. The destructor removes it with everything
// inside, so results have to be read before the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = winpal::GetTempRoot() + "/winpal-process-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so the pattern must be writable.
    // The result points into that local string, which is why it is copied into the member.
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    mPath = made ? made : "";
  }
  ~TempDir() {
    std::string command = "rm -rf '" + mPath + "'";
    (void)!system(command.c_str());
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// Starts the helper with a command line; the application name is the helper's path.
PROCESS_INFORMATION Start(std::u16string aCommandLine, DWORD aFlags = 0) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  // wShowWindow stays 0, which is SW_HIDE, so the flag asks for a hidden window.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  PROCESS_INFORMATION info = {};
  // The line was taken by value, which gives CreateProcessW a buffer it may write to even when the
  // caller passed a literal.
  EXPECT_TRUE(CreateProcessW(kHelper.c_str(), aCommandLine.data(), nullptr, nullptr, FALSE, aFlags,
                             nullptr, nullptr, &startup, &info))
      << GetLastError();
  return info;
}

// Takes over both handles, so the record must not be used afterwards. The starting value 12345 is
// not a code that a test here expects, so a query that leaves it unwritten shows up.
DWORD WaitAndExitCode(const PROCESS_INFORMATION& aInfo) {
  EXPECT_EQ(WaitForSingleObject(aInfo.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeProcess(aInfo.hProcess, &code));
  CloseHandle(aInfo.hThread);
  CloseHandle(aInfo.hProcess);
  return code;
}

// Holds the joiner above and the layer's own JoinCommandLine to the same table, so the round trip
// below can build its lines with the former.
TEST(WinpalCommandLine, QuotingFollowsTheEngineRules) {
  const struct {
    std::u16string mArg;
    std::u16string mQuoted;
  } cases[] = {
      {u"plain", u"plain"}, {u"a b", u"\"a b\""},
      {u"a\"b", u"a\\\"b"}, {u"a\\\"b", u"a\\\\\\\"b"},
      {u"a\\", u"a\\"},     {u"a b\\", u"\"a b\\\\\""},
      {u"", u"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildCommandLine({c.mArg}), c.mQuoted);
    EXPECT_EQ(winpal::detail::JoinCommandLine({c.mArg}), c.mQuoted);
  }
}

// An even run of backslashes before a quote is halved and the quote opens or closes a section:
// a\\"b c" gives a\b c. An odd run is halved too, but its last backslash makes the quote literal:
// a\\\"b gives a\"b. Backslashes before anything else stay as they are, a doubled quote inside a
// section gives one quote, and a missing closing quote is accepted.
TEST(WinpalCommandLine, SplittingFollowsTheWindowsRules) {
  const struct {
    std::u16string mLine;
    std::vector<std::u16string> mArgs;
  } cases[] = {
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\x.exe\" a", {u"C:\\Program Files\\x.exe", u"a"}},
      {u"C:\\dir\\x.exe\t  a   b ", {u"C:\\dir\\x.exe", u"a", u"b"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"a \"\" b\"", {u"p", u"a \" b"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p \"unterminated", {u"p", u"unterminated"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winpal::detail::SplitCommandLine(c.mLine.c_str()), c.mArgs)
        << winpal::Utf16ToHost(c.mLine);
  }
}

TEST(WinpalCreateProcess, CommandLineRoundTripsToTheChildArgv) {
  TempDir dir;
  // The rows cover blanks and empty arguments, quotes with backslashes, control characters, and
  // text that must arrive untouched: %PATH% is not expanded, and & and | have no special meaning.
  const std::vector<std::vector<std::u16string>> cases = {
      {u"simple", u"two words", u""},
      {u"quote\"inside", u"back\\\"slash", u"trail\\", u"trail quoted\\"},
      {u"tab\there", u"new\nline", u"many\\\\\\back", u"\\\\\"", u"\"\""},
      {u"caf\u00e9", u"\u65e5\u672c", u"%PATH%", u"a&b|c"},
  };
  int index = 0;
  for (const auto& args : cases) {
    // A file for each case, so a child that wrote nothing cannot pass on the output of the one
    // before.
    std::string out = dir.Path() + "/argv" + std::to_string(index++);
    // The helper takes its action from argv[1] and the output file from argv[2], and echoes from
    // argv[3] on, so only args should come back.
    std::vector<std::u16string> vector = {kHelper, u"echo", winpal::HostToUtf16(out)};
    vector.insert(vector.end(), args.begin(), args.end());
    PROCESS_INFORMATION info = Start(BuildCommandLine(vector));
    ASSERT_EQ(WaitAndExitCode(info), 0u);
    std::ifstream file(out, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    std::vector<std::u16string> echoed;
    std::string all = contents.str();
    // Every argument ends in a NUL, so empty ones are kept. For "one" and "" the file holds o n e
    // NUL NUL: the first entry ends at 3, the second starts and ends at 4, and start becomes 5,
    // the size.
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      echoed.push_back(winpal::HostToUtf16(all.substr(start, end - start)));
      start = end + 1;
    }
    EXPECT_EQ(echoed, args);
  }
}

// Signal 9 cannot be caught, so the helper never gets to return 103. Its code is 0xC0000000 with
// the signal number in the low bits. 255 is the largest status an ordinary POSIX exit can pass on.
TEST(WinpalCreateProcess, ExitCodesPropagate) {
  const struct {
    const char16_t* mCommand;
    DWORD mCode;
  } cases[] = {
      {u"helper exit 0", 0u},
      {u"helper exit 3", 3u},
      {u"helper exit 255", 255u},
      // A death by signal reads as a crash code, negative as a 32-bit signed value.
      {u"helper raise 9", 0xC0000009u},
  };
  for (const auto& c : cases) {
    PROCESS_INFORMATION info = Start(c.mCommand);
    EXPECT_EQ(WaitAndExitCode(info), c.mCode) << winpal::Utf16ToHost(c.mCommand);
  }
}

TEST(WinpalCreateProcess, DirectoryAndEnvironmentBlockReachTheChild) {
  TempDir dir;
  std::string out = dir.Path() + "/where";
  std::u16string line = u"helper where " + winpal::HostToUtf16(out) + u" WINPAL_CHILD_VAR";
  std::u16string directory = WindowsForm(dir.Path());
  // A UTF-16 block: each "name=value" terminated, the block by one more terminator.
  std::u16string block = u"WINPAL_CHILD_VAR=caf\u00e9";
  // The zero units are pushed one at a time, because appending a literal stops at its terminator
  // and would leave them out.
  block.push_back(0);
  block += u"OTHER=1";
  block.push_back(0);
  block.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(kHelper.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, block.data(), directory.c_str(), &startup,
                             &info));
  ASSERT_EQ(WaitAndExitCode(info), 0u);
  std::ifstream file(out, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  char resolved[4096];
  // The child's getcwd reports a path with symbolic links resolved, so the temporary path is
  // resolved before the comparison.
  ASSERT_NE(realpath(dir.Path().c_str(), resolved), nullptr);
  // The bytes c3 a9 are U+00E9 in UTF-8: the block goes in as UTF-16 and the child reads its
  // variable as UTF-8.
  EXPECT_EQ(contents.str(), std::string(resolved) + "\ncaf\xc3\xa9");
}

TEST(WinpalCreateProcess, StillActiveUntilTerminatedWithTheGivenCode) {
  // 0xC0000005 does not fit in the 8 bits of a POSIX exit status, so this value checks that the
  // whole code given to TerminateProcess comes back.
  const DWORD codes[] = {0u, 0xC0000005u};
  for (DWORD code : codes) {
    PROCESS_INFORMATION info = Start(u"helper sleep 20000");
    DWORD exitCode = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
    // exitCode began as 0, so this value can only have come from the call.
    EXPECT_EQ(exitCode, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20), WAIT_TIMEOUT);
    EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
    // The memory reporter asks the same of a child process.
    PROCESS_MEMORY_COUNTERS counters = {};
    EXPECT_TRUE(GetProcessMemoryInfo(info.hProcess, &counters, sizeof(counters)));
    EXPECT_GT(counters.WorkingSetSize, 0u);
    ASSERT_TRUE(TerminateProcess(info.hProcess, code));
    // Termination need not be complete when TerminateProcess returns. Waiting on the thread
    // handle, which is signalled as well, makes sure the second attempt meets an ended process.
    EXPECT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0);
    // An ended process cannot be terminated again.
    EXPECT_FALSE(TerminateProcess(info.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refused attempt passed 1, which must not replace the first code.
    EXPECT_EQ(WaitAndExitCode(info), code);
  }
}

TEST(WinpalCreateProcess, DuplicatedProcessHandleOutlivesTheOriginal) {
  // Compared at the end: the count returns to this value only if the original, its copy and the
  // thread handle are all given back.
  size_t before = winpal::LiveHandleCount();
  PROCESS_INFORMATION info = Start(u"helper exit 7");
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &copy, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  // Both original handles are closed by now, so the wait and the exit code rest on the copy alone.
  EXPECT_EQ(WaitForSingleObject(copy, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(copy, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(copy);
  EXPECT_EQ(winpal::LiveHandleCount(), before);
}

TEST(WinpalCreateProcess, ProgramLookupAndFailures) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // "x.exe" runs "x" when only that exists, as the dialog program is started.
  std::u16string withExe = kHelper + u".exe";
  std::u16string line = u"helper.exe exit 9";
  ASSERT_TRUE(CreateProcessW(withExe.c_str(), line.data(), nullptr, nullptr, FALSE,
                             DETACHED_PROCESS | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                             &info));
  // The child received "helper.exe" as argv[0] and still acted on the words after it, so the
  // suffix matters only for finding the program.
  EXPECT_EQ(WaitAndExitCode(info), 9u);

  // Without an application name the command line's program is searched for, first beside
  // this program (where the helper is built).
  std::u16string searched = u"winpal_process_helper.exe exit 4";
  ASSERT_TRUE(CreateProcessW(nullptr, searched.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  EXPECT_EQ(WaitAndExitCode(info), 4u);
  // Given as the application, a bare name is only looked for in the current directory (which
  // is not the helper's directory under the test runner).
  char cwd[4096];
  std::string helperDirectory = WINPAL_PROCESS_HELPER;
  // Cuts at the last slash and leaves no trailing one, the form in which getcwd returns a
  // directory.
  helperDirectory.resize(helperDirectory.rfind('/'));
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Run from the helper's own directory, the bare name would be found, so the failure is expected
  // only elsewhere.
  if (helperDirectory != cwd) {
    EXPECT_FALSE(CreateProcessW(u"winpal_process_helper", searched.data(), nullptr, nullptr, FALSE,
                                0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }

  // A missing directory is told apart from a missing file in a directory that exists, and a
  // directory given as the program counts as access denied.
  const struct {
    std::u16string mApplication;
    DWORD mError;
  } failures[] = {
      {u"C:\\no\\such\\dir\\prog.exe", ERROR_PATH_NOT_FOUND},
      {WindowsForm("/tmp/winpal-no-such-program"), ERROR_FILE_NOT_FOUND},
      {u"C:\\tmp", ERROR_ACCESS_DENIED},
  };
  // The injected EAGAIN makes a start fail although the helper exists. The test asks only that
  // some error is set, not which one.
  winpal::InjectErrno("CreateProcessW", EAGAIN);
  std::u16string retry = u"helper exit 0";
  EXPECT_FALSE(CreateProcessW(kHelper.c_str(), retry.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info));
  EXPECT_NE(GetLastError(), 0u);
  for (const auto& f : failures) {
    std::u16string command = u"x";
    EXPECT_FALSE(CreateProcessW(f.mApplication.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), f.mError) << winpal::Utf16ToHost(f.mApplication);
  }
}

TEST(WinpalCreateProcess, CurrentProcessPseudoHandle) {
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  // EXPECT_EXIT runs the statement in a separate process, so the test program survives a call that
  // ends the current one.
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 3), testing::ExitedWithCode(3), "");
}

TEST(WinpalCommandLine, GetCommandLineSplitsBackIntoTheArguments) {
  std::vector<std::u16string> args = winpal::detail::SplitCommandLine(GetCommandLineW());
  // The kernel's own record of the arguments, each closed by a NUL, gives an expected list that
  // does not depend on GetCommandLineW.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  std::vector<std::u16string> expected;
  std::string all = contents.str();
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    expected.push_back(winpal::HostToUtf16(all.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(args, expected);
}

TEST(WinpalEnvironment, SetGetAndExpand) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_TEST_VAR", u"value \u00e9"));
  WCHAR buffer[64];
  // The name is found in another case than it was set in. On success the count leaves out the
  // terminator: "value " is six units and the accented letter one, so 7.
  EXPECT_EQ(GetEnvironmentVariableW(u"winpal_test_var", buffer, 64), 7u);
  EXPECT_EQ(std::u16string(buffer), u"value \u00e9");
  // Seven units leave no room for the terminator, so the call returns the size it needs, 7 + 1 =
  // 8.
  EXPECT_EQ(GetEnvironmentVariableW(u"WINPAL_TEST_VAR", buffer, 7), 8u);

  const struct {
    const char16_t* mSource;
    const char16_t* mExpanded;
  } cases[] = {
      {u"%WINPAL_TEST_VAR%", u"value \u00e9"},
      {u"a%Winpal_Test_Var%b", u"avalue \u00e9b"},
      {u"%WINPAL_NO_SUCH_VAR%\\x", u"%WINPAL_NO_SUCH_VAR%\\x"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string expected = c.mExpanded;
    // A null buffer of size 0 asks for the size. Here the terminator counts on success too: "100%"
    // needs 5.
    DWORD needed = ExpandEnvironmentStringsW(c.mSource, nullptr, 0);
    EXPECT_EQ(needed, expected.size() + 1);
    std::vector<WCHAR> out(needed);
    EXPECT_EQ(ExpandEnvironmentStringsW(c.mSource, out.data(), needed), needed);
    EXPECT_EQ(std::u16string(out.data()), expected);
    // One unit short: the needed size again, and the buffer is left alone.
    std::vector<WCHAR> small(needed, u'#');
    EXPECT_EQ(ExpandEnvironmentStringsW(c.mSource, small.data(), needed - 1), needed);
    EXPECT_EQ(small[0], u'#');
  }

  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_TEST_VAR", nullptr));
  EXPECT_EQ(GetEnvironmentVariableW(u"WINPAL_TEST_VAR", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  // The equals sign separates name and value, so a name cannot contain one.
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WinpalThreads, IdsStackLimitsAndBackgroundMode) {
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // A local lives on this thread's stack, so its address must lie between the two limits.
  int local = 0;
  EXPECT_LT(low, reinterpret_cast<ULONG_PTR>(&local));
  EXPECT_GT(high, reinterpret_cast<ULONG_PTR>(&local));

  // The system may refuse background mode, so both outcomes are accepted. Either way the thread is
  // outside it afterwards, which is why the last END must fail.
  if (SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_THREAD_MODE_ALREADY_BACKGROUND));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_THREAD_MODE_NOT_BACKGROUND));
}

// Fails on the first call and succeeds on the second. The counter comes in through the parameter,
// so the test can see how often the callback ran.
BOOL CALLBACK FailFirstInit(PINIT_ONCE, PVOID aCalls, PVOID* aContext) {
  int& calls = *static_cast<int*>(aCalls);
  if (++calls == 1) return FALSE;
  *aContext = reinterpret_cast<PVOID>(uintptr_t(4));  // the success bit the interceptor uses
  return TRUE;
}

// A failed callback leaves the INIT_ONCE undone, so the second call runs it again. The third finds
// it done and does not run it, so calls stays at 2.
TEST(WinpalThreads, InitOnceRetriesAfterFailureAndKeepsTheContext) {
  INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  int calls = 0;
  PVOID context = nullptr;
  EXPECT_FALSE(InitOnceExecuteOnce(&once, FailFirstInit, &calls, &context));
  EXPECT_TRUE(InitOnceExecuteOnce(&once, FailFirstInit, &calls, &context));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(context), 4u);
  // Cleared so that the 4 expected below can only come from what the INIT_ONCE kept.
  context = nullptr;
  EXPECT_TRUE(InitOnceExecuteOnce(&once, FailFirstInit, &calls, &context));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(context), 4u);
  EXPECT_EQ(calls, 2);
}

TEST(WinpalThreads, EncodedPointersDecodeAndNullIsNotNull) {
  int object = 0;
  // An encoded null is not null, so a stored pointer has to be decoded before it is tested.
  EXPECT_NE(EncodePointer(nullptr), nullptr);
  EXPECT_EQ(DecodePointer(EncodePointer(&object)), &object);
  EXPECT_EQ(DecodePointer(EncodePointer(nullptr)), nullptr);
}

TEST(WinpalThreads, CriticalSectionIsReentrant) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionEx(&section, 100, CRITICAL_SECTION_NO_DEBUG_INFO));
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  // Starts as true, so the check passes only if the other thread wrote its refusal.
  bool otherGotIt = true;
  // The attempt needs a second thread, since the owner would simply enter again. It does not
  // block, so join returns while this thread still holds the section.
  std::thread other([&] { otherGotIt = TryEnterCriticalSection(&section); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  // Two enters need two leaves before the section is free and can be deleted.
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

}  // namespace

namespace {

// Ids that would be negative (process-group) pids here never reach the system.
TEST(WinpalOpenProcess, IdsAboveInt32MaxAndZeroAreInvalid) {
  // As a signed 32-bit pid, 0x80000000 is -2147483648 and 0xFFFFFFFF is -1, which kill takes to
  // mean every process it may signal. Zero would mean the caller's own process group.
  for (DWORD id : {DWORD(0), DWORD(0x80000000u), DWORD(0xFFFFFFFFu)}) {
    SCOPED_TRACE(id);
    // Cleared each time, so the error left by the previous id cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // An ordinary id gives a real handle, which must be closed, unlike the pseudo handle from
  // GetCurrentProcess.
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
  CloseHandle(self);
}

}  // namespace
