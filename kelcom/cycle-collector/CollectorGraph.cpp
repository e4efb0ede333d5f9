/*
 * Stores the suspects of a collector and the graph of one collection. Put appends suspects, Remove
 * empties their slots, and VisitEntries closes the holes by moving entries from the back, so order
 * is not kept. The graph hands out nodes and edges from chained blocks, whose addresses hold until
 * Clear, while FindOrAddNode keeps the address map in step with the node store. Failed allocation
 * aborts for suspects and edges, but is reported to the caller for nodes and the map.
 */
#include <string.h>

#include "kelcom/cycle-collector/CollectorInternals.h"

namespace halvane::cyclecollector {

// ---- Purple buffer ----

PurpleBuffer::PurpleBuffer() {
  mSentinel.mNext = &mSentinel;
  mSentinel.mPrev = &mSentinel;
  mSentinel.mSentinel = true;
  mSentinel.mLength = 0;
}

PurpleBuffer::~PurpleBuffer() { FreeAll(); }

// Does not look for an earlier entry of the same object, so the caller has to keep duplicates out.
// With one segment filled to 1363 entries, the next Put opens a second.
void PurpleBuffer::Put(void* aObject, bqCycleCollectionParticipant* aParticipant,
                       bqCycleCollectingAutoRefCnt* aRefCnt) {
  Segment* last = Last();
  if (!last || last->mLength == kSegmentEntries) {
    last = static_cast<Segment*>(malloc(sizeof(Segment)));
    if (!last) {
      AbortOnOutOfMemory(sizeof(Segment));
    }
    last->mSentinel = false;
    last->mLength = 0;
    last->mPrev = mSentinel.mPrev;
    last->mNext = &mSentinel;
    // mSentinel.mPrev still names the old last segment here, or the sentinel itself in an empty
    // list, so it has to be updated after this line.
    mSentinel.mPrev->mNext = last;
    mSentinel.mPrev = last;
  }
  last->mEntries[last->mLength++] = {aObject, aRefCnt, aParticipant};
  ++mCount;
}

// Leaves a hole instead of moving other entries, so the cursors of a running visit stay valid. A
// visit that runs to its end closes it.
void PurpleBuffer::Remove(PurpleBufferEntry* aEntry) {
  --mCount;
  aEntry->mRefCnt->RemoveFromPurpleBuffer();
  *aEntry = {nullptr, nullptr, nullptr};
}

// Counts holes as slots too. mCount is left alone because VisitEntries asks only for slots that
// are already empty, and Remove has counted those out.
void PurpleBuffer::RemoveLastEntries(uint64_t aCount) {
  while (aCount) {
    Segment* last = Last();
    if (!last) {
      return;
    }
    while (aCount && last->mLength) {
      PurpleBufferEntry& entry = last->mEntries[--last->mLength];
      if (entry.mRefCnt) {
        entry.mRefCnt->RemoveFromPurpleBuffer();
      }
      --aCount;
    }
    // An empty segment must not stay linked: the cursors use mLength - 1 as the last index, which
    // would wrap.
    if (last->mLength == 0) {
      last->mPrev->mNext = &mSentinel;
      mSentinel.mPrev = last->mPrev;
      free(last);
    }
  }
}

// Walks one cursor forward and one backward over the old entries. When the front slot is empty,
// entries from the back are visited until one survives, and that one fills the slot. With A B C D
// and B removed, D is visited and moved to slot 1, then C is visited; the result is A D C, kept is
// 3 and one slot is cut off. If the visitor returns false, the holes stay for a later visit.
void PurpleBuffer::VisitEntries(PurpleBufferVisitor& aVisitor) {
  if (mSentinel.mNext == &mSentinel) {
    return;
  }
  uint64_t length = 0;
  for (SegmentHeader* segment = mSentinel.mNext; segment != &mSentinel; segment = segment->mNext) {
    length += segment->mLength;
  }
  if (length == 0) {
    return;
  }
  // The last entry as it was before the visit; entries appended later are not visited.
  const Cursor oldLast{mSentinel.mPrev, mSentinel.mPrev->mLength - 1};

  Cursor front{mSentinel.mNext, 0};
  Cursor back = oldLast;
  uint64_t frontIndex = 0;
  uint64_t backIndex = length - 1;
  uint64_t kept = 0;
  for (;;) {
    PurpleBufferEntry* entry = front.Get();
    if (entry->mObject && !aVisitor.Visit(*this, entry)) {
      return;
    }
    if (!entry->mObject) {
      // Fill the hole from the back.
      while (backIndex > frontIndex) {
        PurpleBufferEntry* candidate = back.Get();
        if (candidate->mObject) {
          if (!aVisitor.Visit(*this, candidate)) {
            return;
          }
          if (candidate->mObject) {
            *entry = *candidate;
            *candidate = {nullptr, nullptr, nullptr};
            back.Prev();
            --backIndex;
            break;
          }
        }
        back.Prev();
        --backIndex;
      }
    }
    if (entry->mObject) {
      ++kept;
    }
    if (frontIndex >= backIndex) {
      break;
    }
    front.Next();
    ++frontIndex;
  }

  if (kept < length) {
    // Move what was appended during the visit into the holes after the kept entries, in order.
    Cursor to{mSentinel.mNext, 0};
    for (uint64_t i = 0; i < kept; ++i) {
      to.Next();
    }
    Cursor from = oldLast;
    // Now at the first appended entry, or at the sentinel if there is none. With 4 old entries, 3
    // kept and 1 appended, slot 4 moves to slot 3. Copying forward is needed because source and
    // target ranges can overlap.
    from.Next();
    while (from.mSegment != &mSentinel) {
      *to.Get() = *from.Get();
      *from.Get() = {nullptr, nullptr, nullptr};
      to.Next();
      from.Next();
    }
    RemoveLastEntries(length - kept);
  }
}

void PurpleBuffer::FreeAll() {
  SegmentHeader* segment = mSentinel.mNext;
  while (segment != &mSentinel) {
    SegmentHeader* next = segment->mNext;
    Segment* full = static_cast<Segment*>(segment);
    for (uint32_t i = 0; i < full->mLength; ++i) {
      if (full->mEntries[i].mObject) {
        full->mEntries[i].mRefCnt->RemoveFromPurpleBuffer();
      }
    }
    free(full);
    segment = next;
  }
  mSentinel.mNext = &mSentinel;
  mSentinel.mPrev = &mSentinel;
  mCount = 0;
}

size_t PurpleBuffer::SegmentCount() const {
  size_t count = 0;
  for (SegmentHeader* segment = mSentinel.mNext; segment != &mSentinel; segment = segment->mNext) {
    ++count;
  }
  return count;
}

size_t PurpleBuffer::SizeOfSegments(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = 0;
  for (SegmentHeader* segment = mSentinel.mNext; segment != &mSentinel; segment = segment->mNext) {
    size += aMallocSizeOf(segment);
  }
  return size;
}

// ---- Graph ----

namespace {

struct MapEntry {
  void* mKey;
  GraphNode* mNode;
};

bqEntryHashNumber HashMapKey(const void* aKey) { return HashPointer(aKey); }
bool MatchMapEntry(const void* aEntry, const void* aKey) {
  return static_cast<const MapEntry*>(aEntry)->mKey == aKey;
}
void MoveMapEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  memcpy(aTo, aFrom, sizeof(MapEntry));
}
void InitMapEntry(void* aEntry, const void* aKey) {
  *static_cast<MapEntry*>(aEntry) = {const_cast<void*>(aKey), nullptr};
}

const bqEntryHashTableOps kMapOps = {HashMapKey, MatchMapEntry, MoveMapEntry, nullptr,
                                     InitMapEntry};

}  // namespace

