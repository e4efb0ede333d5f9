// The Array natives, run as scripts: each script throws when what it observes is wrong.
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/Array.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

bool CollectGarbage(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  // Schedules every zone. The collection that follows covers just the zones scheduled, and being
  // non-incremental it has finished by the time the script gets control back.
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
  *aResult = JS::UndefinedValue();
  return true;
}

class ArrayTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Scripts call gc() at the exact point where a collection should happen, even from inside a
    // callback.
    ASSERT_TRUE(DefineHostFunction(cx(), global(), "gc", CollectGarbage, 0, 0));
  }
};

// The assertion helpers every script below starts with.
const char kPrelude[] = R"js(
function eq(a, b, what) {
  if (a !== b && !(a !== a && b !== b)) throw new Error(what + ": got " + a + ", expected " + b);
}
function throwsKind(f, kind, what) {
  try { f(); } catch (e) {
    if (!(e instanceof kind)) throw new Error(what + ": wrong error " + e);
    return e;
  }
  throw new Error(what + ": did not throw");
}
)js";

// Puts the helpers in front of the script and expects an empty string from Run. A macro rather
// than a function, so that a failure is reported at the line of the test. The temporary string
// lives until the end of the full expression, which keeps the c_str() pointer valid while Run uses
// it.
#define EXPECT_SCRIPT(text) EXPECT_EQ(Run((std::string(kPrelude) + (text)).c_str()), "")

// A single Number argument is a length and must be a whole uint32, so 4294967296 is the first
// value too large, while the string "3" becomes an element. Array.from reads the missing index 1
// as undefined, which joins as an empty string: "a--c".
TEST_F(ArrayTest, ConstructorAndStatics) {
  EXPECT_SCRIPT(R"js(
    eq(new Array(5).length, 5, "new Array(5)");
    eq(0 in new Array(5), false, "holes");
    eq(Array(1, 2).join(), "1,2", "several arguments");
    eq(Array("3").length, 1, "one non-number");
    throwsKind(() => new Array(-1), RangeError, "negative length");
    throwsKind(() => new Array(1.5), RangeError, "fractional length");
    throwsKind(() => new Array(4294967296), RangeError, "2^32");
    eq(Array.isArray([]), true, "isArray");
    eq(Array.isArray({length: 0}), false, "array-like");
    eq(Array.of(7).length, 1, "of");
    eq(Array.from({length: 3, 0: "a", 2: "c"}).join("-"), "a--c", "from array-like");
    eq(Array.from([1, 2], x => x * 10).join(), "10,20", "from with a map function");
    eq(Object.getPrototypeOf([]), Array.prototype, "literals use Array.prototype");
    eq(Array.isArray(Array.prototype), true, "Array.prototype is an Array");
  )js");
}

// The first array goes [1,2,3], [1,2,3,4,5], [1,2,3,4], [2,3,4], [0,1,2,3,4]. In [1, , 3] the hole
// is the middle index, so a reverse must leave it absent rather than store undefined there; the
// "in" check tells the two apart, which join can't. The natives also work on plain objects with a
// length, and they write the new length back to the object.
TEST_F(ArrayTest, PushPopShiftUnshiftReverse) {
  EXPECT_SCRIPT(R"js(
    var a = [1, 2, 3];
    eq(a.push(4, 5), 5, "push result");
    eq(a.pop(), 5, "pop");
    eq(a.shift(), 1, "shift");
    eq(a.unshift(0, 1), 5, "unshift result");
    eq(a.join(), "0,1,2,3,4", "after unshift");
    eq(a.reverse().join(), "4,3,2,1,0", "reverse");
    var holey = [1, , 3];
    holey.reverse();
    eq(1 in holey, false, "reverse keeps the hole");
    eq(holey.join(), "3,,1", "holey reverse");
    var like = {length: 2, 0: "a", 1: "b"};
    eq(Array.prototype.pop.call(like), "b", "generic pop");
    eq(like.length, 1, "generic pop length");
    eq(Array.prototype.push.call(like, "x"), 2, "generic push");
    var big = {length: 2 ** 53 - 1};
    throwsKind(() => Array.prototype.push.call(big, 1), TypeError, "push past 2^53 - 1");
    eq([].pop(), undefined, "pop of empty");
    eq([].shift(), undefined, "shift of empty");
  )js");
}

