/*
 * Builds RegExp objects and runs them, and holds the constructor, the prototype methods,
 * RegExp.escape and the legacy statics. An object keeps its source atom, its flag bits and a
 * pointer to a pattern that the zone shares between equal source and flags. The test and symbol
 * methods go through RegExpExec, which honours a script-defined exec and otherwise falls to
 * BuiltinExec; from there BuiltinExecPairs applies the lastIndex rules, RunShared does the
 * matching, and BuildMatchResult turns positions into the result array. A successful built-in
 * match is also recorded for the realm's statics. InstallRegExp connects regular expression
 * literals to these objects.
 */
#include "js/src/builtin/RegExp.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/builtin/String.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/irregexp/RegExpAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;
using irregexp::RegExpFlags;
using irregexp::RegExpShared;

// The pattern text as given, kept as an atom. It is not escaped here; EscapeSource does that when
// script reads "source".
constexpr uint32_t kSourceSlot = 0;
// Flag bits as an Int32. RegExpObjectFlags narrows them to eight bits, so a flag has to fit there.
constexpr uint32_t kFlagsSlot = 1;
// Raw pointer to the shared pattern, owned by the zone's table and not by the object. Null means
// it has not been looked up yet; RegExpObjectShared fills it in.
constexpr uint32_t kSharedSlot = 2;
// Set on objects made by the RegExp constructor of their own realm (not subclasses): only
// their matches update the legacy statics when the legacy option is on.
constexpr uint32_t kLegacySlot = 3;
// CloneRegExpLiteral copies exactly this many slots. lastIndex is an ordinary property and not one
// of them, so a clone does not inherit it.
constexpr uint32_t kRegExpSlots = 4;

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }
// For names that do not read as array indices; numeric keys go through PropertyKey::Int or
// IndexToKey instead.
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}
PropertyKey SymbolKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

// Stores a native pointer in a slot as raw value bits. Such a slot has to be read back with
// SlotPointer and must not reach script as a value.
JS::Value PointerValue(void* aPointer) {
  return JS::Value::FromRawBits(uint64_t(uintptr_t(aPointer)));
}
// Undoes PointerValue. The type is not checked, so T has to be the one the slot was written with;
// a slot written with a null pointer gives null.
template <class T>
T* SlotPointer(JSObject* aObject, uint32_t aSlot) {
  return reinterpret_cast<T*>(uintptr_t(aObject->asNative()->getSlot(aSlot).AsRawBits()));
}

// Decides the common types inline and leaves the rest to the slow conversion.
bool ToBool(const JS::Value& aValue) {
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // The self-comparison is false for NaN, which counts as false, as do 0 and -0.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

// Int32 values take a short path that clamps negatives: -3 gives 0 and 7 gives 7. Other values go
// through ValueToLength, which can fail, so callers must check the result.
bool ToLength(JSContext* aCx, const JS::Value& aValue, uint64_t* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32() < 0 ? 0 : uint64_t(aValue.ToInt32());
    return true;
  }
  return ValueToLength(aCx, aValue, aOut);
}

// Keeps infinities as they are, so callers have to clamp before casting to an integer. NaN becomes
// 0, and adding 0.0 turns a negative zero into a positive one: -0.5 truncates to -0 and comes out
// as 0.
bool ToIntegerOrInfinity(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = d != d ? 0 : trunc(d) + 0.0;
  return true;
}

// Uses Int32 up to 2147483647; 2147483648 and above become doubles, since they no longer fit.
JS::Value IndexValue(uint64_t aIndex) {
  return aIndex <= 0x7FFFFFFF ? JS::Int32Value(int32_t(aIndex)) : DoubleValue(double(aIndex));
}

bool GetProp(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JS::Value* aOut) {
  return GetPropertyOfObject(aCx, aObject, aKey, aOut);
}

// Set(O, key, value, true).
bool SetProp(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue) {
  ObjectOpResult result;
  if (!ObjectSet(aCx, aObject, aKey, aValue, JS::ObjectValue(aObject), &result)) return false;
  // A refused write, such as one to the lastIndex of a frozen regexp, comes back as a failed
  // result and not as an exception, so it is turned into an error here.
  return result.ok() || ReportPropertyOpFailure(aCx, aObject, aKey, result.failureCode());
}

// An ordinary strict property set on whatever object it is given. For a receiver that is not a
// RegExp it may run a setter, so callers must root what they hold.
bool SetLastIndex(JSContext* aCx, JSObject* aObject, uint64_t aIndex) {
  return SetProp(aCx, aObject, NameKey(aCx, cn::lastIndex), IndexValue(aIndex));
}

// Callers return its result as their own failure, so it relies on the report call giving false for
// an error.
bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool ok = ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return ok;
}

// Turns an engine error into a pending exception and gives the failing result to pass on. Message
// number 0 means the error carries only text, so it is tested first; over-recursion has its own
// report on the context.
bool ReportRegExpError(JSContext* aCx, const irregexp::RegExpError& aError) {
  if (aError.messageNumber == 0) return ReportFormatted(aCx, "%s", aError.text ? aError.text : "");
  if (aError.messageNumber == irregexp::kMessageOverRecursed) {
    aCx->ReportOverRecursed();
    return false;
  }
  return ReportErrorNumberASCII(aCx, aError.messageNumber);
}

// ---- The zone's shared patterns ----

struct SharedTable {
  // Keyed by flags and source together. The map owns each pattern through a unique_ptr, so the raw
  // pointers given out stay valid when the map rehashes. Nothing here erases an entry, which is
  // what lets regexp objects hold bare pointers.
  std::unordered_map<std::u16string, std::unique_ptr<RegExpShared>> entries;
};

// The zone holds the table as a void pointer, so it is given this function to delete it with the
// right type.
void DestroySharedTable(void* aTable) { delete static_cast<SharedTable*>(aTable); }

// Copies the text out as UTF-16, widening Latin-1 units one by one. The copy does not depend on
// the string's storage, so the caller can go on to allocate while using it.
bool CopyChars(JSContext* aCx, JSString* aString, std::u16string* aOut) {
  JSString* flat = FlattenString(aCx, aString);
  if (!flat) return false;
  const uint32_t n = flat->Length();
  aOut->resize(n);
  if (flat->HasLatin1Chars()) {
    const Latin1Char* c = flat->Latin1Chars();
    for (uint32_t i = 0; i < n; ++i) (*aOut)[i] = c[i];
  } else if (n) {
    memcpy(aOut->data(), flat->TwoByteChars(), n * sizeof(char16_t));
  }
  return true;
}

// Finds or makes the shared pattern for this zone. It does not parse: a new entry is compiled by
// RunShared on its first run, and objects with equal source and flags then profit from the same
// compiled code.
RegExpShared* LookupShared(JSContext* aCx, const std::u16string& aSource, RegExpFlags aFlags) {
  JS::Zone* zone = aCx->Zone();
  // The table and its destroy function are set together, so the zone does not hold one without the
  // other.
  if (!zone->regExpTable) {
    zone->regExpTable = new SharedTable();
    zone->destroyRegExpTable = DestroySharedTable;
  }
  auto* table = static_cast<SharedTable*>(zone->regExpTable);
  // The first unit of the key is the flag bits and the source follows, so "ab" with no flags and
  // "ab" with the global flag get separate entries. The one-unit prefix keeps the boundary clear
  // whatever the source holds.
  std::u16string key(1, char16_t(aFlags));
  key += aSource;
  auto it = table->entries.find(key);
  if (it != table->entries.end()) return it->second.get();
  auto shared = std::make_unique<RegExpShared>(aSource.data(), uint32_t(aSource.size()), aFlags);
  // The raw pointer is taken before ownership moves into the map, after which shared is empty.
  RegExpShared* result = shared.get();
  table->entries.emplace(std::move(key), std::move(shared));
  return result;
}

// ---- RegExp objects ----


NativeObject* AllocRegExp(JSContext* aCx, JSObject* aProto) {
  // A null prototype asks for the current realm's standard one. The object comes back as an empty
  // pattern with no flags and a lastIndex of 0, and the caller fills in the real pattern.
  RootedObject proto(aCx, aProto);
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, kProtoKeyRegExp);
    if (!proto) return nullptr;
  }
  // One slot more than the reserved ones, which leaves room for lastIndex.
  NativeObject* object = NativeObject::Create(aCx, &RegExpObjectClass, proto,
                                              NativeObject::AllocKindForSlots(kRegExpSlots + 1));
  if (!object) return nullptr;
  // The reserved slots are filled before lastIndex is defined, because that call can allocate and
  // the object should hold proper values by then.
  object->initSlot(kSourceSlot, JS::StringValue(aCx->runtime()->emptyString));
  object->initSlot(kFlagsSlot, JS::Int32Value(0));
  object->initSlot(kSharedSlot, PointerValue(nullptr));
  object->initSlot(kLegacySlot, JS::BooleanValue(false));
  RootedObject root(aCx, object);
  if (!DefineDataPropertyById(aCx, root, NameKey(aCx, cn::lastIndex), JS::Int32Value(0),
                              AttrPermanent)) {
    return nullptr;
  }
  return root.get()->asNative();
}

// Accepts or rejects the flags string as a whole; the parser decides what is valid.
bool ParseFlagsString(JSContext* aCx, JSString* aFlags, RegExpFlags* aOut) {
  std::u16string chars;
  if (!CopyChars(aCx, aFlags, &chars)) return false;
  if (!irregexp::ParseRegExpFlags(chars.data(), chars.size(), aOut)) {
    std::string text;
    // The message is ASCII, so control characters and units from 0x80 up are shown as question
    // marks.
    for (char16_t c : chars) text += c < 0x80 && c >= 0x20 ? char(c) : '?';
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_REGEXP_FLAG, text.c_str());
  }
  return true;
}

// Checks syntax without compiling or creating a shared entry. On failure the error is already
// pending.
bool CheckPattern(JSContext* aCx, const std::u16string& aSource, RegExpFlags aFlags) {
  irregexp::Isolate isolate(aCx);
  irregexp::RegExpError error;
  if (irregexp::ValidatePatternSyntax(&isolate, aSource.data(), uint32_t(aSource.size()), aFlags,
                                      nullptr, nullptr, &error)) {
    return true;
  }
  return ReportRegExpError(aCx, error);
}

// RegExpInitialize with the pattern and flags already strings.
bool InitializeRegExp(JSContext* aCx, JSObject* aObject, JSString* aPattern, JSString* aFlags) {
  RootedObject object(aCx, aObject);
  RootedString pattern(aCx, aPattern);
  RegExpFlags flags = 0;
  // A null flags string means no flags were given and leaves the bits at 0.
  if (aFlags && !ParseFlagsString(aCx, aFlags, &flags)) return false;
  std::u16string source;
  if (!CopyChars(aCx, pattern, &source)) return false;
  // Flags, pattern and atom are settled before a slot is written, so a syntax error in compile()
  // leaves the regexp with its old pattern.
  if (!CheckPattern(aCx, source, flags)) return false;
  JSAtom* atom = AtomizeString(aCx, pattern);
  if (!atom) return false;
  NativeObject* native = object.get()->asNative();
  native->setSlot(kSourceSlot, JS::StringValue(atom));
  native->setSlot(kFlagsSlot, JS::Int32Value(flags));
  native->setSlot(kSharedSlot, PointerValue(LookupShared(aCx, source, flags)));
  // Comes last and can fail if lastIndex is not writable. In that case the slots already hold the
  // new pattern.
  return SetLastIndex(aCx, object, 0);
}

// An undefined pattern means the empty string, not the text "undefined". Other values are
// converted, which can run script.
bool ValueToPatternString(JSContext* aCx, const JS::Value& aValue, JSString** aOut) {
  *aOut = aValue.IsUndefined() ? aCx->runtime()->emptyString : ConvertValueToString(aCx, aValue);
  return *aOut != nullptr;
}

}  // namespace

// No class operations are given, so there is no finalizer: the pointer in kSharedSlot belongs to
// the zone's table and must not be freed with the object.
const JSClass RegExpObjectClass = {"RegExp", ClassReservedSlots(kRegExpSlots), nullptr};

// Compares the class, so instances of subclasses count, since the constructor allocates them with
// this class. RegExp.prototype does not count, because it is a plain object.
bool IsRegExpObject(const JSObject* aObject) { return aObject->getClass() == &RegExpObjectClass; }

// The stored text without escaping, so "a/b" comes back with a bare slash.
JSString* RegExpObjectSource(JSObject* aRegExp) {
  return aRegExp->asNative()->getSlot(kSourceSlot).ToString();
}
uint8_t RegExpObjectFlags(JSObject* aRegExp) {
  return uint8_t(aRegExp->asNative()->getSlot(kFlagsSlot).ToInt32());
}

