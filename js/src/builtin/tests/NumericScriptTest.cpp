// Number, Math, Date, Boolean and BigInt as scripts reach them: the classes on a realm's global,
// BigInt literals and operators through the interpreter, Math.sumPrecise over an iterable and
// Math.random's per-realm generator. Each script throws when what it observes is wrong.
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/Math.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

using NumericScriptTest = EngineFixture;

// Run right after the text under test is joined to it, these helpers turn a wrong value into a
// thrown Error. eq compares with Object.is, so NaN equals NaN while 0 and -0 differ; the
// Math.round(-0.4) and sumPrecise zero cases depend on that. throwsType hands back the caught
// error so that a test can go on to check its message, and its "no error" throw stands outside the
// try, where its own catch can't swallow it.
const char kPrelude[] = R"js(
function eq(a, b, what) {
  if (!Object.is(a, b)) throw new Error(what + ": got " + String(a) + ", expected " + String(b));
}
function throwsType(f, ctor, what) {
  try { f(); } catch (e) {
    if (!(e instanceof ctor)) throw new Error(what + ": wrong error " + e);
    return e;
  }
  throw new Error(what + ": no error");
}
)js";

// Run answers with an empty string when the script finishes without throwing, so a failure shows
// up as non-empty text in the gtest output. The prelude goes in front of each script, which
// defines the helpers afresh in whatever realm the script runs in.
#define EXPECT_SCRIPT(text) EXPECT_EQ(Run((std::string(kPrelude) + (text)).c_str()), "")

TEST_F(NumericScriptTest, ClassesAreOnTheGlobal) {
  // The double nearest 1.005 lies slightly below it, hence "1.00" and not "1.01"; from 1e21
  // upwards toFixed gives the ordinary number string. Math.max may not stop at NaN: the two later
  // arguments still have valueOf called, so calls ends at 2.
  EXPECT_SCRIPT(R"js(
    eq(typeof Number, "function", "Number");
    eq(parseInt, Number.parseInt, "the global parseInt is Number's");
    eq(parseFloat, Number.parseFloat, "the global parseFloat is Number's");
    eq(isNaN("x"), true, "global isNaN converts");
    eq(Number.isNaN("x"), false, "Number.isNaN does not");
    eq(Number.MAX_SAFE_INTEGER, 9007199254740991, "constant");
    eq((1.005).toFixed(2), "1.00", "toFixed rounds the double");
    eq((1e21).toFixed(2), "1e+21", "toFixed of a large number");
    eq(Object.prototype.toString.call(Math), "[object Math]", "Math's tag");
    eq(Math.toSource, undefined, "toSource is off by default");
    eq(Math.round(-0.4), -0, "round to -0");
    eq(Math.max(), -Infinity, "max of nothing");
    var calls = 0, counting = { valueOf() { calls++; return 1; } };
    eq(Math.max(NaN, counting, counting), NaN, "NaN wins");
    eq(calls, 2, "every valueOf runs");
    eq(new Date(0).toISOString(), "1970-01-01T00:00:00.000Z", "Date");
    eq(Date.prototype.toGMTString, Date.prototype.toUTCString, "toGMTString");
    eq(new Boolean(false).valueOf(), false, "Boolean");
    eq(Boolean.prototype.valueOf(), false, "Boolean.prototype holds false");
    eq(Object.prototype.toString.call(1n), "[object BigInt]", "BigInt's tag");
    throwsType(() => new BigInt(1), TypeError, "BigInt is not a constructor");
  )js");
}

