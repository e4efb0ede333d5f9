/*
 * Runs JavaScript's iteration protocol for native code and builds the objects behind iterator
 * helpers and wrapped iterators. Iteration goes through a record: Init picks either an indexed
 * walk over an unmodified array or the general protocol of calling Symbol.iterator and keeping
 * "next", Next then delivers one value per call, and CloseAfterThrow is for a caller abandoning
 * the loop with an exception pending. The fast-path predicates rest on per-realm fuse words and on
 * the object still having its built-in prototype. Result objects share a template cached on the
 * global, and helper prototypes are built on first use and kept in the global's table. Most steps
 * may run script or allocate, so values needed afterwards are held in roots.
 */
#include "js/src/vm/Iteration.h"

#include <string.h>

#include <string>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/ArrayIteratorObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GeneratorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/ValueDecompile.h"

namespace js {

namespace {

PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(aCx->runtime()->commonNames[aIndex]);
}
PropertyKey IteratorSymbolKey(JSContext* aCx) {
  return PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
}

// Whether the object has an own property keyed by Symbol.iterator. An answer that would need a
// resolve hook counts as having one, which only costs the fast path.
bool HasOwnIteratorProperty(JSContext* aCx, NativeObject* aObject) {
  PropertyResult found;
  if (!NativeLookupOwnPropertyPure(aCx, aObject, IteratorSymbolKey(aCx), &found)) return true;
  return found.found();
}

// Zero is the intact state; any other word makes the predicates below answer false.
bool FuseIntact(uint32_t aWord) { return aWord == 0; }

Realm* RealmOf(JSObject* aObject) { return JS::GetObjectRealmOrNull(aObject); }

// Compares with the prototype recorded in the object's own realm, not the running one, so an array
// from another global can still pass. A missing realm or global, or a prototype slot that is still
// empty, answers false.
bool HasBuiltinPrototype(JSObject* aObject, uint32_t aKey) {
  Realm* realm = RealmOf(aObject);
  if (!realm || !realm->global) return false;
  JSObject* proto = GlobalPrototypeSlot(realm->global, aKey);
  return proto && aObject->staticPrototype() == proto;
}

// Closes aIterator for a throw completion: "return" is called when present, and whatever it
// does (throwing included) is dropped.
void CloseIteratorAfterThrow(JSContext* aCx, JSObject* aIterator) {
  // A "return" that is present but not callable is skipped silently here, whereas GetReturnMethod
  // reports it.
  JS::Value method;
  if (GetPropertyOfObject(aCx, aIterator, NameKey(aCx, cn::return_), &method) &&
      !method.IsNullOrUndefined() && IsCallable(method)) {
    JS::Value ignored;
    (void)CallObject(aCx, method.ToObjectOrNull(), JS::ObjectValue(aIterator), nullptr, 0,
                     &ignored);  // a throw completion keeps its own exception
  }
  // Covers a throwing getter for "return" as well as a throwing call. CloseAfterThrow puts the
  // original exception back once this returns.
  aCx->ClearExceptionIfThrowing();
}

}  // namespace

// Answers the cheap cases by tag and leaves the rest, strings among them, to the slow conversion.
// No case here runs script or fails, so callers need no error path.
bool IterationToBoolean(const JS::Value& aValue) {
  if (aValue.IsInt32()) return aValue.ToInt32() != 0;
  if (aValue.IsBoolean()) return aValue.ToBoolean();
  if (aValue.IsNullOrUndefined()) return false;
  if (aValue.IsDouble()) {
    double d = aValue.ToDouble();
    // The self-comparison is false only for NaN, so NaN, 0.0 and -0.0 all give false while 0.5
    // gives true.
    return d == d && d != 0;
  }
  if (aValue.IsSymbol()) return true;
  return ConvertValueToBooleanSlow(aValue);
}

// ---- Result objects ----

