// Map, Set, WeakMap and WeakSet over a started engine: key normalisation, the collector's view of
// the tables (forced collections, compacting ones included), the weak sweep, and the embedding
// functions as the DOM bindings call them.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/builtin/MapObject.h"
#include "js/src/builtin/WeakMapObject.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Helpers every script of these tests may use.
constexpr const char* kPrelude =
    "function check(c, what) { if (!c) throw new Error('failed: ' + what); }\n"
    "function eq(a, b, what) { if (a !== b) throw new Error(what + ': ' + a + ' !== ' + b); }\n"
    "var ITER = (function () { var s = Object.getOwnPropertySymbols(Map.prototype);\n"
    "  for (var i = 0; i < s.length; i++) if (typeof Map.prototype[s[i]] === 'function') return "
    "s[i];\n"
    "})();\n"
    "var SPECIES = Object.getOwnPropertySymbols(Map)[0];\n";

// Drives one engine from two sides: Script runs JavaScript in the global, and the tests call the
// JS:: functions from C++. The two sides meet in the global object, read with GlobalValue and
// written with DefineDataPropertyById. A var made by one Script call is still there for the next
// in the same test, which lets a script be split around a collection.
class CollectionsTest : public EngineFixture {
 protected:
  // The classes the scripts use are made up front, so that the scripts' first use of a name does
  // not depend on the global's resolve hook.
  void SetUp() override {
    EngineFixture::SetUp();
    for (uint32_t key :
         {kProtoKeyMap, kProtoKeySet, kProtoKeyWeakMap, kProtoKeyWeakSet, kProtoKeyReflect,
          kProtoKeyDate, kProtoKeyBoolean, kProtoKeyNumber, kProtoKeyBigInt, kProtoKeyMath,
          kProtoKeyError, kProtoKeyError + 1, kProtoKeyError + 5, kProtoKeyError + 8,
          kProtoKeySymbol, kProtoKeyWeakRef, kProtoKeyFinalizationRegistry}) {
      // The assertion is fatal, so a class that cannot be made ends the set-up and googletest
      // skips the test body.
      ASSERT_NE(GetOrCreateConstructor(cx(), global(), key), nullptr) << key;
    }
  }
  // Runs the prelude and then aSource; "" when it completed.
  std::string Script(const char* aSource) { return Run((std::string(kPrelude) + aSource).c_str()); }
  // Runs a whole collection before returning, so a caller can count weak entries on the next line.
  // PrepareForFullGC comes first because it selects the zones that NonIncrementalGC then collects.
  void Collect(JS::GCOptions aOptions = JS::GCOptions::Normal) {
    JS::PrepareForFullGC(cx());
    JS::NonIncrementalGC(cx(), aOptions, JS::GCReason::API);
  }
  // Reads a script's global into C++. A failed lookup is recorded without ending the test, as
  // googletest's fatal assertions need a void function. The result roots nothing, so callers fetch
  // it again after a collection.
  JS::Value GlobalValue(const char* aName) {
    JS::Value value;
    EXPECT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom(aName)), &value));
    return value;
  }
  JS::Value Str(const char* aText) {
    JSString* s =
        NewStringCopyLatin1(cx(), reinterpret_cast<const Latin1Char*>(aText), strlen(aText));
    return JS::StringValue(s);
  }
};

// ---- Key normalisation -----------------------------------------------------------------------

