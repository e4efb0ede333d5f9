/*
 * Shows the edges between garbage-collected cells to a tracer and writes back what the tracer made
 * of them. The edge functions decode a word (value, property key, tagged reference, cell pointer)
 * into a cell and its trace kind, dispatch these through the tracer's handler table and encode the
 * result again with the old tag. TraceCellChildren builds on that path: it switches on a cell's
 * kind and visits the words that hold edges, while objects and scripts go through the
 * ObjectModelHooks seam. DescribeGCThing uses the same cell layouts to render a cell as text in a
 * caller's buffer.
 */
#include "js/src/gc/Tracer.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace js {

namespace gc {

namespace {

void NoObjectTrace(Tracer*, JSObject*) { HLV_NOTE_MISSING_NEIGHBOUR("the object model (tracing)"); }
const char* NoObjectClassName(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the object model (class names)");
  return "Object";
}
// Without the object model no object can be in the nursery; the promotion refuses the kind.
AllocKind NoObjectTenureKind(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the object model (tenure kinds)");
  return AllocKind::Limit;
}
// Without the object model an object keeps nothing in nursery memory.
size_t NoObjectMoved(JSObject*, JSObject*) { return 0; }

void NoScriptTrace(Tracer*, Cell*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the script model (tracing scripts)");
}

// Without an object model the marker traces every object whole.
bool NoSlotLayout(JSObject*, ObjectSlotLayout*) { return false; }
void NoClassChildren(Tracer*, JSObject*) {}

// constinit forces constant initialization, so these default hooks are in place before any dynamic
// initializer runs and could ask for them.
constinit halvane::Seam<ObjectModelHooks> sObjectModelSeam({
    .traceChildren = NoObjectTrace,
    .className = NoObjectClassName,
    .tenureKind = NoObjectTenureKind,
    .objectMoved = NoObjectMoved,
    .traceScript = NoScriptTrace,
    .slotLayout = NoSlotLayout,
    .traceClassChildren = NoClassChildren,
});

// Cells are read here as arrays of machine words, and the word indexes used below are the cell
// layouts themselves: a change to a cell's fields has to be repeated in its tracing function.
uintptr_t* Words(Cell* aCell) { return reinterpret_cast<uintptr_t*>(aCell); }
// Keeps the low 32 bits of word 0 and drops the upper half.
uint32_t FlagsWord(Cell* aCell) { return uint32_t(Words(aCell)[0]); }

}  // namespace

halvane::Seam<ObjectModelHooks>& ObjectModelSeam() { return sObjectModelSeam; }

}  // namespace gc

// ---- The tracer record ---------------------------------------------------------------------------

void Tracer::CrashOnInvalidKind() { HLV_CRASH("Invalid trace kind in MapGCThingTyped."); }

namespace {

template <JS::TraceKind Kind>
bool ForwardToCallback(Tracer* aTrc, gc::Cell** aThingp, const char* aName) {
  // The downcast holds because this function is reached through kCallbackHandlers, which the
  // CallbackTracer constructor installs.
  return static_cast<CallbackTracer*>(aTrc)->onEdge(aThingp, Kind, aName);
}

// The entries are matched to the fields of TracerHandlers by position. They all have the same
// function type, so two swapped entries would still compile and would report cells under the wrong
// kind.
constexpr TracerHandlers kCallbackHandlers = {
    ForwardToCallback<JS::TraceKind::BaseShape>, ForwardToCallback<JS::TraceKind::JitCode>,
    ForwardToCallback<JS::TraceKind::Scope>,     ForwardToCallback<JS::TraceKind::Object>,
    ForwardToCallback<JS::TraceKind::Script>,    ForwardToCallback<JS::TraceKind::Shape>,
    ForwardToCallback<JS::TraceKind::String>,    ForwardToCallback<JS::TraceKind::Symbol>,
    ForwardToCallback<JS::TraceKind::BigInt>,    ForwardToCallback<JS::TraceKind::RegExpShared>,
    ForwardToCallback<JS::TraceKind::GetterSetter>, ForwardToCallback<JS::TraceKind::PropMap>,
};

}  // namespace

