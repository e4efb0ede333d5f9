/*
 * Implements the conversions of script values to primitive, boolean, number, string, property key
 * and object, and builds the error texts that name a value. An object goes through
 * ConvertObjectToPrimitive first, which may run script code and can therefore fail or change
 * state; the primitive that comes back is then handled by type. Strings and keys meet in
 * PrimitiveToAtom and AtomToPropertyKey, so that equal names give equal keys. A failure is
 * normally reported on the context and returned as false or null for the caller to pass on.
 * Prototypes, constructors and constructor tests come from replaceable hooks held in one seam.
 */
#include "js/src/vm/Conversions.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/StringObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// This and the next few functions are the seam's initial hooks. With no prototype to give, this
// one sets a status that script cannot catch and returns null, so callers such as NewWrapper
// simply stop.
JSObject* NoStandardPrototype(JSContext* aCx, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the realm's global object (standard prototypes)");
  aCx->SetStatus(ExceptionStatus::NotCatchable);
  return nullptr;
}

JSObject* NoStandardConstructor(JSContext* aCx, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the realm's global object (standard constructors)");
  aCx->SetStatus(ExceptionStatus::NotCatchable);
  return nullptr;
}

// Answers false without a failure, so with this hook SpeciesConstructor rejects a species object
// with a not-a-constructor error.
bool NoConstructors(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (constructor test)");
  return false;
}

bool NoConstruct(JSContext* aCx, JSObject*, const JS::Value*, uint32_t, JSObject*, JS::Value*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (construct)");
  aCx->SetStatus(ExceptionStatus::NotCatchable);
  return false;
}

bool CurrentRealmPrototype(JSContext*, JSObject*, uint32_t, JSObject** aProto) {
  *aProto = nullptr;
  return true;
}

// constinit fixes the contents at compile time, so the hooks are usable before any dynamic
// initializer has run.
constinit halvane::Seam<GlobalObjectHooks> sGlobalObjectSeam({
    .standardPrototype = NoStandardPrototype,
    .standardConstructor = NoStandardConstructor,
    .isConstructor = NoConstructors,
    .construct = NoConstruct,
    .functionRealmPrototype = CurrentRealmPrototype,
});

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

// NonIntAtom skips the index test of AtomToPropertyKey, so this fits only names that are no array
// index, such as "constructor".
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(Name(aCx, aIndex));
}

PropertyKey WellKnownKey(JSContext* aCx, WellKnownSymbolCode aCode) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aCode));
}

const char* HintTypeWord(PrimitiveHint aHint) {
  switch (aHint) {
    case PrimitiveHint::String:
      return "string";
    case PrimitiveHint::Number:
      return "number";
    default:
      return "primitive type";
  }
}

// Whether aKey can be an own or inherited property of aObject without a lookup: false only when
// the whole chain is native, lacks the interesting-symbol flag and cannot resolve the key.
bool MaybeHasInterestingSymbol(JSObject* aObject, PropertyKey aKey) {
  // Walks the chain and gives up with true at the first object it cannot rule out. A false lets
  // ConvertObjectToPrimitive skip the Symbol.toPrimitive lookup, so a wrong false would ignore a
  // user's method, while a needless true only costs a lookup.
  for (JSObject* obj = aObject; obj; obj = obj->staticPrototype()) {
    if (!obj->isNative() || obj->hasFlag(kObjectFlagHasInterestingSymbol)) return true;
    // A lazy prototype is not known from the object alone, so staticPrototype could not continue
    // the walk.
    if (obj->taggedProto().isLazy()) return true;
    const JSClass* clasp = obj->getClass();
    if (clasp->resolveHook()) {
      // A resolve hook can define properties on demand. Without a mayResolve hook to ask, the key
      // has to be assumed possible.
      auto mayResolve = clasp->mayResolveHook();
      if (!mayResolve || mayResolve(aKey, obj)) return true;
    }
  }
  return false;
}

bool IsWrapperClass(const JSClass* aClass) {
  return aClass == &NumberObjectClass || aClass == &BooleanObjectClass ||
         aClass == &StringObjectClass || aClass == &SymbolObjectClass ||
         aClass == &BigIntObjectClass;
}

}  // namespace

