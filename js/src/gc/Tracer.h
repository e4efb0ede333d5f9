// The one interface through which every traversal of the heap walks it: trace kinds, JS::GCCellPtr
// (a cell with its kind in the low 3 bits), the tracer record with its table of edge handlers in
// a fixed order, the edge entry points that find a referent's kind, call its handler and write a
// moved referent back, and the dispatch over the children of one cell.
//
// Handlers answer true to keep an edge (having possibly replaced the pointer with the thing's new
// address) and false when the referent is dead; the entry points then clear the edge. Tracers run
// on whatever thread drives them; the entry points keep no state.
#ifndef JS_SRC_GC_TRACER_H_
#define JS_SRC_GC_TRACER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/GCTables.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/Value.h"
#include "js/src/gc/ObjectModelHooks.h"

class JSObject;
class JSString;
struct JSRuntime;

namespace JS {

// A cell pointer with its trace kind: kinds 0 to 6 in the low 3 bits, 7 for "read it from the
// arena". The null pointer is the word 6.
class GCCellPtr {
 public:
  static constexpr uintptr_t kOutOfLineKind = 7;
  GCCellPtr() : mPtr(uintptr_t(TraceKind::Null)) {}
  GCCellPtr(const void* aCell, TraceKind aKind) : mPtr(Encode(aCell, aKind)) {}
  explicit GCCellPtr(const js::gc::Cell* aTenuredCell)
      : mPtr(Encode(aTenuredCell, aTenuredCell->getTraceKind())) {}
  static GCCellPtr FromRawBits(uintptr_t aBits) {
    GCCellPtr p;
    p.mPtr = aBits;
    return p;
  }

  explicit operator bool() const { return mPtr >= 8; }
  TraceKind kind() const {
    uintptr_t low = mPtr & 7;
    if (low == kOutOfLineKind) return asCell()->getTraceKind();
    return TraceKind(low);
  }
  js::gc::Cell* asCell() const { return reinterpret_cast<js::gc::Cell*>(mPtr & ~uintptr_t(7)); }
  uintptr_t unsafeAsInteger() const { return mPtr; }
  bool operator==(const GCCellPtr& aOther) const { return mPtr == aOther.mPtr; }
  bool operator!=(const GCCellPtr& aOther) const { return mPtr != aOther.mPtr; }

  static uintptr_t Encode(const void* aCell, TraceKind aKind) {
    uintptr_t kind = uintptr_t(aKind) < kOutOfLineKind ? uintptr_t(aKind) : kOutOfLineKind;
    return reinterpret_cast<uintptr_t>(aCell) | kind;
  }

 private:
  uintptr_t mPtr;
};

}  // namespace JS

namespace js {

class Tracer;

// One handler per non-null trace kind, in the order of the handler table.
using EdgeHandler = bool (*)(Tracer* aTrc, gc::Cell** aThingp, const char* aName);
struct TracerHandlers {
  EdgeHandler visitBaseShapeEdge;
  EdgeHandler visitJitCodeEdge;
  EdgeHandler visitScopeEdge;
  EdgeHandler visitObjectEdge;
  EdgeHandler visitScriptEdge;
  EdgeHandler visitShapeEdge;
  EdgeHandler visitStringEdge;
  EdgeHandler visitSymbolEdge;
  EdgeHandler visitBigIntEdge;
  EdgeHandler visitRegExpSharedEdge;
  EdgeHandler visitGetterSetterEdge;
  EdgeHandler visitPropMapEdge;

  EdgeHandler at(size_t aPosition) const { return (&visitBaseShapeEdge)[aPosition]; }
};
static_assert(sizeof(TracerHandlers) == 12 * sizeof(EdgeHandler), "twelve handlers, in order");

enum class TracerKind : uint8_t {
  Marking = 0,
  Callback = 1,
  Moving = 2,
  Sweeping = 5,
  GrayUnmarking = 8,
};

// Formats an edge name in place of the plain name and index (a tracer's name functor).
class EdgeNameFunctor {
 public:
  virtual void format(char* aBuffer, size_t aSize) = 0;
  virtual ~EdgeNameFunctor() = default;
};

// The base record of every tracer.
class Tracer {
 public:
  Tracer(const TracerHandlers* aHandlers, JSRuntime* aRuntime, TracerKind aKind,
         uint8_t aOption0 = 0, uint8_t aOption1 = 0)
      : handlers(aHandlers), runtime(aRuntime), kind(aKind), option0(aOption0),
        option1(aOption1) {}

  bool isMarkingTracer() const { return kind == TracerKind::Marking; }
  // Calls the handler of aKind; false when the referent is dead.
  bool dispatch(JS::TraceKind aKind, gc::Cell** aThingp, const char* aName) const {
    size_t k = size_t(aKind);
    if (aKind == JS::TraceKind::Null || k >= gc::kTraceKindCount) [[unlikely]] {
      CrashOnInvalidKind();
    }
    return handlers->at(gc::kHandlerPositions[k])(const_cast<Tracer*>(this), aThingp, aName);
  }
  [[noreturn]] static void CrashOnInvalidKind();

