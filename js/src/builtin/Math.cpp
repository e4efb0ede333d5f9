#include "js/src/builtin/Math.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Symbols.h"

#include <math.h>
#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/NumberText.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/win/kernel32_files.h"

namespace js {

namespace {

bool ToDouble(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  if (aValue.IsDouble()) {
    *aOut = aValue.ToDouble();
    return true;
  }
  return ConvertValueToNumber(aCx, aValue, aOut);
}

// A one-argument native: a missing argument is NaN without any conversion.
// Results are stored normalised: an int32 where the double is one, which no script can tell apart.
template <double (*Fn)(double)>
bool Unary(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x = CanonicalNaN();
  if (args.has(0) && !ToDouble(aCx, args.arg(0), &x)) return false;
  double r = Fn(x);
  args.setResult(NumberValue(r));
  return true;
}

double Abs(double x) { return fabs(x); }
double Sign(double x) {
  if (x != x || x == 0) return x;
  return x < 0 ? -1 : 1;
}
double Sqrt(double x) { return sqrt(x); }
double Fround(double x) { return double(float(x)); }
double Trunc(double x) { return trunc(x); }

// sin, cos and tan follow the process-wide switch between the portable IEEE routines and the
// C runtime's.
using Routine = double (*)(double);
struct TrigRoutines {
  Routine sin, cos, tan;
};
const TrigRoutines kPlatformTrig = {static_cast<Routine>(::sin), static_cast<Routine>(::cos),
                                    static_cast<Routine>(::tan)};
// The portable routines are not part of the engine yet: until then they are the C runtime's.
const TrigRoutines kPortableTrig = kPlatformTrig;
const TrigRoutines& Trig() {
  return GetEnginePrefBool(EnginePref::use_fdlibm_for_sin_cos_tan) ? kPortableTrig : kPlatformTrig;
}
double Sin(double x) { return Trig().sin(x); }
double Cos(double x) { return Trig().cos(x); }
double Tan(double x) { return Trig().tan(x); }

}  // namespace

double MathRound(double aValue) {
  double c = ceil(aValue);
  return aValue < c - 0.5 ? c - 1 : c;
}

double EcmaPow(double aBase, double aExponent) {
  if (aExponent != aExponent) return CanonicalNaN();
  if (aExponent == 0) return 1;
  // The C library gives 1 for pow(-1, +-Infinity); the standard gives NaN.
  if (isinf(aExponent) && fabs(aBase) == 1) return CanonicalNaN();
  return pow(aBase, aExponent);
}

double RoundToFloat16(double aValue) {
  if (aValue != aValue || isinf(aValue) || aValue == 0) return aValue;
  double magnitude = fabs(aValue);
  // Largest finite half is 65504; values at or above 65520 round to infinity.
  if (magnitude >= 65520) return copysign(INFINITY, aValue);
  int exponent;
  frexp(magnitude, &exponent);  // magnitude = f * 2^exponent, f in [0.5, 1)
  // A half has 11 significant bits; below 2^-14 the spacing stays 2^-24.
  int quantumExponent = exponent - 11;
  if (quantumExponent < -24) quantumExponent = -24;
  double scaled = ldexp(magnitude, -quantumExponent);  // exact
  double rounded = nearbyint(scaled);                  // ties to even in the default mode
  return copysign(ldexp(rounded, quantumExponent), aValue);
}

void RealmRandomState::initWith(uint64_t aState0, uint64_t aState1) {
  HLV_RELEASE_ASSERT(!isSome());
  mState = Words{aState0, aState1};
}

bool RealmRandomState::isSome() const { return mState.has_value(); }

void RealmRandomState::init() {
  uint64_t words[2];
  do {
    for (uint64_t& word : words) {
      std::optional<uint64_t> r = halvane::RandomUint64();
      if (r) {
        word = *r;
      } else {
        FILETIME ft;
        GetSystemTimePreciseAsFileTime(&ft);
        uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // 100ns ticks since 1601 to microseconds since 1970.
        uint64_t t = ticks / 10 - 11644473600000000ull;
        word = t ^ (t << 32);
      }
    }
  } while (words[0] == 0 && words[1] == 0);
  initWith(words[0], words[1]);
}

double RealmRandomState::next() {
  if (!mState) init();
  uint64_t s1 = mState->s0;
  uint64_t s0 = mState->s1;
  mState->s0 = s0;
  s1 ^= s1 << 23;
  mState->s1 = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  uint64_t output = mState->s1 + s0;
  return double(output & ((uint64_t(1) << 53) - 1)) * 0x1p-53;
}

void SumPrecise::add(double aValue) {
  if (mState == State::NotANumber) return;
  if (aValue != aValue) {
    mState = State::NotANumber;
    return;
  }
  if (isinf(aValue)) {
    State want = aValue > 0 ? State::PlusInfinity : State::MinusInfinity;
    State other = aValue > 0 ? State::MinusInfinity : State::PlusInfinity;
    mState = mState == other ? State::NotANumber : want;
    return;
  }
  if (mState == State::PlusInfinity || mState == State::MinusInfinity) return;
  if (aValue == 0 && signbit(aValue)) return;  // -0 changes neither MinusZero nor a sum
  mState = State::Finite;
  addFinite(aValue);
}

void SumPrecise::addFinite(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  uint64_t biased = (bits >> 52) & 0x7ff;
  uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
  unsigned position = 0;
  if (biased != 0) {
    mantissa |= uint64_t(1) << 52;
    position = unsigned(biased - 1);
  }
  if (mantissa == 0) return;
  unsigned limb = position / 32;
  unsigned __int128 wide = (unsigned __int128)mantissa << (position % 32);
  bool negative = bits >> 63;
  uint64_t carry = 0;
  for (int i = int(limb); i < kLimbs; ++i) {
    uint64_t part = uint64_t(wide & 0xffffffffu);
    wide >>= 32;
    if (negative) {
      // Subtract with borrow: carry holds the borrow.
      uint64_t sub = part + carry;
      carry = uint64_t(mLimbs[i]) < sub ? 1 : 0;
      mLimbs[i] = uint32_t(uint64_t(mLimbs[i]) - sub);
    } else {
      uint64_t sum = uint64_t(mLimbs[i]) + part + carry;
      mLimbs[i] = uint32_t(sum);
      carry = sum >> 32;
    }
    if (wide == 0 && carry == 0) break;
  }
}

double SumPrecise::result() const {
  switch (mState) {
    case State::MinusZero:
      return -0.0;
    case State::PlusInfinity:
      return INFINITY;
    case State::MinusInfinity:
      return -INFINITY;
    case State::NotANumber:
      return CanonicalNaN();
    case State::Finite:
      break;
  }
  uint32_t magnitude[kLimbs];
  memcpy(magnitude, mLimbs, sizeof magnitude);
  bool negative = magnitude[kLimbs - 1] >> 31;
  if (negative) {
    uint64_t carry = 1;
    for (uint32_t& limb : magnitude) {
      uint64_t v = uint64_t(uint32_t(~limb)) + carry;
      limb = uint32_t(v);
      carry = v >> 32;
    }
  }
  int top = -1;
  for (int i = kLimbs - 1; i >= 0 && top < 0; --i) {
    if (magnitude[i]) top = i * 32 + 31 - __builtin_clz(magnitude[i]);
  }
  if (top < 0) return 0.0;  // an exact zero of non-negative-zero terms is +0
  auto bit = [&](int aIndex) {
    return aIndex >= 0 && (magnitude[aIndex / 32] >> (aIndex % 32)) & 1;
  };
  double out;
  if (top < 53) {
    uint64_t m = 0;
    for (int i = top; i >= 0; --i) m = (m << 1) | uint64_t(bit(i));
    out = ldexp(double(m), -1074);
  } else {
    uint64_t m = 0;
    for (int i = top; i > top - 53; --i) m = (m << 1) | uint64_t(bit(i));
    int low = top - 52;  // index of m's lowest bit
    bool round = bit(low - 1);
    bool sticky = false;
    for (int i = low - 2; i >= 0 && !sticky; --i) sticky = bit(i);
    if (round && (sticky || (m & 1))) ++m;
    out = ldexp(double(m), low - 1074);  // m up to 2^53 is exact; too large gives Infinity
  }
  return negative ? -out : out;
}

#define JS_MATH_DEFINE(Name, Fn)                                    \
  bool Math##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) { \
    return Unary<Fn>(aCx, aArgc, aVp);                              \
  }
