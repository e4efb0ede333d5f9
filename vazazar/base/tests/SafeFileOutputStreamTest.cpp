// The safe file output stream and the buffered output stream: the target changes only when a
// Finish saw every write, the flush and the replacement succeed; no temporary file stays behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/wintypes.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"

extern char** environ;

namespace {

struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class SafeFileOutputStreamTest : public ::testing::Test {
 protected:
  SafeFileOutputStreamTest() { mScratch.SetUp(); }
  ~SafeFileOutputStreamTest() override {
    winpal::ClearInjectedFaults();
    mScratch.TearDown();
  }

  std::string Read(const std::string& aLeaf) {
    std::ifstream in(mScratch.Root() + "/" + aLeaf, std::ios::binary);
    if (!in) {
      return "(missing)";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Leaves() {
    std::vector<std::string> leaves;
    for (const auto& entry : std::filesystem::directory_iterator(mScratch.Root())) {
      if (entry.is_regular_file()) {
        leaves.push_back(entry.path().filename().string());
      }
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
  }
  // Writes aText through a buffered safe stream of 4-byte buffers and finishes.
  bqresult Save(const std::string& aText) {
    bqCOMPtr<bqIOutputStream> safe;
    bqresult rv = BQ_OpenSafeFileOutputStream(getter_AddRefs(safe),
                                              halvane::testing::FileFor(Target()), -1, 0600, 0);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIOutputStream> out;
    EXPECT_EQ(BQ_CreateBufferedOutputStream(getter_AddRefs(out), safe, 4), BQ_OK);
    uint32_t written = 0;
    // Failures are remembered for Finish.
    (void)out->Write(aText.data(), uint32_t(aText.size()), &written);
    bqCOMPtr<bqISafeOutputStream> commit;
    EXPECT_EQ(CallQueryInterface(out.get(), getter_AddRefs(commit)), BQ_OK);
    return commit->Finish();
  }
  std::string Target() const { return mScratch.Root() + "/prefs.js"; }

  Scratch mScratch;
};

TEST_F(SafeFileOutputStreamTest, FinishCreatesAndThenReplacesTheTarget) {
  ASSERT_EQ(Save("first contents"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "first contents");
  ASSERT_EQ(Save("second"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "second");
  EXPECT_EQ(Leaves(), std::vector<std::string>{"prefs.js"});
}

TEST_F(SafeFileOutputStreamTest, AFailureAtAnyStepKeepsTheOldFileWhole) {
  // Every call of the function fails, so whichever step uses it cannot succeed.
  struct Row {
    const char* mFunction;
    bool mTargetExists;
  } rows[] = {{"CreateFileW", true},  {"WriteFile", true},        {"FlushFileBuffers", true},
              {"MoveFileExW", true},  {"CreateFileW", false},     {"WriteFile", false},
              {"FlushFileBuffers", false}};
  for (const Row& row : rows) {
    remove(Target().c_str());
    if (row.mTargetExists) {
      ASSERT_EQ(Save("old contents"), BQ_OK);
    }
    winpal::InjectFault(row.mFunction, ERROR_DISK_FULL, 0, 100);
    EXPECT_TRUE(BQ_FAILED(Save("new contents that would replace them"))) << row.mFunction;
    winpal::ClearInjectedFaults();
    EXPECT_EQ(Read("prefs.js"), row.mTargetExists ? "old contents" : "(missing)")
        << row.mFunction;
    EXPECT_EQ(Leaves().size(), row.mTargetExists ? 1u : 0u) << row.mFunction << ": no leftovers";
  }
}

TEST_F(SafeFileOutputStreamTest, CloseWithoutFinishDiscards) {
  ASSERT_EQ(Save("kept"), BQ_OK);
  bqCOMPtr<bqIOutputStream> safe;
  ASSERT_EQ(BQ_OpenSafeFileOutputStream(getter_AddRefs(safe), halvane::testing::FileFor(Target()),
                                        -1, 0600, 0),
            BQ_OK);
  uint32_t written = 0;
  ASSERT_EQ(safe->Write("dropped", 7, &written), BQ_OK);
  ASSERT_EQ(safe->Close(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "kept");
  EXPECT_EQ(Leaves(), std::vector<std::string>{"prefs.js"});
}

TEST_F(SafeFileOutputStreamTest, ATakenTemporaryNameIsSteppedOver) {
  mScratch.Write("prefs.js.tmp", "someone else's");
  ASSERT_EQ(Save("contents"), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "contents");
  EXPECT_EQ(Read("prefs.js.tmp"), "someone else's");
}

// A writer that goes back to patch what it wrote: the buffered stream writes its buffer out
// before it moves, and Tell counts what is still buffered.
TEST_F(SafeFileOutputStreamTest, BufferedWritesCanBePatchedAndCutBeforeFinish) {
  // An existing target: the new content goes beside it until Finish (a missing target is
  // written in place).
  mScratch.Write("prefs.js", "old");
  bqCOMPtr<bqIOutputStream> safe;
  ASSERT_EQ(BQ_OpenSafeFileOutputStream(getter_AddRefs(safe), halvane::testing::FileFor(Target()),
                                        -1, 0600, 0),
            BQ_OK);
  bqCOMPtr<bqIOutputStream> out;
  ASSERT_EQ(BQ_CreateBufferedOutputStream(getter_AddRefs(out), safe, 4), BQ_OK);
  bqCOMPtr<bqISeekableStream> seekable;
  ASSERT_EQ(CallQueryInterface(out.get(), getter_AddRefs(seekable)), BQ_OK);
  uint32_t written = 0;
  int64_t position = 0;
  ASSERT_EQ(out->Write("0123456789", 10, &written), BQ_OK);
  EXPECT_EQ(seekable->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 10);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 2), BQ_OK);
  ASSERT_EQ(out->Write("ab", 2, &written), BQ_OK);
  EXPECT_EQ(seekable->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 4);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 8), BQ_OK);
  ASSERT_EQ(seekable->SetEOF(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "old") << "nothing reaches the target before Finish";
  bqCOMPtr<bqISafeOutputStream> commit;
  ASSERT_EQ(CallQueryInterface(out.get(), getter_AddRefs(commit)), BQ_OK);
  ASSERT_EQ(commit->Finish(), BQ_OK);
  EXPECT_EQ(Read("prefs.js"), "01ab4567");
}

// ---- A killed writer --------------------------------------------------------------------------

constexpr char kChildTarget[] = "SAFE_OUTPUT_CRASH_TARGET";
constexpr char kChildFirstGeneration[] = "SAFE_OUTPUT_CRASH_FIRST";
// "G B": the child kills itself once B bytes of generation G went into the stream; B one past the
// generation's size kills it after Finish, before it reports.
constexpr char kChildKillPoint[] = "SAFE_OUTPUT_CRASH_POINT";
// The descriptor on which the child reports each generation it finished.
constexpr int kChildReportFd = 100;

// Generation aNumber of the file: a header, a number of lines that depends on the generation, and
// a trailer, so that a mix of two generations or a cut-off one never reads as a whole one.
std::string Generation(long aNumber) {
  const long lines = 2000 + aNumber % 300;
  std::string text =
      "generation " + std::to_string(aNumber) + ", " + std::to_string(lines) + " lines\n";
  for (long i = 0; i < lines; ++i) {
    text += std::to_string(aNumber) + "." + std::to_string(i) + "\n";
  }
  return text + "end of generation " + std::to_string(aNumber) + "\n";
}

// Runs only inside the child: writes generation after generation of the parent's target through a
// small-buffered safe stream, and reports each number once its Finish has succeeded. With a kill
// point it dies there by itself; without one it runs until the parent kills it.
TEST(SafeFileOutputStreamCrashTest, CrashChildWritesGenerations) {
  const char* target = getenv(kChildTarget);
  const char* first = getenv(kChildFirstGeneration);
  if (!target || !first) {
    GTEST_SKIP() << "runs as the child of AKilledWriterLeavesOneWholeGeneration";
  }
  long killGeneration = -1;
  size_t killOffset = 0;
  if (const char* point = getenv(kChildKillPoint)) {
    char* rest = nullptr;
    killGeneration = strtol(point, &rest, 10);
    killOffset = strtoul(rest, nullptr, 10);
  }
  auto dieHere = [] { ASSERT_EQ(kill(getpid(), SIGKILL), 0); };
  for (long n = atol(first);; ++n) {
    bqCOMPtr<bqIOutputStream> safe;
    ASSERT_EQ(BQ_OpenSafeFileOutputStream(getter_AddRefs(safe), halvane::testing::FileFor(target),
                                          -1, 0600, 0),
              BQ_OK);
    bqCOMPtr<bqIOutputStream> out;
    ASSERT_EQ(BQ_CreateBufferedOutputStream(getter_AddRefs(out), safe, 64), BQ_OK);
    const std::string text = Generation(n);
    const bool dies = n == killGeneration;
    const size_t part = dies ? std::min(killOffset, text.size()) : text.size();
    uint32_t written = 0;
    ASSERT_EQ(out->Write(text.data(), uint32_t(part), &written), BQ_OK);
    ASSERT_EQ(written, uint32_t(part));
    if (dies && killOffset <= text.size()) {
      dieHere();
    }
    bqCOMPtr<bqISafeOutputStream> commit;
    ASSERT_EQ(CallQueryInterface(out.get(), getter_AddRefs(commit)), BQ_OK);
    ASSERT_EQ(commit->Finish(), BQ_OK);
    if (dies) {
      dieHere();
    }
    const std::string report = std::to_string(n) + "\n";
    ASSERT_EQ(write(kChildReportFd, report.data(), report.size()), ssize_t(report.size()));
  }
}

// Reads the child's reports into aBuffer; false at end of stream, or when nothing came for a
// minute (a hung child).
bool ReadReports(int aFd, std::string* aBuffer) {
  pollfd wait = {aFd, POLLIN, 0};
  if (poll(&wait, 1, 60000) <= 0) {
    return false;
  }
  char chunk[512];
  const ssize_t got = read(aFd, chunk, sizeof(chunk));
  if (got <= 0) {
    return false;
  }
  aBuffer->append(chunk, size_t(got));
  return true;
}

std::vector<long> CompleteReports(const std::string& aBuffer) {
  std::vector<long> numbers;
  size_t start = 0;
  for (size_t end; (end = aBuffer.find('\n', start)) != std::string::npos; start = end + 1) {
    numbers.push_back(atol(aBuffer.substr(start, end - start).c_str()));
  }
  return numbers;
}

// Each round starts a writer on the same target (stepping over temporaries a killed one left).
// Even rounds let it die by itself at a seeded byte of a seeded generation, or just after a
// Finish; odd rounds kill it from here after a seeded number of finished generations, wherever it
// happens to be: writing, flushing, replacing or reporting.
TEST_F(SafeFileOutputStreamTest, AKilledWriterLeavesOneWholeGeneration) {
  std::mt19937 random(20261220);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  ASSERT_EQ(Save(Generation(0)), BQ_OK);
  long previous = 0;  // the generation the target held when the round began
  for (long round = 0; round < 12; ++round) {
    const long firstGeneration = round * 1000000 + 1;
    const bool selfKill = round % 2 == 0;
    const size_t killAfter = selfKill ? 0 : 1 + random() % 40;
    const long killGeneration = firstGeneration + long(random() % 20);
    const size_t killOffset = random() % (Generation(killGeneration).size() + 2);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, report[1], kChildReportFd), 0);
    ASSERT_EQ(setenv(kChildTarget, Target().c_str(), 1), 0);
    ASSERT_EQ(setenv(kChildFirstGeneration, std::to_string(firstGeneration).c_str(), 1), 0);
    if (selfKill) {
      const std::string point = std::to_string(killGeneration) + " " + std::to_string(killOffset);
      ASSERT_EQ(setenv(kChildKillPoint, point.c_str(), 1), 0);
    }
    std::string filter = "--gtest_filter=SafeFileOutputStreamCrashTest.CrashChildWritesGenerations";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environ);
    unsetenv(kChildTarget);
    unsetenv(kChildFirstGeneration);
    unsetenv(kChildKillPoint);
    posix_spawn_file_actions_destroy(&actions);
    close(report[1]);
    ASSERT_EQ(spawned, 0);

    std::string reports;
    while (CompleteReports(reports).size() < killAfter && ReadReports(report[0], &reports)) {
    }
    if (!selfKill) {
      ASSERT_EQ(kill(child, SIGKILL), 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // What the child reported before it died, read to the end now that no writer is left.
    while (ReadReports(report[0], &reports)) {
    }
    close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
    const std::vector<long> finished = CompleteReports(reports);
    ASSERT_GE(finished.size(), killAfter) << "round " << round;
    const long last = finished.empty() ? previous : finished.back();

    const std::string contents = Read("prefs.js");
    const long held = atol(contents.c_str() + std::min(contents.size(), sizeof("generation")));
    EXPECT_EQ(contents, Generation(held)) << "round " << round << ": not one whole generation";
    // The last reported generation or the one after it, whose Finish may have replaced the
    // target before the child could report it.
    EXPECT_TRUE(held == last || held == last + 1)
        << "round " << round << ": holds " << held << " after " << last << " was reported";
    if (selfKill) {
      const bool killedAfterFinish = killOffset > Generation(killGeneration).size();
      const long before = killGeneration == firstGeneration ? previous : killGeneration - 1;
      EXPECT_EQ(held, killedAfterFinish ? killGeneration : before)
          << "round " << round << ": killed at byte " << killOffset << " of " << killGeneration;
    }
    previous = held;
  }
}

}  // namespace
