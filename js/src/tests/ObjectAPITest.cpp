/*
 * Exercises the embedding interface for objects: class tests, reserved slots, prototypes, JSON,
 * collector callbacks, class definition, deep freezing and transplanting. Most tests create an
 * object through the C++ calls, publish it on the global and let script report what it sees, so
 * both views have to agree. Tests that run a full collection keep their objects in a root or a
 * registered tracer and read the pointer back afterwards. The transplant tests work with several
 * globals and switch the fixture's current global by hand along with the realm.
 */
#include "js/src/public/ObjectAPI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/gc/Tracer.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/JSONAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/Compartment.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {

// Three reserved slots make indexes 0 to 2 valid. Tests compare getClass() with this object's
// address, so it has to be one shared constant.
const js::JSClass kThingClass = {"Thing", js::ClassReservedSlots(3), nullptr};

using ObjectAPITest = js::test::GlobalTest;

// Each row expects at most one of the three predicates to hold. Arrays and maps are not plain
// objects, and sloppy and strict arguments objects both count as arguments.
TEST_F(ObjectAPITest, ClassTests) {
  struct Row {
    const char* script;
    bool plain;
    bool global;
    bool arguments;
  };
  const Row rows[] = {
      {"({})", true, false, false},
      {"[]", false, false, false},
      {"globalThis", false, true, false},
      {"(function () { return arguments; })()", false, false, true},
      {"(function () { 'use strict'; return arguments; })()", false, false, true},
      {"new Map", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    JSObject* object = Eval(row.script);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(JS::IsPlainObject(object), row.plain);
    EXPECT_EQ(JS::IsGlobalObject(object), row.global);
    EXPECT_EQ(JS::IsArgumentsObject(object), row.arguments);
  }
}

TEST_F(ObjectAPITest, ObjectsOfAClassKeepTheirReservedSlots) {
  JSObject* thing = JS::NewObjectOfClassDefaultProto(mCx, &kThingClass);
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->getClass(), &kThingClass);
  EXPECT_EQ(JS::GetStaticPrototype(thing), JS::CurrentObjectPrototype(mCx));
  js::Rooted<JSObject*> root(mCx->runtime(), js::RootKind::Object, thing);
  // After this, slot 2 is what the test relies on to keep the string alive, so its contents
  // surviving the collection shows that reserved slots are traced.
  JSString* text = JS::NewStringCopyLatin1Z(mCx, "kept by a reserved slot through collections");
  JS::StoreReservedSlot(thing, 2, JS::StringValue(text));
  JS::StoreReservedSlot(thing, 0, JS::Int32Value(7));
  JS::RunFullGC(mCx, JS::GCReason::API);
  thing = root.get();
  EXPECT_EQ(JS::GetReservedSlot(thing, 0).ToInt32(), 7);
  // Slot 1 was never stored to and reads as undefined, even after a collection.
  EXPECT_TRUE(JS::GetReservedSlot(thing, 1).IsUndefined());
  ASSERT_TRUE(JS::GetReservedSlot(thing, 2).IsString());
  EXPECT_EQ(js::StringToUtf8(JS::GetReservedSlot(thing, 2).ToString()),
            "kept by a reserved slot through collections");
  // Index 3 is the first one past the class's three slots. The death test runs the statement in a
  // child process, so the abort does not end this one.
  EXPECT_DEATH(JS::GetReservedSlot(thing, 3), "HLV_RELEASE_ASSERT");
}

