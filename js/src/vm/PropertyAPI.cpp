/*
 * Implements the engine's public calls for defining, reading, setting, deleting and querying
 * object properties. The entry points turn the caller's spelling of a property (C string, two-byte
 * string, index or ready key) into a PropertyKey and its C++ value into a Value, then hand over to
 * the js:: internals. Value definitions mostly end in DefineValue and accessor definitions in
 * DefineAccessor. Functions made along the way come from the hooks in one shared seam, so working
 * hooks must be installed there before native functions or self-hosted accessors are defined.
 * Failure is a false or null return, and a null object is refused before a key is made.
 */
#include "js/src/public/PropertyAPI.h"

#include <string.h>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Fallback for createNativeFunction. It notes the call, sets a status that script cannot catch and
// returns null, so every definition that needs a native function fails as a whole.
JSObject* NoNativeFunction(JSContext* aCx, Native, unsigned, uint16_t, JSAtom*,
                           const NativeJitInfo*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (native functions)");
  aCx->SetStatus(ExceptionStatus::NotCatchable);
  return nullptr;
}

// Fallback for fetchSelfHostedFunction, with the same contract as NoNativeFunction: an uncatchable
// status and a null result.
JSObject* NoSelfHostedFunction(JSContext* aCx, JSAtom*, JSAtom*, unsigned) {
  HLV_NOTE_MISSING_NEIGHBOUR("self-hosted code (self-hosted functions)");
  aCx->SetStatus(ExceptionStatus::NotCatchable);
  return nullptr;
}

// constinit has the seam filled in at compile time, so it can be used from other static
// initializers whatever their order. It starts with the two failing fallbacks, so a call made
// before real hooks are installed ends in a null result and not in a jump through a null pointer.
constinit halvane::Seam<FunctionCreationHooks> sFunctionCreationSeam({
    .createNativeFunction = NoNativeFunction,
    .fetchSelfHostedFunction = NoSelfHostedFunction,
});

}  // namespace

// Hands out the seam by reference, because the object itself has internal linkage and other
// translation units can reach it only through this function.
halvane::Seam<FunctionCreationHooks>& FunctionCreationSeam() { return sFunctionCreationSeam; }

}  // namespace js

