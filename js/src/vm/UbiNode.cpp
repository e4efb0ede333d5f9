/*
 * Presents garbage-collected cells as nodes of a heap graph. A node is a cell pointer plus a table
 * of functions, and the table is chosen by the cell's trace kind when the node is built; a hook
 * registered for the runtime may then take over nodes of DOM class objects. Edges come from
 * running a collecting tracer, either over one cell's children when its edges are asked for, or
 * over the runtime's roots when a root list is initialised. The hook table is shared by all
 * runtimes, so a lock guards it.
 */
#include "js/src/vm/UbiNode.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "js/src/gc/Heap.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ExternalStrings.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace JS::ubi {

namespace {

using js::gc::Cell;

Cell* AsCell(void* aPtr) { return static_cast<Cell*>(aPtr); }

// ---- Defaults ----
uint64_t PointerIdentifier(void* aPtr) { return uint64_t(uintptr_t(aPtr)); }
bool AlwaysLive(void*) { return true; }
JS::Zone* NoZone(void*) { return nullptr; }
void* NoCompartment(void*) { return nullptr; }
bool NoAllocationStack(void*) { return false; }
// Pairs with NoAllocationStack: each table that uses this also answers false there, so only a
// caller that skips that question gets here.
StackFrame CrashAllocationStack(void*) {
  HLV_CRASH(
      "Concrete classes that have an allocation stack must override both hasAllocationStack and "
      "allocationStack.");
}
const char16_t* NoDescriptiveTypeName(void*) { return nullptr; }
const char* NoName(void*) { return nullptr; }

// ---- Edges through a tracer ----

// Collects a cell's children as edges; permanent atoms and well-known symbols are left out.
class EdgeCollector : public js::CallbackTracer {
 public:
  EdgeCollector(JSRuntime* aRuntime, EdgeVector* aEdges, bool aWantNames)
      : CallbackTracer(aRuntime), mEdges(aEdges), mWantNames(aWantNames) {}
  void onChild(JS::GCCellPtr aThing, const char* aName) override {
    if (!okay) {
      return;
    }
    Cell* cell = aThing.asCell();
    if (aThing.kind() == TraceKind::String) {
      // Both bits of the mask must be set for a string to be skipped: flags that give 0x0108 under
      // the mask do not match, and that edge is kept.
      if ((reinterpret_cast<JSString*>(cell)->Flags() & 0x8108) == 0x8108) {
        return;
      }
    } else if (aThing.kind() == TraceKind::Symbol) {
      if (reinterpret_cast<JS::Symbol*>(cell)->IsWellKnown()) {
        return;
      }
    }
    char16_t* name = nullptr;
    if (mWantNames) {
      char buffer[1024];
      js::gc::FormatEdgeName(this, aName, buffer, sizeof(buffer));
      size_t length = strlen(buffer);
      // The edge takes ownership of this buffer and releases it with js_free, so it has to come
      // from js_malloc. It holds length + 1 units, and the copy below runs to i == length to
      // include the terminator.
      name = static_cast<char16_t*>(js_malloc((length + 1) * sizeof(char16_t)));
      if (!name) {
        okay = false;
        return;
      }
      for (size_t i = 0; i <= length; ++i) {
        // Widening through unsigned char keeps bytes above 0x7F in range: 0xE9 becomes 0x00E9,
        // where a signed char would sign-extend to 0xFFE9.
        name[i] = char16_t(static_cast<unsigned char>(buffer[i]));
      }
    }
    if (!mEdges->Append(Edge(name, Node(aThing)))) {
      okay = false;  // the edge that failed freed its name
    }
  }
  // Turns false on the first failed allocation and stays so. The callback returns nothing and
  // cannot stop the trace, so later children are merely ignored, and the code that started the
  // trace must read this afterwards.
  bool okay = true;

