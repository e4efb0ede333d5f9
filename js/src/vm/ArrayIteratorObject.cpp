/*
 * Implements the iterators behind an array's keys, values and entries, and the check that tells
 * whether array iteration still has its built-in behaviour. Each iterator keeps its target, next
 * index and kind in three slots, and its step method reads the target's length afresh on every
 * call. Reaching the end replaces the target with undefined, which marks the iterator as finished
 * for good. The shared prototype is made once per global, on first use. Objects are kept in roots
 * and read back from them after calls that may collect garbage.
 */
#include "js/src/vm/ArrayIteratorObject.h"

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TypedArrayObject.h"

namespace js {

namespace {

// The global's table of lazily made built-in prototypes holds this one first.
constexpr uint32_t kArrayIteratorProtoIndex = 0;

// The prototype has the class name of its instances but none of their slots, so the methods
// refuse it as a receiver.
const JSClass ArrayIteratorPrototypeClass = {"Array Iterator", 0, nullptr};

const JS::FunctionSpec kArrayIteratorProtoFunctions[] = {
    JS_FN_SPEC("next", ArrayIteratorNext, 0),
    JS_FN_SPEC_END,
};

// Builds the prototype on top of the general iterator prototype. It is stored in the global's
// table only as the last step, so a failure on the way leaves no half-built prototype behind.
bool InitArrayIteratorPrototype(JSContext* aCx, NativeObject* aGlobal, void*) {
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* iteratorProto = GetOrCreatePrototype(aCx, aGlobal, kProtoKeyIterator);
  if (!iteratorProto) return false;
  NativeObject* proto =
      CreateBlankPrototypeWithProto(aCx, &ArrayIteratorPrototypeClass, iteratorProto);
  if (!proto) return false;
  // Defining the functions can allocate, so the later steps read the prototype back from this root
  // instead of using the raw pointer.
  Rooted<JS::Value> protoRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(proto));
  if (!DefineFunctionsFromSpec(aCx, proto, kArrayIteratorProtoFunctions) ||
      !DefineToStringTagProperty(aCx, protoRoot.get().ToObjectOrNull(),
                                 aCx->runtime()->commonNames[cn::Array_Iterator])) {
    return false;
  }
  StoreBuiltinPrototype(global.get().ToObjectOrNull()->asNative(), kArrayIteratorProtoIndex,
                        protoRoot.get().ToObjectOrNull());
  return true;
}

bool CreateForThis(JSContext* aCx, unsigned aArgc, JS::Value* aVp, ArrayIterationKind aKind) {
  NativeCall call{aArgc, aVp};
  // A primitive receiver is wrapped in an object, so the iterator's target slot starts out holding
  // an object; a receiver that cannot be converted ends the call with an error.
  JSObject* object = ConvertValueToObject(aCx, call.thisv());
  if (!object) return false;
  NativeObject* iterator = NewArrayIteratorObject(aCx, object, aKind);
  if (!iterator) return false;
  call.setResult(JS::ObjectValue(iterator));
  return true;
}

// Indexes up to 2147483647 are stored as int32 and larger ones as doubles, so 2147483648 does not
// wrap to a negative number. IndexOf() reverses this.
JS::Value IndexValue(uint64_t aIndex) {
  return aIndex <= 0x7FFFFFFF ? JS::Int32Value(int32_t(aIndex)) : DoubleValue(double(aIndex));
}

uint64_t IndexOf(const JS::Value& aValue) {
  return aValue.IsInt32() ? uint64_t(aValue.ToInt32()) : uint64_t(aValue.ToDouble());
}

// Whether aObject's aKey (own or inherited) is a data property holding the native aNative.
bool HoldsNative(JSContext* aCx, JSObject* aObject, PropertyKey aKey, Native aNative) {
  JS::Value value;
  if (!GetPropertyWithoutEffects(aCx, aObject, aKey, &value)) return false;
  if (!value.IsObject() || !IsFunctionObject(value.ToObjectOrNull())) return false;
  JSObject* function = value.ToObjectOrNull();
  // The first test comes before FunctionNative(), so a scripted function is rejected without being
  // asked for a native pointer.
  return FunctionIsNative(function) && FunctionNative(function) == aNative;
}

}  // namespace

// The three reserved slots must match the allocation size and the slots filled in
// NewArrayIteratorObject(). ArrayIteratorNext() recognises its receivers by the address of this
// class, not by its name, which the prototype's class shares.
const JSClass ArrayIteratorObjectClass = {"Array Iterator", ClassReservedSlots(3), nullptr};


JSObject* GetOrCreateArrayIteratorPrototype(JSContext* aCx) {
  NativeObject* global = CurrentGlobal(aCx);
  // Having no current global is reported as out of memory, so callers see an ordinary failure with
  // an error set.
  if (!global) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return EnsureBuiltinPrototype(aCx, global, kArrayIteratorProtoIndex, InitArrayIteratorPrototype,
                                nullptr);
}

NativeObject* NewArrayIteratorObject(JSContext* aCx, JSObject* aIterated,
                                     ArrayIterationKind aKind) {
  // Creating the prototype and the iterator can both trigger a collection, so the target is rooted
  // first and read back when its slot is filled.
  Rooted<JS::Value> iterated(aCx->runtime(), RootKind::Value, JS::ObjectValue(aIterated));
  JSObject* proto = GetOrCreateArrayIteratorPrototype(aCx);
  if (!proto) return nullptr;
  NativeObject* iterator = NativeObject::Create(aCx, &ArrayIteratorObjectClass, proto,
                                                NativeObject::AllocKindForSlots(3));
  if (!iterator) return nullptr;
  iterator->initSlot(kArrayIteratorTargetSlot, iterated.get());
  iterator->initSlot(kArrayIteratorIndexSlot, JS::Int32Value(0));
  iterator->initSlot(kArrayIteratorKindSlot, JS::Int32Value(int32_t(aKind)));
  return iterator;
}

