// Crash safety: a child process appends entries to an existing archive through the queue and is
// killed at a seeded point. Killed before close returned, the archive is what it was; killed
// after, it holds every change.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqFileStreams.h"
#include "zipwriter/tests/ZipWriterTestSupport.h"

using namespace zipwritertest;

namespace {

// The child finds the parent's scratch directory here: a child that re-runs the test from its
// start makes a scratch directory of its own, and must not announce that one.
constexpr const char* kDirVariable = "ZIPWRITER_CRASH_DIR";
constexpr int kNewEntries = 3;
constexpr uint32_t kPiece = 1000;

enum class KillPoint { WhileReadingAnEntry, AtTheQueueStop, AfterClose };

struct CrashRow {
  KillPoint point;
  int entry = -1;  // for WhileReadingAnEntry: which new entry, and before which of its pieces
  int piece = -1;
};

// Child and parent each build this text for themselves, so it must depend on nothing but the entry
// number. Whole lines are added until at least 10000 bytes are there, which gives every entry the
// pieces 0 to 9 that Rows can name.
std::string NewData(int aEntry) {
  std::string data;
  for (int line = 0; data.size() < 10 * kPiece; ++line) {
    data += "entry " + std::to_string(aEntry) + " line " + std::to_string(line) + "\n";
  }
  return data;
}

// SIGKILL cannot be caught, so no destructor, exit handler or buffer flush runs. The exit code is
// reached only if raising the signal fails.
[[noreturn]] void Die() {
  raise(SIGKILL);
  _exit(99);
}

// The child's work; it never returns normally.
void AppendThenDie(const CrashRow& aRow) {
  // The exit codes 2 to 8 tell which step went wrong; none of them counts as the expected kill.
  const char* dir = getenv(kDirVariable);
  if (!dir) {
    _exit(2);
  }
  bqCOMPtr<bqIZipWriter> zip = NewWriter();
  if (zip->Open(halvane::testing::FileFor(std::string(dir) + "/crash.zip"), BQ_FILE_RDWR) !=
      BQ_OK) {
    _exit(3);
  }
  if (zip->RemoveEntry(Name("old1"), kQueued) != BQ_OK) {
    _exit(4);
  }
  for (int e = 0; e < kNewEntries; ++e) {
    // Only the chosen entry's stream gets a piece to die at; the others get -1, which names no
    // piece.
    const bool killHere = aRow.point == KillPoint::WhileReadingAnEntry && aRow.entry == e;
    RefPtr<PiecewiseStream> stream =
        new PiecewiseStream(NewData(e), kPiece, killHere ? aRow.piece : -1, Die);
    if (zip->AddEntryStream(Name("new" + std::to_string(e)), kModTime, e == 1 ? 0 : 6, stream,
                            kQueued) != BQ_OK) {
      _exit(5);
    }
  }
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  if (aRow.point == KillPoint::AtTheQueueStop) {
    observer->mOnStop = Die;
  }
  // The operands run in this order: the queue is started, the event loop turns until the stop is
  // heard, and only then does the status mean anything. A kill while reading an entry falls inside
  // this condition.
  if (zip->ProcessQueue(observer, nullptr) != BQ_OK ||
      !halvane::SpinEventLoopUntil("zip queue", [&] { return observer->mStopped; }) ||
      observer->mStatus != BQ_OK) {
    _exit(6);
  }
  if (zip->Close() != BQ_OK) {
    _exit(7);
  }
  if (aRow.point == KillPoint::AfterClose) {
    Die();
  }
  _exit(8);
}

std::vector<CrashRow> Rows() {
  std::vector<CrashRow> rows = {
      {KillPoint::WhileReadingAnEntry, 0, 0},
      {KillPoint::WhileReadingAnEntry, kNewEntries - 1, 9},
      {KillPoint::AtTheQueueStop},
      {KillPoint::AfterClose},
  };
  // The seed is fixed and the engine's sequence is set by the C++ standard, so every run, and a
  // child that starts the program again, gets the same rows under the same names.
  std::mt19937 random(20261219);
  for (int i = 0; i < 4; ++i) {
    const int entry = int(random() % kNewEntries);
    const int piece = int(random() % 10);
    rows.push_back({KillPoint::WhileReadingAnEntry, entry, piece});
  }
  return rows;
}

class ZipWriterCrashTest : public ZipWriterTestBase,
                           public ::testing::WithParamInterface<CrashRow> {};

TEST_P(ZipWriterCrashTest, AKilledWriterLeavesTheOldArchiveOrTheWholeNewOne) {
  const CrashRow row = GetParam();
  {
    bqCOMPtr<bqIZipWriter> zip = Create("crash.zip");
    ASSERT_EQ(zip->AddEntryStream(Name("old1"), kModTime, 6, StringStream("the first old entry"),
                                  kAtOnce),
              BQ_OK);
    ASSERT_EQ(zip->AddEntryStream(Name("old2"), kModTime, 0, StringStream("the second old one"),
                                  kAtOnce),
              BQ_OK);
    ASSERT_EQ(zip->Close(), BQ_OK);
  }
  const std::string before = FileBytes(Path("crash.zip"));
  // The flag is filled only in a child that gtest started afresh. Such a child keeps the variable
  // it inherited and so works on the parent's archive; the parent sets it before the child exists.
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    ASSERT_EQ(setenv(kDirVariable, Root().c_str(), 1), 0);
  }
  EXPECT_EXIT(AppendThenDie(row), ::testing::KilledBySignal(SIGKILL), "");

  EXPECT_TRUE(PythonZipfileAccepts(Path("crash.zip")));
  const auto entries = ReadBack(Path("crash.zip"));
  // At the queue's stop all changes have been carried out, yet without Close the file must still
  // be the old one byte for byte.
  if (row.point != KillPoint::AfterClose) {
    EXPECT_TRUE(FileBytes(Path("crash.zip")) == before);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("old1").data, "the first old entry");
    EXPECT_EQ(entries.at("old2").data, "the second old one");
    return;
  }
  // old2 and the three new entries make four, which also shows that old1 is gone.
  ASSERT_EQ(entries.size(), 1u + kNewEntries);
  EXPECT_EQ(entries.at("old2").data, "the second old one");
  for (int e = 0; e < kNewEntries; ++e) {
    EXPECT_EQ(entries.at("new" + std::to_string(e)).data, NewData(e)) << e;
  }
}

// The index keeps the names unique when a random row repeats another, as gtest demands: the first
// row is Entry0Piece0_0.
std::string RowName(const ::testing::TestParamInfo<CrashRow>& aInfo) {
  switch (aInfo.param.point) {
    case KillPoint::WhileReadingAnEntry:
      return "Entry" + std::to_string(aInfo.param.entry) + "Piece" +
             std::to_string(aInfo.param.piece) + "_" + std::to_string(aInfo.index);
    case KillPoint::AtTheQueueStop:
      return "AtTheQueueStop";
    case KillPoint::AfterClose:
      return "AfterClose";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(KillPoints, ZipWriterCrashTest, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
