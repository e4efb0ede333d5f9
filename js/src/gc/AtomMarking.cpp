/*
 * Gives each atoms-zone arena a range of the atom bitmap and carries liveness between that bitmap
 * and the arenas' mark bits. Taking an index drains a free list, which releases refill through a
 * pending list under the GC lock. Around a collection the order matters: the union of the
 * uncollected zones' bitmaps is taken when marking begins, the collected zones are narrowed to the
 * marked atoms, and then the union is folded into the mark bits. Applying the union earlier would
 * leave atoms in a collected zone's bitmap merely because another zone uses them.
 */
#include "js/src/gc/AtomMarking.h"

#include <stdlib.h>
#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/vm/EngineMalloc.h"

namespace js::gc {

namespace {

constexpr size_t kWordsPerArena = 8;

// Gray counts as marked for the kinds that can be gray: the gray bit of a cell folds onto its
// black bit.
uint64_t Fold(uint64_t aWord, Arena* aArena) {
  if (!kGrayTraceKinds[size_t(MapAllocToTraceKind(aArena->allocKind))]) {
    return aWord;
  }
  // Gray is the odd bit of each pair, so 0b10 shifts to 0b01, passes the mask and gives 0b11. The
  // mask drops the black bits that the shift moves onto gray positions.
  return aWord | ((aWord >> 1) & 0x5555555555555555ull);
}

uint64_t* ArenaMarkWords(Arena* aArena) {
  return reinterpret_cast<uint64_t*>(
      &aArena->chunk()->markBits[aArena->index() * kMarkWordsPerArena]);
}

ZoneHeap* AtomsZone(GCRuntime* aGC) {
  for (ZoneHeap* zone : aGC->zones) {
    if (zone->isAtomsZone()) return zone;
  }
  return nullptr;
}

bool IsUncollected(ZoneHeap* aZone) {
  return !aZone->isAtomsZone() && aZone->state == GCState::NoGC &&
         !aZone->needsIncrementalBarrier();
}

}  // namespace

AtomMarking::~AtomMarking() { free(mUncollectedUnion.words); }

// A recycled index is preferred, and the pending list is looked at when the free list is empty,
// which keeps use of the GC lock rare. A fresh index advances by 8 words: the first arena gets 0,
// the next 8.
size_t AtomMarking::takeIndex(GCRuntime* aGC) {
  if (mFreeIndexes.Empty() && mHasPendingFreeIndexes.load(std::memory_order_acquire)) {
    mergePendingIndexes(aGC);
  }
  if (!mFreeIndexes.Empty()) {
    size_t index = mFreeIndexes.Back();
    mFreeIndexes.PopBack();
    return index;
  }
  size_t index = mAllocatedWords.load(std::memory_order_relaxed);
  mAllocatedWords.fetch_add(kWordsPerArena, std::memory_order_relaxed);
  return index;
}

void AtomMarking::releaseIndex(size_t aIndex) {
  // The flag is raised on the step from empty to non-empty. Later releases find it already set,
  // since merging resets flag and list under the same lock.
  bool wasEmpty = mPendingFreeIndexes.Empty();
  if (!mPendingFreeIndexes.Append(aIndex)) {
    return;  // the index's words are simply never reused
  }
  if (wasEmpty) {
    mHasPendingFreeIndexes.store(1, std::memory_order_release);
  }
}

void AtomMarking::mergePendingIndexes(GCRuntime* aGC) {
  if (!mHasPendingFreeIndexes.load(std::memory_order_acquire)) {
    return;
  }
  AutoLockGC lock(aGC);
  mHasPendingFreeIndexes.store(0, std::memory_order_relaxed);
  for (size_t index : mPendingFreeIndexes) {
    if (!mFreeIndexes.Append(index)) break;  // the rest are dropped: their words stay unused
  }
  mPendingFreeIndexes.Clear();
}

void AtomMarking::computeUncollectedUnion(GCRuntime* aGC) {
  // A union left from an earlier collection that was never applied is dropped here.
  free(mUncollectedUnion.words);
  mUncollectedUnion = {nullptr, 0};
  ZoneHeap* atoms = AtomsZone(aGC);
  size_t words = allocatedWords();
  auto* union_ = static_cast<uint64_t*>(calloc(words ? words : 1, sizeof(uint64_t)));
  if (union_) {
    DenseBitmap dense = {union_, words};
    for (ZoneHeap* zone : aGC->zones) {
      if (IsUncollected(zone)) zone->zone->atomRefs.MergeInto(dense);
    }
    mUncollectedUnion = dense;
    return;
  }
  // No memory for the union: the atoms the uncollected zones use are marked black now.
  ForEachArena(atoms, [&](Arena* aArena) {
    uint64_t* markWords = ArenaMarkWords(aArena);
    // An arena's fourthWord is its index in words, so index 8 covers bits 512 to 1023.
    size_t first = aArena->fourthWord * 64;
    for (ZoneHeap* zone : aGC->zones) {
      if (!IsUncollected(zone)) continue;
      for (size_t bit = 0; bit < kWordsPerArena * 64; ++bit) {
        if (zone->zone->atomRefs.TestBit(first + bit)) {
          __atomic_fetch_or(&markWords[bit / 64], uint64_t(1) << (bit % 64), __ATOMIC_RELAXED);
        }
      }
    }
  });
}

bool AtomMarking::buildMarkedAtomsBitmap(GCRuntime* aGC, DenseBitmap* aBitmap) {
  size_t words = allocatedWords();
  aBitmap->words = static_cast<uint64_t*>(calloc(words ? words : 1, sizeof(uint64_t)));
  aBitmap->wordCount = words;
  if (!aBitmap->words) {
    return false;
  }
  ForEachArena(AtomsZone(aGC), [&](Arena* aArena) {
    size_t index = aArena->fourthWord;
    // An index past the words counted above would write outside the bitmap, so the process stops
    // instead.
    if (index + kWordsPerArena > words) {
      halvane::detail::InvalidArrayIndex_CRASH(index, words);
    }
    const uint64_t* markWords = ArenaMarkWords(aArena);
    for (size_t w = 0; w < kWordsPerArena; ++w) {
      aBitmap->words[index + w] = Fold(markWords[w], aArena);
    }
  });
  return true;
}

void AtomMarking::narrowCollectedZoneBitmaps(GCRuntime* aGC) {
  size_t collected = 0;
  for (ZoneHeap* zone : aGC->zones) {
    collected += !zone->isAtomsZone() && zone->state != GCState::NoGC;
  }
  DenseBitmap marked = {nullptr, 0};
  // With two or more collected zones one dense bitmap serves them all; a single zone takes the
  // window path below.
  if (collected >= 2 && buildMarkedAtomsBitmap(aGC, &marked)) {
    for (ZoneHeap* zone : aGC->zones) {
      if (!zone->isAtomsZone() && zone->state != GCState::NoGC) {
        zone->zone->atomRefs.IntersectWith(marked);
      }
    }
    free(marked.words);
    return;
  }
  free(marked.words);
  // One zone (or no memory for the dense bitmap): each zone against the arenas' marks directly,
  // through a one-arena dense window.
  ZoneHeap* atoms = AtomsZone(aGC);
  for (ZoneHeap* zone : aGC->zones) {
    if (zone->isAtomsZone() || zone->state == GCState::NoGC || !zone->zone->atomRefs.BlockCount()) {
      continue;
    }
    size_t words = allocatedWords();
    auto* window = static_cast<uint64_t*>(calloc(words ? words : 1, sizeof(uint64_t)));
    if (!window) {
      continue;  // the zone keeps its wider bitmap: it only keeps more atoms alive
    }
    ForEachArena(atoms, [&](Arena* aArena) {
      const uint64_t* markWords = ArenaMarkWords(aArena);
      for (size_t w = 0; w < kWordsPerArena; ++w) {
        window[aArena->fourthWord + w] = Fold(markWords[w], aArena);
      }
    });
    zone->zone->atomRefs.IntersectWith(DenseBitmap{window, words});
    free(window);
  }
}

void AtomMarking::applyUncollectedUnion(GCRuntime* aGC) {
  // Ownership of the union moves to this call, so it is applied once. It can be null because
  // computeUncollectedUnion ran out of memory and marked the atoms directly.
  DenseBitmap union_ = mUncollectedUnion;
  mUncollectedUnion = {nullptr, 0};
  if (!union_.words) {
    return;
  }
  ForEachArena(AtomsZone(aGC), [&](Arena* aArena) {
    size_t index = aArena->fourthWord;
    if (index + kWordsPerArena > union_.wordCount) {
      return;  // made after the union was taken: allocated black
    }
    uint64_t* markWords = ArenaMarkWords(aArena);
    for (size_t w = 0; w < kWordsPerArena; ++w) {
      __atomic_fetch_or(&markWords[w], union_.words[index + w], __ATOMIC_RELAXED);
    }
  });
  free(union_.words);
}

// With index 16 and a cell at offset 0x40 the bit is 16 * 64 + 8 = 1032.
size_t AtomBitFor(const Cell* aCell) {
  return aCell->arena()->fourthWord * 64 + (aCell->address() & kArenaMask) / 8;
}

bool ZoneAtomBitIsSet(const JS::Zone* aZone, size_t aBit) { return aZone->atomRefs.TestBit(aBit); }

}  // namespace js::gc