// Produces NUL-terminated UTF-8 for a message. Objects give their class name and symbols their
// description, so neither runs script code nor hits the error that converting a symbol to a string
// raises. False means that the failure is on the context and the text is not usable.
bool ValueMessageText(JSContext* aCx, const JS::Value& aValue, EngineVector<char, 64>* aOut) {
  aOut->Clear();
  auto append = [aOut](const char* aText) { return aOut->Append(aText, strlen(aText)); };
  bool ok;
  if (aValue.IsObject()) {
    ok = append(aValue.ToObjectOrNull()->getClass()->name);
  } else if (aValue.IsSymbol()) {
    JSAtom* description = SymbolDescription(aValue.ToSymbol());
    ok = append("Symbol(");
    if (ok && description) {
      for (uint32_t i = 0; ok && i < description->Length(); ++i) {
        char16_t c = description->CharAt(i);
        ok = aOut->Append(c < 0x80 ? char(c) : '?');
      }
    }
    ok = ok && append(")");
  } else {
    JSString* string = ConvertValueToString(aCx, aValue);
    if (!string) return false;
    string = FlattenString(aCx, string);
    if (!string) return false;
    ok = true;
    for (uint32_t i = 0; ok && i < string->Length(); ++i) {
      char16_t c = string->CharAt(i);
      // Messages are built from UTF-8; code units above ASCII are encoded one by one.
      if (c < 0x80) {
        ok = aOut->Append(char(c));
      } else if (c < 0x800) {
        // Two bytes hold 11 bits, so U+00E9 becomes C3 A9; the three bytes of the next branch hold
        // 16, so U+20AC becomes E2 82 AC.
        ok = aOut->Append(char(0xC0 | (c >> 6))) && aOut->Append(char(0x80 | (c & 0x3F)));
      } else {
        ok = aOut->Append(char(0xE0 | (c >> 12))) && aOut->Append(char(0x80 | ((c >> 6) & 0x3F))) &&
             aOut->Append(char(0x80 | (c & 0x3F)));
      }
    }
  }
  // The terminator is what lets callers pass Begin() as a C string. A failed append means lack of
  // memory, so both cases share one report.
  if (!ok || !aOut->Append('\0')) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

namespace {

// Returns false either way: with the requested error pending, or with the one raised while
// building the text.
bool ReportConversionError(JSContext* aCx, unsigned aErrorNumber, JSObject* aObject,
                           PrimitiveHint aHint) {
  EngineVector<char, 64> text;
  if (!ValueMessageText(aCx, JS::ObjectValue(aObject), &text)) return false;
  return ReportErrorNumberUTF8(aCx, aErrorNumber, text.Begin(), HintTypeWord(aHint));
}

// The built-in method a wrapper's conversion may skip: a native of the given name. Until the
// built-ins exist no function is recognised, so conversions always call the method.
bool IsBuiltinNative(JSObject*, const char*) { return false; }

JSObject* NewWrapper(JSContext* aCx, const JSClass* aClass, uint32_t aKey, uint32_t aFlags) {
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, aKey);
  if (!proto) return nullptr;
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(
      aCx, aClass, aCx->Realm(), TaggedProto(proto), gc::AllocKind::Object2, aFlags);
  if (!shape) return nullptr;
  return NewObjectWithShape(aCx, shape);
}

}  // namespace

// ---- Wrapper classes -------------------------------------------------------------------------

const JSClass NumberObjectClass = {
    "Number", ClassReservedSlots(1) | ClassProtoKeyFlags(JSProto_Number), nullptr};
const JSClass BooleanObjectClass = {
    "Boolean", ClassReservedSlots(1) | ClassProtoKeyFlags(JSProto_Boolean), nullptr};
// Slot 0 holds the primitive in each wrapper class, which UnboxWrapperObject relies on; String
// alone reserves a second slot and has class operations.
const JSClass StringObjectClass = {
    "String", ClassReservedSlots(2) | ClassProtoKeyFlags(JSProto_String), &kStringObjectClassOps};
const JSClass SymbolObjectClass = {
    "Symbol", ClassReservedSlots(1) | ClassProtoKeyFlags(JSProto_Symbol), nullptr};
const JSClass BigIntObjectClass = {
    "BigInt", ClassReservedSlots(1) | ClassProtoKeyFlags(JSProto_BigInt), nullptr};

halvane::Seam<GlobalObjectHooks>& GlobalObjectSeam() { return sGlobalObjectSeam; }

// ---- Species and standard classes ----------------------------------------------------------