TEST_F(CollectionsTest, KeysAreNormalisedBeforeTheyAreStored) {
  JSObject* map = JS::CreateMapObject(cx());
  ASSERT_NE(map, nullptr);
  // Keeps the map alive while the calls below allocate; the raw pointer in map does not count as a
  // reference for the collector.
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(map));

  double negativeZero = -0.0;
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, DoubleValue(negativeZero), JS::Int32Value(1)));
  bool found = false;
  // Stored under the double -0.0 and looked up with int32 0, so both keys have to be brought to
  // one form to meet.
  ASSERT_TRUE(JS::MapObjectHas(cx(), map, JS::Int32Value(0), &found));
  EXPECT_TRUE(found) << "-0 is stored as +0";

  // Two NaNs of different bit patterns are one key.
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, JS::Value::FromRawBits(0x7FF8000000000001ull),
                               JS::Int32Value(2)));
  // The mask clears the sign bit and gives 0x7FF4000000000000: all exponent bits set and a
  // non-zero mantissa, so a NaN with other bits than the one above.
  ASSERT_TRUE(JS::MapObjectSet(
      cx(), map, JS::Value::FromRawBits(0xFFF4000000000000ull & 0x7FFFFFFFFFFFFFFFull),
      JS::Int32Value(3)));
  // 1.0 and int32 1 are one key; 2147483648.0 stays a double key.
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, DoubleValue(1.0), JS::Int32Value(4)));
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, JS::Int32Value(1), JS::Int32Value(5)));
  // 2147483648 is one more than the largest int32, so this key has no int32 form to be reduced to.
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, DoubleValue(2147483648.0), JS::Int32Value(6)));
  // Strings by content: two distinct cells with the same characters.
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, Str("some key"), JS::Int32Value(7)));
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, Str("some key"), JS::Int32Value(8)));
  // Eight calls leave five entries, for 0, NaN, 1, 2147483648 and the string: the second NaN, the
  // int32 1 and the second string each land on an existing entry.
  EXPECT_EQ(JS::MapObjectSize(cx(), map), 5u);

  EngineVector<JS::Value, 8> entries;
  // The vector is flat and in insertion order: the key of entry n is at 2n and its value at 2n +
  // 1. Five entries give ten values, and entries[6] is the key of the fourth.
  ASSERT_TRUE(JS::MapObjectCollectEntries(cx(), map, &entries));
  ASSERT_EQ(entries.Length(), 10u);
  EXPECT_TRUE(entries[0].IsInt32() && entries[0].ToInt32() == 0);
  // Neither NaN passed in had these bits, so the key itself was rewritten and not just compared
  // loosely.
  EXPECT_EQ(entries[2].AsRawBits(), 0x7FF8000000000000ull) << "one canonical NaN";
  EXPECT_EQ(entries[3].ToInt32(), 3);
  EXPECT_TRUE(entries[4].IsInt32());
  EXPECT_EQ(entries[5].ToInt32(), 5);
  EXPECT_TRUE(entries[6].IsDouble());
  EXPECT_EQ(entries[6].ToDouble(), 2147483648.0);
  // Atoms are unique for their characters, so the second string found the first one's entry and
  // replaced 7 by 8.
  EXPECT_TRUE(entries[8].IsString() && entries[8].ToString()->IsAtom());
  EXPECT_EQ(entries[9].ToInt32(), 8);
}

// BigInt keys are compared by numeric value although each is a separate cell. One key must remain
// after both adds, and the test also pins which of the two cells it is.
TEST_F(CollectionsTest, EqualBigIntCellsAreOneKeyAndTheSecondReplacesTheStoredKey) {
  JSObject* set = JS::CreateSetObject(cx());
  ASSERT_NE(set, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(set));
  JS::BigInt* first = JS::BigInt::CreateFromInt64(cx(), 1234567890123ll);
  ASSERT_NE(first, nullptr);
  // Rooted before the second BigInt is created, as that allocation may start a collection and
  // nothing else refers to the first.
  Rooted<JS::Value> firstRoot(cx()->runtime(), RootKind::Value, JS::BigIntValue(first));
  JS::BigInt* second = JS::BigInt::CreateFromInt64(cx(), 1234567890123ll);
  ASSERT_NE(second, nullptr);
  Rooted<JS::Value> secondRoot(cx()->runtime(), RootKind::Value, JS::BigIntValue(second));
  ASSERT_NE(first, second);
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, firstRoot.get()));
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, secondRoot.get()));
  EXPECT_EQ(JS::SetObjectSize(cx(), set), 1u);
  EngineVector<JS::Value, 8> keys;
  ASSERT_TRUE(JS::SetObjectCollectKeys(cx(), set, &keys));
  ASSERT_EQ(keys.Length(), 1u);
  EXPECT_EQ(keys[0], secondRoot.get());
}