bool ArrayKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return CreateForThis(aCx, aArgc, aVp, ArrayIterationKind::Keys);
}
// ArrayIterationIsBuiltin() looks for this very function under the array prototype's iterator
// symbol, so another native installed there counts as a change.
bool ArrayValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return CreateForThis(aCx, aArgc, aVp, ArrayIterationKind::Values);
}
bool ArrayEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return CreateForThis(aCx, aArgc, aVp, ArrayIterationKind::Entries);
}

// Performs one step: checks the receiver, reads the current length, advances the stored index,
// then builds the result for the old index. Since the length is not cached, elements appended
// during iteration are still visited, as long as the end has not yet been reached.
bool ArrayIteratorNext(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JS::Value& thisv = call.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != &ArrayIteratorObjectClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "next", "method",
                                  DescribeValueType(thisv));
  }
  Rooted<JS::Value> iteratorRoot(aCx->runtime(), RootKind::Value, thisv);
  // Fetches the iterator from its root at each use, because a collection between two uses may have
  // moved it.
  auto iterator = [&] { return iteratorRoot.get().ToObjectOrNull()->asNative(); };
  Rooted<JS::Value> target(aCx->runtime(), RootKind::Value,
                           iterator()->getSlot(kArrayIteratorTargetSlot));
  // An earlier call reached the end. The length is not looked at again, so an array that has grown
  // since does not revive the iterator.
  if (target.get().IsUndefined()) {
    JSObject* result = CreateIterResultObject(aCx, JS::UndefinedValue(), true);
    if (!result) return false;
    call.setResult(JS::ObjectValue(result));
    return true;
  }
  JSObject* iterated = target.get().ToObjectOrNull();
  uint64_t index = IndexOf(iterator()->getSlot(kArrayIteratorIndexSlot));
  auto kind = ArrayIterationKind(iterator()->getSlot(kArrayIteratorKindSlot).ToInt32());
  uint64_t length = 0;
  // A typed array's length comes from the view, and fails once it is detached or out of bounds.
  if (IsTypedArray(iterated)) {
    if (!ValidateTypedArray(aCx, static_cast<TypedArrayObject*>(iterated), &length)) return false;
  } else if (!GetObjectLength(aCx, iterated, &length)) {
    return false;
  }
  if (index >= length) {
    // Cleared before the result object is allocated, so the iterator is finished even if that
    // allocation fails. It also stops the iterator from keeping the array alive.
    iterator()->setSlot(kArrayIteratorTargetSlot, JS::UndefinedValue());
    JSObject* result = CreateIterResultObject(aCx, JS::UndefinedValue(), true);
    if (!result) return false;
    call.setResult(JS::ObjectValue(result));
    return true;
  }
  // The index moves on before the element is read, because that read can run script. If a getter
  // at index 0 throws or calls the iterator again, the next step already starts at 1; this call
  // goes on with its local copy.
  iterator()->setSlot(kArrayIteratorIndexSlot, IndexValue(index + 1));
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, IndexValue(index));
  // Keys never touch the element, so no getter runs for them and holes yield their index like any
  // other position.
  if (kind != ArrayIterationKind::Keys) {
    Rooted<JS::Value> element(aCx->runtime(), RootKind::Value);
    if (!GetElementAtIndex64(aCx, target.get().ToObjectOrNull(), index, &element.get())) {
      return false;
    }
    if (kind == ArrayIterationKind::Values) {
      value.set(element.get());
    } else {
      // For an entry the value so far is the index, so element "c" at index 2 becomes the array
      // [2, "c"]. Both halves are read from their roots directly before the call that allocates.
      JS::Value pair[2] = {value.get(), element.get()};
      NativeObject* entry = NewArrayCopyingValues(aCx, 2, pair);
      if (!entry) return false;
      value.set(JS::ObjectValue(entry));
    }
  }
  JSObject* result = CreateIterResultObject(aCx, value.get(), false);
  if (!result) return false;
  call.setResult(JS::ObjectValue(result));
  return true;
}

// Two lookups must both find the original natives: the iterator symbol on the array prototype and
// the step method on the iterator prototype. Replacing either one makes the answer false, as does
// a missing global or array prototype.
bool ArrayIterationIsBuiltin(JSContext* aCx, NativeObject* aGlobal) {
  if (!aGlobal) return false;
  JSObject* arrayProto = GlobalPrototypeSlot(aGlobal, kProtoKeyArray);
  if (!arrayProto ||
      !HoldsNative(aCx, arrayProto,
                   PropertyKey::Symbol(
                       aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator)),
                   ArrayValues)) {
    return false;
  }
  // Until the first array iterator exists its prototype is the one it will be made with.
  JSObject* iterProto = BuiltinPrototypeSlot(aGlobal, kArrayIteratorProtoIndex);
  return !iterProto ||
         HoldsNative(aCx, iterProto,
                     PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::next]),
                     ArrayIteratorNext);
}

namespace {

bool IsPackedArrayForIteration(JSContext* aCx, const JS::Value& aValue) {
  // The object test comes first, so primitives are turned away before the array check sees them.
  return aValue.IsObject() && IsPackedArrayWithDefaultIterator(aValue.ToObjectOrNull(), aCx);
}

}  // namespace

void InstallArrayIterators() {
  // Starts from the hooks already in place and changes a single one, since installing a fresh set
  // would drop the others.
  InterpreterHooks interpreter = GetInterpreterHooks();
  interpreter.isPackedArrayForIteration = IsPackedArrayForIteration;
  InterpreterSeam().Install(interpreter);
}

}  // namespace js