CallbackTracer::CallbackTracer(JSRuntime* aRuntime, TracerKind aKind)
    : Tracer(&kCallbackHandlers, aRuntime, aKind) {}

bool CallbackTracer::onEdge(gc::Cell** aThingp, JS::TraceKind aKind, const char* aName) {
  // onChild gets the cell and its kind packed by value, so a callback reached this way cannot
  // rewrite the edge. The true returned below keeps the edge as it is.
  onChild(JS::GCCellPtr(*aThingp, aKind), aName);
  return true;
}

// ---- Edge entry points ---------------------------------------------------------------------------

bool CallbackTracerOnEdge(Tracer* aTrc, JSObject** aEdge, const char* aName) {
  return aTrc->handlers->visitObjectEdge(aTrc, reinterpret_cast<gc::Cell**>(aEdge), aName);
}

bool CallbackTracerOnStringEdge(Tracer* aTrc, JSString** aEdge, const char* aName) {
  return aTrc->handlers->visitStringEdge(aTrc, reinterpret_cast<gc::Cell**>(aEdge), aName);
}

gc::Cell* TraceCellEdgeOfKind(Tracer* aTrc, gc::Cell* aCell, JS::TraceKind aKind,
                              const char* aName) {
  // The tracer works on a local copy. The caller's slot stays untouched, and the caller decides
  // whether to store the returned address, as TraceCellEdge does.
  gc::Cell* cell = aCell;
  (void)aTrc->dispatch(aKind, &cell, aName);  // the caller keeps the edge either way
  return cell;
}

void TraceCellEdge(Tracer* aTrc, gc::Cell** aEdge, const char* aName) {
  // A null edge has to leave here, because the kind is looked up from the cell itself.
  if (!*aEdge) {
    return;
  }
  gc::Cell* moved = TraceCellEdgeOfKind(aTrc, *aEdge, gc::GetCellTraceKind(*aEdge), aName);
  // The edge is written only when the cell has a new address, so tracing an edge that did not
  // change leaves its memory unwritten.
  if (moved != *aEdge) {
    *aEdge = moved;
  }
}

void TraceAnyCellEdge(Tracer* aTrc, gc::Cell** aEdge, const char* aName) {
  TraceCellEdge(aTrc, aEdge, aName);
}

namespace {

// A GC-thing value through its handler; the value is written back boxed with its tag, or becomes
// undefined when the thing is dead.
bool TraceValue(Tracer* aTrc, JS::Value* aEdge, const char* aName) {
  JS::Value v = *aEdge;
  // Doubles go first: the tag and payload split below has a meaning only for values that are not
  // doubles.
  if (v.IsDouble()) {
    return true;
  }
  uint64_t tag = v.TagBits();
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(v.AsRawBits() & JS::Value::kPayloadMask);
  JS::TraceKind kind;
  switch (tag) {
    case JS::Value::Int32:
    case JS::Value::Boolean:
    case JS::Value::Undefined:
    case JS::Value::Null:
    case JS::Value::Magic:
      return true;
    case JS::Value::String:
      kind = JS::TraceKind::String;
      break;
    case JS::Value::SymbolTag:
      kind = JS::TraceKind::Symbol;
      break;
    case JS::Value::BigInt:
      kind = JS::TraceKind::BigInt;
      break;
    case JS::Value::Object:
      kind = JS::TraceKind::Object;
      // An object tag with a zero payload refers to no cell, so the value is left as it stands and
      // counts as alive.
      if (!cell) {
        return true;
      }
      break;
    case JS::Value::PrivateGCThing:
      // This tag does not say what kind of cell it refers to, so the kind is read from the cell,
      // and checked before it is used to pick a handler.
      kind = gc::GetCellTraceKind(cell);
      if (kind == JS::TraceKind::Null || size_t(kind) >= gc::kTraceKindCount) {
        HLV_CRASH("Invalid trace kind in MapGCThingTyped for GCCellPtr.");
      }
      break;
    default:
      CrashOnIllegalValueType(aEdge);
  }
  if (!aTrc->dispatch(kind, &cell, aName)) {
    *aEdge = JS::UndefinedValue();
    return false;
  }
  // The old tag is put back around the possibly new address; a PrivateGCThing thus stays one,
  // whatever kind of cell it holds.
  JS::Value result = JS::Value::Tagged(JS::Value::Tag(tag), uint64_t(uintptr_t(cell)));
  // If the handler left a null cell but reported success, the value becomes a proper null instead
  // of an object tag with an empty payload.
  if (tag == JS::Value::Object && !cell) {
    result = JS::NullValue();
  }
  if (result != *aEdge) {
    *aEdge = result;
  }
  return true;
}

}  // namespace