// Literals and objects fresh from AllocRegExp have no shared pattern until this is first called.
// The pointer is then cached in the slot, so later calls neither copy the source nor search the
// table. Null means that flattening the source failed.
RegExpShared* RegExpObjectShared(JSContext* aCx, JSObject* aRegExp) {
  RegExpShared* shared = SlotPointer<RegExpShared>(aRegExp, kSharedSlot);
  if (shared) return shared;
  std::u16string source;
  if (!CopyChars(aCx, RegExpObjectSource(aRegExp), &source)) return nullptr;
  shared = LookupShared(aCx, source, RegExpObjectFlags(aRegExp));
  aRegExp->asNative()->setSlot(kSharedSlot, PointerValue(shared));
  return shared;
}

// Maps a pattern from another zone to an equal one in the current zone's table, so that a caller
// does not hold a pointer whose owner is a different zone.
RegExpShared* RegExpSharedForCurrentZone(JSContext* aCx, const RegExpShared* aShared) {
  return LookupShared(aCx, aShared->source, aShared->flags);
}

// Symbol.match decides first: an object that defines it counts by its truth value, so a real
// RegExp with it set to false is not treated as one. Only when it is undefined does the class
// decide. The lookup can run script, hence the separate result and success values.
bool IsRegExp(JSContext* aCx, const JS::Value& aValue, bool* aOut) {
  *aOut = false;
  if (!aValue.IsObject()) return true;
  JSObject* obj = aValue.ToObjectOrNull();
  JS::Value matcher;
  if (!GetProp(aCx, obj, SymbolKey(aCx, WellKnownSymbolCode::match), &matcher)) return false;
  if (!matcher.IsUndefined()) {
    *aOut = ToBool(matcher);
    return true;
  }
  *aOut = IsRegExpObject(aValue.ToObjectOrNull());
  return true;
}

// Makes a regexp as the built-in constructor would, with the realm's own prototype and marked as
// able to update the legacy statics. A null aFlags means no flags.
JSObject* RegExpCreate(JSContext* aCx, JSString* aPattern, JSString* aFlags) {
  RootedString pattern(aCx, aPattern);
  RootedString flags(aCx, aFlags);
  RootedObject object(aCx, AllocRegExp(aCx, nullptr));
  if (!object) return nullptr;
  object.get()->asNative()->setSlot(kLegacySlot, JS::BooleanValue(true));
  if (!InitializeRegExp(aCx, object, pattern, flags)) return nullptr;
  return object;
}

// Neither checks the pattern nor looks up its shared entry, so an invalid pattern would be
// reported only when RunShared first compiles it. The caller passes flag bits, not a flags string.
JSObject* NewRegExpLiteralObject(JSContext* aCx, JSString* aSource, uint8_t aFlags) {
  RootedString source(aCx, aSource);
  RootedObject object(aCx, AllocRegExp(aCx, nullptr));
  if (!object) return nullptr;
  JSAtom* atom = AtomizeString(aCx, source);
  if (!atom) return nullptr;
  NativeObject* native = object.get()->asNative();
  native->setSlot(kSourceSlot, JS::StringValue(atom));
  native->setSlot(kFlagsSlot, JS::Int32Value(aFlags));
  native->setSlot(kLegacySlot, JS::BooleanValue(true));
  return object;
}

// Gives each evaluation of a literal its own object. The clone takes the current realm's prototype
// and starts at lastIndex 0, whatever the template's value is.
JSObject* CloneRegExpLiteral(JSContext* aCx, JSObject* aTemplate) {
  RootedObject templ(aCx, aTemplate);
  NativeObject* clone = AllocRegExp(aCx, nullptr);
  if (!clone) return nullptr;
  NativeObject* from = templ.get()->asNative();
  // Source, flags, shared pointer and legacy mark are copied. If the template has run already, the
  // clone gets its shared pattern without a lookup.
  for (uint32_t slot = 0; slot < kRegExpSlots; ++slot) clone->setSlot(slot, from->getSlot(slot));
  return clone;
}

// ---- Legacy statics ----

namespace {

// The statics of a realm: the last successful match recorded as its input, shared pattern and
// start; the captures are found again when a getter first asks for them.
constexpr uint32_t kStaticsInputSlot = 0;
// Raw pointer to the pattern of the recorded match, owned by a zone's table.
constexpr uint32_t kStaticsSharedSlot = 1;
// Where the recorded match began, not the lastIndex the search started from. Running again from
// here finds the match at once.
constexpr uint32_t kStaticsStartSlot = 2;
// Raw pointer to a vector that the statics object owns. Null or empty means the captures have not
// been worked out since the last recording.
constexpr uint32_t kStaticsPairsSlot = 3;
// false: the statics were invalidated (legacy option on: a subclass or another realm's match).
constexpr uint32_t kStaticsValidSlot = 4;
// The subject of the recorded match (RegExp.input may be set to another string).
constexpr uint32_t kStaticsSubjectSlot = 5;
constexpr uint32_t kStaticsSlots = 6;

// Frees the capture vector with its owner and clears the slot so that it does not keep a dangling
// pointer.
void FinalizeStatics(NativeObject* aObject) {
  delete SlotPointer<std::vector<int32_t>>(aObject, kStaticsPairsSlot);
  aObject->initSlot(kStaticsPairsSlot, PointerValue(nullptr));
}

constexpr JSClassOps kStaticsOps = {.resolve = nullptr,
                                    .mayResolve = nullptr,
                                    .call = nullptr,
                                    .trace = nullptr,
                                    .weakmapKeyDelegate = nullptr,
                                    .finalize = FinalizeStatics};
const JSClass RegExpStaticsClass = {"RegExpStatics", ClassReservedSlots(kStaticsSlots),
                                    &kStaticsOps};

// Read at each use, so a change of the preference takes effect at the next match or getter call.
bool LegacyOptionOn() { return GetEnginePrefBool(EnginePref::experimental_legacy_regexp); }

// The current realm's statics object, made on first use; null after reporting.
JSObject* GetStatics(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The object is kept under a fixed name in the global's intrinsics holder, so each realm has its
  // own statics and script does not see them as a property of the global.
  RootedObject holder(aCx, GlobalIntrinsicsHolder(global));
  JSAtom* name = Atomize(aCx, "RegExpStatics", 13);
  if (!name) return nullptr;
  PropertyKey key = AtomToPropertyKey(name);
  RootedValue value(aCx->runtime(), RootKind::Value);
  if (!ObjectGet(aCx, holder, key, JS::ObjectValue(holder), &value.get())) return nullptr;
  // Already made on an earlier call.
  if (value.get().IsObject()) return value.get().ToObjectOrNull();
  NativeObject* statics = NativeObject::Create(aCx, &RegExpStaticsClass, nullptr,
                                               NativeObject::AllocKindForSlots(kStaticsSlots));
  if (!statics) return nullptr;
  statics->initSlot(kStaticsInputSlot, JS::UndefinedValue());
  statics->initSlot(kStaticsSharedSlot, PointerValue(nullptr));
  statics->initSlot(kStaticsStartSlot, JS::Int32Value(0));
  statics->initSlot(kStaticsPairsSlot, PointerValue(nullptr));
  statics->initSlot(kStaticsValidSlot, JS::BooleanValue(true));
  statics->initSlot(kStaticsSubjectSlot, JS::UndefinedValue());
  // Rooted before the define, which can allocate.
  RootedObject root(aCx, statics);
  if (!DefineDataPropertyById(aCx, holder, key, JS::ObjectValue(root), AttrPermanent)) {
    return nullptr;
  }
  return root;
}

// Records a successful match of aRegExp on aInput starting at aStart.
bool RecordStatics(JSContext* aCx, JSObject* aRegExp, JSString* aInput, uint32_t aStart) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, aInput);
  JSObject* statics = GetStatics(aCx);
  if (!statics) return false;
  NativeObject* s = statics->asNative();
  // With the option on, a match by a subclass instance or by a regexp of another realm must not
  // show through this realm's statics. It marks them invalid, and the getters then throw until an
  // eligible match is recorded.
  if (LegacyOptionOn()) {
    const bool sameRealm = JS::GetObjectRealmOrNull(regexp) == CurrentRealm(aCx);
    const bool legacy = regexp.get()->asNative()->getSlot(kLegacySlot).ToBoolean();
    if (!sameRealm || !legacy) {
      s->setSlot(kStaticsValidSlot, JS::BooleanValue(false));
      return true;
    }
  }
  s->setSlot(kStaticsValidSlot, JS::BooleanValue(true));
  s->setSlot(kStaticsInputSlot, JS::StringValue(input));
  s->setSlot(kStaticsSubjectSlot, JS::StringValue(input));
  s->setSlot(kStaticsSharedSlot, PointerValue(RegExpObjectShared(aCx, regexp)));
  s->setSlot(kStaticsStartSlot, JS::Int32Value(int32_t(aStart)));
  // The old captures belong to the previous match. Clearing keeps the vector for reuse and makes
  // StaticsPairs compute again.
  if (auto* pairs = SlotPointer<std::vector<int32_t>>(s, kStaticsPairsSlot)) pairs->clear();
  return true;
}

}  // namespace

// ---- Execution ----

