// A child process adds numbered cookies, one write batch each, and acknowledges every number once
// its batch has completed; the test kills it at seeded points. The database left behind must pass
// SQLite's integrity check, hold exactly the first cookies in order (every acknowledged one, and
// perhaps a batch that completed unacknowledged), and load.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "vazazar/cookie/tests/CookieDatabaseSupport.h"

namespace halvane::net::testing {
namespace {

constexpr char kChildVariable[] = "COOKIE_CRASH_CHILD";

class CookieCrashChild : public CookieDatabaseTest {};

// Runs only inside the child; the variable names the parent's profile directory.
TEST_F(CookieCrashChild, AddAndAcknowledge) {
  const char* dir = getenv(kChildVariable);
  if (!dir) {
    GTEST_SKIP() << "runs as the child of CookieCrashTest";
  }
  LogModuleManager::SetLogFilePath("");
  UseProfile(dir);
  RefPtr<CookiePersistentStorage> storage = Start();
  ASSERT_TRUE(storage->HasConnection());
  const int acks = open((std::string(dir) + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(acks, 0);
  for (int n = 1;; ++n) {
    Offer(storage, "c" + std::to_string(n), std::string(100 + n % 50, 'v'), "www.example.com",
          "/", /* aSession */ false);
    Flush(storage);
    const std::string line = std::to_string(n) + "\n";
    ASSERT_EQ(write(acks, line.data(), line.size()), ssize_t(line.size()));
  }
}

class CookieCrashTest : public CookieDatabaseTest {
 protected:
  int Acknowledged() {
    std::ifstream in(mDir + "/acks");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return int(std::count(text.begin(), text.end(), '\n'));
  }
};

std::u16string ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  EXPECT_GT(length, 0);
  path[length > 0 ? length : 0] = '\0';
  std::string windows = std::string("C:") + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return winpal::HostToUtf16(windows);
}

TEST_F(CookieCrashTest, KilledWriterLeavesAPrefixThatLoads) {
  std::mt19937 random(20261219);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ResetProfile();
    unlink((mDir + "/acks").c_str());
    const int killAfter = 3 + int(random() % 25);
    ASSERT_EQ(setenv(kChildVariable, mDir.c_str(), 1), 0);
    std::u16string program = ProgramPath();
    std::u16string commandLine =
        u"\"" + program + u"\" --gtest_filter=CookieCrashChild.AddAndAcknowledge";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()),
                               reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process));
    unsetenv(kChildVariable);
    // The deadline only catches a child that stopped making progress.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (Acknowledged() < killAfter && std::chrono::steady_clock::now() < giveUp &&
           WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
      sched_yield();
    }
    ASSERT_GE(Acknowledged(), killAfter);
    ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    const int acknowledged = Acknowledged();
    EXPECT_EQ(Query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> names =
        Query("SELECT name FROM hlv_cookies ORDER BY CAST(substr(name, 2) AS INTEGER)");
    ASSERT_GE(int(names.size()), acknowledged);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], "c" + std::to_string(i + 1));
    RefPtr<CookiePersistentStorage> storage = Start();
    EXPECT_EQ(storage->CookieCount(), names.size());
    Stop(storage);
  }
}

}  // namespace
}  // namespace halvane::net::testing