// ---- Script behaviour ----------------------------------------------------------------------

TEST_F(CollectionsTest, MapAndSetMethodsFollowTheLanguage) {
  // eq compares with === and throws on a mismatch, and Script then does not report completion.
  // ITER is the first symbol-keyed property of Map.prototype that holds a function, and SPECIES is
  // the first own symbol of Map. Adding 1, 1 and '1' to a set leaves two members, since numbers
  // and strings are not converted into each other. Map.prototype is not itself a Map, so calling
  // get on it throws.
  EXPECT_EQ(Script(R"(
    var m = new Map();
    eq(m.set('a', 1), m, 'set returns the map');
    m.set(NaN, 'nan'); m.set(-0, 'zero');
    eq(m.get(NaN), 'nan', 'NaN key'); eq(m.get(0), 'zero', '0 finds -0');
    eq(m.size, 3, 'size'); eq(m.delete('a'), true, 'delete'); eq(m.delete('a'), false, 'again');
    eq(m.getOrInsert('x', 5), 5, 'getOrInsert adds'); eq(m.getOrInsert('x', 6), 5, 'keeps');
    eq(m.getOrInsertComputed('y', function (k) { return k + '!'; }), 'y!', 'computed');
    eq(Map.prototype[ITER], Map.prototype.entries, 'Map @@iterator');
    eq(Set.prototype.keys, Set.prototype.values, 'Set keys');
    eq(Set.prototype[ITER], Set.prototype.values, 'Set @@iterator');
    eq(Map[SPECIES], Map, 'species');
    eq(Object.prototype.toString.call(m), '[object Map]', 'tag');
    var s = new Set(); s.add(1).add(1).add('1');
    eq(s.size, 2, 'set size');
    m.clear(); eq(m.size, 0, 'clear');
    var threw = null;
    try { Map.prototype.get.call(Map.prototype, 1); } catch (e) { threw = e; }
    eq(threw.message, 'get method called on incompatible Map.prototype', 'receiver');
    threw = null;
    try { Map(); } catch (e) { threw = e; }
    eq(threw.message, 'calling a builtin Map constructor without new is forbidden', 'no new');
  )"),
            "");
}

// The first iterator has yielded a when b is deleted, e is added and a is deleted and set again,
// so c, d, e and a remain. Once it has reported done, adding f does not revive it. The second
// iterator has yielded one value when the map is cleared, and then sees the 26 added afterwards.
TEST_F(CollectionsTest, IteratorsStayValidWhileTheCollectionChanges) {
  // In the map of 200, each even key r deletes r + 1 and r + 3: 0 removes 1 and 3, 2 removes 3 and
  // 5, and 198 removes 199. The odd keys are gone before the walk reaches them, so 100 keys are
  // seen in rising order and 100 are left.
  EXPECT_EQ(Script(R"(
    function keys(it) { var out = ''; for (var r = it.next(); !r.done; r = it.next()) out += r.value; return out; }
    var m = new Map();
    m.set('a', 1); m.set('b', 2); m.set('c', 3); m.set('d', 4);
    var it = m.keys(); eq(it.next().value, 'a', 'first');
    m.delete('b');                  // the entry it is about to yield
    m.set('e', 5);                  // added during iteration
    m.delete('a'); m.set('a', 0);   // deleted and re-added: yielded again at the end
    eq(keys(it), 'cdea', 'after changes');
    m.set('f', 6); eq(it.next().done, true, 'exhausted stays exhausted');
    var it2 = m.values(); it2.next(); m.clear(); m.set('z', 26);
    eq(keys(it2), '26', 'after clear only new entries');
    var big = new Map(); for (var i = 0; i < 200; i++) big.set(i, i);
    var it3 = big.keys(), seen = 0, last = -1;
    for (var r = it3.next(); !r.done; r = it3.next()) {
      check(r.value > last, 'order'); last = r.value; seen++;
      if (r.value % 2 == 0) for (var j = r.value + 1; j < r.value + 4 && j < 200; j += 2) big.delete(j);
    }
    eq(seen, big.size, 'every remaining entry once');
    var threw = null;
    try { new Map().keys().next.call(new Set().values()); } catch (e) { threw = e; }
    check(threw instanceof TypeError, 'Map iterator next on a Set iterator');
    eq(Object.prototype.toString.call(new Set().values()), '[object Set Iterator]', 'iterator tag');
    var entries = ''; var s = new Set(); s.add('x'); s.add('y');
    for (var e of s.entries()) entries += e[0] + e[1];
    eq(entries, 'xxyy', 'set entries');
  )"),
            "");
}