TEST_F(ObjectAPITest, PrototypesAndImmutablePrototypes) {
  JSObject* proto = Eval("({ marker: 1 })");
  js::Rooted<JSObject*> protoRoot(mCx->runtime(), js::RootKind::Object, proto);
  JSObject* object = JS::NewObjectOfClassWithProto(mCx, nullptr, proto);
  ASSERT_NE(object, nullptr);
  js::Rooted<JSObject*> root(mCx->runtime(), js::RootKind::Object, object);
  JSObject* got = nullptr;
  ASSERT_TRUE(JS::GetPrototypeOfObject(mCx, object, &got));
  EXPECT_EQ(got, proto);
  // A null prototype is a valid value, not a failure. As got still holds proto from the check
  // above, reading null afterwards shows that the out parameter was really written.
  ASSERT_TRUE(JS::SetObjectPrototype(mCx, object, nullptr));
  ASSERT_TRUE(JS::GetPrototypeOfObject(mCx, object, &got));
  EXPECT_EQ(got, nullptr);
  // Two results are kept apart: the return value tells whether the call itself failed, and
  // succeeded tells whether the object accepted the change.
  bool succeeded = false;
  ASSERT_TRUE(JS::SetImmutablePrototype(mCx, object, &succeeded));
  EXPECT_TRUE(succeeded);
  // Setting the same prototype again is allowed, another one is a TypeError.
  EXPECT_TRUE(JS::SetObjectPrototype(mCx, object, nullptr));
  EXPECT_FALSE(JS::SetObjectPrototype(mCx, object, proto));
  // Searching backwards from position 0 can match at index 0 and nowhere else, so this is a prefix
  // test that leaves the rest of the message open.
  EXPECT_EQ(PendingExceptionText().rfind("TypeError: ", 0), 0u);
  // A proxy's prototype comes from its handler.
  JSObject* proxy = Eval("new Proxy({}, { getPrototypeOf() { return Array.prototype; } })");
  // The proxy's target is an ordinary object, so getting Array.prototype shows that the
  // getPrototypeOf trap was run.
  ASSERT_TRUE(JS::GetPrototypeOfObject(mCx, proxy, &got));
  EXPECT_EQ(got, Eval("Array.prototype"));

  JSObject* ctor = Eval("(function Made() {})");
  js::Rooted<JSObject*> ctorRoot(mCx->runtime(), js::RootKind::Object, ctor);
  JSObject* made = JS::NewEmptyPlainObject(mCx);
  js::Rooted<JSObject*> madeRoot(mCx->runtime(), js::RootKind::Object, made);
  // Both objects are put on the global so that the script below can inspect the property
  // descriptors.
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "Made", JS::ObjectValue(ctor)));
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "made", JS::ObjectValue(made)));
  // A function expression starts with a writable prototype property; linking replaces its value
  // and makes it read-only. The value prints as {} because the constructor property that points
  // back from made is not enumerable, so JSON.stringify skips it.
  ASSERT_TRUE(JS::LinkConstructorToPrototype(mCx, ctor, made));
  EXPECT_EQ(Run("JSON.stringify(Object.getOwnPropertyDescriptor(Made, 'prototype')) + ' ' + "
                "JSON.stringify(Object.getOwnPropertyDescriptor(made, 'constructor').enumerable)"
                " + ' ' + (made.constructor === Made)"),
            "{\"value\":{},\"writable\":false,\"enumerable\":false,\"configurable\":false} "
            "false true");
}

// ---- JSON ----

bool Collect(const char16_t* aChars, uint32_t aLength, void* aData) {
  // Appending keeps the text whole if it arrives in several pieces. It also means that a caller
  // reusing the string has to clear it between runs.
  static_cast<std::u16string*>(aData)->append(aChars, aLength);
  return true;
}

