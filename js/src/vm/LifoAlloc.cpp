/*
 * Supplies chunks to a bump allocator and moves them between three singly linked lists: chunks
 * being filled, chunks made for one oversize request, and spares. A small request that does not
 * fit the last used chunk takes a spare with room or a new chunk, which then becomes the last used
 * one. Releasing to a mark or resetting turns ordinary chunks into spares and frees oversize ones.
 * The size counters must follow these moves, because the small-allocation total decides how large
 * the next chunk is.
 */
#include "js/src/vm/LifoAlloc.h"

#include <initializer_list>
#include <utility>

namespace js {

using detail::LifoChunk;
using detail::LifoChunkList;

namespace {

// Adding the 24-byte header to the largest accepted request gives 2^63 - 1, so that sum cannot
// wrap around.
constexpr size_t kMaxChunkRequest = 0x7FFFFFFFFFFFFFE7;  // 2^63 - 25
constexpr size_t kOneMiB = size_t(1) << 20;

void ResetBump(LifoChunk* aChunk) { aChunk->bump = aChunk->DataStart(); }

}  // namespace

void LifoChunkList::Append(LifoChunk* aChunk) {
  aChunk->next = nullptr;
  if (last) {
    last->next = aChunk;
  } else {
    head = aChunk;
  }
  last = aChunk;
}

void LifoChunkList::AppendList(LifoChunkList&& aOther) {
  if (aOther.Empty()) {
    return;
  }
  if (last) {
    last->next = aOther.head;
  } else {
    head = aOther.head;
  }
  last = aOther.last;
  aOther.head = aOther.last = nullptr;
}

// Cutting after the last chunk yields an empty list, hence the null tail in that case. A null
// aChunk stands for a mark taken while the list was empty, so the whole list is cut.
LifoChunkList LifoChunkList::CutAfter(LifoChunk* aChunk) {
  LifoChunkList cut;
  if (!aChunk) {
    cut = *this;
    head = last = nullptr;
    return cut;
  }
  cut.head = aChunk->next;
  cut.last = cut.head ? last : nullptr;
  aChunk->next = nullptr;
  last = aChunk;
  return cut;
}

// Needs a non-empty list, since head is dereferenced unchecked; ObtainChunk tests Empty() first.
LifoChunk* LifoChunkList::PopFront() {
  LifoChunk* chunk = head;
  head = chunk->next;
  if (!head) {
    last = nullptr;
  }
  chunk->next = nullptr;
  return chunk;
}

void LifoAlloc::FreeChain(LifoChunk* aChunk) {
  while (aChunk) {
    // The link lives in the chunk's own header, so it is read before the chunk is freed.
    LifoChunk* next = aChunk->next;
    mCurSize -= aChunk->Size();
    ResetBump(aChunk);
    js_free(aChunk);
    aChunk = next;
  }
}

void LifoAlloc::Reinitialize(size_t aDefaultChunkSize) {
  ReleaseAllChunks();
  mMarkCount = 0;
  mDefaultChunkSize = aDefaultChunkSize;
  mOversizeThreshold = aDefaultChunkSize;
  mCurSize = 0;
  mSmallAllocsSize = 0;
}

// With a 4096-byte default, a request of 4080 needs 4104 bytes and gets a size of its own. Smaller
// requests get 4096, 4096, 8192, then 16384 as the total grows from 0. From 1 MiB on, the eighth
// is rounded up: a total of 9 MiB gives 1.125, hence 2 MiB.
size_t LifoAlloc::NextChunkSize(size_t aBytes) const {
  if (mDefaultChunkSize < aBytes + LifoChunk::kHeaderSize) {
    return malloc_good_size(aBytes + LifoChunk::kHeaderSize);
  }
  // Small-allocation chunks double the total until 1 MiB, then add an eighth in whole MiB.
  size_t total = mSmallAllocsSize;
  if (total < kOneMiB) {
    return total > mDefaultChunkSize ? total : mDefaultChunkSize;
  }
  size_t eighth = total / 8;
  return (eighth + kOneMiB - 1) & ~(kOneMiB - 1);
}

LifoChunk* LifoAlloc::NewChunk(size_t aBytes) {
  if (aBytes > kMaxChunkRequest) {
    return nullptr;
  }
  size_t size = NextChunkSize(aBytes);
  auto* chunk = static_cast<LifoChunk*>(js_arena_malloc(mArena, size));
  if (!chunk) {
    return nullptr;
  }
  chunk->next = nullptr;
  chunk->bump = chunk->DataStart();
  chunk->limit = uintptr_t(chunk) + size;
  NoteNewSize(size);
  return chunk;
}

LifoChunk* LifoAlloc::ObtainChunk(size_t aBytes) {
  if (!mUnused.Empty()) {
    if (mUnused.head->CanAllocate(aBytes)) {
      return mUnused.PopFront();
    }
    // The head was tested above because it has no predecessor. From here prev is kept so that a
    // fitting chunk can be unlinked from the middle, or from the end with last moved back.
    for (LifoChunk* prev = mUnused.head; prev->next; prev = prev->next) {
      LifoChunk* candidate = prev->next;
      if (candidate->CanAllocate(aBytes)) {
        prev->next = candidate->next;
        if (mUnused.last == candidate) {
          mUnused.last = prev;
        }
        candidate->next = nullptr;
        return candidate;
      }
    }
  }
  return NewChunk(aBytes);
}

void* LifoAlloc::AllocSlowPath(size_t aBytes) {
  LifoChunk* chunk = ObtainChunk(aBytes);
  if (!chunk) {
    return nullptr;
  }
  // Counted after ObtainChunk, so that a new chunk is sized from the total without itself. A
  // reused spare counts with its full size too.
  mSmallAllocsSize += chunk->Size();
  mUsed.Append(chunk);
  return chunk->TryAlloc(aBytes);
}

void* LifoAlloc::NewChunkWithCapacity(size_t aBytes) {
  if (aBytes > kMaxChunkRequest) {
    return nullptr;
  }
  size_t size = malloc_good_size(aBytes + LifoChunk::kHeaderSize);
  auto* chunk = static_cast<LifoChunk*>(js_arena_malloc(mArena, size));
  if (!chunk) {
    return nullptr;
  }
  chunk->next = nullptr;
  chunk->bump = chunk->DataStart();
  chunk->limit = uintptr_t(chunk) + size;
  NoteNewSize(size);
  mOversize.Append(chunk);
  return chunk->TryAlloc(aBytes);
}

bool LifoAlloc::EnsureUnusedSpaceSlow(size_t aBytes, size_t aAvailable) {
  size_t total = aAvailable;
  for (LifoChunk* chunk = mUnused.head; chunk; chunk = chunk->next) {
    total += chunk->Unused();
    if (total >= aBytes) {
      return true;
    }
  }
  LifoChunk* chunk = NewChunk(aBytes);
  if (!chunk) {
    return false;
  }
  // Placed in front, so ObtainChunk tries this chunk before the older spares.
  chunk->next = mUnused.head;
  mUnused.head = chunk;
  if (!mUnused.last) {
    mUnused.last = chunk;
  }
  return true;
}

LifoAlloc::Mark LifoAlloc::GetMark() {
  ++mMarkCount;
  Mark mark;
  if (mUsed.last) {
    mark.chunk = mUsed.last;
    mark.bump = mUsed.last->bump;
  }
  if (mOversize.last) {
    mark.oversize = mOversize.last;
    mark.oversizeBump = mOversize.last->bump;
  }
  return mark;
}

void LifoAlloc::ReleaseToMark(Mark aMark) {
  --mMarkCount;
  // A bump beyond the chunk's present one fails the check: the chunk was already rolled back
  // further, so marks were released out of order.
  auto rollBack = [](LifoChunk* aChunk, uintptr_t aBump) {
    if (!aChunk) {
      return;
    }
    if (!aChunk->Contains(aBump)) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(contains(m))", __LINE__);
    }
    aChunk->bump = aBump;
  };
  LifoChunkList released = mUsed.CutAfter(aMark.chunk);
  rollBack(aMark.chunk, aMark.bump);
  for (LifoChunk* chunk = released.head; chunk; chunk = chunk->next) {
    ResetBump(chunk);
    mSmallAllocsSize -= chunk->Size();
  }
  mUnused.AppendList(std::move(released));

