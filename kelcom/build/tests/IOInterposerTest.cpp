// The I/O interposer: dormant without its registry; registration, masks and delivery with it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelcom/build/IOInterposer.h"

namespace halvane {
namespace {

// Keeps a count and the fields of the latest observation. Only the count is atomic, so this
// observer suits tests whose deliveries come on one thread.
class RecordingObserver final : public IOObserver {
 public:
  void Observe(IOObservation& aObservation) override {
    ++mCount;
    mLastOperation = aObservation.ObservedOperation();
    mLastStart = aObservation.Start();
    mLastEnd = aObservation.End();
    mLastReference = aObservation.Reference();
    // The flag stays set during the nested report, so if that report were delivered to this
    // observer, Observe would call itself without end.
    if (mReportFromInside) {
      IOObservation nested(IOObservation::OpWrite, TimeStamp::Now(), TimeStamp::Now(), "nested");
      IOInterposer::Report(nested);
    }
  }
  std::atomic<int> mCount{0};
  uint32_t mLastOperation = 0;
  TimeStamp mLastStart;
  TimeStamp mLastEnd;
  // Holds the pointer, not a copy of the text, so the reference string must outlive the check that
  // reads it.
  const char* mLastReference = nullptr;
  bool mReportFromInside = false;
};

void ReportOne(IOObservation::Operation aOperation) {
  IOObservation observation(aOperation, TimeStamp::Now(), TimeStamp::Now(), "test");
  IOInterposer::Report(observation);
}

// Needs a process in which Init has not run yet: attaching as main must leave the thread unmarked,
// and the added observer must leave the mask at zero.
TEST(IOInterposerDormantTest, EveryOperationReturnsWithoutARegistry) {
  RecordingObserver observer;
  IOInterposer::AttachCurrentThread(true);
  EXPECT_FALSE(IOInterposer::IsCurrentThreadMain());
  IOInterposer::AddObserver(IOObservation::OpAllWithStaging, &observer);
  IOInterposer::Enable();
  ReportOne(IOObservation::OpWrite);
  IOInterposer::MarkNextStage();
  IOInterposer::RemoveObserver(IOObservation::OpAll, &observer);
  IOInterposer::DetachCurrentThread();
  EXPECT_EQ(observer.mCount, 0);
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0u);
}

class IOInterposerTest : public ::testing::Test {
 protected:
  void SetUp() override { IOInterposer::Init(); }
  // The observers are members of the fixture and were registered by address, so they are taken out
  // under the widest mask before they are destroyed. Enable undoes a Disable that a test may have
  // left behind.
  void TearDown() override {
    IOInterposer::RemoveObserver(IOObservation::OpAllWithStaging, &mObserver);
    IOInterposer::RemoveObserver(IOObservation::OpAllWithStaging, &mOther);
    IOInterposer::Enable();
  }
  RecordingObserver mObserver;
  RecordingObserver mOther;
};

TEST_F(IOInterposerTest, MasksFollowTheObserverVectors) {
  EXPECT_TRUE(IOInterposer::IsCurrentThreadMain());  // Init attached this thread as main
  IOInterposer::AddObserver(IOObservation::OpWrite, &mObserver);
  IOInterposer::AddObserver(IOObservation::OpWrite | IOObservation::OpRead, &mObserver);
  IOInterposer::AddObserver(IOObservation::OpWrite, &mOther);
  // The mask has one bit per operation: 0x02 for reads and 0x04 for writes, together 0x06.
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0x06u);
  ReportOne(IOObservation::OpWrite);
  EXPECT_EQ(mObserver.mCount, 1);  // added twice, kept once
  EXPECT_EQ(mOther.mCount, 1);