JSObject* GetOrCreateIterResultTemplate(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) return nullptr;
  // The template is built once per global; later calls return here without allocating.
  if (JSObject* cached = GlobalIterResultTemplate(global)) return cached;
  Rooted<JS::Value> globalRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(global));
  NativeObject* object = NewPlainObjectInRealm(aCx);
  if (!object) return nullptr;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  // The order matters: "value" first and "done" second fixes them as slots 0 and 1, which
  // CreateIterResultObject writes by number. A failure returns before anything is cached, so the
  // next call starts over.
  if (!DefineDataPropertyById(aCx, object, NameKey(aCx, cn::value), JS::UndefinedValue(),
                              AttrEnumerate) ||
      !DefineDataPropertyById(aCx, object, NameKey(aCx, cn::done), JS::UndefinedValue(),
                              AttrEnumerate)) {
    return nullptr;
  }
  // The definitions may allocate and so collect; the object is read back from its root rather than
  // taken from the local.
  object = root.get().ToObjectOrNull()->asNative();
  SetGlobalIterResultTemplate(globalRoot.get().ToObjectOrNull()->asNative(), object);
  return object;
}

// Allocates with the template's shape and fills the slots directly, which avoids two property
// definitions per step. For 7 and false the result is {value: 7, done: false}. The value is rooted
// first because both the template and the result may allocate.
JSObject* CreateIterResultObject(JSContext* aCx, const JS::Value& aValue, bool aDone) {
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, aValue);
  JSObject* templateObject = GetOrCreateIterResultTemplate(aCx);
  if (!templateObject) return nullptr;
  NativeObject* result = NewObjectWithShape(aCx, templateObject->shape());
  if (!result) return nullptr;
  // Slot numbers follow the template's definition order; changing that order means changing these
  // two lines.
  result->setSlot(0, value.get());
  result->setSlot(1, JS::BooleanValue(aDone));
  return result;
}

// ---- Iterator.prototype.constructor ----

bool IteratorConstructorGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  // The receiver is never looked at: the answer is the current global's Iterator constructor,
  // created now if it does not exist yet.
  NativeCall call{aArgc, aVp};
  NativeObject* global = CurrentGlobal(aCx);
  JSObject* constructor = global ? GetOrCreateConstructor(aCx, global, kProtoKeyIterator) : nullptr;
  if (!constructor) return false;
  call.setResult(JS::ObjectValue(constructor));
  return true;
}

// Hands the receiver and the first argument to the shared setter helper, which decides how the
// store is done; on success the accessor call yields undefined.
bool IteratorConstructorSetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!SetWithoutReplacingOnIteratorPrototype(aCx, call.thisv(), NameKey(aCx, cn::constructor),
                                              call.arg(0), "constructor")) {
    return false;
  }
  call.setResult(JS::UndefinedValue());
  return true;
}

bool DefineIteratorConstructorAccessor(JSContext* aCx, JSObject* aObject) {
  Rooted<JS::Value> objectRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  // Both names are 15 characters long, the length passed with each.
  JSAtom* getterName = Atomize(aCx, "get constructor", 15);
  JSAtom* setterName = Atomize(aCx, "set constructor", 15);
  if (!getterName || !setterName) return false;
  NativeObject* getter = NewNativeFunction(aCx, IteratorConstructorGetter, 0, getterName);
  if (!getter) return false;
  // The getter is rooted because creating the setter allocates.
  Rooted<JS::Value> getterRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(getter));
  NativeObject* setter = NewNativeFunction(aCx, IteratorConstructorSetter, 1, setterName);
  if (!setter) return false;
  // Attributes of 0 leave out AttrEnumerate, so the accessor does not show up in enumeration.
  return DefineAccessorFromAttributes(aCx, objectRoot.get().ToObjectOrNull(),
                                      NameKey(aCx, cn::constructor),
                                      getterRoot.get().ToObjectOrNull(), setter, 0);
}

// ---- Operations ----

