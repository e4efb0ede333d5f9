// The property protocol of native objects: [[Get]], [[Set]], [[DefineOwnProperty]],
// [[Delete]], [[HasProperty]] and [[GetOwnProperty]] with their refusal messages, resolve hooks,
// the recursion check and the chain lookups.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

// The helpers keep two outcomes apart: EXPECT_TRUE demands that the operation itself returns true,
// while a refusal travels back in the ObjectOpResult for the test to read through ok() or
// failureCode().
class NativePropertyTest : public testing::Test {
 public:
  ObjectTestHeap heap;
  JSContext* cx() { return heap.cx(); }

  ObjectOpResult Set(NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue,
                     const JS::Value& aReceiver) {
    ObjectOpResult result;
    EXPECT_TRUE(NativeSetProperty(cx(), aObject, aKey, aValue, aReceiver, &result));
    return result;
  }
  // Passes the object as its own receiver, as a plain assignment does; the four-argument form lets
  // a test separate the object searched from the object written.
  ObjectOpResult Set(NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue) {
    return Set(aObject, aKey, aValue, JS::ObjectValue(aObject));
  }
  ObjectOpResult Define(NativeObject* aObject, PropertyKey aKey, const PropertyDescriptor& aDesc) {
    ObjectOpResult result;
    EXPECT_TRUE(NativeDefineProperty(cx(), aObject, aKey, aDesc, &result));
    return result;
  }
  // Uses the own-property lookup, which runs a resolve hook if the object's class has one.
  bool HasOwn(NativeObject* aObject, PropertyKey aKey) {
    PropertyResult prop;
    EXPECT_TRUE(NativeLookupOwnProperty(cx(), aObject, aKey, &prop));
    return prop.found();
  }
  static JS::Value Double(double aValue) { return DoubleValue(aValue); }
};

// Each case builds its objects and returns the operation's refusal code (0: success) and runs
// its own extra checks.
struct RefusalCase {
  const char* name;
  // The fixture and heap arrive as arguments, so a case captures nothing except the shared array
  // helper.
  std::function<uint32_t(NativePropertyTest&, ObjectTestHeap&)> run;
  uint32_t expected;
};