TEST_F(ObjectAPITest, JSONParseAndStringifyMatchTheBuiltIns) {
  // The first escape is resolved by the C++ compiler and reaches the parser as a character. The
  // second has its backslash doubled, so the parser receives a JSON escape and has to decode it to
  // "A" itself.
  const char16_t kText[] = u"{\"a\": [1, 2.5, \"\u00e9\\u0041\"], \"b\": {\"c\": null}}";
  JS::Value value;
  // The length is in char16_t units: the array's bytes divided by two, less one for the
  // terminator.
  ASSERT_TRUE(JS::ParseJSONText(mCx, kText, sizeof kText / 2 - 1, &value));
  js::Rooted<JS::Value> root(mCx->runtime(), js::RootKind::Value, value);
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "parsed", value));
  std::u16string out;
  // The indent of 2 matches the third argument of the script's JSON.stringify call below, so the
  // two outputs can be compared character by character.
  ASSERT_TRUE(JS::StringifyToCallback(mCx, &value, nullptr, JS::Int32Value(2), Collect, &out));
  JS::Value builtIn;
  JSObject* holder = Eval("({ s: JSON.stringify(parsed, null, 2) })");
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, holder, "s", &builtIn));
  ASSERT_TRUE(builtIn.IsString());
  // The copied characters belong to the caller, which is why they are released with js_free after
  // the comparison.
  char16_t* expected = JS::CopyStringCharsZ(mCx, builtIn.ToString());
  EXPECT_EQ(out, std::u16string(expected));
  js_free(expected);

  // Nothing to serialise: "null" from one form, no call from the other.
  JS::Value nothing = JS::UndefinedValue();
  out.clear();
  ASSERT_TRUE(JS::StringifyToCallback(mCx, &nothing, nullptr, JS::UndefinedValue(), Collect, &out));
  EXPECT_EQ(out, u"null");
  // A marker text shows that the callback did not run at all; an empty string could not be told
  // apart from a call with no characters.
  out = u"untouched";
  ASSERT_TRUE(
      JS::StringifyValueToCallback(mCx, &nothing, nullptr, JS::UndefinedValue(), Collect, &out));
  EXPECT_EQ(out, u"untouched");

  // The reviver is applied at every depth. Numbers are multiplied by ten, and the arrays and the
  // object holding them are returned as they are, so [1, [2], {"x": 3}] becomes
  // [10,[20],{"x":30}].
  JSObject* reviver = Eval("(function (k, v) { return typeof v === 'number' ? v * 10 : v; })");
  JSString* text = JS::NewStringCopyLatin1Z(mCx, "[1, [2], {\"x\": 3}]");
  ASSERT_TRUE(JS::ParseJSONStringWithReviver(mCx, text, JS::ObjectValue(reviver), &value));
  out.clear();
  ASSERT_TRUE(JS::StringifyToCallback(mCx, &value, nullptr, JS::UndefinedValue(), Collect, &out));
  EXPECT_EQ(out, u"[10,[20],{\"x\":30}]");

  struct Bad {
    const char* text;
  };
  // An unclosed object, a trailing comma, single quotes and an empty text must each fail with a
  // pending SyntaxError.
  const Bad bad[] = {{"{"}, {"[1,]"}, {"'single'"}, {""}};
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.text);
    EXPECT_FALSE(JS::ParseJSONString(mCx, JS::NewStringCopyLatin1Z(mCx, row.text), &value));
    EXPECT_EQ(PendingExceptionText().rfind("SyntaxError: ", 0), 0u);
  }
}

TEST_F(ObjectAPITest, RestrictedStringifyCallsNoToJSON) {
  JSObject* plain = Eval("({ a: 1, b: ['x', true] })");
  std::u16string out;
  ASSERT_TRUE(JS::StringifyObjectRestricted(mCx, plain, Collect, &out));
  EXPECT_EQ(out, u"{\"a\":1,\"b\":[\"x\",true]}");
  // If toJSON were called it would leave the global ran behind. The typeof check below can look
  // for it without throwing when it does not exist.
  JSObject* scripted = Eval("({ toJSON() { globalThis.ran = true; return 1; } })");
  out.clear();
  // toJSON is not called: the object serialises as its (function-less) properties.
  ASSERT_TRUE(JS::StringifyObjectRestricted(mCx, scripted, Collect, &out));
  EXPECT_EQ(out, u"{}");
  EXPECT_EQ(Run("typeof ran"), "undefined");
}

// ---- The collector ----

struct TracerLog {
  // Shared by both black tracers and the gray one, so a single list shows the order in which they
  // ran relative to each other.
  std::vector<std::string>* order;
  const char* name;
  // Points at the test's own variable, so tracing can write an updated address back into it. The
  // variable may hold null.
  JSObject** edge;
};

// The call is logged before the edge is looked at, so a tracer whose edge is null still shows up
// in the order. A non-null edge is traced through a local cell pointer, which is then stored back
// into the variable.
void TraceLogged(js::Tracer* aTrc, void* aData) {
  auto* log = static_cast<TracerLog*>(aData);
  log->order->push_back(log->name);
  if (*log->edge) {
    js::gc::Cell* cell = reinterpret_cast<js::gc::Cell*>(*log->edge);
    js::TraceAnyCellEdge(aTrc, &cell, "test root");
    *log->edge = reinterpret_cast<JSObject*>(cell);
  }
}