NativeObject* IterableToArray(JSContext* aCx, const JS::Value& aValue) {
  // Init chooses between the array walk and the general protocol; the loop below is the same for
  // both.
  JS::ValueIteratorRecord record(aCx);
  if (!record.Init(aValue)) return nullptr;
  NativeObject* array =
      NewArrayObject(aCx, GlobalPrototypeSlot(CurrentGlobal(aCx), kProtoKeyArray), 0);
  if (!array) return nullptr;
  Rooted<JS::Value> arrayRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  for (uint32_t index = 0;; ++index) {
    Rooted<JS::Value> value(aCx->runtime(), RootKind::Value);
    bool done = false;
    // When the iterator's own step fails, "return" is not called: the protocol regards an iterator
    // that threw from "next" as finished.
    if (!record.Next(&value.get(), &done)) return nullptr;
    if (done) break;
    // Each value becomes an own element, so holes do not survive: [1,,3] copies to [1, undefined,
    // 3] unless the prototype chain supplies index 1.
    if (!DefineDataElement(aCx, arrayRoot.get().ToObjectOrNull(), index, value.get(),
                           AttrEnumerate)) {
      return nullptr;
    }
  }
  return arrayRoot.get().ToObjectOrNull()->asNative();
}

// A missing "done" reads as undefined and so as false, which means an empty object counts as a
// step that is not finished. *aDone is left alone on failure.
bool GetIteratorResultDone(JSContext* aCx, JSObject* aResult, bool* aDone) {
  JS::Value done;
  if (!GetPropertyOfObject(aCx, aResult, NameKey(aCx, cn::done), &done)) return false;
  *aDone = IterationToBoolean(done);
  return true;
}

// An ordinary property read, so a getter on the result object may run script or throw.
bool GetIteratorResultValue(JSContext* aCx, JSObject* aResult, JS::Value* aValue) {
  return GetPropertyOfObject(aCx, aResult, NameKey(aCx, cn::value), aValue);
}

// Uses the string name "iterator", not the symbol key that IteratorSymbolKey makes.
bool GetIteratorProperty(JSContext* aCx, JSObject* aObject, JS::Value* aValue) {
  return GetPropertyOfObject(aCx, aObject, NameKey(aCx, cn::iterator), aValue);
}

// Folds null into undefined, so a caller has one "no method" value to test. Anything else that is
// not callable is reported as an error, and *aMethod is then not written.
bool GetReturnMethod(JSContext* aCx, JSObject* aIterator, JS::Value* aMethod) {
  JS::Value method;
  if (!GetPropertyOfObject(aCx, aIterator, NameKey(aCx, cn::return_), &method)) return false;
  if (method.IsNullOrUndefined()) {
    *aMethod = JS::UndefinedValue();
    return true;
  }
  if (!IsCallable(method)) {
    ReportValueError(aCx, JSMSG_NOT_FUNCTION, method);
    return false;
  }
  *aMethod = method;
  return true;
}

// ---- Fast-path predicates ----

bool ArrayIteratorPrototypeIntact(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  // With no current global the answer is false, the same as for a broken fuse.
  return global && FuseIntact(GlobalRealm(global)->fuses.optimizeArrayIteratorPrototype);
}

bool IsArrayWithDefaultIterator(JSObject* aObject, JSContext* aCx) {
  if (!IsArrayClass(aObject->getClass())) return false;
  Realm* realm = RealmOf(aObject);
  // The null check also covers the use of realm->global further down.
  if (!realm || !FuseIntact(realm->fuses.optimizeGetIterator)) return false;
  return HasBuiltinPrototype(aObject, kProtoKeyArray) &&
         !HasOwnIteratorProperty(aCx, aObject->asNative()) &&
         ArrayIterationIsBuiltin(aCx, realm->global);
}

// Also demands that each index below the length holds an element. An array of length 5 with 3
// initialized elements fails the length comparison; one with a hole inside its initialized part
// fails the packed flag.
bool IsPackedArrayWithDefaultIterator(JSObject* aObject, JSContext* aCx) {
  if (!IsArrayWithDefaultIterator(aObject, aCx)) return false;
  NativeObject* array = aObject->asNative();
  return array->getDenseInitializedLength() == ArrayLength(array) &&
         array->elementsHeader()->isPacked();
}