TEST_F(NumericScriptTest, BigIntLiteralsAndOperators) {
  // Negative BigInts act as endless two's complement: -6n is ...11010 and -3n is ...11101, so &
  // gives ...11000, which is -8n, and -6n | 3n gives ...11011, which is -5n. 18446744073709551615n
  // is 2 ** 64 - 1, so adding 1n has to carry past 64 bits. asIntN(8, 255n) wraps to 255 - 256 =
  // -1n. In the ordering case left yields a BigInt and right a Number, and the TypeError may come
  // only after both valueOf calls are logged.
  EXPECT_SCRIPT(R"js(
    eq(typeof 1n, "bigint", "typeof");
    eq(0x1fn, 31n, "hex literal");
    eq(0b1_0n, 2n, "separators");
    eq(18446744073709551615n + 1n, 18446744073709551616n, "carry across digits");
    eq(String(2n ** 64n), "18446744073709551616", "exponentiation");
    eq(-7n % 2n, -1n, "remainder sign");
    eq(7n / -2n, -3n, "truncating division");
    eq(-6n & -3n, -8n, "and");
    eq(-6n | 3n, -5n, "or");
    eq(~0n, -1n, "not");
    eq(-1n >> 1000n, -1n, "right shift of -1");
    eq(1n << -1n, 0n, "a negative count shifts the other way");
    eq(-(0n), 0n, "negated zero");
    var x = 1n; x++; ++x; x--;
    eq(x, 2n, "increment and decrement");
    eq(Object(3n) * 2n, 6n, "a wrapper converts");
    eq(1n < 2, true, "BigInt < Number");
    eq(2 > 1n, true, "Number > BigInt");
    eq(1n <= "1", true, "BigInt <= String");
    eq(1n < "x", false, "an unparsable string compares as undefined");
    eq(1n >= NaN, false, "NaN");
    eq(1n == 1, true, "loose equality with a Number");
    eq(1n === 1, false, "strict equality");
    eq(1n + "", "1", "concatenation");
    var o = {}; o[10n] = "ten";
    eq(o[10], "ten", "BigInt keys");
    eq(BigInt.asIntN(8, 255n), -1n, "asIntN");
    eq(BigInt.asUintN(8, 257n), 1n, "asUintN");
    eq(BigInt(-1), -1n, "BigInt of a Number");
    throwsType(() => BigInt(1.5), RangeError, "BigInt of a fraction");
    throwsType(() => BigInt("0x"), SyntaxError, "BigInt of a bad string");
    throwsType(() => 1n / 0n, RangeError, "division by zero");
    throwsType(() => 2n ** -1n, RangeError, "negative exponent");
    var e = throwsType(() => 1n + 1, TypeError, "mixing");
    eq(e.message, "can't convert BigInt to number", "the mixing message");
    throwsType(() => 1n >>> 0n, TypeError, "no unsigned shift");
    throwsType(() => +1n, TypeError, "unary plus");
    var order = [];
    var left = { valueOf() { order.push("l"); return 1n; } };
    var right = { valueOf() { order.push("r"); return 1; } };
    throwsType(() => left * right, TypeError, "mixing after both conversions");
    eq(order.join(), "l,r", "both operands convert before the mixing error");
    function inFunction() { return 0xffn; }
    eq(inFunction(), 255n, "a literal in a function body");
  )js");
}

TEST_F(NumericScriptTest, ToSourceFormsInARealmThatHasThem) {
  RealmCreationOptions options;
  // Without this option Math.toSource is undefined, as ClassesAreOnTheGlobal checks. It is a
  // creation option, so it has to be set before NewRealmWithGlobal reads it.
  options.toSourceEnabled = true;
  // Taken before the new realm exists. The script below runs without an AutoRealm, so it counts on
  // NewRealmWithGlobal leaving the new realm current, and the test's last line needs this pointer
  // to go back.
  Realm* previous = CurrentRealm(cx());
  Realm* realm = NewRealmWithGlobal(cx(), options);
  ASSERT_NE(realm, nullptr);
  EXPECT_SCRIPT(R"js(
    eq(Math.toSource(), "Math", "Math.toSource");
    eq(Boolean.prototype.toSource.call(true), "(new Boolean(true))", "Boolean toSource");
  )js");
  DestroyRealm(cx(), realm);
  cx()->SetRealm(previous);
}

