/*
 * Keeps heap blocks whose pointers sit in a circular array with a power-of-two slot count. An
 * append fills the slot at mLastSegmentIndex and moves that index on, while a removal empties a
 * slot at either end and hands its block to the caller. Equal indexes mean an empty ring, so one
 * slot must stay free: 32 slots hold at most 31 segments. Slots outside the live range are null,
 * which lets a whole array be freed without knowing that range.
 */
#include "kelcom/streams/bqSegmentRing.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/HlvMemory.h"

namespace {

void FreeSegmentArray(char** aArray, uint32_t aCount) {
  for (uint32_t i = 0; i < aCount; ++i) {
    free(aArray[i]);
  }
  free(aArray);
}

// Frees a whole slot array off the owner's thread.
class SegmentArrayReleaseTask final : public halvane::RunnableBase {
 public:
  SegmentArrayReleaseTask(char** aArray, uint32_t aCount) : mArray(aArray), mCount(aCount) {}
  bqresult Run() override {
    FreeSegmentArray(mArray, mCount);
    mArray = nullptr;
    mCount = 0;
    return BQ_OK;
  }
  // Handing the array back lets a refused dispatch free it on the caller's thread.
  char** TakeArray() {
    char** array = mArray;
    mArray = nullptr;
    return array;
  }

 private:
  char** mArray;
  uint32_t mCount;
};

// Frees a list of detached segments off the owner's thread; what it still holds when it is
// dropped without running is freed by its destructor.
class SegmentListReleaseTask final : public halvane::RunnableBase {
 public:
  explicit SegmentListReleaseTask(bqTArray<char*>&& aSegments) : mSegments(std::move(aSegments)) {}
  bqresult Run() override {
    FreeAll();
    return BQ_OK;
  }

 private:
  ~SegmentListReleaseTask() override { FreeAll(); }
  void FreeAll() {
    for (char* segment : mSegments) {
      free(segment);
    }
    mSegments.Clear();
  }
  bqTArray<char*> mSegments;
};

}  // namespace

char* bqSegmentRing::AppendNewSegment() {
  if (!mSegmentArray) {
    mSegmentArray = static_cast<char**>(hlv_xmalloc(sizeof(char*) * mSegmentArrayCount));
    memset(mSegmentArray, 0, sizeof(char*) * mSegmentArrayCount);
  }

  if (IsFull()) {
    if (mSegmentArrayCount > kMaxArrayCount) {
      return nullptr;
    }
    const uint32_t oldCount = mSegmentArrayCount;
    const uint32_t newCount = oldCount * 2;
    // Doubling keeps the slot count a power of two, which the index masks need. With 32 slots,
    // first 5 and last 4, slots 0 to 3 move to 32 to 35 and last becomes 36, so the live range
    // runs unbroken from 5.
    mSegmentArray =
        static_cast<char**>(hlv_xrealloc(mSegmentArray, sizeof(char*) * size_t(newCount)));
    if (mFirstSegmentIndex > mLastSegmentIndex) {
      // The live range wraps: move its head (slots 0..last-1) after the old end.
      memcpy(&mSegmentArray[oldCount], mSegmentArray, sizeof(char*) * mLastSegmentIndex);
      memset(mSegmentArray, 0, sizeof(char*) * mLastSegmentIndex);
      mLastSegmentIndex += static_cast<int32_t>(oldCount);
    }
    // realloc leaves the added slots unset, and Clear would pass whatever they held to free.
    memset(&mSegmentArray[mLastSegmentIndex], 0,
           sizeof(char*) * (newCount - static_cast<uint32_t>(mLastSegmentIndex)));
    mSegmentArrayCount = newCount;
  }

  char* segment = static_cast<char*>(malloc(mSegmentSize));
  // The indexes have not moved yet, so the ring still holds exactly its earlier segments, even if
  // the array has grown.
  if (!segment) {
    return nullptr;
  }
  mSegmentArray[mLastSegmentIndex] = segment;
  mLastSegmentIndex = Wrap(mLastSegmentIndex + 1);
  return segment;
}

char* bqSegmentRing::DeleteFirstSegment() {
  char* segment = mSegmentArray[mFirstSegmentIndex];
  mSegmentArray[mFirstSegmentIndex] = nullptr;
  // Removing the only segment pulls last back onto first, which marks the ring empty. The caller
  // must know that a segment exists.
  if (mFirstSegmentIndex == Wrap(mLastSegmentIndex - 1)) {
    mLastSegmentIndex = mFirstSegmentIndex;
  } else {
    mFirstSegmentIndex = Wrap(mFirstSegmentIndex + 1);
  }
  return segment;
}

char* bqSegmentRing::DeleteLastSegment() {
  const int32_t index = Wrap(mLastSegmentIndex - 1);
  char* segment = mSegmentArray[index];
  mSegmentArray[index] = nullptr;
  mLastSegmentIndex = index;
  return segment;
}

bool bqSegmentRing::ReallocLastSegment(size_t aNewSize) {
  const int32_t index = Wrap(mLastSegmentIndex - 1);
  // The block may move, so any pointer into the newest segment must be computed again after
  // success.
  char* resized = static_cast<char*>(realloc(mSegmentArray[index], aNewSize));
  if (!resized) {
    return false;
  }
  mSegmentArray[index] = resized;
  return true;
}

void bqSegmentRing::Clear() {
  char** oldArray = mSegmentArray;
  const uint32_t oldCount = mSegmentArrayCount;
  // The fields are reset before anything is freed, so the ring can be filled again at once; the
  // segment size is kept.
  mSegmentArrayCount = kInitialArrayCount;
  mSegmentArray = nullptr;
  mFirstSegmentIndex = mLastSegmentIndex = 0;

  if (!oldArray) {
    return;
  }
  // This counts slots, not live segments: appending a 64th segment to a 64-slot array doubles it
  // to 128, and Clear then uses the background even if few segments remain.
  if (oldCount >= kBackgroundReleaseThreshold) {
    RefPtr<SegmentArrayReleaseTask> task = new SegmentArrayReleaseTask(oldArray, oldCount);
    RefPtr<halvane::RunnableBase> keep = task.get();
    if (BQ_SUCCEEDED(halvane::DispatchBackgroundTask(RefPtr<bqIRunnable>(task.get()), 0))) {
      return;
    }
    // Refused: the task never ran, so the array is still ours to free here.
    oldArray = task->TakeArray();
    if (!oldArray) {
      return;
    }
  }
  FreeSegmentArray(oldArray, oldCount);
}

void bqSegmentRing::ReleaseSegmentArray(bqTArray<char*>& aSegments) {
  if (aSegments.Length() > kBackgroundReleaseThreshold) {
    bqTArray<char*> moved;
    moved.AppendElements(aSegments.Elements(), aSegments.Length());
    // Emptying the source leaves the task as the one owner of these blocks. A list of exactly 128
    // is still freed inline below.
    aSegments.Clear();
    RefPtr<bqIRunnable> task = new SegmentListReleaseTask(std::move(moved));
    (void)halvane::DispatchBackgroundTask(std::move(task), 0);
    return;
  }
  for (char* segment : aSegments) {
    free(segment);
  }
  aSegments.Clear();
}
