/*
 * Finds and frees garbage cycles of reference-counted objects, with one collector per thread.
 * Suspect files the objects that reference counts report in the main-thread array or the purple
 * buffer; Collect then drives mPhase through root selection, graph building, colouring, unlinking
 * and cleanup, in one call or in slices. Objects whose count is already zero take a shorter way
 * through SnowWhiteFreer, without a graph. The entry points at the end reach the collector through
 * the thread's CollectorThreadData, which bqCycleCollector_startThread creates and which lives
 * until shutdown and context detachment have both happened.
 */
#include "kelcom/cycle-collector/bqCycleCollector.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/containers/PointerDeque.h"
#include "kelcom/cycle-collector/CCLogger.h"
#include "kelcom/cycle-collector/CCMarkers.h"
#include "kelcom/cycle-collector/CollectorInternals.h"
#include "kelcom/cycle-collector/CollectorStatistics.h"
#include "kelcom/cycle-collector/CycleCollectedJSRuntime.h"
#include "kelcom/diagnostics/bqDebug.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "platform/hlvglue/HlvMemory.h"

using halvane::TimeStamp;
using namespace halvane::cyclecollector;

namespace {

// The result test of the Traverse assertion, named so that the stop text reads as it always has.

constexpr uint32_t kMainThreadSuspectCapacity = 2048;
// After this many merged collections in a row, this many collections do not merge.
constexpr uint32_t kMaxMergedCollections = 3;
// Shutdown stops after this many rounds even if the last one still found garbage.
constexpr uint32_t kMaxShutdownCollections = 5;
constexpr uint32_t kUnlinkSegmentLength = 1020;
constexpr uint32_t kSnowWhiteSegmentLength = 340;
// Slots of the builder's node cache. A pointer's hash modulo this picks its slot, so two pointers
// that share a slot evict each other.
constexpr uint32_t kBuilderCacheSize = 491;

// The phases in the order a collection passes through them. The step that completes a phase sets
// the next one, and Cleanup leads back to Idle.
enum class Phase : uint32_t { Idle = 0, GraphBuilding = 1, ScanAndCollectWhite = 2, Cleanup = 3 };

// One suspect waiting in the main-thread array. mParticipant may be null; the object is then taken
// as a bqISupports and asked for its participant when that is needed.
struct MainThreadSuspectEntry {
  void* mObject;
  bqCycleCollectionParticipant* mParticipant;
  bqCycleCollectingAutoRefCnt* mRefCnt;
};

// Only the main thread touches these.
MainThreadSuspectEntry sMainThreadSuspects[kMainThreadSuspectCapacity];
// Entries below this index are waiting to be flushed; the rest of the array is stale.
uint32_t sMainThreadSuspectCount = 0;
// Off while the purple buffer is visited, so that suspects raised by the visit bypass the array,
// and off for good after the main thread's shutdown.
bool sMainThreadSuspectsEnabled = true;

// UINT32_MAX means no limit and is not counted down. Any other value is the number of queue pushes
// that still succeed before the flood is made to fail: with 2, two pushes work and the third sets
// mFloodFailed.
thread_local uint32_t tFloodPushesLeft = UINT32_MAX;

// A null aParticipant means a component-model object, whose aObject must be its bqISupports
// pointer. The result can still be null when the object does not answer the participant query, so
// callers test it.
bqCycleCollectionParticipant* ParticipantOf(void* aObject,
                                            bqCycleCollectionParticipant* aParticipant) {
  return aParticipant ? aParticipant
                      : CycleCollectionParticipantOf(static_cast<bqISupports*>(aObject));
}

uint64_t AddressOf(const void* aPointer) { return uint64_t(reinterpret_cast<uintptr_t>(aPointer)); }

// Records the crash annotation "CycleCollector" and stops.
[[noreturn]] void CrashWithAnnotation(const char* aText, bqCycleCollectionParticipant* aPart) {
  // snprintf cuts the text to 255 characters plus the terminator, so a very long class name is
  // shortened.
  char annotation[256];
  snprintf(annotation, sizeof(annotation), "%s, for class %s", aText,
           aPart ? aPart->ClassName() : "Unknown");
  if (auto annotate = halvane::GetThreadsServiceHooks().annotateCrashReport) {
    annotate("CycleCollector", annotation);
  }
  HLV_CRASH();
}

}  // namespace

class bqCycleCollector;

// What one thread keeps for cycle collection. Shutdown and context detachment may come in either
// order; whichever comes second deletes the record.
struct CollectorThreadData {
  // Null after shutdown while a context is still attached.
  RefPtr<bqCycleCollector> mCollector;
  // Not owned; set by attach and cleared by detach.
  CycleCollectedJSContext* mContext = nullptr;
  // Owned through a plain pointer: shutdown deletes it and sets it to null.
  CollectorStatistics* mStatistics = nullptr;
};

namespace {
// Null on a thread that has not started a collector, and again once the record has been deleted.
thread_local CollectorThreadData* tCollectorData = nullptr;
}  // namespace

// ---- Graph builder ----

namespace {

// Forwards each script member that Trace reports to the builder (the closure) as a script child,
// named when the builder wants edge names. Null members are not forwarded.
class ScriptChildTracer final : public JSMemberTracer {
 public:
  void TraceFunction(void* const* aFunction, const char* aName, void* aClosure) const override {
    Note(GCCellPtr{*aFunction, 0}, aName, aClosure);
  }
  void TraceScript(void* const* aScript, const char* aName, void* aClosure) const override {
    Note(GCCellPtr{*aScript, 0}, aName, aClosure);
  }
  void TraceString(void* const* aString, const char* aName, void* aClosure) const override {
    Note(GCCellPtr{*aString, 0}, aName, aClosure);
  }
  void TraceTenuredObject(const uintptr_t* aObject, const char* aName,
                          void* aClosure) const override {
    // The low three bits are flags and are cleared to get the cell's address: 0x1005 becomes
    // 0x1000.
    Note(GCCellPtr{reinterpret_cast<void*>(*aObject & ~uintptr_t(7)), 0}, aName, aClosure);
  }
  void TraceWrapperCache(void* const* aWrapper, const char* aName, void* aClosure) const override {
    Note(GCCellPtr{*aWrapper, 0}, aName, aClosure);
  }
  void TraceObject(void* const* aObject, const char* aName, void* aClosure) const override {
    Note(GCCellPtr{*aObject, 0}, aName, aClosure);
  }
  void TracePropertyId(const GCCellPtr* aId, const char* aName, void* aClosure) const override {
    Note(*aId, aName, aClosure);
  }
  void TraceValue(const GCCellPtr* aValue, const char* aName, void* aClosure) const override {
    Note(*aValue, aName, aClosure);
  }

 private:
  // Whether the thing's kind takes part in cycle collection is the runtime's answer, asked by
  // NoteScriptChild.
  static void Note(GCCellPtr aThing, const char* aName, void* aClosure) {
    if (!aThing) {
      return;
    }
    auto* callback = static_cast<CCTraversalCallback*>(aClosure);
    // The name has to be set before the child is noted, because NoteScriptChild takes it and
    // empties it.
    if (callback->WantDebugInfo()) {
      NoteCycleCollectionEdgeName(*callback, aName);
    }
    callback->NoteScriptChild(aThing);
  }
};

// Has no state of its own, since the builder travels in the closure, so one constant instance is
// enough.
const ScriptChildTracer sScriptChildTracer;

}  // namespace

// Turns the objects around the roots into the collector's graph. Roots come in through the
// CCRootCallback side and from the purple buffer. TraverseNodes then asks each node's participant
// for its children, which arrive through the CCTraversalCallback side and may add nodes that the
// same enumeration reaches later. The object lives across slices and keeps the place reached in
// mEnumerator.
class GraphBuilder final : public CCTraversalCallback, public CCRootCallback {
 public:
  GraphBuilder(CollectorGraph& aGraph, CycleCollectorResults& aResults,
               CycleCollectedJSRuntime* aRuntime, CCLogger* aLogger, bool aMergeZones)
      : mGraph(aGraph),
        mResults(aResults),
        mRuntime(aRuntime),
        mGCThingParticipant(aRuntime ? aRuntime->GCThingParticipant() : nullptr),
        mZoneParticipant(aRuntime ? aRuntime->ZoneParticipant() : nullptr),
        mLogger(aLogger),
        mEnumerator(aGraph) {
    // A logger writes edge names, so debug information is switched on together with it.
    if (aLogger) {
      CCTraversalCallback::mFlags |= kWantDebugInfo;
      if (aLogger->WantAllTraces()) {
        CCTraversalCallback::mFlags |= kWantAllTraces;
        // Each base class has its own flag for this: the runtime reads this one while it adds
        // roots, participants read the one in mFlags.
        mWantAllTraces = true;
      }
    }
    // A merged zone would hide its script things behind one node, so wanting all traces turns
    // merging off.
    mMergeZones = aMergeZones && !CCTraversalCallback::WantAllTraces();
    mGraph.EnsureEdgeStore();
  }

  GraphNode* FindOrAddNode(void* aPointer, bqCycleCollectionParticipant* aParticipant);
  // Called once the roots are in, because the enumerator was constructed before the graph had any
  // nodes.
  void StartTraversal() { mEnumerator.Reset(); }
  bool TraverseNodes(GCSliceBudget& aBudget);
  // Empties the slot only when the node in it still carries aPointer; a slot since taken by
  // another object is left alone.
  void ForgetObject(void* aPointer) {
    GraphNode*& cached = mCache[HashPointer(aPointer) % kBuilderCacheSize];
    if (cached && cached->mPointer == aPointer) {
      cached = nullptr;
    }
  }

  // CCTraversalCallback
  void DescribeCountedNode(uint32_t aRefCount, const char* aObjName) override;
  void DescribeGCThingNode(bool aIsMarked, const char* aObjName,
                           uint64_t aCompartmentAddress) override;
  void NoteComponentChild(bqISupports* aChild) override;
  void NoteScriptChild(GCCellPtr aChild) override;
  void NoteParticipantChild(void* aChild, bqCycleCollectionParticipant* aParticipant) override;
  void NoteWeakMapRecord(void* aKey, void* aValue,
                         bqCycleCollectionParticipant* aValueParticipant) override;
  void SetNextEdgeName(const char* aName) override {
    if (WantDebugInfo()) {
      mNextEdgeName.AssignChars(aName);
    }
  }

  // CCRootCallback
  void NoteComponentRoot(bqISupports* aRoot, bqCycleCollectionParticipant* aPart) override {
    NoteRoot(aRoot, aPart);
  }
  void NoteScriptRoot(GCCellPtr aRoot) override;
  void NoteParticipantRoot(void* aRoot, bqCycleCollectionParticipant* aPart) override {
    NoteRoot(aRoot, aPart);
  }
  void NoteWeakMapRecord(GCCellPtr aMap, GCCellPtr aKey, void* aKeyDelegate,
                         GCCellPtr aValue) override;

 private:
  void NoteRoot(void* aRoot, bqCycleCollectionParticipant* aPart) {
    // A root without participant adds no node, and neither does one its class asks to leave out.
    // Wanting all traces overrides the class's wish but not a missing participant.
    if (!aPart || (!CCTraversalCallback::WantAllTraces() && aPart->ShouldSkipRoot(aRoot))) {
      return;
    }
    (void)FindOrAddNode(aRoot, aPart);
  }
  void NoteChild(void* aChild, bqCycleCollectionParticipant* aParticipant,
                 const bqCString& aEdgeName);
  // The node a script thing stands for: its zone's when merging zones, else its own.
  GraphNode* ScriptThingNode(GCCellPtr aThing);
  GraphNode* WeakMapNode(GCCellPtr aThing) {
    if (!aThing || !mRuntime) {
      return nullptr;
    }
    // Only gray things get a node here unless all traces are wanted. PropagateWeakMaps treats the
    // null returned for the others as black, so they do not hold back an entry.
    if (!mRuntime->IsGrayCCThing(aThing) && !CCTraversalCallback::WantAllTraces()) {
      return nullptr;
    }
    return ScriptThingNode(aThing);
  }
  // Moves the pending edge name into a local string for one child.
  bqCString TakeEdgeName() {
    bqCString name;
    if (WantDebugInfo()) {
      name = mNextEdgeName;
      // The three methods that note a child call this before any early return, so a child that is
      // then skipped does not leave its name to the next one.
      mNextEdgeName.Truncate();
    }
    return name;
  }