TEST_F(CollectionsTest, ConstructorFastPathsCallAPatchedAdder) {
  // A constructor that copies a table directly must still call a replaced adder or iterator: two
  // adder calls for two entries, one iterator call for a copy. Each patch is undone before the
  // next part, or it would change later counts. The set ss is filled through origAdd so that
  // setCalls is still 0 when new Set(ss) runs. The last iterator yields the number 1, which cannot
  // supply a key and a value.
  EXPECT_EQ(Script(R"(
    var src = new Map(); src.set(1, 'one'); src.set(2, 'two');
    var copy = new Map(src); eq(copy.get(2), 'two', 'copied');
    var calls = 0, orig = Map.prototype.set;
    Map.prototype.set = function (k, v) { calls++; return orig.call(this, k, v); };
    new Map(src); eq(calls, 2, 'patched Map.prototype.set called');
    Map.prototype.set = orig;
    var setCalls = 0, origAdd = Set.prototype.add;
    Set.prototype.add = function (v) { setCalls++; return origAdd.call(this, v); };
    var ss = new Set(); origAdd.call(ss, 1); origAdd.call(ss, 2);
    new Set(ss); eq(setCalls, 2, 'patched Set.prototype.add called');
    Set.prototype.add = origAdd;
    // A patched iterator is used instead of the table copy.
    var iterCalls = 0, origEntries = Map.prototype.entries;
    Map.prototype[ITER] = function () { iterCalls++; return origEntries.call(this); };
    eq(new Map(src).size, 2, 'copy through the patched iterator'); eq(iterCalls, 1, 'iterator');
    Map.prototype[ITER] = origEntries;
    var vcalls = 0, origValues = Set.prototype.values;
    Set.prototype[ITER] = function () { vcalls++; return origValues.call(this); };
    eq(new Set(ss).size, 2, 'set copy'); eq(vcalls, 1, 'set iterator');
    var threw = null;
    try { new Map({ [ITER]: function () { var d = false; return { next: function () { var r = { done: d, value: 1 }; d = true; return r; } }; } }); } catch (e) { threw = e; }
    eq(threw && threw.message, 'iterable for Map should have array-like objects', 'non-object item');
  )"),
            "");
}

