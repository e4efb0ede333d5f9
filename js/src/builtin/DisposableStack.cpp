/*
 * Defines the DisposableStack and AsyncDisposableStack classes: their constructors, prototypes,
 * disposed getters and a few natives. Both kinds share one layout, a list slot and a state slot,
 * and one creation path, with a flag choosing class and prototype. The methods are self-hosted
 * functions bound by name in the tables; the code here creates the objects and reads their state.
 * The class descriptions tie the pieces together, and their finishing hooks run last because they
 * look up methods the tables define. The exported natives test a stack's class, build a stack
 * around a given list, create a suppressed error and return the two disposal symbols.
 */
#include "js/src/builtin/DisposableStack.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Symbols.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Undefined in a stack made by a constructor; IntrinsicNewDisposableStack stores the list it is
// given.
constexpr uint32_t kStackListSlot = 0;
// An int32 that starts at 0; the disposed getter reports true when it is 1.
constexpr uint32_t kStackStateSlot = 1;
constexpr uint32_t kStackSlotCount = 2;

// The prototypes have classes of their own without reserved slots. The getter's class check
// therefore refuses them, which it must, as they have no state slot to read.
const JSClass DisposableStackPrototypeClass = {"DisposableStack.prototype", 0, nullptr};
const JSClass AsyncDisposableStackPrototypeClass = {"AsyncDisposableStack.prototype", 0, nullptr};

// The list is rooted because creating the object can collect garbage, and it is read back from the
// root afterwards. Both slots are filled before the object is returned, so no caller sees one
// without an int32 state. Returns null on failure.
NativeObject* CreateStack(JSContext* aCx, bool aAsync, JSObject* aProto, const JS::Value& aList) {
  RootedValue list(aCx->runtime(), RootKind::Value, aList);
  NativeObject* stack = NativeObject::Create(
      aCx, aAsync ? &AsyncDisposableStackObjectClass : &DisposableStackObjectClass, aProto,
      NativeObject::AllocKindForSlots(kStackSlotCount));
  if (!stack) return nullptr;
  stack->initSlot(kStackListSlot, list.get());
  stack->initSlot(kStackStateSlot, JS::Int32Value(0));
  return stack;
}

// Calling without new is an error. The prototype comes from new.target, so subclasses get their
// own; when that yields none, the standard prototype for the key is used. The object is created
// last, so an earlier failure leaves nothing behind.
bool ConstructStack(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aAsync) {
  NativeCall call{aArgc, aVp};
  const char* name = aAsync ? "AsyncDisposableStack" : "DisposableStack";
  uint32_t key = aAsync ? kProtoKeyAsyncDisposableStack : kProtoKeyDisposableStack;
  if (!call.constructing()) return ReportErrorNumberASCII(aCx, JSMSG_BUILTIN_CTOR_NO_NEW, name);
  JSObject* proto = nullptr;
  if (!GetPrototypeFromConstructor(aCx, call.newTarget(), key, &proto)) return false;
  if (!proto) {
    proto = GetGlobalObjectHooks().standardPrototype(aCx, key);
    if (!proto) return false;
  }
  NativeObject* stack = CreateStack(aCx, aAsync, proto, JS::UndefinedValue());
  if (!stack) return false;
  call.setResult(JS::ObjectValue(stack));
  return true;
}

// A native's fixed signature has no room for the async flag, so each class has a thin entry point
// that supplies it.
bool DisposableStackConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructStack(aCx, aArgc, aVp, false);
}
bool AsyncDisposableStackConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructStack(aCx, aArgc, aVp, true);
}

JSObject* CreateDisposableStackConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, DisposableStackConstructor, 0, aKey);
}
JSObject* CreateAsyncDisposableStackConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, AsyncDisposableStackConstructor, 0, aKey);
}
// Makes a bare object that inherits from Object.prototype; its methods and properties come from
// the tables in the class description. The key is not needed, as the class is fixed here.
JSObject* CreateDisposableStackPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &DisposableStackPrototypeClass, objectProto);
}
JSObject* CreateAsyncDisposableStackPrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return CreateBlankPrototypeWithProto(aCx, &AsyncDisposableStackPrototypeClass, objectProto);
}