  CollectorGraph& mGraph;
  CycleCollectorResults& mResults;
  CycleCollectedJSRuntime* mRuntime;
  bqCycleCollectionParticipant* mGCThingParticipant;
  bqCycleCollectionParticipant* mZoneParticipant;
  // Set just before a child is noted and emptied by TakeEdgeName; used only when debug information
  // is wanted.
  bqCString mNextEdgeName;
  RefPtr<CCLogger> mLogger;
  bool mMergeZones = false;
  CollectorGraph::NodeEnumerator mEnumerator;
  // The node whose participant is running. The Describe methods write the reported count into it,
  // so they may be called only from within Traverse.
  GraphNode* mCurrentNode = nullptr;
  // Children the current node has reported, including those then skipped, since asking about them
  // is work too. TraverseNodes charges it to the budget.
  uint32_t mNoteChildCount = 0;
  // Recently used nodes by pointer hash, so that children noted again and again do not each need a
  // lookup in the graph's map.
  GraphNode* mCache[kBuilderCacheSize] = {};
};

// Returns null when the graph cannot take the node. If the map is full, mOutOfMemory is set and
// later calls give up at once; after any other failure the flag stays false and the next call
// tries again.
GraphNode* GraphBuilder::FindOrAddNode(void* aPointer, bqCycleCollectionParticipant* aPart) {
  if (mGraph.mOutOfMemory) {
    return nullptr;
  }
  // A reference to the slot itself, so that the assignment after a miss replaces whatever node was
  // cached there.
  GraphNode*& cached = mCache[HashPointer(aPointer) % kBuilderCacheSize];
  if (cached && cached->mPointer == aPointer) {
    return cached;
  }
  bool mapFull = false;
  GraphNode* node = mGraph.FindOrAddNode(aPointer, aPart, &mapFull);
  if (!node) {
    mGraph.mOutOfMemory = mapFull;
    return nullptr;
  }
  cached = node;
  return node;
}

// Traverses nodes until none is left and returns true, or until the budget is over and returns
// false. The enumerator keeps its place, so the next slice continues with the first node not yet
// traversed.
bool GraphBuilder::TraverseNodes(GCSliceBudget& aBudget) {
  while (!mEnumerator.IsDone()) {
    // The counter is tested first; a time budget gets to read the clock only after its steps are
    // spent.
    if (aBudget.StepsUsedUp() && aBudget.IsOverBudget()) {
      return false;
    }
    GraphNode* node = mEnumerator.GetNext();
    mCurrentNode = node;
    mNoteChildCount = 0;
    // A node's edges lie together, from its own mFirstChild up to the mFirstChild of the node
    // after it. The start is taken before Traverse adds edges, and the end is written into node +
    // 1 afterwards.
    node->mFirstChild = mGraph.EdgePosition();
    if (bqCycleCollectionParticipant* participant = node->mParticipant) {
      const bqresult rv = participant->Traverse(node->mPointer, *this);
      // A failing Traverse is fatal instead of being skipped, because the node would be left with
      // only part of its edges.
      HLV_RELEASE_ASSERT(!((bool)(__builtin_expect(!!(BQ_FAILED_impl(rv)), 0))),
                         "Cycle collector Traverse method failed");
      // Script members become edges of the same node, so they have to be traced before the
      // position for the next node is recorded.
      if (participant->TraverseShouldTrace()) {
        // The tracer casts the closure back to CCTraversalCallback. GraphBuilder has two bases, so
        // the cast to exactly this one is needed before the pointer turns into void*.
        participant->Trace(node->mPointer, sScriptChildTracer,
                           static_cast<CCTraversalCallback*>(this));
      }
    }
    (node + 1)->mFirstChild = mGraph.EdgePosition();
    // A node costs one step plus one for each child it reported. With nine children that is ten
    // steps, so a fresh counter of 1000 lasts for 100 such nodes before a time budget looks at the
    // clock.
    aBudget.Step(mNoteChildCount + 1);
  }
  // Closes the last node's run of edges. An empty graph has no end node to write to.
  if (mGraph.NodeCount()) {
    mGraph.NodeEnd()->mFirstChild = mGraph.EdgePosition();
  }
  return true;
}

void GraphBuilder::DescribeCountedNode(uint32_t aRefCount, const char* aObjName) {
  // Zero is how an unmarked script thing is stored, and colouring would take such a node for
  // garbage unless something live reaches it, so a counted object may not report it.
  if (aRefCount == 0) {
    CrashWithAnnotation("CCed refcounted object has zero refcount", mCurrentNode->mParticipant);
  }
  // This value is reserved for script things that are known to be alive, so a real count that
  // reached it could not be told apart from them.
  if (aRefCount == GraphNode::kBlackScriptThing) {
    CrashWithAnnotation("CCed refcounted object has overflowing refcount",
                        mCurrentNode->mParticipant);
  }
  ++mResults.mVisitedRefCounted;
  if (mLogger) {
    mLogger->NoteRefCountedObject(AddressOf(mCurrentNode->mPointer), aRefCount, aObjName);
  }
  // Colouring later compares this count with the edges found inside the graph; what exceeds them
  // must come from outside.
  mCurrentNode->mRefCount = aRefCount;
}

void GraphBuilder::DescribeGCThingNode(bool aIsMarked, const char* aObjName,
                                       uint64_t aCompartmentAddress) {
  ++mResults.mVisitedGCed;
  if (mLogger) {
    mLogger->NoteGCedObject(AddressOf(mCurrentNode->mPointer), aIsMarked, aObjName,
                            aCompartmentAddress);
  }
  // A marked thing gets the reserved count that stands for alive. An unmarked one gets 0, which
  // colouring turns white until a live node is found to reach it.
  mCurrentNode->mRefCount = aIsMarked ? GraphNode::kBlackScriptThing : 0;
}

// Adds an edge from the current node to aChild and counts it on the child's side. When nodes can
// no longer be added, edges are dropped as well; a counted child then has fewer internal
// references than its count, looks held from outside and is kept.
void GraphBuilder::NoteChild(void* aChild, bqCycleCollectionParticipant* aParticipant,
                             const bqCString& aEdgeName) {
  GraphNode* child = FindOrAddNode(aChild, aParticipant);
  if (!child) {
    return;
  }
  mGraph.AddEdge(child);
  if (mLogger) {
    mLogger->NoteEdge(AddressOf(aChild), aEdgeName.get());
  }
  child->AddInternalRef();
}

void GraphBuilder::NoteComponentChild(bqISupports* aChild) {
  bqCString edgeName = TakeEdgeName();
  // A child may be passed through any of its interfaces. The canonical identity is the graph's
  // key, so that references through different interfaces meet in one node. A null child, or one
  // that is not cycle-collected, ends here.
  bqISupports* identity = CycleCollectionIdentity(aChild);
  if (!identity) {
    return;
  }
  ++mNoteChildCount;
  bqCycleCollectionParticipant* participant = CycleCollectionParticipantOf(identity);
  if (!participant) {
    return;
  }
  if (!CCTraversalCallback::WantAllTraces() && participant->ShouldSkipChild(identity)) {
    return;
  }
  NoteChild(identity, participant, edgeName);
}

// aChild becomes the node's key as it is, so a class has to pass the same address here under which
// its objects are suspected; two addresses for one object would give two nodes.
void GraphBuilder::NoteParticipantChild(void* aChild, bqCycleCollectionParticipant* aParticipant) {
  bqCString edgeName = TakeEdgeName();
  if (!aChild || !aParticipant) {
    return;
  }
  ++mNoteChildCount;
  if (!CCTraversalCallback::WantAllTraces() && aParticipant->ShouldSkipChild(aChild)) {
    return;
  }
  NoteChild(aChild, aParticipant, edgeName);
}

// In a merging collection the things of an ordinary zone share that zone's node, while things of
// the system zone still get nodes of their own.
GraphNode* GraphBuilder::ScriptThingNode(GCCellPtr aThing) {
  if (mMergeZones) {
    void* zone = mRuntime->ZoneOf(aThing);
    if (!mRuntime->IsSystemZone(zone)) {
      return FindOrAddNode(zone, mZoneParticipant);
    }
  }
  return FindOrAddNode(aThing.mCell, mGCThingParticipant);
}

void GraphBuilder::NoteScriptChild(GCCellPtr aChild) {
  bqCString edgeName = TakeEdgeName();
  if (!aChild) {
    return;
  }
  ++mNoteChildCount;
  if (!mRuntime) {
    return;
  }
  // A thing that is not gray, or whose kind takes no part in cycle collection, gets no edge unless
  // all traces are wanted.
  if (!mRuntime->IsGrayCCThing(aChild) && !CCTraversalCallback::WantAllTraces()) {
    return;
  }
  // Two children from the same ordinary zone give two edges to the one zone node. System-zone
  // children fall through to nodes of their own.
  if (mMergeZones) {
    void* zone = mRuntime->ZoneOf(aChild);
    if (!mRuntime->IsSystemZone(zone)) {
      NoteChild(zone, mZoneParticipant, edgeName);
      return;
    }
  }
  NoteChild(aChild.mCell, mGCThingParticipant, edgeName);
}

void GraphBuilder::NoteWeakMapRecord(void* aKey, void* aValue,
                                     bqCycleCollectionParticipant* aValueParticipant) {
  GraphNode* key = WeakMapNode(GCCellPtr{aKey, 0});
  GraphNode* value = aValue ? FindOrAddNode(aValue, aValueParticipant) : nullptr;
  // There is no map node, which counts as alive, and the key is its own delegate. The entry
  // therefore says just one thing: if the key lives, the value lives.
  mGraph.mWeakMaps.AppendElement(WeakMapEntry{nullptr, key, key, value});
  if (mLogger) {
    mLogger->NoteWeakMapEntry(0, AddressOf(aKey), 0, AddressOf(aValue));
  }
}

void GraphBuilder::NoteScriptRoot(GCCellPtr aRoot) {
  // Unlike for children, grayness is not asked here; the runtime has chosen these roots itself.
  if (!mRuntime || !aRoot) {
    return;
  }
  void* pointer = aRoot.mCell;
  bqCycleCollectionParticipant* participant = mGCThingParticipant;
  if (mMergeZones) {
    void* zone = mRuntime->ZoneOf(aRoot);
    if (!mRuntime->IsSystemZone(zone)) {
      pointer = zone;
      participant = mZoneParticipant;
    }
  }
  NoteRoot(pointer, participant);
}

void GraphBuilder::NoteWeakMapRecord(GCCellPtr aMap, GCCellPtr aKey, void* aKeyDelegate,
                                     GCCellPtr aValue) {
  GraphNode* keyDelegate = WeakMapNode(GCCellPtr{aKeyDelegate, 0});
  // The parts get their nodes now, but the entry takes effect only in PropagateWeakMaps, after the
  // flood has shown which of them are alive.
  mGraph.mWeakMaps.AppendElement(
      WeakMapEntry{WeakMapNode(aMap), WeakMapNode(aKey), keyDelegate, WeakMapNode(aValue)});
  if (mLogger) {
    mLogger->NoteWeakMapEntry(AddressOf(aMap.mCell), AddressOf(aKey.mCell), AddressOf(aKeyDelegate),
                              AddressOf(aValue.mCell));
  }
}