JSObject* SpeciesConstructor(JSContext* aCx, JSObject* aObject, JSObject* aDefaultConstructor,
                             DefaultSpeciesTest aIsDefaultSpeciesGetter) {
  PropertyKey constructorKey = NameKey(aCx, cn::constructor);
  JS::Value constructor;
  JSObject* holder;
  PropertyResult prop;
  bool haveValue = false;
  // Tries to read "constructor" without running getters. A missing property, a dense element or a
  // plain data slot settles it; an accessor, or a lookup that cannot be done without effects,
  // leaves haveValue false and takes the full get below, which may run script.
  if (LookupPropertyWithoutEffects(aCx, aObject, constructorKey, &holder, &prop)) {
    if (!prop.found()) {
      constructor = JS::UndefinedValue();
      haveValue = true;
    } else if (prop.kind == PropertyResult::Kind::Dense) {
      constructor = holder->asNative()->getDenseElement(prop.denseIndex);
      haveValue = true;
    } else if (prop.kind == PropertyResult::Kind::NativeProperty && prop.info.isDataProperty()) {
      constructor = holder->asNative()->getSlot(prop.info.slot());
      haveValue = true;
    }
  }
  if (!haveValue && !GetPropertyOfObject(aCx, aObject, constructorKey, &constructor)) {
    return nullptr;
  }
  PropertyKey speciesKey = WellKnownKey(aCx, WellKnownSymbolCode::species);
  // Shortcut for the case where the object's constructor is the default one and its species getter
  // is the built-in, which would return that same constructor. Checking the getter matters, since
  // script can replace it.
  if (constructor.IsObject() && constructor.ToObjectOrNull() == aDefaultConstructor) {
    JSObject* getter;
    if (GetGetterWithoutEffects(aCx, aDefaultConstructor, speciesKey, &getter) && getter &&
        aIsDefaultSpeciesGetter(aCx, getter)) {
      return aDefaultConstructor;
    }
  }
  // Undefined means the default, but null and other primitives are errors here. Further down it
  // differs: a species of null selects the default just as undefined does.
  if (constructor.IsUndefined()) return aDefaultConstructor;
  if (!constructor.IsObject()) {
    ReportErrorNumberASCII(aCx, JSMSG_OBJECT_REQUIRED, "object's 'constructor' property");
    return nullptr;
  }
  JS::Value species;
  if (!GetPropertyOfObject(aCx, constructor.ToObjectOrNull(), speciesKey, &species)) return nullptr;
  if (species.IsNullOrUndefined()) return aDefaultConstructor;
  if (species.IsObject() && GetGlobalObjectHooks().isConstructor(species.ToObjectOrNull())) {
    return species.ToObjectOrNull();
  }
  ReportErrorNumberASCII(aCx, JSMSG_NOT_CONSTRUCTOR,
                         "[Symbol.species] property of object's constructor");
  return nullptr;
}

JSObject* SpeciesConstructorForKey(JSContext* aCx, JSObject* aObject, uint32_t aKey,
                                   DefaultSpeciesTest aIsDefaultSpeciesGetter) {
  if (aKey >= JSProto_LIMIT) HLV_CRASH("index out of range (96)");
  JSObject* defaultConstructor = GetGlobalObjectHooks().standardConstructor(aCx, aKey);
  if (!defaultConstructor) return nullptr;
  return SpeciesConstructor(aCx, aObject, defaultConstructor, aIsDefaultSpeciesGetter);
}

bool GetPrototypeFromConstructor(JSContext* aCx, JSObject* aNewTarget, uint32_t aKey,
                                 JSObject** aProto) {
  JS::Value proto;
  if (!GetPropertyOfObject(aCx, aNewTarget, NameKey(aCx, cn::prototype), &proto)) return false;
  if (proto.IsObject()) {
    *aProto = proto.ToObjectOrNull();
    return true;
  }
  *aProto = nullptr;
  // JSProto_Null names no standard class, so there is no default to fetch; the caller gets true
  // and a null prototype.
  if (aKey == JSProto_Null) return true;
  return GetGlobalObjectHooks().functionRealmPrototype(aCx, aNewTarget, aKey, aProto);
}

bool StandardPrototypeKey(JSContext* aCx, JSObject* aObject, uint32_t* aKey) {
  uint32_t key = ClassProtoKey(aObject->getClass());
  *aKey = JSProto_Null;
  if (key == JSProto_Null) return true;
  if (key >= JSProto_LIMIT) HLV_CRASH("index out of range (96)");
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, key);
  if (!proto) return false;
  // Number.prototype yields JSProto_Number, while other Number wrappers leave JSProto_Null; both
  // count as success.
  if (proto == aObject) *aKey = key;
  return true;
}

// The counterpart of StandardPrototypeKey: a Number wrapper yields JSProto_Number, but
// Number.prototype itself, though of the same class, yields JSProto_Null. A class without a
// standard key gives JSProto_Null as well.
bool StandardInstanceKey(JSContext* aCx, JSObject* aObject, uint32_t* aKey) {
  uint32_t prototypeKey;
  if (!StandardPrototypeKey(aCx, aObject, &prototypeKey)) return false;
  *aKey = prototypeKey == JSProto_Null ? ClassProtoKey(aObject->getClass()) : JSProto_Null;
  return true;
}

// ---- Calls -----------------------------------------------------------------------------------

bool IsCallable(JSObject* aObject) {
  if (!aObject->isNative()) return NonNativeOps().isCallable(aObject);
  const JSClass* clasp = aObject->getClass();
  return clasp->cOps && clasp->cOps->call;
}

bool IsCallable(const JS::Value& aValue) {
  return aValue.IsObject() && IsCallable(aValue.ToObjectOrNull());
}

bool CallObject(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis, const JS::Value* aArgs,
                uint32_t aArgc, JS::Value* aResult) {
  // The address of a local shows how deep the native stack is. The test stands before the call
  // because script can recurse through conversions, for example with a toString that converts its
  // own object again; it then gets an error instead of overflowing the stack. Without a known
  // stack base there is nothing to compare with, and the test is skipped.
  if (aCx->HasNativeStackBase()) {
    int marker;
    if (!aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) {
      aCx->ReportOverRecursed();
      return false;
    }
  }
  if (!IsCallable(aCallee)) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, aCallee->getClass()->name);
  }
  return aCallee->getClass()->cOps->call(aCx, aCallee, aThis, aArgs, aArgc, aResult);
}

