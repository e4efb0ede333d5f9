/*
 * Sorts integer samples into buckets described by a caller's table of lower bounds and keeps
 * redundant data for consistency checks. The factories construct an object and then call Init,
 * which sizes the counts and records the table's checksum. Add clamps a sample, finds its bucket
 * and hands both to the virtual Accumulate, where the boolean, flag and count variants apply their
 * own rules. FindCorruption compares a snapshot's counts with its redundant count, and the table
 * with the recorded checksum.
 */
#include "ipc/duvurova/src/base/Histogram.h"

#include <algorithm>

#include "ipc/duvurova/src/base/StringUtil.h"

namespace base {

namespace {

const uint32_t* Crc32Table() {
  // Built once on first use and never freed, so the pointer stays valid until the process ends.
  static const auto* sTable = [] {
    auto* table = new uint32_t[256];
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    return table;
  }();
  return sTable;
}

}  // namespace

Histogram::Count Histogram::SampleSet::TotalCount() const {
  int64_t total = 0;
  for (Count count : mCounts) {
    total += count;
  }
  return Count(total);
}

Histogram::Histogram(Sample aMinimum, Sample aMaximum, size_t aBucketCount, const Sample* aRanges)
    : mDeclaredMin(aMinimum < 2 ? 1 : aMinimum),
      mDeclaredMax(aMaximum > kSampleTypeMax - 1 ? kSampleTypeMax - 1 : aMaximum),
      mBucketCount(aBucketCount),
      mRanges(aRanges) {}

// Has to run before the first sample, since the counts array is empty until it is resized here.
// The checksum taken now is the reference for FindCorruption.
void Histogram::Init(int32_t aFlags) {
  mSample.Resize(mBucketCount);
  mRangeChecksum = CalculateRangeChecksum();
  mFlags |= aFlags;
}

std::unique_ptr<Histogram> Histogram::FactoryGet(Sample aMinimum, Sample aMaximum,
                                                 size_t aBucketCount, int32_t aFlags,
                                                 const Sample* aRanges) {
  std::unique_ptr<Histogram> histogram(new Histogram(aMinimum, aMaximum, aBucketCount, aRanges));
  histogram->Init(aFlags);
  return histogram;
}

void Histogram::Add(int aValue) {
  Sample value = aValue;
  if (value > kSampleTypeMax - 1) {
    value = kSampleTypeMax - 1;
  }
  if (value < 0) {
    value = 0;
  }
  Accumulate(value, 1, BucketIndex(value));
}

void Histogram::AddSampleSet(const SampleSet& aSample) {
  mSample.mSum += aSample.mSum;
  mSample.mRedundantCount += aSample.mRedundantCount;
  const size_t n = std::min(mSample.mCounts.size(), aSample.mCounts.size());
  for (size_t i = 0; i < n; ++i) {
    mSample.mCounts[i] += aSample.mCounts[i];
  }
}

void Histogram::Clear() {
  std::fill(mSample.mCounts.begin(), mSample.mCounts.end(), 0);
  mSample.mSum = 0;
  mSample.mRedundantCount = 0;
}

uint32_t Histogram::FindCorruption(const SampleSet& aSnapshot) const {
  uint32_t problems = NO_INCONSISTENCIES;
  // Starting at -1 lets the first bound be 0. Each later bound must be strictly greater than the
  // one before, so two equal neighbours are an order error.
  int64_t previous = -1;
  for (size_t i = 0; i < bucket_count(); ++i) {
    if (int64_t(ranges(i)) <= previous) {
      problems |= BUCKET_ORDER_ERROR;
    }
    previous = ranges(i);
  }
  if (CalculateRangeChecksum() != mRangeChecksum) {
    problems |= RANGE_CHECKSUM_ERROR;
  }
  int64_t total = 0;
  for (Count count : aSnapshot.mCounts) {
    total += count;
  }
  const int64_t wide = aSnapshot.mRedundantCount - total;
  const int32_t delta = (wide > INT32_MAX || wide < INT32_MIN) ? INT32_MAX : int32_t(wide);
  // A difference of one either way is tolerated. A redundant count of 10 against bucket counts
  // adding up to 8 gives 2, which is reported as COUNT_HIGH_ERROR.
  if (delta > 1) {
    problems |= COUNT_HIGH_ERROR;
  } else if (delta < -1) {
    problems |= COUNT_LOW_ERROR;
  }
  return problems;
}

bool Histogram::HasConstructorArguments(Sample aMinimum, Sample aMaximum,
                                        size_t aBucketCount) const {
  // Compares with the limits as the constructor clamped them, not as they were passed to it.
  return aMinimum == mDeclaredMin && aMaximum == mDeclaredMax && aBucketCount == mBucketCount;
}

bool Histogram::HasConstructorTimeDeltaArguments(TimeDelta aMinimum, TimeDelta aMaximum,
                                                 size_t aBucketCount) const {
  return aMinimum.InMilliseconds() == mDeclaredMin && aMaximum.InMilliseconds() == mDeclaredMax &&
         aBucketCount == mBucketCount;
}

// Binary search for the last bucket whose lower bound is not above the value. With bounds 0, 1, 2
// and value 7, under moves from 0 to 1 to 2 and 2 is returned; value 0 pulls over down to 1 and
// gives 0. A value below the first bound also lands in bucket 0.
size_t Histogram::BucketIndex(Sample aValue) const {
  size_t under = 0;
  size_t over = bucket_count();
  for (;;) {
    const size_t mid = under + (over - under) / 2;
    if (mid == under) {
      return under;
    }
    if (ranges(mid) <= aValue) {
      under = mid;
    } else {
      over = mid;
    }
  }
}

double Histogram::GetBucketSize(Count aCount, size_t aIndex) const {
  // The width is capped at 5, so 20 samples in a bucket from 10 to 20 give 20 / 5 = 4. For the
  // last bucket this reads the table's extra entry.
  const int64_t width = std::min<int64_t>(int64_t(ranges(aIndex + 1)) - ranges(aIndex), 5);
  return double(aCount) / double(width);
}

std::string Histogram::GetAsciiBucketRange(size_t aIndex) const {
  std::string result;
  StringAppendF(&result, (mFlags & kHexRangePrintingFlag) ? "%#x" : "%d", ranges(aIndex));
  return result;
}

void Histogram::Accumulate(Sample aValue, Count aCount, size_t aIndex) {
  mSample.mCounts[aIndex] += aCount;
  mSample.mRedundantCount += aCount;
  mSample.mSum += int64_t(aCount) * aValue;
}

uint32_t Histogram::CalculateRangeChecksum() const {
  const uint32_t* table = Crc32Table();
  // Seeded with the bucket count plus one, so tables of different length start differently. Each
  // lower bound is fed low byte first, whatever the machine's byte order; the table's extra last
  // entry takes no part.
  uint32_t checksum = uint32_t(bucket_count() + 1);
  for (size_t i = 0; i < bucket_count(); ++i) {
    const uint32_t range = uint32_t(ranges(i));
    for (int b = 0; b < 4; ++b) {
      const uint8_t byte = uint8_t(range >> (8 * b));
      checksum = table[(checksum ^ byte) & 0xFF] ^ (checksum >> 8);
    }
  }
  return checksum;
}

size_t Histogram::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = aMallocSizeOf(this);
  if (!mSample.mCounts.empty()) {
    size += aMallocSizeOf(mSample.mCounts.data());
  }
  return size;
}