// ---- The script purple buffer ----

class bqCycleCollector;

// Keeps the gray script things that dying natives held, so that the next collection still sees
// them: the runtime traces it as a gray root. A cycle-collected object of its own; the collector
// owns it through mJSPurpleBuffer.
class JSPurpleBuffer {
 public:
  static constexpr size_t kSegmentLength = 60;

  JSPurpleBuffer(JSPurpleBuffer*& aReferenceToThis, CycleCollectedJSRuntime* aRuntime)
      : mReferenceToThis(aReferenceToThis), mRuntime(aRuntime) {
    // This first reference belongs to the collector's pointer. Destroy gives it back, or the
    // collector's destructor if Destroy was not called.
    mRefCnt.incr(this, &sParticipant);
    // The constructor stores the object itself, so the caller may drop the result of new.
    aReferenceToThis = this;
    aRuntime->RegisterJSHolder(this, &sParticipant);
  }

  // Drops the collector's pointer and the script things, then the self reference.
  void Destroy() {
    // Holds the count above zero while the members are taken down. Its release at the end of the
    // scope is the last step, after every use of a member.
    RefPtrLike keep(this);
    // A reference to the collector's mJSPurpleBuffer, so this makes the collector forget the
    // buffer; the next gray thing to keep creates a new one.
    mReferenceToThis = nullptr;
    mValues.Clear();
    mObjects.Clear();
    mRuntime->UnregisterJSHolder(this);
    mRefCnt.decr(this, &sParticipant);  // the reference mReferenceToThis held
  }

  SegmentedList<GCCellPtr, kSegmentLength> mValues;
  SegmentedList<void*, kSegmentLength> mObjects;

  class Participant final : public bqCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      auto* self = static_cast<JSPurpleBuffer*>(aObject);
      aCallback.DescribeCountedNode(uint32_t(self->mRefCnt.get()), "JSPurpleBuffer");
      if (aCallback.WantDebugInfo()) {
        aCallback.SetNextEdgeName("self");
      }
      // Reports the self reference as an edge to the buffer itself. With a count of 1 and this one
      // internal reference the counts match, so in a collection the buffer is white and Unlink
      // tears it down.
      aCallback.NoteParticipantChild(self, this);
      return BQ_OK;
    }
    // The runtime calls this for the registered holder; it is how the kept things stay gray roots.
    void Trace(void* aObject, const JSMemberTracer& aTracer, void* aClosure) override {
      auto* self = static_cast<JSPurpleBuffer*>(aObject);
      self->mValues.ForEach(
          [&](const GCCellPtr& aValue) { aTracer.TraceValue(&aValue, "mValues", aClosure); });
      self->mObjects.ForEach(
          [&](void* const& aObj) { aTracer.TraceObject(&aObj, "mObjects", aClosure); });
    }
    void Root(void* aObject) override {
      static_cast<JSPurpleBuffer*>(aObject)->mRefCnt.incr(aObject, this);
    }
    void Unlink(void* aObject) override { static_cast<JSPurpleBuffer*>(aObject)->Destroy(); }
    void Unroot(void* aObject) override {
      static_cast<JSPurpleBuffer*>(aObject)->mRefCnt.decr(aObject, this);
    }
    const char* ClassName() override { return "JSPurpleBuffer"; }
    void DeleteCollectable(void* aObject) override { delete static_cast<JSPurpleBuffer*>(aObject); }
  };
  static Participant sParticipant;

  bqCycleCollectingAutoRefCnt mRefCnt;

 private:
  // Holds a reference for the length of a scope with the cycle-collecting count.
  class RefPtrLike {
   public:
    explicit RefPtrLike(JSPurpleBuffer* aBuffer) : mBuffer(aBuffer) {
      mBuffer->mRefCnt.incr(mBuffer, &sParticipant);
    }
    ~RefPtrLike() { mBuffer->mRefCnt.decr(mBuffer, &sParticipant); }

   private:
    JSPurpleBuffer* mBuffer;
  };

  // Refers to the collector's own pointer, not a copy of it, so that Destroy can clear it.
  JSPurpleBuffer*& mReferenceToThis;
  CycleCollectedJSRuntime* mRuntime;
};

JSPurpleBuffer::Participant JSPurpleBuffer::sParticipant;

// ---- The collector ----

class bqCycleCollector;

// The main-thread collector's face towards the memory reporter manager, registered weakly while
// a script runtime is registered with the collector.
class CollectorMemoryReporter final : public bqIMemoryReporter {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit CollectorMemoryReporter(bqCycleCollector* aCollector) : mCollector(aCollector) {}
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;
  // The reporter has its own count and may outlive the collector; after this call it answers
  // report requests with nothing.
  void Disconnect() { mCollector = nullptr; }

 private:
  ~CollectorMemoryReporter() = default;
  // Not owned, and null after Disconnect.
  bqCycleCollector* mCollector;
};
BQ_IMPL_ISUPPORTS(CollectorMemoryReporter, bqIMemoryReporter)

class bqCycleCollector {
 public:
  bqCycleCollector();

  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }

  // Suspects.
  void Suspect(void* aObject, bqCycleCollectionParticipant* aParticipant,
               bqCycleCollectingAutoRefCnt* aRefCnt) {
    // While the graph or the suspects are being scanned, a new suspicion is dropped, not stored
    // for later.
    if (mScanInProgress) {
      return;
    }
    mPurpleBuf.Put(aObject, aParticipant, aRefCnt);
  }
  void FlushMainThreadSuspects();
  void VisitPurpleBuffer(PurpleBufferVisitor& aVisitor);
  uint32_t SuspectedCount() const;
  bool FreeSnowWhite(bool aUntilNone);
  bool FreeSnowWhiteWithBudget(GCSliceBudget& aBudget);
  void RemoveSkippable(GCSliceBudget& aBudget, bool aRemoveChildlessNodes,
                       bool aAsyncSnowWhiteFreeing);
  void ForgetGraphObject(void* aObject);

  // Collections.
  bool Collect(CCReason aReason, bool aManual, GCSliceBudget& aBudget,
               bqICycleCollectorListener* aListener, bool aPreferShorterSlices);
  void ShutdownCollect();
  bool IsIdle() const { return mPhase == Phase::Idle; }

  JSPurpleBuffer* GetJSPurpleBuffer() {
    if (!mJSPurpleBuffer) {
      // The constructor writes mJSPurpleBuffer through the reference it gets, which is why the
      // result is not assigned. A runtime must be registered, because the buffer registers itself
      // there.
      new JSPurpleBuffer(mJSPurpleBuffer, mCCJSRuntime);
    }
    return mJSPurpleBuffer;
  }
  void DestroyJSPurpleBuffer() {
    if (mJSPurpleBuffer) {
      mJSPurpleBuffer->Destroy();
    }
  }
  bool HasJSPurpleBuffer() const { return mJSPurpleBuffer != nullptr; }

  void RegisterRuntime(CycleCollectedJSRuntime* aRuntime) {
    HLV_RELEASE_ASSERT(!mCCJSRuntime,
                       "Multiple registrations of CycleCollectedJSRuntime in cycle collector");
    mCCJSRuntime = aRuntime;
    // Made once, with the main thread's first runtime. ForgetRuntime leaves it in place; the
    // collector's destructor removes it.
    if (BQ_IsMainThread() && !mReporter) {
      mReporter = new CollectorMemoryReporter(this);
      // Without a manager the collector simply goes unreported.
      (void)halvane::GetServicesHooks().addWeakMemoryReporter(mReporter);
    }
  }
  void ForgetRuntime() {
    HLV_RELEASE_ASSERT(mCCJSRuntime,
                       "Clearing CycleCollectedJSRuntime in cycle collector before a runtime was "
                       "registered");
    mCCJSRuntime = nullptr;
  }
  CycleCollectedJSRuntime* Runtime() const { return mCCJSRuntime; }
  void CollectReports(void (*aReport)(const char*, int64_t, const char*, void*), void* aClosure);

  // Set while Collect runs its phases, so that a nested call from a callback or a destructor
  // returns false at once.
  bool mActivelyCollecting = false;
  // Set while FreeSnowWhite or FreeSnowWhiteWithBudget deletes objects. Nested deletions,
  // collections and forget-skippable passes are refused meanwhile.
  bool mFreeingSnowWhite = false;
  // Set during root selection, graph building and colouring. Each of these asserts on entry that
  // no other scan is running.
  bool mScanInProgress = false;
  CycleCollectorResults mResults;
  // FinishCollection measures the duration from here, so time that passed between slices is
  // included.
  TimeStamp mCollectionStart;
  // Objects reported dead since the last reset. Passes that free snow-white or skippable objects
  // reset it, and bqCycleCollector_runDeferredDeletionIfManyDead reads it.
  uint32_t mDeadObjectCount = 0;
  // Called after all garbage is pinned and before the first object is unlinked.
  void (*mBeforeUnlinkCB)() = nullptr;
  // Called after a forget-skippable pass has visited the suspects and before the dead objects it
  // gathered are deleted.
  void (*mForgetSkippableCB)() = nullptr;
  PurpleBuffer mPurpleBuf;

 private:
  ~bqCycleCollector();

  void StartCollection(CCReason aReason, bool aManual, bqICycleCollectorListener* aListener);
  void MaybeCreateLogger(CCReason aReason, bool aBeforeGrayBitFix);
  void EnsureGrayBitsValid(bool aIsShutdown);
  void FinishAnyIncrementalGC();
  void RunGraphBuilding(GCSliceBudget& aBudget);
  void ColourGraph(bool aStartedIdle);
  void MarkReachableBlack(GraphNode* aNode);
  void MarkIncrementalRoots();
  void PropagateWeakMaps();
  bool UnlinkGarbage();
  void FinishCollection();

  uint32_t mRefCnt = 0;
  CycleCollectedJSRuntime* mCCJSRuntime = nullptr;
  RefPtr<CollectorMemoryReporter> mReporter;
  Phase mPhase = Phase::Idle;
  // Collections started with reason SHUTDOWN; the log settings may skip the first ones.
  uint32_t mShutdownCount = 0;
  CollectorGraph mGraph;
  // Owned. Exists from StartCollection until the graph is complete.
  GraphBuilder* mBuilder = nullptr;
  RefPtr<CCLogger> mLogger;
  CCLogSettings mLogSettings;
  // Nodes that are white at the moment: colouring counts up, and the flood counts down for each
  // white node it turns black. The final value is what telemetry reports as collected.
  uint32_t mWhiteNodeCount = 0;
  // Collections that still have to run without merging zones.
  uint32_t mUnmergedNeeded = 0;
  uint32_t mMergedInARow = 0;
  // Set when the black flood could not queue a node: this collection must unlink nothing.
  bool mFloodFailed = false;
  // Owned: its self reference; null while there is none.
  JSPurpleBuffer* mJSPurpleBuffer = nullptr;

  friend class SnowWhiteFreer;
};

bqCycleCollector::bqCycleCollector() {
  // Process types as the services know them: 0 the parent, 2 a content process.
  const uint32_t processType = halvane::GetServicesHooks().currentProcessType();
  mLogSettings =
      CCLogSettings::FromEnvironment(BQ_IsMainThread(), processType == 0, processType == 2);
}

bqCycleCollector::~bqCycleCollector() {
  if (mReporter) {
    (void)halvane::GetServicesHooks().removeWeakMemoryReporter(mReporter);  // gone either way
    // Someone else may still hold the reporter, so its pointer to this collector is cleared before
    // our own reference goes.
    mReporter->Disconnect();
    mReporter = nullptr;
  }
  if (mJSPurpleBuffer) {
    JSPurpleBuffer* buffer = mJSPurpleBuffer;
    mJSPurpleBuffer = nullptr;
    buffer->mRefCnt.decr(buffer, &JSPurpleBuffer::sParticipant);
  }
  mPurpleBuf.FreeAll();
  mLogger = nullptr;
  delete mBuilder;
  mBuilder = nullptr;
  mGraph.Clear();
}