bool GetPropertyOfObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JS::Value* aValue) {
  return NativeGetProperty(aCx, aObject->asNative(), JS::ObjectValue(aObject), aKey, aValue);
}

// ---- ToPrimitive -----------------------------------------------------------------------------

bool ConvertObjectToPrimitive(JSContext* aCx, PrimitiveHint aHint, JS::Value* aValue) {
  JSObject* object = aValue->ToObjectOrNull();
  PropertyKey key = WellKnownKey(aCx, WellKnownSymbolCode::toPrimitive);
  // A false here proves that the lookup would find nothing, so the ordinary conversion can start
  // at once.
  if (!MaybeHasInterestingSymbol(object, key)) {
    return OrdinaryToPrimitive(aCx, object, aHint, aValue);
  }
  JS::Value method;
  if (!GetPropertyOfObject(aCx, object, key, &method)) return false;
  // Null and undefined both count as no method; a value that is neither and cannot be called is an
  // error.
  if (method.IsNullOrUndefined()) return OrdinaryToPrimitive(aCx, object, aHint, aValue);
  if (!IsCallable(method)) {
    return ReportConversionError(aCx, JSMSG_TOPRIMITIVE_NOT_CALLABLE, object, aHint);
  }
  uint32_t hintName = aHint == PrimitiveHint::String   ? cn::string
                      : aHint == PrimitiveHint::Number ? cn::number
                                                       : cn::default_;
  JS::Value arg = JS::StringValue(Name(aCx, hintName));
  JS::Value result;
  // The object is passed as this, still unchanged in *aValue, which is overwritten only after a
  // primitive has come back.
  if (!CallObject(aCx, method.ToObjectOrNull(), *aValue, &arg, 1, &result)) return false;
  if (result.IsObject()) {
    return ReportConversionError(aCx, JSMSG_TOPRIMITIVE_RETURNED_OBJECT, object, aHint);
  }
  *aValue = result;
  return true;
}

bool ToPrimitive(JSContext* aCx, PrimitiveHint aHint, JS::Value* aValue) {
  if (!aValue->IsObject()) return true;
  return ConvertObjectToPrimitive(aCx, aHint, aValue);
}

// An uncallable method gives the object itself as the result. Since that is no primitive,
// OrdinaryToPrimitive treats it like a method that returned an object and goes on to the other
// one.
bool CallMethodIfCallable(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JS::Value* aResult) {
  JS::Value method;
  if (!GetPropertyOfObject(aCx, aObject, aKey, &method)) return false;
  if (!IsCallable(method)) {
    *aResult = JS::ObjectValue(aObject);
    return true;
  }
  return CallObject(aCx, method.ToObjectOrNull(), JS::ObjectValue(aObject), nullptr, 0, aResult);
}

bool OrdinaryToPrimitive(JSContext* aCx, JSObject* aObject, PrimitiveHint aHint,
                         JS::Value* aResult) {
  // Wrappers whose conversion method is the untouched built-in give their primitive directly.
  const JSClass* clasp = aObject->getClass();
  if (IsWrapperClass(clasp) && clasp != &SymbolObjectClass) {
    const char* method = aHint == PrimitiveHint::String ? "toString" : "valueOf";
    if (IsBuiltinNative(aObject, method)) return UnboxWrapperObject(aCx, aObject, aResult);
  }
  // Only the string hint puts toString first; number and default both begin with valueOf. For a
  // plain object with the default hint, the standard valueOf returns the object itself, so
  // toString then decides.
  uint32_t first = aHint == PrimitiveHint::String ? cn::toString : cn::valueOf;
  uint32_t second = aHint == PrimitiveHint::String ? cn::valueOf : cn::toString;
  JS::Value value;
  if (!CallMethodIfCallable(aCx, aObject, NameKey(aCx, first), &value)) return false;
  if (!value.IsObject()) {
    *aResult = value;
    return true;
  }
  if (!CallMethodIfCallable(aCx, aObject, NameKey(aCx, second), &value)) return false;
  if (!value.IsObject()) {
    *aResult = value;
    return true;
  }
  return ReportConversionError(aCx, JSMSG_CANT_CONVERT_TO, aObject, aHint);
}

// Covers the types whose truth needs a look at their contents: an empty string and 0n are false,
// and so is an object that emulates undefined. Callers must settle the other types first, as those
// stop the process at the assertion.
bool ConvertValueToBooleanSlow(const JS::Value& aValue) {
  if (aValue.IsString()) return aValue.ToString()->Length() != 0;
  if (aValue.IsBigInt()) return !JS::ValueToBigInt(aValue)->isZero();
  HLV_RELEASE_ASSERT(aValue.IsObject());
  return !EmulatesUndefined(aValue.ToObjectOrNull());
}