// The dense fast paths and the generic ones observe the same: an inherited element shows
// through a hole.
TEST_F(ArrayTest, InheritedElementsShowThroughHoles) {
  // The order matters: the last two checks need the prototype element gone. With a bare hole the
  // two searches differ, since indexOf asks whether the index exists and skips it, while includes
  // just reads it and gets undefined.
  EXPECT_SCRIPT(R"js(
    Array.prototype[1] = "inherited";
    var a = [0, , 2];
    eq(a.indexOf("inherited"), 1, "indexOf through the prototype");
    eq(a.includes("inherited"), true, "includes through the prototype");
    eq(a.join(), "0,inherited,2", "join through the prototype");
    eq(a.slice(0, 3)[1], "inherited", "slice through the prototype");
    delete Array.prototype[1];
    eq(a.indexOf(undefined), -1, "indexOf skips holes");
    eq(a.includes(undefined), true, "includes sees holes as undefined");
  )js");
}

// indexOf compares with strict equality, so NaN is not found; includes treats NaN as equal to
// itself, and both treat 0 and -0 as equal. An explicit undefined start for lastIndexOf converts
// to 0, unlike an absent one, so only index 0 is searched. Negative starts count from the end: -1
// with length 3 starts at 2, and -100 with length 2 lies before the array, giving -1. In the last
// typed array check the object owns only a length, so the 7 comes from its prototype.
TEST_F(ArrayTest, Searching) {
  EXPECT_SCRIPT(R"js(
    eq([NaN].indexOf(NaN), -1, "NaN indexOf");
    eq([NaN].includes(NaN), true, "NaN includes");
    eq([-0].indexOf(0), 0, "-0 indexOf 0");
    eq([0].includes(-0), true, "0 includes -0");
    eq([1.5].indexOf(1.5), 0, "double");
    eq([3].indexOf(3.0), 0, "int and double");
    eq([1, 2, 1].lastIndexOf(1), 2, "lastIndexOf");
    eq([1, 2, 1].lastIndexOf(1, undefined), 0, "lastIndexOf from undefined");
    eq([1, 2].lastIndexOf(1, -100), -1, "lastIndexOf far before the start");
    eq([1, 2, 1].indexOf(1, -1), 2, "indexOf from the end");
    eq(["ab"].indexOf("a" + "b"), 0, "strings by value");
    var a = new Array(10); a[0] = 1; a[1] = 2;
    eq(a.includes(undefined), true, "includes past the initialized part");
  )js");
  // A typed array keeps its elements in its buffer: the searches read them one by one.
  EXPECT_SCRIPT(R"js(
    var ta = new Int8Array([5, 1, 5]);
    eq(Array.prototype.indexOf.call(ta, 5), 0, "indexOf over a typed array");
    eq(Array.prototype.indexOf.call(ta, 5, -2), 2, "indexOf from the end");
    eq(Array.prototype.lastIndexOf.call(ta, 5), 2, "lastIndexOf over a typed array");
    eq(Array.prototype.includes.call(ta, 1), true, "includes over a typed array");
    var o = Object.create(new Int8Array([7]), {length: {value: 1}});
    eq(Array.prototype.indexOf.call(o, 7), 0, "a typed array on the prototype chain");
  )js");
}

// splice(1, 2, "a", "b", "c") takes out 2 and 3 and puts three in, so the length goes from 5 to 6.
// copyWithin(0, 3) copies indexes 3 and 4 over 0 and 1, giving 4,5,3,4,5. slice and map look up
// the receiver's constructor to create their result: 5 is neither undefined nor a constructor and
// throws, while undefined selects a plain Array.
TEST_F(ArrayTest, SliceConcatSpliceAndCopies) {
  EXPECT_SCRIPT(R"js(
    eq([1, 2, 3, 4].slice(1, -1).join(), "2,3", "slice");
    eq([1].concat([2, [3]], 4).length, 4, "concat flattens one level");
    eq([].concat({length: 1, 0: "x"}).length, 1, "array-likes are not spread");
    var a = [1, 2, 3, 4, 5];
    eq(a.splice(1, 2, "a", "b", "c").join(), "2,3", "splice removed");
    eq(a.join(), "1,a,b,c,4,5", "splice result");
    eq([1, 2, 3].toSpliced(1, 1).join(), "1,3", "toSpliced");
    eq([1, 2, 3].with(-1, 9).join(), "1,2,9", "with");
    throwsKind(() => [1].with(1, 0), RangeError, "with out of range");
    eq([1, 2, 3].toReversed().join(), "3,2,1", "toReversed");
    eq([1, 2, 3].at(-1), 3, "at");
    eq([1, 2, 3].fill(0, 1).join(), "1,0,0", "fill");
    eq([1, 2, 3, 4, 5].copyWithin(0, 3).join(), "4,5,3,4,5", "copyWithin");
    var odd = [1, 2];
    odd.constructor = 5;
    throwsKind(() => odd.slice(), TypeError, "a constructor that is not an object");
    odd.constructor = undefined;
    eq(Array.isArray(odd.map(x => x)), true, "an undefined constructor makes an Array");
  )js");
}

