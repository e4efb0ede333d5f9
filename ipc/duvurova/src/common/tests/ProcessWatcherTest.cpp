// Launching children (environment, handle list, the process log, failures) and watching them to
// their end, including the shutdown budget and the break-in of hung children.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ipc/duvurova/src/base/ObjectWatcher.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/ProcessWatcher.h"
#include "ipc/duvurova/src/common/tests/ChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

namespace {

using IPC::test::IOThread;

// Maps a host path to drive C, for example /tmp/a to C:\tmp\a. Bytes are widened one at a time, so
// it suits ASCII paths.
std::u16string WindowsForm(const std::string& aHostPath) {
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// The quotes keep a path with spaces together as the program name. The mode stays outside them, so
// "sleep 1" reaches the child as two arguments.
std::u16string ChildCommand(const char* aMode) {
  return u"\"" + WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"\" " + winpal::HostToUtf16(aMode);
}

// Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. After a
// failure the test goes on, so callers have to check for null. The caller owns the returned
// handle.
HANDLE LaunchChild(const char* aMode, const base::LaunchOptions& aOptions = {}) {
  HANDLE process = nullptr;
  base::LaunchError error;
  EXPECT_TRUE(base::LaunchProcess(ChildCommand(aMode), aOptions, &process, &error))
      << error.mFunction;
  return process;
}

// The level belongs to a module shared by the whole process, so a test that raises it to Warning
// sets it back to Error.
void SetDuvurovaLevel(halvane::LogLevel aLevel) {
  halvane::LogModuleManager::GetModule("duvurova")->SetLevel(aLevel);
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LaunchProcess, BuildEnvironmentBlockTable) {
  struct Row {
    const char* mName;
    // Built with explicit lengths because the text contains nulls. The one appended at the end is
    // the empty line that closes the block.
    std::u16string mBlock;
    base::EnvironmentMap mMap;
    std::u16string mExpected;
  } rows[] = {
      {"kept lines then the map in order",
       std::u16string(u"B=1\0A=2\0", 8) + u'\0',
       {{u"Z", u"26"}, {u"C", u"3"}},
       std::u16string(u"B=1\0A=2\0C=3\0Z=26\0", 17) + u'\0'},
      {"an empty value removes, a value replaces",
       std::u16string(u"A=1\0B=2\0C=3\0", 12) + u'\0',
       {{u"A", u""}, {u"B", u"20"}},
       std::u16string(u"C=3\0B=20\0", 9) + u'\0'},
      {"a drive line has an empty name", std::u16string(u"=C:=C:\\x\0A=1\0", 13) + u'\0',
       {{u"", u""}}, std::u16string(u"A=1\0", 4) + u'\0'},
      {"nothing at all is two nulls", std::u16string(1, u'\0'), {}, std::u16string(2, u'\0')},
      {"names compare by code unit", std::u16string(1, u'\0'),
       {{u"b", u"1"}, {u"B", u"2"}, {u"\u00e9", u"3"}},
       std::u16string(u"B=2\0b=1\0\u00e9=3\0", 12) + u'\0'},
  };
  // Entries from the map go after the kept lines, sorted by name: Z and C come out as C, Z. A
  // replaced name loses its old place, so B=20 follows C=3. An empty value drops the line and adds
  // nothing.
  for (const Row& row : rows) {
    EXPECT_EQ(base::BuildEnvironmentBlock(row.mBlock.c_str(), row.mMap), row.mExpected)
        << row.mName;
  }
}

TEST(LaunchProcess, FailuresAreLaunchErrors) {
  base::LaunchError error;
  HANDLE process = nullptr;
  EXPECT_FALSE(base::LaunchProcess(u"C:\\no\\such\\program.exe", {}, &process, &error));
  EXPECT_STREQ(error.mFunction, "CreateProcess");
  // Windows error codes appear as HRESULTs, 0x80070000 plus the code: 3 for a missing path, 2 for
  // a missing file and 6 for an invalid handle.
  EXPECT_EQ(error.mErrorCode, 0x80070003u);  // its directory is missing too
  EXPECT_FALSE(base::LaunchProcess(WindowsForm(IPC_CHANNEL_TEST_CHILD) + u"-missing", {},
                                   &process, &error));
  EXPECT_EQ(error.mErrorCode, 0x80070002u);
  base::LaunchOptions options;
  // A handle value that is not open. The launch must stop at the call that prepares the handles
  // and report that call by name.
  options.mHandlesToInherit.push_back(reinterpret_cast<HANDLE>(uintptr_t(0x7FFFFFC)));
  EXPECT_FALSE(base::LaunchProcess(ChildCommand("fds"), options, &process, &error));
  EXPECT_STREQ(error.mFunction, "SetHandleInformation");
  EXPECT_EQ(error.mErrorCode, 0x80070006u);
  // Success stays 0 and does not become 0x80070000.
  EXPECT_EQ(base::ResultFromWindowsError(0), 0u);
}

TEST(LaunchProcess, TheProcessLogGoesToStandardOutput) {
  setenv("HLV_PROCESS_LOG", "-", 1);
  // The log name is kept after it has been read, so changing the variable has no effect until it
  // is reloaded.
  base::ReloadProcessLogNameForTesting();
  base::LaunchOptions options;
  // With mWait the child has ended when the launch returns, so its exit code can be read below
  // without another wait.
  options.mWait = true;
  testing::internal::CaptureStdout();
  HANDLE process = LaunchChild("sleep 1", options);
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("HLV_PROCESS_LOG");
  // Reloaded after the variable is removed; otherwise launches in later tests would still write to
  // standard output.
  base::ReloadProcessLogNameForTesting();
  ASSERT_NE(process, nullptr);
  std::string expected = "==> process " + std::to_string(getpid()) + " launched child process " +
                         std::to_string(base::GetProcessIdOf(process)) + " (" +
                         winpal::Utf16ToHost(ChildCommand("sleep 1")) + ")\n";
  EXPECT_EQ(out, expected);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));  // waited for already
  EXPECT_EQ(code, 0u);
  base::CloseProcessHandle(process);
}

