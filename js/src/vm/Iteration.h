// Native iteration of any value, the iterator result objects, the small iteration operations
// the embedding calls, and the checks that let an array, Map or Set skip the iteration
// protocol while the realm's fuses hold.
#ifndef JS_SRC_VM_ITERATION_H_
#define JS_SRC_VM_ITERATION_H_

#include <stdint.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace JS {

// Walks a value with the iteration protocol. Arrays that still iterate with the built-in array
// iterator are read by index without an iterator object and without running script. Build it on
// the stack and keep it for the whole iteration; after a failure it may only be closed or
// destroyed.
class ValueIteratorRecord {
 public:
  // Mode of Init: an undefined Symbol.iterator method leaves the iterator null.
  static constexpr int kAllowUndefinedMethod = 1;
  static constexpr uint64_t kGenericIndex = ~uint64_t(0);

  explicit ValueIteratorRecord(JSContext* aCx);
  ValueIteratorRecord(const ValueIteratorRecord&) = delete;
  ValueIteratorRecord& operator=(const ValueIteratorRecord&) = delete;

  [[nodiscard]] bool Init(const Value& aValue, int aMode = 0);
  [[nodiscard]] bool Next(Value* aValue, bool* aDone);
  // Closes the iterator when an exception is pending, keeping that exception.
  void CloseAfterThrow();

  JSObject* iterator() { return mIterator.get(); }
  const Value& nextMethod() { return mNextMethod.get(); }
  uint64_t index() const { return mIndex; }
  bool usesArrayFastPath() const { return mIndex != kGenericIndex; }

 private:
  [[nodiscard]] bool NextArrayElement(Value* aValue, bool* aDone);

  JSContext* mCx;
  js::Rooted<JSObject*> mIterator;
  js::Rooted<Value> mNextMethod;
  uint64_t mIndex = kGenericIndex;
};

}  // namespace JS

namespace js {

class NativeObject;
struct JSClass;

// A {value, done} object with the global's result template shape; null after reporting.
JSObject* CreateIterResultObject(JSContext* aCx, const JS::Value& aValue, bool aDone);

// The accessor "constructor" of the iterator prototype.
[[nodiscard]] bool DefineIteratorConstructorAccessor(JSContext* aCx, JSObject* aObject);
[[nodiscard]] bool IteratorConstructorGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool IteratorConstructorSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Every value of the iterable, in a new dense array; null after reporting.
NativeObject* IterableToArray(JSContext* aCx, const JS::Value& aValue);

// Steps of the protocol on an iterator result or iterator; false after reporting.
[[nodiscard]] bool GetIteratorResultDone(JSContext* aCx, JSObject* aResult, bool* aDone);
[[nodiscard]] bool GetIteratorResultValue(JSContext* aCx, JSObject* aResult, JS::Value* aValue);
[[nodiscard]] bool GetIteratorProperty(JSContext* aCx, JSObject* aObject, JS::Value* aValue);
// The iterator's "return" method: undefined when it is undefined or null, a not-callable value
// is reported.
[[nodiscard]] bool GetReturnMethod(JSContext* aCx, JSObject* aIterator, JS::Value* aMethod);

// ToBoolean with the common cases inline.
bool IterationToBoolean(const JS::Value& aValue);

// Whether iteration may skip the protocol: the realm's fuses hold and the object still sees the
// built-in iterator of its class.
bool ArrayIteratorPrototypeIntact(JSContext* aCx);
bool IsArrayWithDefaultIterator(JSObject* aObject, JSContext* aCx);
bool IsPackedArrayWithDefaultIterator(JSObject* aObject, JSContext* aCx);
bool IsMapWithDefaultIterator(JSObject* aObject, JSContext* aCx);
bool IsSetWithDefaultIterator(JSObject* aObject, JSContext* aCx);

// Iterator helpers (what map, filter, take, drop, flatMap and Iterator.concat return) and the
// wrappers Iterator.from puts around iterators that do not inherit from Iterator.prototype.
// Their methods are self-hosted and keep their state in the two reserved slots; the prototypes
// are made per global on first use. The instance makers give null after reporting.
extern const JSClass IteratorHelperClass;
extern const JSClass WrapForValidIteratorClass;
NativeObject* NewIteratorHelperObject(JSContext* aCx);
NativeObject* NewWrapForValidIteratorObject(JSContext* aCx);

// The intrinsics behind them: NewIteratorHelper(), NewWrapForValidIterator(), and the guards
// GuardToIteratorHelper(value) and GuardToWrapForValidIterator(value), which give the object
// when it is of that class, else null.
[[nodiscard]] bool IntrinsicNewIteratorHelper(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool IntrinsicNewWrapForValidIterator(JSContext* aCx, unsigned aArgc,
                                                    JS::Value* aVp);
[[nodiscard]] bool IntrinsicGuardToIteratorHelper(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool IntrinsicGuardToWrapForValidIterator(JSContext* aCx, unsigned aArgc,
                                                        JS::Value* aVp);

}  // namespace js

#endif  // JS_SRC_VM_ITERATION_H_
