/*
 * Prints a runtime's heap as lines of text. WriteHeapDump first sends the root edges through a
 * HeapDumper and the weak-map entries through a WeakMapEntryWriter, then changes the dumper's line
 * prefix and walks the heap with that same dumper as callback data. The walk's callbacks print the
 * zone, realm, arena and cell lines, and DumpCell traces the children of its cell at once, so edge
 * lines stand directly below their owner. Both writers share the caller's stream, so the order of
 * the calls is the order of the output.
 */
#include "js/src/vm/HeapDump.h"

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/UbiNode.h"

namespace js {

// Needs a non-null aRuntime->gc. The earlier heap state is kept, so scopes nest: an inner one puts
// back Tracing, the outer one whatever was there before it.
AutoHeapTracingScope::AutoHeapTracingScope(JSRuntime* aRuntime)
    : mRuntime(aRuntime), mSaved(uint32_t(aRuntime->gc->heapState)) {
  aRuntime->gc->heapState = JS::HeapState::Tracing;
}

AutoHeapTracingScope::~AutoHeapTracingScope() {
  mRuntime->gc->heapState = JS::HeapState(mSaved);
}

namespace {

constexpr uintptr_t kTagMask = 7;
constexpr size_t kEdgeNameSize = 1024;
constexpr size_t kRealmNameSize = 1024;
constexpr size_t kDescriptionSize = 32768;

// Clears the three low bits, so 0x1005 prints as 0x1000 and a cell shows the same address in its
// own line and in edge lines.
void* Untagged(const void* aCell) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(aCell) & ~kTagMask);
}

// Decided by the cell's chunk, not by the cell: a chunk header with a store buffer means nursery.
bool InNursery(const gc::Cell* aCell) { return aCell->chunk()->header.storeBuffer != nullptr; }

char MarkColour(const gc::Cell* aCell) {
  if (gc::IsMarkedBlack(aCell)) return 'B';
  if (gc::IsMarkedGray(aCell)) return 'G';
  return 'W';
}

class HeapDumper : public CallbackTracer {
 public:
  HeapDumper(JSRuntime* aRuntime, FILE* aOut, SizeOfHeapBlock aSizeOf)
      : CallbackTracer(aRuntime), mOut(aOut), mSizeOf(aSizeOf) {}

  void onChild(JS::GCCellPtr aThing, const char* aName) override {
    gc::Cell* cell = aThing.asCell();
    if (!cell || InNursery(cell)) return;
    char name[kEdgeNameSize];
    gc::FormatEdgeName(this, aName, name, sizeof name);
    fprintf(mOut, "%s%p %c %s\n", mPrefix, Untagged(cell), MarkColour(cell), name);
  }

  FILE* mOut;
  SizeOfHeapBlock mSizeOf;
  // Empty while root edges are written; "> " during the heap walk, which tells a cell's edges from
  // the cell lines.
  const char* mPrefix = "";
};

// Pairs each traced key edge of a weak map with the value edge that follows it.
class WeakMapEntryWriter : public CallbackTracer {
 public:
  WeakMapEntryWriter(JSRuntime* aRuntime, FILE* aOut) : CallbackTracer(aRuntime), mOut(aOut) {}

  void onChild(JS::GCCellPtr aThing, const char* aName) override {
    (void)aName;
    // Key and value arrive as two separate edges, so mHaveKey flips on each call: the first edge
    // is stored, the second completes the line.
    if (!mHaveKey) {
      mKey = aThing;
      mHaveKey = true;
      return;
    }
    mHaveKey = false;
    // Stays null for a key that is not an object.
    void* delegate = nullptr;
    if (mKey.kind() == JS::TraceKind::Object) {
      delegate = UncheckedUnwrap(reinterpret_cast<JSObject*>(mKey.asCell()), false);
    }
    fprintf(mOut, "WeakMapEntry map=%p key=%p keyDelegate=%p value=%p\n",
            static_cast<void*>(mMap), Untagged(mKey.asCell()), delegate,
            Untagged(aThing.asCell()));
  }

  FILE* mOut;
  gc::WeakMapBase* mMap = nullptr;
  JS::GCCellPtr mKey;
  bool mHaveKey = false;
};

