/*
 * Exercises the embedding calls for property keys, value types and functions. The key tests turn
 * indexes, characters, strings and values into keys and compare a text form of the result. The
 * function tests make natives or evaluate function expressions, then query them through the API or
 * call them from a script after storing them on the fixture's global. Expected failures are read
 * from the pending exception, which must be taken off the context before the next step. One native
 * passes its findings out through two file-level pointers.
 */
#include "js/src/public/FunctionAPI.h"

#include <gtest/gtest.h>

#include <string>

#include "js/src/public/CallAPI.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/KeyAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/ScriptAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {

class FunctionAPITest : public js::test::GlobalTest {
 protected:
  // The key as text: "int N", "atom TEXT" or "symbol".
  std::string Describe(js::PropertyKey aKey) {
    if (aKey.isInt()) return "int " + std::to_string(aKey.toInt());
    if (aKey.isAtom()) return "atom " + js::StringToUtf8(aKey.toAtom());
    return aKey.isSymbol() ? "symbol" : "void";
  }
};

TEST_F(FunctionAPITest, KeysFromIndexesCharactersAndValues) {
  struct IndexRow {
    uint32_t index;
    const char* key;
  };
  // An integer key reaches up to 2147483647 (0x7FFFFFFF). One more, 0x80000000, no longer fits and
  // becomes the atom "2147483648", so large indexes still have a key, only of the other kind.
  const IndexRow indexes[] = {{0, "int 0"},
                              {0x7FFFFFFF, "int 2147483647"},
                              {0x80000000u, "atom 2147483648"},
                              {0xFFFFFFFFu, "atom 4294967295"}};
  for (const IndexRow& row : indexes) {
    SCOPED_TRACE(row.key);
    js::PropertyKey key;
    ASSERT_TRUE(JS::IndexToPropertyKey(mCx, row.index, &key));
    EXPECT_EQ(Describe(key), row.key);
  }
  struct TextRow {
    std::u16string text;
    const char* key;
  };
  // Text becomes an integer key only when it is the exact decimal form of a number in range. "042"
  // stays an atom because 42 prints as "42", so the two name different properties. "-1" stays one
  // because integer keys are not negative.
  const TextRow texts[] = {{u"42", "int 42"},
                           {u"042", "atom 042"},
                           {u"2147483647", "int 2147483647"},
                           {u"2147483648", "atom 2147483648"},
                           {u"-1", "atom -1"},
                           {u"name", "atom name"}};
  for (const TextRow& row : texts) {
    SCOPED_TRACE(row.key);
    js::PropertyKey key;
    ASSERT_TRUE(JS::CharsToPropertyKey(mCx, row.text.data(), row.text.size(), &key));
    EXPECT_EQ(Describe(key), row.key);
    // The same text as an engine string must give the same key as the raw characters. Otherwise a
    // property defined one way could not be found the other way.
    JSString* str = JS::NewStringCopyTwoByte(mCx, row.text.data(), row.text.size());
    ASSERT_TRUE(JS::StringToPropertyKey(mCx, str, &key));
    EXPECT_EQ(Describe(key), row.key);
    // A round trip through a value must not change the key, whether it is an integer or an atom.
    JS::Value back = JS::PropertyKeyToValue(mCx, key);
    js::PropertyKey again;
    ASSERT_TRUE(JS::ValueToPropertyKey(mCx, back, &again));
    EXPECT_EQ(again, key);
  }
  struct ValueRow {
    JS::Value value;
    const char* key;
  };
  // Numbers are judged by value and not by how they are stored: the double 3.0 gives the integer
  // key 3. Whatever is no such index goes through its string form, as 0.5 and true do.
  const ValueRow values[] = {{JS::Int32Value(7), "int 7"},
                             {JS::Int32Value(-7), "atom -7"},
                             {js::DoubleValue(3.0), "int 3"},
                             {js::DoubleValue(0.5), "atom 0.5"},
                             {JS::BooleanValue(true), "atom true"},
                             {JS::UndefinedValue(), "atom undefined"}};
  for (const ValueRow& row : values) {
    SCOPED_TRACE(row.key);
    js::PropertyKey key;
    ASSERT_TRUE(JS::ValueToPropertyKey(mCx, row.value, &key));
    EXPECT_EQ(Describe(key), row.key);
  }
  js::PropertyKey iterator = JS::GetWellKnownSymbolKey(mCx, js::WellKnownSymbolCode::iterator);
  EXPECT_EQ(JS::PropertyKeyToValue(mCx, iterator).ToSymbol(),
            JS::GetWellKnownSymbol(mCx, js::WellKnownSymbolCode::iterator));
}