namespace {

// Shared test for Map and Set: the caller supplies the class name, the prototype key and, as a
// pointer to member, the fuse to read from the object's own realm.
bool IsCollectionWithDefaultIterator(JSObject* aObject, JSContext* aCx, const char* aClassName,
                                     uint32_t aKey, uint32_t RealmFuses::*aFuse) {
  // The native check must come first, since the own-property lookup below casts the object to a
  // native one.
  if (!aObject->isNative() || strcmp(aObject->getClass()->name, aClassName) != 0) return false;
  Realm* realm = RealmOf(aObject);
  if (!realm || !FuseIntact(realm->fuses.*aFuse)) return false;
  return HasBuiltinPrototype(aObject, aKey) && !HasOwnIteratorProperty(aCx, aObject->asNative());
}

}  // namespace

bool IsMapWithDefaultIterator(JSObject* aObject, JSContext* aCx) {
  return IsCollectionWithDefaultIterator(aObject, aCx, "Map", kProtoKeyMap,
                                         &RealmFuses::optimizeMapObjectIterator);
}

bool IsSetWithDefaultIterator(JSObject* aObject, JSContext* aCx) {
  return IsCollectionWithDefaultIterator(aObject, aCx, "Set", kProtoKeySet,
                                         &RealmFuses::optimizeSetObjectIterator);
}


// ---- Iterator helpers and wrapped iterators ----

namespace {

// Indices of the global's table of lazily made built-in prototypes.
constexpr uint32_t kWrapForValidIteratorProtoIndex = 9;
// An index must be unique in the global's table: it is used both to look the prototype up and to
// store it.
constexpr uint32_t kIteratorHelperProtoIndex = 10;
// One constant sizes the reserved slots, the allocation and the initializing loop, which have to
// agree.
constexpr uint32_t kHelperSlotCount = 2;

// The prototypes carry their instances' class names but none of their slots, so the methods
// refuse them as receivers.
const JSClass WrapForValidIteratorPrototypeClass = {"Wrap For Valid Iterator", 0, nullptr};
const JSClass IteratorHelperPrototypeClass = {"Iterator Helper", 0, nullptr};

// Each entry binds a method name to a self-hosted function by that function's name; the end entry
// terminates the table.
const JS::FunctionSpec kWrapForValidIteratorProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("next", "WrapForValidIteratorNext", 0),
    JS_SELF_HOSTED_FN_SPEC("return", "WrapForValidIteratorReturn", 0),
    JS_FN_SPEC_END,
};

const JS::FunctionSpec kIteratorHelperProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("next", "IteratorHelperNext", 0),
    JS_SELF_HOSTED_FN_SPEC("return", "IteratorHelperReturn", 0),
    JS_FN_SPEC_END,
};

// What tells the two kinds of helper apart, so that one creation path serves both.
struct HelperKind {
  // Position of the kind's prototype in the global's table.
  uint32_t index;
  const JSClass* protoClass;
  // Class given to new objects, and the one the guard intrinsics compare by address.
  const JSClass* instanceClass;
  const JS::FunctionSpec* functions;
  // Whether the prototype gets a Symbol.toStringTag property; only the iterator helper kind has
  // one.
  bool hasTag;
};

const HelperKind kWrapForValidIteratorKind = {kWrapForValidIteratorProtoIndex,
                                              &WrapForValidIteratorPrototypeClass,
                                              &WrapForValidIteratorClass,
                                              kWrapForValidIteratorProtoFunctions, false};
const HelperKind kIteratorHelperKind = {kIteratorHelperProtoIndex, &IteratorHelperPrototypeClass,
                                        &IteratorHelperClass, kIteratorHelperProtoFunctions,
                                        true};