 private:
  EdgeVector* mEdges;
  bool mWantNames;
};

// Gathers the children eagerly into a heap-allocated range. The result is null when memory runs
// out at any point, including midway: a partly filled range is deleted, so a caller never mistakes
// a truncated edge list for a complete one.
template <TraceKind kKind>
EdgeRange* TracedEdges(void* aPtr, JSContext* aCx, bool aWantNames) {
  auto* range = new (std::nothrow) SimpleEdgeRange();
  if (!range) {
    return nullptr;
  }
  EdgeCollector collector(aCx->runtime(), &range->edges(), aWantNames);
  js::gc::TraceCellChildren(&collector, GCCellPtr(aPtr, kKind));
  // Runs after the trace, once no more edges will be appended to the range's vector.
  range->settle();
  if (!collector.okay) {
    delete range;
    return nullptr;
  }
  return range;
}

// ---- Per kind ----

size_t CellSize(void* aPtr) {
  js::gc::Cell* cell = AsCell(aPtr);
  // A young cell has no arena: it is measured as the tenured copy it would become.
  if (js::gc::IsInsideNursery(cell)) {
    if (cell->getTraceKind() != TraceKind::Object) return 16;  // a getter-setter pair
    return js::gc::ThingSize(
        js::gc::GetObjectModelHooks().tenureKind(static_cast<JSObject*>(aPtr)));
  }
  return js::gc::ThingSize(cell->arena()->allocKind);
}
size_t CellSizeOnly(void* aPtr, MallocSizeOf) { return CellSize(aPtr); }
JS::Zone* CellZone(void* aPtr) { return AsCell(aPtr)->zone(); }

// The cell itself plus the characters it holds outside the cell, as measured by the caller's
// function.
size_t StringSize(void* aPtr, MallocSizeOf aMallocSizeOf) {
  return CellSize(aPtr) + js::StringCharsMallocSize(static_cast<JSString*>(aPtr), aMallocSizeOf);
}
size_t GetterSetterSize(void*, MallocSizeOf) { return 16; }
size_t BigIntSize(void* aPtr, MallocSizeOf) {
  return JS::BigInt::HeapGraphSize(static_cast<const JS::BigInt*>(aPtr));
}

// The cast holds because MakeOps puts this function only in the table for the Object kind.
const char* ObjectClassName(void* aPtr) {
  return js::gc::GetObjectModelHooks().className(static_cast<JSObject*>(aPtr));
}

// The kind is a template argument, so each table gets its own function and the cell is never
// looked at.
template <TraceKind kKind>
CoarseType CoarseOf(void*) {
  switch (kKind) {
    case TraceKind::Object:
      return CoarseType::Object;
    case TraceKind::String:
      return CoarseType::String;
    case TraceKind::JitCode:
    case TraceKind::Script:
    case TraceKind::Scope:
      return CoarseType::Script;
    default:
      return CoarseType::Other;
  }
}

template <TraceKind kKind>
const char16_t* TypeNameOf(void*) {
  switch (kKind) {
    case TraceKind::Object:
      return u"JSObject";
    case TraceKind::BigInt:
      return u"JS::BigInt";
    case TraceKind::String:
      return u"JSString";
    case TraceKind::GetterSetter:
      return u"js::GetterSetter";
    case TraceKind::Symbol:
      return u"JS::Symbol";
    case TraceKind::Shape:
      return u"js::Shape";
    case TraceKind::BaseShape:
      return u"js::BaseShape";
    case TraceKind::JitCode:
      return u"js::jit::JitCode";
    case TraceKind::Script:
      return u"js::BaseScript";
    case TraceKind::Scope:
      return u"js::Scope";
    case TraceKind::RegExpShared:
      return u"js::RegExpShared";
    case TraceKind::PropMap:
      return u"js::PropMap";
    default:
      return nullptr;
  }
}

// The owned memory of the other kinds' out-of-line parts is measured by their families as they
// land; until then a cell counts its own size.
template <TraceKind kKind>
constexpr ConcreteOps MakeOps() {
  // Each choice on kKind is settled at compile time. Realm and compartment share one function,
  // since both slots answer with a null pointer.
  return ConcreteOps{
      .identifier = PointerIdentifier,
      .isLive = AlwaysLive,
      .coarseType = CoarseOf<kKind>,
      .typeName = TypeNameOf<kKind>,
      .size = kKind == TraceKind::String         ? StringSize
              : kKind == TraceKind::GetterSetter ? GetterSetterSize
              : kKind == TraceKind::BigInt       ? BigIntSize
                                                 : CellSizeOnly,
      .edges = TracedEdges<kKind>,
      .zone = CellZone,
      .compartment = NoCompartment,
      .realm = NoCompartment,
      .hasAllocationStack = NoAllocationStack,
      .allocationStack = CrashAllocationStack,
      .descriptiveTypeName = NoDescriptiveTypeName,
      .objectClassName = kKind == TraceKind::Object ? ObjectClassName : NoName,
      .scriptFilename = NoName,
  };
}

// Node's constructor indexes this array with the numeric trace kind, so the entries must stay in
// the order of the TraceKind values. Null fills index 6 to keep the later kinds in place.
constexpr ConcreteOps kKindOps[] = {
    MakeOps<TraceKind::Object>(),       MakeOps<TraceKind::BigInt>(),
    MakeOps<TraceKind::String>(),       MakeOps<TraceKind::GetterSetter>(),
    MakeOps<TraceKind::Symbol>(),       MakeOps<TraceKind::Shape>(),
    MakeOps<TraceKind::Null>(),  // never used: a null kind stops before
    MakeOps<TraceKind::BaseShape>(),    MakeOps<TraceKind::JitCode>(),
    MakeOps<TraceKind::Script>(),       MakeOps<TraceKind::Scope>(),
    MakeOps<TraceKind::RegExpShared>(), MakeOps<TraceKind::PropMap>(),
};
// Checks the count only: two swapped entries would still compile, and cells would then be read
// through another kind's functions.
static_assert(sizeof(kKindOps) / sizeof(kKindOps[0]) == 13, "one table per trace kind");

// ---- The empty node ----
[[noreturn]] void CrashNullNode() { HLV_CRASH("null ubi::Node"); }
// Questions that make sense without a cell get a plain answer, such as identifier 0; type, size,
// edges and zone queries crash. The lambdas spell out their return types because their bodies
// return nothing from which to deduce them.
const ConcreteOps kEmptyOps = {
    .identifier = [](void*) -> uint64_t { return 0; },
    .isLive = AlwaysLive,
    .coarseType = [](void*) -> CoarseType { CrashNullNode(); },
    .typeName = [](void*) -> const char16_t* { CrashNullNode(); },
    .size = [](void*, MallocSizeOf) -> size_t { CrashNullNode(); },
    .edges = [](void*, JSContext*, bool) -> EdgeRange* { CrashNullNode(); },
    .zone = [](void*) -> JS::Zone* { CrashNullNode(); },
    .compartment = [](void*) -> void* { CrashNullNode(); },
    .realm = [](void*) -> void* { CrashNullNode(); },
    .hasAllocationStack = NoAllocationStack,
    .allocationStack = CrashAllocationStack,
    .descriptiveTypeName = NoDescriptiveTypeName,
    .objectClassName = NoName,
    .scriptFilename = NoName,
};

}  // namespace

