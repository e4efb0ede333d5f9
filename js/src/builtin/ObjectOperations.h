// The object operations the Object, Reflect and collection built-ins share: the essential internal
// methods on any object, key-to-value conversion, key arrays, and result arrays made from value
// lists. Every object is native so far, so the internal methods go to the native protocol.
#ifndef JS_SRC_BUILTIN_OBJECTOPERATIONS_H_
#define JS_SRC_BUILTIN_OBJECTOPERATIONS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

// A list of values on the stack that the collector traces (and updates when cells move).
class RootedValueVector : public TraceableRoot {
 public:
  explicit RootedValueVector(JSContext* aCx);
  ~RootedValueVector() override;
  RootedValueVector(const RootedValueVector&) = delete;
  RootedValueVector& operator=(const RootedValueVector&) = delete;
  void trace(Tracer* aTrc, const char* aName) override;
  // False after reporting out of memory.
  [[nodiscard]] bool append(const JS::Value& aValue);
  size_t length() const { return mValues.Length(); }
  JS::Value& operator[](size_t aIndex) { return mValues[aIndex]; }
  const JS::Value* begin() const { return mValues.begin(); }
  void clear() { mValues.Clear(); }
  void popBack() { mValues.PopBack(); }

 private:
  JSContext* mCx;
  StackRoot mLink;
  EngineVector<JS::Value, 8> mValues;
};

[[nodiscard]] bool ObjectGet(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             const JS::Value& aReceiver, JS::Value* aValue);
[[nodiscard]] bool ObjectSet(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             const JS::Value& aValue, const JS::Value& aReceiver,
                             ObjectOpResult* aResult);
[[nodiscard]] bool ObjectDelete(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                ObjectOpResult* aResult);
[[nodiscard]] bool ObjectHas(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound);
bool ObjectIsExtensibleNow(JSObject* aObject);

// An integer key becomes its decimal string, an atom its string, a symbol its symbol.
[[nodiscard]] bool PropertyKeyToValue(JSContext* aCx, PropertyKey aKey, JS::Value* aValue);
// A new dense array of the current realm holding aValues in order; null after reporting. Its
// prototype is the realm's Array.prototype once the Array class exists, else Object.prototype.
JSObject* NewArrayFromValues(JSContext* aCx, const JS::Value* aValues, size_t aCount);
// The keys the collection flags select, as a new array of key values.
[[nodiscard]] bool GetOwnPropertyKeysArray(JSContext* aCx, JSObject* aObject, uint32_t aFlags,
                                           JS::Value* aResult);
// Whether aKey names an own enumerable property of aObject.
[[nodiscard]] bool IsOwnPropertyEnumerable(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                           bool* aEnumerable);

// Runs the iteration protocol over aIterable (GetIterator with Symbol.iterator, then next until
// done), calling aStep with each value; a failing step closes the iterator (its return method)
// and the step's exception stays pending.
using IterateStep = bool (*)(JSContext* aCx, const JS::Value& aValue, void* aData);
[[nodiscard]] bool IterateValues(JSContext* aCx, const JS::Value& aIterable, IterateStep aStep,
                                 void* aData);

}  // namespace js

namespace JS {
// Freezes aObject (SetIntegrityLevel frozen); false with an exception pending.
[[nodiscard]] bool FreezeObject(JSContext* aCx, JSObject* aObject);
}  // namespace JS

#endif  // JS_SRC_BUILTIN_OBJECTOPERATIONS_H_