// reduceRight without an initial value starts with the last element as accumulator, so "b" + "a"
// gives "ba". findLastIndex walks down from index 2, where 3 < 3 fails, and stops at index 1.
// Reducing an empty array has no value to start from and throws.
TEST_F(ArrayTest, CallbackNatives) {
  EXPECT_SCRIPT(R"js(
    eq([1, 2, 3].map(x => x * 2).join(), "2,4,6", "map");
    eq([1, 2, 3, 4].filter(x => x % 2).join(), "1,3", "filter");
    eq([1, 2, 3].reduce((a, b) => a + b), 6, "reduce");
    eq(["a", "b"].reduceRight((a, b) => a + b), "ba", "reduceRight");
    throwsKind(() => [].reduce((a, b) => a), TypeError, "reduce of empty");
    eq([1, 2].some(x => x > 1), true, "some");
    eq([1, 2].every(x => x > 1), false, "every");
    eq([1, 2, 3].find(x => x > 1), 2, "find");
    eq([1, 2, 3].findLastIndex(x => x < 3), 1, "findLastIndex");
    var visited = 0;
    [1, , 3].forEach(() => visited++);
    eq(visited, 2, "forEach skips holes");
    eq([1, [2, [3, [4]]]].flat(Infinity).join(), "1,2,3,4", "flat");
    eq([1, 2].flatMap(x => [x, x]).join(), "1,1,2,2", "flatMap");
    throwsKind(() => [1].map(3), TypeError, "a non-callable callback");
  )js");
}

// An array met again while it is already being joined contributes an empty string, which ends the
// recursion: "1,,2". Three empty elements before the 1 leave just their separators, "---1". U+0100
// is the first character outside Latin-1, so the result needs two-byte storage though its elements
// don't. Object.prototype.toString is deleted so that the fallback can't be found by a lookup, and
// it is put back at the end.
TEST_F(ArrayTest, JoinAndSource) {
  EXPECT_SCRIPT(R"js(
    var a = [1, null, 2];
    a[1] = a;
    eq(a.join(), "1,,2", "a cycle joins empty");
    eq([null, undefined, , 1].join("-"), "---1", "null, undefined and holes");
    eq([1, 2].join("\u0100"), "1\u01002", "a two-byte separator");
    eq([1, 2].toString(), "1,2", "toString");
    eq("" + [[1, 2], [3]], "1,2,3", "nested toString");
    // A join that is not callable falls back to the intrinsic, not to what Object.prototype holds.
    var saved = Object.prototype.toString;
    delete Object.prototype.toString;
    eq(Array.prototype.toString.call({join: null}), "[object Object]", "non-callable join");
    eq(Array.prototype.toString.call(Object(1)), "[object Number]", "a wrapper");
    Object.prototype.toString = saved;
  )js");
}

// Setting a length converts the value twice, once to uint32 and once to a Number, and throws a
// RangeError when the two differ: 1.5 gives 1, and -1 gives 4294967295. For "2" both give 2. The
// two conversions are also why valueOf is counted twice. Defining index 3 on an empty array makes
// the length 4; with a read-only length of 1, index 1 would need a longer array and is refused.
TEST_F(ArrayTest, Length) {
  EXPECT_SCRIPT(R"js(
    var a = [1, 2, 3];
    throwsKind(() => { a.length = 1.5; }, RangeError, "fractional length");
    throwsKind(() => { a.length = -1; }, RangeError, "negative length");
    a.length = "2";
    eq(a.length, 2, "a string length");
    var calls = 0;
    a.length = {valueOf() { calls++; return 1; }};
    eq(a.length, 1, "an object length");
    eq(calls, 2, "valueOf runs twice");
    a.length = 5;
    eq(4 in a, false, "growing adds holes");
    // An accessor element at or past the length lengthens the array like a data element.
    var b = [];
    Object.defineProperty(b, "3", {get() { return 7; }, configurable: true});
    eq(b.length, 4, "an accessor element");
    eq(b[3], 7, "its getter");
    var c = [1];
    Object.defineProperty(c, "length", {writable: false});
    throwsKind(() => Object.defineProperty(c, "1", {get() {}}), TypeError,
               "no accessor past a read-only length");
    eq(c.length, 1, "the length stays");
  )js");
}

