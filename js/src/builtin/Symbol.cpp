/*
 * Implements the Symbol function, its registry functions and the prototype's methods, and
 * describes them in tables for the class set-up. Each native wraps the JS::Value array in a
 * NativeCall, sets a result and returns true, or returns false on failure. The prototype natives
 * all obtain their symbol through ThisSymbolValue, so they accept the same receivers.
 * kSymbolClassSpec ties together the creation functions, the tables and FinishSymbolInit, which
 * puts the well-known symbols on the constructor.
 */
#include "js/src/builtin/Symbol.h"

#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/ValueDecompile.h"

namespace js {

namespace {

// The symbol a method's this value stands for: a symbol, a Symbol object, or a wrapper of a
// Symbol object (whose symbol is then brought into the context's zone). Anything else is the
// incompatible-receiver TypeError.
bool ThisSymbolValue(JSContext* aCx, const NativeCall& aCall, const char* aMethod,
                     JS::Symbol** aOut) {
  const JS::Value& thisv = aCall.thisv();
  if (thisv.IsSymbol()) {
    *aOut = thisv.ToSymbol();
    return true;
  }
  if (thisv.IsObject()) {
    JSObject* object = thisv.ToObjectOrNull();
    // Slot 0 of a Symbol object holds the primitive symbol it wraps.
    if (object->getClass() == &SymbolObjectClass) {
      *aOut = object->asNative()->getSlot(0).ToSymbol();
      return true;
    }
    if (IsWrapper(object)) {
      JSObject* target = UncheckedUnwrap(object);
      if (target && target->getClass() == &SymbolObjectClass) {
        JS::Symbol* symbol = SymbolForContextZone(aCx, target->asNative()->getSlot(0).ToSymbol());
        if (!symbol) return false;
        *aOut = symbol;
        return true;
      }
    }
  }
  return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, aMethod, "method",
                                DescribeValueType(thisv));
}

// ToString of a description or key argument; a string is taken as it is.
JSString* DescriptionText(JSContext* aCx, const JS::Value& aValue) {
  if (aValue.IsString()) return aValue.ToString();
  return ConvertValueToString(aCx, aValue);
}

}  // namespace

// Only a plain call makes a symbol; new Symbol() is a TypeError. An absent or undefined argument
// leaves the description null, which the description getter later reports as undefined, whereas
// Symbol("undefined") has that text.
bool SymbolConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (call.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_NOT_CONSTRUCTOR, "Symbol");
  JSString* description = nullptr;
  if (call.hasDefined(0)) {
    description = DescriptionText(aCx, call.arg(0));
    if (!description) return false;
  }
  // The unique code keeps the symbol out of the registry, so two calls with the same description
  // give different symbols and keyFor returns undefined for both.
  JS::Symbol* symbol = NewSymbol(aCx, JS::Symbol::kUniqueCode, description);
  if (!symbol) return false;
  call.setResult(JS::SymbolValue(symbol));
  return true;
}

// Has no special case for undefined, unlike the constructor: Symbol.for(undefined) uses the key
// "undefined". SymbolFor looks the key up in the registry, so equal keys give the same symbol.
bool SymbolStaticFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JSString* key = DescriptionText(aCx, call.arg(0));
  if (!key) return false;
  JS::Symbol* symbol = SymbolFor(aCx, key);
  if (!symbol) return false;
  call.setResult(JS::SymbolValue(symbol));
  return true;
}

// Takes a primitive symbol only; a Symbol object is refused with an error, as nothing is unwrapped
// here.
bool SymbolStaticKeyFor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Value argument = call.arg(0);
  if (!argument.IsSymbol()) {
    return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, -1, argument, nullptr,
                                          "not a symbol");
  }
  JS::Symbol* symbol = argument.ToSymbol();
  // Symbols from Symbol() and the well-known ones carry other codes and have no registry key,
  // which is an undefined result and not an error.
  if (symbol->Code() != JS::Symbol::kRegistryCode) {
    call.setResult(JS::UndefinedValue());
    return true;
  }
  // For a registry symbol the description is the key it was registered under.
  JSAtom* description = SymbolDescription(symbol);
  call.setResult(description ? JS::StringValue(description) : JS::UndefinedValue());
  return true;
}

bool SymbolToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Symbol* symbol;
  if (!ThisSymbolValue(aCx, call, "toString", &symbol)) return false;
  JS::Value text;
  if (!SymbolDescriptiveString(aCx, symbol, &text)) return false;
  call.setResult(text);
  return true;
}