CollectorGraph::CollectorGraph() : mMap(&kMapOps, sizeof(MapEntry)) {}

// Returns null if a new block cannot be had, leaving the store unchanged. A new node has no
// internal references, and its edges cannot be walked until mFirstChild is set.
GraphNode* CollectorGraph::AddNode(void* aPointer, bqCycleCollectionParticipant* aParticipant) {
  if (mNextNode == mNodeBlockEnd) {
    auto* block = static_cast<NodeBlock*>(malloc(sizeof(NodeBlock)));
    if (!block) {
      return nullptr;
    }
    block->mNext = nullptr;
    *mNextNodeBlockLink = block;
    mNextNodeBlockLink = &block->mNext;
    mNextNode = block->mNodes;
    // Slot 4094 never becomes a node: EdgesEnd of the node in slot 4093 reads the mFirstChild of
    // the slot behind it.
    mNodeBlockEnd = &block->mNodes[kNodeSlotsPerBlock - 1];
  }
  GraphNode* node = mNextNode++;
  *node = {aPointer, aParticipant, GraphNode::kGrey, GraphNode::kUntraversed, nullptr};
  ++mNodeCount;
  return node;
}

// Makes EdgePosition return a real slot before the first edge exists. A start position taken
// without a block would be null, and ForEachChild would read through it.
void CollectorGraph::EnsureEdgeStore() {
  if (mFirstEdgeBlock) {
    return;
  }
  auto* block = static_cast<EdgeBlock*>(malloc(sizeof(EdgeBlock)));
  if (!block) {
    AbortOnOutOfMemory(sizeof(EdgeBlock));
  }
  block->mSlots[kEdgesPerBlock] = nullptr;
  block->Link() = nullptr;
  mFirstEdgeBlock = block;
  mNextEdgeBlockLink = &block->Link();
  mNextEdge = block->mSlots;
  mEdgeBlockEnd = &block->mSlots[kEdgesPerBlock];
}