// Compares the class pointer exactly, so the getter of one kind refuses a stack of the other as
// well as primitives and ordinary objects. The check must come before the slot read, which relies
// on the layout CreateStack sets up.
bool DisposedGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const JSClass* aClass) {
  NativeCall call{aArgc, aVp};
  const JS::Value& thisv = call.thisv();
  if (!thisv.IsObject() || thisv.ToObjectOrNull()->getClass() != aClass) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, aClass->name, "disposed",
                                  DescribeValueType(thisv));
  }
  call.setResult(
      JS::BooleanValue(thisv.ToObjectOrNull()->asNative()->getSlot(kStackStateSlot).ToInt32() == 1));
  return true;
}
bool DisposableStackDisposed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return DisposedGetter(aCx, aArgc, aVp, &DisposableStackObjectClass);
}
bool AsyncDisposableStackDisposed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return DisposedGetter(aCx, aArgc, aVp, &AsyncDisposableStackObjectClass);
}

// Each entry gives the property name, the self-hosted function behind it and its argument count.
// The end marker must stay last, since the table carries no length.
const JS::FunctionSpec kDisposableStackProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("use", "DisposableStack_use", 1),
    JS_SELF_HOSTED_FN_SPEC("dispose", "DisposableStack_dispose", 0),
    JS_SELF_HOSTED_FN_SPEC("defer", "DisposableStack_defer", 1),
    JS_SELF_HOSTED_FN_SPEC("move", "DisposableStack_move", 0),
    JS_SELF_HOSTED_FN_SPEC("adopt", "DisposableStack_adopt", 2),
    JS_FN_SPEC_END,
};

// The default-constructed entry ends the table and must stay last. The toStringTag string makes
// Object.prototype.toString give "[object DisposableStack]".
const JS::PropertySpec kDisposableStackProtoProperties[] = {
    GetterSpec("disposed", DisposableStackDisposed),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "DisposableStack"),
    JS::PropertySpec{},
};

const JS::FunctionSpec kAsyncDisposableStackProtoFunctions[] = {
    JS_SELF_HOSTED_FN_SPEC("adopt", "AsyncDisposableStack_adopt", 2),
    JS_SELF_HOSTED_FN_SPEC("defer", "AsyncDisposableStack_defer", 1),
    JS_SELF_HOSTED_FN_SPEC("disposeAsync", "AsyncDisposableStack_disposeAsync", 0),
    JS_SELF_HOSTED_FN_SPEC("move", "AsyncDisposableStack_move", 0),
    JS_SELF_HOSTED_FN_SPEC("use", "AsyncDisposableStack_use", 1),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kAsyncDisposableStackProtoProperties[] = {
    GetterSpec("disposed", AsyncDisposableStackDisposed),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "AsyncDisposableStack"),
    JS::PropertySpec{},
};

// The symbol-keyed aliases are the very function objects of dispose and disposeAsync.
bool AliasDispose(JSContext* aCx, JSObject* aPrototype, const char* aFrom,
                  WellKnownSymbolCode aSymbol) {
  // The prototype is rooted across the property lookup and read back from the root for the
  // definition.
  RootedValue proto(aCx->runtime(), RootKind::Value, JS::ObjectValue(aPrototype));
  JS::Value function;
  if (!JS::GetObjectPropertyByName(aCx, aPrototype, aFrom, &function)) return false;
  PropertyKey key = PropertyKey::Symbol(aCx->runtime()->wellKnownSymbols->Get(aSymbol));
  return JS::DefinePropertyByIdWithValue(aCx, proto.get().ToObjectOrNull(), key, function, 0);
}
// Must run after the method table has been applied, because it fetches "dispose" from the
// prototype by name. Symbol.dispose then holds that same function, so comparing the two properties
// gives true.
bool FinishDisposableStackInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  return AliasDispose(aCx, aPrototype, "dispose", WellKnownSymbolCode::dispose);
}
bool FinishAsyncDisposableStackInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  return AliasDispose(aCx, aPrototype, "disposeAsync", WellKnownSymbolCode::asyncDispose);
}