namespace JS {

namespace {

using js::NativeObject;

// A null object is refused with the engine's message.
bool CheckObject(JSContext* aCx, JSObject* aObject) {
  if (aObject) return true;
  js::ReportNotObject(aCx, NullValue());
  return false;
}

bool IndexToPropertyKey(JSContext* aCx, uint32_t aIndex, PropertyKey* aKey) {
  return js::IndexToKey(aCx, aIndex, aKey);
}

// Common end of the value definitions. The ById forms rely on the null check here; callers that
// come through the BY_ macros have already passed one, and the second check costs nothing but a
// comparison.
bool DefineValue(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const Value& aValue,
                 unsigned aAttrs) {
  if (!CheckObject(aCx, aObject)) return false;
  return js::DefineDataPropertyById(aCx, aObject, aKey, aValue, aAttrs);
}

bool DefineAccessor(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JSObject* aGetter,
                    JSObject* aSetter, unsigned aAttrs) {
  if (!CheckObject(aCx, aObject)) return false;
  // An accessor property has no writable attribute, so the read-only bit is dropped. A caller may
  // pass the same attribute set for a getter without a setter as for a constant.
  return js::DefineAccessorFromAttributes(aCx, aObject, aKey, aGetter, aSetter,
                                          aAttrs & ~kPropReadOnly);
}

// The name of a function made for a key: the name itself, the digits of an index, or the
// bracketed description of a symbol.
JSAtom* KeyToFunctionName(JSContext* aCx, PropertyKey aKey) {
  if (aKey.isAtom()) return aKey.toAtom();
  if (aKey.isInt()) {
    JSAtom* atom;
    // The index becomes its decimal digits, so key 7 gives the name "7". Null means that the atom
    // could not be made.
    return js::IndexToAtom(aCx, aKey.toInt(), &atom) ? atom : nullptr;
  }
  JSAtom* description = js::SymbolDescription(aKey.toSymbol());
  js::EngineVector<char16_t, 32> chars;
  bool ok = chars.Append(u'[');
  // A failed append clears ok and ends the loop, so the test after it covers the opening bracket
  // and every character at once. A symbol described as foo gives "[foo]".
  for (uint32_t i = 0; ok && description && i < description->Length(); ++i) {
    ok = chars.Append(description->CharAt(i));
  }
  if (!ok || !chars.Append(u']')) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return js::AtomizeTwoByteChars(aCx, chars.Begin(), chars.Length());
}

// Makes the key for a spec table entry, whose name field is either a real C string or a well-known
// symbol disguised as a tiny pointer. Names from spec tables must come through here:
// NameToPropertyKey would call strlen on the disguised pointer.
bool SpecNameToKey(JSContext* aCx, const char* aName, PropertyKey* aKey) {
  uintptr_t bits = uintptr_t(aName);
  // The symbol code is stored plus one, because a null name ends a spec table. Pointer value 1
  // therefore selects code 0 and 15 selects code 14; anything larger is read as a string address.
  if (bits >= 1 && bits <= 15) {
    *aKey = PropertyKey::Symbol(
        aCx->runtime()->wellKnownSymbols->Get(js::WellKnownSymbolCode(bits - 1)));
    return true;
  }
  return NameToPropertyKey(aCx, aName, aKey);
}

// Makes a native function named after the key it will be stored under. Null comes back both when
// the name cannot be made and when the hook fails, so callers need just one test.
JSObject* NewNative(JSContext* aCx, PropertyKey aKey, js::Native aNative, unsigned aArgCount,
                    uint16_t aFlags, const js::NativeJitInfo* aJitInfo) {
  JSAtom* name = KeyToFunctionName(aCx, aKey);
  if (!name) return nullptr;
  return js::GetFunctionCreationHooks().createNativeFunction(aCx, aNative, aArgCount, aFlags, name,
                                                             aJitInfo);
}

// Makes the function and stores it under aKey, returning it so that the caller can go on working
// with it. aObject is not tested here, so callers must have run CheckObject first.
JSObject* DefineNativeFunctionProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                       js::Native aNative, unsigned aArgCount, unsigned aAttrs,
                                       const js::NativeJitInfo* aJitInfo) {
  // aAttrs serves two purposes: its kFunConstructor bit selects the function's flags, and the
  // whole word is then passed on as the property's attributes.
  uint16_t flags = (aAttrs & kFunConstructor) ? js::kFunctionFlagsConstructor : 0;
  JSObject* fun = NewNative(aCx, aKey, aNative, aArgCount, flags, aJitInfo);
  if (!fun) return nullptr;
  if (!js::DefineDataPropertyById(aCx, aObject, aKey, ObjectValue(fun), aAttrs)) return nullptr;
  return fun;
}

// A null string or object pointer is a legal value argument and stands for the JavaScript null, so
// it must never reach StringValue or ObjectValue. ObjectOrNull below keeps the same rule.
Value StringOrNull(JSString* aString) { return aString ? StringValue(aString) : NullValue(); }
Value ObjectOrNull(JSObject* aObject) { return aObject ? ObjectValue(aObject) : NullValue(); }

}  // namespace