// Callback handed to EnsureBuiltinPrototype, with aArg pointing at the HelperKind. It builds an
// object that inherits from Iterator.prototype, creating that first if needed, then adds the
// methods and the optional tag.
bool InitHelperPrototype(JSContext* aCx, NativeObject* aGlobal, void* aArg) {
  const HelperKind& kind = *static_cast<const HelperKind*>(aArg);
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* iteratorProto = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyIterator);
  if (!iteratorProto) return false;
  NativeObject* proto = CreateBlankPrototypeWithProto(aCx, kind.protoClass, iteratorProto);
  if (!proto) return false;
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  if (!DefineFunctionsFromSpec(aCx, proto, kind.functions)) return false;
  if (kind.hasTag &&
      !DefineToStringTagProperty(aCx, protoRoot.get().ToObjectOrNull(),
                                 aCx->runtime()->commonNames[cn::Iterator_Helper])) {
    return false;
  }
  // Stored last, so a failure in an earlier step never leaves a half-built prototype in the table.
  StoreBuiltinPrototype(global.get().ToObjectOrNull()->asNative(), kind.index,
                        protoRoot.get().ToObjectOrNull());
  return true;
}

NativeObject* NewHelperObject(JSContext* aCx, const HelperKind& aKind) {
  NativeObject* global = CurrentGlobal(aCx);
  if (!global) {
    // Returning null promises a reported error, so this case raises one even though no allocation
    // was tried.
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // The const_cast only satisfies the callback's void* parameter; InitHelperPrototype turns it
  // back into a const reference and does not write to it.
  JSObject* proto = EnsureBuiltinPrototype(aCx, global, aKind.index, InitHelperPrototype,
                                           const_cast<HelperKind*>(&aKind));
  if (!proto) return nullptr;
  NativeObject* object = NativeObject::Create(aCx, aKind.instanceClass, proto,
                                              NativeObject::AllocKindForSlots(kHelperSlotCount));
  if (!object) return nullptr;
  // Both slots get a defined value before the object leaves this function, so no reader meets
  // uninitialized memory.
  for (uint32_t i = 0; i < kHelperSlotCount; ++i) object->initSlot(i, JS::UndefinedValue());
  return object;
}

// Adapts object creation to the native calling convention; the arguments passed by the caller are
// ignored.
bool NewHelperResult(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const HelperKind& aKind) {
  NativeCall call{aArgc, aVp};
  NativeObject* object = NewHelperObject(aCx, aKind);
  if (!object) return false;
  call.setResult(JS::ObjectValue(object));
  return true;
}

// Returns the first argument itself when it is an object of exactly aClass, and null otherwise; a
// mismatch is an answer, not an error. Classes are compared by address, so a helper prototype is
// turned away although its class has the same name as its instances' class.
bool GuardResult(unsigned aArgc, JS::Value* aVp, const JSClass* aClass) {
  NativeCall call{aArgc, aVp};
  const JS::Value& value = call.arg(0);
  bool matches = value.IsObject() && value.ToObjectOrNull()->getClass() == aClass;
  call.setResult(matches ? value : JS::NullValue());
  return true;
}

}  // namespace

// Unlike the prototype classes of the same names, the instance classes reserve the helper slots.
const JSClass IteratorHelperClass = {"Iterator Helper", ClassReservedSlots(kHelperSlotCount),
                                     nullptr};
const JSClass WrapForValidIteratorClass = {"Wrap For Valid Iterator",
                                           ClassReservedSlots(kHelperSlotCount), nullptr};

NativeObject* NewIteratorHelperObject(JSContext* aCx) {
  return NewHelperObject(aCx, kIteratorHelperKind);
}

NativeObject* NewWrapForValidIteratorObject(JSContext* aCx) {
  return NewHelperObject(aCx, kWrapForValidIteratorKind);
}

bool IntrinsicNewIteratorHelper(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return NewHelperResult(aCx, aArgc, aVp, kIteratorHelperKind);
}

bool IntrinsicNewWrapForValidIterator(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return NewHelperResult(aCx, aArgc, aVp, kWrapForValidIteratorKind);
}