// aChild must not be null, since ForEachChild takes a null slot for the end of a block.
void CollectorGraph::AddEdge(GraphNode* aChild) {
  if (mNextEdge == mEdgeBlockEnd) {
    auto* block = static_cast<EdgeBlock*>(malloc(sizeof(EdgeBlock)));
    if (!block) {
      AbortOnOutOfMemory(sizeof(EdgeBlock));
    }
    block->mSlots[kEdgesPerBlock] = nullptr;
    block->Link() = nullptr;
    *mNextEdgeBlockLink = block;
    mNextEdgeBlockLink = &block->Link();
    mNextEdge = block->mSlots;
    mEdgeBlockEnd = &block->mSlots[kEdgesPerBlock];
  }
  *mNextEdge++ = aChild;
}

void CollectorGraph::PrepareMap() {
  if (!mMap.HasStore() || mMap.Capacity() < kMapSlots) {
    mMap = bqEntryHashTable(&kMapOps, sizeof(MapEntry), kMapSlots / 4 * 3);
  }
}

GraphNode* CollectorGraph::FindNode(void* aPointer) {
  auto* entry = static_cast<MapEntry*>(mMap.Lookup(aPointer));
  return entry ? entry->mNode : nullptr;
}

GraphNode* CollectorGraph::FindOrAddNode(void* aPointer, bqCycleCollectionParticipant* aParticipant,
                                         bool* aMapFull) {
  std::optional<bqEntryHashTable::SlotHandle> slot = mMap.AddFallible(aPointer);
  if (!slot) {
    // A full map still finds what it holds.
    if (GraphNode* node = FindNode(aPointer)) {
      return node;
    }
    *aMapFull = true;
    return nullptr;
  }
  if (slot->HasEntry()) {
    return static_cast<MapEntry*>(slot->Entry())->mNode;
  }
  GraphNode* node = AddNode(aPointer, aParticipant);
  if (!node) {
    return nullptr;  // the reserved slot stays free
  }
  // Filled only once the node exists, so a failed AddNode leaves no map entry without a node.
  slot->FillSlot();
  *static_cast<MapEntry*>(slot->Entry()) = {aPointer, node};
  return node;
}

// The node stays in the store and only its lookup ends, so FindOrAddNode would make a second node
// for the same address.
void CollectorGraph::RemoveFromMap(void* aPointer) { mMap.RemoveKey(aPointer); }

void CollectorGraph::Clear() {
  while (mFirstNodeBlock) {
    NodeBlock* next = mFirstNodeBlock->mNext;
    free(mFirstNodeBlock);
    mFirstNodeBlock = next;
  }
  // Otherwise the next AddNode would write its block's address through a link in freed memory.
  mNextNodeBlockLink = &mFirstNodeBlock;
  mNextNode = mNodeBlockEnd = nullptr;
  mNodeCount = 0;
  while (mFirstEdgeBlock) {
    EdgeBlock* next = mFirstEdgeBlock->Link();
    free(mFirstEdgeBlock);
    mFirstEdgeBlock = next;
  }
  mNextEdgeBlockLink = &mFirstEdgeBlock;
  mNextEdge = mEdgeBlockEnd = nullptr;
  mWeakMaps.Clear();
  mWeakMaps.ReleaseStorage();
  mMap.Finish();
  mRootCount = 0;
  mOutOfMemory = false;
}

size_t CollectorGraph::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = 0;
  for (NodeBlock* block = mFirstNodeBlock; block; block = block->mNext) {
    size += aMallocSizeOf(block);
  }
  for (EdgeBlock* block = mFirstEdgeBlock; block; block = block->Link()) {
    size += aMallocSizeOf(block);
  }
  // An empty header or an inline buffer is not a heap block of its own, so aMallocSizeOf must not
  // get it.
  if (!mWeakMaps.HasEmptyHeader() && !mWeakMaps.UsesAutoBuffer()) {
    size += aMallocSizeOf(mWeakMaps.Header());
  }
  size += mMap.ShallowSizeOfExcludingThis(aMallocSizeOf);
  return size;
}

}  // namespace halvane::cyclecollector