// The name must be a non-null, zero-terminated string, since strlen measures it. On failure *aKey
// is left as it was.
bool NameToPropertyKey(JSContext* aCx, const char* aName, PropertyKey* aKey) {
  JSAtom* atom = js::Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

bool TwoByteNameToPropertyKey(JSContext* aCx, const char16_t* aName, size_t aLength,
                              PropertyKey* aKey) {
  // A length of size_t(-1) asks for the name to be measured up to its terminating zero, so u"ab"
  // gets length 2. Any other length is taken as given, which lets a name contain zero characters
  // or lack a terminator.
  if (aLength == size_t(-1)) {
    aLength = 0;
    while (aName[aLength]) ++aLength;
  }
  JSAtom* atom = js::AtomizeTwoByteChars(aCx, aName, aLength);
  if (!atom) return false;
  *aKey = js::AtomToPropertyKey(atom);
  return true;
}

Value NumberToValue(double aValue) { return js::NumberValue(aValue); }

Value Uint32ToValue(uint32_t aValue) {
  // 2147483647 is the largest value that fits an int32. 2147483648 would turn negative in the
  // cast, so from there on the value is stored as a double, which holds every uint32 exactly.
  return aValue <= 0x7FFFFFFFu ? Int32Value(int32_t(aValue)) : js::DoubleValue(double(aValue));
}

// ---- Definitions ----

bool DefinePropertyByIdWithDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      const PropertyDescriptor& aDesc, PropertyOpResult* aResult) {
  if (!CheckObject(aCx, aObject)) return false;
  // The outcome of the definition goes into aResult, which the caller has to read besides the
  // return value.
  return js::DefinePropertyWithResult(aCx, aObject, aKey, aDesc, aResult);
}

// For callers that have no PropertyOpResult to inspect: the helper receives no place for one, so
// the return value is the only sign of failure.
bool DefinePropertyByIdWithDescriptorOrThrow(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                             const PropertyDescriptor& aDesc) {
  if (!CheckObject(aCx, aObject)) return false;
  return js::DefinePropertyOrReport(aCx, aObject, aKey, aDesc);
}

bool DefinePropertyByIdWithValue(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                 const Value& aValue, unsigned aAttrs) {
  return DefineValue(aCx, aObject, aKey, aValue, aAttrs);
}
// A null aValue defines the property as null, whereas a null aObject is an error.
bool DefinePropertyByIdWithObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSObject* aValue, unsigned aAttrs) {
  return DefineValue(aCx, aObject, aKey, ObjectOrNull(aValue), aAttrs);
}
bool DefinePropertyByIdWithString(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSString* aValue, unsigned aAttrs) {
  return DefineValue(aCx, aObject, aKey, StringOrNull(aValue), aAttrs);
}
bool DefinePropertyByIdWithUint32(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  uint32_t aValue, unsigned aAttrs) {
  return DefineValue(aCx, aObject, aKey, Uint32ToValue(aValue), aAttrs);
}

// Makes an accessor from native functions, either of which may be absent. Both functions are
// created before the object is touched, so a failure on the setter does not leave a property with
// just a getter behind.
bool DefineAccessorByIdWithNativeInfo(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      const NativeAccessor& aGetter, const NativeAccessor& aSetter,
                                      unsigned aAttrs) {
  // DefineAccessor checks the object again, but without this test two functions could be created
  // for an object that is then refused.
  if (!CheckObject(aCx, aObject)) return false;
  JSObject* getter = nullptr;
  JSObject* setter = nullptr;
  if (aGetter.native) {
    // A getter is made with no formal arguments and a setter with one, the value being assigned. A
    // half without a native stays null and is passed on as such.
    getter = NewNative(aCx, aKey, aGetter.native, 0, js::kFunctionFlagsGetter, aGetter.jitInfo);
    if (!getter) return false;
  }
  if (aSetter.native) {
    setter = NewNative(aCx, aKey, aSetter.native, 1, js::kFunctionFlagsSetter, aSetter.jitInfo);
    if (!setter) return false;
  }
  return DefineAccessor(aCx, aObject, aKey, getter, setter, aAttrs);
}

bool DefineAccessorByIdWithNatives(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                   js::Native aGetter, js::Native aSetter, unsigned aAttrs) {
  return DefineAccessorByIdWithNativeInfo(aCx, aObject, aKey, {aGetter, nullptr},
                                          {aSetter, nullptr}, aAttrs);
}

