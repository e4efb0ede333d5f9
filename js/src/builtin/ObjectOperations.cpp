/*
 * Forwards property get, set, delete and has to the native-object protocol, turns property keys
 * and value lists into arrays, and drives script iterators for built-ins. A key array is made in
 * stages: the collected keys become values in a RootedValueVector, and NewArrayFromValues then
 * copies that list into a dense array. IterateValues hands each value to a callback and closes the
 * iterator only when that callback fails. Results come back through out parameters, which callers
 * may read only after a true return.
 */
#include "js/src/builtin/ObjectOperations.h"

#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropMap.h"
#include "js/src/vm/Symbols.h"

namespace js {

// Pushes this vector onto the runtime's list of traceable stack roots by saving the old head in
// mLink and making mLink the new head.
RootedValueVector::RootedValueVector(JSContext* aCx) : mCx(aCx) {
  StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
  mLink = {head, *head, static_cast<TraceableRoot*>(this)};
  *head = &mLink;
}

// Restores the head saved at construction, so these roots must be destroyed in reverse order of
// creation. Destroying an older one first would drop the newer ones from the list while they are
// still in use.
RootedValueVector::~RootedValueVector() { *mLink.head = mLink.previous; }

void RootedValueVector::trace(Tracer* aTrc, const char* aName) {
  // Each element is passed by address so that the tracer can rewrite it in place when its cell
  // moves.
  for (size_t i = 0; i < mValues.Length(); ++i) JS::TraceHeapEdge(aTrc, &mValues[i], aName);
}

bool RootedValueVector::append(const JS::Value& aValue) {
  if (mValues.Append(aValue)) return true;
  mCx->ReportOutOfMemory();
  return false;
}

bool ObjectGet(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aReceiver,
               JS::Value* aValue) {
  // The native getter takes the receiver before the key, unlike this function and unlike the
  // native setter, which takes it last.
  return NativeGetProperty(aCx, aObject->asNative(), aReceiver, aKey, aValue);
}

bool ObjectSet(JSContext* aCx, JSObject* aObject, PropertyKey aKey, const JS::Value& aValue,
               const JS::Value& aReceiver, ObjectOpResult* aResult) {
  return NativeSetProperty(aCx, aObject->asNative(), aKey, aValue, aReceiver, aResult);
}

bool ObjectDelete(JSContext* aCx, JSObject* aObject, PropertyKey aKey, ObjectOpResult* aResult) {
  return NativeDeleteProperty(aCx, aObject->asNative(), aKey, aResult);
}

bool ObjectHas(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  return NativeHasProperty(aCx, aObject->asNative(), aKey, aFound);
}

bool ObjectIsExtensibleNow(JSObject* aObject) { return aObject->nonProxyIsExtensible(); }

bool PropertyKeyToValue(JSContext* aCx, PropertyKey aKey, JS::Value* aValue) {
  if (aKey.isInt()) {
    // Key 12 becomes the string "12". Only this case creates a string, so it is the only one that
    // can fail.
    JSString* text = MakeIndexString(aCx, aKey.toInt());
    if (!text) return false;
    *aValue = JS::StringValue(text);
    return true;
  }
  if (aKey.isSymbol()) {
    *aValue = JS::SymbolValue(aKey.toSymbol());
    return true;
  }
  *aValue = JS::StringValue(aKey.toAtom());
  return true;
}

// The values are read after the prototype lookup and the array allocation, so the caller must keep
// them rooted until this returns, as GetOwnPropertyKeysArray does with its vector.
JSObject* NewArrayFromValues(JSContext* aCx, const JS::Value* aValues, size_t aCount) {
  // Limits the count to 2147483647, which keeps the uint32_t casts below lossless.
  if (aCount > UINT32_MAX / 2) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  NativeObject* global = CurrentGlobal(aCx);
  JSObject* proto = nullptr;
  if (global) {
    proto = GlobalPrototypeSlot(global, kProtoKeyArray);
    // An empty slot may only mean that the prototype has not been created yet. It is created here
    // if Array has a class spec; otherwise the Object prototype is used.
    if (!proto && ClassSpecForProtoKey(kProtoKeyArray)) {
      proto = GetOrCreatePrototype(aCx, global, kProtoKeyArray);
      if (!proto) return nullptr;
    }
    if (!proto) {
      proto = GetOrCreatePrototype(aCx, global, kProtoKeyObject);
      if (!proto) return nullptr;
    }
  }
  NativeObject* array = NewArrayObject(aCx, proto, uint32_t(aCount), uint32_t(aCount));
  if (!array) return nullptr;
  array->setDenseInitializedLength(uint32_t(aCount));
  for (size_t i = 0; i < aCount; ++i) array->initDenseElement(uint32_t(i), aValues[i]);
  return array;
}

bool GetOwnPropertyKeysArray(JSContext* aCx, JSObject* aObject, uint32_t aFlags,
                             JS::Value* aResult) {
  PropertyKeyVector keys;
  if (!CollectPropertyKeys(aCx, aObject, aFlags, &keys)) return false;
  // Integer keys allocate a new string each, so the strings already made must stay rooted while
  // later ones are created.
  RootedValueVector values(aCx);
  for (size_t i = 0; i < keys.Length(); ++i) {
    JS::Value value;
    if (!PropertyKeyToValue(aCx, keys[i], &value) || !values.append(value)) return false;
  }
  JSObject* array = NewArrayFromValues(aCx, values.begin(), values.length());
  if (!array) return false;
  *aResult = JS::ObjectValue(array);
  return true;
}

bool IsOwnPropertyEnumerable(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                             bool* aEnumerable) {
  PropertyDescriptor desc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, aObject, aKey, &desc, &found)) return false;
  *aEnumerable = found && desc.enumerable;
  return true;
}

}  // namespace js