// A false result tells the caller that the thing died and that the value now reads undefined, so
// an entry that depends on it can be dropped.
bool TraceValueEdgeChecked(Tracer* aTrc, JS::Value* aEdge, const char* aName) {
  return TraceValue(aTrc, aEdge, aName);
}

bool TracePropertyKeyEdgeChecked(Tracer* aTrc, uintptr_t* aKey, const char* aName) {
  uintptr_t key = *aKey;
  // The low three bits are the key's tag, which works because cells are at least 8-byte aligned.
  // Tag 0 on a nonzero word is a string and tag 4 a symbol; any other key, the void key 2 among
  // them, holds no cell. For example, 0x1004 is the symbol at 0x1000, and if that cell moves to
  // 0x2000 the key becomes 0x2004.
  uintptr_t tag = key & 7;
  JS::TraceKind kind;
  if (tag == 0 && key) {
    kind = JS::TraceKind::String;
  } else if (tag == 4) {
    kind = JS::TraceKind::Symbol;
  } else {
    return true;
  }
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(key & ~uintptr_t(7));
  if (!aTrc->dispatch(kind, &cell, aName)) {
    *aKey = 2;  // the void key
    return false;
  }
  *aKey = reinterpret_cast<uintptr_t>(cell) | tag;
  return true;
}

bool TraceAnyRefEdgeChecked(Tracer* aTrc, uintptr_t* aEdge, const char* aName) {
  uintptr_t word = *aEdge;
  // Zero and odd words hold no cell. What passes has bit 0 clear, so the two-bit tag can only be 0
  // (object) or 2 (string): 0x1002 is the string at 0x1000.
  if (!word || (word & 1)) {
    return true;
  }
  uintptr_t tag = word & 3;
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(word & ~uintptr_t(3));
  JS::TraceKind kind = tag == 2 ? JS::TraceKind::String : JS::TraceKind::Object;
  if (!aTrc->dispatch(kind, &cell, aName)) {
    *aEdge = 0;
    return false;
  }
  *aEdge = reinterpret_cast<uintptr_t>(cell) | tag;
  return true;
}

bool TraceTaggedProtoEdge(Tracer* aTrc, uintptr_t* aEdge, const char* aName) {
  // The words 0 and 1 are prototype values without a cell behind them. Anything larger is used as
  // a plain object address, with no tag to strip or restore.
  if (*aEdge <= 1) {
    return true;
  }
  gc::Cell* cell = reinterpret_cast<gc::Cell*>(*aEdge);
  if (!aTrc->handlers->visitObjectEdge(aTrc, &cell, aName)) {
    *aEdge = 0;
    return false;
  }
  *aEdge = reinterpret_cast<uintptr_t>(cell);
  return true;
}

// ---- Children of cells ---------------------------------------------------------------------------