JS_MATH_DEFINE(Abs, Abs)
JS_MATH_DEFINE(Acos, ::acos)
JS_MATH_DEFINE(Asin, ::asin)
JS_MATH_DEFINE(Atan, ::atan)
JS_MATH_DEFINE(Exp, ::exp)
JS_MATH_DEFINE(Log, ::log)
JS_MATH_DEFINE(Log10, ::log10)
JS_MATH_DEFINE(Log2, ::log2)
JS_MATH_DEFINE(Log1p, ::log1p)
JS_MATH_DEFINE(Expm1, ::expm1)
JS_MATH_DEFINE(Cosh, ::cosh)
JS_MATH_DEFINE(Sinh, ::sinh)
JS_MATH_DEFINE(Tanh, ::tanh)
JS_MATH_DEFINE(Acosh, ::acosh)
JS_MATH_DEFINE(Asinh, ::asinh)
JS_MATH_DEFINE(Atanh, ::atanh)
JS_MATH_DEFINE(Cbrt, ::cbrt)
JS_MATH_DEFINE(Ceil, ::ceil)
JS_MATH_DEFINE(Floor, ::floor)
JS_MATH_DEFINE(Round, MathRound)
JS_MATH_DEFINE(Sign, Sign)
JS_MATH_DEFINE(Sqrt, Sqrt)
JS_MATH_DEFINE(Sin, Sin)
JS_MATH_DEFINE(Cos, Cos)
JS_MATH_DEFINE(Tan, Tan)
JS_MATH_DEFINE(Fround, Fround)
JS_MATH_DEFINE(F16round, RoundToFloat16)
JS_MATH_DEFINE(Trunc, Trunc)
#undef JS_MATH_DEFINE