// Moves the main-thread array into the purple buffer, last entry first. When idle, an entry that
// is no longer purple is let go. During a collection it is moved as well, because
// MarkIncrementalRoots needs to see the objects touched since their nodes were traversed.
void bqCycleCollector::FlushMainThreadSuspects() {
  const bool idle = IsIdle();
  for (uint32_t i = sMainThreadSuspectCount; i-- > 0;) {
    const MainThreadSuspectEntry& entry = sMainThreadSuspects[i];
    if (entry.mRefCnt->IsPurple() || !idle) {
      mPurpleBuf.Put(entry.mObject, entry.mParticipant, entry.mRefCnt);
    } else {
      entry.mRefCnt->RemoveFromPurpleBuffer();
    }
  }
  sMainThreadSuspectCount = 0;
}

void bqCycleCollector::VisitPurpleBuffer(PurpleBufferVisitor& aVisitor) {
  // Only the main thread touches the array and its flag.
  const bool onMainThread = BQ_IsMainThread();
  bool savedEnabled = false;
  if (onMainThread) {
    // With the flag off, suspects raised by the visitor go to the purple buffer and not into the
    // array that was just emptied. The old value is saved because shutdown may have switched the
    // array off for good, and the visit must not switch it back on.
    savedEnabled = sMainThreadSuspectsEnabled;
    sMainThreadSuspectsEnabled = false;
    FlushMainThreadSuspects();
  }
  mPurpleBuf.VisitEntries(aVisitor);
  if (onMainThread) {
    sMainThreadSuspectsEnabled = savedEnabled;
  }
}

uint32_t bqCycleCollector::SuspectedCount() const {
  // The array belongs to the main thread, so collectors on other threads count their purple buffer
  // alone.
  return mPurpleBuf.Count() + (BQ_IsMainThread() ? sMainThreadSuspectCount : 0);
}

// Moves the gray script things of an object about to be deleted into the collector's
// JSPurpleBuffer (the closure is the collector). Functions, scripts, strings and ids are left.
class KeepGrayThings final : public JSMemberTracer {
 public:
  void TraceFunction(void* const*, const char*, void*) const override {}
  void TraceScript(void* const*, const char*, void*) const override {}
  void TraceString(void* const*, const char*, void*) const override {}
  void TraceTenuredObject(const uintptr_t* aObject, const char*, void* aClosure) const override {
    // Clears the three flag bits to get the object's address.
    KeepObject(reinterpret_cast<void*>(*aObject & ~uintptr_t(7)), aClosure);
  }
  void TraceWrapperCache(void* const* aWrapper, const char*, void* aClosure) const override {
    KeepObject(*aWrapper, aClosure);
  }
  void TraceObject(void* const* aObject, const char*, void* aClosure) const override {
    KeepObject(*aObject, aClosure);
  }
  void TracePropertyId(const GCCellPtr*, const char*, void*) const override {}
  void TraceValue(const GCCellPtr* aValue, const char*, void* aClosure) const override {
    auto* collector = static_cast<bqCycleCollector*>(aClosure);
    if (*aValue && collector->Runtime()->IsGrayCCThing(*aValue)) {
      collector->GetJSPurpleBuffer()->mValues.Append(*aValue);
    }
  }

 private:
  static void KeepObject(void* aObject, void* aClosure) {
    auto* collector = static_cast<bqCycleCollector*>(aClosure);
    // The buffer is asked for only after a gray thing is found, so objects without any do not
    // create one.
    if (aObject && collector->Runtime()->IsGrayCCThing(GCCellPtr{aObject, 0})) {
      collector->GetJSPurpleBuffer()->mObjects.Append(aObject);
    }
  }
};

const KeepGrayThings sKeepGrayThings;

// Finds snow-white objects (suspects whose count is zero) and deletes them: at once with a
// budget, otherwise when the freer is destroyed, after the visit.
class SnowWhiteFreer : public PurpleBufferVisitor {
 public:
  SnowWhiteFreer(bqCycleCollector& aCollector, GCSliceBudget* aBudget)
      : mCollector(&aCollector), mBudget(aBudget) {}
  ~SnowWhiteFreer() {
    // The visit is over by now, so the destructors that run here may suspect further objects
    // without changing a buffer that is being walked.
    mFound.ForEach([this](const PurpleBufferEntry& aEntry) { Delete(aEntry); });
  }

  bool Visit(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) override {
    if (mBudget) {
      // One step is charged for each entry looked at, dead or not, so a long list of live suspects
      // also ends the pass.
      if (mBudget->IsOverBudget()) {
        return false;
      }
      mBudget->Step();
    }
    return VisitSnowWhite(aBuffer, aEntry);
  }
  bool VisitSnowWhite(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) {
    if (aEntry->mRefCnt->get() != 0) {
      return true;
    }
    mSawSnowWhite = true;
    // Copied before Remove gives the entry's place back to the buffer. The participant is looked
    // up now, while the object is known to be whole.
    const PurpleBufferEntry found{aEntry->mObject, aEntry->mRefCnt,
                                  ParticipantOf(aEntry->mObject, aEntry->mParticipant)};
    aBuffer.Remove(aEntry);
    if (mBudget) {
      Delete(found);
    } else {
      mFound.Append(found);
    }
    return true;
  }
  bool SawSnowWhite() const { return mSawSnowWhite; }
  bool HasFound() const { return !mFound.IsEmpty(); }

 private:
  void Delete(const PurpleBufferEntry& aEntry) {
    // It may have been suspected again, or revived, since it was found.
    if (aEntry.mRefCnt->get() != 0 || aEntry.mRefCnt->IsInPurpleBuffer()) {
      return;
    }
    if (!aEntry.mParticipant) {
      // A cycle-collected class without participant cannot be deleted; it leaks.
      return;
    }
    // A collection under way may have a node for this object. The node is cut off first, so that
    // later phases do not reach freed memory through it.
    if (!mCollector->IsIdle()) {
      mCollector->ForgetGraphObject(aEntry.mObject);
    }
    aEntry.mRefCnt->StabilizeForDeletion();
    if (mCollector->Runtime()) {
      // Gray script things the object held stay visible to the next collection.
      aEntry.mParticipant->Trace(aEntry.mObject, sKeepGrayThings, mCollector.get());
    }
    aEntry.mParticipant->DeleteCollectable(aEntry.mObject);
  }

  // Keeps the collector alive until the deletions in the destructor are done.
  RefPtr<bqCycleCollector> mCollector;
  // Null means that dead objects are gathered in mFound and deleted after the visit.
  GCSliceBudget* mBudget;
  bool mSawSnowWhite = false;
  SegmentedList<PurpleBufferEntry, kSnowWhiteSegmentLength> mFound;
};

// Deletes the suspects whose count is zero and tells whether there were any. With aUntilNone it
// repeats, because deleting one object can release another: if A alone holds B, the first pass
// deletes A, the second deletes B and the third finds nothing and ends the loop.
bool bqCycleCollector::FreeSnowWhite(bool aUntilNone) {
  if (mFreeingSnowWhite) {
    return false;
  }
  const bool saved = mFreeingSnowWhite;
  // Destructors run below and may call back into the collector; with the flag set, a nested call
  // returns false and does not start a second visit.
  mFreeingSnowWhite = true;
  mDeadObjectCount = 0;
  bool any = false;
  for (;;) {
    bool found;
    {
      // The inner scope ends the freer, and with it runs the deletions, before the loop decides
      // whether to look again.
      SnowWhiteFreer freer(*this, nullptr);
      VisitPurpleBuffer(freer);
      found = freer.SawSnowWhite();
    }
    any |= found;
    if (!aUntilNone || !found) {
      break;
    }
  }
  mFreeingSnowWhite = saved;
  return any;
}

// A single pass that deletes each dead object as it is met and stops once the budget is over.
// Objects not reached stay in the purple buffer. True means that at least one was found, not that
// none are left.
bool bqCycleCollector::FreeSnowWhiteWithBudget(GCSliceBudget& aBudget) {
  if (mFreeingSnowWhite) {
    return false;
  }
  const bool saved = mFreeingSnowWhite;
  mFreeingSnowWhite = true;
  mDeadObjectCount = 0;
  bool found;
  {
    SnowWhiteFreer freer(*this, &aBudget);
    VisitPurpleBuffer(freer);
    found = freer.SawSnowWhite();
  }
  mFreeingSnowWhite = saved;
  return found;
}

namespace {

// Reports whether an object has a child that could keep a cycle alive.
class ChildSearch final : public CCTraversalCallback {
 public:
  explicit ChildSearch(CycleCollectedJSRuntime* aRuntime) : mRuntime(aRuntime) {}
  void DescribeCountedNode(uint32_t, const char*) override {}
  void DescribeGCThingNode(bool, const char*, uint64_t) override {}
  void NoteComponentChild(bqISupports* aChild) override {
    bqISupports* identity = CycleCollectionIdentity(aChild);
    if (!identity) {
      return;
    }
    // The participant may be null here; NoteParticipantChild ignores such a child.
    NoteParticipantChild(identity, CycleCollectionParticipantOf(identity));
  }
  void NoteScriptChild(GCCellPtr aChild) override {
    if (aChild && mRuntime && mRuntime->IsGrayCCThing(aChild)) {
      mMayHaveChild = true;
    }
  }
  void NoteParticipantChild(void* aChild, bqCycleCollectionParticipant* aParticipant) override {
    if (!aChild || !aParticipant) {
      return;
    }
    // Only a class that may skip and accepts this very child rules it out. For any other child a
    // cycle remains possible, and the suspect has to stay.
    if (!aParticipant->MightSkip() || !aParticipant->CanSkipSuspect(aChild, true)) {
      mMayHaveChild = true;
    }
  }
  void NoteWeakMapRecord(void*, void*, bqCycleCollectionParticipant*) override {}
  void SetNextEdgeName(const char*) override {}
  bool MayHaveChild() const { return mMayHaveChild; }

 private:
  CycleCollectedJSRuntime* mRuntime;
  bool mMayHaveChild = false;
};

// Thins out the suspects without building a graph. It drops entries that are no longer purple,
// those whose class says they may be skipped and, on request, those without a child that could
// close a cycle. Dead objects are passed to mFreer or left for a deferred deletion.
class SkippableRemover final : public PurpleBufferVisitor {
 public:
  SkippableRemover(bqCycleCollector& aCollector, GCSliceBudget& aBudget, bool aRemoveChildlessNodes,
                   bool aAsyncSnowWhiteFreeing)
      : mFreer(aCollector, nullptr),
        mCollector(aCollector),
        mBudget(aBudget),
        mRemoveChildlessNodes(aRemoveChildlessNodes),
        mAsyncSnowWhiteFreeing(aAsyncSnowWhiteFreeing) {}

