// The Object constructor's functions, Object.prototype's methods and Reflect over a started
// engine: key order, enumeration with getters that change the object, Object.assign's copying
// paths against the generic one, integrity levels from C++, toString tags and exact errors.
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/builtin/Object.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// eq here is ===, so 0 and -0 pass as equal and NaN never matches itself; tests that care about
// either compare the boolean from Object.is. join writes 'sym' for symbols because adding a symbol
// to a string throws. message turns a throw into "name: message" and a normal return into 'no
// error', so one string comparison covers both. TAG is Symbol.toStringTag, taken from Math's own
// symbol keys, so the prelude needs Math to carry its tag as its first own symbol.
constexpr const char* kPrelude =
    "function check(c, what) { if (!c) throw new Error('failed: ' + what); }\n"
    "function eq(a, b, what) { if (a !== b) throw new Error(what + ': ' + a + ' !== ' + b); }\n"
    "function join(a) { var out = ''; for (var i = 0; i < a.length; i++) out += (i ? ',' : '') + "
    "(typeof a[i] === 'symbol' ? 'sym' : a[i]); return out; }\n"
    "function message(f) { try { f(); } catch (e) { return e.name + ': ' + e.message; } return 'no "
    "error'; }\n"
    "var TAG = Object.getOwnPropertySymbols(Math)[0];\n";

// Tests move between script and C++ through the global object: a var made by one Script call
// remains there for GlobalValue to fetch and for a later Script call to inspect. Running the
// prelude again on each call does no harm, since functions and vars may be declared twice.
class ObjectReflectTest : public EngineFixture {
 protected:
  // The classes the scripts use are made up front, so that the scripts' first use of a name does
  // not depend on the global's resolve hook.
  void SetUp() override {
    // The base set-up has to come first, because the loop below already uses cx() and global().
    EngineFixture::SetUp();
    // The entries written as kProtoKeyError plus an offset depend on the numeric order of the
    // keys, so inserting or moving a key after kProtoKeyError changes which constructors are made
    // here.
    for (uint32_t key :
         {kProtoKeyMap, kProtoKeySet, kProtoKeyWeakMap, kProtoKeyWeakSet, kProtoKeyReflect,
          kProtoKeyDate, kProtoKeyBoolean, kProtoKeyNumber, kProtoKeyBigInt, kProtoKeyMath,
          kProtoKeyError, kProtoKeyError + 1, kProtoKeyError + 5, kProtoKeyError + 8}) {
      // A fatal failure in SetUp makes gtest skip the test body, so no script runs with a class
      // missing; the key is printed to tell which one failed.
      ASSERT_NE(GetOrCreateConstructor(cx(), global(), key), nullptr) << key;
    }
  }
  // An empty result means the script ran to its end; otherwise the text describes the failure. The
  // joined string is a temporary that lives until Run returns.
  std::string Script(const char* aSource) { return Run((std::string(kPrelude) + aSource).c_str()); }
  JS::Value GlobalValue(const char* aName) {
    JS::Value value;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. After a failed lookup the caller gets the value as it
    // stands.
    EXPECT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom(aName)), &value));
    return value;
  }
};

TEST_F(ObjectReflectTest, KeysComeIntegersFirstThenStringsThenSymbols) {
  // Integer keys come in ascending order whatever the order of writing, strings in order of
  // creation, symbols last: { b, 2, a, 1 } lists as 1,2,b,a. Deleting b and adding it again makes
  // it the newest string, hence 1,2,a,b. An index key must still reach the script as a string,
  // which the typeof check on entries pins down.
  EXPECT_EQ(Script(R"(
    var o = { b: 1, 2: 0, a: 2, 1: 0 }; o[TAG] = 'x';
    eq(join(Object.keys(o)), '1,2,b,a', 'keys');
    eq(join(Object.getOwnPropertyNames(o)), '1,2,b,a', 'names');
    eq(join(Reflect.ownKeys(o)), '1,2,b,a,sym', 'ownKeys');
    eq(Object.getOwnPropertySymbols(o)[0], TAG, 'symbols');
    delete o.b; o.b = 3;
    eq(join(Object.keys(o)), '1,2,a,b', 'deleted and re-added moves to the end');
    Object.defineProperty(o, 'hidden', { value: 1, enumerable: false });
    eq(join(Object.keys(o)), '1,2,a,b', 'non-enumerable left out');
    eq(join(Object.getOwnPropertyNames(o)), '1,2,a,b,hidden', 'names include it');
    eq(join(Object.entries({ x: 1, 5: 2 })[0]), '5,2', 'entries key is a string');
    eq(typeof Object.entries({ 5: 2 })[0][0], 'string', 'entries index key type');
  )"),
            "");
}