namespace {

// The captures of one run: 2 x pair count positions, -1 for an unmatched group.
struct MatchPairs {
  // Pair i sits at positions 2i and 2i+1 as start and end, and pair 0 is the whole match. Matching
  // /(a)|(b)/ on "xb" gives 1, 2, -1, -1, 1, 2.
  std::vector<int32_t> pairs;
  // Counts the whole match too, so a pattern with two groups gives 3.
  int32_t pairCount() const { return int32_t(pairs.size() / 2); }
};

// Runs aShared on aInput (flat) from aStart; *aMatched tells whether it matched. False after
// reporting (or on termination by the interrupt callback).
bool RunShared(JSContext* aCx, RegExpShared* aShared, JSString* aInput, uint32_t aStart,
               MatchPairs* aPairs, bool* aMatched) {
  *aMatched = false;
  irregexp::Isolate isolate(aCx);
  irregexp::RegExpError error;
  const bool latin1 = aInput->HasLatin1Chars();
  // Code is compiled separately for Latin-1 and two-byte subjects, and a pattern may have only one
  // of them so far. A pattern that is parsed but not of the Compiled kind needs no bytecode and
  // goes straight on.
  if (aShared->kind == RegExpShared::NotParsed ||
      (aShared->kind == RegExpShared::Compiled && !aShared->bytecode[latin1 ? 0 : 1])) {
    if (!irregexp::CompileRegExpProgram(&isolate, aShared, latin1, &error)) {
      return ReportRegExpError(aCx, error);
    }
  }
  // Sized after the compile step, so that the count is the one that step leaves behind. Filling
  // with -1 marks each group as unmatched until the engine says otherwise.
  aPairs->pairs.assign(size_t(2 * aShared->capturePairCount), -1);
  irregexp::RegExpInput input;
  input.length = aInput->Length();
  if (latin1) {
    input.latin1 = aInput->Latin1Chars();
  } else {
    input.twoByte = aInput->TwoByteChars();
  }
  // The subject's characters stay where they are while the engine reads them.
  aCx->EnterGCSuppression();
  // There must be no return between entering and leaving GC suppression, so the status is looked
  // at only after it has been left.
  const int32_t status =
      irregexp::ExecuteRegExp(&isolate, aShared, input, aStart, aPairs->pairs.data(), &error);
  aCx->LeaveGCSuppression();
  if (status == irregexp::kRunError) {
    // Order matters: an error described by the engine is reported, otherwise an exception already
    // pending is kept, and only when there is neither is the failure reported as over-recursion.
    if (error.messageNumber || error.text) return ReportRegExpError(aCx, error);
    if (!aCx->IsExceptionPending()) aCx->ReportOverRecursed();
    return false;
  }
  *aMatched = status == irregexp::kRunMatch;
  return true;
}

// The legacy statics' captures, found again from the recorded match; null when none.
std::vector<int32_t>* StaticsPairs(JSContext* aCx, JSObject* aStatics, bool* aOk) {
  *aOk = true;
  NativeObject* s = aStatics->asNative();
  JS::Value input = s->getSlot(kStaticsSubjectSlot);
  // No match has been recorded in this realm, so there are no captures. That is not a failure, and
  // *aOk stays true.
  if (!input.IsString()) return nullptr;
  auto* pairs = SlotPointer<std::vector<int32_t>>(s, kStaticsPairsSlot);
  // A filled vector is the cached answer. It always has at least the pair of the whole match, so
  // empty can only mean not computed.
  if (pairs && !pairs->empty()) return pairs;
  if (!pairs) {
    pairs = new std::vector<int32_t>();
    s->setSlot(kStaticsPairsSlot, PointerValue(pairs));
  }
  RootedObject root(aCx, aStatics);
  JSString* flat = FlattenString(aCx, input.ToString());
  if (!flat) {
    *aOk = false;
    return nullptr;
  }
  // Read again through the root, since flattening can allocate and the earlier raw pointer should
  // not be relied on.
  s = root.get()->asNative();
  // Keeps the flat string, so the positions and the getters' substrings refer to the same text.
  s->setSlot(kStaticsSubjectSlot, JS::StringValue(flat));
  MatchPairs match;
  bool matched;
  // Runs the recorded pattern again on the whole subject from the recorded start. Passing the full
  // string lets lookbehind and anchors see the text before the match, as in the first run.
  if (!RunShared(aCx, SlotPointer<RegExpShared>(s, kStaticsSharedSlot), flat,
                 uint32_t(s->getSlot(kStaticsStartSlot).ToInt32()), &match, &matched)) {
    *aOk = false;
    return nullptr;
  }
  if (!matched) return nullptr;
  pairs = SlotPointer<std::vector<int32_t>>(root.get(), kStaticsPairsSlot);
  *pairs = std::move(match.pairs);
  return pairs;
}

// RegExpBuiltinExec up to the match: the pairs of the match, or *aMatched false. lastIndex is
// read and written as the standard gives; aUpdateLastIndex false leaves it alone (the
// embedding's no-statics execution).
bool BuiltinExecPairs(JSContext* aCx, JSObject* aRegExp, JSString* aInput, bool aUseLastIndex,
                      uint64_t aStartIfNot, MatchPairs* aPairs, bool* aMatched,
                      bool aRecordStatics) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, aInput);
  uint64_t lastIndex = aStartIfNot;
  // lastIndex is read and converted even when the flags make it irrelevant, because a valueOf on
  // it is observable by script.
  if (aUseLastIndex) {
    RootedValue value(aCx->runtime(), RootKind::Value);
    if (!GetProp(aCx, regexp, NameKey(aCx, cn::lastIndex), &value.get())) return false;
    if (!ToLength(aCx, value.get(), &lastIndex)) return false;
  }
  // Flags and shared pattern are read after the conversion above, which can run script and so call
  // compile() on this very regexp.
  const RegExpFlags flags = RegExpObjectFlags(regexp);
  const bool globalOrSticky = flags & (irregexp::kGlobal | irregexp::kSticky);
  // Without global or sticky the search starts at 0 and lastIndex is not written.
  if (!globalOrSticky) lastIndex = 0;
  *aMatched = false;
  JSString* flat = FlattenString(aCx, input);
  if (!flat) return false;
  input = flat;
  // Equal to the length is allowed, since an empty match can occur at the end. On "banana" a
  // lastIndex of 6 still runs, while 7 is a plain failure that resets lastIndex to 0. Past this
  // point the value fits in 32 bits.
  if (lastIndex > input->Length()) {
    if (globalOrSticky && aUseLastIndex && !SetLastIndex(aCx, regexp, 0)) return false;
    return true;
  }
  RegExpShared* shared = RegExpObjectShared(aCx, regexp);
  if (!shared) return false;
  bool matched;
  if (!RunShared(aCx, shared, input, uint32_t(lastIndex), aPairs, &matched)) return false;
  // No match is a success of the call: lastIndex goes back to 0 for global or sticky, and
  // *aMatched stays false.
  if (!matched) {
    if (globalOrSticky && aUseLastIndex && !SetLastIndex(aCx, regexp, 0)) return false;
    return true;
  }
  // lastIndex moves to the end of the match. For /a/g on "banana" with lastIndex 2 the match is 3
  // to 4, so 4 is written. If this write throws, the match is not recorded in the statics.
  if (globalOrSticky && aUseLastIndex && !SetLastIndex(aCx, regexp, uint64_t(aPairs->pairs[1]))) {
    return false;
  }
  if (aRecordStatics && !RecordStatics(aCx, regexp, input, uint32_t(aPairs->pairs[0]))) {
    return false;
  }
  *aMatched = true;
  return true;
}

// Null has two meanings: the group took no part, or making the substring failed. Callers tell them
// apart by whether the pair's start is negative.
JSString* PairSubstring(JSContext* aCx, JSString* aInput, const MatchPairs& aPairs, int32_t aI) {
  int32_t start = aPairs.pairs[2 * aI], end = aPairs.pairs[2 * aI + 1];
  if (start < 0) return nullptr;
  return SubstringKernel(aCx, aInput, start, end - start);
}

// The array [start, end] of a capture, or undefined.
bool IndexPair(JSContext* aCx, const MatchPairs& aPairs, int32_t aI, JS::Value* aOut) {
  int32_t start = aPairs.pairs[2 * aI], end = aPairs.pairs[2 * aI + 1];
  if (start < 0) {
    *aOut = JS::UndefinedValue();
    return true;
  }
  JS::Value pair[2] = {JS::Int32Value(start), JS::Int32Value(end)};
  JSObject* array = NewArrayFromValues(aCx, pair, 2);
  if (!array) return false;
  *aOut = JS::ObjectValue(array);
  return true;
}

// Atomizes the group name, whose text comes from the pattern and may hold units outside Latin-1.
bool GroupNameKey(JSContext* aCx, const std::u16string& aName, PropertyKey* aKey) {
  JSAtom* atom = AtomizeTwoByteChars(aCx, aName.data(), aName.size());
  if (!atom) return false;
  *aKey = AtomToPropertyKey(atom);
  return true;
}

// The groups object of a match: for each name, the first of its groups that took part.
bool MakeGroups(JSContext* aCx, RegExpShared* aShared, const MatchPairs& aPairs,
                const RootedValueVector& aValues, JS::Value* aOut) {
  if (aShared->groupNames.empty()) {
    *aOut = JS::UndefinedValue();
    return true;
  }
  // No prototype, so a lookup such as groups.toString finds only groups of the pattern and nothing
  // inherited.
  RootedObject groups(aCx, NewPlainObjectWithProto(aCx, nullptr));
  if (!groups) return false;
  for (size_t i = 0; i < aShared->groupNames.size(); ++i) {
    JS::Value value = JS::UndefinedValue();
    // Several groups may share one name in different alternatives. For /(?<y>a)|(?<y>b)/ on "b",
    // group 1 has start -1, so y takes the value of group 2. If none took part the property is
    // still defined, as undefined.
    for (int32_t capture : aShared->groupCaptures[i]) {
      if (aPairs.pairs[2 * capture] >= 0) {
        value = const_cast<RootedValueVector&>(aValues)[size_t(capture)];
        break;
      }
    }
    PropertyKey key;
    if (!GroupNameKey(aCx, aShared->groupNames[i], &key)) return false;
    if (!DefineDataPropertyById(aCx, groups, key, value, AttrEnumerate)) return false;
  }
  *aOut = JS::ObjectValue(groups);
  return true;
}

// The match result array of a successful run.
JSObject* BuildMatchResult(JSContext* aCx, JSObject* aRegExp, JSString* aInput,
                           const MatchPairs& aPairs) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, aInput);
  RegExpShared* shared = RegExpObjectShared(aCx, regexp);
  const int32_t n = aPairs.pairCount();
  // Holds the strings rooted while more are made, and is used again for the groups object, so that
  // both show the same values.
  RootedValueVector values(aCx);
  for (int32_t i = 0; i < n; ++i) {
    JSString* s = PairSubstring(aCx, input, aPairs, i);
    // A null string for a group that did match is an allocation failure; for a negative start it
    // just means undefined.
    if (aPairs.pairs[2 * i] >= 0 && !s) return nullptr;
    if (!values.append(s ? JS::StringValue(s) : JS::UndefinedValue())) return nullptr;
  }
  RootedObject array(aCx, NewArrayFromValues(aCx, values.begin(), values.length()));
  if (!array) return nullptr;
  RootedValue groups(aCx->runtime(), RootKind::Value);
  if (!MakeGroups(aCx, shared, aPairs, values, &groups.get())) return nullptr;
  // index, input and groups are defined in this fixed order, which script can see when it lists
  // the keys.
  if (!DefineDataPropertyById(aCx, array, NameKey(aCx, cn::index),
                              JS::Int32Value(aPairs.pairs[0]), AttrEnumerate) ||
      !DefineDataPropertyById(aCx, array, NameKey(aCx, cn::input), JS::StringValue(input),
                              AttrEnumerate) ||
      !DefineDataPropertyById(aCx, array, NameKey(aCx, cn::groups), groups.get(),
                              AttrEnumerate)) {
    return nullptr;
  }
  // With the d flag the result also gets "indices", an array of start and end pairs parallel to
  // the captures. For /(a)|(b)/d on "xb" it holds [1, 2], undefined and [1, 2].
  if (RegExpObjectFlags(regexp) & irregexp::kHasIndices) {
    RootedValueVector pairs(aCx);
    for (int32_t i = 0; i < n; ++i) {
      JS::Value pair;
      if (!IndexPair(aCx, aPairs, i, &pair) || !pairs.append(pair)) return nullptr;
    }
    RootedObject indices(aCx, NewArrayFromValues(aCx, pairs.begin(), pairs.length()));
    if (!indices) return nullptr;
    RootedValue indexGroups(aCx->runtime(), RootKind::Value);
    // The same name resolution as for the strings, applied to the pair arrays, so groups and
    // indices.groups agree on which duplicate was chosen.
    if (!MakeGroups(aCx, shared, aPairs, pairs, &indexGroups.get())) return nullptr;
    if (!DefineDataPropertyById(aCx, indices, NameKey(aCx, cn::groups), indexGroups.get(),
                                AttrEnumerate) ||
        !DefineDataPropertyById(aCx, array, NameKey(aCx, cn::indices), JS::ObjectValue(indices),
                                AttrEnumerate)) {
      return nullptr;
    }
  }
  return array;
}

// The built-in exec: null for no match, the result array otherwise. aRegExp must be a real RegExp
// object, since its slots are read without a check; ThisRegExp or RegExpExec makes sure of it.
bool BuiltinExec(JSContext* aCx, JSObject* aRegExp, JSString* aInput, JS::Value* aResult) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, FlattenString(aCx, aInput));
  if (!input) return false;
  MatchPairs pairs;
  bool matched;
  if (!BuiltinExecPairs(aCx, regexp, input, true, 0, &pairs, &matched, true)) return false;
  if (!matched) {
    *aResult = JS::NullValue();
    return true;
  }
  JSObject* result = BuildMatchResult(aCx, regexp, input, pairs);
  if (!result) return false;
  *aResult = JS::ObjectValue(result);
  return true;
}

// RegExpExec(R, S).
bool RegExpExec(JSContext* aCx, JSObject* aRegExp, JSString* aInput, JS::Value* aResult) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, aInput);
  RootedValue exec(aCx->runtime(), RootKind::Value);
  // Looked up on each call, so an exec replaced by script on the object or its prototype takes
  // effect, even between two steps of a global match.
  if (!GetProp(aCx, regexp, NameKey(aCx, cn::exec), &exec.get())) return false;
  // The lookup usually finds the built-in exec, which is called like any other function.
  if (IsCallable(exec.get())) {
    JS::Value arg = JS::StringValue(input);
    if (!CallObject(aCx, exec.get().ToObjectOrNull(), JS::ObjectValue(regexp), &arg, 1,
                    aResult)) {
      return false;
    }
    // Callers go on to use the result as an object unless it is null, so anything else from a
    // script-defined exec is refused here.
    if (!aResult->IsObject() && !aResult->IsNull()) {
      return ReportErrorNumberASCII(aCx, JSMSG_EXEC_NOT_OBJORNULL);
    }
    return true;
  }
  // With no callable exec only a real RegExp can go on. A plain object that merely borrows these
  // methods gets a TypeError.
  if (!IsRegExpObject(regexp)) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_METHOD, "exec",
                                  DescribeValueType(JS::ObjectValue(regexp)));
  }
  return BuiltinExec(aCx, regexp, input, aResult);
}

// ---- Natives ----

bool ThisRegExp(JSContext* aCx, const NativeCall& aArgs, const char* aMethod, JSObject** aOut) {
  // For methods that read the reserved slots directly, so an ordinary object is not enough.
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsObject() && IsRegExpObject(thisv.ToObjectOrNull())) {
    *aOut = thisv.ToObjectOrNull();
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_METHOD, aMethod,
                                DescribeValueType(thisv));
}

// For the generic methods, which work through properties and therefore accept any object as
// receiver.
bool ThisObject(JSContext* aCx, const NativeCall& aArgs, const char* aMethod, JSObject** aOut) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsObject()) {
    *aOut = thisv.ToObjectOrNull();
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_METHOD, aMethod,
                                DescribeValueType(thisv));
}