  bool Visit(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) override {
    if (mBudget.IsOverBudget()) {
      return false;
    }
    // An entry is charged five steps, since it may be asked several questions and even traversed;
    // a counter of 1000 lasts for 200 entries.
    mBudget.Step(5);
    if (aEntry->mRefCnt->get() == 0) {
      if (!mAsyncSnowWhiteFreeing) {
        // mFreer has no budget of its own here, so it takes the entry out and keeps the object
        // until the remover is destroyed.
        return mFreer.VisitSnowWhite(aBuffer, aEntry);
      }
      // The dead entry stays in the buffer for the deferred deletion, which is asked for once per
      // pass however many dead objects are met.
      if (!mDispatchedDeferredDeletion) {
        mDispatchedDeferredDeletion = true;
        bqCycleCollector_scheduleDeferredDeletion(false, false);
      }
      return true;
    }
    if (!aEntry->mRefCnt->IsPurple()) {
      aBuffer.Remove(aEntry);
      return true;
    }
    bqCycleCollectionParticipant* participant =
        ParticipantOf(aEntry->mObject, aEntry->mParticipant);
    if (participant && participant->ShouldSkipSuspect(aEntry->mObject, false)) {
      aBuffer.Remove(aEntry);
      return true;
    }
    // An entry without participant stays; the root selection of the next collection removes it.
    if (!mRemoveChildlessNodes || !participant) {
      return true;
    }
    ChildSearch search(mCollector.Runtime());
    (void)participant->Traverse(aEntry->mObject, search);  // only the children matter here
    // Without such a child the object cannot be part of a garbage cycle, so it is not needed as a
    // root.
    if (!search.MayHaveChild()) {
      aBuffer.Remove(aEntry);
    }
    return true;
  }
  bool CollectedSnowWhite() const { return mFreer.HasFound(); }
  // Destroying mFreer deletes what it collected.
  SnowWhiteFreer mFreer;

 private:
  bqCycleCollector& mCollector;
  GCSliceBudget& mBudget;
  bool mRemoveChildlessNodes;
  bool mAsyncSnowWhiteFreeing;
  bool mDispatchedDeferredDeletion = false;
};

}  // namespace

void bqCycleCollector::RemoveSkippable(GCSliceBudget& aBudget, bool aRemoveChildlessNodes,
                                       bool aAsyncSnowWhiteFreeing) {
  if (mFreeingSnowWhite) {
    return;
  }
  if (mCCJSRuntime) {
    mCCJSRuntime->PrepareForForgetSkippable();
  }
  mDeadObjectCount = 0;
  // Created with new so that the delete at the end picks the moment: the gathered objects die
  // after the hook has run and the continuation is scheduled.
  auto* remover =
      new SkippableRemover(*this, aBudget, aRemoveChildlessNodes, aAsyncSnowWhiteFreeing);
  VisitPurpleBuffer(*remover);
  if (mForgetSkippableCB) {
    mForgetSkippableCB();
  }
  // Must be asked before the delete, which uses up the list. Deleting these objects may release
  // others, and the continuation takes care of those.
  if (remover->CollectedSnowWhite()) {
    bqCycleCollector_scheduleDeferredDeletion(true, false);
  }
  delete remover;
}

// Cuts a deleted object out of a graph that is still in use. The node itself stays, since edges
// may point to it, but it no longer leads to the object.
void bqCycleCollector::ForgetGraphObject(void* aObject) {
  GraphNode* node = mGraph.FindNode(aObject);
  if (!node) {
    return;
  }
  // Without this, a new object at the same address would be found under the old node.
  mGraph.RemoveFromMap(aObject);
  // The builder's cache compares this pointer, so a null here also keeps it from returning the
  // node. A traversed node without participant is later treated as a root by MarkIncrementalRoots.
  node->mPointer = nullptr;
  node->mParticipant = nullptr;
  if (mBuilder) {
    mBuilder->ForgetObject(aObject);
  }
}

// ---- Collection phases ----

bool bqCycleCollector::Collect(CCReason aReason, bool aManual, GCSliceBudget& aBudget,
                               bqICycleCollectorListener* aListener, bool aPreferShorterSlices) {
  // A nested call, or one made while dead objects are being deleted, does nothing and returns
  // false.
  if (mActivelyCollecting || mFreeingSnowWhite) {
    return false;
  }
  // Callbacks and destructors run below; this reference keeps the collector alive until the method
  // returns even if the thread's own reference goes.
  RefPtr<bqCycleCollector> keepAlive(this);
  mActivelyCollecting = true;
  if (mCCJSRuntime) {
    mCCJSRuntime->PrepareZonesForCollectionSlice();
  }
  // Remembered because the loop changes mPhase. Colouring needs to know whether earlier slices
  // belong to this collection, and a manual call needs to know whether it took over one already
  // begun.
  const bool startedIdle = IsIdle();
  bool collected = false;
  // Objects that died between the slices are deleted first; each deletion also clears the object's
  // node, so the phases below do not touch it.
  if (mPhase == Phase::GraphBuilding || mPhase == Phase::ScanAndCollectWhite) {
    (void)FreeSnowWhite(true);  // what it freed is not garbage of this collection
  }
  if (aManual) {
    mResults.mAnyManual = true;
  }
  ++mResults.mNumSlices;

  // Whether the next phase may follow in this same call. With a limited budget and
  // aPreferShorterSlices the loop makes a single turn.
  bool continueSlice = aBudget.IsUnlimited() || !aPreferShorterSlices;
  // Each turn runs the step of the current phase, and the step advances mPhase when it is
  // complete. With an unlimited budget the loop goes on until Cleanup has run.
  do {
    switch (mPhase) {
      case Phase::Idle:
        StartCollection(aReason, aManual, aListener);
        break;
      case Phase::GraphBuilding:
        RunGraphBuilding(aBudget);
        // Under a limited budget only the early slices go straight on from building to colouring.
        // Once mNumSlices is 3, the call ends here and colouring begins in a slice of its own.
        continueSlice = aBudget.IsUnlimited() || (mResults.mNumSlices < 3 && !aPreferShorterSlices);
        break;
      case Phase::ScanAndCollectWhite:
        ColourGraph(startedIdle);
        collected = UnlinkGarbage();
        break;
      case Phase::Cleanup:
        FinishCollection();
        // Without this, an unlimited budget would go on from Idle into a new collection.
        continueSlice = false;
        break;
    }
    if (continueSlice) {
      // Makes a time budget read the clock between two phases even if few steps were counted. For
      // budgets of other kinds it changes nothing.
      aBudget.ForceCheck();
      continueSlice = !aBudget.IsOverBudget();
    }
  } while (continueSlice);

  // Cleared before the nested call below, which would otherwise return at the guard.
  mActivelyCollecting = false;
  // Manual callers pass an unlimited budget, so the loop has reached Idle by now. The nested call
  // therefore starts idle and does not nest again.
  if (aManual && !startedIdle) {
    // The incremental collection that was under way has been finished with its own settings;
    // now run the manual one.
    collected |= Collect(aReason, true, aBudget, aListener, false);
  }
  return collected;
}

void bqCycleCollector::FinishAnyIncrementalGC() {
  if (mCCJSRuntime && mCCJSRuntime->IsIncrementalGCInProgress()) {
    mCCJSRuntime->FinishIncrementalGC("CC_FORCED");
  }
}

// StartCollection calls this on both sides of the gray-bit check. The early call creates a logger
// only when garbage-collector logs are wanted; EnsureGrayBitsValid then already sees whether it
// wants all traces. A logger that exists is left alone.
void bqCycleCollector::MaybeCreateLogger(CCReason aReason, bool aBeforeGrayBitFix) {
  if (mLogger || !mLogSettings.mLogThisThread) {
    return;
  }
  // Shutdown collections are counted from 1, so with mShutdownSkip at 2 the third one is the first
  // to be logged.
  const bool wanted = mLogSettings.mLogAll || (mShutdownCount > 0 && mLogSettings.mLogShutdown &&
                                               mShutdownCount > mLogSettings.mShutdownSkip);
  if (!wanted || (aBeforeGrayBitFix && !mLogSettings.mLogGC)) {
    return;
  }
  RefPtr<bqICycleCollectorLogSink> sink = RefPtr<bqICycleCollectorLogSink>::dont_AddRef(
      bqCycleCollector_newLogSink(mLogSettings.mLogGC));
  mLogger = new CCLogger(sink);
  if (mLogSettings.mAllTracesAll ||
      (aReason == CCReason::SHUTDOWN && mLogSettings.mAllTracesShutdown)) {
    mLogger->SetAllTraces();
  }
}

// Graph building trusts the gray bits to tell which script things may be garbage, so they must be
// valid before any root is added. Without a runtime there are none to check.
void bqCycleCollector::EnsureGrayBitsValid(bool aIsShutdown) {
  if (!mCCJSRuntime) {
    return;
  }
  const bool valid = mCCJSRuntime->AreGCGrayBitsValid();
  // In the ordinary case a garbage collection is forced only when the bits are invalid; valid ones
  // just have their weak mappings fixed. Shutdown and a log of all traces force one regardless and
  // send no telemetry sample.
  if (!aIsShutdown && !(mLogger && mLogger->WantAllTraces())) {
    if (auto accumulate = GetTelemetryHooks().accumulateLabeledBoolean) {
      accumulate(BQ_IsMainThread() ? "cycleCollector.needGc" : "cycleCollector.workerNeedGc",
                 !valid);
    }
    if (valid) {
      mCCJSRuntime->FixWeakMappingGrayBits();
      return;
    }
  }
  mResults.mForcedGC = true;
  mCCJSRuntime->GarbageCollect(aIsShutdown, aIsShutdown ? "SHUTDOWN_CC" : "CC_FORCED");
}

namespace {

// Root selection: every purple suspect that may not be skipped becomes a node.
class RootSelector final : public PurpleBufferVisitor {
 public:
  RootSelector(GraphBuilder& aBuilder, bool aWantAllTraces)
      : mBuilder(aBuilder), mWantAllTraces(aWantAllTraces) {}
  bool Visit(PurpleBuffer& aBuffer, PurpleBufferEntry* aEntry) override {
    if (!aEntry->mRefCnt->IsPurple()) {
      aBuffer.Remove(aEntry);
      return true;
    }
    bqCycleCollectionParticipant* participant =
        ParticipantOf(aEntry->mObject, aEntry->mParticipant);
    if (!participant || (!mWantAllTraces && participant->ShouldSkipRoot(aEntry->mObject))) {
      aBuffer.Remove(aEntry);
      return true;
    }
    // The entry is removed only once its node exists. If the graph could not take it, the object
    // stays a suspect for the next collection.
    if (mBuilder.FindOrAddNode(aEntry->mObject, participant)) {
      aBuffer.Remove(aEntry);
    }
    return true;
  }

 private:
  GraphBuilder& mBuilder;
  bool mWantAllTraces;
};

}  // namespace

