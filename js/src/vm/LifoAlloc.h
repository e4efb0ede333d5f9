// js::LifoAlloc: the bump-pointer arena for short-lived data that is freed all at once or rolled
// back to a mark (parser, emitter, compilers, the context's temporary arena).
//
// Allocations are 8-byte aligned bumps inside the current chunk. Chunks come from a malloc
// arena and are kept on a spare list when released, to be reused before new memory is asked
// for; only ReleaseAllChunks (and the destructor) gives them back. Allocations larger than the
// oversize threshold get a chunk of their own. Marks nest and are released innermost first. An
// allocator belongs to one thread at a time.
#ifndef JS_SRC_VM_LIFOALLOC_H_
#define JS_SRC_VM_LIFOALLOC_H_

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace detail {

// One chunk: a 24-byte header, then the data.
struct LifoChunk {
  LifoChunk* next;
  uintptr_t bump;
  uintptr_t limit;

  static constexpr size_t kHeaderSize = 24;

  uintptr_t DataStart() const { return uintptr_t(this) + kHeaderSize; }
  size_t Size() const { return limit - uintptr_t(this); }
  size_t Used() const { return bump - DataStart(); }
  static uintptr_t AlignUp(uintptr_t aAddress) { return (aAddress + 7) & ~uintptr_t(7); }
  bool CanAllocate(size_t aBytes) const {
    uintptr_t start = AlignUp(bump);
    uintptr_t end = start + aBytes;
    return end >= start && start >= bump && end <= limit;
  }
  void* TryAlloc(size_t aBytes) {
    if (!CanAllocate(aBytes)) {
      return nullptr;
    }
    uintptr_t start = AlignUp(bump);
    bump = start + aBytes;
    return reinterpret_cast<void*>(start);
  }
  size_t Unused() const {
    uintptr_t start = AlignUp(bump);
    return start < limit ? limit - start : 0;
  }
  bool Contains(uintptr_t aAddress) const { return aAddress >= DataStart() && aAddress <= bump; }
};
static_assert(sizeof(LifoChunk) == LifoChunk::kHeaderSize);

struct LifoChunkList {
  LifoChunk* head = nullptr;
  LifoChunk* last = nullptr;

  bool Empty() const { return !head; }
  void Append(LifoChunk* aChunk);
  void AppendList(LifoChunkList&& aOther);
  // Cuts the chunks after aChunk (all of them when null) off and returns them.
  LifoChunkList CutAfter(LifoChunk* aChunk);
  LifoChunk* PopFront();
};

}  // namespace detail

class LifoAlloc {
 public:
  struct Mark {
    detail::LifoChunk* chunk = nullptr;
    uintptr_t bump = 0;
    detail::LifoChunk* oversize = nullptr;
    uintptr_t oversizeBump = 0;
  };

  explicit LifoAlloc(size_t aDefaultChunkSize, arena_id_t aArena = MallocArena)
      : mDefaultChunkSize(aDefaultChunkSize), mOversizeThreshold(aDefaultChunkSize),
        mArena(aArena) {}
  LifoAlloc(const LifoAlloc&) = delete;
  LifoAlloc& operator=(const LifoAlloc&) = delete;
  ~LifoAlloc() { ReleaseAllChunks(); }

  void Reinitialize(size_t aDefaultChunkSize);

  // 8-byte aligned; null on failure (the allocator unchanged).
  void* Alloc(size_t aBytes) {
    if (aBytes > mOversizeThreshold) {
      return NewChunkWithCapacity(aBytes);
    }
    if (detail::LifoChunk* current = mUsed.last) {
      if (void* p = current->TryAlloc(aBytes)) {
        return p;
      }
    }
    return AllocSlowPath(aBytes);
  }
  // Stops the process with "[unhandlable oom] LifoAlloc::allocInfallible" on failure.
  void* AllocInfallible(size_t aBytes) {
    void* p = Alloc(aBytes);
    if (!p) {
      CrashOnUnhandlableOOM("LifoAlloc::allocInfallible");
    }
    return p;
  }
  template <typename T, typename... Args>
  T* New(Args&&... aArgs) {
    void* p = Alloc(sizeof(T));
    return p ? new (p) T(static_cast<Args&&>(aArgs)...) : nullptr;
  }