TEST(LaunchProcess, KillProcessRefusesTheInvalidHandle) {
  SetDuvurovaLevel(halvane::LogLevel::Warning);
  testing::internal::CaptureStderr();
  // INVALID_HANDLE_VALUE has the same value as the pseudo-handle for the current process, so
  // passing it on to TerminateProcess would end the test program itself.
  EXPECT_FALSE(base::KillProcess(INVALID_HANDLE_VALUE, 1));
  EXPECT_FALSE(base::KillProcess(nullptr, 1));
  std::string log = testing::internal::GetCapturedStderr();
  SetDuvurovaLevel(halvane::LogLevel::Error);
  EXPECT_NE(log.find("base::KillProcess refusing to terminate process handle "), std::string::npos)
      << log;
  EXPECT_EQ(base::GetProcessIdOf(INVALID_HANDLE_VALUE), 0);
}

// With standard output and error in one file the handle is listed once: the child holds one
// descriptor fewer than with two files.
TEST(LaunchProcess, OneFileForOutputAndErrorIsInheritedOnce) {
  char scratch[] = "/tmp/ipc-launch-XXXXXX";
  // mkdtemp writes the final name into its argument, so scratch has to be a writable array.
  ASSERT_NE(mkdtemp(scratch), nullptr);
  HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  auto run = [&](bool aShared) {
    std::string outPath = std::string(scratch) + (aShared ? "/shared" : "/out");
    HANDLE out = CreateFileW(WindowsForm(outPath).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = aShared ? out
                         : CreateFileW(WindowsForm(std::string(scratch) + "/err").c_str(),
                                       GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // Standard handles are inheritable, as a handle list needs them to be.
    EXPECT_TRUE(SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    EXPECT_TRUE(SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    EXPECT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, out));
    EXPECT_TRUE(SetStdHandle(STD_ERROR_HANDLE, err));
    base::LaunchOptions options;
    // The child must have finished writing before its output file is read.
    options.mWait = true;
    HANDLE process = LaunchChild("fds", options);
    // The standard handles belong to the whole process, so they are put back right after the
    // launch, before the files behind them are closed.
    EXPECT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, oldOut));
    EXPECT_TRUE(SetStdHandle(STD_ERROR_HANDLE, oldErr));
    base::CloseProcessHandle(process);
    CloseHandle(out);
    // In the shared run err is the same handle as out and has been closed already.
    if (!aShared) CloseHandle(err);
    std::string text = ReadFile(outPath);
    // Skips the four characters of "fds=" and reads the number after them.
    return size_t(atoi(text.c_str() + (text.find("fds=") + 4)));
  };
  size_t shared = run(true);
  size_t separate = run(false);
  EXPECT_GT(shared, 0u);
  EXPECT_EQ(shared + 1, separate);
  std::string remove = std::string("rm -rf ") + scratch;
  EXPECT_EQ(system(remove.c_str()), 0);
}

// The count is a plain int without a lock, so the test reads it inside thread.Run, on the thread
// that runs the watcher.
class CountingDelegate : public base::ObjectWatcher::Delegate {
 public:
  void OnObjectSignaled(HANDLE) override { ++mSignals; }
  int mSignals = 0;
};

