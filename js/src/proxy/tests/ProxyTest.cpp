// Proxies over a started engine: the scripted handler's invariant checks with their messages,
// revocation, the constructor's argument errors, storage (size classes, the shape cache, swap,
// nuking), the access policy and recursion checks of the entry points, and the handler
// defaults.
#include <string>

#include "gtest/gtest.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Exercises proxies from two sides: scripts with traps, whose thrown text is compared, and C++
// calls that build proxies with small handlers and inspect their storage. This prelude goes in
// front of each source passed to Script(): `eq` throws on a mismatch, which makes the returned
// report non-empty, and `message` turns a throw into 'name: message'. Message() builds on both,
// leaving that string in the global `result` and reading it back. Objects created in C++ are first
// defined on the global so that scripts can name them.
constexpr const char* kPrelude =
    "function message(f) { try { f(); } catch (e) { return e.name + ': ' + e.message; } "
    "return 'no error'; }\n"
    "function eq(a, b, what) { if (a !== b) throw new Error(what + ': ' + a + ' !== ' + b); }\n";

class ProxyTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Creates the constructors that the scripts rely on, Reflect, Proxy and the error types,
    // before a test runs. A missing one then fails here with its key instead of inside a script.
    for (uint32_t key : {kProtoKeyReflect, kProtoKeyProxy, kProtoKeyError, kProtoKeyError + 1,
                         kProtoKeyError + 5, kProtoKeyError + 8}) {
      ASSERT_NE(GetOrCreateConstructor(cx(), global(), key), nullptr) << key;
    }
  }
  // Returns the report from Run, which is empty when the script finished without throwing.
  std::string Script(const std::string& aSource) {
    return Run((std::string(kPrelude) + aSource).c_str());
  }
  // The message a statement throws, or "no error".
  std::string Message(const std::string& aStatement) {
    // The statement becomes a function body, so a leading 'use strict' in a test case works as a
    // directive for that case. The script itself should not fail, as `message` catches what the
    // statement throws.
    std::string script = "var result = message(function () { " + aStatement + " });";
    EXPECT_EQ(Script(script), "");
    JS::Value value;
    EXPECT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("result")),
                                    &value));
    return StringText(value);
  }
  std::string StringText(const JS::Value& aValue) {
    EngineVector<char, 64> text;
    // The string check comes first, so the conversion to an atom is tried on strings alone.
    // Anything else, or a failed conversion, gives a marker text that matches no expected message.
    if (!aValue.IsString() ||
        !KeyToMessageText(cx(), PropertyKey::FromAtom(ValueToAtom(cx(), aValue)), &text)) {
      return "<not a string>";
    }
    // The message text of a key comes quoted.
    std::string quoted = text.Begin();
    // Drops the first and last character: a quoted text of five characters keeps the three in the
    // middle. A result shorter than two has no pair of quotes to remove and is returned unchanged.
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
  }
};

// `message` holds the full expected text, error name included, because it is compared for equality
// with what the prelude's `message` function builds.
struct TrapCase {
  const char* what;
  const char* statement;
  const char* message;
};