TEST_F(NativePropertyTest, RefusalsCarryTheirMessageNumbers) {
  // Gives an array of length 2 whose length is read-only. The descriptor names the writable field
  // alone, so the value stays 2; the release assert stops the run if this setup fails, since the
  // cases below would then prove nothing.
  auto frozenLengthArray = [](ObjectTestHeap& h) {
    NativeObject* array = h.newArray(2);
    PropertyDescriptor desc;
    desc.hasWritable = true;
    desc.writable = false;
    ObjectOpResult result;
    HLV_RELEASE_ASSERT(NativeDefineProperty(h.cx(), array, h.key("length"), desc, &result) &&
                       result.ok());
    return array;
  };
  const RefusalCase cases[] = {
      {"inherited read-only data",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         // An attribute mask of 0 makes x read-only on the prototype. The set on the child finds
         // it there and is refused instead of shadowing it.
         NativeObject* proto = h.newPlain();
         (void)t.Define(proto, h.key("x"), PropertyDescriptor::Data(JS::Int32Value(1), 0));
         NativeObject* object = h.newPlain(proto);
         uint32_t code = t.Set(object, h.key("x"), JS::Int32Value(2)).failureCode();
         EXPECT_FALSE(t.HasOwn(object, h.key("x"))) << "nothing is created";
         EXPECT_EQ(h.get(object, h.key("x")), JS::Int32Value(1));
         return code;
       },
       JSMSG_READ_ONLY},
      {"index past a non-writable array length (define)",
       [&](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* array = frozenLengthArray(h);
         // Index 5 would need a length of 6, which the read-only length of 2 forbids.
         return t.Define(array, PropertyKey::Int(5), PropertyDescriptor::Data(JS::Int32Value(1)))
             .failureCode();
       },
       JSMSG_CANT_DEFINE_PAST_ARRAY_LENGTH},
      {"index past a non-writable array length (set)",
       [&](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* array = frozenLengthArray(h);
         // Index 2 is the first one past the end, so storing it would raise the length to 3. The
         // length read afterwards must still be 2.
         uint32_t code = t.Set(array, PropertyKey::Int(2), JS::Int32Value(1)).failureCode();
         EXPECT_EQ(ArrayLength(array), 2u);
         return code;
       },
       JSMSG_CANT_DEFINE_PAST_ARRAY_LENGTH},
      {"length of a frozen-length array",
       [&](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* array = frozenLengthArray(h);
         // The write targets length itself, so the refusal is the ordinary read-only one and not
         // the past-the-end code of the two cases above.
         return t.Set(array, h.key("length"), JS::Int32Value(0)).failureCode();
       },
       JSMSG_READ_ONLY},
      {"element of frozen elements",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         (void)t.Define(object, PropertyKey::Int(0), PropertyDescriptor::Data(JS::Int32Value(1)));
         // The restriction is put on the dense elements as a whole and not through a descriptor
         // for index 0, so the set has to consult the state of the elements.
         HLV_RELEASE_ASSERT(object->applyElementsIntegrityLevel(h.cx(), 1));
         uint32_t code = t.Set(object, PropertyKey::Int(0), JS::Int32Value(2)).failureCode();
         EXPECT_EQ(object->getDenseElement(0), JS::Int32Value(1));
         return code;
       },
       JSMSG_READ_ONLY},
      {"primitive receiver",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         // No x exists on the chain, so the set would have to create one on the receiver, and the
         // receiver is the number 3.
         return t.Set(object, h.key("x"), JS::Int32Value(1), JS::Int32Value(3)).failureCode();
       },
       JSMSG_SET_NON_OBJECT_RECEIVER},
      {"receiver with an own accessor",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         // The holder's x is writable data, so the search alone would permit the write. What
         // blocks it is the accessor x that the receiver owns, even though both its halves are
         // null.
         NativeObject* holder = h.newPlain();
         h.put(holder, "x", JS::Int32Value(1));
         NativeObject* receiver = h.newPlain();
         (void)t.Define(receiver, h.key("x"), PropertyDescriptor::Accessor(nullptr, nullptr));
         return t.Set(holder, h.key("x"), JS::Int32Value(2), JS::ObjectValue(receiver))
             .failureCode();
       },
       JSMSG_OVERWRITING_ACCESSOR},
      {"getter-only accessor",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         NativeObject* getter = NewTestFunction(h, JS::Int32Value(1), nullptr);
         (void)t.Define(object, h.key("x"), PropertyDescriptor::Accessor(getter, nullptr));
         // The search meets the accessor itself here and finds no setter to call, which gives a
         // different code from an accessor met on the receiver.
         return t.Set(object, h.key("x"), JS::Int32Value(2)).failureCode();
       },
       JSMSG_GETTER_ONLY},
      {"array length with a getter",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* array = h.newArray(1);
         NativeObject* getter = NewTestFunction(h, JS::Int32Value(1), nullptr);
         // The length of an array is a non-configurable data property, so a descriptor that would
         // turn it into an accessor is refused.
         PropertyDescriptor desc;
         desc.hasGetter = true;
         desc.getter = getter;
         return t.Define(array, h.key("length"), desc).failureCode();
       },
       JSMSG_CANT_REDEFINE_PROP},
      {"non-configurable +0 redefined as -0",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         (void)t.Define(object, h.key("z"), PropertyDescriptor::Data(Double(0.0), 0));
         // A read-only, non-configurable property accepts a redefinition that changes nothing.
         // Values are compared so that the two zeros differ: +0 over +0 passes, -0 over +0 does
         // not.
         EXPECT_TRUE(t.Define(object, h.key("z"), PropertyDescriptor::Data(Double(0.0), 0)).ok());
         EXPECT_TRUE(
             t.Define(object, h.key("z"), PropertyDescriptor::Data(JS::Int32Value(0), 0)).ok())
             << "int32 0 is +0";
         return t.Define(object, h.key("z"), PropertyDescriptor::Data(Double(-0.0), 0))
             .failureCode();
       },
       JSMSG_CANT_REDEFINE_PROP},
      {"non-configurable made configurable",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         (void)t.Define(object, h.key("c"), PropertyDescriptor::Data(JS::Int32Value(1), kWritable));
         // The first definition carries kWritable alone. Without an attribute argument, Data asks
         // for a configurable property, so this call tries to turn that attribute back on.
         return t.Define(object, h.key("c"), PropertyDescriptor::Data(JS::Int32Value(1)))
             .failureCode();
       },
       JSMSG_CANT_REDEFINE_PROP},
      {"non-configurable deleted",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         (void)t.Define(object, h.key("c"), PropertyDescriptor::Data(JS::Int32Value(1), kWritable));
         ObjectOpResult result;
         // The call returns true although nothing is deleted: the refusal is in the result.
         EXPECT_TRUE(NativeDeleteProperty(h.cx(), object, h.key("c"), &result));
         return result.failureCode();
       },
       JSMSG_CANT_DELETE},
      {"new property on a non-extensible object",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         NativeObject* object = h.newPlain();
         // The flag blocks additions. Since n is found nowhere, the set would have to add it to
         // the object and is refused.
         HLV_RELEASE_ASSERT(object->addObjectFlags(h.cx(), kObjectFlagNotExtensible));
         return t.Set(object, h.key("n"), JS::Int32Value(1)).failureCode();
       },
       JSMSG_CANT_DEFINE_PROP_OBJECT_NOT_EXTENSIBLE},
      {"plain writable data",
       [](NativePropertyTest& t, ObjectTestHeap& h) {
         // Counterpart of the first case: inherited data that is writable lets the set create an
         // own property on the receiver, and the prototype keeps its 1.
         NativeObject* proto = h.newPlain();
         h.put(proto, "x", JS::Int32Value(1));
         NativeObject* object = h.newPlain(proto);
         uint32_t code = t.Set(object, h.key("x"), JS::Int32Value(2)).failureCode();
         EXPECT_EQ(h.get(object, h.key("x")), JS::Int32Value(2)) << "shadowed on the receiver";
         EXPECT_EQ(h.get(proto, h.key("x")), JS::Int32Value(1));
         return code;
       },
       0},
  };
  // The heap is shared by the whole table and the loop clears no exception between rows, so one
  // left pending would be reported against the later rows too.
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(c.run(*this, heap), c.expected) << c.name;
    EXPECT_FALSE(cx()->IsExceptionPending()) << c.name << ": refusals throw nothing";
  }
}