// The accessor functions are used just as given; unlike the native forms, nothing is created or
// named here.
bool DefineAccessorByIdWithObjects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                   JSObject* aGetter, JSObject* aSetter, unsigned aAttrs) {
  return DefineAccessor(aCx, aObject, aKey, aGetter, aSetter, aAttrs);
}

// Forms the whole body of a by-name entry point, since it declares a local and returns. It expects
// parameters called aCx and aObject, and aCall refers to the local by the name key. The object is
// tested first, so a null one is reported before any atom is made. The last line has no semicolon
// because the place of use supplies it.
#define BY_NAME(aName, aCall)                             \
  PropertyKey key;                                        \
  if (!CheckObject(aCx, aObject)) return false;           \
  if (!NameToPropertyKey(aCx, aName, &key)) return false; \
  return aCall

bool DefinePropertyByNameWithObject(JSContext* aCx, JSObject* aObject, const char* aName,
                                    JSObject* aValue, unsigned aAttrs) {
  BY_NAME(aName, DefineValue(aCx, aObject, key, ObjectOrNull(aValue), aAttrs));
}
bool DefinePropertyByNameWithString(JSContext* aCx, JSObject* aObject, const char* aName,
                                    JSString* aValue, unsigned aAttrs) {
  BY_NAME(aName, DefineValue(aCx, aObject, key, StringOrNull(aValue), aAttrs));
}
bool DefinePropertyByNameWithInt32(JSContext* aCx, JSObject* aObject, const char* aName,
                                   int32_t aValue, unsigned aAttrs) {
  BY_NAME(aName, DefineValue(aCx, aObject, key, Int32Value(aValue), aAttrs));
}
bool DefinePropertyByNameWithUint32(JSContext* aCx, JSObject* aObject, const char* aName,
                                    uint32_t aValue, unsigned aAttrs) {
  BY_NAME(aName, DefineValue(aCx, aObject, key, Uint32ToValue(aValue), aAttrs));
}
bool DefinePropertyByNameWithDouble(JSContext* aCx, JSObject* aObject, const char* aName,
                                    double aValue, unsigned aAttrs) {
  BY_NAME(aName, DefineValue(aCx, aObject, key, NumberToValue(aValue), aAttrs));
}
// The key made from aName also names the new functions, because the ById form derives their names
// from it.
bool DefineAccessorByNameWithNatives(JSContext* aCx, JSObject* aObject, const char* aName,
                                     js::Native aGetter, js::Native aSetter, unsigned aAttrs) {
  BY_NAME(aName, DefineAccessorByIdWithNatives(aCx, aObject, key, aGetter, aSetter, aAttrs));
}
bool DefineAccessorByNameWithObjects(JSContext* aCx, JSObject* aObject, const char* aName,
                                     JSObject* aGetter, JSObject* aSetter, unsigned aAttrs) {
  BY_NAME(aName, DefineAccessor(aCx, aObject, key, aGetter, aSetter, aAttrs));
}

// Works like BY_NAME but also takes aName and aLength straight from the enclosing function, so
// those parameters must keep these names. A length of size_t(-1) means a zero-terminated name here
// too.
#define BY_TWO_BYTE_NAME(aCall)                                           \
  PropertyKey key;                                                        \
  if (!CheckObject(aCx, aObject)) return false;                           \
  if (!TwoByteNameToPropertyKey(aCx, aName, aLength, &key)) return false; \
  return aCall

bool DefinePropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                 size_t aLength, const Value& aValue, unsigned aAttrs) {
  BY_TWO_BYTE_NAME(DefineValue(aCx, aObject, key, aValue, aAttrs));
}
bool DefinePropertyByTwoByteNameWithObject(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                           size_t aLength, JSObject* aValue, unsigned aAttrs) {
  BY_TWO_BYTE_NAME(DefineValue(aCx, aObject, key, ObjectOrNull(aValue), aAttrs));
}
bool DefineAccessorByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                 size_t aLength, JSObject* aGetter, JSObject* aSetter,
                                 unsigned aAttrs) {
  BY_TWO_BYTE_NAME(DefineAccessor(aCx, aObject, key, aGetter, aSetter, aAttrs));
}