// Every trap's checks against the target, with the message each gives.
TEST_F(ProxyTest, TrapResultsAreCheckedAgainstTheTarget) {
  // `nc.x` is defined with a value alone, so it is neither writable nor configurable. `frozen`
  // merely refuses new properties, and its `y` stays writable and configurable. `ncAccessor.g` has
  // a setter but no getter. The cases share these three targets, and no trap below changes them.
  ASSERT_EQ(Script(R"(
    var nc = {}; Object.defineProperty(nc, 'x', { value: 1 });
    var frozen = Object.preventExtensions({ y: 1 });
    var ncAccessor = {}; Object.defineProperty(ncAccessor, 'g', { set: function () {} });
  )"),
            "");
  // In many rows the trap itself runs to its end and the error comes from comparing its answer
  // with the target: a get trap returning 2 for `nc.x` conflicts with the fixed value 1. Others
  // fail on the form of the answer alone, such as a repeated key or a primitive where an object is
  // due. A trap with an empty body answers undefined. With `get: 5` the failure comes before any
  // trap is called.
  const TrapCase cases[] = {
      {"getOwnPropertyDescriptor hides a non-configurable property",
       "Object.getOwnPropertyDescriptor(new Proxy(nc, { getOwnPropertyDescriptor() {} }), 'x')",
       "TypeError: proxy can't report a non-configurable own property 'x' as non-existent"},
      {"getOwnPropertyDescriptor hides a property of a non-extensible target",
       "Object.getOwnPropertyDescriptor(new Proxy(frozen, { getOwnPropertyDescriptor() {} }), "
       "'y')",
       "TypeError: proxy can't report an existing own property 'y' as non-existent on a "
       "non-extensible object"},
      {"getOwnPropertyDescriptor returns a primitive",
       "Object.getOwnPropertyDescriptor(new Proxy({}, { getOwnPropertyDescriptor() { return 1; "
       "} }), 'z')",
       "TypeError: proxy [[GetOwnProperty]] must return an object or undefined for property "
       "'z'"},
      {"getOwnPropertyDescriptor invents a non-configurable property",
       "Object.getOwnPropertyDescriptor(new Proxy({}, { getOwnPropertyDescriptor() { return { "
       "value: 1, configurable: false }; } }), 'z')",
       "TypeError: proxy can't report a non-existent property 'z' as non-configurable"},
      {"defineProperty on a non-extensible target",
       "Object.defineProperty(new Proxy(frozen, { defineProperty() { return true; } }), 'n', { "
       "value: 1 })",
       "TypeError: proxy can't define a new property 'n' on a non-extensible object"},
      {"defineProperty trap returning false, then thrown by Object.defineProperty",
       "Object.defineProperty(new Proxy({}, { defineProperty() { return false; } }), 'n', { "
       "value: 1 })",
       "TypeError: proxy defineProperty handler returned false for property 'n'"},
      {"getOwnPropertyDescriptor reports a configurable property as non-configurable",
       "Object.getOwnPropertyDescriptor(new Proxy(nc, { getOwnPropertyDescriptor() { return { "
       "value: 1, configurable: true }; } }), 'x')",
       "TypeError: proxy can't report an incompatible property descriptor ('x', proxy can't "
       "report an existing non-configurable property as configurable)"},
      {"ownKeys duplicates", "Object.keys(new Proxy({}, { ownKeys() { return ['a', 'a']; } }))",
       "TypeError: proxy [[OwnPropertyKeys]] can't report property 'a' more than once"},
      {"ownKeys number element", "Object.keys(new Proxy({}, { ownKeys() { return [1]; } }))",
       "TypeError: proxy [[OwnPropertyKeys]] must return an array with only string and symbol "
       "elements"},
      {"ownKeys skips a non-configurable key",
       "Reflect.ownKeys(new Proxy(nc, { ownKeys() { return []; } }))",
       "TypeError: proxy can't skip a non-configurable property 'x'"},
      {"ownKeys adds a key to a non-extensible target",
       "Reflect.ownKeys(new Proxy(frozen, { ownKeys() { return ['y', 'q']; } }))",
       "TypeError: proxy can't report a new property 'q' on a non-extensible object"},
      {"ownKeys result not an object",
       "Reflect.ownKeys(new Proxy({}, { ownKeys() { return 5; } }))",
       "TypeError: ownKeys trap must be an object, got 5"},
      {"deleteProperty of a non-configurable property",
       "Reflect.deleteProperty(new Proxy(nc, { deleteProperty() { return true; } }), 'x')",
       "TypeError: property x is non-configurable and can't be deleted"},
      {"getPrototypeOf on a non-extensible target",
       "Object.getPrototypeOf(new Proxy(frozen, { getPrototypeOf() { return Array.prototype; } "
       "}))",
       "TypeError: proxy getPrototypeOf handler didn't return the target object's prototype"},
      {"getPrototypeOf returns a primitive",
       "Object.getPrototypeOf(new Proxy({}, { getPrototypeOf() { return 1; } }))",
       "TypeError: proxy getPrototypeOf handler returned a non-object, non-null value"},
      {"setPrototypeOf on a non-extensible target",
       "Reflect.setPrototypeOf(new Proxy(frozen, { setPrototypeOf() { return true; } }), null)",
       "TypeError: proxy setPrototypeOf handler returned true, even though the target's "
       "prototype is immutable because the target is non-extensible"},
      {"preventExtensions while the target stays extensible",
       "Object.preventExtensions(new Proxy({}, { preventExtensions() { return true; } }))",
       "TypeError: proxy can't report an extensible object as non-extensible"},
      {"isExtensible disagrees with the target",
       "Object.isExtensible(new Proxy({}, { isExtensible() { return false; } }))",
       "TypeError: proxy must report same extensiblitity as target"},
      {"has hides a non-configurable property",
       "'x' in new Proxy(nc, { has() { return false; } })",
       "TypeError: proxy can't report a non-configurable own property 'x' as non-existent"},
      {"get reports another value for a frozen data property",
       "new Proxy(nc, { get() { return 2; } }).x",
       "TypeError: proxy must report the same value for the non-writable, non-configurable "
       "property 'x'"},
      {"get reports a value for an accessor without getter",
       "new Proxy(ncAccessor, { get() { return 2; } }).g",
       "TypeError: proxy must report undefined for a non-configurable accessor property 'g' "
       "without a getter"},
      {"set changes a frozen data property",
       "'use strict'; Reflect.set(new Proxy(nc, { set() { return true; } }), 'x', 5)",
       "TypeError: proxy can't successfully set a non-writable, non-configurable property 'x'"},
      {"construct returns a primitive",
       "new (new Proxy(function () {}, { construct() { return 1; } }))()",
       "TypeError: proxy [[Construct]] must return an object"},
      {"a trap that is not callable", "new Proxy({}, { get: 5 }).a",
       "TypeError: proxy handler's get trap wasn't undefined, null, or callable"},
  };
  for (const TrapCase& c : cases) EXPECT_EQ(Message(c.statement), c.message) << c.what;
}