  IOInterposer::RemoveObserver(IOObservation::OpWrite, &mObserver);
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0x06u);  // mOther still writes
  // The last write observer goes, so bit 0x04 is cleared; the read registration of mObserver keeps
  // 0x02.
  IOInterposer::RemoveObserver(IOObservation::OpWrite, &mOther);
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0x02u);
  // Removing an unregistered observer from an empty vector clears that bit too.
  IOInterposer::AddObserver(IOObservation::OpStat, &mOther);
  // mObserver was not registered for OpStat, so mOther stays there and bit 0x10 survives: 0x10 |
  // 0x02 = 0x12.
  IOInterposer::RemoveObserver(IOObservation::OpStat | IOObservation::OpClose, &mObserver);
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0x12u);
  // A null observer is ignored, or the mask would now hold the remaining bits of OpAll.
  IOInterposer::AddObserver(IOObservation::OpAll, nullptr);
  EXPECT_EQ(IOInterposer::ObservedOperationsForTesting(), 0x12u);
}

TEST_F(IOInterposerTest, ReportsThatDeliverNothing) {
  IOInterposer::AddObserver(IOObservation::OpWrite, &mObserver);
  ReportOne(IOObservation::OpRead);  // unobserved bit
  IOInterposer::Disable();
  ReportOne(IOObservation::OpWrite);
  IOInterposer::Enable();
  IOObservation twoBits(IOObservation::OpWriteFSync, TimeStamp::Now(), TimeStamp::Now(), "x");
  IOInterposer::Report(twoBits);  // not exactly one operation
  // The lambda never attaches its thread, so the report finds no per-thread state. Joining first
  // makes sure the report is over before the count is read.
  std::thread unattached([] { ReportOne(IOObservation::OpWrite); });
  unattached.join();
  EXPECT_EQ(mObserver.mCount, 0);
  mObserver.mReportFromInside = true;
  ReportOne(IOObservation::OpWrite);
  EXPECT_EQ(mObserver.mCount, 1);  // its own nested report was not delivered
}

TEST_F(IOInterposerTest, StageMarkerHasEqualTimesAndItsReference) {
  IOInterposer::AddObserver(IOObservation::OpNextStage, &mObserver);
  IOInterposer::MarkNextStage();
  // Stops here when nothing came, since the fields below would still hold their initial values.
  ASSERT_EQ(mObserver.mCount, 1);
  EXPECT_EQ(mObserver.mLastOperation, 0x40u);
  EXPECT_EQ(mObserver.mLastStart, mObserver.mLastEnd);
  // Two null stamps might also compare equal, so the equality above means something only together
  // with this check.
  EXPECT_FALSE(mObserver.mLastStart.IsNull());
  EXPECT_STREQ(mObserver.mLastReference, "IOInterposer");
}

// Holds nothing but an atomic count because four threads call Observe at once; the plain fields of
// RecordingObserver would race there.
class CountingObserver final : public IOObserver {
 public:
  void Observe(IOObservation&) override { ++mCount; }
  std::atomic<int> mCount{0};
};

// Threads report while observers come and go; each delivery uses the lists it started with.
TEST_F(IOInterposerTest, ObserversOnSeveralThreads) {
  CountingObserver counting;
  CountingObserver passing;
  IOInterposer::AddObserver(IOObservation::OpWrite, &counting);
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      // Attaches the reporter for the life of the lambda, so that it detaches before the thread
      // ends.
      AutoIOInterposerThread attached;
      EXPECT_FALSE(IOInterposer::IsCurrentThreadMain());
      while (!stop.load()) {
        ReportOne(IOObservation::OpWrite);
      }
    });
  }
  // Changes the write list 400 times while reports are under way; the last step removes the
  // observer, so none of this remains registered.
  for (int i = 0; i < 200; ++i) {
    IOInterposer::AddObserver(IOObservation::OpWrite, &passing);
    IOInterposer::RemoveObserver(IOObservation::OpWrite, &passing);
  }
  // Waits for real deliveries, so the test cannot pass merely because the reporters were scheduled
  // too late to report.
  while (counting.mCount.load() < 100) {
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& thread : reporters) {
    thread.join();
  }
  // The observer lives on this stack frame and must be unregistered before the test returns. The
  // extra report below shows that removal ends delivery.
  IOInterposer::RemoveObserver(IOObservation::OpWrite, &counting);
  const int delivered = counting.mCount.load();
  ReportOne(IOObservation::OpWrite);
  EXPECT_EQ(counting.mCount.load(), delivered);
}

}  // namespace
}  // namespace halvane