// text joins the members in iteration order, so the strings check order as well as contents: the
// union keeps the first set's 1, 2, 3 and appends 4.
TEST_F(CollectionsTest, SetAlgebraFollowsTheLanguage) {
  // The object like is no Set, just size, has and keys. Each call of keys starts a new iterator
  // that yields 3 once, so one object serves both operations: the intersection is 3, and the union
  // stays at 1, 2, 3.
  EXPECT_EQ(Script(R"(
    function s(a, b, c, d) { var r = new Set(); var all = [a, b, c, d]; for (var i = 0; i < 4; i++) if (all[i] !== undefined) r.add(all[i]); return r; }
    function text(set) { var out = ''; set.forEach(function (v) { out += v; }); return out; }
    var a = s(1, 2, 3), b = s(2, 3, 4);
    eq(text(a.union(b)), '1234', 'union'); eq(text(a.intersection(b)), '23', 'intersection');
    eq(text(a.difference(b)), '1', 'difference'); eq(text(a.symmetricDifference(b)), '14', 'symdiff');
    eq(a.isSubsetOf(s(1, 2, 3, 4)), true, 'subset'); eq(a.isSubsetOf(b), false, 'not subset');
    eq(a.isSupersetOf(s(1, 2)), true, 'superset'); eq(a.isDisjointFrom(s(7, 8)), true, 'disjoint');
    eq(a.isDisjointFrom(b), false, 'not disjoint');
    // A set-like argument: size, has and keys are read once and used.
    var like = { size: 1, has: function (v) { return v === 3; }, keys: function () {
      var done = false; return { next: function () { var r = { done: done, value: 3 }; done = true; return r; } }; } };
    eq(text(a.intersection(like)), '3', 'set-like intersection'); eq(text(a.union(like)), '123', 'set-like union');
    var threw = null;
    try { a.union({ size: NaN, has: function () {}, keys: function () {} }); } catch (e) { threw = e; }
    check(threw instanceof TypeError, 'NaN size');
    threw = null;
    try { a.union({ size: 1, has: 1, keys: function () {} }); } catch (e) { threw = e; }
    check(threw instanceof TypeError, 'has not callable');
  )"),
            "");
}

// ---- The collector -------------------------------------------------------------------------

TEST_F(CollectionsTest, TablesAndIteratorsSurviveCollections) {
  // Each pass adds an object key and a string key to m but one object to s, so m has 100 entries
  // and s has 50. The iterators stop two and one entries in, and 98 and 49 must remain after the
  // collections. The assertion is fatal because the later script uses these variables.
  ASSERT_EQ(Script(R"(
    var keys = []; var m = new Map(); var s = new Set();
    for (var i = 0; i < 50; i++) { var k = { i: i }; m.set(k, 'v' + i); s.add(k); m.set('s' + i, i); }
    var firstKey = null; m.forEach(function (v, k) { if (firstKey === null) firstKey = k; });
    var it = m.keys(); it.next(); it.next();
    var sit = s.values(); sit.next();
  )"),
            "");
  // A plain collection first, then two shrinking ones, so that the second compaction works on what
  // the first left behind.
  for (JS::GCOptions options :
       {JS::GCOptions::Normal, JS::GCOptions::Shrink, JS::GCOptions::Shrink}) {
    Collect(options);
  }
  EXPECT_EQ(Script(R"(
    eq(m.size, 100, 'size after collections');
    eq(m.get(firstKey), 'v0', 'object key found after compaction');
    eq(m.has(firstKey), true, 'has');
    eq(s.has(firstKey), true, 'set has');
    eq(m.get('s7'), 7, 'string key');
    var n = 0; for (var r = it.next(); !r.done; r = it.next()) n++;
    eq(n, 98, 'iterator resumes where it was');
    var sn = 0; for (var r = sit.next(); !r.done; r = sit.next()) sn++;
    eq(sn, 49, 'set iterator resumes');
  )"),
            "");
}

TEST_F(CollectionsTest, WeakMapEntriesWhoseKeyDiesAreSwept) {
  // The ten other keys are local to a function that has returned, so nothing but the weak
  // collections refers to them. The failed wm.set(1, 1) adds nothing, which makes the count before
  // the collections 11: kept and those ten.
  ASSERT_EQ(Script(R"(
    var wm = new WeakMap(); var ws = new WeakSet(); var kept = {};
    wm.set(kept, 1); ws.add(kept);
    (function () { for (var i = 0; i < 10; i++) { var k = {}; wm.set(k, i); ws.add(k); } })();
    eq(wm.get(kept), 1, 'get'); eq(wm.has({}), false, 'has of another object');
    var threw = null; try { wm.set(1, 1); } catch (e) { threw = e; }
    check(threw instanceof TypeError, 'primitive key');
  )"),
            "");
  JS::Value wm = GlobalValue("wm");
  JS::Value ws = GlobalValue("ws");
  ASSERT_TRUE(wm.IsObject() && ws.IsObject());
  EXPECT_EQ(WeakCollectionCount(wm.ToObjectOrNull()), 11u);
  Collect();
  Collect();
  // Fetched again because wm and ws are plain locals that the collector does not know of; the
  // objects themselves are held by the globals.
  wm = GlobalValue("wm");
  ws = GlobalValue("ws");
  EXPECT_EQ(WeakCollectionCount(wm.ToObjectOrNull()), 1u);
  EXPECT_EQ(WeakCollectionCount(ws.ToObjectOrNull()), 1u);
  // A count of 1 does not say which entry survived; this shows that it is the one whose key is
  // still held.
  EXPECT_EQ(Script("eq(wm.get(kept), 1, 'kept entry'); eq(ws.has(kept), true, 'kept');"), "");
}