// The sort is stable in every path, puts undefined and holes last and never calls the
// comparator with undefined.
TEST_F(ArrayTest, SortIsStable) {
  // The 200 items share seven keys and carry their starting position in order, so among equal keys
  // order must still rise after the sort. The default comparison is by string, which puts -1
  // before -10 and 100 before 9. In the mixed array, join prints undefined and a hole alike, so "4
  // in b" is what shows that the hole went last. The comparator is checked before the length, so
  // even an empty array rejects 3.
  EXPECT_SCRIPT(R"js(
    var items = [];
    for (var i = 0; i < 200; i++) items.push({key: i % 7, order: i});
    items.sort((x, y) => x.key - y.key);
    for (var i = 1; i < items.length; i++) {
      if (items[i - 1].key === items[i].key && items[i - 1].order > items[i].order)
        throw new Error("unstable at " + i);
    }
    var sawUndefined = false;
    var b = [3, undefined, , 1, 2];
    b.sort((x, y) => { if (x === undefined || y === undefined) sawUndefined = true; return x - y; });
    eq(sawUndefined, false, "comparator given undefined");
    eq(b.join(), "1,2,3,,", "undefined then the hole at the end");
    eq(b.length, 5, "length kept");
    eq(4 in b, false, "the hole stays a hole");
    eq([10, 9, 1, -1, -10, 100].sort().join(), "-1,-10,1,10,100,9", "default order of int32s");
    eq(["b", "a", "c"].sort().join(), "a,b,c", "strings");
    eq([2, 1].toSorted().join() + [2, 1].join(), "1,22,1", "toSorted copies");
    throwsKind(() => [].sort(3), TypeError, "a non-callable comparator");
  )js");
}

TEST_F(ArrayTest, ThrowingComparatorLeavesTheOriginalValues) {
  // The sorted values are written back only once the sort has finished, so a throw leaves the
  // array as the comparator left it. The first comparator stores 99 in a[0] itself before it
  // throws on its third call, and for that reason only the elements from index 1 on are compared.
  EXPECT_SCRIPT(R"js(
    var a = [5, 4, 3, 2, 1];
    var n = 0;
    try { a.sort((x, y) => { if (++n === 3) throw 1; a[0] = 99; return x - y; }); } catch (e) {}
    eq(a.slice(1).join(), "4,3,2,1", "untouched tail");
    var b = [3, 1, 2];
    try { b.sort(() => { throw 1; }); } catch (e) {}
    eq(b.join(), "3,1,2", "untouched");
  )js");
}

// The values being sorted live only in the sort's buffer while the comparator runs; a collection
// from the comparator must keep every one of them.
TEST_F(ArrayTest, CollectionsDuringTheSortKeepEveryValue) {
  // The n values run down from 39, so the sort reverses the array: the object at index i was made
  // at step 39 - i, which is what pad[0] must hold. Every fifth comparison collects, and the junk
  // allocated afterwards can reuse freed cells, so a value that was lost would show up with the
  // wrong contents.
  EXPECT_SCRIPT(R"js(
    var a = [];
    for (var i = 0; i < 40; i++) a.push({n: 39 - i, pad: [i, i + 1]});
    var calls = 0;
    a.sort((x, y) => { if (++calls % 5 === 0) gc(); var junk = [{}, {}, [1, 2]]; return x.n - y.n; });
    for (var i = 0; i < 40; i++) {
      eq(a[i].n, i, "order");
      eq(a[i].pad[0], 39 - i, "contents");
    }
  )js");
}

// Calls the comparison directly, without a context. The order is that of the decimal strings: 10
// comes before 9 because '1' < '9', and -1 comes before -10 because "-1" is a prefix of "-10". The
// smallest int32 sorts before -3, since after the sign '2' < '3'.
TEST(ArrayOrderTest, Int32LexicographicOrder) {
  struct Case {
    int32_t a, b;
    // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied.
    int expected;
  } cases[] = {{1, 10, -1}, {10, 9, -1},   {-1, 1, -1},         {-10, -1, 1},
               {0, -0, 0},  {100, 100, 0}, {2147483647, 3, -1}, {-2147483647 - 1, -3, -1},
               {21, 3, -1}, {3, 21, 1}};
  for (const Case& c : cases) {
    int got = CompareInt32Lexicographic(c.a, c.b);
    // Only the sign of the result carries meaning, so it is reduced to -1, 0 or 1 before the
    // comparison.
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace js
