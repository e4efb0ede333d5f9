// Windows that other processes find: FindWindowW across processes, WM_COPYDATA carried over and
// answered by the owner's message loop, and senders released when the owner goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/user32.h"

// Starts a helper program as a second process that owns a window, finds that window from here by
// its class name and sends it WM_COPYDATA. Each helper gets a class name unique to this test
// process and must report ready before the search, or the window might not exist yet. A send is
// judged by its result together with the last error, because 0 can be an answer as well as a
// failure. The last test needs no helper: it checks windows of this process, where message-only
// ones must stay out of the search.
extern char** environ;

namespace {

// The helper program in one of its window modes, with a pipe from its standard output and one to
// its standard input.
class WindowHelper {
 public:
  // Both pipes are close-on-exec, so the child keeps only the two ends duplicated onto descriptors
  // 0 and 1. If it inherited the write end of its own input, closing mIn here would never show it
  // end of file.
  WindowHelper(const char* aMode, const std::string& aClass) {
    int out[2];
    int in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string program = WINPAL_PROCESS_HELPER;
    std::string mode = aMode;
    std::string name = aClass;
    char* argv[] = {program.data(), mode.data(), name.data(), nullptr};
    EXPECT_EQ(posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, Ready would block for
    // good on a helper that died, instead of reading end of file.
    close(out[1]);
    close(in[0]);
    mOut = out[0];
    mIn = in[1];
  }
  // Standard input closes before the wait, so a helper that reads it sees end of file and can
  // finish. Wait sets mPid to -1, so a child already reaped by Wait or Kill is not waited for
  // twice.
  ~WindowHelper() {
    close(mIn);
    if (mPid > 0) Wait();
    close(mOut);
  }
  // Blocks until a whole line or end of file arrives, so a helper that exits early gives false
  // rather than a hang.
  bool Ready() {
    std::string line;
    char c;
    while (read(mOut, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line == "ready";
  }
  // Returns the raw waitpid status, not the exit code; 0 means a normal exit with code 0.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(mPid, &status, 0), mPid);
    mPid = -1;
    return status;
  }
  // SIGKILL cannot be caught, so the helper gets no chance to tidy up, and the wait makes sure it
  // is gone on return.
  void Kill() {
    EXPECT_EQ(kill(mPid, SIGKILL), 0);
    Wait();
  }

 private:
  pid_t mPid = -1;
  int mOut = -1;
  int mIn = -1;
};

// Unique per test process, since parallel runs share the private pipe directory.
std::string ClassName(const char* aTag) {
  return std::string("RemoteWindowsTest.") + aTag + "." + std::to_string(getpid());
}

// Widens char by char, which is right only for ASCII text such as the class names used here.
std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// The string is taken by value because the structure needs a non-const pointer. The last error is
// cleared first so that callers can tell an answer of 0 from a failure.
LRESULT SendData(HWND aWindow, ULONG_PTR aKind, std::string aData) {
  COPYDATASTRUCT copy{aKind, DWORD(aData.size()), aData.empty() ? nullptr : aData.data()};
  SetLastError(0);
  return SendMessageW(aWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
}

TEST(RemoteWindowsTest, CopiedDataReachesAnotherProcesssWindowAndIsAnswered) {
  const std::string name = ClassName("answer");
  WindowHelper helper("window", name);
  ASSERT_TRUE(helper.Ready());
  HWND window = FindWindowW(Wide(name).c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(
      FindWindowW(Wide("remotewindowstest.ANSWER." + std::to_string(getpid())).c_str(), nullptr),
      window)
      << "class names compare without case";
  EXPECT_TRUE(SetForegroundWindow(window));
  // The expected answer is 7 * 1000 + 97 + 98 + 0 + 99 = 7294. The zero byte in the middle shows
  // that the length, not a terminator, decides how much is carried.
  EXPECT_EQ(SendData(window, 7, std::string("ab\0c", 4)), 7000 + 'a' + 'b' + 'c');
  EXPECT_EQ(SendData(window, 3, ""), 3000);
  EXPECT_EQ(GetLastError(), 0u);
  // Only copied data crosses processes.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(window, WM_USER, 1, 2), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

  EXPECT_EQ(SendData(window, 99, ""), 99000);  // the helper's end
  EXPECT_EQ(helper.Wait(), 0);
  // Wait has already reaped the helper, so these checks cannot race with its exit: the name finds
  // nothing and the old handle is refused.
  EXPECT_EQ(FindWindowW(Wide(name).c_str(), nullptr), nullptr);
  EXPECT_EQ(SendData(window, 1, "x"), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(RemoteWindowsTest, AnOwnerThatGoesAwayReleasesItsSender) {
  const std::string name = ClassName("hung");
  WindowHelper helper("hung", name);
  ASSERT_TRUE(helper.Ready());
  HWND window = FindWindowW(Wide(name).c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  // The async policy puts the send on its own thread while this one kills the owner; a deferred
  // call would start only at get(). The last error belongs to a thread, so it is read inside the
  // lambda.
  std::future<std::pair<LRESULT, DWORD>> sent = std::async(std::launch::async, [&] {
    LRESULT result = SendData(window, 5, "waits");
    return std::make_pair(result, GetLastError());
  });
  helper.Kill();  // whether or not the message has reached it yet, the sender goes free
  const std::pair<LRESULT, DWORD> outcome = sent.get();
  EXPECT_EQ(outcome.first, 0);
  EXPECT_EQ(outcome.second, DWORD(ERROR_INVALID_WINDOW_HANDLE));

  // The killed owner left its socket behind; a new owner of the class takes its place.
  WindowHelper next("window", name);
  ASSERT_TRUE(next.Ready());
  HWND again = FindWindowW(Wide(name).c_str(), nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(SendData(again, 99, ""), 99000);
}

TEST(RemoteWindowsTest, ThisProcesssTopLevelWindowsAreFoundFirst) {
  const std::u16string name = Wide(ClassName("local"));
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = [](HWND, UINT aMessage, WPARAM, LPARAM aLParam) -> LRESULT {
    return aMessage == WM_COPYDATA
               ? LRESULT(reinterpret_cast<const COPYDATASTRUCT*>(aLParam)->dwData) + 1
               : 0;
  };
  windowClass.lpszClassName = name.c_str();
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND hidden = CreateWindowExW(0, name.c_str(), u"t", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), nullptr) << "message-only windows are not found";
  HWND top =
      CreateWindowExW(0, name.c_str(), u"title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), top);
  EXPECT_EQ(FindWindowW(name.c_str(), u"title"), top);
  // The window procedure adds one to the kind it receives, so 41 comes back as 42.
  EXPECT_EQ(SendData(top, 41, ""), 42);
  EXPECT_TRUE(DestroyWindow(top));
  // The message-only window of the same class still exists here and must still not be found.
  EXPECT_EQ(FindWindowW(name.c_str(), nullptr), nullptr);
  EXPECT_TRUE(DestroyWindow(hidden));
  EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
}

}  // namespace
