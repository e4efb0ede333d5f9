// The crash helper client against a stand-in helper that speaks the messages, and the child-side
// rendezvous.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/kernel32.h"
#include "toolkit/mayday/crash_helper_client/CrashHelperClient.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

namespace crash_helper {
namespace {

// A file that cannot be opened gives an empty string, so a missing record shows up as a wrong
// argument count below rather than as an error here.
std::string ReadAll(const std::string& aPath) {
  std::ifstream in(aPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Widens char by char without decoding, which is right for ASCII text only.
std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

TEST(CrashHelperClient, TalksToTheHelperItLaunched) {
  std::string directory =
      (std::filesystem::temp_directory_path() / "mayday-helper-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so the path is final only after this call.
  ASSERT_TRUE(mkdtemp(directory.data()));
  std::string record = directory + "/record";
  // Must be set before the launch: the helper inherits this process's environment and exits at
  // once without the variable.
  setenv("MAYDAY_HELPER_RECORD", record.c_str(), 1);
  std::string pipeName =
      "\\\\.\\pipe\\ostrel-crash-server-pipe." + std::to_string(GetCurrentProcessId());

  // Returns before the helper runs, since a detached thread starts the process. Messages sent
  // meanwhile wait in the pipe.
  WreckaidClient* client = crash_helper_launch(Wide(MAYDAY_TEST_HELPER).c_str(),
                                               Wide(pipeName).c_str(), Wide(directory).c_str());
  ASSERT_NE(client, nullptr);
  // The launch does not learn the helper's process id, so the client keeps the 0 it was built
  // with.
  EXPECT_EQ(crash_helper_pid(client), 0u);
  // A second client of the same process cannot take the name.
  EXPECT_EQ(crash_helper_launch(Wide(MAYDAY_TEST_HELPER).c_str(), Wide(pipeName).c_str(),
                                Wide(directory).c_str()),
            nullptr);

  EXPECT_TRUE(set_crash_report_path(client, u"C:\\reports"));
  HANDLE childPipe = nullptr;
  ASSERT_TRUE(register_child_process(client, 5, &childPipe));
  EXPECT_NE(childPipe, nullptr);
  // The child's end talks to the end the helper received: the child's own reply is passed on.
  {
    // The reply is written before anyone asks for it and waits in the child's pipe until the
    // request for process 4242 makes the helper read it.
    std::vector<uint8_t> payload = EncodeTransferMinidumpReplyPayload(u"C:\\child\\5.dmp", "");
    EncodedMessage reply;
    reply.mHeader[0] = uint8_t(MessageKind::TransferMinidumpReply);
    // The length counts the payload alone, lowest byte first: two 8-byte lengths and 14 path units
    // give 16 + 28 = 44, so the first length byte is 44 and the rest are 0.
    for (int i = 0; i < 8; ++i) reply.mHeader[1 + i] = uint8_t(uint64_t(payload.size()) >> (8 * i));
    reply.mBody.assign(kBodyPrefixSize, 0);
    reply.mBody.insert(reply.mBody.end(), payload.begin(), payload.end());
    // The connector only borrows the handle: TakeHandle hands it back so that the test can close
    // it at the end.
    IPCConnector child(childPipe);
    ASSERT_FALSE(child.SendMessage(reply));
    childPipe = child.TakeHandle();
  }
  // Ties process id 4242 to child id 5, under which the helper filed the pipe end. A null process
  // handle skips the duplication.
  EXPECT_TRUE(child_process_rendezvous(client, 5, 4242, nullptr));
  TransferredMinidump* own = transfer_minidump(client, 4242);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::u16string(own->mPath), u"C:\\child\\5.dmp");
  release_transferred_minidump(own);

  // No child met the helper as process 42, so it makes up the path from its current directory.
  TransferredMinidump* dump = transfer_minidump(client, 42);
  ASSERT_NE(dump, nullptr);
  EXPECT_EQ(std::u16string(dump->mPath), u"C:\\reports\\42.dmp");  // the path it was told
  EXPECT_EQ(dump->mError, nullptr);
  release_transferred_minidump(dump);
  dump = transfer_minidump(client, 13);
  ASSERT_NE(dump, nullptr);
  EXPECT_STREQ(dump->mError, "late");
  release_transferred_minidump(dump);
  // The helper does answer, but with an empty path, which the client turns into null.
  EXPECT_EQ(transfer_minidump(client, 0), nullptr);  // the helper has no dump

  // The helper is still running. It flushes its record before each reply, so after the last reply
  // the lines checked below are in the file.
  std::string recorded = ReadAll(record);
  std::istringstream lines(recorded);
  std::vector<std::string> args;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
  }
  // Helper path, engine process id, pipe name, directory, and the values of three handles.
  ASSERT_EQ(args.size(), 7u) << recorded;
  EXPECT_EQ(args[1], std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(args[2], pipeName);
  EXPECT_EQ(args[3], directory);
  // The pipe end registered for the child reached the helper with its message.
  EXPECT_NE(recorded.find("message 10 handles 1\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("child 4242 replied\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("message 11 handles 0\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("message 1 handles 0\n"), std::string::npos) << recorded;

  (void)CloseHandle(childPipe);
  crash_helper_shutdown(client);
  std::filesystem::remove_all(directory);
}

TEST(CrashHelperClient, MissingHelperStillGivesAClientWhoseSendsFail) {
  std::string pipeName = "\\\\.\\pipe\\ostrel-crash-server-pipe.missing";
  // The process is created on the launch thread, so a bad path cannot make the launch itself
  // return null.
  WreckaidClient* client =
      crash_helper_launch(u"/nonexistent/wreckaid.exe", Wide(pipeName).c_str(), u"C:\\tmp");
  ASSERT_NE(client, nullptr);
  // Once the launch thread has given up, the helper's ends are closed and nothing gets through;
  // until then a send may still land in the pipe, but the reply never comes.
  EXPECT_EQ(transfer_minidump(client, 1), nullptr);
  crash_helper_shutdown(client);
}

TEST(CrashHelperClient, QuotingAndNames) {
  struct {
    const char16_t* mIn;
    const char16_t* mOut;
  } rows[] = {
      {u"plain", u"\"plain\""},
      {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"", u"\"\""},
  };
  for (const auto& row : rows) EXPECT_EQ(QuoteArgument(row.mIn), row.mOut);
  EXPECT_EQ(HelperPipeName(12), "\\\\.\\pipe\\ostrel-crash-helper-pipe.12");
  EXPECT_EQ(ChildPipeName(99), "\\\\.\\pipe\\ostrel-crash-helper-child-pipe.99");
}

TEST(CrashHelperClient, InstallTime) {
  std::string path = (std::filesystem::temp_directory_path() / "mayday-install-XXXXXX").string();
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
  uint64_t now = get_install_time(Wide(path).c_str());
  // The user SID's byte sum is taken off the time, so the exact value depends on the account and
  // only a lower bound is checked.
  EXPECT_GT(now, 1700000000u);
  // A file dated before 1970.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 60));
  // Gives 0 instead of letting the unsigned subtraction wrap to a huge time.
  EXPECT_EQ(get_install_time(Wide(path).c_str()), 0u);
  EXPECT_EQ(get_install_time(u"/nonexistent/file"), 0u);
  std::filesystem::remove(path);
}

// The rendezvous state is static and accepts one call per process, so each case runs in a death
// test's child process and leaves this one untouched.
class ChildRendezvous : public ::testing::Test {
 protected:
  // The fast style forks and runs the statement straight away, without starting the test program
  // again.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ChildRendezvous, StoresThePipeOnceAndReleasesTheWait) {
  EXPECT_EXIT(
      {
        crash_helper_rendezvous(reinterpret_cast<HANDLE>(uintptr_t(0x99)), 1, nullptr);
        _exit(wait_for_crash_helper_rendezvous());
      },
      ::testing::ExitedWithCode(0), "");
  // A null pipe sets the failure flag. Without it the wait would spin forever, as no pipe is ever
  // stored.
  EXPECT_EXIT(
      {
        crash_helper_rendezvous(nullptr, 1, nullptr);
        _exit(wait_for_crash_helper_rendezvous());
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_DEATH(
      {
        crash_helper_rendezvous(reinterpret_cast<HANDLE>(uintptr_t(0x99)), 1, nullptr);
        crash_helper_rendezvous(reinterpret_cast<HANDLE>(uintptr_t(0x98)), 1, nullptr);
      },
      "The crash_helper_rendezvous\\(\\) function must only be called once");
}

}  // namespace
}  // namespace crash_helper
