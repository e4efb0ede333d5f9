// Paired dumps: a running child's thread and the browser dumped together, the child's memory read
// from outside it. The browser of each case is a forked test process with the handler installed;
// its child is a process of its own that waits on a pipe with a marker on its stack.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/win/kernel32.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/ExceptionHandler.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"
#include "toolkit/mayday/tests/MinidumpReader.h"

namespace Mayday {
namespace {

namespace fs = std::filesystem;
using testing::ParsedDump;
using testing::ReadAll;
using testing::ScratchDir;
using testing::Wide;

constexpr uint64_t kStackMarker = 0x6d61726b65722121ull;
constexpr uint64_t kSecondMarker = 0x6d61726b65723232ull;
constexpr int kTracingRefused = 77;

std::vector<std::string> Leaves(const std::string& aDirectory) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(aDirectory, ignored)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct PairLayout {
  ScratchDir mRoot;
  std::string mEngine = mRoot.File("engine");
  std::string mAppData = mRoot.File("appdata");
  std::string mDumps = mRoot.File("minidumps");
  std::string mRecord = mRoot.File("record");
  PairLayout() {
    fs::create_directories(mEngine);
    fs::create_directories(mAppData);
    fs::create_directories(mDumps);
  }
  std::string Pending() const { return mAppData + "/Crash Reports/pending"; }
};

// The child's second thread: its own marker on its stack, then a wait for the browser.
// Not instrumented, so that the markers live on the real stacks rather than a sanitizer's.
__attribute__((no_sanitize("address"))) void SecondThread(int aRelease, std::atomic<pid_t>* aId) {
  volatile uint64_t marker[2] = {kSecondMarker, kSecondMarker};
  aId->store(gettid());
  char byte;
  while (read(aRelease, &byte, 1) > 0) {
  }
  if (marker[0] != kSecondMarker) _exit(4);
}

// The dumped child: lets anyone trace it, puts the marker on its stack, starts a second thread,
// says it is ready (sending that thread's id) and waits until the browser closes the pipe.
[[noreturn]] __attribute__((no_sanitize("address"))) void WaitingChild(int aReady, int aRelease) {
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // only where the kernel asks for it
  volatile uint64_t marker[4] = {kStackMarker, kStackMarker, kStackMarker, kStackMarker};
  std::atomic<pid_t> second{0};
  std::thread waiter(SecondThread, aRelease, &second);
  while (!second.load()) usleep(1000);
  pid_t id = second.load();
  if (write(aReady, &id, sizeof(id)) != sizeof(id)) _exit(2);
  char byte;
  while (read(aRelease, &byte, 1) > 0) {
  }
  waiter.join();
  _exit(marker[0] == kStackMarker ? 0 : 3);
}

enum class Target { ChildThread, ThreadOfAnotherProcess };

// Runs in the death test's child as the browser: dumps a waiting child with this process and
// records what the call gave; ends with 0 after a pair, 1 after a refusal, kTracingRefused when
// the kernel lets no process trace the child.
// The child is forked before the handler starts its thread: a fork copies no other thread, so
// none can hold a lock the child needs.
[[noreturn]] void DumpPair(const PairLayout& aLayout, Target aTarget) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) _exit(12);
  pid_t child = fork();
  if (child < 0) _exit(13);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    WaitingChild(ready[1], release[0]);
  }
  close(ready[1]);
  close(release[0]);
  if (SetExceptionHandler(Wide(aLayout.mEngine), Force::No) != BQ_OK) _exit(10);
  SetupAppDataCrashDirs(Wide(aLayout.mAppData));
  if (ChangeDumpDirectory(Wide(aLayout.mDumps)) != BQ_OK) _exit(11);
  (void)RecordAnnotationCString(Annotation::ProductName, "Quillfin");
  pid_t second = 0;
  if (read(ready[0], &second, sizeof(second)) != sizeof(second)) _exit(14);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(child));
  if (!process) _exit(15);
  // The thread id of another process: this one's own main thread.
  uint32_t thread = aTarget == Target::ChildThread ? uint32_t(child) : uint32_t(getpid());
  AnnotationValueTable table;
  bqString dump;
  bool paired = WritePairedMinidumps(process, thread, bqString(u"browser"), table, dump);
  int code = paired ? 0 : 1;
  if (!paired && aTarget == Target::ChildThread) {
    // Told apart from a fault of ours: may this process trace the child at all?
    if (ptrace(PTRACE_SEIZE, child, nullptr, nullptr) != 0 && errno == EPERM) {
      code = kTracingRefused;
    } else {
      (void)ptrace(PTRACE_DETACH, child, nullptr, nullptr);
    }
  }
  {
    std::ofstream record(aLayout.mRecord);
    bqCString narrow;
    (void)AppendUtf16AsUtf8(narrow, dump.Data(), dump.Length(), 0);  // ASCII paths
    record << child << "\n"
           << second << "\n"
           << gettid() << "\n"
           << narrow.get() << "\n"
           << table[Annotation::ProductName].get() << "\n"
           << (table[Annotation::CrashTime].IsEmpty() ? "no" : "yes") << "\n";
  }
  close(release[1]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    _exit(16);  // the child must run on unharmed after its dump
  }
  (void)CloseHandle(process);  // the test ends here
  _exit(code);
}

