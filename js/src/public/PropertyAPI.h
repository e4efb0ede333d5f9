// The embedding's property interface: flat functions through which the DOM bindings and the
// script bridge define, read, write, test, delete and list the properties of script objects by
// key, 8-bit name, UTF-16 name or index, and define whole tables of properties and functions.
//
// Every function takes the context first and works in its current realm; true (or an object)
// means success, false (or null) that an exception is pending. A null object is refused with
// "null is not a non-null object".
#ifndef JS_SRC_PUBLIC_PROPERTYAPI_H_
#define JS_SRC_PUBLIC_PROPERTYAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace JS {

using PropertyKey = js::PropertyKey;
using PropertyDescriptor = js::PropertyDescriptor;
using PropertyOpResult = js::ObjectOpResult;

// Attribute bits.
constexpr unsigned kPropEnumerate = 0x01;
constexpr unsigned kPropReadOnly = 0x02;
constexpr unsigned kPropPermanent = 0x04;
constexpr unsigned kPropResolving = 0x08;
constexpr unsigned kFunConstructor = 0x400;

struct NativeAccessor {
  js::Native native;
  const js::NativeJitInfo* jitInfo;
};

// Property tables. A name is a NUL-terminated name, or 1 to 15 for the well-known symbol
// (value - 1). Arrays end with a null name.
struct PropertySpec {
  enum Kind : uint8_t { SelfHostedAccessor = 1, NativeAccessorKind = 2, Constant = 0 };
  enum ValueType : uint8_t { StringValue = 0, Int32Value = 1, DoubleValue = 2 };
  struct SelfHostedPair {
    const void* unused;
    const char* name;
  };
  const char* name;
  uint8_t attributes;
  uint8_t kind;
  union {
    struct {
      NativeAccessor getter;
      NativeAccessor setter;
    } native;
    struct {
      SelfHostedPair getter;
      SelfHostedPair setter;
    } selfHosted;
    struct {
      uint8_t type;
      union {
        const char* string;
        int32_t int32;
        double number;
      };
    } constant;
  } u;
};

struct FunctionSpec {
  const char* name;
  js::Native native;
  const js::NativeJitInfo* jitInfo;
  uint16_t argCount;
  uint16_t attributes;
  const char* selfHostedName;
};

// A name as a property-spec name of a well-known symbol.
inline const char* WellKnownSymbolName(uint32_t aCode) {
  return reinterpret_cast<const char*>(uintptr_t(aCode + 1));
}

// ---- Definitions ----
bool DefinePropertyByIdWithDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      const PropertyDescriptor& aDesc, PropertyOpResult* aResult);
bool DefinePropertyByIdWithDescriptorOrThrow(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                             const PropertyDescriptor& aDesc);
bool DefinePropertyByIdWithValue(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                 const Value& aValue, unsigned aAttrs);
bool DefinePropertyByIdWithObject(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSObject* aValue, unsigned aAttrs);
bool DefinePropertyByIdWithString(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSString* aValue, unsigned aAttrs);
bool DefinePropertyByIdWithUint32(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  uint32_t aValue, unsigned aAttrs);
bool DefineAccessorByIdWithNativeInfo(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                      const NativeAccessor& aGetter, const NativeAccessor& aSetter,
                                      unsigned aAttrs);
bool DefineAccessorByIdWithNatives(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                   js::Native aGetter, js::Native aSetter, unsigned aAttrs);
bool DefineAccessorByIdWithObjects(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                   JSObject* aGetter, JSObject* aSetter, unsigned aAttrs);
bool DefinePropertyByNameWithObject(JSContext* aCx, JSObject* aObject, const char* aName,
                                    JSObject* aValue, unsigned aAttrs);
bool DefinePropertyByNameWithString(JSContext* aCx, JSObject* aObject, const char* aName,
                                    JSString* aValue, unsigned aAttrs);
bool DefinePropertyByNameWithInt32(JSContext* aCx, JSObject* aObject, const char* aName,
                                   int32_t aValue, unsigned aAttrs);
bool DefinePropertyByNameWithUint32(JSContext* aCx, JSObject* aObject, const char* aName,
                                    uint32_t aValue, unsigned aAttrs);
bool DefinePropertyByNameWithDouble(JSContext* aCx, JSObject* aObject, const char* aName,
                                    double aValue, unsigned aAttrs);
bool DefineAccessorByNameWithNatives(JSContext* aCx, JSObject* aObject, const char* aName,
                                     js::Native aGetter, js::Native aSetter, unsigned aAttrs);
bool DefineAccessorByNameWithObjects(JSContext* aCx, JSObject* aObject, const char* aName,
                                     JSObject* aGetter, JSObject* aSetter, unsigned aAttrs);