TEST(ProcessWatcher, TheObjectWatcherPostsOnceWhenAChildEnds) {
  HANDLE process = LaunchChild("sleep 100");
  ASSERT_NE(process, nullptr);
  IOThread thread("Watcher");
  base::ObjectWatcher* watcher = nullptr;
  CountingDelegate delegate;
  thread.Run([&] {
    watcher = new base::ObjectWatcher();
    EXPECT_TRUE(watcher->StartWatching(process, &delegate));
  });
  ASSERT_EQ(WaitForSingleObject(process, 30000), DWORD(WAIT_OBJECT_0));
  // The process can be seen to end before the delegate has been told, so this polls for up to 200
  // * 10 ms, about two seconds.
  for (int i = 0; i < 200; ++i) {
    int signals = 0;
    thread.Run([&] { signals = delegate.mSignals; });
    if (signals) break;
    Sleep(10);
  }
  // Leaves time for a second notification, which would make the count 2.
  Sleep(50);
  thread.Run([&] {
    EXPECT_EQ(delegate.mSignals, 1);
    // Deleted on the thread that created it and started the watch.
    delete watcher;
  });
  CloseHandle(process);
}

TEST(ProcessWatcher, AForcedChildIsKilledAfterTwoSeconds) {
  HANDLE process = LaunchChild("hang");
  ASSERT_NE(process, nullptr);
  HANDLE watched = nullptr;
  // The watcher gets a handle of its own, so the test can go on waiting on process and read its
  // exit code whatever happens to the duplicate.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &watched, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  IOThread thread("Watcher");
  thread.Run([&] { ProcessWatcher::EnsureProcessTerminated(watched, /* aForce */ true); });
  // After one second the child must still be running: force shortens the wait but does not kill at
  // once.
  EXPECT_EQ(WaitForSingleObject(process, 1000), DWORD(WAIT_TIMEOUT));
  ASSERT_EQ(WaitForSingleObject(process, 30000), DWORD(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  // Tells the forced end apart from a normal one, which gives 0 for the sleeping children in this
  // file.
  EXPECT_EQ(code, 2u);
  CloseHandle(process);
}

// The slow one: the first child takes 5 s of the 20 s budget and ends by itself; the second gets
// the rest, is broken into and then waited for.
TEST(ProcessWatcher, HungChildrenShareTheShutdownBudget) {
  unsetenv("HLV_TEST_CHILD_EXIT_HANG");
  // The budget is shared by the whole process and used up as children are waited for, so the test
  // sets a known value first.
  ProcessWatcher::SetShutdownBudgetForTesting(20000);
  HANDLE slow = LaunchChild("sleep 5000");
  HANDLE hung = LaunchChild("hang");
  ASSERT_TRUE(slow && hung);
  HANDLE watchedSlow = nullptr, watchedHung = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), slow, GetCurrentProcess(), &watchedSlow, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hung, GetCurrentProcess(), &watchedHung, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  SetDuvurovaLevel(halvane::LogLevel::Warning);
  // The messages are written while the thread is torn down, so the capture has to span the whole
  // block below.
  testing::internal::CaptureStderr();
  {
    IOThread thread("Watcher");
    thread.Run([&] {
      // The order matters: the slow child is handed over first, so its message shows the full
      // 20000 ms and the hung child's shows what is left.
      ProcessWatcher::EnsureProcessTerminated(watchedSlow, false);
      ProcessWatcher::EnsureProcessTerminated(watchedHung, false);
    });
  }  // the loop goes: both are waited for
  std::string log = testing::internal::GetCapturedStderr();
  SetDuvurovaLevel(halvane::LogLevel::Error);
  // slow and hung are still open, which keeps the process ids and exit codes readable after both
  // children have ended.
  const std::string slowPid = std::to_string(base::GetProcessIdOf(slow));
  const std::string hungPid = std::to_string(base::GetProcessIdOf(hung));
  EXPECT_NE(log.find("Process " + slowPid +
                     " may be hanging at shutdown; will wait for up to 20000ms"),
            std::string::npos)
      << log;
  size_t second = log.find("Process " + hungPid + " may be hanging at shutdown; will wait for up to ");
  ASSERT_NE(second, std::string::npos) << log;
  // Starts just after the fixed text; atoi stops at the "ms" behind the number.
  int rest = atoi(log.c_str() + second + ("Process " + hungPid +
                                          " may be hanging at shutdown; will wait for up to ")
                                             .size());
  // About 20000 - 5000 = 15000 ms should be left. The lower bound is loose so that a busy machine
  // does not fail the test.
  EXPECT_GT(rest, 10000);
  EXPECT_LT(rest, 16000);
  EXPECT_NE(log.find("Process " + hungPid +
                     " hanging at shutdown; attempting crash report (fatal error)"),
            std::string::npos)
      << log;
  // The hung child used up the rest, so nothing is left for further children.
  EXPECT_EQ(ProcessWatcher::ShutdownBudgetForTesting(), 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(slow, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(GetExitCodeProcess(hung, &code));
  // The Windows status for a breakpoint: the child ended through the break-in, not through a plain
  // kill, which gives 2 in the test above.
  EXPECT_EQ(code, 0x80000003u);
  CloseHandle(slow);
  CloseHandle(hung);
  // Restores the budget, which is now 0, for tests that run later in the same process.
  ProcessWatcher::SetShutdownBudgetForTesting(20000);
}

}  // namespace