namespace {

// Both arguments, a missing one as undefined (NaN after conversion), converted in order.
bool TwoArgs(JSContext* aCx, const NativeCall& aArgs, double* aX, double* aY) {
  return ToDouble(aCx, aArgs.arg(0), aX) && ToDouble(aCx, aArgs.arg(1), aY);
}

int32_t ToInt32Arg(JSContext* aCx, const JS::Value& aValue, bool* aOk) {
  if (aValue.IsInt32()) return aValue.ToInt32();
  double d;
  *aOk = ToDouble(aCx, aValue, &d);
  return *aOk ? DoubleToInt32(d) : 0;
}

// max and min convert every argument, even after a NaN, because each valueOf is observable.
template <bool IsMax>
bool Extremum(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double result = IsMax ? -INFINITY : INFINITY;
  for (unsigned i = 0; i < args.argc; ++i) {
    double x;
    if (!ToDouble(aCx, args.arg(i), &x)) return false;
    if (result != result) continue;
    if (x != x) {
      result = x;
    } else if (IsMax ? (x > result || (x == 0 && result == 0 && !signbit(x)))
                     : (x < result || (x == 0 && result == 0 && signbit(x)))) {
      result = x;
    }
  }
  args.setResult(NumberValue(result));
  return true;
}

}  // namespace

bool MathAtan2(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double y, x;
  if (!TwoArgs(aCx, args, &y, &x)) return false;
  args.setResult(NumberValue(atan2(y, x)));
  return true;
}

bool MathPow(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double x, y;
  if (!TwoArgs(aCx, args, &x, &y)) return false;
  args.setResult(NumberValue(EcmaPow(x, y)));
  return true;
}

bool MathImul(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool ok = true;
  int32_t a = ToInt32Arg(aCx, args.arg(0), &ok);
  if (!ok) return false;
  int32_t b = ToInt32Arg(aCx, args.arg(1), &ok);
  if (!ok) return false;
  args.setResult(JS::Int32Value(int32_t(uint32_t(a) * uint32_t(b))));
  return true;
}

bool MathClz32(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.has(0)) {
    args.setResult(JS::Int32Value(32));
    return true;
  }
  bool ok = true;
  uint32_t n = uint32_t(ToInt32Arg(aCx, args.arg(0), &ok));
  if (!ok) return false;
  args.setResult(JS::Int32Value(n == 0 ? 32 : __builtin_clz(n)));
  return true;
}

bool MathMax(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return Extremum<true>(aCx, aArgc, aVp);
}

bool MathMin(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return Extremum<false>(aCx, aArgc, aVp);
}

bool MathHypot(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  bool infinite = false, nan = false;
  double scale = 0, sum = 0;
  for (unsigned i = 0; i < args.argc; ++i) {
    double x;
    if (!ToDouble(aCx, args.arg(i), &x)) return false;
    if (isinf(x)) infinite = true;
    if (x != x) nan = true;
    if (infinite || nan) continue;
    x = fabs(x);
    // Scaled sum of squares: no overflow or underflow on the way.
    if (x > scale) {
      if (scale > 0) sum = sum * (scale / x) * (scale / x);
      scale = x;
      sum += 1;
    } else if (x > 0) {
      sum += (x / scale) * (x / scale);
    }
  }
  double r = infinite ? INFINITY : nan ? CanonicalNaN() : scale == 0 ? 0 : scale * sqrt(sum);
  args.setResult(NumberValue(r));
  return true;
}