// aData must have been passed as a HeapDumper pointer, not as one to its tracer base, because the
// cast back from void* adjusts nothing.
void DumpZone(JSRuntime* aRuntime, void* aData, JS::Zone* aZone) {
  auto* dumper = static_cast<HeapDumper*>(aData);
  fprintf(dumper->mOut, "# zone %p\n", static_cast<void*>(aZone));
  // The zone's realms, compartment by compartment. The runtime has no realm-name callback, so
  // every realm is unnamed.
  for (Compartment* comp = aRuntime->compartments; comp; comp = comp->nextInRuntime) {
    // The whole compartment list is walked again for each zone; the zone test prints a realm only
    // under its own zone.
    for (Realm* realm = comp->realms; realm; realm = realm->nextInCompartment) {
      if (realm->zone != aZone) continue;
      char name[kRealmNameSize] = "<unknown>";
      fprintf(dumper->mOut, "# realm %s [in compartment %p, zone %p]\n", name,
              static_cast<void*>(comp), static_cast<void*>(aZone));
    }
  }
}

void DumpArena(JSRuntime* aRuntime, void* aData, gc::Arena* aArena, JS::TraceKind aTraceKind,
               size_t aThingSize) {
  (void)aRuntime;
  (void)aTraceKind;
  auto* dumper = static_cast<HeapDumper*>(aData);
  fprintf(dumper->mOut, "# arena allockind=%u size=%u\n", unsigned(aArena->allocKind),
          unsigned(aThingSize));
}

void DumpCell(JSRuntime* aRuntime, void* aData, JS::GCCellPtr aCell, size_t aThingSize) {
  (void)aRuntime;
  (void)aThingSize;
  auto* dumper = static_cast<HeapDumper*>(aData);
  // Static, to keep 32 KB off the stack. Each cell overwrites it, so the text has to be printed
  // before the next cell is described.
  static char description[kDescriptionSize];
  gc::DescribeGCThing(description, sizeof description, aCell, true);
  gc::Cell* cell = aCell.asCell();
  fprintf(dumper->mOut, "%p %c %s", Untagged(cell), MarkColour(cell), description);
  // Both branches end the cell line. That must happen before the children are traced, since
  // onChild writes whole lines to the same stream.
  if (dumper->mSizeOf) {
    fprintf(dumper->mOut, " SIZE:: %llu\n",
            static_cast<unsigned long long>(JS::ubi::Node(aCell).size(dumper->mSizeOf)));
  } else {
    fputc('\n', dumper->mOut);
  }
  gc::TraceCellChildren(dumper, aCell);
}

}  // namespace

void WriteHeapDump(JSContext* aCx, FILE* aStream, DumpHeapNurseryBehaviour aNursery,
                   SizeOfHeapBlock aSizeOfHeapBlock) {
  JSRuntime* rt = aCx->runtime();
  // Edges into nursery chunks are left out of the dump either way.
  gc::Nursery* nursery = rt->gc ? rt->gc->nursery : nullptr;
  // Survivors of the collection are tenured, so edges to them pass the filter in onChild. With
  // IgnoreNursery those edges are missing from the dump.
  if (aNursery == DumpHeapNurseryBehaviour::CollectNurseryBeforeDump && nursery &&
      !nursery->isEmpty()) {
    nursery->collect(JS::GCOptions::Normal, JS::GCReason::API);
  }
  HeapDumper dumper(rt, aStream, aSizeOfHeapBlock);

  fputs("# Roots.\n", aStream);
  TraceRuntimeRoots(&dumper, rt);

  fputs("# Weak maps.\n", aStream);
  WeakMapEntryWriter weakMaps(rt, aStream);
  for (gc::WeakMapBase* map = rt->gc->marker->weakMaps; map; map = map->next) {
    weakMaps.mMap = map;
    // Each map starts out expecting a key, so a leftover edge of one map cannot be paired with the
    // first edge of the next.
    weakMaps.mHaveKey = false;
    map->ops->traceEntries(&weakMaps, map);
  }

  fputs("==========\n", aStream);
  dumper.mPrefix = "> ";

  if (JS::IsIncrementalGCInProgress(aCx)) {
    JS::FinishIncrementalGC(aCx, JS::GCReason::PREPARE_FOR_TRACING);
  }
  {
    AutoHeapTracingScope tracing(rt);
    gc::IterateHeap(rt, &dumper, DumpZone, nullptr, DumpArena, DumpCell);
    fflush(aStream);
  }
}

}  // namespace js