// Works like BY_NAME for element access, with the index read from a parameter that must be called
// aIndex. Making the key can fail, so that result is tested as well.
#define BY_INDEX(aCall)                                     \
  PropertyKey key;                                          \
  if (!CheckObject(aCx, aObject)) return false;             \
  if (!IndexToPropertyKey(aCx, aIndex, &key)) return false; \
  return aCall

bool DefineElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex, const Value& aValue,
                          unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, aValue, aAttrs));
}
bool DefineElementByIndexWithObject(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    JSObject* aValue, unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, ObjectOrNull(aValue), aAttrs));
}
bool DefineElementByIndexWithString(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    JSString* aValue, unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, StringOrNull(aValue), aAttrs));
}
bool DefineElementByIndexWithInt32(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                   int32_t aValue, unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, Int32Value(aValue), aAttrs));
}
// Only the value goes through Uint32ToValue: 3000000000 is stored as a double, while aIndex takes
// the separate path through the key.
bool DefineElementByIndexWithUint32(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    uint32_t aValue, unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, Uint32ToValue(aValue), aAttrs));
}
bool DefineElementByIndexWithDouble(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    double aValue, unsigned aAttrs) {
  BY_INDEX(DefineValue(aCx, aObject, key, NumberToValue(aValue), aAttrs));
}

// ---- Compound definitions ----

JSObject* DefineObjectProperty(JSContext* aCx, JSObject* aObject, const char* aName,
                               const js::JSClass* aClass, unsigned aAttrs) {
  // The BY_ macros return false, which does not convert to a pointer, so the functions that return
  // an object spell out the check themselves.
  if (!CheckObject(aCx, aObject)) return nullptr;
  JSObject* created;
  if (aClass) {
    uint32_t reserved = aClass->reservedSlots();
    // The allocation kind is picked from the class's reserved slot count, capped at 16: 3 reserved
    // slots ask for a kind for 3, and 20 ask for the one for 16.
    created = js::NewObjectWithAllocKind(
        aCx, aClass, nullptr, js::PlainObjectKindForSlots(reserved > 16 ? 16 : reserved), 0);
  } else {
    created = js::NewPlainObjectInRealm(aCx);
  }
  if (!created) return nullptr;
  // If the definition fails, the new object is not returned, so a caller that gets a pointer knows
  // it is already stored under aName.
  if (!DefinePropertyByNameWithObject(aCx, aObject, aName, created, aAttrs)) return nullptr;
  return created;
}

JSObject* DefineFunctionByName(JSContext* aCx, JSObject* aObject, const char* aName,
                               js::Native aNative, unsigned aArgCount, unsigned aAttrs) {
  if (!CheckObject(aCx, aObject)) return nullptr;
  PropertyKey key;
  if (!NameToPropertyKey(aCx, aName, &key)) return nullptr;
  return DefineNativeFunctionProperty(aCx, aObject, key, aNative, aArgCount, aAttrs, nullptr);
}

JSObject* DefineFunctionById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             js::Native aNative, unsigned aArgCount, unsigned aAttrs) {
  // This check is required, not just early: DefineNativeFunctionProperty passes the object on
  // without testing it.
  if (!CheckObject(aCx, aObject)) return nullptr;
  return DefineNativeFunctionProperty(aCx, aObject, aKey, aNative, aArgCount, aAttrs, nullptr);
}