bool RequireObjectFirstArgument(JSContext* aCx, const JS::Value* aArgs, unsigned aArgc,
                                const char* aFunctionName, JSObject** aObject) {
  if (aArgc == 0) {
    return ReportErrorNumberUTF8(aCx, JSMSG_MORE_ARGS_NEEDED, aFunctionName, "1", "", "0");
  }
  if (aArgs[0].IsObject()) {
    *aObject = aArgs[0].ToObjectOrNull();
    return true;
  }
  EngineVector<char, 64> text;
  if (!ValueMessageText(aCx, aArgs[0], &text)) return false;
  return ReportErrorNumberUTF8(aCx, JSMSG_UNEXPECTED_TYPE, text.Begin(), "not an object");
}

// ---- Numbers and strings ---------------------------------------------------------------------

JS::Value NumberValue(double aValue) {
  // Whole doubles that fit are stored as int32, so 5.0 and 5 share one representation. A NaN is
  // replaced by the canonical one, so its bit pattern does not depend on how it was computed.
  int32_t i;
  if (DoubleIsInt32(aValue, &i)) return JS::Int32Value(i);
  if (isnan(aValue)) return DoubleValue(CanonicalNaN());
  return DoubleValue(aValue);
}

bool ConvertStringToNumber(JSContext* aCx, JSString* aString, double* aOut) {
  if (aString->HasIndexValue()) {
    *aOut = aString->IndexValue();
    return true;
  }
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) return false;
  *aOut = linear->HasLatin1Chars() ? ParseNumberLatin1(linear->Latin1Chars(), linear->Length())
                                   : ParseNumberTwoByte(linear->TwoByteChars(), linear->Length());
  return true;
}

bool ConvertValueToNumber(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  JS::Value v = aValue;
  // The conversion may hand back a primitive of another type, such as a string or a BigInt, so the
  // tests below run on its result.
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, &v)) return false;
  if (v.IsNumber()) {
    *aOut = v.ToNumber();
    return true;
  }
  if (v.IsBoolean()) {
    *aOut = v.ToBoolean() ? 1.0 : 0.0;
    return true;
  }
  if (v.IsUndefined()) {
    *aOut = CanonicalNaN();
    return true;
  }
  if (v.IsNull()) {
    *aOut = 0.0;
    return true;
  }
  if (v.IsString()) return ConvertStringToNumber(aCx, v.ToString(), aOut);
  // A BigInt never converts to a number implicitly, so it is an error here; what remains after
  // this test is reported as a symbol.
  if (v.IsBigInt()) return ReportErrorNumberASCII(aCx, JSMSG_BIGINT_TO_NUMBER);
  return ReportErrorNumberASCII(aCx, JSMSG_SYMBOL_TO_NUMBER);
}

bool ConvertValueToNumeric(JSContext* aCx, JS::Value* aValue) {
  if (aValue->IsNumber() || aValue->IsBigInt()) return true;
  if (aValue->IsObject()) {
    if (!ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, aValue)) return false;
    // A BigInt from valueOf must leave here, because ConvertValueToNumber would refuse it. Other
    // primitives go on: a valueOf returning "12" is parsed to 12.0 and stored as int32 12.
    if (aValue->IsNumber() || aValue->IsBigInt()) return true;
  }
  double d;
  if (!ConvertValueToNumber(aCx, *aValue, &d)) return false;
  *aValue = NumberValue(d);
  return true;
}

JSAtom* NumberToAtom(JSContext* aCx, double aValue) {
  char buffer[kNumberCStringSize];
  size_t length;
  NumberToCString(buffer, aValue, &length);
  return Atomize(aCx, buffer, length);
}

namespace {

// ValueToAtom's step 2 for a primitive other than a symbol; aReport false: no symbol report.
JSAtom* PrimitiveToAtom(JSContext* aCx, const JS::Value& aValue) {
  if (aValue.IsString()) return AtomizeString(aCx, aValue.ToString());
  if (aValue.IsNumber()) return NumberToAtom(aCx, aValue.ToNumber());
  if (aValue.IsBoolean()) return Name(aCx, aValue.ToBoolean() ? cn::true_ : cn::false_);
  if (aValue.IsUndefined()) return Name(aCx, cn::undefined);
  if (aValue.IsNull()) return Name(aCx, cn::null);
  if (aValue.IsSymbol()) {
    // Symbols end in an error here, so callers that accept them as keys must take them out first,
    // as ToPropertyKey does.
    ReportErrorNumberASCII(aCx, JSMSG_SYMBOL_TO_STRING);
    return nullptr;
  }
  if (aValue.IsBigInt()) return AtomizeBigInt(aCx, JS::ValueToBigInt(aValue));
  HLV_CRASH("Unexpected type");
}

}  // namespace

JSString* ConvertValueToString(JSContext* aCx, const JS::Value& aValue) {
  JS::Value v = aValue;
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::String, &v)) return nullptr;
  // A string is returned as it is, without atomizing; the other primitives come back as atoms.
  // ValueToAtom is the variant for callers that need an atom in all cases.
  if (v.IsString()) return v.ToString();
  return PrimitiveToAtom(aCx, v);
}

JSAtom* ValueToAtom(JSContext* aCx, const JS::Value& aValue) {
  JS::Value v = aValue;
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::String, &v)) return nullptr;
  return PrimitiveToAtom(aCx, v);
}