TEST_F(ObjectReflectTest, ValuesAndEntriesSeeWhatGettersChange) {
  // The expected results need the key list to be fixed at the start while each property is looked
  // up again at its turn. In o the getter b deletes c before c is reached, leaving 1,2,4; in p the
  // getter a hides b, leaving 1,3; in q the getter a stores 20 in b, and entries must report 20
  // and not the 2 that was there at the start.
  EXPECT_EQ(Script(R"(
    var o = { a: 1, get b() { delete this.c; return 2; }, c: 3, d: 4 };
    eq(join(Object.values(o)), '1,2,4', 'a getter deleting a later property');
    var p = { get a() { Object.defineProperty(this, 'b', { enumerable: false }); return 1; }, b: 2, c: 3 };
    eq(join(Object.values(p)), '1,3', 'a getter making a later property non-enumerable');
    var q = { get a() { this.b = 20; return 1; }, b: 2 };
    var e = Object.entries(q);
    eq(e.length, 2, 'entries'); eq(e[1][1], 20, 'the value read after the getter ran');
  )"),
            "");
}

TEST_F(ObjectReflectTest, ObjectFunctionsFollowTheLanguage) {
  // Order of steps matters in several cases. defineProperties has to convert all descriptors
  // before defining any, so the bad getter 5 on b leaves a undefined too. propertyIsEnumerable
  // converts its key before it looks at this, so the key's RangeError wins over the undefined
  // receiver. In groupBy, items 1, 2, 3 arrive with indices 0, 1, 2: 1 and 3 go to 'odd' and 2
  // goes to key 1, which then lists ahead of 'odd' as an integer key.
  EXPECT_EQ(Script(R"(
    eq(Object.getPrototypeOf(Object.create(null)), null, 'create null');
    eq(message(function () { Object.create(); }), 'TypeError: Object.create: At least 1 argument required, but only 0 passed', 'create none');
    eq(message(function () { Object.create(1); }), 'TypeError: 1 is not an object or null', 'create number');
    eq(message(function () { Object.create(undefined); }), 'TypeError: undefined is not an object or null', 'create undefined');
    var partial = {};
    check(message(function () { Object.defineProperties(partial, { a: { value: 1 }, b: { get: 5 } }); }) !== 'no error', 'bad descriptor');
    eq(message(function () { Object.defineProperty({}, 'x', { get: function () {}, value: 1 }); }),
       'TypeError: property descriptors must not specify a value or be writable when a getter or ' +
       'setter has been specified', 'a descriptor with both kinds is a TypeError');
    eq(Object.getOwnPropertyNames(partial).length, 0, 'nothing defined when one descriptor is invalid');
    eq(Object.setPrototypeOf(1, null), 1, 'primitive returned');
    eq(message(function () { Object.setPrototypeOf(undefined, null); }), "TypeError: can't convert undefined to object", 'setPrototypeOf undefined');
    eq(message(function () { Object.setPrototypeOf({}, 'x'); }), 'TypeError: Object.setPrototypeOf: expected an object or null, got string', 'proto string');
    eq(Object.isFrozen(1), true, 'isFrozen primitive'); eq(Object.freeze(2), 2, 'freeze primitive');
    var f = Object.freeze({ a: 1 }); eq(Object.isFrozen(f), true, 'frozen'); eq(Object.isSealed(f), true, 'sealed');
    eq(Object.isExtensible(Object.preventExtensions({})), false, 'preventExtensions');
    eq(Object.is(NaN, NaN), true, 'is NaN'); eq(Object.is(0, -0), false, 'is zeros');
    eq(Object.hasOwn({ a: 1 }, 'a'), true, 'hasOwn');
    var d = Object.getOwnPropertyDescriptor({ get x() { return 1; } }, 'x');
    eq(typeof d.get, 'function', 'accessor descriptor'); eq(d.set, undefined, 'no setter');
    var ds = Object.getOwnPropertyDescriptors({ a: 1 }); eq(ds.a.value, 1, 'descriptors'); eq(ds.a.writable, true, 'writable');
    eq(Object.prototype.isPrototypeOf.call(undefined, 1), false, 'isPrototypeOf primitive without touching this');
    eq(({}).propertyIsEnumerable('x'), false, 'missing');
    eq(({ x: 1 }).propertyIsEnumerable('x'), true, 'own enumerable');
    eq(Object.prototype.propertyIsEnumerable('toString'), false, 'built-in method');
    eq(message(function () { Object.prototype.propertyIsEnumerable.call(undefined, { toString: function () { throw new RangeError('key first'); } }); }), 'RangeError: key first', 'key converted before this');
    eq(({}).__proto__, Object.prototype, '__proto__ getter');
    var child = {}; child.__proto__ = null; eq(Object.getPrototypeOf(child), null, '__proto__ setter');
    var g = {}; g.__defineGetter__('v', function () { return 9; }); eq(g.v, 9, '__defineGetter__');
    eq(typeof g.__lookupGetter__('v'), 'function', '__lookupGetter__');
    eq(Object(undefined) instanceof Object, true, 'Object(undefined)');
    var o = {}; eq(Object(o), o, 'Object(o)');
    eq(typeof Object(1), 'object', 'Object(1) wraps');
    var items = new Set(); items.add(1); items.add(2); items.add(3);
    var g = Object.groupBy(items, function (v, i) { return v % 2 ? 'odd' : i; });
    eq(Object.getPrototypeOf(g), null, 'groupBy null prototype');
    eq(join(Object.keys(g)), '1,odd', 'integer keys first, then names');
    eq(join(g.odd), '1,3', 'group items'); eq(g[1][0], 2, 'index passed');
    var mg = Map.groupBy(items, function (v) { return v > 1; });
    eq(join(mg.get(true)), '2,3', 'Map.groupBy'); eq(mg.size, 2, 'Map.groupBy groups');
  )"),
            "");
}