TEST_F(ProxyTest, TrapsSeeTheirArgumentsAndAbsentTrapsForward) {
  // The log ends with the single entry 'get:a' because just the read of `p.a` meets a trap: the
  // null `has` counts as absent, `p.b = 2` finds no set trap, and `target.b` is read from the
  // target directly. In the apply check the target adds 1 and 2 and the trap multiplies by ten,
  // which gives 30. Without the trap's part the result would be 3.
  EXPECT_EQ(Script(R"(
    var log = [];
    var target = { a: 1 };
    var p = new Proxy(target, {
      get(t, k, r) { log.push('get:' + String(k)); eq(t, target, 'target'); eq(r, p, 'receiver');
                     return Reflect.get(t, k, r); },
      has: null,
    });
    eq(p.a, 1, 'get through the trap');
    eq('a' in p, true, 'a null trap forwards');
    p.b = 2; eq(target.b, 2, 'no set trap forwards to the target');
    eq(log.join(), 'get:a', 'trap calls');
    var f = new Proxy(function (x, y) { return x + y; },
                      { apply(t, self, args) { return t(args[0], args[1]) * 10; } });
    eq(f(1, 2), 30, 'apply'); eq(typeof f, 'function', 'typeof');
    var C = new Proxy(function (x) { this.x = x; }, {});
    eq(new C(4).x, 4, 'construct forwards');
    eq(Array.isArray(new Proxy([], {})), true, 'IsArray of the target');
    eq(Object.getPrototypeOf(new Proxy([], {})), Array.prototype, 'prototype of the target');
    var keys = []; for (var k in new Proxy({ m: 1, n: 2 }, {})) keys.push(k);
    eq(keys.join(), 'm,n', 'for-in');
    var inherits = Object.create(new Proxy({}, { get(t, k) { return 'from proxy'; } }));
    eq(inherits.anything, 'from proxy', 'a proxy on the prototype chain');
    eq(Reflect.defineProperty(new Proxy({}, { defineProperty() { return false; } }), 'q', {}),
       false, 'a refused define is a false result');
    eq(Object.isFrozen(Object.freeze(new Proxy({ a: 1 }, {}))), true, 'freeze through a proxy');
    function F() {}
    var viaTrap = new Proxy({}, { getPrototypeOf() { return F.prototype; } });
    eq(viaTrap instanceof F, true, 'instanceof asks the getPrototypeOf trap');
    eq(new Proxy(new F(), {}) instanceof F, true, 'instanceof through the target');
    eq(new F() instanceof new Proxy(F, {}), true, 'a proxy of a constructor on the right');
    eq('k' in new Proxy({}, { has(t, k) { return k === 'k'; } }), true, 'in asks the has trap');
  )"),
            "");
}