// Handles RegExp(...) and new RegExp(...). Pattern and flags are gathered first, then the object
// is allocated, and only then are the values converted to strings, because these steps can run
// script and their order is observable.
bool RegExpConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue pattern(aCx->runtime(), RootKind::Value, args.arg(0));
  RootedValue flags(aCx->runtime(), RootKind::Value, args.arg(1));
  bool patternIsRegExp;
  if (!IsRegExp(aCx, pattern.get(), &patternIsRegExp)) return false;
  // A plain call has no new.target, so the function itself takes that role in the prototype lookup
  // below.
  RootedObject newTarget(aCx, args.constructing() ? args.newTarget() : args.callee());
  // RegExp(re) without new and without flags returns re itself if its constructor property is this
  // function. With new, or with flags given, a fresh object is always made.
  if (!args.constructing() && patternIsRegExp && flags.get().IsUndefined()) {
    JS::Value ctor;
    if (!GetProp(aCx, pattern.get().ToObjectOrNull(), NameKey(aCx, cn::constructor), &ctor)) {
      return false;
    }
    if (ctor.IsObject() && ctor.ToObjectOrNull() == newTarget.get()) {
      args.setResult(pattern.get());
      return true;
    }
  }
  RootedValue p(aCx->runtime(), RootKind::Value);
  RootedValue f(aCx->runtime(), RootKind::Value);
  // A real RegExp is read from its slots, not through its "source" and "flags" properties, so
  // overridden getters are not called and the text is taken unescaped.
  if (pattern.get().IsObject() && IsRegExpObject(pattern.get().ToObjectOrNull())) {
    JSObject* source = pattern.get().ToObjectOrNull();
    p.set(JS::StringValue(RegExpObjectSource(source)));
    if (flags.get().IsUndefined()) {
      // The flags string of the flag byte, in the standard's letter order.
      static const char kLetters[] = "dgimsuvy";
      static const uint8_t kBits[] = {irregexp::kHasIndices, irregexp::kGlobal,
                                      irregexp::kIgnoreCase, irregexp::kMultiline,
                                      irregexp::kDotAll,     irregexp::kUnicode,
                                      irregexp::kUnicodeSets, irregexp::kSticky};
      // Eight letters at most; the length is passed on, so no terminator is needed.
      char text[9];
      size_t n = 0;
      for (size_t i = 0; i < 8; ++i) {
        if (RegExpObjectFlags(source) & kBits[i]) text[n++] = kLetters[i];
      }
      JSAtom* atom = Atomize(aCx, text, n);
      if (!atom) return false;
      f.set(JS::StringValue(atom));
    } else {
      f.set(flags.get());
    }
  } else if (patternIsRegExp) {
    // An object that only claims to be a regexp through Symbol.match: its source and flags are
    // read as properties, and flags only if none were passed.
    JSObject* source = pattern.get().ToObjectOrNull();
    if (!GetProp(aCx, source, NameKey(aCx, cn::source), &p.get())) return false;
    if (flags.get().IsUndefined()) {
      if (!GetProp(aCx, pattern.get().ToObjectOrNull(), NameKey(aCx, cn::flags), &f.get())) {
        return false;
      }
    } else {
      f.set(flags.get());
    }
  } else {
    p.set(pattern.get());
    f.set(flags.get());
  }
  // Honours a subclass's prototype. It can run script and comes before the allocation.
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, newTarget, kProtoKeyRegExp, &proto)) return false;
  RootedObject object(aCx, AllocRegExp(aCx, proto));
  if (!object) return false;
  // True for a plain call or when new.target is this constructor. A subclass gets false, so with
  // the legacy option on its matches invalidate the statics and compile() refuses it.
  object.get()->asNative()->setSlot(
      kLegacySlot, JS::BooleanValue(!args.constructing() || newTarget.get() == args.callee()));
  RootedString pStr(aCx, nullptr);
  RootedString fStr(aCx, nullptr);
  JSString* s;
  if (!ValueToPatternString(aCx, p.get(), &s)) return false;
  pStr = s;
  // Leaving fStr null means no flags; converting undefined would give the text "undefined" and a
  // flag error.
  if (!f.get().IsUndefined()) {
    s = ConvertValueToString(aCx, f.get());
    if (!s) return false;
    fStr = s;
  }
  if (!InitializeRegExp(aCx, object, pStr, fStr)) return false;
  args.setResult(JS::ObjectValue(object));
  return true;
}

// Goes straight to the built-in match and not through RegExpExec, since that would look up exec
// and call this function again.
bool RegExpExecNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisRegExp(aCx, args, "exec", &re)) return false;
  RootedObject regexp(aCx, re);
  JSString* s = ConvertValueToString(aCx, args.arg(0));
  if (!s) return false;
  RootedString input(aCx, s);
  return BuiltinExec(aCx, regexp, input, &aVp[0]);
}

// Accepts any object and uses its exec. Only whether the result is null matters; for a global or
// sticky regexp lastIndex moves just as it does for exec.
bool RegExpTestNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "test", &re)) return false;
  RootedObject regexp(aCx, re);
  JSString* s = ConvertValueToString(aCx, args.arg(0));
  if (!s) return false;
  RootedString input(aCx, s);
  JS::Value result;
  if (!RegExpExec(aCx, regexp, input, &result)) return false;
  args.setResult(JS::BooleanValue(!result.IsNull()));
  return true;
}

// Builds the text from the "source" and "flags" properties, so subclasses and plain objects can
// supply their own. Source is read and converted before flags is read.
bool RegExpToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "toString", &re)) return false;
  RootedObject regexp(aCx, re);
  RootedValue value(aCx->runtime(), RootKind::Value);
  if (!GetProp(aCx, regexp, NameKey(aCx, cn::source), &value.get())) return false;
  RootedString source(aCx, ConvertValueToString(aCx, value.get()));
  if (!source) return false;
  if (!GetProp(aCx, regexp, NameKey(aCx, cn::flags), &value.get())) return false;
  RootedString flags(aCx, ConvertValueToString(aCx, value.get()));
  if (!flags) return false;
  // AppendLinearString needs flat strings, and a converted value may be a rope.
  source = FlattenString(aCx, source);
  if (!source) return false;
  flags = FlattenString(aCx, flags);
  if (!flags) return false;
  StringBuilder sb(aCx);
  if (!sb.Append(u'/') || !sb.AppendLinearString(source) || !sb.Append(u'/') ||
      !sb.AppendLinearString(flags)) {
    return false;
  }
  JSString* text = sb.FinishString();
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// EscapeRegExpPattern: "/" and line terminators escaped so that the text is a literal's body.
JSString* EscapeSource(JSContext* aCx, JSString* aSource) {
  RootedString source(aCx, FlattenString(aCx, aSource));
  if (!source) return nullptr;
  const uint32_t n = source->Length();
  // An empty body would print as two slashes, which start a comment, so a fixed text is returned
  // instead.
  if (n == 0) return Name(aCx, cn::emptyRegExpSource);
  // A first pass looks for anything that might need escaping, so that most sources are returned as
  // they are without building a new string.
  bool needs = false;
  for (uint32_t i = 0; i < n && !needs; ++i) {
    char16_t c = source->CharAt(i);
    needs = c == '/' || c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
  }
  if (!needs) return source;
  StringBuilder sb(aCx);
  // Tracks whether the current unit is inside a character class or follows a backslash. A slash is
  // escaped only outside both: "a/b" gains a backslash, while "[/]" and a slash already escaped
  // stay as they are.
  bool inClass = false, escaped = false;
  for (uint32_t i = 0; i < n; ++i) {
    char16_t c = source->CharAt(i);
    bool ok = true;
    if (c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029) {
      const char* text = c == '\n' ? "n" : c == '\r' ? "r" : c == 0x2028 ? "u2028" : "u2029";
      // If the line terminator already follows a backslash, that backslash has been written, so
      // only the letter is added. Backslash plus newline thus becomes \n and not a doubled
      // backslash followed by n.
      if (!escaped) ok = sb.Append(u'\\');
      ok = ok && sb.AppendASCII(text);
      escaped = false;
      if (!ok) return nullptr;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '/' && !inClass) {
      ok = sb.Append(u'\\');
    }
    if (!ok || !sb.Append(c)) return nullptr;
  }
  return sb.FinishString();
}

// this is %RegExp.prototype% of the current realm.
bool IsRealmRegExpPrototype(JSContext* aCx, const JS::Value& aThis) {
  if (!aThis.IsObject()) return false;
  NativeObject* global = CurrentGlobal(aCx);
  // The prototype is a plain object without RegExp slots, yet reading source or a flag on it must
  // not throw. Only the current realm's prototype gets this exception.
  return global && GlobalPrototypeSlot(global, kProtoKeyRegExp) == aThis.ToObjectOrNull();
}

bool RegExpSourceGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsObject() && IsRegExpObject(thisv.ToObjectOrNull())) {
    // Escaped on each read, as the slot keeps the raw text.
    JSString* text = EscapeSource(aCx, RegExpObjectSource(thisv.ToObjectOrNull()));
    if (!text) return false;
    args.setResult(JS::StringValue(text));
    return true;
  }
  if (IsRealmRegExpPrototype(aCx, thisv)) {
    args.setResult(JS::StringValue(Name(aCx, cn::emptyRegExpSource)));
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_GETTER, "source",
                                DescribeValueType(thisv));
}

// One getter per flag bit. Bit must have exactly one bit set, because its position picks the name
// for the error message.
template <uint8_t Bit>
bool FlagGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (thisv.IsObject() && IsRegExpObject(thisv.ToObjectOrNull())) {
    args.setResult(JS::BooleanValue(RegExpObjectFlags(thisv.ToObjectOrNull()) & Bit));
    return true;
  }
  if (IsRealmRegExpPrototype(aCx, thisv)) {
    // On the prototype itself a flag reads as undefined, not as false.
    args.setResult(JS::UndefinedValue());
    return true;
  }
  // Indexed by bit position, so its order must follow the values of the flag constants and not the
  // letter order used elsewhere.
  static const char* const kNames[] = {"ignoreCase", "global", "multiline", "sticky",
                                       "unicode",    "dotAll", "hasIndices", "unicodeSets"};
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_GETTER,
                                kNames[__builtin_ctz(Bit)], DescribeValueType(thisv));
}

// Builds the flags string from the flag properties, not from the slot, so it works on any object
// and sees overridden getters.
bool RegExpFlagsGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (!thisv.IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_REGEXP_GETTER, "flags",
                                  DescribeValueType(thisv));
  }
  RootedObject object(aCx, thisv.ToObjectOrNull());
  // Parallel to kLetters: entry i supplies letter i. The properties are read in this order, which
  // getters can observe. An object whose global and sticky are truthy gives "gy".
  static const uint32_t kNames[] = {cn::hasIndices, cn::global,  cn::ignoreCase,
                                    cn::multiline,  cn::dotAll,  cn::unicode,
                                    cn::unicodeSets, cn::sticky};
  static const char kLetters[] = "dgimsuvy";
  char text[9];
  size_t n = 0;
  for (size_t i = 0; i < 8; ++i) {
    JS::Value v;
    if (!GetProp(aCx, object, NameKey(aCx, kNames[i]), &v)) return false;
    if (ToBool(v)) text[n++] = kLetters[i];
  }
  JSAtom* atom = Atomize(aCx, text, n);
  if (!atom) return false;
  args.setResult(JS::StringValue(atom));
  return true;
}

// Changes an existing regexp in place, so the object keeps its identity and its own properties.
// The receiver must be a real RegExp.
bool RegExpCompileNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisRegExp(aCx, args, "compile", &re)) return false;
  RootedObject regexp(aCx, re);
  // With the legacy option on, compile is refused for a regexp from another realm and for an
  // instance made through a subclass.
  if (LegacyOptionOn()) {
    if (JS::GetObjectRealmOrNull(regexp) != CurrentRealm(aCx)) {
      return ReportErrorNumberASCII(aCx, JSMSG_REGEXP_CROSS_REALM);
    }
    if (!regexp.get()->asNative()->getSlot(kLegacySlot).ToBoolean()) {
      return ReportErrorNumberASCII(aCx, JSMSG_REGEXP_LEGACY_FEATURES_DISABLED);
    }
  }
  RootedValue pattern(aCx->runtime(), RootKind::Value, args.arg(0));
  RootedValue flags(aCx->runtime(), RootKind::Value, args.arg(1));
  RootedString p(aCx, nullptr);
  RootedString f(aCx, nullptr);
  if (pattern.get().IsObject() && IsRegExpObject(pattern.get().ToObjectOrNull())) {
    // A RegExp pattern brings its own flags, so passing flags as well is an error.
    if (!flags.get().IsUndefined()) return ReportErrorNumberASCII(aCx, JSMSG_NEWREGEXP_FLAGGED);
    JSObject* source = pattern.get().ToObjectOrNull();
    // Source, flags and shared pattern are copied from slot to slot. The pattern was already
    // accepted for that object, so it is not checked again.
    p = RegExpObjectSource(source);
    NativeObject* native = regexp.get()->asNative();
    native->setSlot(kSourceSlot, JS::StringValue(p));
    native->setSlot(kFlagsSlot, JS::Int32Value(RegExpObjectFlags(source)));
    native->setSlot(kSharedSlot, PointerValue(RegExpObjectShared(aCx, source)));
    // The regexp may have been used before; its next search starts from the beginning.
    if (!SetLastIndex(aCx, regexp, 0)) return false;
    args.setResult(JS::ObjectValue(regexp));
    return true;
  }
  JSString* s;
  if (!ValueToPatternString(aCx, pattern.get(), &s)) return false;
  p = s;
  if (!flags.get().IsUndefined()) {
    s = ConvertValueToString(aCx, flags.get());
    if (!s) return false;
    f = s;
  }
  if (!InitializeRegExp(aCx, regexp, p, f)) return false;
  args.setResult(JS::ObjectValue(regexp));
  return true;
}