TEST_F(FunctionAPITest, TypeOfAndToObject) {
  struct Row {
    const char* script;
    JS::JSType type;
  };
  // The answers follow the script's typeof: null counts as an object, and a function is kept apart
  // from other objects.
  const Row rows[] = {{"1.5", JS::JSType::Number},       {"'s'", JS::JSType::String},
                      {"true", JS::JSType::Boolean},     {"undefined", JS::JSType::Undefined},
                      {"null", JS::JSType::Object},      {"Symbol()", JS::JSType::Symbol},
                      {"10n", JS::JSType::BigInt},       {"({})", JS::JSType::Object},
                      {"(() => 1)", JS::JSType::Function}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    // Run returns text, so the value is left on the global, where the API can read it with its
    // type intact.
    ASSERT_EQ(Run(std::string("globalThis.__t = ") + row.script + "; 1"), "1");
    JS::Value value;
    ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "__t", &value));
    EXPECT_EQ(JS::TypeOfValue(mCx, value), row.type);
  }
  JSObject* object = nullptr;
  // Null is no error here: the call succeeds and gives a null object. Success and the pointer must
  // therefore be checked separately.
  ASSERT_TRUE(JS::ValueToObjectOrNull(mCx, JS::NullValue(), &object));
  EXPECT_EQ(object, nullptr);
  // A primitive is boxed: 5 comes back as a Number object.
  ASSERT_TRUE(JS::ValueToObjectOrNull(mCx, JS::Int32Value(5), &object));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->getClass(), &js::NumberObjectClass);
}

