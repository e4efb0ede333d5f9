// The embedding's calling interface: whether an object can be called or constructed, calls with
// an explicit this value, method calls by name, and constructions with or without an explicit
// new.target. Arguments come as a caller-rooted list; more than 500000 of them are refused with
// the RangeError "too many arguments provided for a function call" before anything is called.
//
// True (or an object) means success; false that an exception is pending.
#ifndef JS_SRC_PUBLIC_CALLAPI_H_
#define JS_SRC_PUBLIC_CALLAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace JS {

// The caller's arguments: a count (its low 32 bits are the argument count) and the first value.
struct ArgumentValues {
  size_t length = 0;
  const Value* values = nullptr;
};

// The largest argument count a call or construction accepts.
constexpr uint32_t kMaxCallArguments = 500000;

bool IsCallableObject(JSObject* aObject);
bool IsConstructorObject(JSObject* aObject);

[[nodiscard]] bool CallFunctionValue(JSContext* aCx, const Value& aThis, const Value& aCallee,
                                     const ArgumentValues& aArgs, Value* aResult);
// this is the object, or null when aThis is null.
[[nodiscard]] bool CallWithThisObject(JSContext* aCx, JSObject* aThis, const Value& aCallee,
                                      const ArgumentValues& aArgs, Value* aResult);
// Gets aName (UTF-8; an array index becomes an integer key) from aObject and calls it with aObject
// as this.
[[nodiscard]] bool CallMethodByName(JSContext* aCx, JSObject* aObject, const char* aName,
                                    const ArgumentValues& aArgs, Value* aResult);
// Both aCallee and aNewTarget must be constructors; otherwise "{0} is not a constructor" names
// the one that is not by its source form.
[[nodiscard]] bool ConstructWithNewTarget(JSContext* aCx, const Value& aCallee,
                                          JSObject* aNewTarget, const ArgumentValues& aArgs,
                                          JSObject** aResult);
[[nodiscard]] bool ConstructValue(JSContext* aCx, const Value& aCallee,
                                  const ArgumentValues& aArgs, JSObject** aResult);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_CALLAPI_H_