// Walks a table that must end with an entry whose name is null. The first failure stops the walk,
// and properties defined by earlier entries stay on the object.
bool DefinePropertiesFromSpecs(JSContext* aCx, JSObject* aObject, const PropertySpec* aSpecs) {
  if (!CheckObject(aCx, aObject)) return false;
  for (const PropertySpec* spec = aSpecs; spec->name; ++spec) {
    PropertyKey key;
    if (!SpecNameToKey(aCx, spec->name, &key)) return false;
    // No engine feature switch hides a property of the classes that exist so far.
    if (spec->kind == PropertySpec::NativeAccessorKind) {
      if (!DefineAccessorByIdWithNativeInfo(aCx, aObject, key, spec->u.native.getter,
                                            spec->u.native.setter, spec->attributes)) {
        return false;
      }
      continue;
    }
    if (spec->kind == PropertySpec::SelfHostedAccessor) {
      // Two names are in play: this one, derived from the property key, is what the hook is given
      // for the function, while the name in the spec only identifies the self-hosted code to
      // fetch.
      JSAtom* name = KeyToFunctionName(aCx, key);
      if (!name) return false;
      auto fetch = [&](const char* aSelfHosted, unsigned aArgCount) -> JSObject* {
        JSAtom* selfHosted = js::Atomize(aCx, aSelfHosted, strlen(aSelfHosted));
        if (!selfHosted) return nullptr;
        return js::GetFunctionCreationHooks().fetchSelfHostedFunction(aCx, selfHosted, name,
                                                                      aArgCount);
      };
      // The getter is mandatory in a self-hosted entry: its name goes to strlen untested and must
      // not be null. The setter is optional and is fetched only when it has a name.
      JSObject* getter = fetch(spec->u.selfHosted.getter.name, 0);
      if (!getter) return false;
      JSObject* setter = nullptr;
      if (spec->u.selfHosted.setter.name) {
        setter = fetch(spec->u.selfHosted.setter.name, 1);
        if (!setter) return false;
      }
      if (!DefineAccessor(aCx, aObject, key, getter, setter, spec->attributes)) return false;
      continue;
    }
    Value value;
    switch (spec->u.constant.type) {
      case PropertySpec::StringValue: {
        JSAtom* atom = js::Atomize(aCx, spec->u.constant.string, strlen(spec->u.constant.string));
        if (!atom) return false;
        value = StringValue(atom);
        break;
      }
      case PropertySpec::Int32Value:
        // The case label is PropertySpec's own enumerator; the call here is the function of the
        // same name that makes a Value.
        value = Int32Value(spec->u.constant.int32);
        break;
      case PropertySpec::DoubleValue:
        value = NumberToValue(spec->u.constant.number);
        break;
      default:
        // An unknown type means a malformed table, which is a programming error, so it stops the
        // process and does not become a script exception.
        HLV_CRASH("Unexpected type");
    }
    if (!DefineValue(aCx, aObject, key, value, spec->attributes)) return false;
  }
  return true;
}

// Follows the same table rules as DefinePropertiesFromSpecs: a null name ends the walk, and a
// failure leaves the earlier functions defined.
bool DefineFunctionsFromSpecs(JSContext* aCx, JSObject* aObject, const FunctionSpec* aSpecs) {
  if (!CheckObject(aCx, aObject)) return false;
  for (const FunctionSpec* spec = aSpecs; spec->name; ++spec) {
    PropertyKey key;
    if (!SpecNameToKey(aCx, spec->name, &key)) return false;
    JSObject* fun;
    // A self-hosted name takes precedence, and the entry's native, jitInfo and kFunConstructor bit
    // then play no part in making the function.
    if (spec->selfHostedName) {
      JSAtom* name = KeyToFunctionName(aCx, key);
      if (!name) return false;
      JSAtom* selfHosted = js::Atomize(aCx, spec->selfHostedName, strlen(spec->selfHostedName));
      if (!selfHosted) return false;
      fun = js::GetFunctionCreationHooks().fetchSelfHostedFunction(aCx, selfHosted, name,
                                                                   spec->argCount);
    } else {
      uint16_t flags = (spec->attributes & kFunConstructor) ? js::kFunctionFlagsConstructor : 0;
      fun = NewNative(aCx, key, spec->native, spec->argCount, flags, spec->jitInfo);
    }
    // Covers both branches, since the hooks and NewNative all signal failure with null.
    if (!fun) return false;
    if (!DefineValue(aCx, aObject, key, ObjectValue(fun), spec->attributes)) return false;
  }
  return true;
}