// Does the whole Idle step without asking the budget. The order matters: a garbage collection
// under way is finished, the gray bits are made valid and dead objects are freed before the
// runtime's roots and the suspects go into the graph, because both kinds of roots rely on that
// state.
void bqCycleCollector::StartCollection(CCReason aReason, bool aManual,
                                       bqICycleCollectorListener* aListener) {
  HLV_RELEASE_ASSERT(!mScanInProgress);
  mCollectionStart = TimeStamp::Now();
  // Until here bqCycleCollector_lastResults still shows the previous collection.
  mResults = CycleCollectorResults();
  mFloodFailed = false;
  if (mCCJSRuntime) {
    mCCJSRuntime->BeginCycleCollectionCallback(aReason);
  }
  if (aReason == CCReason::SHUTDOWN) {
    ++mShutdownCount;
  }
  if (aListener) {
    // Set before MaybeCreateLogger runs, which keeps an existing logger, so a listener takes the
    // place of the logger the settings would create.
    mLogger = RefPtr<CCLogger>::dont_AddRef(aListener->AsLogger());
  }
  if (ProfilerIsActive()) {
    const CollectorStatistics* statistics = tCollectorData ? tCollectorData->mStatistics : nullptr;
    CCIntervalPayload payload;
    payload.mIsStart = true;
    payload.mReason = CCReasonToString(aReason);
    if (statistics) {
      payload.mSuspected = statistics->mSuspected;
      payload.mForgetSkippable = statistics->mForgetSkippableBeforeCC;
      payload.mRemovedPurples = statistics->mRemovedPurples;
    }
    AddCCIntervalMarker(MarkerPhase::IntervalStart, mCollectionStart, payload);
  }
  FinishAnyIncrementalGC();
  MaybeCreateLogger(aReason, /* aBeforeGrayBitFix */ true);
  EnsureGrayBitsValid(aReason == CCReason::SHUTDOWN);
  (void)FreeSnowWhite(true);  // snow-white objects are not part of the graph either way
  MaybeCreateLogger(aReason, /* aBeforeGrayBitFix */ false);
  // A logger that cannot begin is dropped, and the collection goes on without a log.
  if (mLogger && BQ_FAILED(mLogger->Begin(mCCJSRuntime))) {
    mLogger = nullptr;
  }
  // Asked a second time, since the deletions and the start of the log above may have run code that
  // began another incremental collection.
  FinishAnyIncrementalGC();
  mGraph.PrepareMap();
  // Read before the root selection below takes entries out of the buffer.
  mResults.mSuspectedAtCCStart = SuspectedCount();
  mResults.mAnyManual = aManual;

  bool merge = false;
  if (mCCJSRuntime) {
    // Limits merging when it is useful every time and no collection is manual. Collections 1 to 3
    // merge and bring mMergedInARow to 3. The fourth sets mUnmergedNeeded to 3, uses one of them
    // and resets the row; the fifth and sixth use the other two, and the seventh merges again.
    // Manual collections do not merge and also reset the row.
    if (mMergedInARow == kMaxMergedCollections) {
      mUnmergedNeeded = kMaxMergedCollections;
    }
    if (mUnmergedNeeded > 0) {
      --mUnmergedNeeded;
      mMergedInARow = 0;
    } else if (!aManual && mCCJSRuntime->UsefulToMergeZones()) {
      ++mMergedInARow;
      merge = true;
    } else {
      mMergedInARow = 0;
    }
  }
  mResults.mMergedZones = merge;

  delete mBuilder;
  mBuilder = new GraphBuilder(mGraph, mResults, mCCJSRuntime, mLogger, merge);
  if (mCCJSRuntime) {
    mCCJSRuntime->TraverseRoots(*mBuilder);
  }

  HLV_RELEASE_ASSERT(!mScanInProgress);
  // From here until the phase is set, a newly suspected object is not put into the buffer that the
  // selector is emptying.
  mScanInProgress = true;
  RootSelector selector(*mBuilder, mBuilder->CCTraversalCallback::WantAllTraces());
  VisitPurpleBuffer(selector);
  if (mPurpleBuf.Count() == 0) {
    mPurpleBuf.FreeAll();
  }
  // All nodes present now are roots; those added later were reached as children.
  mGraph.mRootCount = mGraph.NodeCount();
  mBuilder->StartTraversal();
  mPhase = Phase::GraphBuilding;
  mScanInProgress = false;
}

// Runs one slice of graph building. If nodes are left, builder and phase stay as they are and the
// next slice continues. Once the graph is complete the builder is deleted, together with its cache
// and its reference to the logger.
void bqCycleCollector::RunGraphBuilding(GCSliceBudget& aBudget) {
  HLV_RELEASE_ASSERT(!mScanInProgress);
  mScanInProgress = true;
  if (mBuilder->TraverseNodes(aBudget)) {
    delete mBuilder;
    mBuilder = nullptr;
    mPhase = Phase::ScanAndCollectWhite;
  }
  mScanInProgress = false;
}

// Colours aNode and everything it reaches black, using a queue instead of recursion so that long
// chains do not use up the stack. If a node cannot be queued, mFloodFailed is set and the rest of
// the queue is still worked off; UnlinkGarbage then frees nothing.
void bqCycleCollector::MarkReachableBlack(GraphNode* aNode) {
  PointerDeque queue;
  auto push = [&](GraphNode* aItem) {
    if (tFloodPushesLeft == 0 || !queue.PushBack(aItem)) {
      mFloodFailed = true;
      return;
    }
    if (tFloodPushesLeft != UINT32_MAX) {
      --tFloodPushesLeft;
    }
  };
  push(aNode);
  while (queue.GetSize()) {
    auto* node = static_cast<GraphNode*>(queue.PopFront());
    // A node can be queued several times before its turn. Skipping black ones handles that and
    // also ends the flood on cycles. Nodes that were not traversed have no edges to follow.
    if (!node->WasTraversed() || node->Color() == GraphNode::kBlack) {
      continue;
    }
    // A node that looked like garbage turns out to be reachable from a live one, so it no longer
    // counts as white.
    if (node->Color() == GraphNode::kWhite) {
      --mWhiteNodeCount;
    }
    node->SetColor(GraphNode::kBlack);
    mGraph.ForEachChild(node, push);
  }
}

// Marks as live whatever may have changed between the slices. The nodes hold counts and edges from
// the time of their traversal, so objects suspected since then, script things that are no longer
// gray and nodes of deleted objects cannot be judged by those numbers. Each of them is a root for
// the flood.
void bqCycleCollector::MarkIncrementalRoots() {
  class PurpleRootMarker final : public PurpleBufferVisitor {
   public:
    explicit PurpleRootMarker(bqCycleCollector& aCollector) : mCollector(aCollector) {}
    bool Visit(PurpleBuffer&, PurpleBufferEntry* aEntry) override {
      GraphNode* node = mCollector.mGraph.FindNode(aEntry->mObject);
      // Suspected but not in this graph, so there is nothing to colour; the entry waits for the
      // next collection.
      if (!node) {
        return true;
      }
      if (mCollector.mLogger) {
        mCollector.mLogger->NoteIncrementalRoot(AddressOf(aEntry->mObject));
      }
      if (node->Color() != GraphNode::kBlack) {
        mCollector.MarkReachableBlack(node);
      }
      return true;
    }

   private:
    bqCycleCollector& mCollector;
  } marker(*this);
  VisitPurpleBuffer(marker);

  bqCycleCollectionParticipant* gcThing =
      mCCJSRuntime ? mCCJSRuntime->GCThingParticipant() : nullptr;
  bqCycleCollectionParticipant* zone = mCCJSRuntime ? mCCJSRuntime->ZoneParticipant() : nullptr;
  mGraph.ForEachNode([&](GraphNode* aNode) {
    // A black node needs no further flood, but a logger still wants to hear that it is a root.
    if (aNode->Color() == GraphNode::kBlack && !mLogger) {
      return;
    }
    bool isRoot = false;
    // Counted objects cannot have a count of zero in the graph, so this is a script thing that was
    // unmarked when traversed. The runtime is asked whether that still holds.
    if (aNode->mRefCount == 0 && mCCJSRuntime) {
      if (aNode->mParticipant == gcThing && gcThing) {
        isRoot = !mCCJSRuntime->IsGrayCCThing(GCCellPtr{aNode->mPointer, 0});
      } else if (aNode->mParticipant == zone && zone) {
        // The node stands for a whole zone, so a single global that is no longer gray is enough to
        // keep it.
        isRoot = !mCCJSRuntime->AllZoneGlobalsAreGray(aNode->mPointer);
      } else {
        isRoot = true;
      }
    } else if (!aNode->mParticipant && aNode->WasTraversed()) {
      // ForgetGraphObject has cleared this node after its traversal. Its edges still count as
      // internal references of its children although the object has let go of them, so the
      // children could look like garbage; flooding from here keeps them.
      isRoot = true;
    }
    if (!isRoot) {
      return;
    }
    // The node of a deleted object has no address left to log.
    if (mLogger && aNode->mPointer) {
      mLogger->NoteIncrementalRoot(AddressOf(aNode->mPointer));
    }
    MarkReachableBlack(aNode);
  });
}

// Applies the weak-map entries until a round changes nothing: a live map and key delegate keep the
// key, a live map and key keep the value. One round is not enough. Take native entries k2 to v and
// k1 to k2, in this order, with only k1 black: round one marks k2, round two marks v, and round
// three finds nothing to do.
void bqCycleCollector::PropagateWeakMaps() {
  auto isBlack = [](GraphNode* aNode) { return !aNode || aNode->Color() == GraphNode::kBlack; };
  bool changed;
  do {
    changed = false;
    for (WeakMapEntry& entry : mGraph.mWeakMaps) {
      if (isBlack(entry.mMap) && isBlack(entry.mKeyDelegate) && !isBlack(entry.mKey)) {
        MarkReachableBlack(entry.mKey);
        changed = true;
      } else if (isBlack(entry.mMap) && isBlack(entry.mKey) && !isBlack(entry.mValue)) {
        MarkReachableBlack(entry.mValue);
        changed = true;
      }
    }
  } while (changed && !mFloodFailed);
}

// Decides what is garbage by comparing counts with edges. A node with count 2 and two edges from
// inside the graph is held by nothing else and becomes white. With count 3 and two edges, one
// reference comes from outside, so the node stays gray and the flood turns it and all it reaches
// black, white nodes included. What is white at the end is garbage.
void bqCycleCollector::ColourGraph(bool aStartedIdle) {
  HLV_RELEASE_ASSERT(!mScanInProgress);
  mScanInProgress = true;
  mWhiteNodeCount = 0;
  // When the whole collection runs in a single call there were no pauses between slices, so the
  // recorded counts need no such correction.
  if (!aStartedIdle) {
    MarkIncrementalRoots();
  }
  mGraph.ForEachNode([&](GraphNode* aNode) {
    if (aNode->Color() == GraphNode::kBlack || !aNode->WasTraversed()) {
      return;
    }
    if (aNode->mRefCount == aNode->InternalRefs() || aNode->mRefCount == 0) {
      aNode->SetColor(GraphNode::kWhite);
      ++mWhiteNodeCount;
    } else if (aNode->mRefCount < aNode->InternalRefs()) {
      // More edges than counted references means that some class reports a reference it does not
      // hold. Unlinking on such numbers could destroy live objects, so the process stops and names
      // the class.
      CrashWithAnnotation("More references to an object than its refcount", aNode->mParticipant);
    }
  });
  mGraph.ForEachNode([&](GraphNode* aNode) {
    // The walk before left gray exactly those traversed nodes that have references from outside;
    // they are where the flood starts.
    if (aNode->Color() == GraphNode::kGrey && aNode->WasTraversed()) {
      MarkReachableBlack(aNode);
    }
  });
  PropagateWeakMaps();
  if (mFloodFailed) {
    BQ_DebugBreak(BQ_DEBUG_WARNING,
                  "Cycle collector: out of memory while marking live objects; this collection "
                  "frees nothing",
                  nullptr, __FILE__, __LINE__);
  }
  if (mLogger) {
    mLogger->BeginResults();
    mGraph.ForEachNode([&](GraphNode* aNode) {
      if (!aNode->WasTraversed()) {
        return;
      }
      if (aNode->Color() == GraphNode::kBlack) {
        // Lists only counted nodes that have references from outside the graph. Nodes that are
        // black merely because a live node reaches them have matching counts and are left out.
        if (aNode->mRefCount != 0 && aNode->mRefCount != GraphNode::kBlackScriptThing &&
            aNode->mRefCount != aNode->InternalRefs()) {
          mLogger->DescribeRoot(AddressOf(aNode->mPointer), aNode->InternalRefs());
        }
      } else if (aNode->Color() == GraphNode::kWhite) {
        mLogger->DescribeGarbage(AddressOf(aNode->mPointer));
      }
    });
    mLogger->End();
    // The log is complete before anything is unlinked, so the logger can go here.
    mLogger = nullptr;
  }
  mScanInProgress = false;
}

