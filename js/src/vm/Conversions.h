// The abstract conversions of values: ToPrimitive (with Symbol.toPrimitive and
// OrdinaryToPrimitive), ToObject and the primitive wrapper objects, ToNumber, the value-to-atom and
// value-to-property-key conversions, and the short descriptions of values that error messages use.
//
// Every fallible operation returns false or null with the error pending on the context.
#ifndef JS_SRC_VM_CONVERSIONS_H_
#define JS_SRC_VM_CONVERSIONS_H_

#include <stdint.h>

#include "js/src/vm/CommonNames.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

struct JSContext;

namespace js {

// ToPrimitive hints as type numbers: 0 none, 3 string, 4 number.
enum class PrimitiveHint : uint8_t { None = 0, String = 3, Number = 4 };

// The standard classes that conversions name.
enum JSProtoKey : uint32_t {
  JSProto_Null = 0,
  JSProto_Object = 1,
  JSProto_Function = 2,
  JSProto_Array = 4,
  JSProto_Boolean = 5,
  JSProto_Number = 9,
  JSProto_String = 10,
  JSProto_BigInt = 40,
  JSProto_Symbol = 46,
  JSProto_LIMIT = 96,
};
constexpr uint32_t kClassProtoKeyShift = 25;
constexpr uint32_t ClassProtoKeyFlags(uint32_t aKey) { return aKey << kClassProtoKeyShift; }
inline uint32_t ClassProtoKey(const JSClass* aClass) {
  return aClass->flags >> kClassProtoKeyShift;
}

// The primitive wrapper classes: reserved slot 0 holds the primitive (slot 1 a string's length).
extern const JSClass NumberObjectClass;
extern const JSClass BooleanObjectClass;
extern const JSClass StringObjectClass;
extern const JSClass SymbolObjectClass;
extern const JSClass BigIntObjectClass;

// What conversions need of the realm's global object: the prototypes of the standard classes.
struct GlobalObjectHooks {
  // The current global's prototype for a standard class (made when missing); null after
  // reporting. Without a global object: an uncatchable failure.
  JSObject* (*standardPrototype)(JSContext* aCx, uint32_t aKey);
  // The current global's constructor for a standard class (made when missing); null after
  // reporting. Without a global object: an uncatchable failure.
  JSObject* (*standardConstructor)(JSContext* aCx, uint32_t aKey);
  // Whether an object may be called as a constructor (a function with the constructor flag, a
  // bound constructor, a class with a construct hook). Without function objects: none is.
  bool (*isConstructor)(JSObject* aObject);
  // Construct(aConstructor, aArgs, aNewTarget) into *aResult; false after reporting. Without
  // function objects an uncatchable failure.
  bool (*construct)(JSContext* aCx, JSObject* aConstructor, const JS::Value* aArgs,
                    uint32_t aArgc, JSObject* aNewTarget, JS::Value* aResult);
  // The prototype for a standard class in the realm of aConstructor (a constructor of another
  // realm gives that realm's, usable in the current compartment), or null for the current
  // realm's; false after reporting. Without realms: always the current realm's.
  bool (*functionRealmPrototype)(JSContext* aCx, JSObject* aConstructor, uint32_t aKey,
                                 JSObject** aProto);
};
halvane::Seam<GlobalObjectHooks>& GlobalObjectSeam();
inline const GlobalObjectHooks& GetGlobalObjectHooks() { return GlobalObjectSeam().Get(); }

// SpeciesConstructor: the constructor derived objects of aObject are made with (null after
// reporting). aIsDefaultSpeciesGetter tells whether a getter is the caller's built-in species
// getter; with an untouched "constructor" and species the default comes back without a call.
using DefaultSpeciesTest = bool (*)(JSContext* aCx, JSObject* aGetter);
JSObject* SpeciesConstructor(JSContext* aCx, JSObject* aObject, JSObject* aDefaultConstructor,
                             DefaultSpeciesTest aIsDefaultSpeciesGetter);
JSObject* SpeciesConstructorForKey(JSContext* aCx, JSObject* aObject, uint32_t aKey,
                                   DefaultSpeciesTest aIsDefaultSpeciesGetter);
// GetPrototypeFromConstructor: the object in aNewTarget's "prototype", else the standard
// prototype for aKey of aNewTarget's realm when that is another realm, else null (the caller's
// default of the current realm).
[[nodiscard]] bool GetPrototypeFromConstructor(JSContext* aCx, JSObject* aNewTarget,
                                               uint32_t aDefaultKey, JSObject** aProto);
// The standard class an object is the prototype or an instance of (0 for neither); false after
// reporting.
[[nodiscard]] bool StandardPrototypeKey(JSContext* aCx, JSObject* aObject, uint32_t* aKey);
[[nodiscard]] bool StandardInstanceKey(JSContext* aCx, JSObject* aObject, uint32_t* aKey);

// Callable objects: a class with a call hook.
bool IsCallable(JSObject* aObject);
bool IsCallable(const JS::Value& aValue);
// Calls aCallee with the this value and arguments (stack-checked).
[[nodiscard]] bool CallObject(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                              const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult);
// [[Get]] on any object with the object as receiver.
[[nodiscard]] bool GetPropertyOfObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                       JS::Value* aValue);

// ToPrimitive of *aValue (an object) in place.
[[nodiscard]] bool ConvertObjectToPrimitive(JSContext* aCx, PrimitiveHint aHint, JS::Value* aValue);
// ToPrimitive of any value in place (primitives stay).
[[nodiscard]] bool ToPrimitive(JSContext* aCx, PrimitiveHint aHint, JS::Value* aValue);
[[nodiscard]] bool OrdinaryToPrimitive(JSContext* aCx, JSObject* aObject, PrimitiveHint aHint,
                                       JS::Value* aResult);
