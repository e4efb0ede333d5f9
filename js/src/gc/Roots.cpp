/*
 * Keeps the runtime's root lists and walks them for a tracer. Stack roots form one chain per
 * RootKind, persistent roots one ring per kind closed by a sentinel inside RootLists, and
 * embedding tracers are pairs of a function and its data. TraceRuntimeRoots sends both sets of
 * lists through TraceRoot, which picks the trace call from the kind, then goes on to rooted
 * containers and the black tracers. The gray tracer is only stored here, and TraceRuntimeRoots
 * does not run it.
 */
#include "js/src/gc/Roots.h"

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Tracer.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Indexed by RootKind, so the order must follow the enum: entry 3 is Object, entry 13 is Value.
const char* const kStackRootNames[kRootKindCount] = {
    "exact-BaseShape", "exact-JitCode",      "exact-Scope",        "exact-Object",
    "exact-Script",    "exact-Shape",        "exact-String",       "exact-Symbol",
    "exact-BigInt",    "exact-RegExpShared", "exact-GetterSetter", "exact-PropMap",
    "exact-id",        "exact-value",        "Traceable",
};
const char* const kPersistentRootNames[kRootKindCount] = {
    "persistent-BaseShape",    "persistent-JitCode", "persistent-Scope",
    "persistent-Object",       "persistent-Script",  "persistent-Shape",
    "persistent-String",       "persistent-Symbol",  "persistent-BigInt",
    "persistent-RegExpShared", "persistent-GetterSetter", "persistent-PropMap",
    "persistent-id",           "persistent-value",   "persistent-traceable",
};
// Covers kinds 0 to 11 only. TraceRoot must handle Id, Value and Traceable in their own cases, or
// its default case would index past the end.
constexpr JS::TraceKind kRootTraceKinds[] = {
    JS::TraceKind::BaseShape, JS::TraceKind::JitCode, JS::TraceKind::Scope,
    JS::TraceKind::Object,    JS::TraceKind::Script,  JS::TraceKind::Shape,
    JS::TraceKind::String,    JS::TraceKind::Symbol,  JS::TraceKind::BigInt,
    JS::TraceKind::RegExpShared, JS::TraceKind::GetterSetter, JS::TraceKind::PropMap,
};

void TraceRoot(Tracer* aTrc, size_t aKind, void* aThing, const char* aName) {
  switch (RootKind(aKind)) {
    case RootKind::Id:
      JS::TracePropertyKeyEdge(aTrc, static_cast<uintptr_t*>(aThing), aName);
      return;
    case RootKind::Value:
      JS::TraceHeapEdge(aTrc, static_cast<JS::Value*>(aThing), aName);
      return;
    case RootKind::Traceable:
      static_cast<TraceableRoot*>(aThing)->trace(aTrc, aName);
      return;
    default:
      (void)TraceEdgeOfKind(aTrc, static_cast<gc::Cell**>(aThing), kRootTraceKinds[aKind], aName);
      return;
  }
}

}  // namespace

RootLists::RootLists() = default;
RootLists::~RootLists() = default;

RootLists& RuntimeRoots(JSRuntime* aRuntime) { return aRuntime->gc->roots; }

// Links at the tail, so a walk from the sentinel's next() meets elements in registration order. In
// an empty list aSentinel->mPrev is the sentinel itself, and both its links end up at this
// element.
void PersistentRootedBase::insertBefore(PersistentRootedBase* aSentinel) {
  PersistentRootedBase* listElem = this;
  // Relinking a listed element would leave its old neighbours pointing at it.
  HLV_RELEASE_ASSERT(!listElem->isInList());
  mNext = aSentinel;
  mPrev = aSentinel->mPrev;
  mPrev->mNext = this;
  aSentinel->mPrev = this;
}

void RegisterPersistentRoot(JSRuntime* aRuntime, RootKind aKind, PersistentRootedBase* aElement) {
  if (size_t(aKind) >= kRootKindCount) {
    halvane::detail::InvalidArrayIndex_CRASH(size_t(aKind), kRootKindCount);
  }
  aElement->insertBefore(&RuntimeRoots(aRuntime).persistent[size_t(aKind)]);
}

void TraceRuntimeRoots(Tracer* aTrc, JSRuntime* aRuntime) {
  RootLists& roots = RuntimeRoots(aRuntime);
  for (size_t k = 0; k < kRootKindCount; ++k) {
    for (StackRoot* r = roots.stack[k]; r; r = r->previous) {
      TraceRoot(aTrc, k, r->thing, kStackRootNames[k]);
    }
  }
  for (size_t k = 0; k < kRootKindCount; ++k) {
    PersistentRootedBase* sentinel = &roots.persistent[k];
    // The sentinel holds no root: it only ends the walk. The link is read after the trace call, so
    // tracing must not unlink r.
    for (PersistentRootedBase* r = sentinel->next(); r != sentinel; r = r->next()) {
      TraceRoot(aTrc, k, k == size_t(RootKind::Traceable) ? static_cast<void*>(r)
                                                           : r->thingAddress(),
                kPersistentRootNames[k]);
    }
  }
  TraceRootedContainers(aTrc, aRuntime);
  for (const RootLists::BlackTracer& t : roots.blackTracers) {
    t.op(aTrc, t.data);
  }
}

void ClearPersistentRoots(JSRuntime* aRuntime) {
  RootLists& roots = RuntimeRoots(aRuntime);
  // Stops before Traceable, whose elements stay linked.
  for (size_t k = 0; k < size_t(RootKind::Traceable); ++k) {
    PersistentRootedBase* sentinel = &roots.persistent[k];
    // Starts again from the sentinel each time, because unlink makes r point to itself and
    // r->next() would no longer lead on.
    while (sentinel->next() != sentinel) {
      PersistentRootedBase* r = sentinel->next();
      r->unlink();
      r->clear();
    }
  }
}

bool AddBlackRootTracer(JSRuntime* aRuntime, void (*aOp)(Tracer*, void*), void* aData) {
  return RuntimeRoots(aRuntime).blackTracers.Append(RootLists::BlackTracer{aOp, aData});
}

void RemoveBlackRootTracer(JSRuntime* aRuntime, void (*aOp)(Tracer*, void*), void* aData) {
  auto& tracers = RuntimeRoots(aRuntime).blackTracers;
  // A pair added twice needs two removals, and an unknown pair changes nothing.
  for (size_t i = 0; i < tracers.Length(); ++i) {
    if (tracers[i].op == aOp && tracers[i].data == aData) {
      tracers.Erase(i);
      return;
    }
  }
}

void SetGrayRootTracer(JSRuntime* aRuntime, bool (*aOp)(Tracer*, gc::SliceBudget&, void*),
                       void* aData) {
  RootLists& roots = RuntimeRoots(aRuntime);
  roots.grayTracer = aOp;
  roots.grayTracerData = aData;
}

}  // namespace js