// There is no default case, so a compiler can warn about an enumerator left out; a value outside
// the enumeration reaches "Unknown".
const char* CoarseTypeToString(CoarseType aType) {
  switch (aType) {
    case CoarseType::Other:
      return "Other";
    case CoarseType::Object:
      return "Object";
    case CoarseType::Script:
      return "Script";
    case CoarseType::String:
      return "String";
    case CoarseType::DOMNode:
      return "DOMNode";
  }
  return "Unknown";
}

namespace {

// While this default is in place Node's constructor never looks up a DOM hook, and every object
// keeps the generic object table.
bool NoObjectModel(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the object model's classes (no object is seen as a DOM object)");
  return false;
}

constinit halvane::Seam<UbiNodeObjectHooks> sObjectSeam({.isDOMClassObject = NoObjectModel});

// The DOM hooks by runtime. Runtimes are few; each sets and reads its own entry on its thread,
// the lock keeps the table whole while other runtimes change theirs.
struct DOMHookEntry {
  // The key: the setter overwrites an existing entry, so a runtime has at most one.
  JSRuntime* runtime;
  // Never null, because setting a null hook removes the entry instead.
  ConstructUbiNodeForDOMObject hook;
};
halvane::detail::MutexImpl sDOMHookLock;
js::EngineVector<DOMHookEntry, 4, js::SystemAllocPolicy> sDOMHooks;

// Returns the hook by value, or null if the runtime has none. The lock is released on return, so
// the hook later runs without it and may itself change the registration without deadlocking.
ConstructUbiNodeForDOMObject DOMHookFor(JSRuntime* aRuntime) {
  halvane::detail::MutexAutoLock lock(sDOMHookLock);
  for (const DOMHookEntry& entry : sDOMHooks) {
    if (entry.runtime == aRuntime) return entry.hook;
  }
  return nullptr;
}

}  // namespace

halvane::Seam<UbiNodeObjectHooks>& UbiNodeObjectSeam() { return sObjectSeam; }
const UbiNodeObjectHooks& GetUbiNodeObjectHooks() { return sObjectSeam.Get(); }

void SetConstructUbiNodeForDOMObjectCallback(JSContext* aCx, ConstructUbiNodeForDOMObject aHook) {
  JSRuntime* rt = aCx->runtime();
  halvane::detail::MutexAutoLock lock(sDOMHookLock);
  for (size_t i = 0; i < sDOMHooks.Length(); ++i) {
    if (sDOMHooks[i].runtime != rt) continue;
    if (aHook) {
      sDOMHooks[i].hook = aHook;
    } else {
      // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C, B.
      // When the match is already last, it is assigned to itself and popped.
      sDOMHooks[i] = sDOMHooks.Back();
      sDOMHooks.PopBack();
    }
    return;
  }
  // Reached only when the runtime has no entry yet; a null hook then has nothing to remove. The
  // function returns nothing, so a failed append cannot be reported and ends the process.
  if (aHook && !sDOMHooks.Append(DOMHookEntry{rt, aHook})) {
    js::CrashOnUnhandlableOOM("SetConstructUbiNodeForDOMObjectCallback");
  }
}