TEST_F(ProxyTest, RevokedProxiesThrowOnEveryOperation) {
  // The target is a function so that calling and constructing are meaningful operations to refuse.
  // Calling revoke a second time must do nothing and not throw.
  ASSERT_EQ(Script("var r = Proxy.revocable(function () {}, {}); r.revoke(); r.revoke();"), "");
  const char* operations[] = {
      "r.proxy.x",
      "r.proxy.x = 1",
      "'x' in r.proxy",
      "delete r.proxy.x",
      "Object.keys(r.proxy)",
      "Object.getPrototypeOf(r.proxy)",
      "Object.setPrototypeOf(r.proxy, null)",
      "Object.isExtensible(r.proxy)",
      "Object.preventExtensions(r.proxy)",
      "Object.getOwnPropertyDescriptor(r.proxy, 'x')",
      "Object.defineProperty(r.proxy, 'x', {})",
      "r.proxy()",
      "new r.proxy()",
      "Array.isArray(r.proxy)",
  };
  // Every operation has to fail with the same text, so an entry point that skipped the revocation
  // check would show up with another message or with 'no error'.
  for (const char* operation : operations) {
    EXPECT_EQ(Message(operation), "TypeError: illegal operation attempted on a revoked proxy")
        << operation;
  }
  // typeof runs no trap, and whether a proxy is callable is settled when it is made, so this
  // answer survives revocation.
  EXPECT_EQ(Message("eq(typeof r.proxy, 'function', 'still callable')"), "no error");
}

TEST_F(ProxyTest, TheConstructorChecksItsArguments) {
  // The rows separate a missing `new`, a missing argument and an argument of the wrong type. The
  // last two name the offending argument and the function that was called, which differs between
  // Proxy and Proxy.revocable.
  const TrapCase cases[] = {
      {"without new", "Proxy({}, {})",
       "TypeError: calling a builtin Proxy constructor without new is forbidden"},
      {"one argument", "new Proxy({})",
       "TypeError: Proxy: At least 2 arguments required, but only 1 passed"},
      {"primitive target", "new Proxy(1, {})",
       "TypeError: `target` argument of Proxy must be an object, got the number 1"},
      {"primitive handler of revocable", "Proxy.revocable({}, 1)",
       "TypeError: `handler` argument of Proxy.revocable must be an object, got the number "
       "1"},
  };
  for (const TrapCase& c : cases) EXPECT_EQ(Message(c.statement), c.message) << c.what;
  // Looks at the shape of the built-ins: the order of the keys on the revocable result, the empty
  // name of the revoke function, and the fact that Proxy has no `prototype` property, unlike
  // ordinary constructors.
  EXPECT_EQ(Script(R"(
    var r = Proxy.revocable({}, {});
    eq(Object.keys(r).join(), 'proxy,revoke', 'result object');
    eq(r.revoke.length, 0, 'revoke length'); eq(r.revoke.name, '', 'revoke has no name');
    eq(Proxy.length, 2, 'Proxy length'); eq(Proxy.revocable.length, 2, 'revocable length');
    eq(Object.getOwnPropertyNames(Proxy).indexOf('prototype'), -1, 'no prototype property');
  )"),
            "");
}

// ---- Storage and the handler interface from C++ ---------------------------------------------