// ---- Queries and updates ----

bool ObjectHasPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  if (!CheckObject(aCx, aObject)) return false;
  // asNative() is called on the object pointer, so the null check has to come before it. The same
  // order holds in the other functions that use it.
  return js::NativeHasProperty(aCx, aObject->asNative(), aKey, aFound);
}

bool ObjectHasPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName, bool* aFound) {
  BY_NAME(aName, ObjectHasPropertyById(aCx, aObject, key, aFound));
}

bool ObjectHasOwnPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  if (!CheckObject(aCx, aObject)) return false;
  return js::HasOwnProperty(aCx, aObject, aKey, aFound);
}

bool ObjectAlreadyHasOwnPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                     bool* aFound) {
  if (!CheckObject(aCx, aObject)) return false;
  NativeObject* object = aObject->asNative();
  // Integer keys are looked for in the dense elements first. A hole or an index past the
  // initialized length is not yet a "no", because the property may be listed in the shape instead.
  // With three initialized elements and a hole at 1, key 0 is found here, while keys 1 and 5 go on
  // to the shape lookup.
  if (aKey.isInt() && aKey.toInt() < object->getDenseInitializedLength()) {
    const Value& element = object->getDenseElement(aKey.toInt());
    // A hole is the one magic value allowed among dense elements; any other would be mistaken for
    // a real property, so it stops the process, in release builds too.
    HLV_RELEASE_ASSERT(!js::IsMagic(element) || js::IsHole(element));
    if (!js::IsHole(element)) {
      *aFound = true;
      return true;
    }
  }
  // The lookup insists on storing an index, but only whether a map was found matters here.
  uint32_t index;
  *aFound = object->shape()->lookupPure(aKey, &index) != nullptr;
  return true;
}

bool GetObjectPropertyWithReceiver(JSContext* aCx, JSObject* aObject, const Value& aReceiver,
                                   PropertyKey aKey, Value* aValue) {
  if (!CheckObject(aCx, aObject)) return false;
  return js::NativeGetProperty(aCx, aObject->asNative(), aReceiver, aKey, aValue);
}

bool GetObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, Value* aValue) {
  // Needed before the forwarding call, because ObjectValue(aObject) is built as an argument and
  // must not be given a null pointer.
  if (!CheckObject(aCx, aObject)) return false;
  return GetObjectPropertyWithReceiver(aCx, aObject, ObjectValue(aObject), aKey, aValue);
}

bool GetObjectPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName, Value* aValue) {
  BY_NAME(aName, GetObjectPropertyById(aCx, aObject, key, aValue));
}

bool GetObjectPropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                    size_t aLength, Value* aValue) {
  BY_TWO_BYTE_NAME(GetObjectPropertyById(aCx, aObject, key, aValue));
}

bool GetObjectElementWithReceiver(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                  JSObject* aReceiver, Value* aValue) {
  // A null aReceiver is not replaced by the object; the read then runs with the value null as its
  // receiver.
  BY_INDEX(GetObjectPropertyWithReceiver(aCx, aObject, ObjectOrNull(aReceiver), key, aValue));
}

bool GetObjectElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex, Value* aValue) {
  BY_INDEX(GetObjectPropertyById(aCx, aObject, key, aValue));
}

bool SetObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                           const Value& aValue) {
  if (!CheckObject(aCx, aObject)) return false;
  // A refusal recorded in this result is not passed on, so a true return does not prove that the
  // value was stored. Callers that need to know must read the property back.
  PropertyOpResult ignored;
  return js::NativeSetProperty(aCx, aObject->asNative(), aKey, aValue, ObjectValue(aObject),
                               &ignored);
}

