// The Array class: the element operations the Array natives and JSON share (length reading and
// writing, element reads, writes and definitions by 64-bit index, the indexed-property tests of
// the dense fast paths), the allocators, the public array interface, the constructor, the
// statics and the Array.prototype natives.
#ifndef JS_SRC_BUILTIN_ARRAY_H_
#define JS_SRC_BUILTIN_ARRAY_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace js {

struct StandardClassSpec;
class Tracer;

// Stack-rooted value storage that grows as needed.
class RootedValueBuffer final : public TraceableRoot {
 public:
  explicit RootedValueBuffer(JSContext* aCx);
  ~RootedValueBuffer() override;
  RootedValueBuffer(const RootedValueBuffer&) = delete;
  RootedValueBuffer& operator=(const RootedValueBuffer&) = delete;
  void trace(Tracer* aTrc, const char* aName) override;
  EngineVector<JS::Value, 8> values;

 private:
  StackRoot mLink;
};

// ---- Indexed-property tests ----
bool MightHaveNonDenseIndexedOwnProperties(JSObject* aObject);
bool PrototypeChainMightHaveIndexedProperties(NativeObject* aObject);
bool MightHaveNonDenseIndexedProperties(JSObject* aObject);
// Switches the dense fast paths of the Array natives off (tests compare them with the generic
// paths).
void SetArrayDenseFastPathsForTesting(bool aEnabled);
// A packed Array: initialized length equal to length and no holes.
bool IsPackedArray(JSObject* aObject);
// The first aLength elements' toLocaleString texts joined by ","; "" for an object already
// being joined.
JSString* JoinElementsForLocale(JSContext* aCx, JSObject* aObj, uint64_t aLength);

// ---- Canonical indices and lengths ----
bool StringToArrayIndex(JSString* aString, uint32_t* aIndex);
bool CharsToArrayIndex(const char16_t* aChars, size_t aLength, uint32_t* aIndex);
[[nodiscard]] bool ValueToLength(JSContext* aCx, const JS::Value& aValue, uint64_t* aLength);
[[nodiscard]] bool GetObjectLength(JSContext* aCx, JSObject* aObject, uint64_t* aLength);
[[nodiscard]] bool StoreObjectLength(JSContext* aCx, JSObject* aObject, uint64_t aLength);
[[nodiscard]] bool StoreObjectLength32(JSContext* aCx, JSObject* aObject, uint32_t aLength);
[[nodiscard]] bool SetArrayLengthValue(JSContext* aCx, NativeObject* aArray,
                                       const JS::Value& aValue);

// ---- Elements by 64-bit index ----
[[nodiscard]] bool IndexToPropertyKey64(JSContext* aCx, uint64_t aIndex, PropertyKey* aKey);
[[nodiscard]] bool GetElementOrHoleWithReceiver(JSContext* aCx, JSObject* aObject,
                                                JSObject* aReceiver, uint64_t aIndex,
                                                bool* aHole, JS::Value* aValue);
[[nodiscard]] bool GetElementOrHole(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                                    bool* aHole, JS::Value* aValue);
[[nodiscard]] bool GetElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                                       JS::Value* aValue);
[[nodiscard]] bool HasElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                                       bool* aFound);
// [[Set]] with the object as receiver; a refused set is a thrown TypeError.
[[nodiscard]] bool SetElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                                       const JS::Value& aValue);
// CreateDataPropertyOrThrow of an element.
[[nodiscard]] bool DefineElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex,
                                          const JS::Value& aValue);
// DeletePropertyOrThrow of an element.
[[nodiscard]] bool DeleteElementAtIndex64(JSContext* aCx, JSObject* aObject, uint64_t aIndex);
// Elements [0, aCount) as values (holes read through the chain).
[[nodiscard]] bool CopyElementsToValues(JSContext* aCx, JSObject* aObject, uint32_t aCount,
                                        JS::Value* aValues);
// Appends one element at the length of a new Array.
[[nodiscard]] bool ArrayAppendDenseElement(JSContext* aCx, NativeObject* aArray,
                                           const JS::Value& aValue);

// ---- Allocation ----
NativeObject* NewDenseEmptyArray(JSContext* aCx, JSObject* aProto = nullptr);
// An Array of aLength with no elements; capacity reserved up to 65,533.
NativeObject* NewArrayPartlyAllocatedWithProto(JSContext* aCx, uint32_t aLength, JSObject* aProto);
// A packed Array holding copies of the values.
NativeObject* NewArrayCopyingValuesWithProto(JSContext* aCx, uint32_t aCount,
                                             const JS::Value* aValues, JSObject* aProto);
NativeObject* NewArrayCopyingValues(JSContext* aCx, uint32_t aCount, const JS::Value* aValues);
NativeObject* NewArrayCopyingStrings(JSContext* aCx, uint32_t aCount, JSString* const* aStrings);
// The realm's Array.prototype; null after reporting.
JSObject* ArrayPrototypeOfRealm(JSContext* aCx);

// ---- Arrays and species ----
bool IsArrayObject(const JSObject* aObject);
bool IsArrayConstructor(const JS::Value& aValue);
// ArraySpeciesCreate.
JSObject* CreateArraySpecies(JSContext* aCx, JSObject* aSource, uint64_t aLength);
// Construct(aConstructor, args) with new.target the constructor.
[[nodiscard]] bool ConstructWithArgs(JSContext* aCx, JSObject* aConstructor, const JS::Value* aArgs,
                                     uint32_t aArgc, JS::Value* aResult);

// ---- Natives ----
bool ArrayConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ArrayPrototypeSort(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
bool ArrayPrototypeToSorted(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The array source text (toSource).
JSString* ArrayToSource(JSContext* aCx, JSObject* aObject);
// Sorts aValues in place with the comparator (undefined: the default order); false after
// reporting. Undefined values must have been removed by the caller.
[[nodiscard]] bool SortValues(JSContext* aCx, RootedValueBuffer& aValues,
                              const JS::Value& aComparator);
// The order of the default sort over two int32s: their decimal texts compared as strings.
int CompareInt32Lexicographic(int32_t aA, int32_t aB);

extern const StandardClassSpec kArrayClassSpec;

}  // namespace js

namespace JS {
JSObject* NewArrayObjectWithLength(JSContext* aCx, size_t aLength);
JSObject* NewArrayObjectFromValues(JSContext* aCx, const Value* aValues, size_t aCount);
[[nodiscard]] bool ObjectIsArray(JSContext* aCx, JSObject* aObject, bool* aIsArray);
[[nodiscard]] bool ValueIsArray(JSContext* aCx, const Value& aValue, bool* aIsArray);
[[nodiscard]] bool GetArrayLengthUint32(JSContext* aCx, JSObject* aObject, uint32_t* aLength);
[[nodiscard]] bool SetArrayLengthUint32(JSContext* aCx, JSObject* aObject, uint32_t aLength);
enum class IsArrayAnswer : uint8_t { Array = 0, NotArray = 1, RevokedProxy = 2 };
[[nodiscard]] bool IsArrayWithAnswer(JSContext* aCx, JSObject* aObject, IsArrayAnswer* aAnswer);
[[nodiscard]] bool IsArrayOrReportRevoked(JSContext* aCx, JSObject* aObject, bool* aIsArray);
}  // namespace JS

#endif  // JS_SRC_BUILTIN_ARRAY_H_
