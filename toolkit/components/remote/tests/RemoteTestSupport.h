// The remote-instance tests' second program, started with pipes to its standard input and output.
#ifndef TOOLKIT_COMPONENTS_REMOTE_TESTS_REMOTETESTSUPPORT_H_
#define TOOLKIT_COMPONENTS_REMOTE_TESTS_REMOTETESTSUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace remote_testing {

class Helper {
 public:
  // aWorkingDir: the helper's working directory ("" for this process's).
  explicit Helper(const std::vector<std::string>& aArgs, const std::string& aWorkingDir = "") {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!aWorkingDir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, aWorkingDir.c_str());
    }
    std::vector<char*> argv;
    std::string program = REMOTE_TEST_HELPER;
    argv.push_back(program.data());
    std::vector<std::string> args = aArgs;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&mPid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
  }
  ~Helper() {
    Release();
    if (mPid > 0) Wait();
    if (mOut >= 0) close(mOut);
  }
  pid_t Pid() const { return mPid; }
  // The next line the helper writes, without its newline; "" at its end.
  std::string Line() {
    std::string line;
    char c;
    while (read(mOut, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Ends its standard input: it lets go of what it holds and exits.
  void Release() {
    if (mIn >= 0) {
      close(mIn);
      mIn = -1;
    }
  }
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(mPid, &status, 0), mPid);
    mPid = -1;
    return status;
  }
  void Kill() {
    EXPECT_EQ(kill(mPid, SIGKILL), 0);
    Wait();
  }

 private:
  pid_t mPid = -1;
  int mIn = -1;
  int mOut = -1;
};

}  // namespace remote_testing

#endif  // TOOLKIT_COMPONENTS_REMOTE_TESTS_REMOTETESTSUPPORT_H_