bool SetObjectPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName,
                             const Value& aValue) {
  BY_NAME(aName, SetObjectPropertyById(aCx, aObject, key, aValue));
}

bool SetObjectElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                             const Value& aValue) {
  BY_INDEX(SetObjectPropertyById(aCx, aObject, key, aValue));
}

bool SetObjectElementByIndexWithObject(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                       JSObject* aValue) {
  BY_INDEX(SetObjectPropertyById(aCx, aObject, key, ObjectOrNull(aValue)));
}

bool DeleteObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              PropertyOpResult* aResult) {
  if (!CheckObject(aCx, aObject)) return false;
  if (!js::NativeDeleteProperty(aCx, aObject->asNative(), aKey, aResult)) return false;
  // A refused delete returns true with aResult not ok, and nothing is suppressed because the
  // property is still there. After a successful delete, a failing suppression makes the call
  // return false although the property is already gone.
  return !aResult->ok() || js::SuppressDeletedProperty(aCx, aObject, aKey);
}

bool DeleteObjectPropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                       size_t aLength, PropertyOpResult* aResult) {
  BY_TWO_BYTE_NAME(DeleteObjectPropertyById(aCx, aObject, key, aResult));
}

bool LookupOwnPropertyDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                 PropertyDescriptor* aDesc, bool* aFound) {
  if (!CheckObject(aCx, aObject)) return false;
  // The return value reports errors only; whether the property exists is told through aFound, so
  // aDesc should be read only after testing both.
  return js::GetOwnPropertyDescriptorById(aCx, aObject, aKey, aDesc, aFound);
}

bool LookupOwnPropertyDescriptorByName(JSContext* aCx, JSObject* aObject, const char* aName,
                                       PropertyDescriptor* aDesc, bool* aFound) {
  BY_NAME(aName, LookupOwnPropertyDescriptor(aCx, aObject, key, aDesc, aFound));
}

bool LookupOwnPropertyDescriptorByTwoByteName(JSContext* aCx, JSObject* aObject,
                                              const char16_t* aName, size_t aLength,
                                              PropertyDescriptor* aDesc, bool* aFound) {
  BY_TWO_BYTE_NAME(LookupOwnPropertyDescriptor(aCx, aObject, key, aDesc, aFound));
}

bool LookupPropertyDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              PropertyDescriptor* aDesc, JSObject** aHolder) {
  if (!CheckObject(aCx, aObject)) return false;
  // Searches the prototype chain as well, so the object that holds the property may differ from
  // aObject and is handed back through aHolder.
  return js::GetPropertyDescriptorOnChain(aCx, aObject, aKey, aDesc, aHolder);
}

bool ListOwnEnumerableKeys(JSContext* aCx, JSObject* aObject, js::PropertyKeyVector* aKeys) {
  if (!CheckObject(aCx, aObject)) return false;
  // Keys are gathered in a separate vector first, so a failed collection leaves the caller's list
  // untouched. On success they are added after whatever aKeys already held.
  js::PropertyKeyVector collected;
  if (!js::CollectPropertyKeys(aCx, aObject, js::kCollectOwnOnly, &collected)) return false;
  if (!aKeys->Append(collected.Begin(), collected.Length())) {
    // Append only returns false when memory runs out, so the error has to be reported here.
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

#undef BY_NAME
#undef BY_TWO_BYTE_NAME
#undef BY_INDEX

}  // namespace JS

bool JS_DefineProperty(JSContext* aCx, JSObject* aObject, const char* aName,
                       const JS::Value& aValue, unsigned aAttrs) {
  JS::PropertyKey key;
  // The BY_NAME macro is no longer defined at this point, so its steps are written out in the same
  // order: object test, key, definition.
  if (!aObject) {
    js::ReportNotObject(aCx, JS::NullValue());
    return false;
  }
  if (!JS::NameToPropertyKey(aCx, aName, &key)) return false;
  return js::DefineDataPropertyById(aCx, aObject, key, aValue, aAttrs);
}
