/*
 * Checks how histograms sort samples into buckets, count them and detect damaged data. The tests
 * create a histogram over a static or local bucket table, add samples and compare a snapshot with
 * the expected counts. The flag, count, boolean and linear kinds are tested for where they depart
 * from the plain one. A snapshot is separate from the histogram, so a test can alter its counts
 * and pass it to FindCorruption or AddSampleSet.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ipc/duvurova/src/base/Histogram.h"

namespace base {
namespace {

// Bucket tables as the telemetry definitions would hand them in: one entry past the last bucket.
const Histogram::Sample kExponential[] = {0, 1, 2, 4, 8, 16, INT32_MAX};  // 6 buckets
const Histogram::Sample kBoolean[] = {0, 1, 2, INT32_MAX};                // 3 buckets

TEST(Histogram, AddClampsAndFindsBuckets) {
  auto h = Histogram::FactoryGet(1, 16, 6, 0, kExponential);
  const struct {
    // Each bucket starts at its table entry and ends before the next: 3 lies from 2 up to 4, which
    // is bucket 2. Values of 16 and more share the last bucket.
    int mValue;
    size_t mBucket;
  } rows[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 2}, {4, 3}, {15, 4}, {16, 5}, {INT32_MAX, 5}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mValue);
    // The negative row is clamped here by hand, whereas Add below is given -5 itself.
    EXPECT_EQ(h->BucketIndex(row.mValue < 0 ? 0 : row.mValue), row.mBucket);
  }
  h->Add(-5);
  h->Add(INT32_MAX);
  const Histogram::SampleSet s = h->SnapshotSample();
  EXPECT_EQ(s.counts(0), 1);
  EXPECT_EQ(s.counts(5), 1);
  // Add clamps at both ends: -5 counts as 0 and INT32_MAX as INT32_MAX - 1, so the sum is
  // INT32_MAX - 1.
  EXPECT_EQ(s.sum(), int64_t(INT32_MAX) - 1);
  EXPECT_EQ(s.redundant_count(), 2);
  EXPECT_EQ(h->FindCorruption(s), 0u);
  EXPECT_TRUE(h->HasConstructorArguments(1, 16, 6));
  EXPECT_TRUE(h->HasConstructorTimeDeltaArguments(TimeDelta::FromMilliseconds(1),
                                                  TimeDelta::FromMilliseconds(16), 6));
  h->Clear();
  EXPECT_EQ(h->SnapshotSample().TotalCount(), 0);
}

TEST(Histogram, DeclaredRangeIsClamped) {
  auto h = Histogram::FactoryGet(0, INT32_MAX, 6, Histogram::kHexRangePrintingFlag, kExponential);
  // The lowest declared minimum is 1, as bucket 0 is kept for smaller samples, and the maximum
  // stays below the INT32_MAX that closes the table.
  EXPECT_EQ(h->declared_min(), 1);
  EXPECT_EQ(h->declared_max(), INT32_MAX - 1);
  EXPECT_EQ(h->GetAsciiBucketRange(4), "0x8");
  auto plain = Histogram::FactoryGet(1, 16, 6, 0, kExponential);
  EXPECT_EQ(plain->GetAsciiBucketRange(4), "8");
  // Bucket 4 runs from 8 to 16; with the width capped at 5, 10 samples give 10 / 5 = 2.
  EXPECT_DOUBLE_EQ(plain->GetBucketSize(10, 4), 2.0);  // width 8 counts as 5
}

TEST(FlagHistogram, ReadsFalseThenTrueForGood) {
  auto h = FlagHistogram::FactoryGet(0, kBoolean);
  EXPECT_EQ(h->histogram_type(), Histogram::FLAG_HISTOGRAM);
  // A new flag already holds one false sample, so never being set is also reported.
  EXPECT_EQ(h->SnapshotSample().counts(0), 1);
  h->Add(1);
  h->Add(1);
  h->Add(0);
  // The first true sample moved the count from bucket 0 to bucket 1; the second one and the later
  // false changed nothing, so the total is still one.
  Histogram::SampleSet s = h->SnapshotSample();
  EXPECT_EQ(s.counts(0), 0);
  EXPECT_EQ(s.counts(1), 1);
  EXPECT_EQ(s.redundant_count(), 1);
  EXPECT_EQ(h->FindCorruption(s), 0u);
  h->Clear();
  EXPECT_EQ(h->SnapshotSample().counts(0), 1);
  EXPECT_EQ(h->SnapshotSample().counts(1), 0);
  // A merged set switches it only when it holds exactly one true sample.
  auto other = FlagHistogram::FactoryGet(0, kBoolean);
  other->Add(1);
  h->AddSampleSet(other->SnapshotSample());
  EXPECT_EQ(h->SnapshotSample().counts(1), 1);
}

TEST(CountHistogram, CountsEverySampleInTheFirstBucket) {
  auto h = CountHistogram::FactoryGet(0, kBoolean);
  h->Add(5);
  h->Add(7);
  h->Add(9);
  Histogram::SampleSet s = h->SnapshotSample();
  // The values do not choose a bucket, but they still add up: 5 + 7 + 9 = 21.
  EXPECT_EQ(s.counts(0), 3);
  EXPECT_EQ(s.sum(), 21);

  Histogram::SampleSet foreign(3);
  foreign.mCounts = {2, 1, 0};
  foreign.mSum = 4;
  // Kept equal to the total of mCounts, 2 + 1, so that the set agrees with itself.
  foreign.mRedundantCount = 3;
  h->AddSampleSet(foreign);  // counts at the buckets of 1 or 2: ignored
  EXPECT_EQ(h->SnapshotSample().counts(0), 3);
  foreign.mCounts = {2, 0, 0};
  foreign.mRedundantCount = 2;
  h->AddSampleSet(foreign);
  // Now just the first bucket is filled, so its 2 samples join the 3 already there.
  EXPECT_EQ(h->SnapshotSample().counts(0), 5);
}

TEST(BooleanHistogram, AddBoolean) {
  auto h = BooleanHistogram::FactoryGet(0, kBoolean);
  h->AddBoolean(true);
  h->AddBoolean(false);
  h->AddBoolean(true);
  const Histogram::SampleSet s = h->SnapshotSample();
  EXPECT_EQ(s.counts(0), 1);
  EXPECT_EQ(s.counts(1), 2);
  // True counts as 1 and false as 0, so the sum is the number of true samples.
  EXPECT_EQ(s.sum(), 2);
}

TEST(Histogram, FindCorruption) {
  const Histogram::Sample unordered[] = {0, 2, 2, 4, INT32_MAX};
  const struct {
    const char* mName;
    const Histogram::Sample* mRanges;
    size_t mBuckets;
    // Added to the snapshot's redundant count, to set it apart from the total of its buckets.
    int64_t mRedundantExtra;
    uint32_t mExpected;
  } rows[] = {
      {"consistent", kExponential, 6, 0, 0},
      {"one sample too many is tolerated", kExponential, 6, 1, 0},
      {"two too many", kExponential, 6, 2, Histogram::COUNT_HIGH_ERROR},
      {"two too few", kExponential, 6, -2, Histogram::COUNT_LOW_ERROR},
      {"buckets out of order", unordered, 4, 0, Histogram::BUCKET_ORDER_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    auto h = Histogram::FactoryGet(1, 16, row.mBuckets, 0, row.mRanges);
    h->Add(3);
    Histogram::SampleSet s = h->SnapshotSample();
    s.mRedundantCount += row.mRedundantExtra;
    EXPECT_EQ(h->FindCorruption(s), row.mExpected);
  }
  // A table changed after creation no longer matches its checksum.
  Histogram::Sample mutableRanges[] = {0, 1, 2, 4, 8, 16, INT32_MAX};
  auto h = Histogram::FactoryGet(1, 16, 6, 0, mutableRanges);
  // The histogram reads the caller's table rather than a copy. Going from 4 to 5 keeps the entries
  // rising, so the checksum error comes alone, without an order error.
  mutableRanges[3] = 5;
  EXPECT_EQ(h->FindCorruption(h->SnapshotSample()), uint32_t(Histogram::RANGE_CHECKSUM_ERROR));
}

TEST(LinearHistogram, RangeDescriptions) {
  auto h = LinearHistogram::FactoryGet(1, 2, 3, 0, kBoolean);
  // The null text ends the list. Value 1 is described twice and the later text wins.
  const std::pair<Histogram::Sample, const char*> descriptions[] = {
      {0, "zero"}, {1, "one"}, {1, "uno"}, {0, nullptr}};
  h->SetRangeDescriptions(descriptions);
  EXPECT_EQ(h->GetAsciiBucketRange(0), "zero");
  EXPECT_EQ(h->GetAsciiBucketRange(1), "uno");
  EXPECT_EQ(h->GetAsciiBucketRange(2), "2");
  EXPECT_FALSE(h->PrintEmptyBucket(0));
  // An empty bucket is printed only if it has no description.
  EXPECT_TRUE(h->PrintEmptyBucket(2));
  // Bucket 0 is 1 wide, so 6 samples stay 6.
  EXPECT_DOUBLE_EQ(h->GetBucketSize(6, 0), 6.0);
}

}  // namespace
}  // namespace base