constexpr JSClassOps kNoClassOps = {};
// The three classes differ in nothing but their reserved slot count, 0, 2 or 15, which makes the
// slot count the one input that can change the allocation size.
constexpr JSClass kProxy0 = {"Proxy", ClassReservedSlots(0) | kClassIsProxy, &kNoClassOps};
constexpr JSClass kProxy2 = {"Proxy", ClassReservedSlots(2) | kClassIsProxy, &kNoClassOps};
constexpr JSClass kProxy15 = {"Proxy", ClassReservedSlots(15) | kClassIsProxy, &kNoClassOps};

// A handler with an access policy that refuses everything, answering with kFallback.
template <bool kFallback>
class RefusingHandler final : public Wrapper {
 public:
  // Zero flags mean that this is not a cross-compartment wrapper, and the final `true` declares
  // the access policy. Everything else is inherited from Wrapper, so an operation the policy let
  // through would reach the target.
  constexpr RefusingHandler() : Wrapper(0, false, true) {}
  // Refuses whatever the key or the kind of access. The return value is the refusal, and
  // *aFallback says how the entry point carries it out: false ends in a permission error, true in
  // an empty answer with no exception.
  bool checkAccess(JSContext*, ProxyObject*, PropertyKey, uint32_t, bool,
                   bool* aFallback) const override {
    *aFallback = kFallback;
    return false;
  }
};
// Both handlers have static storage because wrappers are given the handler's address and not a
// copy.
const RefusingHandler<false> kRefuseAndThrow;
const RefusingHandler<true> kRefuseQuietly;

// A bare handler: the defaults of everything but the required operations.
class BareHandler final : public ProxyHandler {
 public:
  // The base constructor receives the address of this variable, so it is the address and not the
  // stored zero that tells one family of handlers from another.
  static const char family;
  constexpr BareHandler() : ProxyHandler(&family) {}
  // Success with *aFound false means that there is no such property. The descriptor is left
  // untouched, so a caller must look at the flag before reading it.
  bool getOwnPropertyDescriptor(JSContext*, ProxyObject*, PropertyKey, PropertyDescriptor*,
                                bool* aFound) const override {
    *aFound = false;
    return true;
  }
  // Reports success without storing anything. The handler has no state of its own, and a property
  // defined here is still not found by getOwnPropertyDescriptor.
  bool defineProperty(JSContext*, ProxyObject*, PropertyKey, const PropertyDescriptor&,
                      PropertyOpResult* aResult) const override {
    return aResult->succeed();
  }
  // Leaves the key list as it was passed in, so returning true with nothing appended means that
  // there are no own keys.
  bool ownKeys(JSContext*, ProxyObject*, IdVector*) const override { return true; }
  bool deleteProperty(JSContext*, ProxyObject*, PropertyKey,
                      PropertyOpResult* aResult) const override {
    return aResult->succeed();
  }
  bool preventExtensions(JSContext*, ProxyObject*, PropertyOpResult* aResult) const override {
    return aResult->succeed();
  }
  bool isExtensible(JSContext*, ProxyObject*, bool* aExtensible) const override {
    *aExtensible = true;
    return true;
  }
};
const char BareHandler::family = 0;
const BareHandler kBare;

TEST_F(ProxyTest, SizeClassesFollowTheReservedSlotCount) {
  struct Case {
    const JSClass* clasp;
    gc::AllocKind base;
  } cases[] = {{&kProxy0, gc::AllocKind::Object2},
               {&kProxy2, gc::AllocKind::Object4},
               {&kProxy15, gc::AllocKind::Object16}};
  for (const Case& c : cases) {
    // Wrappers of a plain object: foreground or background as the target's kind says.
    gc::AllocKind kind = ProxyObjectAllocKind(c.clasp, &kBare, JS::UndefinedValue());
    // Kinds are compared as numbers. Zero slots start from Object2, two slots from Object4 and
    // fifteen from Object16, and with this handler and an undefined private value the chosen kind
    // lies two places after that base.
    EXPECT_EQ(uint8_t(kind), uint8_t(c.base) + 2) << c.clasp->reservedSlots();
    ProxyObject* proxy = ProxyObject::New(cx(), &kBare, JS::UndefinedValue(), TaggedProto(),
                                          c.clasp);
    ASSERT_NE(proxy, nullptr);
    // Checks the cell that was really allocated, since the computed kind is of use only if New
    // passes it on to the allocator.
    EXPECT_EQ(proxy->arena()->allocKind, kind);
    // Reserved slots must read as undefined from the start, before anyone has set them. For the
    // class with no slots the loop has nothing to check.
    for (uint32_t i = 0; i < c.clasp->reservedSlots(); ++i) {
      EXPECT_TRUE(proxy->reservedSlot(i).IsUndefined());
    }
  }
}