// Reports no roots; it only records when its turn came.
bool TraceGray(js::Tracer*, js::gc::SliceBudget&, void* aData) {
  static_cast<std::vector<std::string>*>(aData)->push_back("gray");
  return true;
}

// The object here is never reported as a root, so holding it does not keep it alive. SweepWeak is
// what keeps the pointer valid across collections.
struct WeakHolder {
  JSObject* object = nullptr;
  int sweeps = 0;
};

void SweepWeak(js::Tracer* aTrc, void* aData) {
  auto* holder = static_cast<WeakHolder*>(aData);
  // Counts calls and not collections. The test asks for more than zero, which leaves open how
  // often one collection calls back.
  ++holder->sweeps;
  (void)JS::UpdateWeakPointerAfterGC(aTrc, &holder->object);  // the slot says what survived
}

TEST_F(ObjectAPITest, CollectorCallsTheEmbeddingsTracersAndSweepsWeakPointers) {
  std::vector<std::string> order;
  JSObject* kept = JS::NewEmptyPlainObject(mCx);
  // A null edge shows that a registered tracer is called even with nothing to trace.
  JSObject* none = nullptr;
  TracerLog first{&order, "first", &kept};
  TracerLog second{&order, "second", &none};
  ASSERT_TRUE(JS::AddExtraGCRootsTracer(mCx, TraceLogged, &first));
  ASSERT_TRUE(JS::AddExtraGCRootsTracer(mCx, TraceLogged, &second));
  JS::SetGrayRootsTracer(mCx, TraceGray, &order);
  WeakHolder dying;
  // No tracer reports this object, so its holder must read null after the collection. The survivor
  // shares its object with the first tracer and must keep it.
  dying.object = JS::NewEmptyPlainObject(mCx);
  WeakHolder survivor;
  survivor.object = kept;
  ASSERT_TRUE(JS::AddWeakPointerZonesCallback(mCx, SweepWeak, &dying));
  ASSERT_TRUE(JS::AddWeakPointerZonesCallback(mCx, SweepWeak, &survivor));
  JS::RunFullGC(mCx, JS::GCReason::API);
  // The gray tracer holds a pointer to the local vector, so it is unregistered as soon as the
  // collection is over.
  JS::SetGrayRootsTracer(mCx, nullptr, nullptr);
  // Black roots first, in the order they were added, then the gray ones.
  ASSERT_GE(order.size(), 3u);
  // Only the first three entries are fixed. The size check above asks for at least three, so
  // further entries from repeated calls are accepted.
  EXPECT_EQ(order[0], "first");
  EXPECT_EQ(order[1], "second");
  EXPECT_EQ(order[2], "gray");
  EXPECT_GT(dying.sweeps, 0);
  EXPECT_EQ(dying.object, nullptr);
  EXPECT_NE(survivor.object, nullptr);
  // One pointer was updated by the strong tracer and the other by the weak callback; both must
  // name the same object.
  EXPECT_EQ(survivor.object, kept);
  // Removal names the function but not its data, and the function was registered twice, hence the
  // two calls.
  JS::RemoveWeakPointerZonesCallback(mCx, SweepWeak);
  JS::RemoveWeakPointerZonesCallback(mCx, SweepWeak);
  // Extra root tracers are removed by function and data together. Both logs live on this stack
  // frame, so the removals have to come before the test returns.
  JS::RemoveExtraGCRootsTracer(mCx, TraceLogged, &first);
  JS::RemoveExtraGCRootsTracer(mCx, TraceLogged, &second);

  // The zone may already have malloc bytes on record, so the check is on the change: 4096 more
  // after accounting and back to the starting figure after the release.
  size_t before = JS::CellZoneMallocBytes(kept);
  JS::AccountMemoryToCellZone(kept, 4096);
  EXPECT_EQ(JS::CellZoneMallocBytes(kept), before + 4096);
  JS::ReleaseMemoryFromCellZone(kept, 4096);
  EXPECT_EQ(JS::CellZoneMallocBytes(kept), before);
  kept = nullptr;
}

void CountFinalize(JSContext*, uint32_t, void* aData) { ++*static_cast<int*>(aData); }