struct PairRecord {
  uint32_t mChild = 0, mChildSecond = 0, mBrowserThread = 0;
  std::string mDump, mProductName, mCrashTimeSet;
};

PairRecord ReadRecord(const std::string& aPath) {
  std::ifstream in(aPath);
  PairRecord record;
  in >> record.mChild >> record.mChildSecond >> record.mBrowserThread;
  in.ignore();
  std::getline(in, record.mDump);
  std::getline(in, record.mProductName);
  std::getline(in, record.mCrashTimeSet);
  return record;
}

class PairedDumps : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(PairedDumps, ChildAndBrowserDumpedTogether) {
  struct {
    const char* mName;
    bool mNoReport;  // the dumps stay in the dump directory
  } rows[] = {{"reporting", false}, {"no report", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    PairLayout layout;
    if (row.mNoReport) setenv("HLV_MAYDAY_NO_REPORT", "1", 1);
    int code = -1;
    pid_t browser = fork();
    ASSERT_GE(browser, 0);
    if (browser == 0) DumpPair(layout, Target::ChildThread);
    int status = 0;
    ASSERT_EQ(waitpid(browser, &status, 0), browser);
    unsetenv("HLV_MAYDAY_NO_REPORT");
    ASSERT_TRUE(WIFEXITED(status));
    code = WEXITSTATUS(status);
    if (code == kTracingRefused) {
      GTEST_SKIP() << "the kernel lets no process trace another here (ptrace refused, "
                      "PR_SET_PTRACER did not help)";
    }
    ASSERT_EQ(code, 0);
    PairRecord record = ReadRecord(layout.mRecord);

    std::string directory = row.mNoReport ? layout.mDumps : layout.Pending();
    std::vector<std::string> leaves = Leaves(directory);
    ASSERT_EQ(leaves.size(), 2u);
    // "<id>-browser.dmp" sorts before "<id>.dmp".
    std::string id = leaves[1].substr(0, leaves[1].size() - 4);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(leaves[1], id + ".dmp");
    EXPECT_EQ(leaves[0], id + "-browser.dmp");
    EXPECT_NE(record.mDump.find(id + ".dmp"), std::string::npos) << record.mDump;
    if (!row.mNoReport) {
      EXPECT_TRUE(Leaves(layout.mDumps).empty());
    }
    // The caller's table is completed as a child's.
    EXPECT_EQ(record.mProductName, "Quillfin");
    EXPECT_EQ(record.mCrashTimeSet, "yes");

    std::string childBytes = ReadAll(directory + "/" + leaves[1]);
    ParsedDump child = testing::ParseMinidump(childBytes);
    ASSERT_EQ(child.mError, "");
    EXPECT_FALSE(child.mHasException);  // a running child: no exception
    // The requested thread leads; the child's other thread follows with its own stack.
    ASSERT_EQ(child.mThreads.size(), 2u);
    EXPECT_EQ(child.mThreads[0].mId, record.mChild);
    EXPECT_EQ(child.mThreads[1].mId, record.mChildSecond);
    const uint64_t markers[2] = {kStackMarker, kSecondMarker};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto& thread = child.mThreads[i];
      EXPECT_NE(thread.mRip, 0u);
      EXPECT_GE(thread.mRsp + 128, thread.mStackStart);
      EXPECT_LT(thread.mRsp, thread.mStackStart + thread.mStackSize);
      // The stack bytes are the child's own: each marker exists only on its thread's stack.
      EXPECT_TRUE(testing::BytesHold(childBytes, thread.mStackRva, thread.mStackSize, markers[i]));
    }
    EXPECT_FALSE(child.mModules.empty());

    ParsedDump own = testing::ParseMinidump(ReadAll(directory + "/" + leaves[0]));
    ASSERT_EQ(own.mError, "");
    EXPECT_FALSE(own.mHasException);
    ASSERT_FALSE(own.mThreads.empty());
    EXPECT_EQ(own.mThreads[0].mId, record.mBrowserThread);
    EXPECT_GT(own.mThreads[0].mStackSize, 0u);
  }
}

TEST_F(PairedDumps, ThreadOfAnotherProcessLeavesNothing) {
  PairLayout layout;
  pid_t browser = fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) DumpPair(layout, Target::ThreadOfAnotherProcess);
  int status = 0;
  ASSERT_EQ(waitpid(browser, &status, 0), browser);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(Leaves(layout.mDumps).empty());
  EXPECT_TRUE(Leaves(layout.Pending()).empty());
}

TEST(PairedDumpsOff, RefusedWithoutCrashReporting) {
  AnnotationValueTable table;
  bqString dump;
  HANDLE self =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  EXPECT_FALSE(WritePairedMinidumps(self, GetCurrentThreadId(), bqString(u"browser"), table, dump));
  EXPECT_TRUE(dump.IsEmpty());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(CloseHandle(self));
}

}  // namespace
}  // namespace Mayday