TEST_F(ProxyTest, TheRealmShapeCacheKeepsTheFourNewest) {
  // Five prototypes are one more than the cache holds, which is the smallest number that forces an
  // entry out.
  JSObject* protos[5];
  for (JSObject*& proto : protos) {
    proto = NewPlainObjectInRealm(cx());
    ASSERT_NE(proto, nullptr);
  }
  // Two proxies with the same class and prototype must end up with one shape, the second being
  // served from the cache.
  ProxyObject* first = ProxyObject::New(cx(), &kBare, JS::UndefinedValue(),
                                        TaggedProto(protos[0]), &kProxy2);
  ProxyObject* second = ProxyObject::New(cx(), &kBare, JS::UndefinedValue(),
                                         TaggedProto(protos[0]), &kProxy2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->shape(), second->shape());
  ShapeZone::RealmCaches* caches = GetRealmCaches(cx());
  ASSERT_NE(caches, nullptr);
  // The newest entry sits at index 0, and right now that is the shape made for protos[0]. It
  // becomes the oldest as the loop below adds others in front of it.
  Shape* oldest = caches->proxyShapes[0];
  // Each new prototype needs a shape of its own and moves the earlier ones back a place. The first
  // shape stands at index 1 after one round, at index 3 after three, and drops out on the fourth.
  for (int i = 1; i < 5; ++i) {
    ASSERT_NE(ProxyObject::New(cx(), &kBare, JS::UndefinedValue(), TaggedProto(protos[i]),
                               &kProxy2),
              nullptr);
  }
  for (Shape* shape : caches->proxyShapes) EXPECT_NE(shape, oldest);
  // The front entry belongs to the last prototype used, which confirms the newest-first order that
  // the choice of `oldest` above relies on.
  EXPECT_EQ(caches->proxyShapes[0]->proto().toObjectOrNull(), protos[4]);
}

TEST_F(ProxyTest, SwappingTwiceRestoresBothProxies) {
  JSObject* targetA = NewPlainObjectInRealm(cx());
  JSObject* targetB = NewPlainObjectInRealm(cx());
  JSObject* proto = NewPlainObjectInRealm(cx());
  ASSERT_TRUE(targetA && targetB && proto);
  auto* a = AsProxy(NewWrapper(cx(), targetA));
  // This wrapper gets an explicit prototype while the other one does not, so their shapes differ
  // and the exchange can be seen in shape().
  auto* b = AsProxy(NewWrapper(cx(), targetB, nullptr, proto));
  ASSERT_TRUE(a && b);
  // The two proxies use different slot indexes, 0 for one and 1 for the other. A swap that moved
  // just one of the slots, or copied without exchanging, would then leave a value where none
  // belongs.
  a->setReservedSlot(0, JS::Int32Value(7));
  b->setReservedSlot(1, JS::Int32Value(9));
  Shape* shapeA = a->shape();
  Shape* shapeB = b->shape();
  // Both proxies keep their addresses while target, shape and reserved slots change places.
  // Pointers held elsewhere therefore see the other proxy's contents from here on.
  ExchangeProxyContents(cx(), a, b);
  EXPECT_EQ(a->target(), targetB);
  EXPECT_EQ(b->target(), targetA);
  EXPECT_EQ(a->shape(), shapeB);
  EXPECT_EQ(a->reservedSlot(1).ToInt32(), 9);
  ExchangeProxyContents(cx(), a, b);
  EXPECT_EQ(a->target(), targetA);
  EXPECT_EQ(b->target(), targetB);
  EXPECT_EQ(a->shape(), shapeA);
  EXPECT_EQ(b->shape(), shapeB);
  EXPECT_EQ(a->reservedSlot(0).ToInt32(), 7);
  // Slot 1 held 9 between the two exchanges. It has to be undefined again, since this proxy never
  // had a value there itself.
  EXPECT_TRUE(a->reservedSlot(1).IsUndefined());
  EXPECT_EQ(b->reservedSlot(1).ToInt32(), 9);
}