  const TracerHandlers* handlers;
  JSRuntime* runtime;
  int64_t contextIndex = -1;
  EdgeNameFunctor* contextFunctor = nullptr;
  TracerKind kind;
  uint8_t option0;
  uint8_t option1;
};

// Sets the edge-name index of a tracer for a scope (elements of an array of edges).
class AutoTracingIndex {
 public:
  AutoTracingIndex(Tracer* aTrc, size_t aIndex) : mTrc(aTrc) { mTrc->contextIndex = int64_t(aIndex); }
  ~AutoTracingIndex() { mTrc->contextIndex = -1; }
  void operator++() { ++mTrc->contextIndex; }

 private:
  Tracer* mTrc;
};

// A tracer whose edges all go to one virtual operation: heap analysis, tests, memory tools.
class CallbackTracer : public Tracer {
 public:
  explicit CallbackTracer(JSRuntime* aRuntime, TracerKind aKind = TracerKind::Callback);
  virtual ~CallbackTracer() = default;
  // The edge aThingp of aKind; may store a new address. False reports the referent dead.
  virtual bool onEdge(gc::Cell** aThingp, JS::TraceKind aKind, const char* aName);
  // The common case: see every child, move nothing.
  virtual void onChild(JS::GCCellPtr aThing, const char* aName) {
    (void)aThing;
    (void)aName;
  }
};

namespace gc {

// The kind of any cell (tenured cells: their arena's allocation kind).
inline JS::TraceKind GetCellTraceKind(const Cell* aCell) { return aCell->getTraceKind(); }

// "%s[%zu]" with the tracer's index, or the name alone; truncated, always terminated. A name
// functor of the tracer formats instead when there is one.
void FormatEdgeName(Tracer* aTrc, const char* aName, char* aBuffer, size_t aSize);

// The children of one cell, by kind.
void TraceCellChildren(Tracer* aTrc, JS::GCCellPtr aThing);
void TraceScopeDataNames(Cell* aScope, Tracer* aTrc);
void TracePropMapChildren(Cell* aMap, Tracer* aTrc);

// A short text for a GC thing (heap dumps, cycle-collector graphs); always terminated.
void DescribeGCThing(char* aBuffer, size_t aSize, JS::GCCellPtr aThing, bool aDetails);

}  // namespace gc

// ---- Edge entry points ---------------------------------------------------------------------------

bool CallbackTracerOnEdge(Tracer* aTrc, JSObject** aEdge, const char* aName);
bool CallbackTracerOnStringEdge(Tracer* aTrc, JSString** aEdge, const char* aName);
void TraceCellEdge(Tracer* aTrc, gc::Cell** aEdge, const char* aName);
gc::Cell* TraceCellEdgeOfKind(Tracer* aTrc, gc::Cell* aCell, JS::TraceKind aKind,
                              const char* aName);
void TraceAnyCellEdge(Tracer* aTrc, gc::Cell** aEdge, const char* aName);
bool TraceValueEdgeChecked(Tracer* aTrc, JS::Value* aEdge, const char* aName);
bool TracePropertyKeyEdgeChecked(Tracer* aTrc, uintptr_t* aKey, const char* aName);
bool TraceAnyRefEdgeChecked(Tracer* aTrc, uintptr_t* aEdge, const char* aName);
inline void TraceAnyRefEdge(Tracer* aTrc, uintptr_t* aEdge, const char* aName) {
  (void)TraceAnyRefEdgeChecked(aTrc, aEdge, aName);
}
bool TraceTaggedProtoEdge(Tracer* aTrc, uintptr_t* aEdge, const char* aName);

// A typed edge of a known kind; a dead referent clears it.
template <typename T>
inline bool TraceEdgeOfKind(Tracer* aTrc, T** aEdge, JS::TraceKind aKind, const char* aName) {
  if (!*aEdge) return true;
  auto** cellp = reinterpret_cast<gc::Cell**>(aEdge);
  if (!aTrc->dispatch(aKind, cellp, aName)) {
    *aEdge = nullptr;
    return false;
  }
  return true;
}

}  // namespace js

namespace JS {
void TraceHeapEdge(js::Tracer* aTrc, Value* aEdge, const char* aName);
void TracePropertyKeyEdge(js::Tracer* aTrc, uintptr_t* aKey, const char* aName);
void TraceGCCellPtrEdge(js::Tracer* aTrc, GCCellPtr* aEdge, const char* aName);
}  // namespace JS

#endif  // JS_SRC_GC_TRACER_H_