PropertyKey AtomToPropertyKey(JSAtom* aAtom) {
  if (aAtom->IsIndexAtom()) {
    uint32_t index;
    if (aAtom->HasIndexValue()) {
      index = aAtom->IndexValue();
    } else if (aAtom->HasLatin1Chars()) {
      (void)IsCanonicalIndex(aAtom->Latin1Chars(), aAtom->Length(), &index);  // flagged an index
    } else {
      (void)IsCanonicalIndex(aAtom->TwoByteChars(), aAtom->Length(), &index);  // flagged an index
    }
    // Only indices up to 2147483647 become integer keys. The name "2147483648" is an index too,
    // but it is negative as int32 and stays an atom key.
    if (int32_t(index) >= 0) return PropertyKey::Int(index);
  }
  return PropertyKey::NonIntAtom(aAtom);
}

bool IndexToKey(JSContext* aCx, uint32_t aIndex, PropertyKey* aKey) {
  // Has to split integer and atom keys at the same bound as AtomToPropertyKey, or one property
  // would have two different keys.
  if (aIndex <= PropertyKey::kMaxIntIndex) {
    *aKey = PropertyKey::Int(aIndex);
    return true;
  }
  JSAtom* atom;
  if (!IndexToAtom(aCx, aIndex, &atom)) return false;
  *aKey = PropertyKey::NonIntAtom(atom);
  return true;
}

namespace {

bool DoubleToIntKey(double aValue, PropertyKey* aKey) {
  // Takes whole doubles in range directly, without building an atom: 3.0 gives key 3. A -0 passes
  // as well and gives key 0, while 3.5, -1 and NaN fail and go on as strings. The range test
  // precedes the cast, which would be undefined for values that do not fit uint32_t.
  if (aValue >= 0 && aValue <= double(PropertyKey::kMaxIntIndex) && trunc(aValue) == aValue) {
    *aKey = PropertyKey::Int(uint32_t(aValue));
    return true;
  }
  return false;
}

}  // namespace

bool ConvertValueToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  if (aValue.IsDouble() && DoubleToIntKey(aValue.ToDouble(), aKey)) return true;
  // Objects must be converted and symbols taken out beforehand. An object stops the process here;
  // a symbol would be reported as not convertible to a string.
  if (aValue.IsObject() || aValue.IsMagic() || aValue.IsPrivateGCThing()) {
    HLV_CRASH("Unexpected type");
  }
  // Going through an atom normalizes the key: 7 as a string, as an int32 or as a BigInt ends up as
  // the same integer key.
  JSAtom* atom = PrimitiveToAtom(aCx, aValue);
  if (!atom) return false;
  *aKey = AtomToPropertyKey(atom);
  return true;
}

bool TryConvertValueToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  // False means no key was made here, not that none exists: symbols and BigInts are turned away
  // too. Objects are excluded because converting them could run script.
  if (aValue.IsSymbol() || aValue.IsObject() || aValue.IsMagic() || aValue.IsPrivateGCThing() ||
      aValue.IsBigInt()) {
    return false;
  }
  if (aValue.IsDouble() && DoubleToIntKey(aValue.ToDouble(), aKey)) return true;
  JSAtom* atom = PrimitiveToAtom(aCx, aValue);
  if (!atom) {
    aCx->ClearExceptionIfThrowing();
    return false;
  }
  *aKey = AtomToPropertyKey(atom);
  return true;
}

bool ObjectToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  JS::Value v = aValue;
  // The string hint does not force a string: toString may return 7, which gives integer key 7, or
  // a symbol, which is used as the key itself.
  if (!ConvertObjectToPrimitive(aCx, PrimitiveHint::String, &v)) return false;
  if (v.IsInt32() && v.ToInt32() >= 0) {
    *aKey = PropertyKey::Int(uint32_t(v.ToInt32()));
    return true;
  }
  if (v.IsSymbol()) {
    *aKey = PropertyKey::Symbol(v.ToSymbol());
    return true;
  }
  if (v.IsString()) {
    JSAtom* atom = AtomizeString(aCx, v.ToString());
    if (!atom) return false;
    *aKey = AtomToPropertyKey(atom);
    return true;
  }
  return ConvertValueToPropertyKey(aCx, v, aKey);
}

bool ToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey) {
  // The sign test matters: -1 is no integer key and becomes the atom "-1" further down.
  if (aValue.IsInt32() && aValue.ToInt32() >= 0) {
    *aKey = PropertyKey::Int(uint32_t(aValue.ToInt32()));
    return true;
  }
  if (aValue.IsSymbol()) {
    *aKey = PropertyKey::Symbol(aValue.ToSymbol());
    return true;
  }
  if (aValue.IsObject()) return ObjectToPropertyKey(aCx, aValue, aKey);
  return ConvertValueToPropertyKey(aCx, aValue, aKey);
}

// ---- ToObject and wrappers -------------------------------------------------------------------