TEST_F(ObjectAPITest, FinalizeCallbacksRunAtCollectionsUntilRemoved) {
  int calls = 0;
  // Removing a callback that was not registered returns false and does no harm; the same holds for
  // the second removal below.
  EXPECT_FALSE(JS::RemoveFinalizeCallback(mCx, CountFinalize));
  ASSERT_TRUE(JS::AddFinalizeCallback(mCx, CountFinalize, &calls));
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(JS::RemoveFinalizeCallback(mCx, CountFinalize));
  EXPECT_FALSE(JS::RemoveFinalizeCallback(mCx, CountFinalize));
  // Reset so that a call during the next collection would show as a nonzero count.
  calls = 0;
  JS::RunFullGC(mCx, JS::GCReason::API);
  EXPECT_EQ(calls, 0);
}

TEST_F(ObjectAPITest, BuiltinClassKinds) {
  using K = JS::BuiltinClassKind;
  struct Row {
    const char* script;
    K kind;
  };
  // Fixed and resizable array buffers share one kind, as do both sorts of arguments object, both
  // function forms and the two error types. Map and set iterators have separate kinds, and WeakMap
  // falls under Other.
  const Row rows[] = {
      {"({})", K::Object},
      {"[]", K::Array},
      {"new Number(1)", K::Number},
      {"new String('s')", K::String},
      {"new Boolean(true)", K::Boolean},
      {"/x/", K::RegExp},
      {"new ArrayBuffer(1)", K::ArrayBuffer},
      {"new ArrayBuffer(1, {maxByteLength: 2})", K::ArrayBuffer},
      {"new Date(0)", K::Date},
      {"new Set", K::Set},
      {"new Map", K::Map},
      {"Promise.resolve()", K::Promise},
      {"new Map().keys()", K::MapIterator},
      {"new Set().values()", K::SetIterator},
      {"(function () { return arguments; })()", K::Arguments},
      {"(function () { 'use strict'; return arguments; })()", K::Arguments},
      {"new TypeError('x')", K::Error},
      {"new RangeError('x')", K::Error},
      {"Object(1n)", K::BigInt},
      {"function () {}", K::Function},
      {"() => 0", K::Function},
      {"new WeakMap", K::Other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    JSObject* object = Eval(row.script);
    ASSERT_NE(object, nullptr);
    // Starts at a value that no row expects, so a call that returned true without writing the kind
    // would fail the comparison.
    K kind = K(99);
    ASSERT_TRUE(JS::GetBuiltinClassKind(mCx, object, &kind));
    EXPECT_EQ(uint32_t(kind), uint32_t(row.kind));
  }
}

// Nothing in the test calls Thing; only its name and arity are checked. The three natives return
// their results through aVp[0], each a different number, so a result tells which one ran.
bool ThingConstructor(JSContext*, unsigned, JS::Value* aVp) {
  aVp[0] = JS::Int32Value(1);
  return true;
}
bool ThingSize(JSContext*, unsigned, JS::Value* aVp) {
  aVp[0] = JS::Int32Value(3);
  return true;
}
bool ThingMake(JSContext*, unsigned, JS::Value* aVp) {
  aVp[0] = JS::Int32Value(4);
  return true;
}

TEST_F(ObjectAPITest, DefineClassOnObject) {
  const JS::FunctionSpec protoFunctions[] = {JS_FN_SPEC("size", ThingSize, 0), JS_FN_SPEC_END};
  const JS::FunctionSpec staticFunctions[] = {JS_FN_SPEC("make", ThingMake, 2),
                                              JS_FN_SPEC_END};
  JSObject* ctor = nullptr;
  JSObject* proto =
      JS::DefineClassOnObject(mCx, mGlobal, &kThingClass, nullptr, "Thing", ThingConstructor, 2,
                              nullptr, protoFunctions, nullptr, staticFunctions, &ctor);
  ASSERT_NE(proto, nullptr);
  ASSERT_NE(ctor, nullptr);
  EXPECT_EQ(proto->getClass(), &kThingClass);
  // The 2 is the argument count passed for the constructor, and the 4 is what ThingMake returns,
  // so the static function was defined on the constructor.
  EXPECT_EQ(Run("Thing.length + ':' + Thing.name + ':' + typeof Thing.make + ':' + Thing.make()"),
            "2:Thing:function:4");
  // The prototype argument was null, and the new prototype object then inherits from
  // Object.prototype.
  EXPECT_EQ(Run("Thing.prototype.constructor === Thing && Object.getPrototypeOf(Thing.prototype)"
                " === Object.prototype"),
            "true");
  // Defined on the target with no attributes: not enumerable.
  EXPECT_EQ(Run("Thing.prototype.size() + ':' + Object.keys(globalThis).includes('Thing')"),
            "3:false");

  // Without a constructor the prototype stands in for it; the static specs are not defined.
  JSObject* holder = Eval("({})");
  JSObject* standIn = nullptr;
  // The name "7" is an array index, so the object is defined as an element of holder and is read
  // back below by index.
  JSObject* bare = JS::DefineClassOnObject(mCx, holder, nullptr, Eval("Array.prototype"), "7",
                                           nullptr, 0, nullptr, protoFunctions, nullptr,
                                           staticFunctions, &standIn);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(standIn, bare);
  JS::Value found;
  ASSERT_TRUE(JS::GetObjectElementByIndex(mCx, holder, 7, &found));
  EXPECT_EQ(found.ToObjectOrNull(), bare);
  // Starts as true so that the false expected below has to come from the call.
  bool hasMake = true;
  ASSERT_TRUE(JS::ObjectHasPropertyByName(mCx, bare, "make", &hasMake));
  EXPECT_FALSE(hasMake);
}

TEST_F(ObjectAPITest, DeepFreezeReachesSlotsAndElementsAndEndsOnCycles) {
  // The back property closes a cycle to the root, which a walk without an end condition would
  // follow forever. The list adds an object that is reached through an element and not a named
  // property.
  JSObject* root = Eval("(() => { const o = {a: {b: {}}, list: [{}, 1]}; o.a.b.back = o;"
                        " globalThis.o = o; return o })()");
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(JS::DeepFreezeObject(mCx, root));
  EXPECT_EQ(Run("[o, o.a, o.a.b, o.list, o.list[0]].every(Object.isFrozen)"), "true");
  // An object that is already not extensible is taken as frozen: nothing below it is touched.
  JSObject* sealed = Eval("(() => { globalThis.s = Object.preventExtensions({inner: {}}); return s"
                          " })()");
  ASSERT_TRUE(JS::DeepFreezeObject(mCx, sealed));
  // Neither is frozen: s still has a writable, configurable inner property, and the object below
  // it was not visited.
  EXPECT_EQ(Run("Object.isFrozen(s) + ':' + Object.isFrozen(s.inner)"), "false:false");
}

// Windows stand-ins: same-compartment wrapper proxies of plain objects with a marker.
class TransplantTest : public js::test::GlobalTest {
 protected:
  // Makes the object in the current global and wraps it, so the marker read through the proxy
  // tells which contents it leads to. Returns null if the script fails.
  JSObject* Window(const char* aMarker) {
    std::string script = std::string("({marker: '") + aMarker + "'})";
    JSObject* inner = Eval(script.c_str());
    return inner ? js::NewWrapper(mCx, inner) : nullptr;
  }
  // Gives script a lasting reference named win. Later checks read win.marker without defining it
  // again, so a new marker means that the held object itself changed.
  void Hold(JSObject* aGlobal, JSObject* aObject) {
    ASSERT_TRUE(JS::DefinePropertyByNameWithObject(mCx, aGlobal, "win", aObject, 0));
  }
};

TEST_F(TransplantTest, WithinOneCompartmentTheObjectTakesTheTargetsContents) {
  JSObject* orig = Window("old");
  Hold(mGlobal, orig);
  JSObject* target = Window("new");
  // The original object is returned as the surviving identity, so the reference script already
  // holds stays good while its contents become the target's.
  EXPECT_EQ(JS::TransplantObject(mCx, orig, target), orig);
  EXPECT_EQ(Run("win.marker"), "new");
}

TEST_F(TransplantTest, AcrossCompartmentsScriptKeepsItsObjects) {
  // Kept because mGlobal is pointed at the second global further down.
  js::NativeObject* home = mGlobal;
  JSObject* orig = Window("old");
  Hold(home, orig);
  js::NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  mGlobal = other;  // where Eval finds its results
  // The other compartment holds orig through its wrapper, and makes the target.
  JSObject* held = orig;
  // The pointer is replaced in place by a wrapper for the current compartment, which is the one
  // the new global belongs to; orig itself stays unchanged.
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &held));
  Hold(other, held);
  EXPECT_EQ(Run("win.marker"), "old");
  JSObject* target = Window("new");

  // The target's compartment already held a wrapper for orig, and that wrapper becomes the
  // identity of the new object. Script there keeps the same reference and now sees the new
  // contents.
  JSObject* identity = JS::TransplantObject(mCx, orig, target);
  EXPECT_EQ(identity, held);
  EXPECT_EQ(Run("win.marker"), "new");
  // Back home, the old object now leads to the new contents too.
  JS::AutoObjectRealm back(mCx, home);
  EXPECT_TRUE(js::IsCrossCompartmentWrapper(orig));
  EXPECT_EQ(Run("win.marker"), "new");
}