// The context goes unused because the check cannot fail or report.
bool IntrinsicGuardToIteratorHelper(JSContext*, unsigned aArgc, JS::Value* aVp) {
  return GuardResult(aArgc, aVp, &IteratorHelperClass);
}

bool IntrinsicGuardToWrapForValidIterator(JSContext*, unsigned aArgc, JS::Value* aVp) {
  return GuardResult(aArgc, aVp, &WrapForValidIteratorClass);
}

}  // namespace js

namespace JS {

// The iterator and its "next" are kept in roots because they must outlive the script that runs
// between steps. The null iterator set here is also what CloseAfterThrow takes to mean there is
// nothing to close.
ValueIteratorRecord::ValueIteratorRecord(JSContext* aCx)
    : mCx(aCx),
      mIterator(aCx->runtime(), js::RootKind::Object, nullptr),
      mNextMethod(aCx->runtime(), js::RootKind::Value, UndefinedValue()) {}

// Sets the record up for Next. The fields are assigned only once every fallible step has
// succeeded, so a failed Init leaves them as they were.
bool ValueIteratorRecord::Init(const Value& aValue, int aMode) {
  JSObject* object =
      aValue.IsObject() ? aValue.ToObjectOrNull() : js::ConvertValueToObject(mCx, aValue);
  if (!object) return false;
  js::Rooted<Value> objectRoot(mCx->runtime(), js::RootKind::Value, ObjectValue(object));
  // On the fast path mIterator holds the array itself, and mIndex holds the next position to read.
  // Next goes by mIndex, so the undefined "next" method is never consulted.
  if (js::IsArrayWithDefaultIterator(object, mCx)) {
    mIndex = 0;
    mIterator.set(object);
    mNextMethod.set(UndefinedValue());
    return true;
  }
  js::Rooted<Value> method(mCx->runtime(), js::RootKind::Value);
  if (!js::GetPropertyOfObject(mCx, object, js::IteratorSymbolKey(mCx), &method.get())) {
    return false;
  }
  // Success without an iterator: in a fresh record mIterator is still null, and a caller using
  // this mode has to check for that before calling Next.
  if (method.get().IsUndefined() && aMode == kAllowUndefinedMethod) return true;
  if (method.get().IsObject() && js::IsCallable(method.get())) {
    js::Rooted<Value> iterator(mCx->runtime(), js::RootKind::Value);
    if (!js::CallObject(mCx, method.get().ToObjectOrNull(), objectRoot.get(), nullptr, 0,
                        &iterator.get())) {
      return false;
    }
    if (!iterator.get().IsObject()) {
      return js::ReportErrorNumberASCII(mCx, JSMSG_GET_ITER_RETURNED_PRIMITIVE);
    }
    // "next" is read once, here, and reused for each step, so replacing the property during the
    // loop has no effect. Whether it is callable is not checked until Next.
    Value next;
    if (!js::GetPropertyOfObject(mCx, iterator.get().ToObjectOrNull(),
                                 js::NameKey(mCx, js::cn::next), &next)) {
      return false;
    }
    mIterator.set(iterator.get().ToObjectOrNull());
    mNextMethod.set(next);
    return true;
  }
  // The value is turned back into source-like text so that the error can name what was not
  // iterable.
  std::string text;
  if (!js::DecompileValueText(mCx, -1, objectRoot.get(), nullptr, &text)) return false;
  return js::ReportErrorNumberUTF8(mCx, JSMSG_NOT_ITERABLE, text.c_str());
}

// Delivers one step: *aDone set with an undefined value at the end, otherwise the value with
// *aDone false. False means an error, and the outputs should then not be relied on.
bool ValueIteratorRecord::Next(Value* aValue, bool* aDone) {
  if (mIndex != kGenericIndex) return NextArrayElement(aValue, aDone);
  Value thisv = mIterator.get() ? ObjectValue(mIterator.get()) : NullValue();
  js::Rooted<Value> result(mCx->runtime(), js::RootKind::Value);
  const Value& next = mNextMethod.get();
  // Init accepts whatever "next" holds, so a missing or non-callable one is reported here, at the
  // first step.
  if (!next.IsObject() || !js::IsCallable(next)) {
    js::ReportValueError(mCx, JSMSG_NOT_FUNCTION, next);
    return false;
  }
  if (!js::CallObject(mCx, next.ToObjectOrNull(), thisv, nullptr, 0, &result.get())) return false;
  if (!result.get().IsObject()) {
    return js::ReportErrorNumberASCII(mCx, JSMSG_ITER_METHOD_RETURNED_PRIMITIVE, "next");
  }
  bool done = false;
  if (!js::GetIteratorResultDone(mCx, result.get().ToObjectOrNull(), &done)) return false;
  *aDone = done;
  // The "value" property of a final result is not read, so a getter on it does not run.
  if (done) {
    *aValue = UndefinedValue();
    return true;
  }
  // Read only after "done", in the protocol's order. The result object is rooted because reading
  // "done" may already have run script.
  return js::GetIteratorResultValue(mCx, result.get().ToObjectOrNull(), aValue);
}

// The fast path's step: reads the element at mIndex, or reports the end when mIndex has reached
// the length.
bool ValueIteratorRecord::NextArrayElement(Value* aValue, bool* aDone) {
  // Plain element reads make no calls, so without this check a loop over a huge array could not be
  // interrupted. A false answer from the service call ends the iteration.
  if (mCx->HasPendingInterrupt() && !mCx->ServiceInterrupt()) return false;
  js::NativeObject* array = mIterator.get()->asNative();
  // An array's length is at most 4294967295, so the last readable index is 4294967294 and the
  // position stored after it still fits in the low 32 bits.
  uint64_t index = mIndex & 0xffffffffu;
  // The length is read afresh at each step: elements appended during the loop are visited, and
  // truncating the array ends it early.
  if (index >= js::ArrayLength(array)) {
    *aValue = UndefinedValue();
    *aDone = true;
    return true;
  }
  *aDone = false;
  if (index < array->getDenseInitializedLength()) {
    const Value& element = array->getDenseElement(uint32_t(index));
    if (!js::IsHole(element)) {
      // A hole is the only internal marker expected among the elements; any other one must not
      // reach script as a value.
      HLV_RELEASE_ASSERT(!element.IsMagic(), "HLV_RELEASE_ASSERT(whyMagic() == why)");
      *aValue = element;
      mIndex = index + 1;
      return true;
    }
  }
  // The position moves on before the lookup, which may run a getter or fail.
  mIndex = index + 1;
  // Holes and indices past the initialized part need a full lookup, since the prototype chain may
  // supply them. For [1,,3] index 1 comes here and normally yields undefined.
  js::PropertyKey key;
  if (!js::IndexToKey(mCx, uint32_t(index), &key)) return false;
  return js::GetPropertyOfObject(mCx, array, key, aValue);
}

// To be called when a loop is abandoned because its body threw. It gives the iterator its "return"
// call while keeping the exception that was pending.
void ValueIteratorRecord::CloseAfterThrow() {
  if (!mCx->IsExceptionPending() || !mIterator.get()) return;
  if (mIndex != kGenericIndex) return;  // the array fast path has no iterator to close
  Value pending;
  if (!mCx->GetPendingException(&pending)) return;
  // The exception and its stack are both rooted, because "return" may run script that allocates.
  js::Rooted<Value> stashed(mCx->runtime(), js::RootKind::Value, pending);
  js::Rooted<JSObject*> stashedStack(mCx->runtime(), js::RootKind::Object,
                                     mCx->UnwrappedExceptionStack());
  // The pending exception has to be set aside first: otherwise the lookup and call of "return"
  // would run with it still pending, and its failures could not be told from it.
  mCx->ClearExceptionIfThrowing();
  js::CloseIteratorAfterThrow(mCx, mIterator.get());
  // Restores the stack along with the value, so the error still points to where it was first
  // thrown.
  mCx->SetPendingExceptionAndStack(stashed.get(), stashedStack.get());
}

}  // namespace JS