// ---- The Symbol methods ----

bool ThisStringArg(JSContext* aCx, const NativeCall& aArgs, RootedString* aOut) {
  // Converts the first argument and flattens it, since the callers read single units or take
  // substrings by position.
  JSString* s = ConvertValueToString(aCx, aArgs.arg(0));
  if (!s) return false;
  s = FlattenString(aCx, s);
  if (!s) return false;
  aOut->set(s);
  return true;
}

// Reads the "flags" property as script would see it. The symbol methods base their global and
// unicode decisions on this string and not on the object's flag bits.
bool GetFlagsString(JSContext* aCx, JSObject* aRegExp, RootedString* aOut) {
  JS::Value flags;
  if (!GetProp(aCx, aRegExp, NameKey(aCx, cn::flags), &flags)) return false;
  JSString* s = ConvertValueToString(aCx, flags);
  if (!s) return false;
  s = FlattenString(aCx, s);
  if (!s) return false;
  aOut->set(s);
  return true;
}

// Used on short flag strings, so a linear search is enough.
bool HasUnit(JSString* aFlat, char16_t aUnit) {
  for (uint32_t i = 0; i < aFlat->Length(); ++i) {
    if (aFlat->CharAt(i) == aUnit) return true;
  }
  return false;
}

// The next search position. In unicode mode a surrogate pair counts as one step: with a lead
// surrogate at 1 and its trail at 2, index 1 moves to 3. Without unicode mode it moves to 2. aFlat
// has to be flat.
uint64_t AdvanceIndex(JSString* aFlat, uint64_t aIndex, bool aUnicode) {
  // At or past the last unit there is no trail to look at, so the result is one further; this
  // check also keeps the reads below within the string.
  if (!aUnicode || aIndex + 1 >= aFlat->Length()) return aIndex + 1;
  char16_t lead = aFlat->CharAt(uint32_t(aIndex));
  if (lead < 0xD800 || lead > 0xDBFF) return aIndex + 1;
  char16_t trail = aFlat->CharAt(uint32_t(aIndex + 1));
  return trail >= 0xDC00 && trail <= 0xDFFF ? aIndex + 2 : aIndex + 1;
}

// ToString(Get(result, "0")) of a match result.
JSString* MatchedString(JSContext* aCx, JSObject* aResult) {
  JS::Value v;
  if (!GetProp(aCx, aResult, PropertyKey::Int(0), &v)) return nullptr;
  JSString* s = ConvertValueToString(aCx, v);
  return s ? FlattenString(aCx, s) : nullptr;
}

// After an empty match, lastIndex steps past it.
bool AdvanceAfterEmptyMatch(JSContext* aCx, JSObject* aRegExp, JSString* aInput, bool aUnicode) {
  RootedObject regexp(aCx, aRegExp);
  RootedString input(aCx, aInput);
  JS::Value v;
  // The object's own lastIndex is read back and not remembered by the caller, as a script-defined
  // exec may have set it to something else.
  if (!GetProp(aCx, regexp, NameKey(aCx, cn::lastIndex), &v)) return false;
  uint64_t thisIndex;
  if (!ToLength(aCx, v, &thisIndex)) return false;
  return SetLastIndex(aCx, regexp, AdvanceIndex(input, thisIndex, aUnicode));
}

// Without "g" this is a single RegExpExec whose result is returned as it is. With "g" it gathers
// the matched strings only, without captures or indices.
bool RegExpSymbolMatch(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "[Symbol.match]", &re)) return false;
  RootedObject rx(aCx, re);
  RootedString s(aCx, nullptr);
  if (!ThisStringArg(aCx, args, &s)) return false;
  RootedString flags(aCx, nullptr);
  if (!GetFlagsString(aCx, rx, &flags)) return false;
  if (!HasUnit(flags, 'g')) return RegExpExec(aCx, rx, s, &aVp[0]);
  const bool fullUnicode = HasUnit(flags, 'u') || HasUnit(flags, 'v');
  // A global match covers the whole string, wherever an earlier exec left off.
  if (!SetLastIndex(aCx, rx, 0)) return false;
  RootedValueVector matches(aCx);
  RootedValue result(aCx->runtime(), RootKind::Value);
  while (true) {
    if (!RegExpExec(aCx, rx, s, &result.get())) return false;
    if (result.get().IsNull()) break;
    RootedString matched(aCx, MatchedString(aCx, result.get().ToObjectOrNull()));
    if (!matched) return false;
    if (!matches.append(JS::StringValue(matched))) return false;
    if (matched->Length() == 0 && !AdvanceAfterEmptyMatch(aCx, rx, s, fullUnicode)) return false;
  }
  // No match at all gives null and not an empty array.
  if (matches.length() == 0) {
    args.setResult(JS::NullValue());
    return true;
  }
  JSObject* array = NewArrayFromValues(aCx, matches.begin(), matches.length());
  if (!array) return false;
  args.setResult(JS::ObjectValue(array));
  return true;
}

// Finds the position of the first match from the start of the string and puts lastIndex back, so a
// search does not disturb an exec loop in progress.
bool RegExpSymbolSearch(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "[Symbol.search]", &re)) return false;
  RootedObject rx(aCx, re);
  RootedString s(aCx, nullptr);
  if (!ThisStringArg(aCx, args, &s)) return false;
  RootedValue previous(aCx->runtime(), RootKind::Value);
  if (!GetProp(aCx, rx, NameKey(aCx, cn::lastIndex), &previous.get())) return false;
  // Writes only if the value differs. SameValue tells -0 from 0, so a lastIndex of -0 is also
  // replaced. Skipping needless writes matters when the property is read-only.
  if (!SameValue(previous.get(), JS::Int32Value(0)) &&
      !SetProp(aCx, rx, NameKey(aCx, cn::lastIndex), JS::Int32Value(0))) {
    return false;
  }
  RootedValue result(aCx->runtime(), RootKind::Value);
  if (!RegExpExec(aCx, rx, s, &result.get())) return false;
  JS::Value current;
  if (!GetProp(aCx, rx, NameKey(aCx, cn::lastIndex), &current)) return false;
  // Restores the caller's value after the match has moved or reset it. This happens for a failed
  // match as well, since the null check comes later.
  if (!SameValue(current, previous.get()) &&
      !SetProp(aCx, rx, NameKey(aCx, cn::lastIndex), previous.get())) {
    return false;
  }
  if (result.get().IsNull()) {
    args.setResult(JS::Int32Value(-1));
    return true;
  }
  // The index is read as a property, because the result may come from a script-defined exec.
  return GetProp(aCx, result.get().ToObjectOrNull(), NameKey(aCx, cn::index), &aVp[0]);
}

// Creates the constructor if the realm has not used RegExp yet. Null means the error is already
// reported.
JSObject* RegExpConstructorOfRealm(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return GetOrCreateConstructor(aCx, global, kProtoKeyRegExp);
}

// RegExp[Symbol.species] returns its receiver: aVp[1] holds the this value and aVp[0] takes the
// result. A subclass therefore gets itself by default.
bool RegExpSpeciesGetter(JSContext*, unsigned, JS::Value* aVp) {
  aVp[0] = aVp[1];
  return true;
}

// Handed to SpeciesConstructor so that it can recognise the built-in getter above.
bool IsRegExpSpeciesGetter(JSContext*, JSObject* aGetter) {
  return FunctionNative(aGetter) == RegExpSpeciesGetter;
}

// new C(rx, flags) for C = SpeciesConstructor(rx, %RegExp%).
JSObject* SpeciesRegExp(JSContext* aCx, JSObject* aRegExp, JSString* aFlags) {
  RootedObject rx(aCx, aRegExp);
  RootedString flags(aCx, aFlags);
  // Used when the regexp's constructor property does not choose another one.
  RootedObject defaultCtor(aCx, RegExpConstructorOfRealm(aCx));
  if (!defaultCtor) return nullptr;
  RootedObject ctor(aCx, SpeciesConstructor(aCx, rx, defaultCtor, IsRegExpSpeciesGetter));
  if (!ctor) return nullptr;
  // The regexp itself is the pattern argument, so the constructor takes its source while the flags
  // come from the given string. The original's lastIndex is not carried over; callers set it on
  // the new object.
  JS::Value ctorArgs[2] = {JS::ObjectValue(rx), JS::StringValue(flags)};
  RootedValue result(aCx->runtime(), RootKind::Value);
  if (!ConstructWithArgs(aCx, ctor, ctorArgs, 2, &result.get())) return nullptr;
  return result.get().ToObjectOrNull();
}

// The RegExp string iterator: reserved slots for the regexp, the string, the flags and "done".
constexpr uint32_t kIterRegExpSlot = 0;
constexpr uint32_t kIterStringSlot = 1;
constexpr uint32_t kIterFlagsSlot = 2;  // bit 0 global, bit 1 full unicode, bit 2 done
constexpr uint32_t kIterSlots = 3;
const JSClass RegExpStringIteratorClass = {"RegExp String Iterator", ClassReservedSlots(kIterSlots),
                                           nullptr};

// Declared ahead because the function table below needs it, while its body uses helpers that come
// later.
bool RegExpStringIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

const JS::FunctionSpec kIteratorProtoFunctions[] = {
    JS_FN_SPEC("next", RegExpStringIteratorNext, 0),
    JS_FN_SPEC_END,
};
const JS::PropertySpec kIteratorProtoProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "RegExp String Iterator"),
    JS::PropertySpec{},
};

// %RegExpStringIteratorPrototype% of the current realm, kept among the global's intrinsics;
// null after reporting.
JSObject* RegExpStringIteratorPrototype(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  RootedObject holder(aCx, GlobalIntrinsicsHolder(global));
  JSAtom* name = Atomize(aCx, "RegExpStringIteratorPrototype", 29);
  if (!name) return nullptr;
  PropertyKey key = AtomToPropertyKey(name);
  RootedValue value(aCx->runtime(), RootKind::Value);
  if (!ObjectGet(aCx, holder, key, JS::ObjectValue(holder), &value.get())) return nullptr;
  // Made once per realm, so iterators of one realm share a prototype.
  if (value.get().IsObject()) return value.get().ToObjectOrNull();
  JSObject* iteratorProto = GetOrCreatePrototype(aCx, CurrentGlobal(aCx), kProtoKeyIterator);
  if (!iteratorProto) return nullptr;
  RootedObject proto(aCx, NewPlainObjectWithProto(aCx, iteratorProto));
  // The holder is told about the prototype only after its members are in place, so a failure
  // midway does not leave a half-built object for the next call to find.
  if (!proto ||
      !DefinePropertiesThenFunctions(aCx, proto, kIteratorProtoProperties,
                                     kIteratorProtoFunctions) ||
      !DefineDataPropertyById(aCx, holder, key, JS::ObjectValue(proto), AttrPermanent)) {
    return nullptr;
  }
  return proto;
}

// Does no matching itself. It makes a separate matcher and an iterator over it, so the later steps
// do not move the lastIndex of the original regexp.
bool RegExpSymbolMatchAll(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "[Symbol.matchAll]", &re)) return false;
  RootedObject rx(aCx, re);
  RootedString s(aCx, nullptr);
  if (!ThisStringArg(aCx, args, &s)) return false;
  RootedString flags(aCx, nullptr);
  if (!GetFlagsString(aCx, rx, &flags)) return false;
  RootedObject matcher(aCx, SpeciesRegExp(aCx, rx, flags));
  if (!matcher) return false;
  JS::Value v;
  if (!GetProp(aCx, rx, NameKey(aCx, cn::lastIndex), &v)) return false;
  uint64_t lastIndex;
  if (!ToLength(aCx, v, &lastIndex)) return false;
  // The iteration starts where the original regexp stood, unlike a global match, which starts at
  // 0.
  if (!SetLastIndex(aCx, matcher, lastIndex)) return false;
  // The mode is fixed now from the flags string: "g" gives 1, "gu" gives 3 and "u" alone gives 2.
  // Later changes to the flags property do not affect the iterator.
  int32_t bits = (HasUnit(flags, 'g') ? 1 : 0) |
                 (HasUnit(flags, 'u') || HasUnit(flags, 'v') ? 2 : 0);
  JSObject* proto = RegExpStringIteratorPrototype(aCx);
  if (!proto) return false;
  NativeObject* iter = NativeObject::Create(aCx, &RegExpStringIteratorClass, proto,
                                            NativeObject::AllocKindForSlots(kIterSlots));
  if (!iter) return false;
  iter->initSlot(kIterRegExpSlot, JS::ObjectValue(matcher));
  iter->initSlot(kIterStringSlot, JS::StringValue(s));
  iter->initSlot(kIterFlagsSlot, JS::Int32Value(bits));
  args.setResult(JS::ObjectValue(iter));
  return true;
}