TEST_F(CollectionsTest, SymbolsThatAreNotRegisteredCanBeHeldWeakly) {
  // Symbol('k') makes a new symbol each time, so a second one must not find the entry of s.
  // getOrInsert answers the stored 1 and ignores 9. A symbol also serves as an unregister token:
  // the first unregister removes the registration and answers true, the second finds nothing and
  // answers false.
  EXPECT_EQ(Script(R"(
    var wm = new WeakMap(); var ws = new WeakSet();
    var s = Symbol('k'); var wk = Symbol.iterator;
    eq(wm.set(s, 1), wm, 'set returns the map'); wm.set(wk, 2);
    eq(wm.get(s), 1, 'get'); eq(wm.get(wk), 2, 'well-known key'); eq(wm.has(Symbol('k')), false,
    'another symbol of the same description');
    eq(wm.getOrInsert(s, 9), 1, 'getOrInsert finds'); eq(wm.getOrInsertComputed(Symbol(), k =>
    typeof k), 'symbol', 'the callback gets the symbol');
    eq(wm.delete(s), true, 'delete'); eq(wm.has(s), false, 'deleted'); eq(wm.delete(s), false,
    'second delete');
    eq(ws.add(s), ws, 'add returns the set'); eq(ws.has(s), true, 'has'); eq(ws.delete(s), true,
    'set delete');
    var wr = new WeakRef(s); eq(wr.deref(), s, 'deref answers the same symbol');
    var fr = new FinalizationRegistry(function () {});
    fr.register({}, 'held', s); eq(fr.unregister(s), true, 'symbol token');
    eq(fr.unregister(s), false, 'token used up');
  )"),
            "");
  // A symbol of the global registry could be recreated at any time: it is never held weakly.
  for (const char* source :
       {"new WeakMap().set(Symbol.for('r'), 1)", "new WeakMap().getOrInsert(Symbol.for('r'), 1)",
        "new WeakSet().add(Symbol.for('r'))", "new WeakRef(Symbol.for('r'))",
        "new FinalizationRegistry(function () {}).register(Symbol.for('r'), 1)",
        "new FinalizationRegistry(function () {}).register({}, 1, "
        "Symbol.for('r'))",
        "new FinalizationRegistry(function () {}).unregister(Symbol.for('r'))"}) {
    // t stays null when the statement does not throw, and then the check fails.
    EXPECT_EQ(Script((std::string("var t = null; try { ") + source +
                      "; } catch (e) { t = e; } check(t instanceof TypeError, 'rejected');")
                         .c_str()),
              "")
        << source;
  }
  // Lookups and deletes do not throw for such a symbol: it cannot be in the collection, so the
  // answer is just false.
  EXPECT_EQ(Script("eq(new WeakMap().has(Symbol.for('r')), false, 'has');"
                   "eq(new WeakSet().delete(Symbol.for('r')), false, 'delete');"),
            "");
}

