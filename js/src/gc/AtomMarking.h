// Atom marking: every zone keeps a bitmap of the atoms-zone cells it may reference (its
// atomRefs, one bit per 8-byte unit of the atoms zone's arenas, set by the atoms code), so that a
// collection of the atoms zone keeps alive what uncollected zones may use, and narrows the
// collected zones' bitmaps to what marking found live. Each atoms-zone arena owns 8 words of the
// bitmap space from its atom-bitmap index. Main thread, except release (under the GC lock).
#ifndef JS_SRC_GC_ATOMMARKING_H_
#define JS_SRC_GC_ATOMMARKING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/vm/BlockBitmap.h"
#include "js/src/vm/EngineVector.h"

namespace JS {
class Zone;
}

namespace js::gc {

class GCRuntime;
struct Arena;
struct Cell;

class AtomMarking {
 public:
  AtomMarking() = default;
  ~AtomMarking();
  AtomMarking(const AtomMarking&) = delete;
  AtomMarking& operator=(const AtomMarking&) = delete;

  // The index allocator (AtomBitmapIndexes).
  size_t takeIndex(GCRuntime* aGC);
  // The caller holds the GC lock.
  void releaseIndex(size_t aIndex);
  void mergePendingIndexes(GCRuntime* aGC);
  size_t allocatedWords() const { return mAllocatedWords.load(std::memory_order_relaxed); }

  // When marking begins with the atoms zone collected and another zone not: the union of the
  // uncollected zones' bitmaps (or, without memory for it, their atoms marked at once).
  void computeUncollectedUnion(GCRuntime* aGC);
  // During sweeping: the collected zones' bitmaps keep only atoms that marking found live.
  void narrowCollectedZoneBitmaps(GCRuntime* aGC);
  // During sweeping, after the narrowing: what uncollected zones may use is marked.
  void applyUncollectedUnion(GCRuntime* aGC);

 private:
  bool buildMarkedAtomsBitmap(GCRuntime* aGC, DenseBitmap* aBitmap);

  EngineVector<size_t, 0> mFreeIndexes;
  EngineVector<size_t, 0> mPendingFreeIndexes;
  std::atomic<uint32_t> mHasPendingFreeIndexes{0};
  std::atomic<size_t> mAllocatedWords{0};
  DenseBitmap mUncollectedUnion = {nullptr, 0};
};

// The bit number of an atoms-zone cell: its arena's index * 64 + its offset in the arena / 8.
size_t AtomBitFor(const Cell* aCell);
bool ZoneAtomBitIsSet(const JS::Zone* aZone, size_t aBit);

}  // namespace js::gc

#endif  // JS_SRC_GC_ATOMMARKING_H_