namespace {
// Answers the script engine while garbage is being unlinked. A thing without a node of its own is
// not known to be garbage and gives false.
bool IsWhiteThing(void* aClosure, GCCellPtr aThing) {
  auto* graph = static_cast<CollectorGraph*>(aClosure);
  if (graph->MapIsEmpty()) {
    return false;
  }
  GraphNode* node = graph->FindNode(aThing.mCell);
  return node && node->Color() == GraphNode::kWhite;
}
}  // namespace

// Pins all counted garbage, then unlinks all of it, then releases the pins, in three separate
// passes. Unlinking one object drops its references to others; without the pins these could reach
// zero before their own turn. Returns whether there was any garbage.
bool bqCycleCollector::UnlinkGarbage() {
  if (mCCJSRuntime) {
    // The engine now holds a pointer to mGraph, so the query is withdrawn at the end of this
    // method, before FinishCollection clears the graph.
    mCCJSRuntime->SetWhiteQuery(IsWhiteThing, &mGraph);
  }
  SegmentedList<GraphNode*, kUnlinkSegmentLength> whiteNodes;
  uint32_t freedRefCounted = 0;
  uint32_t freedGCed = 0;
  uint32_t freedZones = 0;
  // When the flood failed, nodes reachable from live ones may still be white: unlink nothing.
  // The white nodes left the purple buffer as roots; pinning and releasing each suspects it
  // again, so that the next collection looks at them once more.
  if (mFloodFailed) {
    mGraph.ForEachNode([&](GraphNode* aNode) {
      if (aNode->Color() == GraphNode::kWhite && aNode->mParticipant && aNode->mRefCount != 0) {
        aNode->mParticipant->Root(aNode->mPointer);
        aNode->mParticipant->Unroot(aNode->mPointer);
      }
    });
  } else {
    bqCycleCollectionParticipant* zoneParticipant =
        mCCJSRuntime ? mCCJSRuntime->ZoneParticipant() : nullptr;
    mGraph.ForEachNode([&](GraphNode* aNode) {
      // A node without participant belongs to an object already deleted, and there is nothing left
      // to call.
      if (aNode->Color() != GraphNode::kWhite || !aNode->mParticipant) {
        return;
      }
      if (aNode->mRefCount != 0) {
        whiteNodes.Append(aNode);
        aNode->mParticipant->Root(aNode->mPointer);
        ++freedRefCounted;
        return;
      }
      // Script things are not unlinked here. Freeing them is the garbage collector's work, so only
      // their zone is noted as waiting for it.
      ++freedGCed;
      if (!mCCJSRuntime) {
        return;
      }
      if (zoneParticipant && aNode->mParticipant == zoneParticipant) {
        ++freedZones;
        mCCJSRuntime->AddZoneWaitingForGC(aNode->mPointer);
      } else {
        mCCJSRuntime->AddZoneWaitingForGC(mCCJSRuntime->ZoneOf(GCCellPtr{aNode->mPointer, 0}));
      }
    });
  }
  mResults.mFreedRefCounted += freedRefCounted;
  mResults.mFreedGCed += freedGCed;
  mResults.mFreedJSZones += freedZones;
  if (mBeforeUnlinkCB) {
    mBeforeUnlinkCB();
  }
  whiteNodes.ForEach([](GraphNode* aNode) { aNode->mParticipant->Unlink(aNode->mPointer); });
  // For garbage that nothing else holds any more, this drops the last reference. The objects
  // become snow-white suspects, which FinishCollection deletes.
  whiteNodes.ForEach([](GraphNode* aNode) { aNode->mParticipant->Unroot(aNode->mPointer); });
  if (mCCJSRuntime) {
    mCCJSRuntime->SetWhiteQuery(nullptr, nullptr);
  }
  bqCycleCollector_scheduleDeferredDeletion(false, true);
  mPhase = Phase::Cleanup;
  mDeadObjectCount = 0;
  // ShutdownCollect runs another round as long as this is true.
  return freedRefCounted || freedGCed || freedZones;
}

void bqCycleCollector::FinishCollection() {
  HLV_RELEASE_ASSERT(!mScanInProgress);
  // Cleared first, since its nodes still point at the objects that the next step deletes.
  mGraph.Clear();
  (void)FreeSnowWhite(true);  // the garbage just unlinked; the result is not needed
  const int64_t duration = CollectorStatistics::Difference(TimeStamp::Now(), mCollectionStart);
  const TelemetryHooks& telemetry = GetTelemetryHooks();
  const bool main = BQ_IsMainThread();
  if (telemetry.accumulateTiming) {
    telemetry.accumulateTiming(main ? "cycleCollector.time" : "cycleCollector.workerTime",
                               duration);
  }
  if (telemetry.accumulateCustom) {
    telemetry.accumulateCustom(
        main ? "cycleCollector.visitedRefCounted" : "cycleCollector.workerVisitedRefCounted",
        mResults.mVisitedRefCounted);
    telemetry.accumulateCustom(
        main ? "cycleCollector.visitedGced" : "cycleCollector.workerVisitedGced",
        mResults.mVisitedGCed);
    telemetry.accumulateCustom(main ? "cycleCollector.collected" : "cycleCollector.workerCollected",
                               mWhiteNodeCount);
  }
  if (ProfilerIsActive()) {
    CCIntervalPayload payload;
    payload.mReason = "";
    payload.mForcedGC = mResults.mForcedGC;
    payload.mMergedZones = mResults.mMergedZones;
    payload.mAnyManual = mResults.mAnyManual;
    payload.mVisitedRefCounted = mResults.mVisitedRefCounted;
    payload.mVisitedGCed = mResults.mVisitedGCed;
    payload.mFreedRefCounted = mResults.mFreedRefCounted;
    payload.mFreedGCed = mResults.mFreedGCed;
    payload.mFreedJSZones = mResults.mFreedJSZones;
    payload.mNumSlices = mResults.mNumSlices;
    if (tCollectorData && tCollectorData->mStatistics) {
      payload.mMaxSliceTime = tCollectorData->mStatistics->mMaxSliceTime;
    }
    AddCCIntervalMarker(MarkerPhase::IntervalEnd, GetProfilerHooks().now(), payload);
  }
  if (mCCJSRuntime) {
    // One manual slice is enough to make this a manual collection, even if it began as an
    // incremental one.
    mCCJSRuntime->FinalizeDeferredThings(
        mResults.mAnyManual ? CycleCollectedJSRuntime::DeferredFinalizeType::Now
                            : CycleCollectedJSRuntime::DeferredFinalizeType::Incrementally);
    mCCJSRuntime->EndCycleCollectionCallback(mResults);
  }
  // Set last, so that the runtime callbacks above still find the collection in progress.
  mPhase = Phase::Idle;
}

// Collects until a round finds no garbage, but at most kMaxShutdownCollections times, so that
// objects which keep producing new garbage cannot hold up shutdown for ever.
void bqCycleCollector::ShutdownCollect() {
  FinishAnyIncrementalGC();
  CycleCollectedJSContext* context = tCollectorData ? tCollectorData->mContext : nullptr;
  if (context) {
    context->ShutdownAsyncTasks();
  }
  for (uint32_t i = 0; i < kMaxShutdownCollections; ++i) {
    GCSliceBudget unlimited = GCSliceBudget::Unlimited();
    const bool collected = Collect(CCReason::SHUTDOWN, true, unlimited, nullptr, false);
    if (context) {
      // These queues and held objects can keep references alive. Running them down after each
      // round lets the next one find what they released.
      context->PerformMicroTaskCheckPoint(true);
      context->ProcessStableStateQueue();
      context->ClearPendingHeldObjects();
    }
    if (!collected) {
      break;
    }
  }
}

void bqCycleCollector::CollectReports(void (*aReport)(const char*, int64_t, const char*, void*),
                                      void* aClosure) {
  // All three sizes are measured before the first report, so the reporting itself does not shift
  // them. A part of size zero is not reported.
  const size_t object = hlv_malloc_size_of(this);
  const size_t graph = mGraph.SizeOfIncludingThis(hlv_malloc_size_of);
  const size_t purple = mPurpleBuf.SizeOfSegments(hlv_malloc_size_of);
  if (object) {
    aReport("explicit/cycle-collector/collector-object", int64_t(object),
            "Memory used for the cycle collector object itself.", aClosure);
  }
  if (graph) {
    aReport("explicit/cycle-collector/graph", int64_t(graph),
            "Memory used for the cycle collector's graph. This should be zero when the collector "
            "is idle.",
            aClosure);
  }
  if (purple) {
    aReport("explicit/cycle-collector/purple-buffer", int64_t(purple),
            "Memory used for the cycle collector's purple buffer.", aClosure);
  }
}

bqresult CollectorMemoryReporter::CollectReports(bqIHandleReportCallback* aHandleReport,
                                                 bqISupports* aData, bool) {
  if (!mCollector) {
    return BQ_OK;
  }
  // The callback is a plain function pointer, so the lambda cannot capture anything and its two
  // values travel in this struct. It may live on the stack because the reports are made before
  // CollectReports returns.
  struct Closure {
    bqIHandleReportCallback* mHandleReport;
    bqISupports* mData;
  } closure{aHandleReport, aData};
  mCollector->CollectReports(
      [](const char* aPath, int64_t aAmount, const char* aDescription, void* aClosure) {
        auto* c = static_cast<Closure*>(aClosure);
        (void)c->mHandleReport->Callback(bqCString(), bqDependentCString(aPath),  // per report
                                         bqIMemoryReporter::KIND_HEAP,
                                         bqIMemoryReporter::UNITS_BYTES, aAmount,
                                         bqDependentCString(aDescription), c->mData);
      },
      &closure);
  return BQ_OK;
}

// ---- Suspects ----

namespace {

// Null before the thread has started a collector and after it has shut down; callers take that as
// a normal case.
bqCycleCollector* CurrentCollector() {
  return tCollectorData ? tCollectorData->mCollector.get() : nullptr;
}

// Settles a suspect at once on a thread without a collector. An object that is still referenced
// only leaves the purple state and cannot be checked for cycles. A dead one is left to the caller
// when aShouldDelete is given and is deleted here otherwise.
void SuspectWithoutCollector(void* aObject, bqCycleCollectionParticipant* aParticipant,
                             bqCycleCollectingAutoRefCnt* aRefCnt, bool* aShouldDelete) {
  if (aRefCnt->get() != 0) {
    aRefCnt->RemoveFromPurpleBuffer();
    return;
  }
  if (aShouldDelete) {
    *aShouldDelete = true;
    return;
  }
  bqCycleCollectionParticipant* participant = ParticipantOf(aObject, aParticipant);
  if (!participant) {
    return;
  }
  aRefCnt->StabilizeForDeletion();
  participant->DeleteCollectable(aObject);
}

void FlushMainThreadSuspectArray() {
  if (bqCycleCollector* collector = CurrentCollector()) {
    collector->FlushMainThreadSuspects();
    return;
  }
  // No collector on the main thread (before start-up): each entry takes the no-collector path.
  const uint32_t count = sMainThreadSuspectCount;
  sMainThreadSuspectCount = 0;
  for (uint32_t i = count; i-- > 0;) {
    const MainThreadSuspectEntry entry = sMainThreadSuspects[i];
    SuspectWithoutCollector(entry.mObject, entry.mParticipant, entry.mRefCnt, nullptr);
  }
}

// The hook that cycle-collecting reference counts call. On the main thread a suspect is usually
// just appended to a fixed array, which spares the lookup of the thread's collector; other
// suspects go to the purple buffer or, without a collector, are settled at once.
void Suspect(void* aObject, bqCycleCollectionParticipant* aParticipant,
             bqCycleCollectingAutoRefCnt* aRefCnt, bool* aShouldDelete) {
  // Other threads never read the array's flag: the thread test comes first for words that are
  // not known main-thread objects.
  const bool fastPath = (aRefCnt->Word() & bqCycleCollectingAutoRefCnt::kIsOnMainThread)
                            ? sMainThreadSuspectsEnabled
                            : (BQ_IsMainThread() && sMainThreadSuspectsEnabled);
  if (fastPath) {
    // Noted in the count's word, so that the next suspicion of this object can skip the thread
    // test.
    aRefCnt->SetIsOnMainThread();
    // With a capacity of 2048, the 2049th suspect empties the array before it is stored.
    if (sMainThreadSuspectCount == kMainThreadSuspectCapacity) {
      FlushMainThreadSuspectArray();
    }
    sMainThreadSuspects[sMainThreadSuspectCount++] = {aObject, aParticipant, aRefCnt};
    return;
  }
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    SuspectWithoutCollector(aObject, aParticipant, aRefCnt, aShouldDelete);
    return;
  }
  collector->Suspect(aObject, aParticipant, aRefCnt);
}

