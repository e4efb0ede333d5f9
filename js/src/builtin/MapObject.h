// Map and Set: the collection objects over the ordered hash table, their constructors and
// prototypes, their iterator objects (which stay valid while the collection changes), the Set
// algebra, and the functions through which embedding code uses a Map or Set without script.
//
// Keys are stored normalised: strings as atoms, a number equal to an int32 as that int32 (so -0 is
// 0), every NaN as one bit pattern. Two BigInt keys of equal value are one key.
#ifndef JS_SRC_BUILTIN_MAPOBJECT_H_
#define JS_SRC_BUILTIN_MAPOBJECT_H_

#include <stdint.h>

#include "js/src/builtin/OrderedHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Value.h"

namespace js {

// The table operations over normalised key values.
struct HashableValueOps {
  static uint32_t Hash(const JS::Value& aKey, const OrderedHashKeys& aKeys);
  static bool Match(const JS::Value& aA, const JS::Value& aB);
  static bool IsRemoved(const JS::Value& aKey);
  static JS::Value RemovedKey();
  template <class Entry>
  static void ClearValue(Entry& aEntry) {
    if constexpr (requires { aEntry.value; }) aEntry.value = JS::UndefinedValue();
  }
};

using MapEntry = OrderedMapEntry<JS::Value, JS::Value>;
using SetEntry = OrderedSetEntry<JS::Value>;
using MapTable = OrderedHashTable<MapEntry, HashableValueOps>;
using SetTable = OrderedHashTable<SetEntry, HashableValueOps>;

extern const JSClass MapObjectClass;
extern const JSClass SetObjectClass;
extern const JSClass MapIteratorClass;
extern const JSClass SetIteratorClass;
extern const StandardClassSpec kMapClassSpec;
extern const StandardClassSpec kSetClassSpec;

// The key as the table stores it; false after reporting (a string that could not be atomized).
[[nodiscard]] bool NormalizeHashableValue(JSContext* aCx, const JS::Value& aValue, JS::Value* aKey);

// The table of a Map or Set object (null before the first insertion is impossible: the table is
// made with the object).
MapTable* MapObjectTable(JSObject* aMap);
SetTable* SetObjectTable(JSObject* aSet);
bool IsMapObject(const JSObject* aObject);
bool IsSetObject(const JSObject* aObject);

// Iteration kinds of the iterator objects.
enum class TableIterationKind : int32_t { Keys = 0, Values = 1, Entries = 2 };
// A new Map or Set iterator over aTable; null after reporting.
JSObject* CreateMapIterator(JSContext* aCx, JSObject* aMap, TableIterationKind aKind);
JSObject* CreateSetIterator(JSContext* aCx, JSObject* aSet, TableIterationKind aKind);

// Natives of the classes.
[[nodiscard]] bool MapConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SetConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MapProtoSet(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool SetProtoAdd(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

}  // namespace js

namespace JS {

JSObject* CreateMapObject(JSContext* aCx);
uint32_t MapObjectSize(JSContext* aCx, JSObject* aMap);
[[nodiscard]] bool MapObjectGet(JSContext* aCx, JSObject* aMap, const Value& aKey, Value* aValue);
[[nodiscard]] bool MapObjectHas(JSContext* aCx, JSObject* aMap, const Value& aKey, bool* aFound);
[[nodiscard]] bool MapObjectSet(JSContext* aCx, JSObject* aMap, const Value& aKey,
                                const Value& aValue);
[[nodiscard]] bool MapObjectDelete(JSContext* aCx, JSObject* aMap, const Value& aKey,
                                   bool* aRemoved);
bool MapObjectClear(JSContext* aCx, JSObject* aMap);
[[nodiscard]] bool MapObjectKeys(JSContext* aCx, JSObject* aMap, Value* aIterator);
[[nodiscard]] bool MapObjectValues(JSContext* aCx, JSObject* aMap, Value* aIterator);
[[nodiscard]] bool MapObjectEntries(JSContext* aCx, JSObject* aMap, Value* aIterator);
[[nodiscard]] bool MapObjectForEach(JSContext* aCx, JSObject* aMap, const Value& aCallback,
                                    const Value& aThis);
[[nodiscard]] bool MapObjectCollectEntries(JSContext* aCx, JSObject* aMap,
                                           js::EngineVector<Value, 8>* aOut);

JSObject* CreateSetObject(JSContext* aCx);
uint32_t SetObjectSize(JSContext* aCx, JSObject* aSet);
[[nodiscard]] bool SetObjectHas(JSContext* aCx, JSObject* aSet, const Value& aKey, bool* aFound);
[[nodiscard]] bool SetObjectAdd(JSContext* aCx, JSObject* aSet, const Value& aKey);
[[nodiscard]] bool SetObjectDelete(JSContext* aCx, JSObject* aSet, const Value& aKey,
                                   bool* aRemoved);
bool SetObjectClear(JSContext* aCx, JSObject* aSet);
[[nodiscard]] bool SetObjectKeys(JSContext* aCx, JSObject* aSet, Value* aIterator);
[[nodiscard]] bool SetObjectValues(JSContext* aCx, JSObject* aSet, Value* aIterator);
[[nodiscard]] bool SetObjectEntries(JSContext* aCx, JSObject* aSet, Value* aIterator);
[[nodiscard]] bool SetObjectForEach(JSContext* aCx, JSObject* aSet, const Value& aCallback,
                                    const Value& aThis);
[[nodiscard]] bool SetObjectCollectKeys(JSContext* aCx, JSObject* aSet,
                                        js::EngineVector<Value, 8>* aOut);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_MAPOBJECT_H_