TEST_F(FunctionAPITest, PropertySpecNamesBecomeKeys) {
  // A name spelling an index gives an integer key, which is no string key equal to the name.
  struct Row {
    JS::PropertySpecName name;
    const char* key;
    bool equal;
  };
  const Row rows[] = {{{"plain"}, "atom plain", true},
                      {{"7"}, "int 7", false},
                      {JS::SymbolSpecName(JS::SymbolCode::iterator), "symbol", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    js::PropertyKey key;
    ASSERT_TRUE(JS::PropertySpecNameToKey(mCx, row.name, &key));
    EXPECT_EQ(Describe(key), row.key);
    EXPECT_EQ(JS::PropertySpecNameEqualsKey(row.name, key), row.equal);
    js::PropertyKey permanent;
    // The permanent key must be the same key, or a lookup with one would miss a property defined
    // under the other.
    ASSERT_TRUE(JS::PropertySpecNameToPermanentKey(mCx, row.name, &permanent));
    EXPECT_EQ(permanent, key);
  }
  js::PropertyKey iterator = JS::GetWellKnownSymbolKey(mCx, JS::SymbolCode::iterator);
  EXPECT_FALSE(
      JS::PropertySpecNameEqualsKey(JS::SymbolSpecName(JS::SymbolCode::hasInstance), iterator));
  // The string "iterator" does not match the symbol of that name, although the spelling is the
  // same.
  EXPECT_FALSE(JS::PropertySpecNameEqualsKey({"iterator"}, iterator));
  js::PropertyKey other;
  ASSERT_TRUE(JS::PropertySpecNameToKey(mCx, {"other"}, &other));
  EXPECT_FALSE(JS::PropertySpecNameEqualsKey({"plain"}, other));
}

TEST_F(FunctionAPITest, IdentifierChars) {
  struct Row {
    std::u16string text;
    bool identifier;
  };
  // A digit or U+200D may follow the first character but not be it. U+1D4B3 is a letter stored as
  // the surrogate pair D835 DCB3, so the check has to join the pair; either half alone fails.
  // U+1F600 is a valid pair too, but no identifier character.
  const Row rows[] = {
      {u"", false},       {u"a", true},        {u"_$x9", true},
      {u"9a", false},     {u"a-b", false},     {u"\u00e9t\u00e9", true},
      {u"a\u200d", true}, {u"\u200d", false},  {u"\U0001d4b3x", true},
      {u"\xd835", false}, {u"x\xdcb3", false}, {u"\U0001f600", false},
  };
  for (const Row& row : rows) {
    // Some rows hold lone surrogates, which have no proper text form, so a failing row is named by
    // its position.
    EXPECT_EQ(JS::IsIdentifierChars(row.text.data(), row.text.size()), row.identifier)
        << "row " << (&row - rows);
  }
}

TEST_F(FunctionAPITest, SourceTextAndInstanceof) {
  struct SourceRow {
    const char* script;
    const char* source;
  };
  // The result is source text that would evaluate to the same value: a string gets its quotes
  // back, and quotes inside it are escaped.
  const SourceRow sources[] = {{"undefined", "(void 0)"}, {"'a\"b'", "\"a\\\"b\""}, {"1.5", "1.5"}};
  for (const SourceRow& row : sources) {
    ASSERT_EQ(Run(std::string("globalThis.__s = ") + row.script + "; 1"), "1");
    JS::Value value;
    ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "__s", &value));
    JSString* text = JS::ValueToSourceString(mCx, value);
    ASSERT_NE(text, nullptr) << row.script;
    EXPECT_EQ(js::StringToUtf8(text), row.source) << row.script;
  }

  // The `odd` object replaces the usual prototype test with its own method, so the number 42
  // counts as an instance of it and the object `c` does not.
  ASSERT_EQ(Run("function C() {} var c = new C();"
                " var odd = { [Symbol.hasInstance](v) { return v === 42; } }; 1"),
            "1");
  struct InstanceRow {
    const char* object;
    JS::Value value;
    bool expected;
  };
  JS::Value c;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "c", &c));
  const InstanceRow rows[] = {{"C", c, true},
                              {"C", JS::Int32Value(1), false},
                              {"odd", JS::Int32Value(42), true},
                              {"odd", c, false}};
  for (const InstanceRow& row : rows) {
    JSObject* object = Eval(row.object);
    // Starting from the opposite of the expected answer makes a call that never writes its result
    // fail the check.
    bool result = !row.expected;
    ASSERT_TRUE(JS::ObjectHasInstance(mCx, object, row.value, &result)) << row.object;
    EXPECT_EQ(result, row.expected) << row.object;
  }
  bool ignored = false;
  // A plain object has no hasInstance method and is not callable, so this is an exception and not
  // the answer "no". The false return carries that, not the output parameter.
  EXPECT_FALSE(JS::ObjectHasInstance(mCx, Eval("({})"), c, &ignored));
  JS::Value exception;
  ASSERT_TRUE(JS::FetchPendingException(mCx, &exception));
  // The exception is cleared before its value is turned into text, so that the conversion runs
  // with nothing pending.
  JS::ClearPendingException(mCx);
  JSString* message = JS::ValueToSourceString(mCx, exception);
  ASSERT_NE(message, nullptr);
  EXPECT_NE(js::StringToUtf8(message).find("is not a function"), std::string::npos);
}