JSObject* ConvertValueToObject(JSContext* aCx, const JS::Value& aValue) {
  if (aValue.IsObject()) return aValue.ToObjectOrNull();
  if (aValue.IsNullOrUndefined()) {
    // No frame shows the expression's source text: the value names itself.
    const char* name = aValue.IsNull() ? "null" : "undefined";
    ReportErrorNumberASCII(aCx, JSMSG_CANT_CONVERT_TO, name, "object");
    return nullptr;
  }
  return WrapPrimitiveInObject(aCx, aValue);
}

JSObject* ToObjectForPropertyAccess(JSContext* aCx, const JS::Value& aValue, PropertyKey aKey) {
  // Handled before ConvertValueToObject so that the message can name the property being accessed.
  if (aValue.IsNullOrUndefined()) {
    EngineVector<char, 64> keyText;
    if (!KeyToMessageText(aCx, aKey, &keyText)) return nullptr;
    ReportErrorNumberUTF8(aCx, JSMSG_PROPERTY_FAIL, keyText.Begin(),
                          aValue.IsNull() ? "null" : "undefined");
    return nullptr;
  }
  return ConvertValueToObject(aCx, aValue);
}

JSObject* ToObjectForPropertyAccessWithKeyValue(JSContext* aCx, const JS::Value& aValue,
                                                const JS::Value& aKeyValue) {
  // The key matters only for the error text, so it is left unconverted when the value is usable.
  if (!aValue.IsNullOrUndefined()) return ConvertValueToObject(aCx, aValue);
  // Turning an object key into a property name could run script, so the error then does without
  // the name.
  if (aKeyValue.IsObject()) return ConvertValueToObject(aCx, aValue);
  PropertyKey key;
  if (aKeyValue.IsInt32() && aKeyValue.ToInt32() >= 0) {
    key = PropertyKey::Int(uint32_t(aKeyValue.ToInt32()));
  } else if (aKeyValue.IsSymbol()) {
    key = PropertyKey::Symbol(aKeyValue.ToSymbol());
  } else if (!ConvertValueToPropertyKey(aCx, aKeyValue, &key)) {
    return nullptr;
  }
  return ToObjectForPropertyAccess(aCx, aValue, key);
}

JSObject* WrapPrimitiveInObject(JSContext* aCx, const JS::Value& aValue) {
  NativeObject* wrapper;
  if (aValue.IsNumber()) {
    wrapper = static_cast<NativeObject*>(NewWrapper(aCx, &NumberObjectClass, JSProto_Number, 0));
    if (!wrapper) return nullptr;
    wrapper->initSlot(0, NumberValue(aValue.ToNumber()));
    return wrapper;
  }
  if (aValue.IsBoolean()) {
    wrapper = static_cast<NativeObject*>(NewWrapper(aCx, &BooleanObjectClass, JSProto_Boolean, 0));
    if (!wrapper) return nullptr;
    wrapper->initSlot(0, aValue);
    return wrapper;
  }
  if (aValue.IsString()) {
    wrapper =
        static_cast<NativeObject*>(NewWrapper(aCx, &StringObjectClass, JSProto_String, 0x2200));
    if (!wrapper) return nullptr;
    // String needs more than one stored value: StringObjectInit finishes the new object and can
    // fail, in which case the wrapper is not returned.
    if (!StringObjectInit(aCx, wrapper, aValue.ToString())) return nullptr;
    return wrapper;
  }
  if (aValue.IsSymbol()) {
    wrapper = static_cast<NativeObject*>(NewWrapper(aCx, &SymbolObjectClass, JSProto_Symbol, 0));
    if (!wrapper) return nullptr;
    wrapper->initSlot(0, aValue);
    return wrapper;
  }
  if (aValue.IsBigInt()) {
    wrapper = static_cast<NativeObject*>(NewWrapper(aCx, &BigIntObjectClass, JSProto_BigInt, 0));
    if (!wrapper) return nullptr;
    wrapper->initSlot(0, aValue);
    return wrapper;
  }
  HLV_CRASH("unexpected type");
}

bool UnboxWrapperObject(JSContext*, JSObject* aObject, JS::Value* aValue) {
  const JSClass* clasp = aObject->getClass();
  // A non-wrapper is no failure: it gives undefined and true. The class test comes before slot 0
  // is read, as other objects may keep something else there or have no such slot.
  if (!aObject->isNative() || !IsWrapperClass(clasp)) {
    *aValue = JS::UndefinedValue();
    return true;
  }
  JS::Value primitive = aObject->asNative()->getSlot(0);
  *aValue = clasp == &NumberObjectClass ? NumberValue(primitive.ToNumber()) : primitive;
  return true;
}

uint32_t ProtoKeyOfPrimitive(const JS::Value& aValue) {
  if (aValue.IsNumber()) return JSProto_Number;
  if (aValue.IsBoolean()) return JSProto_Boolean;
  if (aValue.IsString()) return JSProto_String;
  if (aValue.IsSymbol()) return JSProto_Symbol;
  if (aValue.IsBigInt()) return JSProto_BigInt;
  HLV_CRASH("unexpected type");
}