// ---- LinearHistogram ----

std::unique_ptr<Histogram> LinearHistogram::FactoryGet(Sample aMinimum, Sample aMaximum,
                                                       size_t aBucketCount, int32_t aFlags,
                                                       const Sample* aRanges) {
  std::unique_ptr<LinearHistogram> histogram(
      new LinearHistogram(aMinimum, aMaximum, aBucketCount, aRanges));
  histogram->Init(aFlags);
  return histogram;
}

void LinearHistogram::SetRangeDescriptions(const std::pair<Sample, const char*>* aDescriptions) {
  for (size_t i = 0; aDescriptions[i].second; ++i) {
    // Keyed by the bucket's lower bound rather than its index, which is why the lookups below go
    // through ranges().
    mBucketDescriptions[aDescriptions[i].first] = aDescriptions[i].second;
  }
}

bool LinearHistogram::PrintEmptyBucket(size_t aIndex) const {
  return mBucketDescriptions.find(ranges(aIndex)) == mBucketDescriptions.end();
}

double LinearHistogram::GetBucketSize(Count aCount, size_t aIndex) const {
  return double(aCount) / double(int64_t(ranges(aIndex + 1)) - ranges(aIndex));
}

std::string LinearHistogram::GetAsciiBucketRange(size_t aIndex) const {
  auto it = mBucketDescriptions.find(ranges(aIndex));
  if (it != mBucketDescriptions.end()) {
    return it->second;
  }
  return Histogram::GetAsciiBucketRange(aIndex);
}