TEST_F(CollectionsTest, SymbolKeysLiveAsLongAsTheSymbol) {
  // Only a property key keeps the first symbol alive, and only the maps see the second.
  ASSERT_EQ(Script(R"(
    var wm = new WeakMap(); var ws = new WeakSet(); var holder = {};
    (function () {
      var s = Symbol('kept'); holder[s] = 0; wm.set(s, 'value'); ws.add(s);
      for (var i = 0; i < 10; i++) { var d = Symbol('dead'); wm.set(d, i); ws.add(d); }
    })();
  )"),
            "");
  EXPECT_EQ(WeakCollectionCount(GlobalValue("wm").ToObjectOrNull()), 11u);
  Collect();
  Collect(JS::GCOptions::Shrink);
  EXPECT_EQ(WeakCollectionCount(GlobalValue("wm").ToObjectOrNull()), 1u);
  EXPECT_EQ(WeakCollectionCount(GlobalValue("ws").ToObjectOrNull()), 1u);
  // The symbol is taken back from the property key of holder, so a hit shows that map and object
  // still agree on it after the collections.
  EXPECT_EQ(Script("var s = Object.getOwnPropertySymbols(holder)[0];"
                   "eq(wm.get(s), 'value', 'found by the symbol read back'); eq(ws.has(s), true, "
                   "'set');"),
            "");
}

// ---- Embedding functions -------------------------------------------------------------------

TEST_F(CollectionsTest, EmbeddingFunctionsWorkOnABackingMap) {
  JSObject* map = JS::CreateMapObject(cx());
  ASSERT_NE(map, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(map));
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, Str("one"), JS::Int32Value(1)));
  ASSERT_TRUE(JS::MapObjectSet(cx(), map, JS::Int32Value(2), Str("two")));
  EXPECT_EQ(JS::MapObjectSize(cx(), map), 2u);
  JS::Value value;
  ASSERT_TRUE(JS::MapObjectGet(cx(), map, Str("one"), &value));
  EXPECT_EQ(value, JS::Int32Value(1));
  // A missing key is not an error: the call succeeds and writes undefined. value still held 1 from
  // the call before, so it must really be overwritten.
  ASSERT_TRUE(JS::MapObjectGet(cx(), map, Str("missing"), &value));
  EXPECT_TRUE(value.IsUndefined());
  bool flag = false;
  ASSERT_TRUE(JS::MapObjectDelete(cx(), map, JS::Int32Value(2), &flag));
  EXPECT_TRUE(flag);
  // flag is still true from the first delete, so the call has to write false for a key that is
  // gone.
  ASSERT_TRUE(JS::MapObjectDelete(cx(), map, JS::Int32Value(2), &flag));
  EXPECT_FALSE(flag);

  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("backing")),
                                     root.get(), 0));
  JS::Value iterator;
  // Entry 2 has been deleted, so each iterator has one item to give. Keys and values are
  // primitives and entries are arrays, and one script turns either into text. The iterator is
  // stored in the global before the script runs, which also keeps it alive while the script
  // allocates.
  for (auto [fn, expected] : {std::pair{&JS::MapObjectKeys, "one"},
                              {&JS::MapObjectValues, "1"},
                              {&JS::MapObjectEntries, "one,1"}}) {
    ASSERT_TRUE(fn(cx(), map, &iterator));
    ASSERT_TRUE(
        DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("iter")), iterator, 0));
    EXPECT_EQ(Script((std::string("var r = iter.next().value; eq(typeof r === 'object' ? r[0] + "
                                  "',' + r[1] : '' + r, '") +
                      expected + "', 'iterator');")
                         .c_str()),
              "");
  }
  ASSERT_EQ(Script("var seen = ''; function cb(v, k, m) { check(m === backing, 'map'); seen += k + "
                   "'=' + v + (this === backing) + ';'; }"),
            "");
  // The map is passed as the callback's this value too, so cb records 'one=1true;': key, value and
  // whether this was the map.
  ASSERT_TRUE(JS::MapObjectForEach(cx(), map, GlobalValue("cb"), root.get()));
  EXPECT_EQ(Script("eq(seen, 'one=1true;', 'forEach');"), "");
  ASSERT_EQ(Script("function thrower() { throw new RangeError('from callback'); }"), "");
  EXPECT_FALSE(JS::MapObjectForEach(cx(), map, GlobalValue("thrower"), JS::UndefinedValue()));
  EXPECT_TRUE(cx()->IsExceptionPending());
  // The failed call leaves its exception pending. It is cleared here so that the calls below start
  // without one.
  cx()->ClearExceptionIfThrowing();
  EXPECT_TRUE(JS::MapObjectClear(cx(), map));
  EXPECT_EQ(JS::MapObjectSize(cx(), map), 0u);
  EngineVector<JS::Value, 8> out;
  ASSERT_TRUE(JS::MapObjectCollectEntries(cx(), map, &out));
  EXPECT_EQ(out.Length(), 0u);
}

