// The collector's own data structures: the purple buffer of suspects, the graph of one collection
// and the builder that fills it. Shared by the collector's sources and its tests only.
#ifndef KELCOM_CYCLE_COLLECTOR_COLLECTORINTERNALS_H_
#define KELCOM_CYCLE_COLLECTOR_COLLECTORINTERNALS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"

namespace halvane::cyclecollector {

// A list of fixed-size segments that only grows at the end; segments are allocated infallibly.
template <class T, size_t N>
class SegmentedList {
 public:
  SegmentedList() = default;
  ~SegmentedList() { Clear(); }
  SegmentedList(const SegmentedList&) = delete;
  SegmentedList& operator=(const SegmentedList&) = delete;

  void Append(const T& aItem) {
    if (!mLast || mLast->mLength == N) {
      auto* segment = static_cast<Segment*>(malloc(sizeof(Segment)));
      if (!segment) {
        AbortOnOutOfMemory(sizeof(Segment));
      }
      segment->mNext = nullptr;
      segment->mLength = 0;
      (mLast ? mLast->mNext : mFirst) = segment;
      mLast = segment;
    }
    mLast->mItems[mLast->mLength++] = aItem;
  }
  template <class F>
  void ForEach(F&& aFunction) {
    for (Segment* segment = mFirst; segment; segment = segment->mNext) {
      for (size_t i = 0; i < segment->mLength; ++i) {
        aFunction(segment->mItems[i]);
      }
    }
  }
  bool IsEmpty() const { return !mFirst; }
  void Clear() {
    while (mFirst) {
      Segment* next = mFirst->mNext;
      free(mFirst);
      mFirst = next;
    }
    mLast = nullptr;
  }

 private:
  struct Segment {
    Segment* mNext;
    size_t mLength;
    T mItems[N];
  };
  Segment* mFirst = nullptr;
  Segment* mLast = nullptr;
};

struct PurpleBufferEntry {
  void* mObject;
  bqCycleCollectingAutoRefCnt* mRefCnt;
  bqCycleCollectionParticipant* mParticipant;
};

class PurpleBuffer;

class PurpleBufferVisitor {
 public:
  // False ends the visit at once.
  virtual bool Visit(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) = 0;

 protected:
  ~PurpleBufferVisitor() = default;
};

// The suspects of one collector, in segments of 1363 entries (a segment fits in 32 KiB) kept in a
// circular list with a sentinel. Entries are appended at the end; visits compact the buffer in
// place by filling holes from the back.
class PurpleBuffer {
 public:
  static constexpr uint32_t kSegmentEntries = 1363;

  PurpleBuffer();
  ~PurpleBuffer();
  PurpleBuffer(const PurpleBuffer&) = delete;
  PurpleBuffer& operator=(const PurpleBuffer&) = delete;

  uint32_t Count() const { return mCount; }
  void Put(void* aObject, bqCycleCollectionParticipant* aParticipant,
           bqCycleCollectingAutoRefCnt* aRefCnt);
  // Clears the entry and the two flags of its word.
  void Remove(PurpleBufferEntry* aEntry);
  // Visits the entries present when the visit starts (not those appended meanwhile).
  void VisitEntries(PurpleBufferVisitor& aVisitor);
  // Drops every entry (clearing the flags of their words) and frees all segments.
  void FreeAll();
  size_t SegmentCount() const;
  size_t SizeOfSegments(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  struct SegmentHeader {
    SegmentHeader* mNext;
    SegmentHeader* mPrev;
    bool mSentinel;
    uint32_t mLength;
  };
  struct Segment : SegmentHeader {
    PurpleBufferEntry mEntries[kSegmentEntries];
  };
  static_assert(sizeof(Segment) <= 32768);
  struct Cursor {
    SegmentHeader* mSegment;
    uint32_t mIndex;
    PurpleBufferEntry* Get() const { return &static_cast<Segment*>(mSegment)->mEntries[mIndex]; }
    void Next() {
      if (++mIndex == mSegment->mLength) {
        mSegment = mSegment->mNext;
        mIndex = 0;
      }
    }
    void Prev() {
      if (mIndex == 0) {
        mSegment = mSegment->mPrev;
        mIndex = mSegment->mSentinel ? 0 : mSegment->mLength - 1;
      } else {
        --mIndex;
      }
    }
  };

  Segment* Last() const {
    return mSentinel.mPrev->mSentinel ? nullptr : static_cast<Segment*>(mSentinel.mPrev);
  }
  void RemoveLastEntries(uint64_t aCount);

  uint32_t mCount = 0;
  SegmentHeader mSentinel;
};

// One node of the graph: an object (cleared when it is deleted during the collection), its
// participant, its colour and internal count (edges found pointing at it), the count its
// participant reported, and where its edges start.
struct GraphNode {
  static constexpr uint32_t kBlack = 0;
  static constexpr uint32_t kWhite = 1;
  static constexpr uint32_t kGrey = 2;
  // Not traversed yet.
  static constexpr uint32_t kUntraversed = 0xFFFFFFFEu;
  // A script thing the garbage collector marked black.
  static constexpr uint32_t kBlackScriptThing = 0xFFFFFFFFu;