// Calls O[key] with O as this when it is callable; otherwise the result is O itself.
[[nodiscard]] bool CallMethodIfCallable(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                        JS::Value* aResult);

// ToBoolean of a string, BigInt or object (the other values are the callers' fast paths).
bool ConvertValueToBooleanSlow(const JS::Value& aValue);
// ToBoolean of any value.
inline bool ConvertValueToBoolean(const JS::Value& aValue) {
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}
// The first argument as an object: no argument reports the missing argument, another value
// "{0} is not an object" with the value's text.
[[nodiscard]] bool RequireObjectFirstArgument(JSContext* aCx, const JS::Value* aArgs,
                                              unsigned aArgc, const char* aFunctionName,
                                              JSObject** aObject);

// ToNumber of any value.
[[nodiscard]] bool ConvertValueToNumber(JSContext* aCx, const JS::Value& aValue, double* aOut);
// ToNumeric in place: Numbers and BigInts stay (also as an object's primitive), everything else
// becomes a normalised Number.
[[nodiscard]] bool ConvertValueToNumeric(JSContext* aCx, JS::Value* aValue);
// The string grammar over a string (ropes flattened).
[[nodiscard]] bool ConvertStringToNumber(JSContext* aCx, JSString* aString, double* aOut);
// A double as a normalised Number value: int32 when integral in range and not -0, canonical NaN.
JS::Value NumberValue(double aValue);

// ToString of a primitive or object, as a string (atoms for numbers and the constant names).
JSString* ConvertValueToString(JSContext* aCx, const JS::Value& aValue);
// The atom of a number's text.
JSAtom* NumberToAtom(JSContext* aCx, double aValue);

// ToString then atomization; objects go through ToPrimitive with the string hint first.
JSAtom* ValueToAtom(JSContext* aCx, const JS::Value& aValue);
// A primitive other than a symbol to a key (symbols report; objects stop the process).
[[nodiscard]] bool ConvertValueToPropertyKey(JSContext* aCx, const JS::Value& aValue,
                                             PropertyKey* aKey);
// The same without ever leaving an exception: false sends the caller to its slow path.
[[nodiscard]] bool TryConvertValueToPropertyKey(JSContext* aCx, const JS::Value& aValue,
                                                PropertyKey* aKey);
// The object case of ToPropertyKey.
[[nodiscard]] bool ObjectToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey);
// ToPropertyKey of any value: non-negative int32s and symbols directly.
[[nodiscard]] bool ToPropertyKey(JSContext* aCx, const JS::Value& aValue, PropertyKey* aKey);

// An atom to its key: index atoms up to 2^31 - 1 become integer keys.
PropertyKey AtomToPropertyKey(JSAtom* aAtom);
// A 32-bit index to its key: the integer key below 2^31, else the atom of its digits.
[[nodiscard]] bool IndexToKey(JSContext* aCx, uint32_t aIndex, PropertyKey* aKey);

// ToObject: undefined and null report "{0} has no properties" / "can't convert ... to object".
JSObject* ConvertValueToObject(JSContext* aCx, const JS::Value& aValue);
// ToObject for a property access: nullish values report "can't access property {0} of {1}".
JSObject* ToObjectForPropertyAccess(JSContext* aCx, const JS::Value& aValue, PropertyKey aKey);
// The same with the key given as a value (converted first; an object key gets the plain
// nullish report).
JSObject* ToObjectForPropertyAccessWithKeyValue(JSContext* aCx, const JS::Value& aValue,
                                                const JS::Value& aKeyValue);
// The wrapper object of a number, boolean, string, symbol or BigInt.
JSObject* WrapPrimitiveInObject(JSContext* aCx, const JS::Value& aValue);
// The primitive inside a wrapper object; undefined for other classes.
[[nodiscard]] bool UnboxWrapperObject(JSContext* aCx, JSObject* aObject, JS::Value* aValue);
uint32_t ProtoKeyOfPrimitive(const JS::Value& aValue);
// "number", "string", ..., or the class name of an object.
const char* DescribeValueType(const JS::Value& aValue);

// The text a message shows for a value (NUL-terminated UTF-8): its string form, or the class name
// of an object; false after reporting.
[[nodiscard]] bool ValueMessageText(JSContext* aCx, const JS::Value& aValue,
                                    EngineVector<char, 64>* aOut);
// Error reports naming a value: the value's string form (no frame shows a source expression).
void ReportValueError(JSContext* aCx, unsigned aErrorNumber, const JS::Value& aValue);
void ReportNotObject(JSContext* aCx, const JS::Value& aValue);
// "{0} argument of {1} must be an object, got {2}" with the value's informal description.
void ReportNotObjectArg(JSContext* aCx, const char* aPosition, const char* aFunction,
                        const JS::Value& aValue);
// The message with {0} the key as quoted text and {1} the extra argument; always false.
bool ReportErrorWithKeyName(JSContext* aCx, PropertyKey aKey, unsigned aErrorNumber,
                            const char* aExtra);
// The key as the text a message shows: names bare, strings of other keys quoted, symbols as
// Symbol(description); false after reporting out of memory.
[[nodiscard]] bool KeyToMessageText(JSContext* aCx, PropertyKey aKey, EngineVector<char, 64>* aOut);

}  // namespace js

#endif  // JS_SRC_VM_CONVERSIONS_H_