TEST_F(CollectionsTest, EmbeddingFunctionsWorkOnABackingSet) {
  JSObject* set = JS::CreateSetObject(cx());
  ASSERT_NE(set, nullptr);
  Rooted<JS::Value> root(cx()->runtime(), RootKind::Value, JS::ObjectValue(set));
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, Str("a")));
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, Str("b")));
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, Str("a")));
  EXPECT_EQ(JS::SetObjectSize(cx(), set), 2u);
  bool flag = false;
  ASSERT_TRUE(JS::SetObjectHas(cx(), set, Str("b"), &flag));
  EXPECT_TRUE(flag);
  ASSERT_TRUE(JS::SetObjectDelete(cx(), set, Str("b"), &flag));
  EXPECT_TRUE(flag);
  // With b deleted, c goes behind a, and the iterators below must give a, then c.
  ASSERT_TRUE(JS::SetObjectAdd(cx(), set, Str("c")));
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("backing")),
                                     root.get(), 0));
  JS::Value keys, values, entries;
  ASSERT_TRUE(JS::SetObjectKeys(cx(), set, &keys));
  // Rooted because creating the next iterators may start a collection, and nothing else refers to
  // this one until it is defined on the global.
  Rooted<JS::Value> keysRoot(cx()->runtime(), RootKind::Value, keys);
  ASSERT_TRUE(JS::SetObjectValues(cx(), set, &values));
  Rooted<JS::Value> valuesRoot(cx()->runtime(), RootKind::Value, values);
  ASSERT_TRUE(JS::SetObjectEntries(cx(), set, &entries));
  ASSERT_TRUE(
      DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("ki")), keysRoot.get(), 0));
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("vi")),
                                     valuesRoot.get(), 0));
  ASSERT_TRUE(
      DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("ei")), entries, 0));
  // Each iterator has a position of its own, so running ki to its end leaves vi and ei at the
  // start. In a set's entries both halves are the value, hence 'aacc'.
  EXPECT_EQ(Script(R"(
    function all(it, f) { var out = ''; for (var r = it.next(); !r.done; r = it.next()) out += f(r.value); return out; }
    var id = function (v) { return v; };
    eq(all(ki, id), 'ac', 'keys'); eq(all(vi, id), 'ac', 'values');
    eq(all(ei, function (e) { return e[0] + e[1]; }), 'aacc', 'entries');
    var seen = ''; function cb(v, k, s) { check(s === backing, 'set'); seen += v + k; }
  )"),
            "");
  // The callback gets the value in place of a key as well, so the members a and c are recorded as
  // 'aacc'.
  ASSERT_TRUE(JS::SetObjectForEach(cx(), set, GlobalValue("cb"), JS::UndefinedValue()));
  EXPECT_EQ(Script("eq(seen, 'aacc', 'forEach');"), "");
  EXPECT_TRUE(JS::SetObjectClear(cx(), set));
  EngineVector<JS::Value, 8> out;
  ASSERT_TRUE(JS::SetObjectCollectKeys(cx(), set, &out));
  EXPECT_EQ(out.Length(), 0u);
}

}  // namespace
}  // namespace js