Node::Node() : mOps(&kEmptyOps), mPtr(nullptr) {}

Node::Node(GCCellPtr aThing) {
  size_t kind = size_t(aThing.kind());
  // Must come before the table lookup. The Null kind needs its own test because it lies within the
  // array's bounds.
  if (kind >= js::gc::kTraceKindCount || kind == size_t(TraceKind::Null)) {
    HLV_CRASH("Invalid trace kind in MapGCThingTyped for GCCellPtr.");
  }
  mOps = &kKindOps[kind];
  mPtr = aThing.asCell();
  // Objects of DOM classes get the embedding's own node when it gave a hook.
  if (kind == size_t(TraceKind::Object) && mPtr) {
    auto* object = static_cast<JSObject*>(mPtr);
    if (GetUbiNodeObjectHooks().isDOMClassObject(object)) {
      // The constructor is given no context, so the runtime is read from the header of the chunk
      // that holds the cell.
      JSRuntime* rt = static_cast<const js::gc::Cell*>(mPtr)->chunk()->header.runtime;
      // The node is already complete here, so without a hook the object keeps the generic table.
      // With one, the hook receives this node and can overwrite it.
      if (ConstructUbiNodeForDOMObject hook = DOMHookFor(rt)) hook(this, object);
    }
  }
}

Node Node::FromValue(const JS::Value& aValue) {
  switch (aValue.TagBits()) {
    case JS::Value::String:
      return Node(GCCellPtr(aValue.ToString(), TraceKind::String));
    case JS::Value::SymbolTag:
      return Node(GCCellPtr(aValue.ToSymbol(), TraceKind::Symbol));
    case JS::Value::BigInt:
      return Node(GCCellPtr(aValue.ToPrivateGCThing(), TraceKind::BigInt));
    case JS::Value::Object:
      return Node(GCCellPtr(aValue.ToObjectOrNull(), TraceKind::Object));
    case JS::Value::PrivateGCThing:
      // The value's tag does not tell which kind of cell this is, so the kind is left for
      // GCCellPtr to find from the cell itself.
      return Node(GCCellPtr(static_cast<const Cell*>(aValue.ToPrivateGCThing())));
    default:
      // Values that refer to no cell, such as numbers and booleans, become the empty node.
      return Node();
  }
}

Edge& Edge::operator=(Edge&& aOther) noexcept {
  // Without this test a self-move would free the name and then null it, losing the label.
  if (this != &aOther) {
    js_free(name);
    name = aOther.name;
    referent = aOther.referent;
    // Ownership has moved; leaving the pointer in the source would make its destructor free the
    // same name again.
    aOther.name = nullptr;
  }
  return *this;
}

Edge::~Edge() { js_free(name); }

const ConcreteOps RootList::kOps = {
    .identifier = PointerIdentifier,
    .isLive = AlwaysLive,
    .coarseType = [](void*) { return CoarseType::Other; },
    .typeName = [](void*) -> const char16_t* { return u"JS::ubi::RootList"; },
    .size = [](void*, MallocSizeOf) -> size_t { return 1; },
    .edges = [](void* aPtr, JSContext*, bool) -> EdgeRange* {
      // The edges were gathered earlier by init and addRoot, so the context and the request for
      // names are ignored here; whether traced roots have names was decided by mWantNames. Null if
      // the allocation fails.
      return new (std::nothrow) PreComputedEdgeRange(static_cast<RootList*>(aPtr)->mEdges);
    },
    .zone = NoZone,
    .compartment = NoCompartment,
    .realm = NoCompartment,
    .hasAllocationStack = NoAllocationStack,
    .allocationStack = CrashAllocationStack,
    .descriptiveTypeName = NoDescriptiveTypeName,
    .objectClassName = NoName,
    .scriptFilename = NoName,
};

// Unlike TracedEdges, a failure leaves the edges collected so far in mEdges, so the result must be
// checked before the list is used as the full set of roots.
bool RootList::init() {
  EdgeCollector collector(mCx->runtime(), &mEdges, mWantNames);
  js::TraceRuntimeRoots(&collector, mCx->runtime());
  mInited = collector.okay;
  return mInited;
}

// Copies the name, so the caller keeps its own string; a null name gives an unnamed edge. Returns
// false when the copy or the append runs out of memory.
bool RootList::addRoot(const Node& aNode, const char16_t* aName) {
  char16_t* name = nullptr;
  if (aName) {
    size_t length = 0;
    while (aName[length]) {
      ++length;
    }
    name = static_cast<char16_t*>(js_malloc((length + 1) * sizeof(char16_t)));
    if (!name) {
      return false;
    }
    memcpy(name, aName, (length + 1) * sizeof(char16_t));
  }
  return mEdges.Append(Edge(name, aNode));
}

}  // namespace JS::ubi