// ---- BooleanHistogram ----

std::unique_ptr<Histogram> BooleanHistogram::FactoryGet(int32_t aFlags, const Sample* aRanges) {
  std::unique_ptr<BooleanHistogram> histogram(new BooleanHistogram(aRanges));
  histogram->Init(aFlags);
  return histogram;
}

void BooleanHistogram::AddBoolean(bool aValue) {
  const Sample value = aValue ? 1 : 0;
  Accumulate(value, 1, BucketIndex(value));
}

void BooleanHistogram::Accumulate(Sample aValue, Count aCount, size_t) {
  // Ignores the index and treats any nonzero value as true: Add(7) raises counts[1] by one and the
  // sum by 1, not 7.
  mSample.mCounts[aValue ? 1 : 0] += aCount;
  mSample.mRedundantCount += aCount;
  if (aValue) {
    mSample.mSum += aCount;
  }
}

// ---- FlagHistogram ----

std::unique_ptr<Histogram> FlagHistogram::FactoryGet(int32_t aFlags, const Sample* aRanges) {
  std::unique_ptr<FlagHistogram> histogram(new FlagHistogram(aRanges));
  histogram->Init(aFlags);
  // Must follow Init, whose resize would wipe the recorded false.
  histogram->RecordFalse();
  return histogram;
}

void FlagHistogram::RecordFalse() {
  mSample.mCounts[BucketIndex(0)] += 1;
  mSample.mRedundantCount += 1;
}

// For a first sample of 1 the counts go from {1, 0, 0} to {0, 1, 0} and the sum becomes 1, while
// the redundant count ends at 1 as before. Later samples change nothing until Clear.
void FlagHistogram::Accumulate(Sample aValue, Count, size_t aIndex) {
  if (mSwitched) {
    return;
  }
  mSwitched = true;
  mSample.mCounts[aIndex] += 1;
  mSample.mSum += aValue;
  mSample.mRedundantCount += 1;
  // The flag moves from false to true exactly once.
  mSample.mCounts[BucketIndex(0)] -= 1;
  mSample.mRedundantCount -= 1;
}

void FlagHistogram::AddSampleSet(const SampleSet& aSample) {
  // Merges only a set that looks like a flag that was set: a sum of 1 and a single sample in the
  // bucket of 1. An unset one would add nothing.
  if (mSwitched || aSample.mSum != 1) {
    return;
  }
  const size_t one = BucketIndex(1);
  if (one < aSample.mCounts.size() && aSample.mCounts[one] == 1) {
    Accumulate(1, 1, one);
  }
}

void FlagHistogram::Clear() {
  Histogram::Clear();
  mSwitched = false;
  // A cleared flag again holds its one false sample, as it does when fresh from the factory.
  RecordFalse();
}

// ---- CountHistogram ----

std::unique_ptr<Histogram> CountHistogram::FactoryGet(int32_t aFlags, const Sample* aRanges) {
  std::unique_ptr<CountHistogram> histogram(new CountHistogram(aRanges));
  histogram->Init(aFlags);
  return histogram;
}

void CountHistogram::Accumulate(Sample aValue, Count, size_t) {
  // Each call counts as one sample and the value goes only into the sum: Add(5) and Add(3) leave
  // counts[0] at 2 and the sum at 8.
  mSample.mCounts[BucketIndex(0)] += 1;
  mSample.mSum += aValue;
  mSample.mRedundantCount += 1;
}

void CountHistogram::AddSampleSet(const SampleSet& aSample) {
  const size_t zero = BucketIndex(0);
  const size_t one = BucketIndex(1);
  const size_t two = BucketIndex(2);
  auto countAt = [&](size_t aIndex) { return aIndex < aSample.mCounts.size() ? aSample.mCounts[aIndex] : 0; };
  // Accumulate fills only the bucket of 0, so a set with samples in the bucket of 1 or 2 is
  // refused whole. Comparing the indexes first covers tables in which these values share a bucket.
  if ((one != zero && countAt(one)) || (two != zero && countAt(two))) {
    return;
  }
  if (countAt(zero) != 0) {
    Histogram::AddSampleSet(aSample);
  }
}

}  // namespace base