// Makes the { value, done } object that next() returns. The value is rooted first, since creating
// the object can allocate.
bool IterResult(JSContext* aCx, const JS::Value& aValue, bool aDone, JS::Value* aOut) {
  RootedValue value(aCx->runtime(), RootKind::Value, aValue);
  RootedObject result(aCx, NewPlainObjectInRealm(aCx));
  if (!result) return false;
  if (!DefineDataPropertyById(aCx, result, NameKey(aCx, cn::value), value.get(), AttrEnumerate) ||
      !DefineDataPropertyById(aCx, result, NameKey(aCx, cn::done), JS::BooleanValue(aDone),
                              AttrEnumerate)) {
    return false;
  }
  *aOut = JS::ObjectValue(result);
  return true;
}

// Each call runs one RegExpExec on the stored matcher, so matches are found lazily and the
// position lives in the matcher's lastIndex.
bool RegExpStringIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != &RegExpStringIteratorClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "RegExp String Iterator",
                                  "next", DescribeValueType(thisv));
  }
  RootedObject iter(aCx, thisv.ToObjectOrNull());
  NativeObject* native = iter.get()->asNative();
  const int32_t bits = native->getSlot(kIterFlagsSlot).ToInt32();
  // Once done, always done: the matcher is not run again, even if its lastIndex has been reset.
  if (bits & 4) return IterResult(aCx, JS::UndefinedValue(), true, &aVp[0]);
  RootedObject rx(aCx, native->getSlot(kIterRegExpSlot).ToObjectOrNull());
  RootedString s(aCx, native->getSlot(kIterStringSlot).ToString());
  RootedValue match(aCx->runtime(), RootKind::Value);
  if (!RegExpExec(aCx, rx, s, &match.get())) return false;
  // Marks the iterator as finished. For a global matcher bits 1 become 5.
  if (match.get().IsNull()) {
    iter.get()->asNative()->setSlot(kIterFlagsSlot, JS::Int32Value(bits | 4));
    return IterResult(aCx, JS::UndefinedValue(), true, &aVp[0]);
  }
  // Without "g" the same match would be found again and again, so one result is given and the done
  // bit is set for the next call.
  if (!(bits & 1)) {
    iter.get()->asNative()->setSlot(kIterFlagsSlot, JS::Int32Value(bits | 4));
    return IterResult(aCx, match.get(), false, &aVp[0]);
  }
  JSString* matched = MatchedString(aCx, match.get().ToObjectOrNull());
  if (!matched) return false;
  // Moves past an empty match before the result is handed out, so the next call makes progress.
  if (matched->Length() == 0 && !AdvanceAfterEmptyMatch(aCx, rx, s, bits & 2)) return false;
  return IterResult(aCx, match.get(), false, &aVp[0]);
}

// Splits with a copy of the regexp that has the sticky flag, trying a match exactly at each
// position q, while p marks where the current part begins. For "a1b2c" and /\d/ the matches at 1
// and 3 cut off "a" and "b", and "c" is added after the loop.
bool RegExpSymbolSplit(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "[Symbol.split]", &re)) return false;
  RootedObject rx(aCx, re);
  RootedString s(aCx, nullptr);
  if (!ThisStringArg(aCx, args, &s)) return false;
  RootedString flags(aCx, nullptr);
  if (!GetFlagsString(aCx, rx, &flags)) return false;
  const bool unicodeMatching = HasUnit(flags, 'u') || HasUnit(flags, 'v');
  RootedString newFlags(aCx, flags);
  // Adds "y" only when it is not there already, as a repeated flag would be refused.
  if (!HasUnit(flags, 'y')) {
    StringBuilder sb(aCx);
    if (!sb.AppendLinearString(flags) || !sb.Append(u'y')) return false;
    JSString* text = sb.FinishString();
    if (!text) return false;
    newFlags = text;
  }
  RootedObject splitter(aCx, SpeciesRegExp(aCx, rx, newFlags));
  if (!splitter) return false;
  RootedValueVector parts(aCx);
  // No limit argument means 2^32 - 1. It is converted only after the splitter has been
  // constructed, an order that script can observe.
  uint32_t lim = 0xFFFFFFFF;
  if (!args.arg(1).IsUndefined()) {
    double d;
    if (!ConvertValueToNumber(aCx, args.arg(1), &d)) return false;
    // Reduces the limit modulo 2^32: -1 becomes 4294967295 and 4294967297 becomes 1. NaN and the
    // infinities give 0.
    d = d != d || isinf(d) ? 0 : fmod(trunc(d), 4294967296.0);
    lim = uint32_t(d < 0 ? d + 4294967296.0 : d);
  }
  // Shared ending for each way out: whatever parts exist so far become the result array.
  auto finish = [&]() {
    JSObject* array = NewArrayFromValues(aCx, parts.begin(), parts.length());
    if (!array) return false;
    args.setResult(JS::ObjectValue(array));
    return true;
  };
  if (lim == 0) return finish();
  const uint32_t size = s->Length();
  RootedValue z(aCx->runtime(), RootKind::Value);
  // The main loop would not run for an empty string, so it is tried once. If the pattern matches
  // it the result is an empty array, otherwise an array with the empty string.
  if (size == 0) {
    if (!RegExpExec(aCx, splitter, s, &z.get())) return false;
    if (!z.get().IsNull()) return finish();
    if (!parts.append(JS::StringValue(s))) return false;
    return finish();
  }
  uint64_t p = 0, q = 0;
  while (q < size) {
    // The splitter is sticky, so setting lastIndex asks for a match at exactly this position.
    if (!SetLastIndex(aCx, splitter, q)) return false;
    if (!RegExpExec(aCx, splitter, s, &z.get())) return false;
    if (z.get().IsNull()) {
      q = AdvanceIndex(s, q, unicodeMatching);
      continue;
    }
    JS::Value v;
    if (!GetProp(aCx, splitter, NameKey(aCx, cn::lastIndex), &v)) return false;
    uint64_t e;
    if (!ToLength(aCx, v, &e)) return false;
    // lastIndex can be set by script to any value; clamping keeps the substring positions below
    // within the string.
    if (e > size) e = size;
    // An empty match where the part begins would cut off nothing, so the search moves on.
    // Splitting "ab" by an empty pattern skips position 0, cuts "a" at 1, skips 1 and leaves "b"
    // for the end.
    if (e == p) {
      q = AdvanceIndex(s, q, unicodeMatching);
      continue;
    }
    JSString* t = SubstringKernel(aCx, s, int32_t(p), int32_t(q - p));
    if (!t || !parts.append(JS::StringValue(t))) return false;
    // The limit counts captures as well as parts, so it is tested after each one is added.
    if (parts.length() == lim) return finish();
    p = e;
    RootedObject zObj(aCx, z.get().ToObjectOrNull());
    uint64_t numberOfCaptures;
    if (!GetProp(aCx, zObj, NameKey(aCx, cn::length), &v)) return false;
    if (!ToLength(aCx, v, &numberOfCaptures)) return false;
    // The length includes the whole match at index 0. A script-made result may report a length of
    // 0, and the test keeps the subtraction from wrapping.
    numberOfCaptures = numberOfCaptures > 0 ? numberOfCaptures - 1 : 0;
    // Captures are placed between the parts: "a1b" split by /(\d)/ gives "a", "1", "b". A group
    // that took no part adds undefined.
    for (uint64_t i = 1; i <= numberOfCaptures; ++i) {
      PropertyKey key;
      if (!IndexToKey(aCx, uint32_t(i), &key)) return false;
      if (!GetProp(aCx, zObj, key, &v)) return false;
      if (!parts.append(v)) return false;
      if (parts.length() == lim) return finish();
    }
    q = p;
  }
  // The text after the last separator. It is empty when the string ends with a separator, and is
  // still added.
  JSString* t = SubstringKernel(aCx, s, int32_t(p), int32_t(size - p));
  if (!t || !parts.append(JS::StringValue(t))) return false;
  return finish();
}