// Returns the runtime's own symbol, from the same table AliasDispose takes its keys from, so a
// lookup with the result finds the aliased method. Arguments are ignored.
bool SymbolResult(JSContext* aCx, unsigned aArgc, JS::Value* aVp, WellKnownSymbolCode aCode) {
  NativeCall call{aArgc, aVp};
  call.setResult(JS::SymbolValue(aCx->runtime()->wellKnownSymbols->Get(aCode)));
  return true;
}

}  // namespace

// Reserves the two slots CreateStack fills. The address of this object also serves as the identity
// that the getter and IntrinsicIsDisposableStack compare.
const JSClass DisposableStackObjectClass = {"DisposableStack", ClassReservedSlots(kStackSlotCount),
                                            nullptr};
const JSClass AsyncDisposableStackObjectClass = {"AsyncDisposableStack",
                                                 ClassReservedSlots(kStackSlotCount), nullptr};

// The entries are matched by position: the two creation functions come first, then the prototype's
// tables and the finishing hook, so their order must follow the struct.
const StandardClassSpec kDisposableStackClassSpec = {CreateDisposableStackConstructor,
                                                     CreateDisposableStackPrototype,
                                                     nullptr,
                                                     nullptr,
                                                     kDisposableStackProtoFunctions,
                                                     kDisposableStackProtoProperties,
                                                     FinishDisposableStackInit,
                                                     0};
const StandardClassSpec kAsyncDisposableStackClassSpec = {CreateAsyncDisposableStackConstructor,
                                                          CreateAsyncDisposableStackPrototype,
                                                          nullptr,
                                                          nullptr,
                                                          kAsyncDisposableStackProtoFunctions,
                                                          kAsyncDisposableStackProtoProperties,
                                                          FinishAsyncDisposableStackInit,
                                                          0};

// The second argument picks the kind to test for, true meaning async. A value that is not an
// object gives false rather than an error, so callers can choose their own message.
bool IntrinsicIsDisposableStack(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  const JSClass* clasp =
      call.arg(1).ToBoolean() ? &AsyncDisposableStackObjectClass : &DisposableStackObjectClass;
  call.setResult(JS::BooleanValue(call.arg(0).IsObject() &&
                                  call.arg(0).ToObjectOrNull()->getClass() == clasp));
  return true;
}

// Builds a stack without running a constructor: the first argument selects the async kind and the
// second becomes its list. The prototype is the standard one, whatever subclass a caller may be
// working with, and the new stack starts with state 0 even if the list already has entries.
bool IntrinsicNewDisposableStack(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  bool async = call.arg(0).ToBoolean();
  // Rooted before the prototype lookup, and read back from the root when the stack is created.
  RootedValue list(aCx->runtime(), RootKind::Value, call.arg(1));
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(
      aCx, async ? kProtoKeyAsyncDisposableStack : kProtoKeyDisposableStack);
  if (!proto) return false;
  NativeObject* stack = CreateStack(aCx, async, proto, list.get());
  if (!stack) return false;
  call.setResult(JS::ObjectValue(stack));
  return true;
}

bool IntrinsicNewSuppressedError(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  // Found by class key rather than through the global's property, so a script that replaces the
  // global SuppressedError does not change what is constructed here.
  JSObject* ctor = GetGlobalObjectHooks().standardConstructor(aCx, kProtoKeySuppressedError);
  if (!ctor) return false;
  // The order follows the standard constructor: first the newer error, then the one it suppresses.
  // No message is passed.
  JS::Value argv[2] = {call.arg(0), call.arg(1)};
  JSObject* error = nullptr;
  if (!JS::ConstructValue(aCx, JS::ObjectValue(ctor), JS::ArgumentValues{2, argv}, &error)) {
    return false;
  }
  call.setResult(JS::ObjectValue(error));
  return true;
}

bool IntrinsicSymbolDispose(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SymbolResult(aCx, aArgc, aVp, WellKnownSymbolCode::dispose);
}
bool IntrinsicSymbolAsyncDispose(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SymbolResult(aCx, aArgc, aVp, WellKnownSymbolCode::asyncDispose);
}

}  // namespace js