  void* mPointer;
  bqCycleCollectionParticipant* mParticipant;
  uint32_t mColorAndInternalRefs;
  uint32_t mRefCount;
  GraphNode** mFirstChild;

  uint32_t Color() const { return mColorAndInternalRefs & 3; }
  void SetColor(uint32_t aColor) { mColorAndInternalRefs = (mColorAndInternalRefs & ~3u) | aColor; }
  uint32_t InternalRefs() const { return mColorAndInternalRefs >> 2; }
  void AddInternalRef() { mColorAndInternalRefs += 4; }
  bool WasTraversed() const { return mRefCount != kUntraversed; }
  bool IsGCThing() const { return mRefCount == 0 || mRefCount == kBlackScriptThing; }
  // The edges run from mFirstChild to the next slot's mFirstChild.
  GraphNode** EdgesEnd() const { return (this + 1)->mFirstChild; }
};

struct WeakMapEntry {
  GraphNode* mMap;
  GraphNode* mKey;
  GraphNode* mKeyDelegate;
  GraphNode* mValue;
};

// The graph of one collection. Nodes live in fallibly allocated blocks of 4095 slots (4094 nodes
// and a last slot that only closes the last node's edge list); edges in infallibly allocated
// blocks of 16384 pointers (16382 edges, a null end marker and the link to the next block). Nodes
// never move during a collection.
class CollectorGraph {
 public:
  static constexpr size_t kNodeSlotsPerBlock = 4095;
  static constexpr size_t kEdgeSlotsPerBlock = 16384;
  static constexpr size_t kEdgesPerBlock = kEdgeSlotsPerBlock - 2;
  static constexpr uint32_t kMapSlots = 32768;

  struct NodeBlock {
    NodeBlock* mNext;
    GraphNode mNodes[kNodeSlotsPerBlock];
  };
  // The edges, the null end marker, then the link.
  struct EdgeBlock {
    GraphNode* mSlots[kEdgeSlotsPerBlock - 1];
    EdgeBlock* mNext;
    EdgeBlock*& Link() { return mNext; }
  };
  static_assert(sizeof(EdgeBlock) == kEdgeSlotsPerBlock * sizeof(void*));

  CollectorGraph();
  ~CollectorGraph() { Clear(); }
  CollectorGraph(const CollectorGraph&) = delete;
  CollectorGraph& operator=(const CollectorGraph&) = delete;