// Works in two passes: first it collects the results, then it builds the new string. A replacement
// function therefore runs only after the matching is finished and cannot disturb it by changing
// lastIndex.
bool RegExpSymbolReplace(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* re;
  if (!ThisObject(aCx, args, "[Symbol.replace]", &re)) return false;
  RootedObject rx(aCx, re);
  RootedString s(aCx, nullptr);
  if (!ThisStringArg(aCx, args, &s)) return false;
  const uint32_t lengthS = s->Length();
  RootedValue replaceValue(aCx->runtime(), RootKind::Value, args.arg(1));
  const bool functional = IsCallable(replaceValue.get());
  RootedString replaceText(aCx, nullptr);
  // A replacement text is converted once, before the matching starts; a function is called per
  // match instead.
  if (!functional) {
    JSString* text = ConvertValueToString(aCx, replaceValue.get());
    if (!text) return false;
    text = FlattenString(aCx, text);
    if (!text) return false;
    replaceText = text;
  }
  RootedString flags(aCx, nullptr);
  if (!GetFlagsString(aCx, rx, &flags)) return false;
  const bool global = HasUnit(flags, 'g');
  const bool fullUnicode = HasUnit(flags, 'u') || HasUnit(flags, 'v');
  if (global && !SetLastIndex(aCx, rx, 0)) return false;
  RootedValueVector results(aCx);
  RootedValue result(aCx->runtime(), RootKind::Value);
  while (true) {
    if (!RegExpExec(aCx, rx, s, &result.get())) return false;
    if (result.get().IsNull()) break;
    if (!results.append(result.get())) return false;
    // Without "g" only the first match is replaced, and lastIndex is left as the match set it.
    if (!global) break;
    JSString* matched = MatchedString(aCx, result.get().ToObjectOrNull());
    if (!matched) return false;
    if (matched->Length() == 0 && !AdvanceAfterEmptyMatch(aCx, rx, s, fullUnicode)) return false;
  }
  StringBuilder accumulated(aCx);
  uint64_t nextSourcePosition = 0;
  for (size_t r = 0; r < results.length(); ++r) {
    RootedObject match(aCx, results[r].ToObjectOrNull());
    JS::Value v;
    if (!GetProp(aCx, match, NameKey(aCx, cn::length), &v)) return false;
    uint64_t nCaptures;
    if (!ToLength(aCx, v, &nCaptures)) return false;
    nCaptures = nCaptures > 0 ? nCaptures - 1 : 0;
    RootedString matched(aCx, MatchedString(aCx, match));
    if (!matched) return false;
    const uint32_t matchLength = matched->Length();
    if (!GetProp(aCx, match, NameKey(aCx, cn::index), &v)) return false;
    double position;
    if (!ToIntegerOrInfinity(aCx, v, &position)) return false;
    // A script-defined exec may return any index. Clamping to 0 and the string's length also deals
    // with the infinities, so the casts to integers below are in range.
    position = position < 0 ? 0 : position > lengthS ? lengthS : position;
    RootedValueVector captures(aCx);
    for (uint64_t n = 1; n <= nCaptures; ++n) {
      PropertyKey key;
      if (!IndexToKey(aCx, uint32_t(n), &key)) return false;
      JS::Value capN;
      if (!GetProp(aCx, match, key, &capN)) return false;
      // Matched groups become strings before the replacement sees them; unmatched ones stay
      // undefined.
      if (!capN.IsUndefined()) {
        JSString* text = ConvertValueToString(aCx, capN);
        if (!text) return false;
        capN = JS::StringValue(text);
      }
      if (!captures.append(capN)) return false;
    }
    RootedValue namedCaptures(aCx->runtime(), RootKind::Value);
    if (!GetProp(aCx, match, NameKey(aCx, cn::groups), &namedCaptures.get())) return false;
    RootedString replacement(aCx, nullptr);
    if (functional) {
      // The order is match, captures, position, whole string, then groups if there are any. For
      // "ab" and /(b)/ the function gets "b", "b", 1 and "ab".
      RootedValueVector callArgs(aCx);
      if (!callArgs.append(JS::StringValue(matched))) return false;
      for (size_t i = 0; i < captures.length(); ++i) {
        if (!callArgs.append(captures[i])) return false;
      }
      if (!callArgs.append(NumberValue(position)) || !callArgs.append(JS::StringValue(s))) {
        return false;
      }
      if (!namedCaptures.get().IsUndefined() && !callArgs.append(namedCaptures.get())) {
        return false;
      }
      JS::Value replValue;
      if (!CallObject(aCx, replaceValue.get().ToObjectOrNull(), JS::UndefinedValue(),
                      callArgs.begin(), uint32_t(callArgs.length()), &replValue)) {
        return false;
      }
      JSString* text = ConvertValueToString(aCx, replValue);
      if (!text) return false;
      replacement = text;
    } else {
      // GetSubstitution reads the groups as properties of an object, so another kind of value is
      // converted first; null fails here.
      if (!namedCaptures.get().IsUndefined()) {
        JSObject* obj = ConvertValueToObject(aCx, namedCaptures.get());
        if (!obj) return false;
        namedCaptures.set(JS::ObjectValue(obj));
      }
      JSString* text;
      if (!GetSubstitution(aCx, matched, s, uint32_t(position), captures.begin(),
                           uint32_t(captures.length()), namedCaptures.get(), replaceText,
                           &text)) {
        return false;
      }
      replacement = text;
    }
    // Results that lie before the text already copied are dropped, which can happen when a
    // script-defined exec returns them out of order. For "aXbX" and /X/g with "-", the first match
    // adds "a-" and sets the position to 2, the second adds "b-" and sets it to 4.
    if (position >= nextSourcePosition) {
      JSString* before = SubstringKernel(aCx, s, int32_t(nextSourcePosition),
                                         int32_t(uint64_t(position) - nextSourcePosition));
      if (!before) return false;
      RootedString beforeRoot(aCx, FlattenString(aCx, before));
      replacement = FlattenString(aCx, replacement);
      if (!beforeRoot || !replacement || !accumulated.AppendLinearString(beforeRoot) ||
          !accumulated.AppendLinearString(replacement)) {
        return false;
      }
      nextSourcePosition = uint64_t(position) + matchLength;
    }
  }
  // Nothing is left to copy. A script-made match string can be longer than the subject, so the
  // position may be past the end and not only equal to it.
  if (nextSourcePosition >= lengthS) {
    JSString* text = accumulated.FinishString();
    if (!text) return false;
    args.setResult(JS::StringValue(text));
    return true;
  }
  JSString* rest = SubstringKernel(aCx, s, int32_t(nextSourcePosition),
                                   int32_t(lengthS - nextSourcePosition));
  if (!rest) return false;
  rest = FlattenString(aCx, rest);
  if (!rest || !accumulated.AppendLinearString(rest)) return false;
  JSString* text = accumulated.FinishString();
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// ---- RegExp.escape ----

bool IsSyntaxCharacter(uint32_t c) {
  // strchr also finds the terminating zero of its list, so 0 has to be ruled out separately.
  return c < 128 && c != 0 && strchr("^$\\.*+?()[]{}|/", int(c)) != nullptr;
}

bool AppendHexEscape(StringBuilder& aSb, uint32_t aUnit, bool aU) {
  char text[8];
  if (aU) {
    snprintf(text, sizeof text, "\\u%04x", aUnit);
  } else {
    snprintf(text, sizeof text, "\\x%02x", aUnit);
  }
  return aSb.AppendASCII(text);
}

// The listed units plus the range 0x2000 to 0x200A. RegExp.escape writes those not covered by its
// earlier cases as hex escapes.
bool IsWhiteSpaceOrLineTerminator(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Turns text into a pattern that matches it literally, wherever it is inserted. The cases are
// tried in order and the first that fits decides. "1a.b" becomes \x31a\.b. Only a string is
// accepted; other values are not converted.
bool RegExpEscape(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.arg(0).IsString()) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "RegExp.escape", "string",
                                  DescribeValueType(args.arg(0)));
  }
  RootedString s(aCx, FlattenString(aCx, args.arg(0).ToString()));
  if (!s) return false;
  StringBuilder sb(aCx);
  const uint32_t n = s->Length();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t c = s->CharAt(i);
    bool ok;
    // A leading digit or letter could be read as part of an escape that stands before the inserted
    // text, such as a \1 followed by "0". Later ones cannot, so only the first unit is treated
    // this way.
    if (i == 0 && ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) {
      ok = AppendHexEscape(sb, c, false);
    } else if (IsSyntaxCharacter(c)) {
      ok = sb.Append(u'\\') && sb.Append(char16_t(c));
    } else if (c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r') {
      static const char kLetters[] = "tnvfr";
      // The five controls have consecutive codes from tab on, so the difference picks the letter:
      // carriage return is 13, which gives index 4 and "r".
      ok = sb.Append(u'\\') && sb.Append(char16_t(kLetters[c - '\t']));
    } else if ((c < 128 && strchr(",-=<>#&!%:;@~'`\"", int(c)) && c != 0) ||
               (IsWhiteSpaceOrLineTerminator(c))) {
      ok = AppendHexEscape(sb, c, c > 0xFF);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      const bool pair = c <= 0xDBFF && i + 1 < n && s->CharAt(i + 1) >= 0xDC00 &&
                        s->CharAt(i + 1) <= 0xDFFF;
      if (pair) {
        ok = sb.Append(char16_t(c)) && sb.Append(s->CharAt(i + 1));
        ++i;
      } else {
        ok = AppendHexEscape(sb, c, true);
      }
    } else {
      ok = sb.Append(char16_t(c));
    }
    if (!ok) return false;
  }
  JSString* text = sb.FinishString();
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// ---- Legacy static getters ----

bool CheckStaticsReceiver(JSContext* aCx, const NativeCall& aArgs, const char* aName,
                          JSObject** aStatics) {
  *aStatics = nullptr;
  // With the option on, the statics work only on the current realm's RegExp constructor itself;
  // reading them through a subclass throws. With it off, the receiver is not looked at.
  if (LegacyOptionOn()) {
    JSObject* ctor = RegExpConstructorOfRealm(aCx);
    if (!ctor) return false;
    if (!aArgs.thisv().IsObject() || aArgs.thisv().ToObjectOrNull() != ctor) {
      return ReportErrorNumberASCII(aCx, JSMSG_REGEXP_CROSS_REALM);
    }
  }
  JSObject* statics = GetStatics(aCx);
  if (!statics) return false;
  // Set by a match that was not allowed to update the statics. Until the next eligible match the
  // getters and the setter throw, so they do not show a stale result.
  if (!statics->asNative()->getSlot(kStaticsValidSlot).ToBoolean()) {
    return ReportErrorNumberASCII(aCx, JSMSG_REGEXP_STATIC_EMPTY, aName);
  }
  *aStatics = statics;
  return true;
}

// The values index the name table in StaticGetter, so the two have to keep the same order.
enum class StaticKind { Input, LastMatch, LastParen, LeftContext, RightContext, Paren };

// One function per property; Index is used for $1 to $9 alone. The captures are not stored by the
// match, so the first getter after it pays for running the pattern again through StaticsPairs.
template <StaticKind Kind, int Index = 0>
bool StaticGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  static const char* const kNames[] = {"input", "lastMatch", "lastParen", "leftContext",
                                       "rightContext", "$1"};
  JSObject* st;
  if (!CheckStaticsReceiver(aCx, args, kNames[int(Kind)], &st)) return false;
  RootedObject statics(aCx, st);
  JS::Value input = statics.get()->asNative()->getSlot(kStaticsInputSlot);
  // Input needs no captures and is answered before the pattern is run. It reads its own slot,
  // which the setter can change, while the other kinds use the recorded subject.
  if (Kind == StaticKind::Input) {
    args.setResult(input.IsString() ? input : JS::StringValue(aCx->runtime()->emptyString));
    return true;
  }
  bool ok;
  std::vector<int32_t>* pairs = StaticsPairs(aCx, statics, &ok);
  if (!ok) return false;
  JSString* empty = aCx->runtime()->emptyString;
  // Before the first recorded match each of these reads as the empty string, not as undefined.
  if (!pairs) {
    args.setResult(JS::StringValue(empty));
    return true;
  }
  RootedString text(aCx, statics.get()->asNative()->getSlot(kStaticsSubjectSlot).ToString());
  const int32_t count = int32_t(pairs->size() / 2);
  int32_t begin = 0, end = 0;
  switch (Kind) {
    case StaticKind::LastMatch:
      begin = (*pairs)[0];
      end = (*pairs)[1];
      break;
    case StaticKind::LastParen:
      // The highest-numbered group of the pattern, even if it took no part. With three pairs it
      // reads positions 4 and 5. A pattern without groups leaves both at 0.
      if (count > 1) {
        begin = (*pairs)[2 * (count - 1)];
        end = (*pairs)[2 * (count - 1) + 1];
      }
      break;
    case StaticKind::LeftContext:
      // begin stays 0, so this is the text before the match.
      end = (*pairs)[0];
      break;
    case StaticKind::RightContext:
      begin = (*pairs)[1];
      end = int32_t(text->Length());
      break;
    case StaticKind::Paren:
      // A number beyond the pattern's groups leaves the empty range: with three pairs $2 is the
      // last that can have text.
      if (Index < count) {
        begin = (*pairs)[2 * Index];
        end = (*pairs)[2 * Index + 1];
      }
      break;
    case StaticKind::Input:
      break;
  }
  // Covers groups that took no part, whose start is -1, and empty ranges alike.
  if (begin < 0 || end <= begin) {
    args.setResult(JS::StringValue(empty));
    return true;
  }
  JSString* result = SubstringKernel(aCx, text, begin, end - begin);
  if (!result) return false;
  args.setResult(JS::StringValue(result));
  return true;
}

// Converts the new value to a string after the receiver check. The result slot is set because
// aVp[0] is what the caller gets back.
bool StaticInputSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* st;
  if (!CheckStaticsReceiver(aCx, args, "input", &st)) return false;
  RootedObject statics(aCx, st);
  JSString* s = ConvertValueToString(aCx, args.arg(0));
  if (!s) return false;
  // Only the input changes: the recorded match keeps its captures.
  statics.get()->asNative()->setSlot(kStaticsInputSlot, JS::StringValue(s));
  args.setResult(JS::UndefinedValue());
  return true;
}

// Starts from a getter's spec and adds the native setter, so the remaining attributes are those
// GetterSpec chose.
JS::PropertySpec AccessorSpec(const char* aName, Native aGetter, Native aSetter) {
  JS::PropertySpec spec = GetterSpec(aName, aGetter);
  spec.u.native.setter = {aSetter, nullptr};
  return spec;
}

// Each long name and its short alias use the same getter instance, so they cannot drift apart.
// Only input and $_ can be assigned. The empty entry ends the list.
JS::PropertySpec kRegExpStaticProperties[] = {
    AccessorSpec("input", StaticGetter<StaticKind::Input>, StaticInputSetter),
    AccessorSpec("$_", StaticGetter<StaticKind::Input>, StaticInputSetter),
    GetterSpec("lastMatch", StaticGetter<StaticKind::LastMatch>),
    GetterSpec("$&", StaticGetter<StaticKind::LastMatch>),
    GetterSpec("lastParen", StaticGetter<StaticKind::LastParen>),
    GetterSpec("$+", StaticGetter<StaticKind::LastParen>),
    GetterSpec("leftContext", StaticGetter<StaticKind::LeftContext>),
    GetterSpec("$`", StaticGetter<StaticKind::LeftContext>),
    GetterSpec("rightContext", StaticGetter<StaticKind::RightContext>),
    GetterSpec("$'", StaticGetter<StaticKind::RightContext>),
    GetterSpec("$1", StaticGetter<StaticKind::Paren, 1>),
    GetterSpec("$2", StaticGetter<StaticKind::Paren, 2>),
    GetterSpec("$3", StaticGetter<StaticKind::Paren, 3>),
    GetterSpec("$4", StaticGetter<StaticKind::Paren, 4>),
    GetterSpec("$5", StaticGetter<StaticKind::Paren, 5>),
    GetterSpec("$6", StaticGetter<StaticKind::Paren, 6>),
    GetterSpec("$7", StaticGetter<StaticKind::Paren, 7>),
    GetterSpec("$8", StaticGetter<StaticKind::Paren, 8>),
    GetterSpec("$9", StaticGetter<StaticKind::Paren, 9>),
    GetterSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::species)),
               RegExpSpeciesGetter),
    JS::PropertySpec{},
};

const JS::FunctionSpec kRegExpStaticFunctions[] = {
    JS_FN_SPEC("escape", RegExpEscape, 1),
    JS_FN_SPEC_END,
};

