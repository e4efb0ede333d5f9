// Bucketed sample counters behind the legacy telemetry histograms. The caller (telemetry) hands
// in the bucket table, which must outlive the histogram: entry i is the smallest value of bucket
// i, and the table has one entry more than there are buckets. A histogram keeps a running sum
// and a redundant sample count for corruption checks. No locking: the caller serialises all use
// of one histogram.
#ifndef IPC_DUVUROVA_SRC_BASE_HISTOGRAM_H_
#define IPC_DUVUROVA_SRC_BASE_HISTOGRAM_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/Time.h"

namespace base {

class Histogram {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  enum ClassType { HISTOGRAM = 0, LINEAR_HISTOGRAM, BOOLEAN_HISTOGRAM, FLAG_HISTOGRAM,
                   COUNT_HISTOGRAM };
  enum Flags : int32_t { kHexRangePrintingFlag = 0x8000 };
  enum Inconsistencies : int32_t {
    NO_INCONSISTENCIES = 0,
    RANGE_CHECKSUM_ERROR = 1,
    BUCKET_ORDER_ERROR = 2,
    COUNT_HIGH_ERROR = 4,
    COUNT_LOW_ERROR = 8,
  };

  static constexpr Sample kSampleTypeMax = INT32_MAX;

  class SampleSet {
   public:
    explicit SampleSet(size_t aSize = 0) : mCounts(aSize, 0) {}
    void Resize(size_t aSize) { mCounts.assign(aSize, 0); }
    Count counts(size_t aIndex) const { return mCounts[aIndex]; }
    size_t size() const { return mCounts.size(); }
    int64_t sum() const { return mSum; }
    int64_t redundant_count() const { return mRedundantCount; }
    Count TotalCount() const;

    std::vector<Count> mCounts;
    int64_t mSum = 0;
    int64_t mRedundantCount = 0;
  };

  static std::unique_ptr<Histogram> FactoryGet(Sample aMinimum, Sample aMaximum,
                                               size_t aBucketCount, int32_t aFlags,
                                               const Sample* aRanges);
  virtual ~Histogram() = default;

  // Clamped to 0..kSampleTypeMax - 1.
  void Add(int aValue);
  virtual void AddBoolean(bool aValue) { (void)aValue; }
  virtual void AddSampleSet(const SampleSet& aSample);
  virtual void Clear();
  virtual void SetRangeDescriptions(const std::pair<Sample, const char*>* aDescriptions) {
    (void)aDescriptions;
  }
  virtual uint32_t FindCorruption(const SampleSet& aSnapshot) const;
  virtual ClassType histogram_type() const { return HISTOGRAM; }
  virtual Sample ranges(size_t aIndex) const { return mRanges[aIndex]; }
  virtual size_t bucket_count() const { return mBucketCount; }
  virtual SampleSet SnapshotSample() const { return mSample; }
  virtual bool HasConstructorArguments(Sample aMinimum, Sample aMaximum,
                                       size_t aBucketCount) const;
  virtual bool HasConstructorTimeDeltaArguments(TimeDelta aMinimum, TimeDelta aMaximum,
                                                size_t aBucketCount) const;
  virtual bool PrintEmptyBucket(size_t aIndex) const { return (void)aIndex, true; }
  virtual size_t BucketIndex(Sample aValue) const;
  virtual double GetBucketSize(Count aCount, size_t aIndex) const;
  virtual std::string GetAsciiBucketRange(size_t aIndex) const;
  virtual void Accumulate(Sample aValue, Count aCount, size_t aIndex);
  virtual uint32_t CalculateRangeChecksum() const;

  Sample declared_min() const { return mDeclaredMin; }
  Sample declared_max() const { return mDeclaredMax; }
  int32_t flags() const { return mFlags; }
  uint32_t range_checksum() const { return mRangeChecksum; }
  // Counts the object and, when the counts array has storage of its own, that storage.
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 protected:
  Histogram(Sample aMinimum, Sample aMaximum, size_t aBucketCount, const Sample* aRanges);
  void Init(int32_t aFlags);

  SampleSet mSample;
  Sample mDeclaredMin;
  Sample mDeclaredMax;
  size_t mBucketCount;
  int32_t mFlags = 0;
  const Sample* mRanges;
  uint32_t mRangeChecksum = 0;
};

class LinearHistogram : public Histogram {
 public:
  static std::unique_ptr<Histogram> FactoryGet(Sample aMinimum, Sample aMaximum,
                                               size_t aBucketCount, int32_t aFlags,
                                               const Sample* aRanges);

  // Pairs until one with a null text; a later text for the same bucket replaces the earlier one.
  void SetRangeDescriptions(const std::pair<Sample, const char*>* aDescriptions) override;
  ClassType histogram_type() const override { return LINEAR_HISTOGRAM; }
  bool PrintEmptyBucket(size_t aIndex) const override;
  double GetBucketSize(Count aCount, size_t aIndex) const override;
  std::string GetAsciiBucketRange(size_t aIndex) const override;

 protected:
  using Histogram::Histogram;

 private:
  std::map<Sample, std::string> mBucketDescriptions;
};

class BooleanHistogram : public LinearHistogram {
 public:
  static std::unique_ptr<Histogram> FactoryGet(int32_t aFlags, const Sample* aRanges);

  void AddBoolean(bool aValue) override;
  ClassType histogram_type() const override { return BOOLEAN_HISTOGRAM; }
  void Accumulate(Sample aValue, Count aCount, size_t aIndex) override;

 protected:
  explicit BooleanHistogram(const Sample* aRanges) : LinearHistogram(1, 2, 3, aRanges) {}
};

// Reads false until the first sample, then true for good.
class FlagHistogram : public BooleanHistogram {
 public:
  static std::unique_ptr<Histogram> FactoryGet(int32_t aFlags, const Sample* aRanges);

  void AddSampleSet(const SampleSet& aSample) override;
  void Clear() override;
  ClassType histogram_type() const override { return FLAG_HISTOGRAM; }
  void Accumulate(Sample aValue, Count aCount, size_t aIndex) override;

 private:
  explicit FlagHistogram(const Sample* aRanges) : BooleanHistogram(aRanges) {}
  void RecordFalse();
  bool mSwitched = false;
};

// Counts samples, whatever their value, in the bucket of 0.
class CountHistogram : public LinearHistogram {
 public:
  static std::unique_ptr<Histogram> FactoryGet(int32_t aFlags, const Sample* aRanges);

  void AddSampleSet(const SampleSet& aSample) override;
  ClassType histogram_type() const override { return COUNT_HISTOGRAM; }
  void Accumulate(Sample aValue, Count aCount, size_t aIndex) override;

 private:
  explicit CountHistogram(const Sample* aRanges) : LinearHistogram(1, 2, 3, aRanges) {}
};

}  // namespace base

#endif  // IPC_DUVUROVA_SRC_BASE_HISTOGRAM_H_