  // Node store.
  GraphNode* AddNode(void* aPointer, bqCycleCollectionParticipant* aParticipant);
  uint32_t NodeCount() const { return mNodeCount; }
  // The slot after the last node.
  GraphNode* NodeEnd() const { return mNextNode; }
  template <class F>
  void ForEachNode(F&& aFunction) {
    uint32_t left = mNodeCount;
    for (NodeBlock* block = mFirstNodeBlock; block && left; block = block->mNext) {
      for (size_t i = 0; i < kNodeSlotsPerBlock - 1 && left; ++i, --left) {
        aFunction(&block->mNodes[i]);
      }
    }
  }
  // Walks the node store in order, also over nodes added while it walks.
  class NodeEnumerator {
   public:
    explicit NodeEnumerator(CollectorGraph& aGraph)
        : mGraph(aGraph), mBlock(aGraph.mFirstNodeBlock), mNext(mBlock ? mBlock->mNodes : nullptr) {}
    bool IsDone() {
      if (mBlock && mNext == &mBlock->mNodes[kNodeSlotsPerBlock - 1] && mBlock->mNext) {
        mBlock = mBlock->mNext;
        mNext = mBlock->mNodes;
      }
      return !mBlock || mNext == mGraph.mNextNode;
    }
    GraphNode* GetNext() { return mNext++; }
    // Sets the enumerator to the first node once the first block exists.
    void Reset() {
      mBlock = mGraph.mFirstNodeBlock;
      mNext = mBlock ? mBlock->mNodes : nullptr;
    }

   private:
    CollectorGraph& mGraph;
    NodeBlock* mBlock;
    GraphNode* mNext;
  };

  // Edge store.
  void EnsureEdgeStore();
  GraphNode** EdgePosition() const { return mNextEdge; }
  void AddEdge(GraphNode* aChild);
  // Calls aFunction for each child of aNode.
  template <class F>
  void ForEachChild(GraphNode* aNode, F&& aFunction) {
    GraphNode** end = aNode->EdgesEnd();
    for (GraphNode** edge = aNode->mFirstChild; edge != end;) {
      if (!*edge) {
        // Edges are never null: this is a block's end marker.
        EdgeBlock* next = reinterpret_cast<EdgeBlock*>(edge - kEdgesPerBlock)->mNext;
        if (!next) {
          HLV_CRASH();
        }
        edge = next->mSlots;
        continue;
      }
      aFunction(*edge);
      ++edge;
    }
  }

  // The pointer-to-node map.
  void PrepareMap();
  GraphNode* FindNode(void* aPointer);
  // The node of aPointer, or a new one in the node store and the map (one search of the map
  // either way). Null when no node block can be had, or when the map cannot grow (then
  // *aMapFull is set).
  GraphNode* FindOrAddNode(void* aPointer, bqCycleCollectionParticipant* aParticipant,
                           bool* aMapFull);
  void RemoveFromMap(void* aPointer);
  bool MapIsEmpty() const { return mMap.EntryCount() == 0; }

  void Clear();
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  bqTArray<WeakMapEntry> mWeakMaps;
  uint32_t mRootCount = 0;
  bool mOutOfMemory = false;

 private:
  NodeBlock* mFirstNodeBlock = nullptr;
  NodeBlock** mNextNodeBlockLink = &mFirstNodeBlock;
  GraphNode* mNextNode = nullptr;
  GraphNode* mNodeBlockEnd = nullptr;
  uint32_t mNodeCount = 0;

  EdgeBlock* mFirstEdgeBlock = nullptr;
  EdgeBlock** mNextEdgeBlockLink = &mFirstEdgeBlock;
  GraphNode** mNextEdge = nullptr;
  GraphNode** mEdgeBlockEnd = nullptr;

  bqEntryHashTable mMap;
};

// The golden-ratio hash of a pointer, as the hash table hashes pointers.
inline uint32_t HashPointer(const void* aPointer) {
  const uint64_t bits = reinterpret_cast<uintptr_t>(aPointer);
  uint32_t hash = uint32_t(bits) * 0x9E3779B9u;
  hash = (hash << 5) | (hash >> 27);
  hash ^= uint32_t(bits >> 32);
  return hash * 0x9E3779B9u;
}

namespace testing {
// Makes the black flood's queue fail its push after aPushes successful ones (UINT32_MAX: never).
// Calling thread only.
void FailFloodPushesAfter(uint32_t aPushes);
// Turns the main-thread suspect array on again, as in a fresh process (it stays off after the
// main thread's collector shut down). Main thread only, while it has no collector.
void EnableMainThreadSuspectArray();
}  // namespace testing

}  // namespace halvane::cyclecollector

#endif  // KELCOM_CYCLE_COLLECTOR_COLLECTORINTERNALS_H_