// Hands out, per compartment, the remote proxy the test made there.
class RemoteProxies : public JS::CompartmentTransplantCallback {
 public:
  // Compares compartments over the listed proxies. Null tells the caller that the compartment has
  // nothing to transplant; each question is counted, including those answered with null.
  JSObject* getObjectToTransplant(js::Compartment* aCompartment) override {
    ++asked;
    for (JSObject* proxy : proxies) {
      if (js::ObjectCompartment(proxy) == aCompartment) return proxy;
    }
    return nullptr;
  }
  std::vector<JSObject*> proxies;
  int asked = 0;
};

// Uses three compartments: home, which receives the local target; other, whose proxy must become a
// wrapper; and bystander, whose proxy is not offered and must stay as it was.
TEST_F(TransplantTest, RemoteProxiesBecomeTheTargetOrItsWrappers) {
  js::NativeObject* home = mGlobal;
  JSObject* homeRemote = Window("remote home");
  Hold(home, homeRemote);
  js::NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  mGlobal = other;
  JSObject* otherRemote = Window("remote other");
  Hold(other, otherRemote);
  js::NativeObject* bystander = NewGlobal();
  ASSERT_NE(bystander, nullptr);
  mGlobal = bystander;
  JSObject* untouched = Window("left alone");
  Hold(bystander, untouched);

  JS::AutoObjectRealm back(mCx, home);
  mGlobal = home;
  JSObject* target = Window("local");
  RemoteProxies callback;
  callback.proxies = {homeRemote, otherRemote};
  // The target is passed by address because its identity can change: afterwards the variable holds
  // home's former remote proxy.
  js::RemapRemoteWindowProxies(mCx, &callback, &target);

  // Three globals were set up, so more than two questions means that compartments without a listed
  // proxy were asked too.
  EXPECT_GT(callback.asked, 2);
  // The home compartment's proxy took the target's contents and is the target now.
  EXPECT_EQ(target, homeRemote);
  EXPECT_EQ(Run("win.marker"), "local");
  {
    JS::AutoObjectRealm entered(mCx, other);
    // The realm guard takes only the context, so the fixture's mGlobal has to be switched by hand,
    // and it is set back to home at the end.
    mGlobal = other;
    EXPECT_TRUE(js::IsCrossCompartmentWrapper(otherRemote));
    EXPECT_EQ(js::AsProxy(otherRemote)->target(), target);
    EXPECT_EQ(Run("win.marker"), "local");
  }
  {
    JS::AutoObjectRealm entered(mCx, bystander);
    mGlobal = bystander;
    EXPECT_FALSE(js::IsCrossCompartmentWrapper(untouched));
    EXPECT_EQ(Run("win.marker"), "left alone");
  }
  mGlobal = home;
}

TEST_F(TransplantTest, OntoItselfStops) {
  JSObject* orig = Window("old");
  // The expected text is a regular expression, hence the escaped parentheses. The second case
  // passes an object that is not a proxy and must stop at a different assertion.
  EXPECT_DEATH(JS::TransplantObject(mCx, orig, orig), "HLV_RELEASE_ASSERT\\(origobj != target\\)");
  JSObject* plain = Eval("({})");
  EXPECT_DEATH(JS::TransplantObject(mCx, plain, orig),
               "HLV_RELEASE_ASSERT\\(obj->is<ProxyObject>\\(\\)\\)");
}

}  // namespace