TEST_F(NativePropertyTest, AccessorsOnThePrototypeReceiveTheReceiver) {
  std::vector<CallRecord> getterCalls, setterCalls;
  NativeObject* getter = NewTestFunction(heap, JS::Int32Value(42), &getterCalls);
  NativeObject* setter = NewTestFunction(heap, JS::UndefinedValue(), &setterCalls);
  NativeObject* proto = heap.newPlain();
  ASSERT_TRUE(Define(proto, heap.key("a"), PropertyDescriptor::Accessor(getter, setter)).ok());
  NativeObject* object = heap.newPlain(proto);

  // The getter lives on the prototype, but the recorded this value must be the object the read
  // started from.
  EXPECT_EQ(heap.get(object, heap.key("a")), JS::Int32Value(42));
  ASSERT_EQ(getterCalls.size(), 1u);
  EXPECT_EQ(getterCalls[0].thisValue, JS::ObjectValue(object));

  EXPECT_TRUE(Set(object, heap.key("a"), JS::Int32Value(7)).ok());
  ASSERT_EQ(setterCalls.size(), 1u);
  EXPECT_EQ(setterCalls[0].thisValue, JS::ObjectValue(object));
  ASSERT_EQ(setterCalls[0].args.size(), 1u);
  EXPECT_EQ(setterCalls[0].args[0], JS::Int32Value(7));
  // Calling the setter takes the place of the write, so the object must not gain a property of its
  // own.
  EXPECT_FALSE(HasOwn(object, heap.key("a")));

  bool found;
  ASSERT_TRUE(NativeHasProperty(cx(), object, heap.key("a"), &found));
  EXPECT_TRUE(found);
  PropertyDescriptor desc;
  ASSERT_TRUE(NativeGetOwnPropertyDescriptor(cx(), proto, heap.key("a"), &desc, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(desc.getter, getter);
  EXPECT_EQ(desc.setter, setter);
  JS::Value value;
  // False means that this path could not decide, not that the property is absent; for a missing
  // name it returns true with undefined.
  EXPECT_FALSE(NativeGetPropertyNoGC(object, heap.key("a"), &value))
      << "getters need the full path";
}

// Redefining an accessor with attributes alone keeps its getter and setter, absent ones too.
TEST_F(NativePropertyTest, AttributeOnlyRedefinitionKeepsTheAccessorPair) {
  std::vector<CallRecord> getterCalls;
  NativeObject* getter = NewTestFunction(heap, JS::Int32Value(42), &getterCalls);
  struct Case {
    const char* name;
    JSObject* getter;
  };
  // In the first row both halves are null. The property must still be reported as an accessor and
  // not as data, and reading it gives undefined.
  const Case cases[] = {{"no getter or setter", nullptr}, {"a getter", getter}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeObject* object = heap.newPlain();
    ASSERT_TRUE(Define(object, heap.key("p"), PropertyDescriptor::Accessor(c.getter, nullptr)).ok());
    // Only the enumerable field is present. Such a descriptor names neither a value nor a
    // function, so it must not change the kind of the property.
    PropertyDescriptor attributes;
    attributes.hasEnumerable = true;
    attributes.enumerable = false;
    ASSERT_TRUE(Define(object, heap.key("p"), attributes).ok());
    PropertyDescriptor desc;
    bool found = false;
    ASSERT_TRUE(NativeGetOwnPropertyDescriptor(cx(), object, heap.key("p"), &desc, &found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(desc.isAccessorDescriptor());
    EXPECT_FALSE(desc.enumerable);
    EXPECT_TRUE(desc.configurable);
    EXPECT_EQ(desc.getter, c.getter);
    EXPECT_EQ(desc.setter, nullptr);
    EXPECT_EQ(heap.get(object, heap.key("p")),
              c.getter ? JS::Int32Value(42) : JS::UndefinedValue());
    // A later accessor redefinition reads the kept pair.
    ASSERT_TRUE(Define(object, heap.key("p"), PropertyDescriptor::Accessor(getter, nullptr)).ok());
    EXPECT_EQ(heap.get(object, heap.key("p")), JS::Int32Value(42));
  }
}

TEST_F(NativePropertyTest, NonEnumerableElementMovesToANamedProperty) {
  NativeObject* object = heap.newPlain();
  for (uint32_t i = 0; i < 3; ++i) {
    // Element i holds i * 10, so the value 10 read at the end identifies index 1.
    ASSERT_TRUE(Define(object, PropertyKey::Int(i),
                       PropertyDescriptor::Data(JS::Int32Value(int32_t(i * 10))))
                    .ok());
  }
  PropertyDescriptor hide;
  hide.hasEnumerable = true;
  hide.enumerable = false;
  ASSERT_TRUE(Define(object, PropertyKey::Int(1), hide).ok());
  // Hiding index 1 takes it out of the dense elements into a property with attributes of its own.
  // That leaves a hole at 1 while index 2 stays dense.
  EXPECT_FALSE(object->containsDenseElement(1));
  EXPECT_TRUE(object->containsDenseElement(2));
  PropertyDescriptor desc;
  bool found;
  ASSERT_TRUE(NativeGetOwnPropertyDescriptor(cx(), object, PropertyKey::Int(1), &desc, &found));
  ASSERT_TRUE(found);
  // The descriptor named enumerable alone, so the moved property keeps its value and stays
  // writable and configurable.
  EXPECT_FALSE(desc.enumerable);
  EXPECT_TRUE(desc.writable);
  EXPECT_TRUE(desc.configurable);
  EXPECT_EQ(desc.value, JS::Int32Value(10));
}

TEST_F(NativePropertyTest, ArrayLengthFollowsIndexesAndTruncates) {
  NativeObject* array = heap.newArray();
  // Storing at index 3 of an empty array raises the length to 3 + 1 = 4. Setting the length to 1
  // then removes the elements from index 1 up, index 3 among them.
  EXPECT_TRUE(Set(array, PropertyKey::Int(3), JS::Int32Value(3)).ok());
  EXPECT_EQ(heap.get(array, heap.key("length")), JS::Int32Value(4));
  EXPECT_TRUE(Set(array, heap.key("length"), JS::Int32Value(1)).ok());
  EXPECT_EQ(ArrayLength(array), 1u);
  EXPECT_FALSE(HasOwn(array, PropertyKey::Int(3)));
  // An index spelled as a string is the same key.
  EXPECT_TRUE(Set(array, heap.key("2"), JS::Int32Value(2)).ok());
  // Reading with the integer key finds what the string key stored, and the length has grown from 1
  // to 2 + 1 = 3.
  EXPECT_EQ(heap.get(array, PropertyKey::Int(2)), JS::Int32Value(2));
  EXPECT_EQ(ArrayLength(array), 3u);
}

// A class whose resolve hook defines "lazy" and, on "loop", asks for "loop" again.
struct ResolveLog {
  // Counts the runs of the resolve hook, so a test can show that a lookup skipped it or ran it
  // once.
  int calls = 0;
  // Starts true, so the false expected later proves that the nested lookup ran and stored its
  // answer.
  bool innerFound = true;
};
// The hooks are bare function pointers, so they reach the running test through these two globals.
// Both hooks read sHeap, while sLog is needed by TestResolve alone; each must be set before the
// hook that reads it runs.
ResolveLog* sLog = nullptr;
ObjectTestHeap* sHeap = nullptr;

// A false return passes on a failed operation. On true, aResolved tells whether the hook defined
// the key, and it stays false for keys that the hook leaves alone, "loop" included.
bool TestResolve(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved) {
  ++sLog->calls;
  *aResolved = false;
  if (aKey == sHeap->key("lazy")) {
    ObjectOpResult result;
    if (!NativeDefineProperty(aCx, aObject, aKey, PropertyDescriptor::Data(JS::Int32Value(5)),
                              &result)) {
      return false;
    }
    *aResolved = true;
  } else if (aKey == sHeap->key("loop")) {
    bool found;
    // Asks for the very key being resolved. The inner lookup treats this object and key as absent,
    // which is what keeps the hook from calling itself without end.
    if (!NativeHasProperty(aCx, aObject, aKey, &found)) return false;
    sLog->innerFound = found;
  } else if (aKey == PropertyKey::Int(4)) {
    // An index is stored among the dense elements, so the lookup that ran the hook must report a
    // dense result and not a named property.
    ObjectOpResult result;
    if (!NativeDefineProperty(aCx, aObject, aKey, PropertyDescriptor::Data(JS::Int32Value(4)),
                              &result)) {
      return false;
    }
    *aResolved = true;
  }
  return true;
}
// Tells, without effects, which keys the hook might define. It must cover every key that
// TestResolve defines: if one were left out, an effect-free lookup would call it absent although
// the hook would create it.
bool TestMayResolve(PropertyKey aKey, JSObject*) {
  return aKey == sHeap->key("lazy") || aKey == sHeap->key("loop") || aKey == PropertyKey::Int(4);
}
constexpr JSClassOps kResolveOps = {.resolve = TestResolve,
                                    .mayResolve = TestMayResolve,
                                    .call = nullptr,
                                    .trace = nullptr,
                                    .weakmapKeyDelegate = nullptr,
                                    .finalize = nullptr};
const JSClass kResolveClass = {"Resolving", 0, &kResolveOps};

// Publishes the log and heap to the hooks for the length of one test. The object has no prototype,
// so whatever a lookup finds comes from the object or its hook.
class ResolveTest : public NativePropertyTest {
 protected:
  void SetUp() override {
    sLog = &log;
    sHeap = &heap;
    object = NativeObject::Create(cx(), &kResolveClass, nullptr, gc::AllocKind::Object4);
    ASSERT_NE(object, nullptr);
  }
  // The globals point into this fixture, which is destroyed after the test, so they must not
  // outlive it.
  void TearDown() override {
    sLog = nullptr;
    sHeap = nullptr;
  }
  ResolveLog log;
  NativeObject* object = nullptr;
};

TEST_F(ResolveTest, ResolveHooksDefineLazilyAndReentrySeesNothing) {
  EXPECT_EQ(heap.get(object, heap.key("lazy")), JS::Int32Value(5));
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(heap.get(object, heap.key("lazy")), JS::Int32Value(5));
  EXPECT_EQ(log.calls, 1) << "a resolved property is an own property";

  PropertyResult prop;
  ASSERT_TRUE(NativeLookupOwnProperty(cx(), object, PropertyKey::Int(4), &prop));
  EXPECT_EQ(prop.kind, PropertyResult::Kind::Dense);

  bool found;
  // The outer query runs the hook, whose nested query finds nothing. The hook then defines nothing
  // either, so the outer answer is false as well.
  ASSERT_TRUE(NativeHasProperty(cx(), object, heap.key("loop"), &found));
  EXPECT_FALSE(found);
  EXPECT_FALSE(log.innerFound) << "the same pair met again is absent";
}

TEST_F(ResolveTest, PureLookupsNeverRunHooks) {
  JSObject* holder;
  PropertyResult prop;
  EXPECT_FALSE(LookupPropertyWithoutEffects(cx(), object, heap.key("lazy"), &holder, &prop))
      << "a key the hook may resolve is unknown";
  // True with a null holder is a definite "absent", while false, as for "lazy" above, means that
  // the answer can't be had without running the hook.
  ASSERT_TRUE(LookupPropertyWithoutEffects(cx(), object, heap.key("other"), &holder, &prop));
  EXPECT_EQ(holder, nullptr) << "the may-resolve hook rules it out";
  EXPECT_EQ(log.calls, 0);
  // The full chain lookup agrees once the hook has run.
  ASSERT_TRUE(LookupPropertyById(cx(), object, heap.key("lazy"), &holder, &prop));
  EXPECT_EQ(holder, object);
  // "lazy" is now an own property, so it is found directly, although the may-resolve hook still
  // answers true for it.
  ASSERT_TRUE(LookupPropertyWithoutEffects(cx(), object, heap.key("lazy"), &holder, &prop));
  EXPECT_EQ(holder, object);
}

TEST_F(ResolveTest, OverRecursionIsCheckedBeforeHooksButNotInChainLookups) {
  // A quota this small makes the recursion check fail at once, with no need for deep calls.
  cx()->SetNativeStackQuota(1, 1, 1);
  JS::Value value;
  EXPECT_FALSE(NativeGetProperty(cx(), object, JS::ObjectValue(object), heap.key("lazy"), &value));
  // Zero calls show the order: the check comes before the hook, so a get that fails this way has
  // defined nothing.
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_OVER_RECURSED));

  JSObject* holder;
  PropertyResult prop;
  // The chain lookup makes no recursion check, so under the same tiny quota it runs the hook and
  // finds the property.
  ASSERT_TRUE(LookupPropertyById(cx(), object, heap.key("lazy"), &holder, &prop));
  EXPECT_EQ(holder, object);
  EXPECT_EQ(log.calls, 1);
  // Raises the quota to 1 << 20 = 1048576, so that the check no longer trips for whatever still
  // runs on this context.
  cx()->SetNativeStackQuota(size_t(1) << 20, 0, 0);
}

// Cross-checks the lookup and read functions on one chain. They can agree because it holds plain
// data alone; an accessor or a resolve hook would make the short forms give up.
TEST_F(NativePropertyTest, ChainLookupsAgreeOnPlainChains) {
  NativeObject* grand = heap.newPlain();
  heap.put(grand, "g", JS::Int32Value(1));
  NativeObject* parent = heap.newPlain(grand);
  heap.put(parent, "p", JS::Int32Value(2));
  NativeObject* child = heap.newPlain(parent);
  ASSERT_TRUE(Define(child, PropertyKey::Int(0), PropertyDescriptor::Data(JS::Int32Value(3))).ok());
  // The rows reach two levels up, one level up, a dense element on the child itself, and a name
  // that is nowhere, where a null holder is the expected answer of a successful lookup.
  struct {
    PropertyKey key;
    NativeObject* holder;
  } cases[] = {{heap.key("g"), grand},
               {heap.key("p"), parent},
               {PropertyKey::Int(0), child},
               {heap.key("none"), nullptr}};
  for (const auto& c : cases) {
    JSObject* full;
    JSObject* pure;
    PropertyResult a, b;
    ASSERT_TRUE(LookupPropertyById(cx(), child, c.key, &full, &a));
    ASSERT_TRUE(LookupPropertyWithoutEffects(cx(), child, c.key, &pure, &b));
    EXPECT_EQ(full, c.holder);
    EXPECT_EQ(pure, c.holder);
    EXPECT_EQ(a.kind, b.kind);
    // The three reads must also agree on the missing name: each succeeds and gives undefined.
    JS::Value slow, fast;
    ASSERT_TRUE(NativeGetProperty(cx(), child, JS::ObjectValue(child), c.key, &slow));
    ASSERT_TRUE(NativeGetPropertyNoGC(child, c.key, &fast));
    EXPECT_EQ(slow, fast);
    JS::Value effectless;
    ASSERT_TRUE(GetPropertyWithoutEffects(cx(), child, c.key, &effectless));
    EXPECT_EQ(slow, effectless);
  }
}

TEST_F(NativePropertyTest, ReadsWithoutEffectsRefuseWhatNeedsThem) {
  std::vector<CallRecord> calls;
  NativeObject* function = NewTestFunction(heap, JS::Int32Value(1), &calls);
  // A plain object that can't be called. The define accepts it as a getter, which sets up the
  // "odd" case below.
  NativeObject* notFunction = heap.newPlain();
  NativeObject* proto = heap.newPlain();
  ASSERT_TRUE(Define(proto, heap.key("acc"), PropertyDescriptor::Accessor(function, nullptr)).ok());
  ASSERT_TRUE(
      Define(proto, heap.key("odd"), PropertyDescriptor::Accessor(notFunction, nullptr)).ok());
  ASSERT_TRUE(Define(proto, heap.key("none"), PropertyDescriptor::Accessor(nullptr, nullptr)).ok());
  ASSERT_TRUE(Define(proto, PropertyKey::Int(0), PropertyDescriptor::Data(JS::Int32Value(9))).ok());
  NativeObject* object = heap.newPlain(proto);
  JS::Value value;
  EXPECT_FALSE(GetPropertyWithoutEffects(cx(), object, heap.key("acc"), &value));
  // The refusal goes by the kind of property: this accessor has no getter to run and an ordinary
  // read would give undefined, yet the function still declines.
  EXPECT_FALSE(GetPropertyWithoutEffects(cx(), object, heap.key("none"), &value));
  ASSERT_TRUE(GetPropertyWithoutEffects(cx(), object, heap.key("missing"), &value));
  EXPECT_EQ(value, JS::UndefinedValue());
  ASSERT_TRUE(GetPropertyWithoutEffects(cx(), object, PropertyKey::Int(0), &value));
  EXPECT_EQ(value, JS::Int32Value(9)) << "a dense element on a prototype";
  bool found = true;
  // The accessor is on the prototype and this form looks at own properties alone, so the call
  // succeeds and reports not found.
  ASSERT_TRUE(GetOwnPropertyWithoutEffects(cx(), object, heap.key("acc"), &value, &found));
  EXPECT_FALSE(found);
  // Asked on the owner, the call fails but still sets found, so a caller can tell "exists but
  // can't be read here" from "absent".
  EXPECT_FALSE(GetOwnPropertyWithoutEffects(cx(), proto, heap.key("acc"), &value, &found));
  EXPECT_TRUE(found);
  // Starts as a different object to show that the first call writes its result. The function left
  // by that call then shows that the second one writes null.
  JSObject* getter = notFunction;
  ASSERT_TRUE(GetGetterWithoutEffects(cx(), object, heap.key("acc"), &getter));
  EXPECT_EQ(getter, function);
  ASSERT_TRUE(GetGetterWithoutEffects(cx(), object, heap.key("odd"), &getter));
  EXPECT_EQ(getter, nullptr) << "only function getters";
  // Element 0 is data, so there is no getter to report and the call fails, unlike "odd", where it
  // succeeds with null.
  EXPECT_FALSE(GetGetterWithoutEffects(cx(), object, PropertyKey::Int(0), &getter));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(cx()->IsExceptionPending());
}

// Environments for the name lookups: reserved slot 0 encloses; "With" answers lookups itself.
bool WithLookup(JSContext* aCx, JSObject* aObject, PropertyKey aKey, JSObject** aHolder,
                PropertyResult* aResult) {
  // Looks the name up on the with-object in fixed slot 1.
  JSObject* target = aObject->asNative()->getSlot(1).ToObjectOrNull();
  // The holder that comes back is the with-object or an object on its prototype chain, never the
  // environment; the chain walk reports the environment separately.
  return LookupPropertyById(aCx, target, aKey, aHolder, aResult);
}
// A class with its own lookup function can't be searched by the effect-free forms, which decline
// instead of calling it.
constexpr JSObjectOps kWithOps = {.lookupProperty = WithLookup};
const JSClass kLexicalClass = {"LexicalEnvironment", ClassReservedSlots(1) | kClassIsEnvironment,
                               nullptr};
// The second reserved slot holds the with-object that WithLookup searches.
const JSClass kWithClass = {"With", ClassReservedSlots(2) | kClassIsEnvironment, nullptr,
                            &kWithOps};
const JSClass kGlobalClass = {"global", kClassIsGlobal, nullptr};

class EnvironmentTest : public NativePropertyTest {
 protected:
  // Links the new environment to its encloser through slot 0, with undefined marking the end of
  // the chain. Other reserved slots are left to the caller.
  NativeObject* env(const JSClass* aClass, JSObject* aEnclosing) {
    NativeObject* object = NativeObject::Create(cx(), aClass, nullptr, gc::AllocKind::Object4);
    HLV_RELEASE_ASSERT(object);
    object->initSlot(0, aEnclosing ? JS::ObjectValue(aEnclosing) : JS::UndefinedValue());
    return object;
  }
};

TEST_F(EnvironmentTest, NamesAreFoundAlongTheChain) {
  // Created directly and not through env(), because the global class reserves no slot for an
  // enclosing link.
  NativeObject* global = NativeObject::Create(cx(), &kGlobalClass, nullptr, gc::AllocKind::Object4);
  ASSERT_NE(global, nullptr);
  heap.put(global, "g", JS::Int32Value(1));
  NativeObject* outer = env(&kLexicalClass, global);
  heap.put(outer, "o", JS::Int32Value(2));
  NativeObject* inner = env(&kLexicalClass, outer);
  struct {
    const char* name;
    JSObject* environment;
  } cases[] = {{"g", global}, {"o", outer}, {"absent", nullptr}};
  for (const auto& c : cases) {
    JSObject* environment;
    JSObject* holder;
    PropertyResult prop;
    ASSERT_TRUE(
        LookupNameOnEnvironmentChain(cx(), heap.key(c.name), inner, &environment, &holder, &prop));
    EXPECT_EQ(environment, c.environment) << c.name;
    // The effect-free form returns no environment, so the two lookups are compared by holder.
    JSObject* pureHolder;
    PropertyResult pure;
    ASSERT_TRUE(LookupNameWithoutEffects(cx(), heap.key(c.name), inner, &pureHolder, &pure));
    EXPECT_EQ(pureHolder, holder) << c.name;
  }
  // BindName stops at the global without searching it.
  EXPECT_EQ(LookupBindNameEnvironment(cx(), heap.key("o"), inner), outer);
  // For this name the lookup above gives a null environment, while BindName hands back the global.
  EXPECT_EQ(LookupBindNameEnvironment(cx(), heap.key("absent"), inner), global);
  EXPECT_EQ(LookupBindNameEnvironment(cx(), heap.key("g"), global), global);
}

TEST_F(EnvironmentTest, WithEnvironmentsAndResolveHooksStopTheEffectlessForm) {
  NativeObject* target = heap.newPlain();
  heap.put(target, "w", JS::Int32Value(3));
  NativeObject* with = env(&kWithClass, nullptr);
  // env() fills slot 0 alone, so the target must be stored before the first lookup reaches
  // WithLookup.
  with->initSlot(1, JS::ObjectValue(target));
  NativeObject* inner = env(&kLexicalClass, with);
  JSObject* environment;
  JSObject* holder;
  PropertyResult prop;
  ASSERT_TRUE(
      LookupNameOnEnvironmentChain(cx(), heap.key("w"), inner, &environment, &holder, &prop));
  EXPECT_EQ(environment, with);
  EXPECT_EQ(holder, target) << "the with environment answered through its own lookup";
  // Both effect-free forms decline: this one reaches the with environment from inner, the next
  // starts on it.
  EXPECT_FALSE(LookupNameWithoutEffects(cx(), heap.key("w"), inner, &holder, &prop));
  EXPECT_FALSE(LookupPropertyWithoutEffects(cx(), with, heap.key("w"), &holder, &prop));
  // The may-resolve hook is not asked on environment chains.
  sLog = nullptr;
  // TestMayResolve needs the heap to compare keys. TestResolve would fail on the null sLog, so
  // these calls also show that the hook itself is not run.
  sHeap = &heap;
  NativeObject* resolving =
      NativeObject::Create(cx(), &kResolveClass, nullptr, gc::AllocKind::Object4);
  ASSERT_NE(resolving, nullptr);
  ASSERT_TRUE(LookupPropertyWithoutEffects(cx(), resolving, heap.key("other"), &holder, &prop));
  // The same object and key give the opposite answer here: the name lookup gives up on a class
  // with a resolve hook, where the property lookup asked and learned that "other" is absent.
  EXPECT_FALSE(LookupNameWithoutEffects(cx(), heap.key("other"), resolving, &holder, &prop));
  // This fixture has no TearDown that clears the pointer, so the test does it.
  sHeap = nullptr;
}

TEST_F(EnvironmentTest, UninitializedLexicalBindingsFailBindName) {
  NativeObject* lexical = env(&kLexicalClass, nullptr);
  heap.put(lexical, "early", UninitializedLexicalValue());
  // Null signals a failure with an error set; a name that is merely absent gives the global
  // instead, as in the test above.
  EXPECT_EQ(LookupBindNameEnvironment(cx(), heap.key("early"), lexical), nullptr);
  EXPECT_EQ(heap.takeErrorNumber(), uint32_t(JSMSG_UNINITIALIZED_LEXICAL));
  // The binding holds the same marker as "early", so the exemption depends on the key and not on
  // the value.
  heap.put(lexical, ".this", UninitializedLexicalValue());
  EXPECT_EQ(LookupBindNameEnvironment(cx(), heap.key(".this"), lexical), lexical)
      << "\".this\" never counts as uninitialized";
}

}  // namespace
}  // namespace js::test