namespace gc {

void FormatEdgeName(Tracer* aTrc, const char* aName, char* aBuffer, size_t aSize) {
  if (!aSize) {
    return;
  }
  // The functor wins over the index, and an index of -1 means that there is none. With the name
  // "slot" and index 3 the result is "slot[3]", cut to the buffer if it is too small.
  if (aTrc->contextFunctor) {
    aTrc->contextFunctor->format(aBuffer, aSize);
  } else if (aTrc->contextIndex != -1) {
    snprintf(aBuffer, aSize, "%s[%zu]", aName, size_t(aTrc->contextIndex));
  } else {
    snprintf(aBuffer, aSize, "%s", aName);
  }
}

namespace {

constexpr uint32_t kStringLinearBit = 0x10;
constexpr uint32_t kStringDependentBit = 0x20;

// Word 2 has two meanings: the base of a dependent string, or the right child of a rope, which is
// a string with neither bit set. Other linear strings have no edge to another string, and their
// words must not be taken for cells.
void TraceStringChildren(Tracer* aTrc, Cell* aString) {
  uint32_t flags = FlagsWord(aString);
  auto** words = reinterpret_cast<JSString**>(aString);
  if (flags & kStringDependentBit) {
    (void)TraceEdgeOfKind(aTrc, &words[2], JS::TraceKind::String, "base");
  } else if (!(flags & kStringLinearBit)) {
    (void)TraceEdgeOfKind(aTrc, &words[1], JS::TraceKind::String, "left child");
    (void)TraceEdgeOfKind(aTrc, &words[2], JS::TraceKind::String, "right child");
  }
}

void TraceSymbolChildren(Tracer* aTrc, Cell* aSymbol) {
  // Word 0 of a symbol of the atoms zone is its description; of a zone-local handle, the shared
  // symbol.
  auto** words = reinterpret_cast<Cell**>(aSymbol);
  // Both cases read word 0, but the kind selects the handler, so the zone has to be tested before
  // the edge is traced.
  if (aSymbol->zone()->IsAtomsZone()) {
    (void)TraceEdgeOfKind(aTrc, &words[0], JS::TraceKind::String, "symbol description");
  } else {
    (void)TraceEdgeOfKind(aTrc, &words[0], JS::TraceKind::Symbol, "shared symbol");
  }
}

void TraceGetterSetterChildren(Tracer* aTrc, Cell* aCell) {
  auto** words = reinterpret_cast<Cell**>(aCell);
  (void)TraceEdgeOfKind(aTrc, &words[0], JS::TraceKind::Object, "gettersetter_getter");
  (void)TraceEdgeOfKind(aTrc, &words[1], JS::TraceKind::Object, "gettersetter_setter");
}

constexpr uint32_t kShapeNativeBit = 0x10;

void TraceShapeChildren(Tracer* aTrc, Cell* aShape) {
  auto** words = reinterpret_cast<Cell**>(aShape);
  (void)TraceEdgeOfKind(aTrc, &words[0], JS::TraceKind::BaseShape, "base");
  // The flags are the low half of word 1. Word 3 is treated as a property map only when the native
  // bit is set; for other shapes it is not looked at.
  if (uint32_t(Words(aShape)[1]) & kShapeNativeBit) {
    (void)TraceEdgeOfKind(aTrc, &words[3], JS::TraceKind::PropMap, "propertymap");
  }
}

void TraceBaseShapeChildren(Tracer* aTrc, Cell* aBaseShape) {
  // The realm's global is the realm model's to report once realms hold one.
  (void)TraceTaggedProtoEdge(aTrc, &Words(aBaseShape)[2], "baseshape_proto");
}

// Scope kinds: name, leading edge (word and name) and first name word of the scope data.
struct ScopeKindInfo {
  const char* name;
  // Index of the word in the scope data that holds an object edge ahead of the names; -1 when the
  // kind has none.
  int leadingWord;
  const char* leadingName;
  int firstNameWord;  // -1: nothing traced
};
// Indexed by the kind byte of a scope, so the order of the rows is fixed and a new kind needs its
// row at the matching place. Row 0, "function", has an object in data word 2 and names from word 3
// on; row 9, "with", has nothing to trace.
constexpr ScopeKindInfo kScopeKinds[] = {
    {"function", 2, "scope canonical function", 3},
    {"function body var", -1, nullptr, 1},
    {"lexical", -1, nullptr, 2},
    {"catch", -1, nullptr, 2},
    {"catch", -1, nullptr, 2},
    {"named lambda", -1, nullptr, 2},
    {"strict named lambda", -1, nullptr, 2},
    {"function lexical", -1, nullptr, 2},
    {"class body", -1, nullptr, 2},
    {"with", -1, nullptr, -1},
    {"eval", -1, nullptr, 1},
    {"strict eval", -1, nullptr, 1},
    {"global", -1, nullptr, 2},
    {"non-syntactic", -1, nullptr, 2},
    {"module", 3, "scope module", 4},
    {"wasm instance", 2, "wasm instance", 3},
    {"wasm function", -1, nullptr, 1},
};

const char* ScopeKindName(uint8_t aKind) {
  // This check also guards TraceScopeDataNames, which calls the function for the crash alone and
  // then indexes the table itself.
  if (aKind >= sizeof(kScopeKinds) / sizeof(kScopeKinds[0])) {
    HLV_CRASH("Bad ScopeKind");
  }
  return kScopeKinds[aKind].name;
}

void TraceScopeChildren(Tracer* aTrc, Cell* aScope) {
  auto** words = reinterpret_cast<Cell**>(aScope);
  (void)TraceEdgeOfKind(aTrc, &words[2], JS::TraceKind::Shape, "scope env shape");
  (void)TraceEdgeOfKind(aTrc, &words[3], JS::TraceKind::Scope, "scope enclosing");
  // The data block itself is a buffer of the buffer allocator, which reports it when it lands.
  TraceScopeDataNames(aScope, aTrc);
}

}  // namespace

void TraceScopeDataNames(Cell* aScope, Tracer* aTrc) {
  // Word 0 of the scope points to its data block and the low byte of word 1 is its kind. The block
  // may be absent, in which case there is nothing to trace.
  auto* data = reinterpret_cast<uintptr_t*>(Words(aScope)[0]);
  uint8_t kind = uint8_t(Words(aScope)[1]);
  (void)ScopeKindName(kind);
  const ScopeKindInfo& info = kScopeKinds[kind];
  if (!data || info.firstNameWord < 0) {
    return;
  }
  if (info.leadingWord >= 0) {
    (void)TraceEdgeOfKind(aTrc, reinterpret_cast<Cell**>(&data[info.leadingWord]),
                          JS::TraceKind::Object, info.leadingName);
  }
  // The low 32 bits of data word 0 count the names, which lie one after another from
  // firstNameWord. A function scope with a count of 2 has them in words 3 and 4.
  uint32_t count = uint32_t(data[0]);
  for (uint32_t i = 0; i < count; ++i) {
    uintptr_t& word = data[info.firstNameWord + i];
    // A word of 0 to 3 consists of flag bits alone and names nothing.
    if (word <= 3) {
      continue;
    }
    uintptr_t tag = word & 3;
    Cell* name = reinterpret_cast<Cell*>(word & ~uintptr_t(3));
    if (aTrc->dispatch(JS::TraceKind::String, &name, "scope name")) {
      // The two flag bits are put back with the address: 0x1003 is the name at 0x1000 with flags
      // 3, and becomes 0x2003 if the string moves to 0x2000.
      word = reinterpret_cast<uintptr_t>(name) | tag;
    }
  }
}

namespace {
constexpr uintptr_t kPropMapCompactBit = 1 << 3;
constexpr uintptr_t kPropMapHasPreviousBit = 1 << 4;
constexpr uintptr_t kPropMapDictionaryBit = 1 << 5;
// The same value that TracePropertyKeyEdgeChecked stores for a dead key, so a key cleared by
// tracing reads as an empty slot from then on.
constexpr uintptr_t kPropMapEmptyKey = 2;
}  // namespace

// The map's words are: flags in 0, the eight keys in 1 to 8, the previous map in 9 and the parent
// link in 12 for a compact map or 16 for a full one. The flags decide which of them exist, so each
// is tested before its word is read.
void TracePropMapChildren(Cell* aMap, Tracer* aTrc) {
  uintptr_t* words = Words(aMap);
  uintptr_t flags = words[0];
  if (flags & kPropMapHasPreviousBit) {
    (void)TraceEdgeOfKind(aTrc, reinterpret_cast<Cell**>(&words[9]), JS::TraceKind::PropMap,
                          "propmap_previous");
  }
  if (!(flags & kPropMapDictionaryBit)) {
    uintptr_t& link = words[(flags & kPropMapCompactBit) ? 12 : 16];
    // The low three bits of the link are data of the map's own and not part of the address. With
    // the link 0x2005 the parent is at 0x2000; if it moves to 0x3000 the link becomes 0x3005.
    Cell* parent = reinterpret_cast<Cell*>(link & ~uintptr_t(7));
    if (parent) {
      Cell* copy = parent;
      if (aTrc->dispatch(JS::TraceKind::PropMap, &copy, "propmap_parent") && copy != parent) {
        link = reinterpret_cast<uintptr_t>(copy) | (link & 7);
      }
    }
  }
  // Empty slots are skipped, as the keys need not fill the map.
  for (size_t i = 1; i <= 8; ++i) {
    if (words[i] != kPropMapEmptyKey) {
      (void)TracePropertyKeyEdgeChecked(aTrc, &words[i], "propmap_key");
    }
  }
  // The lookup table is the property-map code's (it clears its cache and reports its maps).
}

void TraceCellChildren(Tracer* aTrc, JS::GCCellPtr aThing) {
  Cell* cell = aThing.asCell();
  switch (aThing.kind()) {
    case JS::TraceKind::Object:
      GetObjectModelHooks().traceChildren(aTrc, reinterpret_cast<JSObject*>(cell));
      return;
    case JS::TraceKind::String:
      TraceStringChildren(aTrc, cell);
      return;
    case JS::TraceKind::Symbol:
      TraceSymbolChildren(aTrc, cell);
      return;
    case JS::TraceKind::GetterSetter:
      TraceGetterSetterChildren(aTrc, cell);
      return;
    case JS::TraceKind::Shape:
      TraceShapeChildren(aTrc, cell);
      return;
    case JS::TraceKind::BaseShape:
      TraceBaseShapeChildren(aTrc, cell);
      return;
    case JS::TraceKind::Scope:
      TraceScopeChildren(aTrc, cell);
      return;
    case JS::TraceKind::PropMap:
      TracePropMapChildren(cell, aTrc);
      return;
    case JS::TraceKind::BigInt:
      // The digits are a buffer of the buffer allocator: no cell edge.
      return;
    case JS::TraceKind::Script:
      gc::GetObjectModelHooks().traceScript(aTrc, cell);
      return;
    case JS::TraceKind::JitCode:
    case JS::TraceKind::RegExpShared:
      // Their traces come with the JIT and the regexp engine.
      HLV_NOTE_MISSING_NEIGHBOUR("the tracing of JIT code and regexp data");
      return;
    // Leaves the switch for the crash below, where a kind outside the enumeration ends up too: a
    // cell to be traced must have a real kind.
    case JS::TraceKind::Null:
      break;
  }
  HLV_CRASH("Invalid trace kind in MapGCThingTyped.");
}

// ---- Descriptions --------------------------------------------------------------------------------

namespace {

// The attribute makes the compiler check the arguments of each call against its format string.
void Append(char*& aCursor, size_t& aRemaining, const char* aFormat, ...)
    __attribute__((format(printf, 3, 4)));
void Append(char*& aCursor, size_t& aRemaining, const char* aFormat, ...) {
  // One byte is kept for the terminator, so with a single byte left nothing more can be added and
  // further calls do nothing.
  if (aRemaining <= 1) {
    return;
  }
  va_list args;
  va_start(args, aFormat);
  int n = vsnprintf(aCursor, aRemaining, aFormat, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  // vsnprintf returns the length the whole text would have had, not what fitted. With 8 bytes left
  // and a text of 10, n is 10 but 7 characters were stored; the cursor advances by 7 and 1 byte
  // remains. Cursor plus remaining thus keeps pointing at the buffer's end.
  size_t wrote = size_t(n) < aRemaining - 1 ? size_t(n) : aRemaining - 1;
  aCursor += wrote;
  aRemaining -= wrote;
}

// Characters as printable ASCII, others as \xNN or \uNNNN, cut to the space left.
void AppendEscaped(char*& aCursor, size_t& aRemaining, const JSString* aString) {
  for (uint32_t i = 0; i < aString->Length() && aRemaining > 1; ++i) {
    char16_t c = aString->CharAt(i);
    // Backslash and quote are escaped as well (\x5C and \x22), so a backslash in the output can
    // only begin an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      Append(aCursor, aRemaining, "%c", char(c));
    } else if (c < 0x100) {
      Append(aCursor, aRemaining, "\\x%02X", unsigned(c));
    } else {
      Append(aCursor, aRemaining, "\\u%04X", unsigned(c));
    }
  }
}

void DescribeString(char*& aCursor, size_t& aRemaining, const JSString* aString) {
  uint32_t flags = aString->Flags();
  Append(aCursor, aRemaining, " ");
  // A rope has no flat characters of its own, so only its length is printed and the function
  // returns before any character is read.
  if (!(flags & JSString::kLinearBit)) {
    Append(aCursor, aRemaining, "<rope: length %zu>", size_t(aString->Length()));
    return;
  }
  const char* prefix;
  // The first match wins, so the order matters: an atom is reported as an atom even if it also has
  // its characters inline.
  if (flags & JSString::kAtomBit) {
    uint32_t permanent = JSString::kAtomBit | JSString::kPermanentAtomBit | JSString::kPinnedAtomBit;
    // All three bits have to be set; an atom that is only pinned, or only permanent, is printed as
    // a plain atom.
    prefix = (flags & permanent) == permanent ? "permanent atom: " : "atom: ";
  } else if ((flags & 0x3F0) == (0x10 | 0x80)) {
    prefix = "extensible: ";
  } else if (flags & JSString::kInlineCharsBit) {
    prefix = (flags & JSString::kFatInlineBit) ? "fat inline: " : "inline: ";
  } else if (flags & JSString::kDependentBit) {
    prefix = "dependent: ";
  } else if ((flags & 0x3F8) == (0x10 | 0x100)) {
    prefix = "external: ";
  } else {
    prefix = "linear: ";
  }
  size_t length = aString->Length();
  size_t digits = 1;
  for (size_t v = length; v >= 10; v /= 10) ++digits;
  // The 10 counts the fixed characters "<", "length " and "> ", and >= leaves room for the
  // terminator. For a linear string "hello" this gives 8 + 5 + 10 + 1 = 24, the exact length of
  // "<linear: length 5> hello", so it is marked as truncated with 24 bytes left but not with 25.
  // Each character counts as one byte.
  bool truncated = strlen(prefix) + length + 10 + digits >= aRemaining;
  Append(aCursor, aRemaining, "<%slength %zu%s> ", prefix, length,
         truncated ? " (truncated)" : "");
  AppendEscaped(aCursor, aRemaining, aString);
}

}  // namespace

void DescribeGCThing(char* aBuffer, size_t aSize, JS::GCCellPtr aThing, bool aDetails) {
  if (!aSize) {
    return;
  }
  // A null pointer is described under the Null kind, which keeps the branches below that read the
  // cell from being taken for it.
  size_t kind = aThing ? size_t(aThing.kind()) : size_t(JS::TraceKind::Null);
  Cell* cell = aThing.asCell();
  const char* name;
  // The range check comes before the kind is used as an index into the table of names.
  if (kind >= kTraceKindCount) {
    name = "INVALID";
  } else if (kind == size_t(JS::TraceKind::Object)) {
    name = GetObjectModelHooks().className(reinterpret_cast<JSObject*>(cell));
  } else if (kind == size_t(JS::TraceKind::String) &&
             (FlagsWord(cell) & JSString::kDependentBit)) {
    name = "substring";
  } else {
    name = kTraceKindDescriptionNames[kind];
  }
  char* cursor = aBuffer;
  size_t remaining = aSize;
  Append(cursor, remaining, "%s", name);
  // Three bytes are the least that is of use: the separating space, one character and the
  // terminator. Kinds above Scope have no details.
  if (aDetails && remaining >= 3 && kind <= size_t(JS::TraceKind::Scope)) {
    switch (JS::TraceKind(kind)) {
      case JS::TraceKind::String:
        DescribeString(cursor, remaining, reinterpret_cast<const JSString*>(cell));
        break;
      case JS::TraceKind::Symbol: {
        const JSString* description =
            reinterpret_cast<const JSString*>(reinterpret_cast<JS::Symbol*>(cell)->Description());
        Append(cursor, remaining, " ");
        if (description) {
          AppendEscaped(cursor, remaining, description);
        } else {
          Append(cursor, remaining, "<null>");
        }
        break;
      }
      case JS::TraceKind::Scope:
        Append(cursor, remaining, " %s", ScopeKindName(uint8_t(Words(cell)[1])));
        break;
      case JS::TraceKind::Object:
        // Function names and private slots are the object model's; other objects are unknown.
        Append(cursor, remaining, " <unknown object>");
        break;
      default:
        break;
    }
  }
  // Needed for a buffer of one byte, where Append returns without writing even the terminator.
  aBuffer[aSize - 1] = 0;
}

}  // namespace gc

}  // namespace js

