/*
 * Turns the public call and construct entry points into calls on the engine's internal js::
 * functions. Calls with a this object or a method name first build a rooted this value and then go
 * through CallFunctionValue, while ConstructValue goes through ConstructWithNewTarget. Those two
 * check the argument count before they enter the engine.
 */
#include "js/src/public/CallAPI.h"

#include <string.h>

#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/PropertyKey.h"

namespace JS {

namespace {

// The argument count of a list, or false after reporting a list that is too long.
bool ArgumentCount(JSContext* aCx, const ArgumentValues& aArgs, uint32_t* aArgc) {
  uint32_t argc = uint32_t(aArgs.length);
  // A list of exactly kMaxCallArguments still passes, and *aArgc is written only on success.
  if (argc > kMaxCallArguments) {
    return js::ReportErrorNumberASCII(aCx, JSMSG_TOO_MANY_ARGUMENTS);
  }
  *aArgc = argc;
  return true;
}

}  // namespace

bool IsCallableObject(JSObject* aObject) { return js::IsCallable(aObject); }

bool IsConstructorObject(JSObject* aObject) { return js::IsConstructorObject(aObject); }

bool CallFunctionValue(JSContext* aCx, const Value& aThis, const Value& aCallee,
                       const ArgumentValues& aArgs, Value* aResult) {
  uint32_t argc;
  if (!ArgumentCount(aCx, aArgs, &argc)) return false;
  // The internal function takes the callee before the this value, the reverse of this function's
  // own parameters.
  return js::CallFunctionValue(aCx, aCallee, aThis, aArgs.values, argc, aResult);
}

bool CallWithThisObject(JSContext* aCx, JSObject* aThis, const Value& aCallee,
                        const ArgumentValues& aArgs, Value* aResult) {
  // A null aThis is passed on as the JavaScript value null, not as undefined.
  js::Rooted<Value> thisValue(aCx->runtime(), js::RootKind::Value,
                              aThis ? ObjectValue(aThis) : NullValue());
  return CallFunctionValue(aCx, thisValue.get(), aCallee, aArgs, aResult);
}

bool CallMethodByName(JSContext* aCx, JSObject* aObject, const char* aName,
                      const ArgumentValues& aArgs, Value* aResult) {
  JSAtom* atom = js::AtomizeUTF8Chars(aCx, aName, strlen(aName));
  if (!atom) return false;
  // Both values are rooted before the property lookup, which can run a getter and so trigger a
  // collection before the call is made.
  js::Rooted<Value> object(aCx->runtime(), js::RootKind::Value, ObjectValue(aObject));
  js::Rooted<Value> method(aCx->runtime(), js::RootKind::Value, UndefinedValue());
  Value fetched = UndefinedValue();
  if (!GetObjectPropertyById(aCx, aObject, js::PropertyKey::FromAtom(atom), &fetched)) {
    return false;
  }
  method.set(fetched);
  return CallFunctionValue(aCx, object.get(), method.get(), aArgs, aResult);
}

bool ConstructWithNewTarget(JSContext* aCx, const Value& aCallee, JSObject* aNewTarget,
                            const ArgumentValues& aArgs, JSObject** aResult) {
  // The callee is checked before the new target, so when both are unsuitable the error names the
  // callee. *aResult is written only after construction succeeds.
  if (!aCallee.IsObject() || !IsConstructorObject(aCallee.ToObjectOrNull())) {
    js::ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, aCallee);
    return false;
  }
  if (!aNewTarget || !IsConstructorObject(aNewTarget)) {
    js::ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR,
                         aNewTarget ? ObjectValue(aNewTarget) : NullValue());
    return false;
  }
  uint32_t argc;
  if (!ArgumentCount(aCx, aArgs, &argc)) return false;
  Value result = UndefinedValue();
  if (!js::ConstructFunctionValue(aCx, aCallee, aArgs.values, argc, ObjectValue(aNewTarget),
                                  &result)) {
    return false;
  }
  *aResult = result.ToObjectOrNull();
  return true;
}

bool ConstructValue(JSContext* aCx, const Value& aCallee, const ArgumentValues& aArgs,
                    JSObject** aResult) {
  if (!aCallee.IsObject() || !IsConstructorObject(aCallee.ToObjectOrNull())) {
    js::ReportValueError(aCx, JSMSG_NOT_CONSTRUCTOR, aCallee);
    return false;
  }
  // Passing the callee as its own new target gives the behaviour of a plain new expression.
  return ConstructWithNewTarget(aCx, aCallee, aCallee.ToObjectOrNull(), aArgs, aResult);
}

}  // namespace JS