const char* DescribeValueType(const JS::Value& aValue) {
  if (aValue.IsNumber()) return "number";
  if (aValue.IsBoolean()) return "boolean";
  if (aValue.IsUndefined()) return "undefined";
  if (aValue.IsNull()) return "null";
  if (aValue.IsMagic()) return "magic";
  if (aValue.IsString()) return "string";
  if (aValue.IsSymbol()) return "symbol";
  if (aValue.IsBigInt()) return "bigint";
  // An object gives its class name, such as "Number" for a wrapper against "number" for the
  // primitive. The text belongs to the class, so the caller must not free it.
  if (aValue.IsObject()) return aValue.ToObjectOrNull()->getClass()->name;
  HLV_CRASH("unexpected type");
}

// ---- Reports naming a value ------------------------------------------------------------------

void ReportValueError(JSContext* aCx, unsigned aErrorNumber, const JS::Value& aValue) {
  EngineVector<char, 64> text;
  // If the text cannot be built, the error from that attempt stays in place of the requested one.
  if (!ValueMessageText(aCx, aValue, &text)) return;
  (void)ReportErrorNumberUTF8(aCx, aErrorNumber, text.Begin());  // always false: reported
}

void ReportNotObject(JSContext* aCx, const JS::Value& aValue) {
  ReportValueError(aCx, JSMSG_OBJECT_REQUIRED, aValue);
}

void ReportNotObjectArg(JSContext* aCx, const char* aPosition, const char* aFunction,
                        const JS::Value& aValue) {
  // The informal description: "null", "undefined", "the number 5", "the string \"x\"" ...
  EngineVector<char, 64> text;
  EngineVector<char, 64> description;
  auto append = [&description](const char* aText) {
    return description.Append(aText, strlen(aText));
  };
  bool ok = true;
  if (aValue.IsNullOrUndefined()) {
    ok = append(aValue.IsNull() ? "null" : "undefined");
  } else {
    if (!ValueMessageText(aCx, aValue, &text)) {
      // A failed conversion must not replace the report: its exception is cleared and a fixed text
      // stands in, so the error about the argument still gets out.
      aCx->ClearExceptionIfThrowing();
      ok = append("<<error converting value to string>>");
    } else if (aValue.IsNumber()) {
      ok = append("the number ") && append(text.Begin());
    } else if (aValue.IsString()) {
      ok = append("the string \"") && append(text.Begin()) && append("\"");
    } else if (aValue.IsBoolean()) {
      ok = append(text.Begin());
    } else if (aValue.IsSymbol()) {
      ok = append("the symbol ") && append(text.Begin());
    } else {
      ok = append(IsArrayClass(aValue.ToObjectOrNull()->getClass()) ? "the array "
                                                                    : "the object ") &&
           append(text.Begin());
    }
  }
  if (!ok || !description.Append('\0')) {
    aCx->ReportOutOfMemory();
    return;
  }
  (void)ReportErrorNumberUTF8(aCx, JSMSG_OBJECT_REQUIRED_ARG, aPosition, aFunction,
                              description.Begin());  // always false: reported
}

bool KeyToMessageText(JSContext* aCx, PropertyKey aKey, EngineVector<char, 64>* aOut) {
  aOut->Clear();
  bool ok = true;
  if (aKey.isInt()) {
    // A uint32_t has at most 10 decimal digits, so 12 chars suffice.
    char buffer[12];
    size_t length;
    Uint32ToDecimalChars(buffer, aKey.toInt(), &length);
    ok = aOut->Append(buffer, length);
  } else if (aKey.isSymbol()) {
    EngineVector<char, 64> text;
    if (!ValueMessageText(aCx, JS::SymbolValue(aKey.toSymbol()), &text)) return false;
    // strlen leaves out the terminator that ValueMessageText appended; this text gets its own at
    // the end.
    ok = aOut->Append(text.Begin(), strlen(text.Begin()));
  } else {
    JSAtom* atom = aKey.toAtom();
    // Plain ASCII identifiers appear bare and other names in quotes, which keeps their limits
    // visible in the message: foo and a1 stay bare, while 1a, foo-bar and the empty name are
    // quoted.
    bool identifier = atom->Length() > 0;
    for (uint32_t i = 0; identifier && i < atom->Length(); ++i) {
      char16_t c = atom->CharAt(i);
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
      identifier = letter || (i > 0 && c >= '0' && c <= '9');
    }
    EngineVector<char, 64> text;
    if (!ValueMessageText(aCx, JS::StringValue(atom), &text)) return false;
    ok = identifier ? aOut->Append(text.Begin(), strlen(text.Begin()))
                    : aOut->Append('"') && aOut->Append(text.Begin(), strlen(text.Begin())) &&
                          aOut->Append('"');
  }
  if (!ok || !aOut->Append('\0')) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

bool ReportErrorWithKeyName(JSContext* aCx, PropertyKey aKey, unsigned aErrorNumber,
                            const char* aExtra) {
  EngineVector<char, 64> text;
  if (!KeyToMessageText(aCx, aKey, &text)) return false;
  return ReportErrorNumberUTF8(aCx, aErrorNumber, text.Begin(), aExtra);
}

}  // namespace js