namespace JS {

// The result can be dropped because the edge itself tells the outcome: a value whose thing died
// has become undefined.
void TraceHeapEdge(js::Tracer* aTrc, Value* aEdge, const char* aName) {
  (void)js::TraceValueEdgeChecked(aTrc, aEdge, aName);
}

void TracePropertyKeyEdge(js::Tracer* aTrc, uintptr_t* aKey, const char* aName) {
  (void)js::TracePropertyKeyEdgeChecked(aTrc, aKey, aName);
}

void TraceGCCellPtrEdge(js::Tracer* aTrc, GCCellPtr* aEdge, const char* aName) {
  uintptr_t bits = aEdge->unsafeAsInteger();
  // Below 8 there are only the tag bits and no address, so the pointer is null whatever its tag
  // says.
  if (bits < 8) {
    return;
  }
  js::gc::Cell* cell = aEdge->asCell();
  // The kind comes from the cell, not from the pointer's tag bits, and is checked before it
  // selects a handler.
  TraceKind kind = cell->getTraceKind();
  if (kind == TraceKind::Null || size_t(kind) >= js::gc::kTraceKindCount) {
    HLV_CRASH("Invalid trace kind in MapGCThingTyped.");
  }
  js::gc::Cell* moved = cell;
  // A dead thing and a handler that nulled the cell are treated alike: the edge becomes a null
  // pointer.
  if (!aTrc->dispatch(kind, &moved, aName) || !moved) {
    *aEdge = GCCellPtr();
    return;
  }
  // The three tag bits go along to the new address: 0x1003 becomes 0x2003 when the cell moves from
  // 0x1000 to 0x2000.
  if (moved != cell) {
    *aEdge = GCCellPtr::FromRawBits(reinterpret_cast<uintptr_t>(moved) | (bits & 7));
  }
}

}  // namespace JS