namespace JS {
bool FreezeObject(JSContext* aCx, JSObject* aObject) {
  return js::SetObjectIntegrityLevel(aCx, aObject, js::IntegrityLevel::Frozen);
}
}  // namespace JS

namespace js {

namespace {

bool ToBoolean(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // NaN fails d == d, and both 0 and -0 fail the second test, so all three are false.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

// Converts aThis to an object first, so a primitive such as a string can supply the method.
// Whether the result is callable is left to the caller to check.
bool GetNamedMethod(JSContext* aCx, const JS::Value& aThis, PropertyKey aKey, JS::Value* aOut) {
  JSObject* object = ConvertValueToObject(aCx, aThis);
  if (!object) return false;
  return GetPropertyOfObject(aCx, object, aKey, aOut);
}

// IteratorClose after a throw completion: the return method's own result and errors are ignored,
// the original exception stays.
void CloseIteratorAfterThrow(JSContext* aCx, const JS::Value& aIterator) {
  JS::Value exception;
  // With no exception value to save, the iterator is left unclosed.
  if (!aCx->GetPendingException(&exception)) return;
  Rooted<JS::Value> saved(aCx->runtime(), RootKind::Value, exception);
  // The pending exception is cleared before script runs, then put back at the end, after anything
  // the return method threw has been discarded.
  aCx->ClearExceptionIfThrowing();
  JS::Value method;
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::return_]);
  if (GetNamedMethod(aCx, aIterator, key, &method) && IsCallable(method)) {
    JS::Value ignored;
    (void)CallObject(aCx, method.ToObjectOrNull(), aIterator, nullptr, 0, &ignored);
  }
  aCx->ClearExceptionIfThrowing();
  aCx->SetPendingExceptionAndStack(saved.get(), nullptr);
}

}  // namespace

bool IterateValues(JSContext* aCx, const JS::Value& aIterable, IterateStep aStep, void* aData) {
  JSRuntime* rt = aCx->runtime();
  Rooted<JS::Value> iterable(rt, RootKind::Value, aIterable);
  PropertyKey iteratorKey =
      PropertyKey::Symbol(rt->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  JS::Value method;
  if (!GetNamedMethod(aCx, iterable.get(), iteratorKey, &method)) return false;
  if (!IsCallable(method)) {
    ReportValueError(aCx, JSMSG_NOT_ITERABLE, iterable.get());
    return false;
  }
  JS::Value iteratorValue;
  if (!CallObject(aCx, method.ToObjectOrNull(), iterable.get(), nullptr, 0, &iteratorValue)) {
    return false;
  }
  if (!iteratorValue.IsObject()) {
    ReportNotObject(aCx, iteratorValue);
    return false;
  }
  Rooted<JS::Value> iterator(rt, RootKind::Value, iteratorValue);
  JS::Value next;
  // The next method is read once, before the loop, so replacing it on the iterator during
  // iteration has no effect.
  PropertyKey nextKey = PropertyKey::NonIntAtom(rt->commonNames[cn::next]);
  if (!GetPropertyOfObject(aCx, iterator.get().ToObjectOrNull(), nextKey, &next)) return false;
  Rooted<JS::Value> nextMethod(rt, RootKind::Value, next);
  PropertyKey doneKey = PropertyKey::NonIntAtom(rt->commonNames[cn::done]);
  PropertyKey valueKey = PropertyKey::NonIntAtom(rt->commonNames[cn::value]);
  for (;;) {
    // A next that is not callable is reported at the first step, not when it is fetched.
    if (!IsCallable(nextMethod.get())) {
      ReportValueError(aCx, JSMSG_NOT_FUNCTION, nextMethod.get());
      return false;
    }
    JS::Value resultValue;
    if (!CallObject(aCx, nextMethod.get().ToObjectOrNull(), iterator.get(), nullptr, 0,
                    &resultValue)) {
      // Failures in next itself, or in reading done or value, return without closing the iterator.
      return false;
    }
    if (!resultValue.IsObject()) {
      ReportNotObject(aCx, resultValue);
      return false;
    }
    Rooted<JS::Value> result(rt, RootKind::Value, resultValue);
    JS::Value done;
    if (!GetPropertyOfObject(aCx, result.get().ToObjectOrNull(), doneKey, &done)) return false;
    // The value of a finished result is never read. For an array holding 7 and 8, next runs three
    // times and aStep twice.
    if (ToBoolean(done)) return true;
    JS::Value value;
    if (!GetPropertyOfObject(aCx, result.get().ToObjectOrNull(), valueKey, &value)) return false;
    // The value is a plain local that is not rooted here, so a step that needs it after allocating
    // or running script must root it itself.
    if (!aStep(aCx, value, aData)) {
      CloseIteratorAfterThrow(aCx, iterator.get());
      return false;
    }
  }
}

}  // namespace js