// Flags are accessors on the prototype and not properties of each object, so an instance needs
// only its flag bits. FlagGetter's argument must match the name beside it.
JS::PropertySpec kRegExpProtoProperties[] = {
    GetterSpec("flags", RegExpFlagsGetter),
    GetterSpec("hasIndices", FlagGetter<irregexp::kHasIndices>),
    GetterSpec("global", FlagGetter<irregexp::kGlobal>),
    GetterSpec("ignoreCase", FlagGetter<irregexp::kIgnoreCase>),
    GetterSpec("multiline", FlagGetter<irregexp::kMultiline>),
    GetterSpec("dotAll", FlagGetter<irregexp::kDotAll>),
    GetterSpec("unicode", FlagGetter<irregexp::kUnicode>),
    GetterSpec("unicodeSets", FlagGetter<irregexp::kUnicodeSets>),
    GetterSpec("sticky", FlagGetter<irregexp::kSticky>),
    GetterSpec("source", RegExpSourceGetter),
    JS::PropertySpec{},
};

// The symbol entries are what the String methods and InvokeRegExpSymbolMethod reach by property
// lookup, so script can replace them.
const JS::FunctionSpec kRegExpProtoFunctions[] = {
    JS_FN_SPEC("compile", RegExpCompileNative, 2),
    JS_FN_SPEC("exec", RegExpExecNative, 1),
    JS_FN_SPEC("test", RegExpTestNative, 1),
    JS_FN_SPEC("toString", RegExpToStringNative, 0),
    JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::match)), RegExpSymbolMatch,
               1),
    JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::matchAll)),
               RegExpSymbolMatchAll, 1),
    JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::replace)),
               RegExpSymbolReplace, 2),
    JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::search)), RegExpSymbolSearch,
               1),
    JS_FN_SPEC(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::split)), RegExpSymbolSplit,
               2),
    JS_FN_SPEC_END,
};

// The 2 is the constructor's length: pattern and flags.
JSObject* CreateRegExpConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, RegExpConstructor, 2, aKey);
}

// A plain object and not a RegExp, so the source and flag getters need their
// IsRealmRegExpPrototype case.
JSObject* CreateRegExpPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  return objectProto ? NewPlainObjectWithProto(aCx, objectProto) : nullptr;
}

}  // namespace

// Ties the constructor, the prototype and the four tables together. Functions come before
// properties in both pairs; the pairs have the same types, so swapping statics and prototype
// entries would still compile.
const StandardClassSpec kRegExpClassSpec = {CreateRegExpConstructor, CreateRegExpPrototype,
                                            kRegExpStaticFunctions,  kRegExpStaticProperties,
                                            kRegExpProtoFunctions,   kRegExpProtoProperties,
                                            nullptr,                 0};

// ---- Substitution ----

bool GetSubstitution(JSContext* aCx, JSString* aMatched, JSString* aString, uint32_t aPosition,
                     const JS::Value* aCaptures, uint32_t aCaptureCount,
                     const JS::Value& aNamedCaptures, JSString* aReplacement, JSString** aResult) {
  // Each flattening waits for the one before, so after a failure the rest are skipped and a single
  // check of repl covers all three.
  RootedString matched(aCx, FlattenString(aCx, aMatched));
  RootedString str(aCx, matched ? FlattenString(aCx, aString) : nullptr);
  RootedString repl(aCx, str ? FlattenString(aCx, aReplacement) : nullptr);
  if (!repl) return false;
  // Copies the captures into rooted storage, as the conversions below can allocate or run script.
  RootedValueVector captures(aCx);
  for (uint32_t i = 0; i < aCaptureCount; ++i) {
    if (!captures.append(aCaptures[i])) return false;
  }
  RootedValue named(aCx->runtime(), RootKind::Value, aNamedCaptures);
  const uint32_t m = aCaptureCount;
  const uint32_t stringLength = str->Length();
  const uint32_t matchLength = matched->Length();
  // Where the text after the match begins, capped at the end of the string because a script-made
  // match may claim more text than there is.
  const uint32_t tailPos = std::min(aPosition + matchLength, stringLength);
  StringBuilder sb(aCx);
  auto appendRange = [&](JSString* aFrom, uint32_t aBegin, uint32_t aEnd) {
    for (uint32_t k = aBegin; k < aEnd; ++k) {
      if (!sb.Append(aFrom->CharAt(k))) return false;
    }
    return true;
  };
  // An undefined capture adds nothing, so $1 for a group that took no part disappears from the
  // output.
  auto appendValue = [&](const JS::Value& aValue) {
    if (aValue.IsUndefined()) return true;
    JSString* text = aValue.IsString() ? aValue.ToString() : ConvertValueToString(aCx, aValue);
    if (!text) return false;
    text = FlattenString(aCx, text);
    return text && sb.AppendLinearString(text);
  };
  const uint32_t n = repl->Length();
  for (uint32_t i = 0; i < n; ++i) {
    char16_t c = repl->CharAt(i);
    // A dollar sign at the very end has nothing to introduce and is copied as it is.
    if (c != '$' || i + 1 >= n) {
      if (!sb.Append(c)) return false;
      continue;
    }
    char16_t d = repl->CharAt(i + 1);
    if (d == '$') {
      if (!sb.Append(u'$')) return false;
      ++i;
    } else if (d == '&') {
      if (!sb.AppendLinearString(matched)) return false;
      ++i;
    } else if (d == '`') {
      if (!appendRange(str, 0, std::min(aPosition, stringLength))) return false;
      ++i;
    } else if (d == '\'') {
      if (!appendRange(str, tailPos, stringLength)) return false;
      ++i;
    } else if (d >= '0' && d <= '9') {
      // Tries two digits first and falls back to one. With 12 captures $12 means the twelfth; with
      // 3 captures it is capture 1 followed by a literal "2", and only the first digit is
      // consumed.
      uint32_t digits = 1;
      uint32_t index = d - '0';
      if (i + 2 < n) {
        char16_t e = repl->CharAt(i + 2);
        if (e >= '0' && e <= '9') {
          uint32_t two = index * 10 + (e - '0');
          // The lower bound keeps $00 from counting as a reference, while $01 is a valid way to
          // write capture 1.
          if (two >= 1 && two <= m) {
            index = two;
            digits = 2;
          }
        }
      }
      // No such capture: only the dollar sign is written here, and the digits follow as ordinary
      // text on the next rounds.
      if (index < 1 || index > m) {
        if (!sb.Append(u'$')) return false;
        continue;
      }
      if (!appendValue(captures[index - 1])) return false;
      i += digits;
    } else if (d == '<') {
      // Without named groups, $< has no meaning and is copied as text.
      if (named.get().IsUndefined()) {
        if (!sb.Append(u'$')) return false;
        continue;
      }
      uint32_t close = i + 2;
      while (close < n && repl->CharAt(close) != '>') ++close;
      // No closing bracket, so the dollar sign is literal and the rest is copied unit by unit.
      if (close >= n) {
        if (!sb.Append(u'$')) return false;
        continue;
      }
      JSString* name = SubstringKernel(aCx, repl, int32_t(i + 2), int32_t(close - i - 2));
      if (!name) return false;
      JSAtom* atom = AtomizeString(aCx, name);
      if (!atom) return false;
      JS::Value capture;
      // An ordinary property read, so a name that is not a group gives undefined and adds nothing.
      if (!GetProp(aCx, named.get().ToObjectOrNull(), AtomToPropertyKey(atom), &capture)) {
        return false;
      }
      if (!appendValue(capture)) return false;
      // Continues after the closing bracket, since the loop adds one. For "$<y>!" close is 3 and
      // the next unit read is the "!" at 4.
      i = close;
    } else {
      // Not a known form: the dollar sign stays, and the unit after it is handled on the next
      // round.
      if (!sb.Append(u'$')) return false;
    }
  }
  JSString* result = sb.FinishString();
  if (!result) return false;
  *aResult = result;
  return true;
}

// Makes a fresh regexp from strings and calls one of its symbol methods with the given arguments.
bool InvokeRegExpSymbolMethod(JSContext* aCx, JSString* aPattern, JSString* aFlags,
                              uint32_t aSymbolCode, const JS::Value* aArgs, uint32_t aArgc,
                              JS::Value* aResult) {
  // The arguments are copied into rooted storage before the regexp is created, because that
  // allocates.
  RootedValueVector args(aCx);
  for (uint32_t i = 0; i < aArgc; ++i) {
    if (!args.append(aArgs[i])) return false;
  }
  RootedObject rx(aCx, RegExpCreate(aCx, aPattern, aFlags));
  if (!rx) return false;
  RootedValue method(aCx->runtime(), RootKind::Value);
  // Found by property lookup and not called directly, so a method that script has replaced on the
  // prototype is the one that runs. If it is no longer callable, an error is reported.
  if (!GetProp(aCx, rx, SymbolKey(aCx, WellKnownSymbolCode(aSymbolCode)), &method.get())) {
    return false;
  }
  if (!IsCallable(method.get())) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, method.get());
    return false;
  }
  return CallObject(aCx, method.get().ToObjectOrNull(), JS::ObjectValue(rx), args.begin(),
                    uint32_t(args.length()), aResult);
}

namespace {

JSObject* CreateLiteralForStencil(JSContext* aCx, JSString* aPattern, uint8_t aFlags) {
  return NewRegExpLiteralObject(aCx, aPattern, aFlags);
}

}  // namespace

// For each hook table it takes the current one, changes a single entry and installs it again, so
// entries set by others are kept. Literals depend on both: one hook makes the regexp object for a
// script's literal, the other clones it in the interpreter.
void InstallRegExp() {
  frontend::StencilInstantiationHooks instantiation = frontend::GetStencilInstantiationHooks();
  instantiation.createRegExp = CreateLiteralForStencil;
  frontend::StencilInstantiationSeam().Install(instantiation);
  InterpreterHooks interpreter = GetInterpreterHooks();
  interpreter.cloneRegExp = CloneRegExpLiteral;
  InterpreterSeam().Install(interpreter);
}

}  // namespace js

// ---- Embedding functions ----

namespace JS {

// Has three outcomes. True with *aError undefined means the pattern is valid; true with *aError
// set means a syntax error, passed as a value with nothing left pending; false means the check
// itself could not be completed.
bool CheckRegExpSyntax(JSContext* aCx, const char16_t* aChars, size_t aLength, uint8_t aFlags,
                       JS::Value* aError) {
  *aError = JS::UndefinedValue();
  std::u16string source(aChars, aLength);
  if (js::CheckPattern(aCx, source, aFlags)) return true;
  // Out of memory and over-recursion say nothing about the pattern, so they stay pending and fail
  // the call.
  if (!aCx->IsExceptionPending() || aCx->isThrowingOutOfMemory() ||
      aCx->isThrowingOverRecursed()) {
    return false;
  }
  // The exception is fetched before it is cleared, since clearing first would lose it.
  return aCx->GetPendingException(aError) && (aCx->ClearExceptionIfThrowing(), true);
}

// Runs a regexp for the embedding without touching its lastIndex or the legacy statics; the
// position travels through *aIndex instead. With /a/g on "banana" and *aIndex 2, the match at 3
// sets *aIndex to 4. When nothing matches, *aIndex keeps its value and the result is null.
bool ExecuteRegExpNoStatics(JSContext* aCx, JSObject* aRegExp, JSString* aInput, size_t* aIndex,
                            bool aTest, JS::Value* aResult) {
  js::RootedObject regexp(aCx, aRegExp);
  js::RootedString input(aCx, js::FlattenString(aCx, aInput));
  if (!input) return false;
  js::MatchPairs pairs;
  bool matched;
  // lastIndex rules of the flags, from *aIndex, without writing lastIndex back.
  uint64_t start = (js::RegExpObjectFlags(regexp) & (js::irregexp::kGlobal |
                                                     js::irregexp::kSticky))
                       ? *aIndex
                       : 0;
  // Must come before the run, which takes a 32-bit start; once checked, the value fits.
  if (start > input->Length()) {
    *aResult = JS::NullValue();
    return true;
  }
  js::RegExpShared* shared = js::RegExpObjectShared(aCx, regexp);
  if (!shared || !js::RunShared(aCx, shared, input, uint32_t(start), &pairs, &matched)) {
    return false;
  }
  if (!matched) {
    *aResult = JS::NullValue();
    return true;
  }
  *aIndex = size_t(pairs.pairs[1]);
  // A caller that only asks whether there is a match gets true without the cost of building the
  // array. Failure is still reported as null and not as false.
  if (aTest) {
    *aResult = JS::BooleanValue(true);
    return true;
  }
  JSObject* result = js::BuildMatchResult(aCx, regexp, input, pairs);
  if (!result) return false;
  *aResult = JS::ObjectValue(result);
  return true;
}

}  // namespace JS
