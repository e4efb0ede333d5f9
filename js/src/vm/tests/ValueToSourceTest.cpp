/*
 * Checks the source text produced for script values and the printable UTF-8 form of property keys.
 * Most values are made by evaluating a short script, rooted, and handed to the conversion under
 * test, whose result is compared as plain text. The conversions may run script through a toSource
 * method, so they can fail: a null result then comes with a pending exception, and the tests check
 * its report too.
 */
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ValueToSource.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "js/src/vm/tests/StringObjectsSupport.h"

namespace js {
namespace {

class ValueSource : public EngineFixture {
 protected:
  // The completion value of the script; undefined (with a failure) when it throws.
  JS::Value Eval(const char* aSource) {
    JS::CompileOptions options;
    options.fileName = "source.js";
    JS::Value result;
    // A script that throws marks the test as failed but does not stop it, because a fatal
    // assertion is not possible in a function that returns a value. The caller goes on with
    // undefined.
    if (!JS::EvaluateUtf8(cx(), options, aSource, strlen(aSource), &result)) {
      ADD_FAILURE() << aSource << ": " << TakePendingReport(cx());
      return JS::UndefinedValue();
    }
    return result;
  }

  static std::string Text(JSString* aString) {
    std::string out;
    for (size_t i = 0; i < aString->Length(); ++i) {
      char16_t c = aString->CharAt(i);
      // Anything outside ASCII becomes '?', so an unexpected character shows up as a mismatch
      // instead of being cut down to some other byte.
      out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
  }
};

TEST_F(ValueSource, ValuesAndBoxedPrimitivesHaveTheirSourceText) {
  struct Case {
    const char* script;
    const char* source;
  };
  // Negative zero must keep its sign, both bare and boxed. The last row tells how the method is
  // called: in strict code typeof this is "object", so it receives the object itself.
  const Case cases[] = {
      {"undefined", "(void 0)"},
      {"-0", "-0"},
      {"12.5", "12.5"},
      {"10n", "10n"},
      {"'a\"b'", "\"a\\\"b\""},
      {"Symbol('x')", "Symbol(\"x\")"},
      {"Symbol()", "Symbol()"},
      {"Symbol.for('y')", "Symbol.for(\"y\")"},
      {"Symbol.iterator", "Symbol.iterator"},
      {"new Boolean(false)", "new Boolean(false)"},
      {"new Number(5)", "new Number(5)"},
      {"new Number(-0)", "new Number(-0)"},
      {"new String('abc')", "new String(\"abc\")"},
      {"new Date(0)", "new Date(0)"},
      {"({toSource() { return 'custom'; }})", "custom"},
      // A method answering a non-string has its answer converted.
      {"({toSource() { return 42; }})", "42"},
      {"({toSource() { 'use strict'; return typeof this; }})", "object"},
  };
  for (const Case& c : cases) {
    // The value is rooted because the conversion can allocate and call script, and a collection in
    // the middle must still find it.
    Rooted<JS::Value> value(cx()->runtime(), RootKind::Value, Eval(c.script));
    JSString* text = ValueToSource(cx(), value.get());
    ASSERT_NE(text, nullptr) << c.script << ": " << TakePendingReport(cx());
    EXPECT_EQ(Text(text), c.source) << c.script;
  }
}

TEST_F(ValueSource, ThrowingSourceMethodFailsWithItsException) {
  Rooted<JS::Value> value(cx()->runtime(), RootKind::Value,
                          Eval("({toSource() { throw new RangeError('no source'); }})"));
  // The exception thrown by the method must survive unchanged: the conversion neither replaces it
  // nor falls back to a default text.
  EXPECT_EQ(ValueToSource(cx(), value.get()), nullptr);
  std::string report = TakePendingReport(cx());
  EXPECT_NE(report.find("RangeError: no source"), std::string::npos) << report;
}

TEST_F(ValueSource, SourceMethodWithoutObjectSeesNull) {
  // The method has to be strict. In sloppy code a null this is replaced by the global object, and
  // the comparison would be false however the call was made.
  Rooted<JS::Value> method(cx()->runtime(), RootKind::Value,
                           Eval("(function () { 'use strict'; return this === null; })"));
  JS::Value result;
  ASSERT_TRUE(CallToSourceMethod(cx(), method.get(), nullptr, &result));
  EXPECT_TRUE(result.IsBoolean() && result.ToBoolean());
}

TEST_F(ValueSource, PrintableKeysAreUtf8) {
  // The key table below holds a bare symbol pointer, so this root keeps the symbol alive until the
  // last check.
  Rooted<JS::Value> symbol(cx()->runtime(), RootKind::Value, Eval("Symbol('s')"));
  // The array also holds a terminator, so the length 2 is passed explicitly when the atom is made.
  const char16_t kCyrillic[] = u"\u0416x";
  struct Case {
    PropertyKey key;
    // The behavior decides the form: the same atom prints as name when treated as an identifier
    // and as "name" in quotes when treated as a property key.
    IdToPrintableBehavior behavior;
    const char* utf8;
  };
  const Case cases[] = {
      {PropertyKey::NonIntAtom(Atom("name")), IdToPrintableBehavior::IdIsIdentifier, "name"},
      {PropertyKey::NonIntAtom(Atom("name")), IdToPrintableBehavior::IdIsPropertyKey, "\"name\""},
      {PropertyKey::NonIntAtom(AtomizeTwoByteChars(cx(), kCyrillic, 2)),
       IdToPrintableBehavior::IdIsIdentifier, "\xD0\x96x"},
      {PropertyKey::NonIntAtom(Atomize(cx(), "caf\xE9", 4)), IdToPrintableBehavior::IdIsIdentifier,
       "caf\xC3\xA9"},
      {PropertyKey::Int(7), IdToPrintableBehavior::IdIsIdentifier, "7"},
      {PropertyKey::Symbol(symbol.get().ToSymbol()), IdToPrintableBehavior::IdIsPropertyKey,
       "Symbol(\"s\")"},
  };
  for (const Case& c : cases) {
    char* text = IdToPrintableUTF8(cx(), c.key, c.behavior);
    ASSERT_NE(text, nullptr) << c.utf8 << ": " << TakePendingReport(cx());
    EXPECT_STREQ(text, c.utf8);
    // The returned buffer belongs to the caller and comes from the engine's allocator, so it must
    // go back through js_free.
    js_free(text);
  }
  // A symbol has no string value to print.
  EXPECT_EQ(IdToPrintableUTF8(cx(), PropertyKey::Symbol(symbol.get().ToSymbol()),
                              IdToPrintableBehavior::IdIsIdentifier),
            nullptr);
  EXPECT_NE(TakePendingReport(cx()).find("can't convert symbol to string"),
            std::string::npos);
}

}  // namespace
}  // namespace js
