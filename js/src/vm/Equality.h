// The value comparisons: loose equality (==), strict equality (===), SameValue and SameValueZero,
// and the interpreter's comparison with a constant encoded in an operation.
//
// False means an exception is pending (loose equality may run script through ToPrimitive).
#ifndef JS_SRC_VM_EQUALITY_H_
#define JS_SRC_VM_EQUALITY_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

// Class flag of objects that compare loosely equal to undefined and null and convert to false.
constexpr uint32_t kClassEmulatesUndefined = 1u << 6;
bool EmulatesUndefined(JSObject* aObject);

[[nodiscard]] bool looselyEqual(JSContext* aCx, const JS::Value& aA, const JS::Value& aB,
                                bool* aEqual);
[[nodiscard]] bool strictlyEqual(JSContext* aCx, const JS::Value& aA, const JS::Value& aB,
                                 bool* aEqual);
[[nodiscard]] bool sameValue(JSContext* aCx, const JS::Value& aA, const JS::Value& aB, bool* aSame);
[[nodiscard]] bool sameValueZero(JSContext* aCx, const JS::Value& aA, const JS::Value& aB,
                                 bool* aSame);
// Operand: high byte the type (1 int8 number, 2 boolean, 3 undefined, 4 null), low byte the
// payload; other types stop the process.
bool matchesConstantOperand(const JS::Value& aValue, uint16_t aOperand);

}  // namespace js

namespace JS {
// The embedding's forms.
[[nodiscard]] bool LooselyEqual(JSContext* aCx, const Value& aA, const Value& aB, bool* aEqual);
[[nodiscard]] bool StrictlyEqual(JSContext* aCx, const Value& aA, const Value& aB, bool* aEqual);
[[nodiscard]] bool SameValue(JSContext* aCx, const Value& aA, const Value& aB, bool* aSame);
}  // namespace JS

#endif  // JS_SRC_VM_EQUALITY_H_
