// bqSegmentRing: the storage under the pipe and the storage stream. Equal-sized heap segments
// in a circular array of pointers, appended at the end and removed at either end; the owner
// keeps its own cursors and serialises all access. Large sets of segments are freed on a
// background task so that dropping a big buffer never stalls the owner's thread.
#ifndef KELCOM_STREAMS_BQSEGMENTRING_H_
#define KELCOM_STREAMS_BQSEGMENTRING_H_

#include <stdint.h>

#include "kelcom/containers/bqTArray.h"

class bqSegmentRing {
 public:
  // Detached segments waiting to be freed.
  template <size_t N>
  using SegmentList = AutoTArray<char*, N>;

  static constexpr uint32_t kInitialArrayCount = 32;
  // Growing past this many slots would overflow a 32-bit byte count of the array.
  static constexpr uint32_t kMaxArrayCount = 0x0FFFFFFF;
  // Releases of more segments (or Clear of an array with at least this many slots) go to a
  // background task.
  static constexpr uint32_t kBackgroundReleaseThreshold = 128;

  bqSegmentRing() = default;
  ~bqSegmentRing() { Clear(); }
  bqSegmentRing(const bqSegmentRing&) = delete;
  bqSegmentRing& operator=(const bqSegmentRing&) = delete;

  void Init(uint32_t aSegmentSize) {
    mSegmentSize = aSegmentSize;
    mSegmentArrayCount = kInitialArrayCount;
  }
  uint32_t GetSegmentSize() const { return mSegmentSize; }
  uint32_t GetSegmentCount() const {
    int32_t count = mLastSegmentIndex - mFirstSegmentIndex;
    if (count < 0) {
      count += static_cast<int32_t>(mSegmentArrayCount);
    }
    return static_cast<uint32_t>(count);
  }
  // Segment aIndex counted from the oldest; only live segments may be asked for.
  char* GetSegment(uint32_t aIndex) const {
    return mSegmentArray[(mFirstSegmentIndex + aIndex) & (mSegmentArrayCount - 1)];
  }
  // Null when the segment cannot be allocated or the array cannot grow any more.
  char* AppendNewSegment();
  // Detach a segment and hand it to the caller, who frees it (free() or ReleaseSegments).
  char* DeleteFirstSegment();
  char* DeleteLastSegment();
  // Frees every segment and returns to the initial state.
  void Clear();
  // Resizes the newest segment (the storage stream trims it while no write is open). On
  // failure the old block stays and false is returned.
  bool ReallocLastSegment(size_t aNewSize);

  // Frees detached segments: inline for up to 128, on a background task beyond that. The list
  // is emptied.
  template <size_t N>
  static void ReleaseSegments(SegmentList<N>& aSegments) {
    ReleaseSegmentArray(aSegments);
  }
  static void ReleaseSegmentArray(bqTArray<char*>& aSegments);

  uint32_t ArrayCountForTesting() const { return mSegmentArrayCount; }
  int32_t FirstIndexForTesting() const { return mFirstSegmentIndex; }
  int32_t LastIndexForTesting() const { return mLastSegmentIndex; }

 private:
  bool IsFull() const {
    return ((mLastSegmentIndex + 1) & (mSegmentArrayCount - 1)) ==
           static_cast<uint32_t>(mFirstSegmentIndex);
  }
  int32_t Wrap(int32_t aIndex) const {
    return aIndex & static_cast<int32_t>(mSegmentArrayCount - 1);
  }

  uint32_t mSegmentSize = 0;
  char** mSegmentArray = nullptr;
  uint32_t mSegmentArrayCount = kInitialArrayCount;
  int32_t mFirstSegmentIndex = 0;
  int32_t mLastSegmentIndex = 0;
};

#endif  // KELCOM_STREAMS_BQSEGMENTRING_H_
