// The queue: operations recorded with queue set run in order when processQueue is called, with
// the observer hearing the start and, at the end, the stop with the outcome; direct calls wait.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/threads/bqThreadUtils.h"
#include "zipwriter/tests/ZipWriterTestSupport.h"

using namespace zipwritertest;

namespace {

// With kQueued set, a call reports only that the work was recorded; the outcome reaches the
// observer with the stop. Tests with queued work therefore start the queue, turn the event loop
// until the stop, and only then close the archive and read it back.
class ZipWriterQueueTest : public ZipWriterTestBase {};

TEST_F(ZipWriterQueueTest, QueuedOperationsRunInOrderAndEndWithTheStop) {
  Write("from-file.txt", std::string(20000, 'f'));
  {
    bqCOMPtr<bqIZipWriter> zip = Create("q.zip");
    ASSERT_EQ(zip->AddEntryStream(Name("old1"), kModTime, 0, StringStream("old one"), kAtOnce),
              BQ_OK);
    ASSERT_EQ(zip->AddEntryStream(Name("old2"), kModTime, 6, StringStream("old two"), kAtOnce),
              BQ_OK);
    ASSERT_EQ(zip->Close(), BQ_OK);
  }
  bqCOMPtr<bqIZipWriter> zip = Append("q.zip");
  RefPtr<ChannelDouble> channel = new ChannelDouble("channel data");
  // x is added, removed and added again with other data and another level, so the result shows the
  // order of running: the second data, stored.
  ASSERT_EQ(zip->AddEntryStream(Name("x"), kModTime, 6, StringStream("first x"), kQueued), BQ_OK);
  ASSERT_EQ(zip->RemoveEntry(Name("old1"), kQueued), BQ_OK);
  ASSERT_EQ(zip->RemoveEntry(Name("x"), kQueued), BQ_OK);
  ASSERT_EQ(zip->AddEntryStream(Name("x"), kModTime, 0, StringStream("second x"), kQueued), BQ_OK);
  ASSERT_EQ(zip->AddEntryDirectory(Name("dir"), kModTime, kQueued), BQ_OK);
  ASSERT_EQ(zip->AddEntryFile(Name("file"), 9, File("from-file.txt"), kQueued), BQ_OK);
  ASSERT_EQ(zip->AddEntryChannel(Name("chan"), kModTime, 1, channel, kQueued), BQ_OK);
  bool has = true;
  EXPECT_EQ(zip->HasEntry(Name("x"), &has), BQ_OK);
  EXPECT_FALSE(has) << "queued work waits for processQueue";

  RefPtr<RecordingObserver> observer = new RecordingObserver();
  ASSERT_EQ(zip->ProcessQueue(observer, nullptr), BQ_OK);
  bool inQueue = false;
  EXPECT_EQ(zip->GetInQueue(&inQueue), BQ_OK);
  EXPECT_TRUE(inQueue);
  // Only the start has been heard, since the work waits for the event loop. The refusals below
  // must be tried before the loop is turned, or the queue could already be over.
  EXPECT_EQ(observer->mCalls, std::vector<std::string>{"start"});
  // While the queue runs, direct work is refused.
  EXPECT_EQ(zip->AddEntryStream(Name("y"), kModTime, 0, StringStream("y"), kAtOnce),
            BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(zip->AddEntryDirectory(Name("y"), kModTime, kAtOnce), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(zip->RemoveEntry(Name("old2"), kAtOnce), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(zip->AlignStoredFiles(4), BQ_ERROR_IN_PROGRESS);
  // The same observer is passed again; the exact call list checked after the stop shows that the
  // refused call did not reach it.
  EXPECT_EQ(zip->ProcessQueue(observer, nullptr), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(zip->Close(), BQ_ERROR_IN_PROGRESS);

  ASSERT_TRUE(halvane::SpinEventLoopUntil("zip queue", [&] { return observer->mStopped; }));
  EXPECT_EQ(observer->mCalls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(observer->mStatus, BQ_OK);
  EXPECT_EQ(zip->GetInQueue(&inQueue), BQ_OK);
  EXPECT_FALSE(inQueue);
  // From the queue the channel is opened asynchronously, and once.
  EXPECT_EQ(channel->mAsyncOpens, 1);
  ASSERT_EQ(zip->Close(), BQ_OK);

  const auto entries = ReadBack(Path("q.zip"));
  // old2, x, dir/, file and chan remain.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_FALSE(entries.count("old1"));
  EXPECT_EQ(entries.at("old2").data, "old two");
  EXPECT_EQ(entries.at("x").data, "second x");
  EXPECT_EQ(entries.at("x").method, 0);
  EXPECT_TRUE(entries.at("dir/").isDirectory);
  EXPECT_EQ(entries.at("file").data, std::string(20000, 'f'));
  EXPECT_EQ(entries.at("chan").data, "channel data");
  EXPECT_TRUE(PythonZipfileAccepts(Path("q.zip")));
}

// Each row queues one operation that is bound to fail and another after it. The failure becomes
// the status of the stop, and the operation behind it is dropped.
TEST_F(ZipWriterQueueTest, AFailingItemEndsTheQueueWithItsFailure) {
  struct Row {
    const char* what;
    std::function<bqresult(bqIZipWriter*)> queue;
    bqresult expected;
  } rows[] = {
      {"removing a missing entry",
       [](bqIZipWriter* z) { return z->RemoveEntry(Name("missing"), kQueued); },
       BQ_ERROR_FILE_NOT_FOUND},
      {"adding a present name",
       [](bqIZipWriter* z) {
         return z->AddEntryStream(Name("kept"), kModTime, 0, StringStream("again"), kQueued);
       },
       BQ_ERROR_FILE_ALREADY_EXISTS},
      {"adding a missing file",
       [this](bqIZipWriter* z) { return z->AddEntryFile(Name("f"), 0, File("none"), kQueued); },
       BQ_ERROR_FILE_NOT_FOUND},
      {"a time before 1980",
       [](bqIZipWriter* z) {
         return z->AddEntryStream(Name("old"), k1979, 0, StringStream("old"), kQueued);
       },
       BQ_ERROR_INVALID_ARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bqCOMPtr<bqIZipWriter> zip = Create("f.zip");
    ASSERT_EQ(zip->AddEntryStream(Name("kept"), kModTime, 0, StringStream("kept"), kAtOnce),
              BQ_OK);
    // Recording succeeds even though the work cannot: a time before 1980, refused at once in a
    // direct call, is found out only when the queue runs.
    ASSERT_EQ(row.queue(zip), BQ_OK);
    ASSERT_EQ(zip->AddEntryStream(Name("never"), kModTime, 0, StringStream("n"), kQueued), BQ_OK);
    RefPtr<RecordingObserver> observer = new RecordingObserver();
    ASSERT_TRUE(RunQueue(zip, observer));
    EXPECT_EQ(observer->mStatus, row.expected);
    EXPECT_EQ(observer->mCalls, (std::vector<std::string>{"start", "stop"}));
    // After a failed queue the writer is still open, and what was added before it is kept.
    ASSERT_EQ(zip->Close(), BQ_OK);
    const auto entries = ReadBack(Path("f.zip"));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("kept").data, "kept");
  }
}

TEST_F(ZipWriterQueueTest, AnEmptyQueueStopsAtOnce) {
  bqCOMPtr<bqIZipWriter> zip = Create("e.zip");
  RefPtr<RecordingObserver> observer = new RecordingObserver();
  ASSERT_EQ(zip->ProcessQueue(observer, nullptr), BQ_OK);
  // Both calls come before ProcessQueue returns, so no turn of the event loop is needed.
  EXPECT_EQ(observer->mCalls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(observer->mStatus, BQ_OK);
  EXPECT_EQ(zip->Close(), BQ_OK);
  // A writer that was never opened refuses even an empty queue.
  bqCOMPtr<bqIZipWriter> closed = NewWriter();
  EXPECT_EQ(closed->ProcessQueue(observer, nullptr), BQ_ERROR_NOT_INITIALIZED);
}

}  // namespace