  // Whether aBytes can be allocated without asking the system for a new chunk (approximate:
  // free space of several spare chunks counts together). May put a new chunk on the spare list.
  [[nodiscard]] bool EnsureUnusedSpace(size_t aBytes) {
    size_t available = mUsed.last ? mUsed.last->Unused() : 0;
    return available >= aBytes || EnsureUnusedSpaceSlow(aBytes, available);
  }

  Mark GetMark();
  void ReleaseToMark(Mark aMark);
  void ResetAllChunks();
  void ReleaseAllChunks();
  void TakeOver(LifoAlloc* aOther);
  void AdoptChunksOf(LifoAlloc* aOther);
  void AdoptSpareChunksOf(LifoAlloc* aOther);

  void DisableOversize() { mOversizeThreshold = SIZE_MAX; }
  void SetOversizeThreshold(size_t aBytes) { mOversizeThreshold = aBytes; }

  size_t DefaultChunkSize() const { return mDefaultChunkSize; }
  size_t OversizeThreshold() const { return mOversizeThreshold; }
  size_t CurrentSize() const { return mCurSize; }
  size_t PeakSize() const { return mPeakSize; }
  size_t SmallAllocsSize() const { return mSmallAllocsSize; }
  size_t MarkCount() const { return mMarkCount; }
  bool IsEmpty() const { return mUsed.Empty() || (mUsed.head == mUsed.last && !mUsed.head->Used()); }
  // Chunk chains, for tests and enumeration.
  const detail::LifoChunk* UsedChunks() const { return mUsed.head; }
  const detail::LifoChunk* OversizeChunks() const { return mOversize.head; }
  const detail::LifoChunk* SpareChunks() const { return mUnused.head; }

  // Walks items of one fixed size in allocation order (requires no oversize chunks).
  template <typename F>
  void ForEachFixedSizeItem(size_t aItemSize, F&& aVisit) const {
    if (!mOversize.Empty()) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(alloc.oversize_.empty())", __LINE__);
    }
    for (const detail::LifoChunk* chunk = mUsed.head; chunk; chunk = chunk->next) {
      uintptr_t position = chunk->DataStart();
      for (;;) {
        position = detail::LifoChunk::AlignUp(position);
        if (position + aItemSize > chunk->bump) {
          break;
        }
        aVisit(reinterpret_cast<void*>(position));
        position += aItemSize;
      }
    }
  }

  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  void* AllocSlowPath(size_t aBytes);
  void* NewChunkWithCapacity(size_t aBytes);
  detail::LifoChunk* ObtainChunk(size_t aBytes);
  detail::LifoChunk* NewChunk(size_t aBytes);
  size_t NextChunkSize(size_t aBytes) const;
  bool EnsureUnusedSpaceSlow(size_t aBytes, size_t aAvailable);
  void FreeChain(detail::LifoChunk* aChunk);
  void NoteNewSize(size_t aBytes) {
    mCurSize += aBytes;
    if (mCurSize > mPeakSize) {
      mPeakSize = mCurSize;
    }
  }

  detail::LifoChunkList mUsed;
  detail::LifoChunkList mOversize;
  detail::LifoChunkList mUnused;
  size_t mMarkCount = 0;
  size_t mDefaultChunkSize;
  size_t mOversizeThreshold;
  size_t mCurSize = 0;
  size_t mPeakSize = 0;
  size_t mSmallAllocsSize = 0;
  arena_id_t mArena;
};

// Marks on construction and releases to the mark when it goes out of scope.
class LifoAllocScope {
 public:
  explicit LifoAllocScope(LifoAlloc* aAlloc) : mAlloc(aAlloc), mMark(aAlloc->GetMark()) {}
  ~LifoAllocScope() { mAlloc->ReleaseToMark(mMark); }
  LifoAllocScope(const LifoAllocScope&) = delete;
  LifoAllocScope& operator=(const LifoAllocScope&) = delete;

 private:
  LifoAlloc* mAlloc;
  LifoAlloc::Mark mMark;
};

}  // namespace js

#endif  // JS_SRC_VM_LIFOALLOC_H_
