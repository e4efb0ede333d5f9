/*
 * Connects the script engine's garbage collector with the cycle collector for one thread's
 * runtime. Native holders of script pointers sit in a table; the engine traces them as gray roots,
 * and the cycle collector later walks the same table and reports those that still hold something
 * gray. Traversal then turns gray script cells, zones and weak-map entries into graph nodes and
 * edges. The callbacks at collection start and end pick zones, update out-of-memory states and
 * start the deferred release of natives, which runs at once or in timed slices. One table walker
 * may exist at a time, so a marking trace and a root traversal cannot overlap.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/FunctionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/HeapDump.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/WeakMap.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/script/CycleCollectedJSContext.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

namespace {

// The engine's trace kinds that take part in cycle collection: objects, getter-setters, symbols,
// scripts, scopes and shared regular expressions.
constexpr uint32_t kCCTraceKindMask = 0xE19;
// The kind's numeric value is the bit to test. Kind 3 gives 0xE19 >> 3 = 0x1C3, whose low bit is
// set, so it takes part; kind 1 gives 0x70C, whose low bit is clear, so it does not.
bool IsCCTraceKind(JS::TraceKind aKind) { return (kCCTraceKindMask >> uint32_t(aKind)) & 1; }

JS::GCCellPtr ToEngineCell(::GCCellPtr aThing) {
  return JS::GCCellPtr(aThing.mCell, JS::TraceKind(aThing.mKind));
}
::GCCellPtr ToCollectorCell(JS::GCCellPtr aThing) {
  return ::GCCellPtr{aThing.asCell(), uint32_t(aThing.kind())};
}

// Gray means reached from gray roots only, so the thing may belong to a garbage cycle; a black
// thing is known to be live and the cycle collector can pass it by.
bool IsGrayThing(JS::GCCellPtr aThing) { return JS::GCThingIsMarkedGray(aThing); }

// The single-zone bits of a participant: its holder's script things all live in one zone.
bool IsSingleZoneParticipant(bqCycleCollectionParticipant* aParticipant) {
  // A null participant counts as not single-zone, which sends its holder to the mixed vector.
  return aParticipant && aParticipant->IsSingleZoneHolder();
}

}  // namespace

// ---- JSHolderTable ------------------------------------------------------------------------------

JSHolderTable::~JSHolderTable() { HLV_RELEASE_ASSERT(!mHasIterator); }

// A null zone selects the mixed vector. A zone without a vector gives null instead of creating
// one, and the returned pointer is into the table's own storage, so it ends when that zone's
// vector is erased.
std::vector<JSHolderTable::Entry>* JSHolderTable::VectorFor(JS::Zone* aZone) {
  if (!aZone) return &mAnyZone;
  auto found = mPerZone.find(aZone);
  return found == mPerZone.end() ? nullptr : &found->second;
}

// Keeps two structures in step: the vectors hold the entries in walking order, and mMap gives each
// holder's zone and index for direct lookup.
void JSHolderTable::Insert(void* aHolder, bqCycleCollectionParticipant* aParticipant,
                           JS::Zone* aZone) {
  // The zone is kept only if the participant vouches that all script things of its holder live
  // there; otherwise a walk limited to marking zones could pass over pointers into another zone.
  if (!IsSingleZoneParticipant(aParticipant)) aZone = nullptr;
  auto found = mMap.find(aHolder);
  // A holder registered again keeps its place and its recorded zone; only the participant is
  // replaced, so no holder is listed twice.
  if (found != mMap.end()) {
    (*VectorFor(found->second.mZone))[found->second.mIndex].mParticipant = aParticipant;
    return;
  }
  std::vector<Entry>& vector = aZone ? mPerZone[aZone] : mAnyZone;
  vector.push_back(Entry{aHolder, aParticipant});
  // The index is taken after the push: the third entry of a vector gets index 2.
  mMap.emplace(aHolder, Location{aZone, vector.size() - 1});
}

// Leaves a hole instead of shifting the later entries, so that the indexes in mMap and the
// position of a suspended walker stay right. Walker::Settle closes the holes. An unknown holder
// gives null.
bqCycleCollectionParticipant* JSHolderTable::Remove(void* aHolder) {
  auto found = mMap.find(aHolder);
  if (found == mMap.end()) return nullptr;
  Entry& entry = (*VectorFor(found->second.mZone))[found->second.mIndex];
  // Read before the entry is blanked, because entry refers to the slot itself.
  bqCycleCollectionParticipant* participant = entry.mParticipant;
  entry = Entry();
  mMap.erase(found);
  return participant;
}

// Claims the table for a single walk and lists the zones to visit up front. A zone that gets its
// first holder later is not part of this walk, while the mixed vector is visited in either mode.
JSHolderTable::Walker::Walker(JSHolderTable& aTable, WhichHolders aWhich) : mTable(aTable) {
  HLV_RELEASE_ASSERT(!mTable.mHasIterator, "!mHolderMap.mHasIterator");
  mTable.mHasIterator = true;
  for (auto& [zone, vector] : mTable.mPerZone) {
    (void)vector;
    // In the restricted mode a zone that is not being marked is left out, since gray roots into it
    // are of no use to the current marking.
    if (aWhich == WhichHolders::All || zone->gcHeap->isGCMarking()) mZones.push_back(zone);
  }
}

JSHolderTable::Walker::~Walker() {
  HLV_RELEASE_ASSERT(mTable.mHasIterator, "mHolderMap.mHasIterator");
  mTable.mHasIterator = false;
}

// Moves to the next live entry, compacting on the way. Position 0 of mZoneIndex is the mixed
// vector and position n is mZones[n - 1], hence the test with > and not >=. Returns false once
// every listed vector is used up.
bool JSHolderTable::Walker::Settle() {
  for (;;) {
    if (mZoneIndex > mZones.size()) return false;
    JS::Zone* zone = mZoneIndex == 0 ? nullptr : mZones[mZoneIndex - 1];
    std::vector<Entry>* vector = mTable.VectorFor(zone);
    if (vector) {
      // A hole is filled from the vector's end; holes at the end are dropped.
      while (mIndex < vector->size() && !(*vector)[mIndex].mHolder) {
        while (!vector->empty() && !vector->back().mHolder) vector->pop_back();
        // Dropping the holes at the end may have removed the slot at mIndex too; then there is
        // nothing left here to fill it with.
        if (mIndex >= vector->size()) break;
        (*vector)[mIndex] = vector->back();
        vector->pop_back();
        // The moved holder's index must follow it, or a later Insert or Remove would touch the
        // wrong slot.
        mTable.mMap[(*vector)[mIndex].mHolder].mIndex = mIndex;
      }
      if (mIndex < vector->size()) return true;
      // An empty vector has no holder in mMap that refers to it, so it can go. The local vector
      // pointer dangles after this and is not used again before the next round looks it up.
      if (zone && vector->empty()) mTable.mPerZone.erase(zone);
    }
    ++mZoneIndex;
    mIndex = 0;
  }
}

// Not a plain query: it settles the walker on a live entry, so it has to be called before each
// Get.
bool JSHolderTable::Walker::Done() { return !Settle(); }

// Valid only after Done has returned false. The reference is into the vector and does not outlive
// a change to it.
const JSHolderTable::Entry& JSHolderTable::Walker::Get() const {
  JS::Zone* zone = mZoneIndex == 0 ? nullptr : mZones[mZoneIndex - 1];
  return (*mTable.VectorFor(zone))[mIndex];
}

// May land on a hole or past the end; the next Done sorts that out.
void JSHolderTable::Walker::Next() { ++mIndex; }

// ---- Member tracers -----------------------------------------------------------------------------

namespace {

// The edge names of holder tracing: "<edge>, holder 0x<address>".
class HolderEdgeName final : public js::EdgeNameFunctor {
 public:
  explicit HolderEdgeName(void* aHolder) : mHolder(aHolder) {}
  // Called by the engine only when it wants the text, so ordinary tracing pays for no formatting.
  void format(char* aBuffer, size_t aSize) override {
    snprintf(aBuffer, aSize, "%s, holder 0x%p", mName ? mName : "", mHolder);
  }
  // Set by the member tracer before each edge; while it is null the name part is printed as empty.
  const char* mName = nullptr;

 private:
  void* mHolder;
};

// Holders' script pointers as gray-root edges of the engine's tracer. Pointers are written back
// when the collector moves their referents.
class GrayRootMemberTracer final : public JSMemberTracer {
 public:
  GrayRootMemberTracer(js::Tracer* aTrc, HolderEdgeName* aEdgeName)
      : mTrc(aTrc), mEdgeName(aEdgeName) {}
  void TraceFunction(void* const* aFunction, const char* aName, void*) const override {
    TraceCell(aFunction, JS::TraceKind::Object, aName);
  }
  void TraceScript(void* const* aScript, const char* aName, void*) const override {
    TraceCell(aScript, JS::TraceKind::Script, aName);
  }
  void TraceString(void* const* aString, const char* aName, void*) const override {
    TraceCell(aString, JS::TraceKind::String, aName);
  }
  // The pointer shares its word with three flag bits. A word 0x1005 is split into cell 0x1000 and
  // flags 5; if the cell moves to 0x2000, the word written back is 0x2005.
  void TraceTenuredObject(const uintptr_t* aObject, const char* aName, void*) const override {
    mEdgeName->mName = aName;
    uintptr_t flags = *aObject & 7;
    auto* cell = reinterpret_cast<js::gc::Cell*>(*aObject & ~uintptr_t(7));
    // A null pointer with flags set is left as it is.
    if (!cell) return;
    js::TraceEdgeOfKind(mTrc, &cell, JS::TraceKind::Object, aName);
    *const_cast<uintptr_t*>(aObject) = reinterpret_cast<uintptr_t>(cell) | flags;
  }
  void TraceWrapperCache(void* const* aWrapper, const char* aName, void*) const override {
    TraceCell(aWrapper, JS::TraceKind::Object, aName);
  }
  void TraceObject(void* const* aObject, const char* aName, void*) const override {
    TraceCell(aObject, JS::TraceKind::Object, aName);
  }
  void TracePropertyId(const ::GCCellPtr* aId, const char* aName, void*) const override {
    // A property id is traced only when it is a string or a symbol; other ids are left alone.
    if (aId->mCell && (JS::TraceKind(aId->mKind) == JS::TraceKind::String ||
                       JS::TraceKind(aId->mKind) == JS::TraceKind::Symbol)) {
      TraceThing(aId, aName);
    }
  }
  void TraceValue(const ::GCCellPtr* aValue, const char* aName, void*) const override {
    if (aValue->mCell) TraceThing(aValue, aName);
  }

 private:
  void TraceCell(void* const* aSlot, JS::TraceKind aKind, const char* aName) const {
    mEdgeName->mName = aName;
    auto** slot = reinterpret_cast<js::gc::Cell**>(const_cast<void**>(aSlot));
    // The slot itself is handed over, so the engine can update it in place when the cell moves.
    if (*slot) js::TraceEdgeOfKind(mTrc, slot, aKind, aName);
  }
  // The cell pointer goes through a typed local because mCell is untyped, so the possibly moved
  // address has to be copied back by hand.
  void TraceThing(const ::GCCellPtr* aThing, const char* aName) const {
    mEdgeName->mName = aName;
    auto* thing = const_cast<::GCCellPtr*>(aThing);
    auto* cell = static_cast<js::gc::Cell*>(thing->mCell);
    js::TraceEdgeOfKind(mTrc, &cell, JS::TraceKind(thing->mKind), aName);
    thing->mCell = cell;
  }
  js::Tracer* mTrc;
  HolderEdgeName* mEdgeName;
};

// Clears every script pointer of a holder that is unregistered.
class ClearHolderTracer final : public JSMemberTracer {
 public:
  // The override for each kind of slot leaves it empty, so the holder keeps no pointer that the
  // engine would no longer trace or update.
  void TraceFunction(void* const* aSlot, const char*, void*) const override { Clear(aSlot); }
  void TraceScript(void* const* aSlot, const char*, void*) const override { Clear(aSlot); }
  void TraceString(void* const* aSlot, const char*, void*) const override { Clear(aSlot); }
  void TraceTenuredObject(const uintptr_t* aObject, const char*, void*) const override {
    *const_cast<uintptr_t*>(aObject) &= uintptr_t(7);
  }
  void TraceWrapperCache(void* const* aSlot, const char*, void*) const override { Clear(aSlot); }
  void TraceObject(void* const* aSlot, const char*, void*) const override { Clear(aSlot); }
  void TracePropertyId(const ::GCCellPtr* aId, const char*, void*) const override {
    *const_cast<::GCCellPtr*>(aId) = ::GCCellPtr();
  }
  void TraceValue(const ::GCCellPtr* aValue, const char*, void*) const override {
    *const_cast<::GCCellPtr*>(aValue) = ::GCCellPtr();
  }

 private:
  static void Clear(void* const* aSlot) { *const_cast<void**>(aSlot) = nullptr; }
};

// Sets the closure's flag when a reported thing is gray and of a cycle-collection kind.
class ParticipationCheckTracer final : public JSMemberTracer {
 public:
  // The closure is a bool that is only ever set to true here; the caller has to start it at false.
  void TraceFunction(void* const* aSlot, const char*, void* aClosure) const override {
    Check(*aSlot, JS::TraceKind::Object, aClosure);
  }
  void TraceScript(void* const* aSlot, const char*, void* aClosure) const override {
    Check(*aSlot, JS::TraceKind::Script, aClosure);
  }
  // Strings are not a cycle-collection kind, so they cannot make a holder a root.
  void TraceString(void* const*, const char*, void*) const override {}
  void TraceTenuredObject(const uintptr_t* aObject, const char*, void* aClosure) const override {
    Check(reinterpret_cast<void*>(*aObject & ~uintptr_t(7)), JS::TraceKind::Object, aClosure);
  }
  void TraceWrapperCache(void* const* aSlot, const char*, void* aClosure) const override {
    Check(*aSlot, JS::TraceKind::Object, aClosure);
  }
  void TraceObject(void* const* aSlot, const char*, void* aClosure) const override {
    Check(*aSlot, JS::TraceKind::Object, aClosure);
  }
  void TracePropertyId(const ::GCCellPtr* aId, const char*, void* aClosure) const override {
    Check(aId->mCell, JS::TraceKind(aId->mKind), aClosure);
  }
  void TraceValue(const ::GCCellPtr* aValue, const char*, void* aClosure) const override {
    Check(aValue->mCell, JS::TraceKind(aValue->mKind), aClosure);
  }

 private:
  static void Check(void* aCell, JS::TraceKind aKind, void* aClosure) {
    // An empty slot, or a value that is no script cell and so has a null cell, ends here before
    // its mark bits are looked at.
    if (!aCell || !IsCCTraceKind(aKind)) return;
    if (IsGrayThing(JS::GCCellPtr(aCell, aKind))) *static_cast<bool*>(aClosure) = true;
  }
};

// Both tracers are stateless, which lets one constant instance serve all holders; any result
// travels through the closure.
const ClearHolderTracer sClearHolderTracer;
const ParticipationCheckTracer sParticipationCheckTracer;

// ---- The script side of the cycle collector's graph ---------------------------------------------

enum class TraverseMode { Full, NativeChildrenOnly };

// Reports a thing's cycle-collection children; other kinds are looked through.
class TraversalTracer final : public js::CallbackTracer {
 public:
  TraversalTracer(JSRuntime* aRuntime, CCTraversalCallback& aCallback)
      : CallbackTracer(aRuntime), mCallback(aCallback) {}
  // Children of other kinds are followed recursively, so whatever they lead to is reported as a
  // direct child of the thing being traversed.
  void onChild(JS::GCCellPtr aThing, const char* aName) override {
    if (!aThing) return;
    // Black children are left out, since a live thing cannot be part of garbage; a collector that
    // wants all traces gets them anyway.
    if (!mCallback.WantAllTraces() && !IsGrayThing(aThing)) return;
    if (IsCCTraceKind(aThing.kind())) {
      if (mCallback.WantDebugInfo()) {
        // The edge name applies to the next noted child, so it is set right before the note.
        char name[256];
        js::gc::FormatEdgeName(this, aName, name, sizeof(name));
        mCallback.SetNextEdgeName(name);
      }
      mCallback.NoteScriptChild(ToCollectorCell(aThing));
      return;
    }
    // The index and functor describe the outer edge. They are cleared for the nested trace, so
    // that inner edges are not named after it, and put back because the outer trace goes on
    // afterwards.
    int64_t savedIndex = contextIndex;
    js::EdgeNameFunctor* savedFunctor = contextFunctor;
    contextIndex = -1;
    contextFunctor = nullptr;
    js::gc::TraceCellChildren(this, aThing);
    contextIndex = savedIndex;
    contextFunctor = savedFunctor;
  }

 private:
  CCTraversalCallback& mCallback;
};

// Builds the node's label. For an object the runtime's own description comes first, then the
// function name, then the class name.
void DescribeScriptThing(CycleCollectedJSRuntime* aRuntime, bool aIsMarked, JS::GCCellPtr aThing,
                         CCTraversalCallback& aCallback) {
  // Without debug info a constant label is used, which avoids the name lookups for each node of a
  // large graph.
  if (!aCallback.WantDebugInfo()) {
    aCallback.DescribeGCThingNode(aIsMarked, "JS Object", 0);
    return;
  }
  char name[512];
  uint64_t compartment = 0;
  if (aThing.kind() == JS::TraceKind::Object) {
    auto* object = reinterpret_cast<JSObject*>(aThing.asCell());
    // The compartment number is the address of the object's zone; things of other kinds report 0.
    compartment = uint64_t(uintptr_t(aThing.asCell()->zone()));
    if (!aRuntime->DescribeSpecialObject(object, name, sizeof(name))) {
      if (JS::IsFunctionObject(object)) {
        JSAtom* atom = nullptr;
        JSContext* cx = aRuntime->EngineContext();
        // A failed lookup and an unnamed function both end in the plain label.
        if (JS::GetFunctionDisplayNameAtom(cx, object, &atom) && atom) {
          std::string text = js::StringToUtf8(reinterpret_cast<JSString*>(atom));
          // A long function name is cut to fit the buffer by snprintf, which still ends it with a
          // null character.
          snprintf(name, sizeof(name), "JS Object (Function - %s)", text.c_str());
        } else {
          snprintf(name, sizeof(name), "JS Object (Function)");
        }
      } else {
        snprintf(name, sizeof(name), "JS Object (%s)",
                 js::gc::GetObjectModelHooks().className(object));
      }
    }
  } else {
    snprintf(name, sizeof(name), "%s", js::gc::kTraceKindReportNames[size_t(aThing.kind())]);
  }
  aCallback.DescribeGCThingNode(aIsMarked, name, compartment);
}

// The class flag of objects whose first reserved slot holds a component pointer (its address as
// the value's raw bits; undefined for none).
constexpr uint32_t kClassSlot0IsComponent = 1u << 3;

// The native behind a script object. DOM classes and remote-object proxies add their natives
// through the runtime's NoteSpecialObjectChildren until their own participants exist.
void NoteGCThingComponentChildren(CycleCollectedJSRuntime* aRuntime, JSObject* aObject,
                                  CCTraversalCallback& aCallback) {
  // A true result means the runtime has dealt with the object, so the slot below is not looked at.
  if (aRuntime->NoteSpecialObjectChildren(aObject, aCallback)) return;
  const js::JSClass* clasp = aObject->getClass();
  // Both tests are needed: the flag says what slot 0 means, and the slot count says that slot 0
  // exists.
  if (!(clasp->flags & kClassSlot0IsComponent) || clasp->reservedSlots() == 0) return;
  if (aCallback.WantDebugInfo()) aCallback.SetNextEdgeName("JS::GetObjectISupports(obj)");
  const JS::Value& slot = JS::GetReservedSlot(aObject, 0);
  // The raw bits are the pointer itself, not a boxed value, so undefined has to be told apart
  // first; it is noted as a null child.
  aCallback.NoteComponentChild(
      slot.IsUndefined() ? nullptr : reinterpret_cast<bqISupports*>(uintptr_t(slot.AsRawBits())));
}

// Describes the node, then its script children, then the native behind it. The mode that asks for
// native children only skips the first two steps.
void TraverseScriptThing(CycleCollectedJSRuntime* aRuntime, TraverseMode aMode,
                         JS::GCCellPtr aThing, CCTraversalCallback& aCallback) {
  const bool isGray = IsGrayThing(aThing);
  if (aMode == TraverseMode::Full) DescribeScriptThing(aRuntime, !isGray, aThing, aCallback);
  // A black thing has been described by now, but it gets no edges: it is live, so its children
  // need no examination on its account.
  if (!isGray && !aCallback.WantAllTraces()) return;
  if (aMode == TraverseMode::Full) {
    TraversalTracer tracer(aRuntime->EngineContext()->runtime(), aCallback);
    js::gc::TraceCellChildren(&tracer, aThing);
  }
  if (aThing.kind() == JS::TraceKind::Object) {
    NoteGCThingComponentChildren(aRuntime, reinterpret_cast<JSObject*>(aThing.asCell()), aCallback);
  }
}

class JSGCThingParticipant final : public bqCycleCollectionParticipant {
 public:
  explicit JSGCThingParticipant(CycleCollectedJSRuntime* aRuntime) : mRuntime(aRuntime) {}
  bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
    auto* cell = static_cast<js::gc::Cell*>(aObject);
    // The graph stores a bare cell address, so the trace kind is read back from the cell.
    TraverseScriptThing(mRuntime, TraverseMode::Full,
                        JS::GCCellPtr(cell, js::gc::GetCellTraceKind(cell)), aCallback);
    return BQ_OK;
  }
  // Script cells have no reference count to raise or drop and are freed by the engine's own
  // collection, so rooting, unlinking and deletion do nothing.
  void Root(void*) override {}
  void Unlink(void*) override {}
  void Unroot(void*) override {}
  const char* ClassName() override { return "JSGCThingParticipant"; }
  void DeleteCollectable(void*) override {}

 private:
  CycleCollectedJSRuntime* mRuntime;
};

// Lets a whole zone stand as a single graph node whose edges are the gray targets of its wrappers,
// in place of one node for each script thing.
class JSZoneParticipant final : public bqCycleCollectionParticipant {
 public:
  explicit JSZoneParticipant(CycleCollectedJSRuntime* aRuntime) : mRuntime(aRuntime) {}
  bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
    // The node is described as unmarked, so the collector treats the zone as possible garbage.
    aCallback.DescribeGCThingNode(false, "JS Zone", 0);
    TraversalTracer tracer(mRuntime->EngineContext()->runtime(), aCallback);
    JS::TraceGrayWrapperTargets(&tracer, static_cast<JS::Zone*>(aObject));
    return BQ_OK;
  }
  void Root(void*) override {}
  void Unlink(void*) override {}
  void Unroot(void*) override {}
  const char* ClassName() override { return "JSZoneParticipant"; }
  void DeleteCollectable(void*) override {}

 private:
  CycleCollectedJSRuntime* mRuntime;
};

// Reports weak-map entries with gray parts to the collector's roots.
class WeakMapRootTracer final : public JS::WeakMapTracer {
 public:
  WeakMapRootTracer(JSRuntime* aRuntime, CCRootCallback& aCallback)
      : WeakMapTracer(aRuntime), mCallback(aCallback) {}
  // Reports a map, its key, the key's delegate and the value as one record, because the value is
  // kept alive by map and key together and not by either alone.
  void trace(JSObject* aMap, JS::GCCellPtr aKey, JS::GCCellPtr aValue) override {
    const bool keyGray = IsGrayThing(aKey);
    const bool valueGray = IsGrayThing(aValue);
    // With key and value both black, the entry can tell the collector nothing new.
    if (!keyGray && !valueGray && !mCallback.WantAllTraces()) return;
    void* delegate = nullptr;
    if (aKey.kind() == JS::TraceKind::Object) {
      // A key object may stand in for another object, its delegate, whose liveness also keeps the
      // key alive.
      delegate = js::WeakMapKeyDelegate(reinterpret_cast<JSObject*>(aKey.asCell()));
    }
    JS::GCCellPtr map(aMap, JS::TraceKind::Object);
    if (IsCCTraceKind(aValue.kind())) {
      mCallback.NoteWeakMapRecord(ToCollectorCell(map), ToCollectorCell(aKey), delegate,
                                  ToCollectorCell(aValue));
      return;
    }
    // A value of another kind: every gray cycle-collection thing it reaches stands for it.
    struct Finder final : js::CallbackTracer {
      Finder(JSRuntime* aRuntime, std::vector<JS::GCCellPtr>& aFound)
          : CallbackTracer(aRuntime), mFound(aFound) {}
      void onChild(JS::GCCellPtr aThing, const char*) override {
        // Nursery cells have no gray mark to read, so they and what lies behind them are passed
        // over.
        if (!aThing || js::gc::IsInsideNursery(aThing.asCell())) return;
        if (IsCCTraceKind(aThing.kind())) {
          if (IsGrayThing(aThing)) mFound.push_back(aThing);
          return;
        }
        js::gc::TraceCellChildren(this, aThing);
      }
      std::vector<JS::GCCellPtr>& mFound;
    };
    std::vector<JS::GCCellPtr> found;
    Finder finder(runtime, found);
    js::gc::TraceCellChildren(&finder, aValue);
    // One record for each thing found; the list is not freed of duplicates, so a thing reached by
    // two paths is recorded twice.
    for (JS::GCCellPtr thing : found) {
      mCallback.NoteWeakMapRecord(ToCollectorCell(map), ToCollectorCell(aKey), delegate,
                                  ToCollectorCell(thing));
    }
    // No value is left to report, but a gray key still depends on its delegate, so the link is
    // recorded with an empty value.
    if (found.empty() && keyGray && delegate) {
      mCallback.NoteWeakMapRecord(ToCollectorCell(map), ToCollectorCell(aKey), delegate,
                                  ::GCCellPtr());
    }
  }

 private:
  CCRootCallback& mCallback;
};

// Unmarks gray values whose keys are black; counts whether a pass changed anything.
class WeakMapGrayFixer final : public JS::WeakMapTracer {
 public:
  using WeakMapTracer::WeakMapTracer;
  void trace(JSObject*, JS::GCCellPtr aKey, JS::GCCellPtr aValue) override {
    // An empty or nursery value cannot be gray, so there is nothing to correct.
    if (!aValue || js::gc::IsInsideNursery(aValue.asCell())) return;
    JS::GCCellPtr key = aKey;
    if (aKey.kind() == JS::TraceKind::Object) {
      if (JSObject* delegate = js::WeakMapKeyDelegate(reinterpret_cast<JSObject*>(aKey.asCell()))) {
        // The delegate's color replaces the key's: a live delegate keeps the entry alive even
        // while the key itself is still gray.
        key = JS::GCCellPtr(delegate, JS::TraceKind::Object);
      }
    }
    if (IsGrayThing(key) || !IsGrayThing(aValue)) return;
    JS::UnmarkGrayGCThing(aValue);
    // Unmarking one value may turn the key of an entry already visited black, so the caller has to
    // run another pass.
    mChanged = true;
  }
  bool mChanged = false;
};

}  // namespace

// ---- CycleCollectedJSRuntime --------------------------------------------------------------------

struct CycleCollectedJSRuntime::Participants {
  explicit Participants(CycleCollectedJSRuntime* aRuntime) : mThing(aRuntime), mZone(aRuntime) {}
  JSGCThingParticipant mThing;
  JSZoneParticipant mZone;
};

const char* CycleCollectedJSRuntime::OOMStateName(OOMState aState) {
  switch (aState) {
    case OOMState::OK:
      return "OK";
    case OOMState::Reporting:
      return "Reporting";
    case OOMState::Reported:
      return "Reported";
    case OOMState::Recovered:
      return "Recovered";
  }
  return "Unknown";
}

// Hands this object's raw address to the engine as callback data, so DetachFromEngine has to run
// before the object goes away while the engine is still in use.
CycleCollectedJSRuntime::CycleCollectedJSRuntime(JSContext* aCx)
    : mParticipants(std::make_unique<Participants>(this)), mCx(aCx) {
  // Going on without this tracer would let the engine free things that native roots still point
  // to, hence the crash.
  if (!JS::AddExtraGCRootsTracer(aCx, TraceBlackRoots, this)) {
    HLV_CRASH("JS_AddExtraGCRootsTracer failed");
  }
  JS::SetGrayRootsTracer(aCx, TraceGrayRoots, this);
  JS::SetGCCallback(aCx, OnGCBoundary, this);
  // The callback that was there before is kept: OnGCSlice passes each slice on to it, and
  // DetachFromEngine puts it back.
  mChainedSliceCallback = JS::SetGCSliceCallback(aCx, OnGCSlice);
  JS::SetOutOfMemoryHook(aCx, OnEngineOOM, this);
  // The default reporter crashes, so a warning raised with no other reporter in place shows up at
  // once.
  aCx->runtime()->warningReporter = [](JSContext*, JS::ErrorReport*) {
    HLV_CRASH("Why is someone touching JSAPI without an AutoJSAPI?");
  };
}

CycleCollectedJSRuntime::~CycleCollectedJSRuntime() {
  mPendingGCZones.clear();
  mFinalizer = nullptr;
  // The walker holds the table's iterator mark, and the table's destructor asserts that this mark
  // is clear.
  mTraceState.mWalker.reset();
}

// Mirrors the constructor, hook by hook.
void CycleCollectedJSRuntime::DetachFromEngine(JSContext* aCx) {
  JS::RemoveExtraGCRootsTracer(aCx, TraceBlackRoots, this);
  JS::SetGrayRootsTracer(aCx, nullptr, nullptr);
  JS::SetGCCallback(aCx, nullptr, nullptr);
  (void)JS::SetGCSliceCallback(aCx, mChainedSliceCallback);
  JS::SetOutOfMemoryHook(aCx, nullptr, nullptr);
  aCx->runtime()->warningReporter = nullptr;
}

// Null on a thread without a context, and also while the context owns no runtime; callers have to
// allow for both.
CycleCollectedJSRuntime* CycleCollectedJSRuntime::ForCurrentThread() {
  CycleCollectedJSContext* context = CycleCollectedJSContext::Get();
  return context ? context->OwnedRuntime() : nullptr;
}

void CycleCollectedJSRuntime::CollectGarbageNow(JS::GCOptions aOptions, JS::GCReason aReason) {
  CycleCollectedJSContext* context = CycleCollectedJSContext::Get();
  if (!context || !context->Context()) return;
  // Selects the zones for the collection that follows, so it has to come first.
  JS::PrepareForFullGC(context->Context());
  JS::NonIncrementalGC(context->Context(), aOptions, aReason);
}

void CycleCollectedJSRuntime::RunIdleMinorGC() {
  // Without a queued request this is a no-op. The mark stays set until the nursery collection has
  // finished.
  if (!mIdleMinorGCQueued) return;
  JS::RunNurseryCollection(mCx->runtime(), JS::GCReason::EAGER_NURSERY_COLLECTION, 0);
  mIdleMinorGCQueued = false;
}

void CycleCollectedJSRuntime::TraceBlackRoots(js::Tracer* aTrc, void* aData) {
  auto* self = static_cast<CycleCollectedJSRuntime*>(aData);
  if (CycleCollectedJSContext* context = self->mOwnerContext) {
    JSTraceableRoot* head = &context->mTraceableRoots;
    // The roots form a ring around a sentinel in the context. The sentinel is not traced, and an
    // empty ring is one whose sentinel points to itself.
    for (JSTraceableRoot* root = head->mNext; root != head; root = root->mNext) root->Trace(aTrc);
  }
  self->TraceExtraBlackRoots(aTrc);
}

// Returns true when all gray roots have been traced, and false when the budget ran out and the
// engine has to call again.
bool CycleCollectedJSRuntime::TraceGrayRoots(js::Tracer* aTrc, js::gc::SliceBudget& aBudget,
                                             void* aData) {
  auto* self = static_cast<CycleCollectedJSRuntime*>(aData);
  if (!aTrc->isMarkingTracer()) {
    // Minor collections, heap dumps and analyses trace every holder at once and leave the
    // position of a marking trace that is under way alone.
    self->TraceExtraGrayRoots(aTrc);
    self->mHolderTable.ForEach([&](const JSHolderTable::Entry& aEntry) {
      HolderEdgeName name(aEntry.mHolder);
      GrayRootMemberTracer tracer(aTrc, &name);
      js::EdgeNameFunctor* saved = aTrc->contextFunctor;
      aTrc->contextFunctor = &name;
      aEntry.mParticipant->Trace(aEntry.mHolder, tracer, nullptr);
      aTrc->contextFunctor = saved;
    });
    // The budget is not consulted on this path, so the work is complete after one call.
    return true;
  }
  // While the atoms zone is collected, a holder in any zone may point into it, so all are needed.
  // Otherwise the holders of zones being marked and the mixed ones are enough.
  const JSHolderTable::WhichHolders which =
      aTrc->isMarkingTracer() && !JS::AtomsZoneIsCollecting(aTrc->runtime)
          ? JSHolderTable::WhichHolders::OnlyRequiredForGrayMarking
          : JSHolderTable::WhichHolders::All;
  return self->TraceHoldersGray(aTrc, which, aBudget);
}

// Resumable: the walker kept in mTraceState remembers the position between slices.
bool CycleCollectedJSRuntime::TraceHoldersGray(js::Tracer* aTrc, JSHolderTable::WhichHolders aWhich,
                                               js::gc::SliceBudget& aBudget) {
  if (!mTraceState.mWalker) {
    // Belongs to the first slice only, since the walker exists from then on; it is done outside
    // the budget.
    TraceExtraGrayRoots(aTrc);
    mTraceState.mWalker.emplace(mHolderTable, aWhich);
  }
  JSHolderTable::Walker& walker = *mTraceState.mWalker;
  while (!walker.Done()) {
    // Tested before the holder is traced, so the walker still stands on an untraced holder when
    // the next slice resumes.
    if (aBudget.isOverBudget()) return false;
    // A copy, because Get returns a reference into a vector that may change.
    const JSHolderTable::Entry entry = walker.Get();
    HolderEdgeName name(entry.mHolder);
    GrayRootMemberTracer tracer(aTrc, &name);
    js::EdgeNameFunctor* saved = aTrc->contextFunctor;
    aTrc->contextFunctor = &name;
    entry.mParticipant->Trace(entry.mHolder, tracer, nullptr);
    aTrc->contextFunctor = saved;
    aBudget.step();
    walker.Next();
  }
  // Frees the table for the next walker; OnGCBoundary asserts that this has happened by the end of
  // a collection.
  mTraceState.mWalker.reset();
  return true;
}

void CycleCollectedJSRuntime::AddJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant,
                                          JS::Zone* aZone) {
  mHolderTable.Insert(aHolder, aParticipant, aZone);
}

void CycleCollectedJSRuntime::RemoveJSHolder(void* aHolder) {
  // The entry leaves the table first and the participant it yields then clears the holder's
  // pointers. An unknown holder is left untouched.
  if (bqCycleCollectionParticipant* participant = mHolderTable.Remove(aHolder)) {
    participant->Trace(aHolder, sClearHolderTracer, nullptr);
  }
}

void CycleCollectedJSRuntime::PrepareZonesForGC(JS::GCReason aReason) {
  // Requested zones apply to one collection only: the list is emptied once it is used.
  if (!mPendingGCZones.empty()) {
    for (JS::Zone* zone : mPendingGCZones) JS::PrepareZoneForGC(mCx, zone);
    mPendingGCZones.clear();
    return;
  }
  // For a collection the engine started itself, its own choice of zones stands; one requested from
  // outside covers all zones.
  if (!JS::IsInternalGCReason(aReason)) JS::PrepareForFullGC(mCx);
}

void CycleCollectedJSRuntime::OnGCBoundary(JSContext* aCx, JS::JSGCStatus aStatus,
                                           JS::GCReason aReason, void* aData) {
  auto* self = static_cast<CycleCollectedJSRuntime*>(aData);
  switch (aStatus) {
    case JS::JSGC_BEGIN:
      // No holder walk may be left over from an earlier collection, because its zone list would
      // not fit this one.
      HLV_RELEASE_ASSERT(!self->mTraceState.mWalker, "mTraceState.is<Nothing>()");
      bqCycleCollector_beforeGarbageCollection();
      self->PrepareZonesForGC(aReason);
      break;
    case JS::JSGC_END: {
      HLV_RELEASE_ASSERT(!self->mTraceState.mWalker, "mTraceState.is<Nothing>()");
      // A finished collection has had its chance to free memory, so a reported shortage now counts
      // as recovered. A state that is still Reporting is left alone.
      if (self->mScriptOOMState == OOMState::Reported) {
        self->SetOOMState(self->mScriptOOMState, OOMState::Recovered);
      }
      if (self->mLargeAllocOOMState == OOMState::Reported) {
        self->SetOOMState(self->mLargeAllocOOMState, OOMState::Recovered);
      }
      FinalizeType type;
      // With an exception pending, finalizers should not run in the middle of its handling, so the
      // work is put off.
      if (aCx->IsExceptionPending()) {
        type = FinalizeType::Later;
      } else if (JS::IsInternalGCReason(aReason)) {
        // Engine-started collections can strike at awkward moments, so release waits; when the
        // runtime is being destroyed there is no later time to wait for.
        type = aReason == JS::GCReason::DESTROY_RUNTIME ? FinalizeType::Now : FinalizeType::Later;
      } else {
        // An incremental collection is meant to keep pauses short, so its release is spread out
        // too.
        type = JS::IsIncrementalGCInProgress(aCx) || aCx->runtime()->gc->sliceIsIncremental
                   ? FinalizeType::Incrementally
                   : FinalizeType::Now;
      }
      self->FinishDeferredThings(type);
      break;
    }
    default:
      HLV_CRASH();
  }
  self->OnGCStatus(aStatus);
}

void CycleCollectedJSRuntime::OnGCSlice(JSContext* aCx, JS::GCProgress aProgress,
                                        const JS::GCDescription& aDesc) {
  // The slice callback carries no data pointer, so the runtime is found through the engine
  // context.
  CycleCollectedJSContext* context = CycleCollectedJSContext::FromEngineContext(aCx);
  if (!context || !context->OwnedRuntime()) return;
  // Profiler markers of the slices wait for the profiler.
  if (JS::GCSliceCallback chained = context->OwnedRuntime()->mChainedSliceCallback) {
    chained(aCx, aProgress, aDesc);
  }
}

void CycleCollectedJSRuntime::OnEngineOOM(JSContext*, void* aData) {
  auto* self = static_cast<CycleCollectedJSRuntime*>(aData);
  // Reporting covers the time in which OnScriptOOM runs, so code called from there can tell that a
  // report is under way. The end of the next collection turns Reported into Recovered.
  self->SetOOMState(self->mScriptOOMState, OOMState::Reporting);
  self->OnScriptOOM();
  self->SetOOMState(self->mScriptOOMState, OOMState::Reported);
}

void CycleCollectedJSRuntime::SetOOMState(OOMState& aField, OOMState aState) {
  // The crash annotations ("JSOutOfMemory", "JSLargeAllocationFailure") and the documents' use
  // counters have no owner on this side yet; the states are kept.
  aField = aState;
}

// ---- The cycle collector's questions ------------------------------------------------------------

void CycleCollectedJSRuntime::BeginCycleCollectionCallback(CCReason aReason) {
  OnCycleCollectionBegin(aReason);
}

void CycleCollectedJSRuntime::EndCycleCollectionCallback(const CycleCollectorResults& aResults) {
  OnCycleCollectionEnd(aResults);
}

// The engine keeps a count of reasons why the bits cannot be relied on; zero means valid. Only the
// number itself matters, so a relaxed load is enough.
bool CycleCollectedJSRuntime::AreGCGrayBitsValid() {
  return mCx->runtime()->gc->grayBitsInvalid.load(std::memory_order_relaxed) == 0;
}

void CycleCollectedJSRuntime::FixWeakMappingGrayBits() {
  for (;;) {
    // Repeats until a pass changes nothing. If a black key k maps to gray v, and v is itself a key
    // for gray w in a map visited earlier, pass one blackens v, pass two w, and pass three ends
    // the loop. Each changing pass leaves fewer gray things, so the loop terminates.
    WeakMapGrayFixer fixer(mCx->runtime());
    JS::TraceAllWeakMappings(&fixer);
    if (!fixer.mChanged) return;
  }
}

void CycleCollectedJSRuntime::GarbageCollect(bool aShutdown, const char* aReason) {
  (void)aReason;
  JS::PrepareForFullGC(mCx);
  JS::NonIncrementalGC(mCx, aShutdown ? JS::GCOptions::Shutdown : JS::GCOptions::Normal,
                       aShutdown ? JS::GCReason::SHUTDOWN_CC : JS::GCReason::CC_FORCED);
}

void CycleCollectedJSRuntime::TraverseRoots(CCRootCallback& aCallback) {
  TraverseExtraNativeRoots(aCallback);
  {
    // Constructing the walker asserts that no marking trace is suspended in the table. The block
    // ends its life before the weak maps are traced.
    JSHolderTable::Walker walker(mHolderTable, JSHolderTable::WhichHolders::All);
    for (; !walker.Done(); walker.Next()) {
      const JSHolderTable::Entry& entry = walker.Get();
      if (aCallback.WantAllTraces()) {
        aCallback.NoteParticipantRoot(entry.mHolder, entry.mParticipant);
        continue;
      }
      bool gray = false;
      // Holders whose script pointers are all black or empty are not reported: they cannot close a
      // garbage cycle through script.
      entry.mParticipant->Trace(entry.mHolder, sParticipationCheckTracer, &gray);
      if (gray) aCallback.NoteParticipantRoot(entry.mHolder, entry.mParticipant);
    }
  }
  WeakMapRootTracer weakMaps(mCx->runtime(), aCallback);
  JS::TraceAllWeakMappings(&weakMaps);
}

void CycleCollectedJSRuntime::FinalizeDeferredThings(DeferredFinalizeType aType) {
  // Any type other than Now is treated as incremental.
  FinishDeferredThings(aType == DeferredFinalizeType::Now ? FinalizeType::Now
                                                          : FinalizeType::Incrementally);
}

bqCycleCollectionParticipant* CycleCollectedJSRuntime::GCThingParticipant() {
  // Owned by the runtime; the pointer is good for as long as the runtime is.
  return &mParticipants->mThing;
}

bqCycleCollectionParticipant* CycleCollectedJSRuntime::ZoneParticipant() {
  return &mParticipants->mZone;
}

bqresult CycleCollectedJSRuntime::DumpHeap(FILE* aStream) {
  if (!aStream) return BQ_ERROR_INVALID_ARG;
  // The nursery is emptied first, so this call can move script things. Sizes are measured only
  // when the environment variable is set.
  js::WriteHeapDump(mCx, aStream, js::DumpHeapNurseryBehaviour::CollectNurseryBeforeDump,
                    getenv("HLV_GC_LOG_SIZE") ? hlv_malloc_size_of : nullptr);
  return BQ_OK;
}

bool CycleCollectedJSRuntime::IsIncrementalGCInProgress() {
  return JS::IsIncrementalGCInProgress(mCx);
}

void CycleCollectedJSRuntime::FinishIncrementalGC(const char* aReason) {
  (void)aReason;
  JS::PrepareForFullGC(mCx);
  JS::FinishIncrementalGC(mCx, JS::GCReason::CC_FORCED);
}

void CycleCollectedJSRuntime::PrepareZonesForCollectionSlice() {}

void CycleCollectedJSRuntime::SetWhiteQuery(bool (*aQuery)(void*, ::GCCellPtr), void* aClosure) {
  // The engine asks no such question: things the collector finds garbage are unlinked through
  // their holders and collected by the next collection of their zones.
  (void)aQuery, (void)aClosure;
}

bool CycleCollectedJSRuntime::IsGrayCCThing(::GCCellPtr aThing) {
  // An empty thing is answered before its kind and cell are read.
  if (!aThing) return false;
  JS::GCCellPtr thing = ToEngineCell(aThing);
  return IsCCTraceKind(thing.kind()) && IsGrayThing(thing);
}

void* CycleCollectedJSRuntime::ZoneOf(::GCCellPtr aThing) {
  return aThing ? static_cast<js::gc::Cell*>(aThing.mCell)->zone() : nullptr;
}

bool CycleCollectedJSRuntime::IsSystemZone(void* aZone) {
  return aZone && JS::ZoneIsSystem(static_cast<JS::Zone*>(aZone));
}

bool CycleCollectedJSRuntime::AllZoneGlobalsAreGray(void* aZone) {
  return JS::ZoneGlobalsAreAllGray(static_cast<JS::Zone*>(aZone));
}

bqresult PersistentObjectHolder::QueryInterface(const bqIID& aIID, void** aResult) {
  // Compares the full interface id. Success adds a reference that the caller has to release; any
  // other id yields null.
  if (memcmp(&aIID, &BQ_GET_IID(bqISupports), sizeof(bqIID)) == 0) {
    AddRef();
    *aResult = static_cast<bqISupports*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t PersistentObjectHolder::Release() {
  // The count is copied out because the member is gone after the delete.
  const uint32_t count = --mRefCnt;
  if (count == 0) delete this;
  return count;
}

// ---- Deferred finalization ----------------------------------------------------------------------

void CycleCollectedJSRuntime::AddDeferredThing(DeferredFinalizeAppendFunction aAppend,
                                               DeferredFinalizeFunction aFinalize, void* aThing) {
  // One entry exists for each finalize function. The append function gets the data gathered so
  // far, or null for the first thing, and returns the data to store.
  for (auto& [finalize, data] : mDeferredThings) {
    if (finalize == aFinalize) {
      data = aAppend(data, aThing);
      return;
    }
  }
  mDeferredThings.emplace_back(aFinalize, aAppend(nullptr, aThing));
}

// Allows one batch at a time: a running batch is completed before a new one is made from the
// waiting things. Later and Incrementally differ only when a batch is already under way, which
// Later leaves alone.
void CycleCollectedJSRuntime::FinishDeferredThings(FinalizeType aType) {
  if (mFinalizer) {
    if (aType == FinalizeType::Later) return;
    // ReleaseNow drops the runtime's own reference when it finishes, so this one keeps the
    // runnable alive until the call returns.
    RefPtr<IncrementalFinalizeRunnable> finalizer = mFinalizer;
    finalizer->ReleaseNow(false);
    // Still set when the call came from inside that batch's own release, where ReleaseNow returns
    // at once. The new things then stay queued.
    if (mFinalizer) return;
  }
  if (mDeferredThings.empty()) return;
  // Moving the list out lets finalizers add further things to mDeferredThings without disturbing
  // the batch being worked through.
  mFinalizer = new IncrementalFinalizeRunnable(this, std::move(mDeferredThings));
  mDeferredThings.clear();
  if (aType == FinalizeType::Now) {
    RefPtr<IncrementalFinalizeRunnable> finalizer = mFinalizer;
    finalizer->ReleaseNow(false);
    return;
  }
  RefPtr<bqIRunnable> runnable = mFinalizer.get();
  // If the dispatch fails nobody would run the batch, so it is finished here.
  if (BQ_FAILED(IdleDispatchToCurrentThread(std::move(runnable), 2500))) {
    RefPtr<IncrementalFinalizeRunnable> finalizer = mFinalizer;
    finalizer->ReleaseNow(false);
  }
}

void CycleCollectedJSRuntime::ClearFinalizer() { mFinalizer = nullptr; }

IncrementalFinalizeRunnable::IncrementalFinalizeRunnable(
    CycleCollectedJSRuntime* aRuntime,
    std::vector<std::pair<CycleCollectedJSRuntime::DeferredFinalizeFunction, void*>>&& aThings)
    : mTargetRuntime(aRuntime), mFinalizers(std::move(aThings)) {}

void IncrementalFinalizeRunnable::ReleaseNow(bool aLimited) {
  // A finalizer can lead to another collection and so back here; the outer call carries on with
  // the batch.
  if (mInRelease) return;
  const bool wasInRelease = mInRelease;
  mInRelease = true;
  if (aLimited) {
    const TimeStamp start = TimeStamp::Now();
    const int64_t budget = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(5);
    bool timeUp = false;
    while (mNextFinalizer < mFinalizers.size() && !timeUp) {
      auto& [finalize, data] = mFinalizers[mNextFinalizer];
      for (;;) {
        // Works in portions of 100: with 250 waiting objects the calls handle 100, 100 and 50, and
        // the third returns true. The clock is read after each portion, so every limited run makes
        // some progress.
        const bool done = finalize(100, data);
        timeUp = TimeStamp::Now() - start >= budget;
        // A finalizer that returns true has freed its data, so the index has to advance even when
        // time is up, or the next run would use freed data.
        if (done) {
          ++mNextFinalizer;
          break;
        }
        if (timeUp) break;
      }
    }
  } else {
    while (mNextFinalizer < mFinalizers.size()) {
      auto& [finalize, data] = mFinalizers[mNextFinalizer];
      while (!finalize(UINT32_MAX, data)) {
      }
      ++mNextFinalizer;
    }
  }
  mInRelease = wasInRelease;
  // Reached with work left when the time limit struck; the batch then keeps its place for the next
  // run.
  if (mNextFinalizer == mFinalizers.size()) {
    mFinalizers.clear();
    CycleCollectedJSRuntime* runtime = mTargetRuntime;
    mTargetRuntime = nullptr;
    // Comes last because it may drop the final reference to this object. The test spares a newer
    // batch the runtime may hold by now.
    if (runtime && runtime->mFinalizer.get() == this) runtime->ClearFinalizer();
  }
}

bqresult IncrementalFinalizeRunnable::Run() {
  // The batch may have been finished by FinishDeferredThings while this run was still queued.
  if (mFinalizers.empty() || !mTargetRuntime) return BQ_OK;
  // Completing the batch clears the runtime's reference, and mFinalizers is still read after that.
  RefPtr<IncrementalFinalizeRunnable> self(this);
  ReleaseNow(true);
  if (!mFinalizers.empty()) {
    RefPtr<bqIRunnable> again(this);
    // Goes on the thread's ordinary queue this time instead of waiting for idle time again; if
    // that fails, the rest is released here.
    if (BQ_FAILED(DispatchToCurrentThreadQueue(std::move(again)))) ReleaseNow(false);
  }
  return BQ_OK;
}

namespace {

// The release array of DeferReleaseOfSupports: the objects whose references wait.
struct ReleaseArray {
  // Each pointer stands for one reference owed, so an object listed twice is released twice.
  std::vector<bqISupports*> mObjects;
};

void* AppendToReleaseArray(void* aData, void* aThing) {
  // The first call gets null and creates the array. It then belongs to the deferred list until
  // ReleaseSliceOfArray deletes it.
  auto* array = aData ? static_cast<ReleaseArray*>(aData) : new ReleaseArray();
  array->mObjects.push_back(static_cast<bqISupports*>(aThing));
  return array;
}

// Releases up to aSlice objects from the end; true (and the array freed) when none is left.
bool ReleaseSliceOfArray(uint32_t aSlice, void* aData) {
  auto* array = static_cast<ReleaseArray*>(aData);
  for (uint32_t i = 0; i < aSlice && !array->mObjects.empty(); ++i) {
    bqISupports* object = array->mObjects.back();
    // Removed before its release, so the array is consistent whatever code the release sets off.
    array->mObjects.pop_back();
    if (object) object->Release();
  }
  // The test comes after the loop, so a slice that takes exactly the last object already returns
  // true and no extra empty call is needed. After true the data pointer must not be used again.
  if (!array->mObjects.empty()) return false;
  delete array;
  return true;
}

}  // namespace

void RegisterJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant, JS::Zone* aZone) {
  CycleCollectedJSRuntime* runtime = CycleCollectedJSRuntime::ForCurrentThread();
  // Registration needs a runtime: without one the holder's pointers would go untraced.
  HLV_RELEASE_ASSERT(runtime);
  runtime->AddJSHolder(aHolder, aParticipant, aZone);
}

void UnregisterJSHolder(void* aHolder) {
  // Unlike registration, this accepts a thread whose runtime is gone; the holder's pointers are
  // then left uncleared.
  if (CycleCollectedJSRuntime* runtime = CycleCollectedJSRuntime::ForCurrentThread()) {
    runtime->RemoveJSHolder(aHolder);
  }
}

// Takes over one reference from the caller, to be dropped when the batch is finalized.
void DeferReleaseOfSupports(bqISupports* aObject) {
  DeferFinalization(AppendToReleaseArray, ReleaseSliceOfArray, aObject);
}

void DeferFinalization(CycleCollectedJSRuntime::DeferredFinalizeAppendFunction aAppend,
                       CycleCollectedJSRuntime::DeferredFinalizeFunction aFinalize, void* aThing) {
  CycleCollectedJSRuntime* runtime = CycleCollectedJSRuntime::ForCurrentThread();
  HLV_RELEASE_ASSERT(runtime);
  runtime->AddDeferredThing(aAppend, aFinalize, aThing);
}

}  // namespace halvane