TEST_F(ProxyTest, NukedProxiesKeepTheirSlotsAndThrowTheDeadObjectError) {
  JSObject* target = NewPlainObjectInRealm(cx());
  ASSERT_NE(target, nullptr);
  auto* wrapper = AsProxy(NewWrapper(cx(), target));
  ASSERT_NE(wrapper, nullptr);
  wrapper->setReservedSlot(0, JS::Int32Value(3));
  // Turns the wrapper into a dead proxy in place, so every existing reference to it is affected at
  // once.
  wrapper->nuke();
  EXPECT_TRUE(IsDeadProxyObject(wrapper));
  // The private slot held the target as an object. An int32 there shows that the link to the
  // target is gone.
  EXPECT_TRUE(wrapper->privateValue().IsInt32());
  // The reserved slots belong to whoever made the proxy and not to the handler, so the value 3
  // must outlast the nuke.
  EXPECT_EQ(wrapper->reservedSlot(0).ToInt32(), 3);
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("dead")),
                                     JS::ObjectValue(wrapper), 0));
  EXPECT_EQ(Message("dead.x"), "TypeError: can't access dead object");
  EXPECT_EQ(Message("dead.x = 1"), "TypeError: can't access dead object");
  EXPECT_EQ(Message("Object.keys(dead)"), "TypeError: can't access dead object");
}

TEST_F(ProxyTest, TheAccessPolicyRefusesWithItsFallback) {
  JSObject* target = NewPlainObjectInRealm(cx());
  ASSERT_NE(target, nullptr);
  // The property is real and enumerable on the target. It would appear in both the read and the
  // key list if the policy let either of them through.
  ASSERT_TRUE(DefineDataPropertyById(cx(), target, PropertyKey::FromAtom(Atom("secret")),
                                     JS::Int32Value(1), AttrEnumerate));
  JSObject* loud = NewWrapper(cx(), target, &kRefuseAndThrow);
  JSObject* quiet = NewWrapper(cx(), target, &kRefuseQuietly);
  ASSERT_TRUE(loud && quiet);
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("loud")),
                                     JS::ObjectValue(loud), 0));
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("quiet")),
                                     JS::ObjectValue(quiet), 0));
  // A refused access to one property names its key, while listing keys involves no single key and
  // is reported against the object as a whole.
  EXPECT_EQ(Message("loud.secret"), "Error: Permission denied to access property secret");
  EXPECT_EQ(Message("Object.keys(loud)"), "Error: Permission denied to access object");
  // With the quiet fallback the same two operations succeed with empty answers: undefined for the
  // read and no keys for the listing. The script would fail here if an exception were left behind.
  EXPECT_EQ(Script("eq(quiet.secret, undefined, 'read'); eq(Object.keys(quiet).length, 0, "
                   "'keys');"),
            "");
  // The native function exists to be a callable target and is not called by this test, so its body
  // does nothing but report success.
  JSObject* function =
      NewNativeFunction(cx(), [](JSContext*, unsigned, JS::Value*) { return true; }, 0, nullptr);
  ASSERT_NE(function, nullptr);
  JSObject* callable = NewWrapper(cx(), function, &kRefuseAndThrow);
  ASSERT_NE(callable, nullptr);
  // The class name is still given under the throwing policy. It tells no more than that the target
  // is callable, and no permission error is raised for asking.
  EXPECT_STREQ(ProxyClassName(cx(), AsProxy(callable)), "Function");
}

