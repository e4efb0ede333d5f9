/*
 * Hands out recycled blocks for timer events, and lets such an event fire or cancel its timer. A
 * user count decides how long the allocator exists: constructing an event adds a user, and freeing
 * its block removes one. Alloc tries the free list, then the current chunk, then the heap, and
 * Free pushes the block back on the list. A user must therefore exist before Alloc is called, or
 * it returns null.
 */
#include "kelcom/threads/TimerEvent.h"

#include <stdlib.h>

#include <atomic>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

namespace {

LazyLogModuleHandle sTimerLog("bqTimerImpl");

constexpr uint32_t kCanary = 0xf0b0f0b;
constexpr size_t kChunkSize = 4096;

struct ChunkHeader {
  uint32_t mCanary;
  char* mCursor;
  char* mEnd;
  ChunkHeader* mNext;
};
static_assert(sizeof(ChunkHeader) == 32, "blocks start 32 bytes into a chunk");

struct Allocator {
  uint32_t mCanary = kCanary;
  ChunkHeader mSentinel{kCanary, nullptr, nullptr, nullptr};
  ChunkHeader* mCurrent = nullptr;
  void* mFreeList = nullptr;
  detail::MutexImpl mLock;  // guards mSentinel's chain, mCurrent and mFreeList
};

std::atomic<Allocator*> sAllocator{nullptr};
std::atomic<uint64_t> sUsers{0};

}  // namespace

void TimerEventUsersAcquire() {
  if (sUsers.fetch_add(1) == 0) {
    sAllocator.store(new Allocator());
  }
}

void TimerEventUsersRelease() {
  if (sUsers.fetch_sub(1) != 1) {
    return;
  }
  Allocator* allocator = sAllocator.exchange(nullptr);
  ChunkHeader* chunk = allocator->mSentinel.mNext;
  while (chunk) {
    ChunkHeader* next = chunk->mNext;
    free(chunk);
    chunk = next;
  }
  if (allocator->mCanary != kCanary) {
    HLV_CRASH("Canary check failed, check lifetime");
  }
  delete allocator;
}

void* TimerEventAllocator::Alloc(size_t aSize) {
  Allocator* allocator = sAllocator.load();
  if (!allocator) {
    return nullptr;
  }
  detail::MutexAutoLock lock(allocator->mLock);
  // A free block's first word links to the next free one. The size asked for is not compared here,
  // so blocks are interchangeable only while callers ask for one size.
  if (void* block = allocator->mFreeList) {
    allocator->mFreeList = *static_cast<void**>(block);
    return block;
  }
  HLV_RELEASE_ASSERT(aSize, "Allocation size must be non-zero");
  // Every block must be able to hold the free-list link and keep the next block aligned.
  aSize = (aSize + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
  ChunkHeader* current = allocator->mCurrent;
  if (current && size_t(current->mEnd - current->mCursor) >= aSize) {
    if (current->mCanary != kCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
    char* block = current->mCursor;
    current->mCursor += aSize;
    return block;
  }
  // A rounded size up to 4064 fits a standard chunk behind the 32-byte header; 4080 gets a chunk
  // of its own of 4112 bytes.
  const size_t chunkSize =
      aSize < kChunkSize - sizeof(ChunkHeader) + 1 ? kChunkSize : aSize + sizeof(ChunkHeader);
  auto* chunk = static_cast<ChunkHeader*>(malloc(chunkSize));
  if (!chunk) {
    return nullptr;
  }
  char* first = reinterpret_cast<char*>(chunk) + sizeof(ChunkHeader);
  chunk->mCanary = kCanary;
  chunk->mCursor = first + aSize;
  chunk->mEnd = reinterpret_cast<char*>(chunk) + chunkSize;
  chunk->mNext = allocator->mSentinel.mNext;
  allocator->mSentinel.mNext = chunk;
  // An oversized chunk is full from the start, so mCurrent stays on the chunk that may still have
  // room.
  if (chunkSize == kChunkSize) {
    allocator->mCurrent = chunk;
  }
  return first;
}

void TimerEventAllocator::Free(void* aBlock) {
  Allocator* allocator = sAllocator.load();
  {
    // The lock's scope ends before the user is released, because that release may delete the
    // allocator and the mutex in it.
    halvane::detail::MutexAutoLock lock(allocator->mLock);
    *static_cast<void**>(aBlock) = allocator->mFreeList;
    allocator->mFreeList = aBlock;
  }
  TimerEventUsersRelease();
}

TimerEvent::TimerEvent(RefPtr<TimerEventTimer>&& aTimer, uint64_t aGeneration,
                       uint32_t aTimerThreadProfilerId)
    : mTimer(std::move(aTimer)),
      mGeneration(aGeneration),
      mTimerThreadProfilerId(aTimerThreadProfilerId) {
  // Alloc takes no user, so this is the one that Free gives back when the event is deleted.
  TimerEventUsersAcquire();
  if (HLV_LOG_TEST(sTimerLog, LogLevel::Debug)) {
    mPostTime = TimeStamp::Now();
  }
}

TimerEvent::~TimerEvent() = default;

bqresult TimerEvent::Run() {
  // The post time is null when debug logging was off at construction, even if it is on by now.
  if (HLV_LOG_TEST(sTimerLog, LogLevel::Debug) && !mPostTime.IsNull()) {
    const double ms =
        BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now() - mPostTime) * 1000.0;
    HLV_LOG(sTimerLog, LogLevel::Debug,
            "[this=%p] time between PostTimerEvent() and Fire(): %fms\n", static_cast<void*>(this),
            ms);
  }
  (void)mTimerThreadProfilerId;
  mTimer->Fire(mGeneration);
  return BQ_OK;
}

bqresult TimerEvent::Cancel() {
  // Cancelling what already fired or was cancelled is harmless.
  (void)mTimer->Cancel();
  return BQ_OK;
}

}  // namespace halvane