bool DefinePropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                 size_t aLength, const Value& aValue, unsigned aAttrs);
bool DefinePropertyByTwoByteNameWithObject(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                           size_t aLength, JSObject* aValue, unsigned aAttrs);
bool DefineAccessorByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                 size_t aLength, JSObject* aGetter, JSObject* aSetter,
                                 unsigned aAttrs);
bool DefineElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex, const Value& aValue,
                          unsigned aAttrs);
bool DefineElementByIndexWithObject(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    JSObject* aValue, unsigned aAttrs);
bool DefineElementByIndexWithString(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    JSString* aValue, unsigned aAttrs);
bool DefineElementByIndexWithInt32(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                   int32_t aValue, unsigned aAttrs);
bool DefineElementByIndexWithUint32(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    uint32_t aValue, unsigned aAttrs);
bool DefineElementByIndexWithDouble(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                    double aValue, unsigned aAttrs);

// ---- Compound definitions ----
// A new object (of aClass, or plain) defined under the name.
JSObject* DefineObjectProperty(JSContext* aCx, JSObject* aObject, const char* aName,
                               const js::JSClass* aClass, unsigned aAttrs);
JSObject* DefineFunctionByName(JSContext* aCx, JSObject* aObject, const char* aName,
                               js::Native aNative, unsigned aArgCount, unsigned aAttrs);
JSObject* DefineFunctionById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             js::Native aNative, unsigned aArgCount, unsigned aAttrs);
bool DefinePropertiesFromSpecs(JSContext* aCx, JSObject* aObject, const PropertySpec* aSpecs);
bool DefineFunctionsFromSpecs(JSContext* aCx, JSObject* aObject, const FunctionSpec* aSpecs);

// ---- Queries and updates ----
bool ObjectHasPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound);
bool ObjectHasPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName, bool* aFound);
bool ObjectHasOwnPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound);
// Runs no resolve hook.
bool ObjectAlreadyHasOwnPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                     bool* aFound);
bool GetObjectPropertyWithReceiver(JSContext* aCx, JSObject* aObject, const Value& aReceiver,
                                   PropertyKey aKey, Value* aValue);
bool GetObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey, Value* aValue);
bool GetObjectPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName, Value* aValue);
bool GetObjectPropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                    size_t aLength, Value* aValue);
bool GetObjectElementWithReceiver(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                  JSObject* aReceiver, Value* aValue);
bool GetObjectElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex, Value* aValue);
// A refused assignment (a read-only property) returns true silently.
bool SetObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                           const Value& aValue);
bool SetObjectPropertyByName(JSContext* aCx, JSObject* aObject, const char* aName,
                             const Value& aValue);
bool SetObjectElementByIndex(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                             const Value& aValue);
bool SetObjectElementByIndexWithObject(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                       JSObject* aValue);
bool DeleteObjectPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              PropertyOpResult* aResult);
bool DeleteObjectPropertyByTwoByteName(JSContext* aCx, JSObject* aObject, const char16_t* aName,
                                       size_t aLength, PropertyOpResult* aResult);
// *aFound false: no own property.
bool LookupOwnPropertyDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                 PropertyDescriptor* aDesc, bool* aFound);
bool LookupOwnPropertyDescriptorByName(JSContext* aCx, JSObject* aObject, const char* aName,
                                       PropertyDescriptor* aDesc, bool* aFound);
bool LookupOwnPropertyDescriptorByTwoByteName(JSContext* aCx, JSObject* aObject,
                                              const char16_t* aName, size_t aLength,
                                              PropertyDescriptor* aDesc, bool* aFound);
// The holder is null when no object of the chain has the property.
bool LookupPropertyDescriptor(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              PropertyDescriptor* aDesc, JSObject** aHolder);
// Appends the own enumerable string and index keys; the vector is unchanged on failure.
bool ListOwnEnumerableKeys(JSContext* aCx, JSObject* aObject, js::PropertyKeyVector* aKeys);

// The key of a name or an index, and a double as the value the interface stores.
bool NameToPropertyKey(JSContext* aCx, const char* aName, PropertyKey* aKey);
bool TwoByteNameToPropertyKey(JSContext* aCx, const char16_t* aName, size_t aLength,
                              PropertyKey* aKey);
Value NumberToValue(double aValue);
Value Uint32ToValue(uint32_t aValue);

}  // namespace JS

// The name form of the value definition keeps its historical spelling.
bool JS_DefineProperty(JSContext* aCx, JSObject* aObject, const char* aName,
                       const JS::Value& aValue, unsigned aAttrs);

#endif  // JS_SRC_PUBLIC_PROPERTYAPI_H_
