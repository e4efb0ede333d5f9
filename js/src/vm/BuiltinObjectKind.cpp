/*
 * Maps parser atoms to builtin kinds and kinds to objects held in a global's slots. The kind is an
 * index into one constant table, whose entry gives the class key and tells whether the constructor
 * or the prototype slot is read. Lookup only reads the slots, while the ensuring variant first
 * runs class initialisation if the constructor slot is still empty.
 */
#include "js/src/vm/BuiltinObjectKind.h"

#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/GlobalObject.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

struct KindEntry {
  const char* name;
  uint32_t protoKey;
  bool isPrototype;
};

// Indexed by the numeric value of BuiltinObjectKind, so the rows must stay in enum order.
constexpr KindEntry kKinds[] = {
    {"Array", 4, false},
    {"Map", 43, false},
    {"Promise", 64, false},
    {"RegExp", 11, false},
    {"Set", 44, false},
    {"Symbol", 46, false},
    {"Function.prototype", 2, true},
    {"Iterator.prototype", 81, true},
};

const KindEntry& EntryOf(BuiltinObjectKind aKind) {
  // None is 8, one past the last row, so passing it on unchecked from a failed name mapping
  // crashes here.
  if (uint8_t(aKind) >= sizeof kKinds / sizeof kKinds[0]) {
    HLV_CRASH("Unexpected builtin object kind");
  }
  return kKinds[uint8_t(aKind)];
}

// Being constexpr lets the result serve as a case label below.
constexpr uint32_t WellKnown(uint32_t aCommonName) {
  return frontend::kWellKnownAtomBase + aCommonName;
}

}  // namespace

BuiltinObjectKind BuiltinKindForConstructorName(uint32_t aParserAtom) {
  switch (aParserAtom) {
    case WellKnown(cn::Array):
      return BuiltinObjectKind::Array;
    case WellKnown(cn::Map):
      return BuiltinObjectKind::Map;
    case WellKnown(cn::Promise):
      return BuiltinObjectKind::Promise;
    case WellKnown(cn::RegExp):
      return BuiltinObjectKind::RegExp;
    case WellKnown(cn::Set):
      return BuiltinObjectKind::Set;
    case WellKnown(cn::Symbol):
      return BuiltinObjectKind::Symbol;
    default:
      return BuiltinObjectKind::None;
  }
}

BuiltinObjectKind BuiltinKindForPrototypeName(uint32_t aParserAtom) {
  switch (aParserAtom) {
    case WellKnown(cn::Function):
      return BuiltinObjectKind::FunctionPrototype;
    case WellKnown(cn::Iterator):
      return BuiltinObjectKind::IteratorPrototype;
    default:
      return BuiltinObjectKind::None;
  }
}

JSObject* LookupBuiltinObject(const NativeObject* aGlobal, BuiltinObjectKind aKind) {
  const KindEntry& entry = EntryOf(aKind);
  return entry.isPrototype ? GlobalPrototypeSlot(aGlobal, entry.protoKey)
                           : GlobalConstructorSlot(aGlobal, entry.protoKey);
}

JSObject* EnsureBuiltinObject(JSContext* aCx, BuiltinObjectKind aKind) {
  const KindEntry& entry = EntryOf(aKind);
  NativeObject* global = CurrentGlobal(aCx);
  // The constructor slot tells whether the class is initialised, even for prototype kinds, since
  // both slots share one key.
  if (!GlobalConstructorSlot(global, entry.protoKey) &&
      !InitStandardClassOnGlobal(aCx, global, entry.protoKey, 1)) {
    return nullptr;
  }
  return LookupBuiltinObject(global, aKind);
}

const char* NameOfBuiltinKind(BuiltinObjectKind aKind) { return EntryOf(aKind).name; }

}  // namespace js