TEST_F(FunctionAPITest, ValuesThatAreNotFunctions) {
  JSObject* f = Eval("(function f() {})");
  // A function comes back as the same object. For other values the result is null with a "not a
  // function" error pending, whether they are primitives or objects.
  EXPECT_EQ(JS::ValueToFunctionObject(mCx, JS::ObjectValue(f)), f);
  const JS::Value others[] = {JS::Int32Value(3), JS::ObjectValue(Eval("({})"))};
  for (const JS::Value& value : others) {
    EXPECT_EQ(JS::ValueToFunctionObject(mCx, value), nullptr);
    JS::Value exception;
    ASSERT_TRUE(JS::FetchPendingException(mCx, &exception));
    JS::ClearPendingException(mCx);
    JSString* text = JS::ValueToSourceString(mCx, exception);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(js::StringToUtf8(text).find("is not a function"), std::string::npos)
        << js::StringToUtf8(text);
  }
}

// The native's fixed signature has no room for a data pointer, so ProbeCaller leaves its findings
// in these two for the test to read.
JSObject* gCallerGlobal = nullptr;
js::Realm* gProbeRealm = nullptr;

bool ProbeCaller(JSContext* aCx, unsigned, JS::Value* aVp) {
  gCallerGlobal = JS::GetScriptedCallerGlobal(aCx);
  gProbeRealm = js::CurrentRealm(aCx);
  // Slot 0 takes the return value. Returning true then tells the engine that the call completed
  // without an exception.
  aVp[0] = JS::UndefinedValue();
  return true;
}

TEST_F(FunctionAPITest, TheScriptedCallerIsTheInnermostScriptNotTheNative) {
  // No script is running yet, so there is no scripted caller to find.
  EXPECT_EQ(JS::GetScriptedCallerGlobal(mCx), nullptr);
  js::NativeObject* home = mGlobal;
  JSObject* probe = JS::NewNativeFunction(mCx, ProbeCaller, 0, 0, "probe");
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(JS::DefinePropertyByNameWithObject(mCx, home, "probe", probe, 0));
  EXPECT_EQ(Run("probe(); 1"), "1");
  EXPECT_EQ(gCallerGlobal, static_cast<JSObject*>(home));

  // Called from another compartment's script, the native runs in its own realm while the
  // scripted caller is the other global.
  js::NativeObject* other = NewGlobal();
  ASSERT_NE(other, nullptr);
  JSObject* wrapped = probe;
  // The pointer is replaced by one that is valid in the current compartment, and that is what the
  // other global gets as its `probe`.
  ASSERT_TRUE(JS::WrapObjectIntoCurrentCompartment(mCx, &wrapped));
  ASSERT_TRUE(JS::DefinePropertyByNameWithObject(mCx, other, "probe", wrapped, 0));
  mGlobal = other;
  // The callback is called by forEach, so a built-in sits between the two script functions. The
  // innermost script is still the callback, which belongs to the other global.
  EXPECT_EQ(Run("[0].forEach(function () { probe(); }); 1"), "1");
  EXPECT_EQ(gCallerGlobal, static_cast<JSObject*>(other));
  EXPECT_EQ(gProbeRealm, JS::GetObjectRealmOrNull(home));
  mGlobal = home;
}

bool Twice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  (void)aCx;
  // The arguments start at slot 2, after the callee and `this`. The slot is read only when an
  // argument was passed; without one the result is 0.
  double n = aArgc > 0 ? aVp[2].ToNumber() : 0;
  aVp[0] = js::DoubleValue(n * 2);
  return true;
}

bool Refuse(JSContext* aCx, unsigned, JS::Value*) {
  JS::ReportErrorFormatted(aCx, "refused by the native");
  // False together with a pending exception is how a native throws. The test below sees both
  // halves of that.
  return false;
}