// The global Symbol is not part of the engine yet: the test hands the script Symbol.iterator.
TEST_F(NumericScriptTest, SumPreciseIteratesAnyIterable) {
  // The symbol has to be the runtime's own well-known one, since a fresh symbol with the same
  // description would be a different key and the iterable would not be recognised.
  JS::Value iterator =
      JS::SymbolValue(cx()->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
  // As a property of the global it is visible to the script as the plain name iteratorSymbol, so
  // it must be set before the script runs.
  ASSERT_TRUE(JS::SetObjectPropertyByName(cx(), global(), "iteratorSymbol", iterator));
  // Adding 0.1, 0.2 and 0.3 step by step in doubles gives 0.6000000000000001, and 1e308 + 1e308 is
  // already Infinity before -1e308 is reached; the expected 0.6 and 1e308 need an exact sum
  // rounded once. The log gains "closed" when return() is called, so it must stay empty over the
  // completed iterations. In [NaN, "x"] the NaN must not end the loop early, as the error comes
  // from "x". The join check precedes the [1, 2n] case, which may log again.
  EXPECT_SCRIPT(R"js(
    function iterable(values, log) {
      return {
        [iteratorSymbol]() {
          var i = 0;
          return {
            next() { return i < values.length ? { value: values[i++], done: false }
                                               : { value: undefined, done: true }; },
            return() { log.push("closed"); return {}; },
          };
        },
      };
    }
    var log = [];
    eq(Math.sumPrecise(iterable([], log)), -0, "empty");
    eq(Math.sumPrecise(iterable([-0, -0], log)), -0, "only -0");
    eq(Math.sumPrecise(iterable([-0, 0], log)), 0, "mixed zeros");
    eq(Math.sumPrecise(iterable([0.1, 0.2, 0.3], log)), 0.6, "rounded once");
    eq(Math.sumPrecise(iterable([1e308, 1e308, -1e308], log)), 1e308, "no overflow on the way");
    eq(Math.sumPrecise(iterable([1e308, 1e308], log)), Infinity, "overflow at the end");
    eq(Math.sumPrecise(iterable([Infinity, -Infinity], log)), NaN, "opposite infinities");
    eq(log.length, 0, "a completed iteration is not closed");
    throwsType(() => Math.sumPrecise(iterable([NaN, "x"], log)), TypeError, "not a number");
    eq(log.join(), "closed", "the iterator is closed for the error");
    throwsType(() => Math.sumPrecise(iterable([1, 2n], log)), TypeError, "a BigInt");
    throwsType(() => Math.sumPrecise(5), TypeError, "not iterable");
    var e = throwsType(() => Math.sumPrecise(), TypeError, "no argument");
    eq(e.message, "Math.sumPrecise: At least 1 argument required, but only 0 passed", "message");
    eq(Math.sumPrecise.length, 1, "length");
  )js");
}

// Both realms start from the same words: drawing twice in the first leaves the second's generator
// where it was, so each realm sees the reference sequence from its start.
TEST_F(NumericScriptTest, MathRandomKeepsOneGeneratorPerRealm) {
  Realm* first = CurrentRealm(cx());
  first->mathRandom.initWith(1, 2);
  Realm* second = NewRealmWithGlobal(cx());
  ASSERT_NE(second, nullptr);
  second->mathRandom.initWith(1, 2);
  // A bare generator outside any realm, seeded with the same words, supplies the expected draws,
  // so no output values are written into the test.
  RealmRandomState reference;
  reference.initWith(1, 2);
  // Elements of a braced list are evaluated left to right, so expected[0] is the first draw and
  // expected[1] the second.
  double expected[2] = {reference.next(), reference.next()};
  for (Realm* realm : {first, second}) {
    // Leaving this scope at the end of each pass restores the realm that was current before.
    // Inside it, the script's var declarations land on this realm's global, where the lookup below
    // finds them.
    AutoRealm enter(cx(), realm);
    // Multiplying by 2 ** 53 changes just the exponent of a double in this range, so no rounding
    // creeps in and the exact comparison with expected[i] * 0x1p53 holds.
    ASSERT_EQ(Run("var drawn = Math.random() * 2 ** 53; var again = Math.random() * 2 ** 53;"), "");
    for (int i = 0; i < 2; ++i) {
      JS::Value drawn;
      ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), realm->global, i ? "again" : "drawn", &drawn));
      EXPECT_EQ(drawn.ToNumber(), expected[i] * 0x1p53) << "draw " << i;
    }
  }
  DestroyRealm(cx(), second);
  cx()->SetRealm(first);
}

}  // namespace
}  // namespace js