  LifoChunkList oversize = mOversize.CutAfter(aMark.oversize);
  rollBack(aMark.oversize, aMark.oversizeBump);
  FreeChain(oversize.head);
}

void LifoAlloc::ResetAllChunks() {
  mSmallAllocsSize = 0;
  for (LifoChunk* chunk = mUsed.head; chunk; chunk = chunk->next) {
    ResetBump(chunk);
  }
  mUnused.AppendList(std::move(mUsed));
  FreeChain(mOversize.head);
  mOversize = LifoChunkList();
}

void LifoAlloc::ReleaseAllChunks() {
  mSmallAllocsSize = 0;
  FreeChain(mUsed.head);
  FreeChain(mOversize.head);
  FreeChain(mUnused.head);
  mUsed = mOversize = mUnused = LifoChunkList();
}

void LifoAlloc::TakeOver(LifoAlloc* aOther) {
  ReleaseAllChunks();
  mUsed = aOther->mUsed;
  mOversize = aOther->mOversize;
  mUnused = aOther->mUnused;
  // The lists are emptied before Reinitialize below, which would otherwise free the chunks just
  // taken over.
  aOther->mUsed = aOther->mOversize = aOther->mUnused = LifoChunkList();
  mMarkCount = aOther->mMarkCount;
  mDefaultChunkSize = aOther->mDefaultChunkSize;
  mOversizeThreshold = aOther->mOversizeThreshold;
  mCurSize = aOther->mCurSize;
  mSmallAllocsSize = aOther->mSmallAllocsSize;
  if (aOther->mPeakSize > mPeakSize) {
    mPeakSize = aOther->mPeakSize;
  }
  aOther->mCurSize = 0;
  aOther->Reinitialize(aOther->mDefaultChunkSize);
}

void LifoAlloc::AdoptChunksOf(LifoAlloc* aOther) {
  NoteNewSize(aOther->mCurSize);
  mUnused.AppendList(std::move(aOther->mUnused));
  mUsed.AppendList(std::move(aOther->mUsed));
  mOversize.AppendList(std::move(aOther->mOversize));
  aOther->mCurSize = 0;
  aOther->mSmallAllocsSize = 0;
}

void LifoAlloc::AdoptSpareChunksOf(LifoAlloc* aOther) {
  size_t bytes = 0;
  // Summed before AppendList empties the other list.
  for (LifoChunk* chunk = aOther->mUnused.head; chunk; chunk = chunk->next) {
    bytes += chunk->Size();
  }
  mUnused.AppendList(std::move(aOther->mUnused));
  NoteNewSize(bytes);
  aOther->mCurSize -= bytes;
}

size_t LifoAlloc::SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t total = 0;
  for (const LifoChunkList* list : {&mUsed, &mOversize, &mUnused}) {
    for (const LifoChunk* chunk = list->head; chunk; chunk = chunk->next) {
      total += aMallocSizeOf(chunk);
    }
  }
  return total;
}

}  // namespace js