bool MathToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall{aArgc, aVp}.setResult(JS::StringValue(aCx->runtime()->commonNames[cn::Math]));
  return true;
}

bool MathSumPrecise(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  if (!args.has(0)) {
    return ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, "Math.sumPrecise", "1", "", "0");
  }
  JS::ValueIteratorRecord record(aCx);
  if (!record.Init(args.arg(0))) return false;
  SumPrecise sum;
  // At most 2^53 - 1 values are accepted.
  uint64_t budget = uint64_t(1) << 53;
  Rooted<JS::Value> value(aCx->runtime(), RootKind::Value);
  for (;;) {
    bool done;
    if (!record.Next(&value.get(), &done)) return false;
    if (done) break;
    if (--budget == 0) {
      ReportErrorNumberASCII(aCx, JSMSG_SUMPRECISE_TOO_MANY_VALUES);
      record.CloseAfterThrow();
      return false;
    }
    if (!value.get().IsNumber()) {
      ReportErrorNumberASCII(aCx, JSMSG_SUMPRECISE_EXPECTED_NUMBER);
      record.CloseAfterThrow();
      return false;
    }
    sum.add(value.get().ToNumber());
  }
  args.setResult(NumberValue(sum.result()));
  return true;
}

bool MathRandom(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  RealmRandomState& state = CurrentRealm(aCx)->mathRandom;
  if (!state.isSome()) state.init();
  NativeCall{aArgc, aVp}.setResult(NumberValue(state.next()));
  return true;
}

// ---- Class description ----

const JSClass MathObjectClass = {"Math", ClassProtoKeyFlags(8), nullptr};

namespace {

// The Math object stands where a constructor would: it has no prototype of its own.
JSObject* CreateMathObject(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &MathObjectClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

constexpr char LowerFirst(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar + 32) : aChar; }

// The function table's names are the natives' names with a lower-case first letter.
template <size_t N>
struct LowerName {
  char text[N];
  constexpr LowerName(const char (&aName)[N]) : text{} {
    for (size_t i = 0; i < N; ++i) text[i] = i == 0 ? LowerFirst(aName[i]) : aName[i];
  }
};

#define JS_MATH_NAME(Name) constexpr LowerName kMathName##Name(#Name);
JS_MATH_UNARY_NATIVES(JS_MATH_NAME)
#undef JS_MATH_NAME

const JS::FunctionSpec kMathFunctions[] = {
#define JS_MATH_SPEC(Name) JS_FN_SPEC(kMathName##Name.text, Math##Name, 1),
    JS_MATH_UNARY_NATIVES(JS_MATH_SPEC)
#undef JS_MATH_SPEC
    JS_FN_SPEC("atan2", MathAtan2, 2),
    JS_FN_SPEC("pow", MathPow, 2),
    JS_FN_SPEC("imul", MathImul, 2),
    JS_FN_SPEC("clz32", MathClz32, 1),
    JS_FN_SPEC("max", MathMax, 2),
    JS_FN_SPEC("min", MathMin, 2),
    JS_FN_SPEC("hypot", MathHypot, 2),
    JS_FN_SPEC("random", MathRandom, 0),
    JS_FN_SPEC("toSource", MathToSource, 0),
    JS_FN_SPEC("sumPrecise", MathSumPrecise, 1),
    JS_FN_SPEC_END,
};

const JS::PropertySpec kMathProperties[] = {
    DoubleConstantSpec("E", 2.7182818284590452354),
    DoubleConstantSpec("LN10", 2.302585092994045684),
    DoubleConstantSpec("LN2", 0.69314718055994530942),
    DoubleConstantSpec("LOG10E", 0.43429448190325182765),
    DoubleConstantSpec("LOG2E", 1.4426950408889634074),
    DoubleConstantSpec("PI", 3.14159265358979323846),
    DoubleConstantSpec("SQRT1_2", 0.70710678118654752440),
    DoubleConstantSpec("SQRT2", 1.41421356237309504880),
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)),
                       "Math"),
    JS::PropertySpec{},
};

}  // namespace

const StandardClassSpec kMathClassSpec = {CreateMathObject, nullptr, kMathFunctions,
                                          kMathProperties,  nullptr, nullptr,
                                          nullptr,          0};

}  // namespace js