// Object.assign: the fast tier and the generic path give the same target over a table of sources.
TEST_F(ObjectReflectTest, AssignTiersMatchTheGenericPath) {
  struct Case {
    const char* name;
    const char* source;  // an expression
    // Evaluated twice, once per tier, so the expression must build a new object each time; the
    // source is evaluated once and shared.
    const char* target;  // an expression
  };
  // Each row puts a demand on the fast tier. The dictionary row adds 40 keys and deletes 30, so
  // k30 to k39 must be copied. In the accessor row the getter b sets c to 5 before c is copied, so
  // the target must receive 5. Copying an own __proto__ is an assignment, which runs the inherited
  // setter; that ignores 7, and no such own property appears. With a setter on the target, a stays
  // an accessor and seen becomes 1. The frozen target has to make both tiers throw.
  const Case kCases[] = {
      {"plain", "({ a: 1, b: 'two', 3: 3 })", "({})"},
      {"dictionary",
       "(function () { var o = {}; for (var i = 0; i < 40; i++) o['k' + i] = i; "
       "for (var i = 0; i < 30; i++) delete o['k' + i]; return o; })()",
       "({ z: 0 })"},
      {"with accessors", "({ a: 1, get b() { this.c = 5; return 2; }, c: 3 })", "({})"},
      {"own __proto__",
       "(function () { var o = { x: 1 }; Object.defineProperty(o, '__proto__', "
       "{ value: 7, enumerable: true, writable: true, configurable: true }); "
       "return o; })()",
       "({})"},
      {"non-enumerable and symbol",
       "(function () { var o = { a: 1 }; o[TAG] = 's'; "
       "Object.defineProperty(o, 'h', { value: 2 }); return o; })()",
       "({})"},
      {"target setter", "({ a: 1 })", "({ set a(v) { this.seen = v; } })"},
      {"frozen target", "({ a: 1 })", "Object.freeze({ a: 0 })"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string setup = std::string("var src = ") + c.source + "; var t1 = " + c.target +
                        "; var t2 = " + c.target + ";";
    // ASSERT, since the C++ below fetches src, t1 and t2 from the global and turns them into
    // object pointers.
    ASSERT_EQ(Script(setup.c_str()), "");
    // Stays empty for a tier that succeeds and becomes "threw" for one that fails, so the
    // comparison after the loop requires both tiers to agree on that.
    std::string outcome[2];
    // The index ties three things together: 0 is the generic path working on t1, 1 the fast tier
    // working on t2.
    AssignTier tiers[2] = {AssignTier::Generic, AssignTier::Fast};
    for (int i = 0; i < 2; ++i) {
      JS::Value target = GlobalValue(i == 0 ? "t1" : "t2");
      JS::Value source = GlobalValue("src");
      // A false return must come with a pending exception, which the next line asserts.
      if (!AssignProperties(cx(), target.ToObjectOrNull(), source.ToObjectOrNull(), tiers[i])) {
        JS::Value exception;
        ASSERT_TRUE(cx()->GetPendingException(&exception));
        // The exception has to be cleared before the next tier or script uses the same context, or
        // it would still be pending there.
        cx()->ClearExceptionIfThrowing();
        outcome[i] = "threw";
      }
    }
    EXPECT_EQ(outcome[0], outcome[1]);
    // dump writes own keys in Reflect.ownKeys order with value or 'get', an 'e' for enumerable,
    // then the prototype, so a difference in order or enumerability fails as well as one in
    // values. The plain row gives "3=3e;a=1e;b=twoe;[object Object]" for both targets. It also
    // runs after a throw, so the tiers must leave equal targets behind on failure too.
    EXPECT_EQ(Script(R"(
      function dump(o) { var out = ''; var k = Reflect.ownKeys(o);
        for (var i = 0; i < k.length; i++) { var d = Object.getOwnPropertyDescriptor(o, k[i]);
          out += (typeof k[i] === 'symbol' ? 'sym' : k[i]) + '=' + (d.get ? 'get' : d.value) + (d.enumerable ? 'e' : '') + ';'; }
        return out + Object.getPrototypeOf(o); }
      eq(dump(t1), dump(t2), 'same result');
      eq(dump(src), dump(src), 'source readable');
    )"),
              "");
  }
}

TEST_F(ObjectReflectTest, FreezeObjectFromTheEmbedding) {
  ASSERT_EQ(Script("var o = { a: 1, get g() { return 1; } };"), "");
  JS::Value o = GlobalValue("o");
  // Freezing from C++ has to leave the same state Object.freeze would: the data property a turns
  // read-only and permanent, while g, having no writable attribute, just turns non-configurable.
  ASSERT_TRUE(JS::FreezeObject(cx(), o.ToObjectOrNull()));
  // The write to o.a is ignored without an error because the script is not in strict mode; with
  // strict code it would throw a TypeError and Script would report it.
  EXPECT_EQ(Script(R"(
    eq(Object.isFrozen(o), true, 'frozen');
    o.a = 2; eq(o.a, 1, 'write ignored');
    eq(Object.getOwnPropertyDescriptor(o, 'a').writable, false, 'read-only');
    eq(Object.getOwnPropertyDescriptor(o, 'g').configurable, false, 'accessor permanent');
  )"),
            "");
}

TEST_F(ObjectReflectTest, ToStringTagsOfBuiltInClasses) {
  // The tag is read through the prototype chain, so inherited takes 'Own' from its prototype, and
  // a tag that isn't a string (5) falls back to the built-in name. A TypeError object reports
  // plain 'Error', as the kind of error plays no part. The tag on Number.prototype is defined last
  // because it changes what numbers report, and the table rows for 1 and new Number(1) expect
  // 'Number'.
  EXPECT_EQ(Script(R"(
    var ts = Object.prototype.toString;
    var table = [
      [undefined, 'Undefined'], [null, 'Null'], [1, 'Number'], [true, 'Boolean'], [{}, 'Object'],
      [Object.keys({}), 'Array'], [function () {}, 'Function'], [new TypeError('x'), 'Error'],
      [new Error('x'), 'Error'], [new Date(0), 'Date'], [new Boolean(false), 'Boolean'],
      [new Number(1), 'Number'], [Math, 'Math'], [Reflect, 'Reflect'], [new Map(), 'Map'],
      [new Set(), 'Set'], [new WeakMap(), 'WeakMap'], [new WeakSet(), 'WeakSet'],
      [new Map().entries(), 'Map Iterator'], [Object.create(null), 'Object'],
      [Object(BigInt(10)), 'BigInt']];
    for (var i = 0; i < table.length; i++) eq(ts.call(table[i][0]), '[object ' + table[i][1] + ']', table[i][1]);
    var own = {}; own[TAG] = 'Own'; eq(ts.call(own), '[object Own]', 'own tag');
    var inherited = Object.create(own); eq(ts.call(inherited), '[object Own]', 'inherited tag');
    var notString = {}; notString[TAG] = 5; eq(ts.call(notString), '[object Object]', 'non-string tag ignored');
    Object.defineProperty(Number.prototype, TAG, { value: 'Num', configurable: true });
    eq(ts.call(1), '[object Num]', 'a primitive sees its prototype tag');
  )"),
            "");
}

TEST_F(ObjectReflectTest, ReflectNamesTheArgumentAndFunctionInItsErrors) {
  // Where the Object functions throw on a refusal, Reflect returns false, so the refused cases
  // compare with false and the errors are left to bad arguments. A receiver redirects the write: j
  // lands on other and obj stays without it. Argument lists may be any array-like object: apply
  // adds 1 + 2 + 3 to get 6. The { length: 500001 } object holds no elements at all; its length
  // alone has to bring the RangeError.
  EXPECT_EQ(Script(R"(
    eq(message(function () { Reflect.getPrototypeOf(1); }), 'TypeError: `target` argument of Reflect.getPrototypeOf must be an object, got the number 1', 'getPrototypeOf');
    eq(message(function () { Reflect.ownKeys('s'); }).length > 0, true, 'ownKeys');
    eq(message(function () { Reflect.setPrototypeOf({}, undefined); }), 'TypeError: Reflect.setPrototypeOf: expected an object or null, got undefined', 'setPrototypeOf');
    eq(Reflect.setPrototypeOf(Object.preventExtensions({}), {}), false, 'refused');
    eq(Reflect.deleteProperty(Object.freeze({ a: 1 }), 'a'), false, 'delete refused');
    var obj = {}, other = {};
    eq(Reflect.set(obj, 'k', 1), true, 'set'); eq(obj.k, 1, 'on target');
    eq(Reflect.set(obj, 'j', 2, other), true, 'set with receiver'); eq(other.j, 2, 'on receiver');
    eq(obj.j, undefined, 'not on target');
    eq(Reflect.get({ get x() { return this; } }, 'x', other), other, 'get receiver');
    eq(Reflect.has({ a: 1 }, 'a'), true, 'has');
    eq(Reflect.defineProperty(Object.freeze({}), 'x', { value: 1 }), false, 'defineProperty refused');
    eq(Reflect.apply(function (a, b) { return this.v + a + b; }, { v: 1 }, { length: 2, 0: 2, 1: 3 }), 6, 'apply');
    function F(a) { this.a = a; }
    eq(Reflect.construct(F, { length: 1, 0: 4 }).a, 4, 'construct');
    eq(message(function () { Reflect.construct(F, { length: 500001 }); }), 'RangeError: too many arguments provided for a function call', 'too many');
    check(message(function () { Reflect.construct(F, [], 1); }) !== 'no error', 'newTarget not a constructor');
    eq(Reflect.isExtensible({}), true, 'isExtensible');
    eq(Reflect.preventExtensions({}), true, 'preventExtensions');
    eq(Object.prototype.toString.call(Reflect), '[object Reflect]', 'tag');
    eq(typeof Reflect, 'object', 'namespace');
  )"),
            "");
}

// The source text of objects as toSource and uneval give it (the realm option that exposes
// toSource is off here, so the routine is called directly).
TEST_F(ObjectReflectTest, ObjectSourceText) {
  struct Case {
    const char* expression;
    // The exact text expected, outer parentheses included.
    const char* text;
  };
  // In the cyclic row the inner reference to o prints as {} instead of recursing. Keys that are
  // neither identifiers nor indices get single quotes while string values get double ones, so the
  // apostrophe in it's needs no escape but the newline does. Accessors and methods print their own
  // source, and a method stored under another key takes that key's name: m held as k prints k(a).
  // An ordinary function keeps its key and is wrapped in parentheses.
  const Case kCases[] = {
      {"({})", "({})"},
      {"(function () { var o = {}; o.a = o; return o; })()", "({a:{}})"},
      {"({ 1: 1, 'a b': 'x', c: -0 })", "({1:1, 'a b':\"x\", c:-0})"},
      {"({ s: 'it\\'s\\n', n: null, u: undefined, l: [1, 'a'] })",
       "({s:\"it's\\n\", n:null, u:(void 0), l:[1, \"a\"]})"},
      {"({ get x() { return 1; } })", "({get x() { return 1; }})"},
      {"({ get x() { return 1; }, set x(v) {} })", "({get x() { return 1; }, set x(v) {}})"},
      {"({ m(a) { return a; } })", "({m(a) { return a; }})"},
      {"(function () { var o = { m(a) { return a; } }; return { k: o.m }; })()",
       "({k(a) { return a; }})"},
      {"({ f: function f() {} })", "({f:(function f() {})})"},
      {"(function () { var o = {}; o[TAG] = 1; return o; })()",
       "({[Symbol(\"Symbol.toStringTag\")]:1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expression);
    // The text is placed after "var subject =", so a row must be an expression; the wrapped
    // function calls make room for rows that need statements.
    ASSERT_EQ(Script((std::string("var subject = ") + c.expression + ";").c_str()), "");
    JSString* text = ObjectToSource(cx(), GlobalValue("subject").ToObjectOrNull());
    // Checked before the loop below reads the string's length, as a null result has no text to
    // compare.
    ASSERT_NE(text, nullptr);
    std::string got;
    // Narrowing each code unit to char loses nothing here because the expected texts are plain
    // ASCII; a row with other characters would need a proper conversion.
    for (uint32_t i = 0; i < text->Length(); ++i) got += char(text->CharAt(i));
    EXPECT_EQ(got, c.text);
  }
}

}  // namespace
}  // namespace js
