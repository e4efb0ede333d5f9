// The natives of the Math object, the per-realm random generator and the exact summation
// behind Math.sumPrecise, and the class spec that makes the Math object on a global. sin, cos and
// tan call the C library until the portable math routines exist.
#ifndef JS_SRC_BUILTIN_MATH_H_
#define JS_SRC_BUILTIN_MATH_H_

#include <stdint.h>

#include <optional>

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// One realm's xorshift128+ generator; seeded by its first use.
class RealmRandomState {
 public:
  // The next value in [0, 1).
  double next();
  // Seeds from operating-system randomness (the clock when that fails); once only.
  void init();
  // Seeds with fixed words for tests (not both zero); once only.
  void initWith(uint64_t aState0, uint64_t aState1);
  bool isSome() const;

 private:
  struct Words {
    uint64_t s0, s1;
  };
  std::optional<Words> mState;
};

// Math.round's rule on a double (-0.5 gives -0, 2.5 gives 3).
double MathRound(double aValue);
// The standard's Number::exponentiate (NaN exponents, +-1 to an infinite power).
double EcmaPow(double aBase, double aExponent);
// Rounding to binary16 and back, to nearest with ties to even, in one step from the double.
double RoundToFloat16(double aValue);

// The exact sum of a sequence of Numbers, rounded once at the end. State follows the values'
// kinds: -0 until a value other than -0 arrives, then exact, infinite or NaN.
class SumPrecise {
 public:
  enum class State { MinusZero, Finite, PlusInfinity, MinusInfinity, NotANumber };
  void add(double aValue);
  double result() const;
  State state() const { return mState; }

 private:
  void addFinite(double aValue);
  // Two's-complement fixed point in units of 2^-1074, wide enough for 2^53 maximal doubles.
  static constexpr int kLimbs = 70;
  uint32_t mLimbs[kLimbs] = {};
  State mState = State::MinusZero;
};

// The unary natives convert their one argument (missing: NaN without conversion).
#define JS_MATH_UNARY_NATIVES(X)                                                                   \
  X(Abs)                                                                                           \
  X(Acos) X(Asin) X(Atan) X(Exp) X(Log) X(Log10) X(Log2) X(Log1p) X(Expm1) X(Cosh) X(Sinh) X(Tanh) \
      X(Acosh) X(Asinh) X(Atanh) X(Cbrt) X(Ceil) X(Floor) X(Round) X(Sign) X(Sqrt) X(Sin) X(Cos)   \
          X(Tan) X(Fround) X(F16round) X(Trunc)
#define JS_MATH_DECLARE(Name) \
  [[nodiscard]] bool Math##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
JS_MATH_UNARY_NATIVES(JS_MATH_DECLARE)
#undef JS_MATH_DECLARE

[[nodiscard]] bool MathAtan2(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathPow(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathImul(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathClz32(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathMax(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathMin(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool MathHypot(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// A number in [0, 1) from the current realm's generator.
[[nodiscard]] bool MathRandom(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The atom "Math".
[[nodiscard]] bool MathToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The exact sum of an iterable's Numbers, rounded once.
[[nodiscard]] bool MathSumPrecise(JSContext* aCx, unsigned aArgc, JS::Value* aVp);


struct StandardClassSpec;
struct JSClass;
// The Math object's class and the description the realm's standard-class set-up makes it from.
extern const JSClass MathObjectClass;
extern const StandardClassSpec kMathClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_MATH_H_