TEST_F(FunctionAPITest, NativeFunctionsAndTheirQueries) {
  JSObject* twice = JS::NewNativeFunction(mCx, Twice, 1, 0, "twice");
  ASSERT_NE(twice, nullptr);
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "twice", JS::ObjectValue(twice)));
  EXPECT_EQ(Run("twice(21) + ' ' + twice.name + ' ' + twice.length"), "42 twice 1");
  EXPECT_TRUE(JS::IsFunctionObject(twice));
  EXPECT_TRUE(JS::IsNativeFunctionWithNative(twice, Twice));
  // The query compares the C++ function behind the object, so being some other native is not
  // enough.
  EXPECT_FALSE(JS::IsNativeFunctionWithNative(twice, Refuse));
  EXPECT_EQ(JS::GetFunctionArity(twice), 1);
  // Made without the constructor flag, the native cannot be used with `new`. The same C++ function
  // made with the flag, below, can.
  EXPECT_EQ(Run("(() => { try { new twice(1) } catch (e) { return e.name } })()"), "TypeError");

  JSObject* ctor = JS::NewNativeFunctionObject(mCx, Twice, 0, JS::kFunctionConstructor, nullptr);
  ASSERT_NE(ctor, nullptr);
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "Made", JS::ObjectValue(ctor)));
  EXPECT_EQ(Run("(() => { try { new Made() } catch (e) { return e.name } return 'made' })()"),
            "made");

  struct Row {
    const char* script;
    uint16_t length;
    const char* name;
  };
  const Row rows[] = {
      {"function named(a, b, c) {}", 3, "named"},
      {"function (a) {}", 1, nullptr},
      {"() => 0", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    // Eval puts parentheses around the text, which is what lets the nameless `function (a) {}`
    // parse at all.
    JSObject* fn = Eval(row.script);
    ASSERT_NE(fn, nullptr);
    // No row has 99 parameters, so a call that leaves the length unwritten is noticed.
    uint16_t length = 99;
    ASSERT_TRUE(JS::GetFunctionLength(mCx, fn, &length));
    EXPECT_EQ(length, row.length);
    JSAtom* name = nullptr;
    // For a nameless function the call still succeeds and the atom stays null. Null means "no
    // name" here, not failure.
    ASSERT_TRUE(JS::GetFunctionNameAtom(mCx, fn, &name));
    EXPECT_EQ(name ? js::StringToUtf8(name) : "<none>", row.name ? row.name : "<none>");
  }
  // The function has no name of its own and takes one from the variable it is assigned to. The
  // arrow function around it turns the statements into the single expression Eval needs.
  JSObject* inferred = Eval("(() => { var inferredName = function () {}; return inferredName; })()");
  JSAtom* display = nullptr;
  ASSERT_TRUE(JS::GetFunctionDisplayNameAtom(mCx, inferred, &display));
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(js::StringToUtf8(display), "inferredName");
  EXPECT_EQ(JS::AsFunctionObject(mGlobal), nullptr);
}

TEST_F(FunctionAPITest, ANativeThatThrowsLeavesItsExceptionPending) {
  JSObject* refuse = JS::NewNativeFunction(mCx, Refuse, 0, 0, "refuse");
  ASSERT_NE(refuse, nullptr);
  JS::Value result;
  // Called from C++, the native's exception stays on the context until it is taken off. Called
  // from a script, further down, the same exception can be caught with try.
  EXPECT_FALSE(JS::CallFunctionValue(mCx, JS::UndefinedValue(), JS::ObjectValue(refuse), {},
                                     &result));
  ASSERT_TRUE(JS::IsExceptionPending(mCx));
  EXPECT_EQ(PendingExceptionText(), "Error: refused by the native");
  ASSERT_TRUE(JS::SetObjectPropertyByName(mCx, mGlobal, "refuse", JS::ObjectValue(refuse)));
  EXPECT_EQ(Run("(() => { try { refuse() } catch (e) { return e.message } })()"),
            "refused by the native");
}

}  // namespace