void NoteDeadObject() {
  if (bqCycleCollector* collector = CurrentCollector()) {
    ++collector->mDeadObjectCount;
  }
}

const CycleCollectorHooks kCollectorHooks = {Suspect, NoteDeadObject};

}  // namespace

namespace halvane::cyclecollector {

void InstallReferenceCountingHooks() {
  // The initializer of a function-local static runs once, even when several threads get here
  // together, so repeated calls install nothing new.
  static const bool sInstalled = [] {
    (void)SetCycleCollectorHooks(&kCollectorHooks);  // the defaults are never restored
    return true;
  }();
  (void)sInstalled;
}

namespace testing {
// Applies to the calling thread alone; UINT32_MAX restores the unlimited state.
void FailFloodPushesAfter(uint32_t aPushes) { tFloodPushesLeft = aPushes; }
void EnableMainThreadSuspectArray() {
  // Shutdown has switched the array off after flushing it. Entries left from before would be mixed
  // with new ones, so it must be empty.
  HLV_RELEASE_ASSERT(sMainThreadSuspectCount == 0);
  sMainThreadSuspectsEnabled = true;
}
}  // namespace testing

}  // namespace halvane::cyclecollector

// ---- Entry points ----

const char* CCReasonToString(CCReason aReason) {
  // A value outside the enumeration matches no case and gets the string after the switch.
  switch (aReason) {
    case CCReason::NO_REASON:
      return "NO_REASON";
    case CCReason::MANY_SUSPECTED:
      return "MANY_SUSPECTED";
    case CCReason::TIMED:
      return "TIMED";
    case CCReason::GC_FINISHED:
      return "GC_FINISHED";
    case CCReason::SLICE:
      return "SLICE";
    case CCReason::GC_WAITING:
      return "GC_WAITING";
    case CCReason::API:
      return "API";
    case CCReason::DUMP_HEAP:
      return "DUMP_HEAP";
    case CCReason::MEM_PRESSURE:
      return "MEM_PRESSURE";
    case CCReason::IPC_MESSAGE:
      return "IPC_MESSAGE";
    case CCReason::WORKER:
      return "WORKER";
    case CCReason::SHUTDOWN:
      return "SHUTDOWN";
  }
  return "<unknown-reason>";
}

bool bqCycleCollector_init() {
  InstallReferenceCountingHooks();
  return true;
}

void bqCycleCollector_startThread() {
  // A second start is fatal while the record exists. After a full teardown, with both shutdown and
  // detachment done, the thread may start again.
  if (tCollectorData) {
    HLV_CRASH();
  }
  auto* data = new CollectorThreadData();
  data->mCollector = new bqCycleCollector();
  data->mStatistics = new CollectorStatistics();
  tCollectorData = data;
}

// The thread must have started its collector, and no other runtime may still be registered with
// it. Only the pointer is kept, so the context has to stay valid until it is detached.
void bqCycleCollector_attachJSContext(CycleCollectedJSContext* aContext) {
  HLV_RELEASE_ASSERT(tCollectorData && tCollectorData->mCollector);
  tCollectorData->mContext = aContext;
  tCollectorData->mCollector->RegisterRuntime(aContext->Runtime());
}

// Before shutdown only the link between collector and runtime is cut. After shutdown the collector
// is already gone, and this call deletes the thread's record.
void bqCycleCollector_detachJSContext() {
  CollectorThreadData* data = tCollectorData;
  if (!data) {
    return;
  }
  if (data->mCollector) {
    data->mCollector->ForgetRuntime();
    data->mContext = nullptr;
    return;
  }
  data->mContext = nullptr;
  delete data->mStatistics;
  delete data;
  tCollectorData = nullptr;
}

CycleCollectedJSContext* CurrentJSContextOfThread() {
  return tCollectorData ? tCollectorData->mContext : nullptr;
}

CollectorStatistics& CurrentCollectorStatistics() {
  // Shutdown deletes the statistics, so this may be called only between the start of the thread
  // and its shutdown.
  HLV_RELEASE_ASSERT(tCollectorData && tCollectorData->mStatistics);
  return *tCollectorData->mStatistics;
}

// Stored in the thread's current collector; without one the call has no effect, and a collector
// started later does not know the hook.
void bqCycleCollector_setUnlinkHook(void (*aHook)()) {
  if (bqCycleCollector* collector = CurrentCollector()) {
    collector->mBeforeUnlinkCB = aHook;
  }
}

void bqCycleCollector_setSkippableHook(void (*aHook)()) {
  if (bqCycleCollector* collector = CurrentCollector()) {
    collector->mForgetSkippableCB = aHook;
  }
}

// Runs a full manual collection. If an incremental one is under way, Collect finishes that first
// and then runs a complete second one with aManualListener.
bool bqCycleCollector_collect(CCReason aReason, bqICycleCollectorListener* aManualListener) {
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    return false;
  }
  GCSliceBudget unlimited = GCSliceBudget::Unlimited();
  return collector->Collect(aReason, true, unlimited, aManualListener, false);
}

bool bqCycleCollector_collectSlice(GCSliceBudget& aBudget, CCReason aReason,
                                   bool aPreferShorterSlices) {
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    return false;
  }
  // The result says whether this slice found garbage, not whether the collection is over;
  // bqCycleCollector_isIdle answers that.
  return collector->Collect(aReason, false, aBudget, nullptr, aPreferShorterSlices);
}

void bqCycleCollector_beforeGarbageCollection() {
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    return;
  }
  // A garbage collection could free script things that the graph points to, so a collection in
  // progress is completed first.
  if (!collector->IsIdle()) {
    GCSliceBudget unlimited = GCSliceBudget::Unlimited();
    (void)collector->Collect(CCReason::GC_WAITING, false, unlimited, nullptr, false);
  } else {
    // The buffer's things are gray roots for the garbage collector; dropping the buffer now lets
    // that collection free them.
    collector->DestroyJSPurpleBuffer();
  }
}

void bqCycleCollector_completeCurrentCollection() {
  bqCycleCollector* collector = CurrentCollector();
  // Not marked as manual, so the collection in progress is finished and no second one follows.
  if (collector && !collector->IsIdle()) {
    GCSliceBudget unlimited = GCSliceBudget::Unlimited();
    (void)collector->Collect(CCReason::API, false, unlimited, nullptr, false);
  }
}

// Ends collection on this thread. Suspects are flushed and dead objects freed, then the final
// collections run if wanted, and only then do the collector and the statistics go. Without a
// started collector, or when called twice, nothing happens.
void bqCycleCollector_shutdown(bool aDoCollect) {
  CollectorThreadData* data = tCollectorData;
  if (!data || !data->mCollector) {
    return;
  }
  // Keeps the collector alive after the thread's record lets go of it below.
  RefPtr<bqCycleCollector> collector = data->mCollector;
  if (BQ_IsMainThread()) {
    // For good: later main-thread suspects go to the purple buffer, then to the no-collector
    // path.
    FlushMainThreadSuspectArray();
    sMainThreadSuspectsEnabled = false;
  }
  (void)collector->FreeSnowWhite(true);  // whether any were found does not matter here
  if (aDoCollect) {
    collector->ShutdownCollect();
  }
  if (collector->HasJSPurpleBuffer()) {
    collector->DestroyJSPurpleBuffer();
    (void)collector->FreeSnowWhite(true);  // frees the buffer itself rather than leaking it
  }
  // From here on CurrentCollector returns null, so objects released while the collector is
  // destroyed on the next line take the path without a collector.
  data->mCollector = nullptr;
  collector = nullptr;
  delete data->mStatistics;
  data->mStatistics = nullptr;
  // With a context still attached the record stays; bqCycleCollector_detachJSContext deletes it
  // later.
  if (!data->mContext) {
    delete data;
    tCollectorData = nullptr;
  }
}

// The deletion runs as a task of the script runtime. Without an attached context nothing is
// scheduled, and dead objects wait for the next direct request or the next collection.
void bqCycleCollector_scheduleDeferredDeletion(bool aContinuation, bool aPurge) {
  CollectorThreadData* data = tCollectorData;
  if (data && data->mContext) {
    data->mContext->Runtime()->DispatchDeferredDeletion(aContinuation, aPurge);
  }
}

void bqCycleCollector_removeSkippable(TimeStamp aStartTime, GCSliceBudget& aBudget, bool aInIdle,
                                      bool aRemoveChildlessNodes, bool aAsyncSnowWhiteFreeing) {
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    return;
  }
  // Counted before and after the pass, main-thread array included; the difference is recorded as
  // the number of suspects removed.
  const uint32_t before = collector->SuspectedCount();
  collector->RemoveSkippable(aBudget, aRemoveChildlessNodes, aAsyncSnowWhiteFreeing);
  const uint32_t after = collector->SuspectedCount();
  if (tCollectorData->mStatistics) {
    tCollectorData->mStatistics->NoteForgetSkippablePass(aStartTime, TimeStamp::Now(),
                                                         before - after, aInIdle);
  }
}

bool bqCycleCollector_runDeferredDeletion() {
  bqCycleCollector* collector = CurrentCollector();
  // Makes one pass only. Objects released by its deletions wait for another call, so true means
  // that calling again may be worthwhile.
  return collector && collector->FreeSnowWhite(false);
}

bool bqCycleCollector_runDeferredDeletionIfManyDead() {
  bqCycleCollector* collector = CurrentCollector();
  if (!collector) {
    return false;
  }
  // Runs only when dead objects make up more than half of the suspects: with 100 dead, 150
  // suspects start a pass because 150 is below 200, while 200 suspects do not. The products are
  // 64-bit, so doubling cannot overflow.
  if (uint64_t(collector->SuspectedCount()) < 2 * uint64_t(collector->mDeadObjectCount)) {
    return collector->FreeSnowWhite(false);
  }
  return false;
}

bool bqCycleCollector_runDeferredDeletionWithBudget(GCSliceBudget& aBudget) {
  bqCycleCollector* collector = CurrentCollector();
  return collector && collector->FreeSnowWhiteWithBudget(aBudget);
}

uint32_t CycleCollectorSuspectedCount() {
  bqCycleCollector* collector = CurrentCollector();
  return collector ? collector->SuspectedCount() : 0;
}

bool bqCycleCollector_isIdle() {
  bqCycleCollector* collector = CurrentCollector();
  // A thread without a collector counts as idle.
  return !collector || collector->IsIdle();
}

const CycleCollectorResults* bqCycleCollector_lastResults() {
  bqCycleCollector* collector = CurrentCollector();
  // Points into the collector itself: the next collection overwrites the results, and the pointer
  // is invalid once the collector is gone.
  return collector ? &collector->mResults : nullptr;
}

void bqCycleCollector_collectReports(void (*aReport)(const char* aPath, int64_t aAmount,
                                                     const char* aDescription, void* aClosure),
                                     void* aClosure) {
  if (bqCycleCollector* collector = CurrentCollector()) {
    collector->CollectReports(aReport, aClosure);
  }
}