// Serves both valueOf and the toPrimitive method. The hint that the latter receives is not read,
// since the answer is the symbol whatever the hint.
bool SymbolValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Symbol* symbol;
  if (!ThisSymbolValue(aCx, call, "valueOf", &symbol)) return false;
  call.setResult(JS::SymbolValue(symbol));
  return true;
}

// A null description is given as undefined, so a symbol made without one can be told from one with
// a text.
bool SymbolDescriptionGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  JS::Symbol* symbol;
  if (!ThisSymbolValue(aCx, call, "description", &symbol)) return false;
  JSAtom* description = SymbolDescription(symbol);
  call.setResult(description ? JS::StringValue(description) : JS::UndefinedValue());
  return true;
}

// ---- Class description ----

namespace {

// The property names of the well-known symbols on the constructor, by code.
const char* const kWellKnownSymbolNames[] = {
    "isConcatSpreadable", "iterator", "match",       "replace",       "search",
    "species",            "hasInstance", "split",    "toPrimitive",   "toStringTag",
    "unscopables",        "asyncIterator", "matchAll", "dispose",     "asyncDispose",
};

JSObject* CreateSymbolConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, SymbolConstructor, 0, aKey);
}

// The prototype inherits from Object.prototype, so that object has to be available first; null
// from either step is a failure.
JSObject* CreateSymbolPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  return objectProto ? CreateBlankPrototypeWithProto(aCx, nullptr, objectProto) : nullptr;
}

// The position of a name in kWellKnownSymbolNames is cast to its symbol code: index 1, iterator,
// is defined with the symbol of code 1. A new name must therefore go at the place of its code, or
// the names after it shift to wrong symbols.
bool FinishSymbolInit(JSContext* aCx, JSObject* aConstructor, JSObject*) {
  // Rooted because making atoms and defining properties can trigger a collection while the loop
  // still needs the constructor.
  Rooted<JS::Value> constructor(aCx->runtime(), RootKind::Value, JS::ObjectValue(aConstructor));
  for (uint32_t code = 0; code < sizeof kWellKnownSymbolNames / sizeof *kWellKnownSymbolNames;
       ++code) {
    const char* name = kWellKnownSymbolNames[code];
    JSAtom* atom = Atomize(aCx, name, strlen(name));
    if (!atom) return false;
    JS::Symbol* symbol = aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode(code));
    // Read-only and permanent, so script can neither replace nor delete properties such as
    // Symbol.iterator.
    if (!DefineDataPropertyById(aCx, constructor.get().ToObjectOrNull(), AtomToPropertyKey(atom),
                                JS::SymbolValue(symbol), AttrReadOnly | AttrPermanent)) {
      return false;
    }
  }
  return true;
}

const JS::FunctionSpec kSymbolStatics[] = {
    JS_FN_SPEC("for", SymbolStaticFor, 1),
    JS_FN_SPEC("keyFor", SymbolStaticKeyFor, 1),
    JS_FN_SPEC_END,
};

// The toPrimitive entry is written out in full because its name is a symbol and, unlike the two
// above it, it is read-only. It takes one argument and shares valueOf's native.
const JS::FunctionSpec kSymbolProtoFunctions[] = {
    JS_FN_SPEC("toString", SymbolToString, 0),
    JS_FN_SPEC("valueOf", SymbolValueOf, 0),
    {JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toPrimitive)), SymbolValueOf, nullptr,
     1, JS::kPropReadOnly, nullptr},
    JS_FN_SPEC_END,
};

// description is an accessor that runs its getter on each read, while toStringTag is a constant
// string. The empty entry ends the table.
const JS::PropertySpec kSymbolProtoProperties[] = {
    GetterSpec("description", SymbolDescriptionGetter),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Symbol"),
    JS::PropertySpec{},
};

}  // namespace

// The entries are matched by position: the null after the statics stands where the prototype's
// list has its properties, so the constructor gets its symbol properties from FinishSymbolInit
// instead.
const StandardClassSpec kSymbolClassSpec = {CreateSymbolConstructor,
                                            CreateSymbolPrototype,
                                            kSymbolStatics,
                                            nullptr,
                                            kSymbolProtoFunctions,
                                            kSymbolProtoProperties,
                                            FinishSymbolInit,
                                            0};

}  // namespace js