TEST_F(ProxyTest, ErrorIsErrorAndToStringTagsSeeThroughWrappers) {
  ASSERT_EQ(Script("var error = new TypeError('x');"), "");
  JS::Value error;
  ASSERT_TRUE(GetPropertyOfObject(cx(), global(), PropertyKey::FromAtom(Atom("error")), &error));
  JSObject* wrapper = NewWrapper(cx(), error.ToObjectOrNull());
  // The same error object is wrapped a second time, with a policy that refuses, so a different
  // answer from Error.isError can come from the handler alone.
  JSObject* refusing = NewWrapper(cx(), error.ToObjectOrNull(), &kRefuseQuietly);
  ASSERT_TRUE(wrapper && refusing);
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("wrapped")),
                                     JS::ObjectValue(wrapper), 0));
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("refusing")),
                                     JS::ObjectValue(refusing), 0));
  // Error.isError looks through a plain wrapper, answers false where the unwrap is refused, and
  // does not look through a scripted proxy at all. Object.prototype.toString uses other questions,
  // whether the target is an array or callable, and those do pass through scripted proxies. The
  // array question throws once the proxy is revoked, so toString throws as well.
  EXPECT_EQ(Script(R"(
    eq(Error.isError(wrapped), true, 'a wrapper of an error');
    eq(Error.isError(refusing), false, 'a wrapper that refuses the unwrap');
    eq(Error.isError(new Proxy(error, {})), false, 'a scripted proxy is not an error');
    var toString = Object.prototype.toString;
    eq(toString.call(new Proxy([], {})), '[object Array]', 'array target');
    eq(toString.call(new Proxy(function () {}, {})), '[object Function]', 'callable target');
    eq(toString.call(new Proxy({}, {})), '[object Object]', 'plain target');
    var r = Proxy.revocable([], {}); r.revoke();
    eq(message(function () { toString.call(r.proxy); }),
       'TypeError: illegal operation attempted on a revoked proxy', 'revoked');
  )"),
            "");
}

TEST_F(ProxyTest, DeepProxyChainsReportTooMuchRecursion) {
  // Building the chain takes no recursion, as each step just stores the previous proxy as a
  // target. The final read has no trap to stop it and descends one native level per proxy, so the
  // stack check has to end it with an error that script can catch.
  EXPECT_EQ(Message("var p = {}; for (var i = 0; i < 200000; i++) p = new Proxy(p, {}); p.x"),
            "InternalError: too much recursion");
}

TEST_F(ProxyTest, HandlerDefaults) {
  // The default TaggedProto means a null prototype. A lookup on this object thus ends at the
  // handler's own answers, which the last check depends on.
  JSObject* proxy =
      NewProxyObject(cx(), &kBare, JS::UndefinedValue(), TaggedProto(), ProxyCreationOptions());
  ASSERT_NE(proxy, nullptr);
  ASSERT_TRUE(DefineDataPropertyById(cx(), global(), PropertyKey::FromAtom(Atom("bare")),
                                     JS::ObjectValue(proxy), 0));
  // The handler does not override setPrototypeOf, so the message comes from the base class, which
  // refuses the change.
  EXPECT_EQ(Message("Object.setPrototypeOf(bare, {})"),
            "TypeError: can't set prototype of incompatible Proxy");
  EXPECT_STREQ(ProxyClassName(cx(), AsProxy(proxy)), "Object");
  // A null result stands for failure with an exception pending. The next lines confirm that there
  // is one and clear it, so that the script after them starts without a leftover error.
  EXPECT_EQ(ProxyFunctionToString(cx(), AsProxy(proxy), false), nullptr);
  JS::Value exception;
  ASSERT_TRUE(cx()->GetPendingException(&exception));
  cx()->ClearExceptionIfThrowing();
  // With no own property and a null prototype, [[Set]] defines on the receiver.
  EXPECT_EQ(Script("var receiver = {}; Reflect.set(bare, 'k', 5, receiver); "
                   "var d = Object.getOwnPropertyDescriptor(receiver, 'k');"
                   "eq(d.value, 5, 'value'); eq(d.writable && d.enumerable && d.configurable, "
                   "true, 'attributes');"),
            "");
}

}  // namespace
}  // namespace js
