// JSON.parse, JSON.stringify and raw JSON, run as scripts: each script throws when what it
// observes is wrong.
#include <gtest/gtest.h>

#include <string>

#include "js/src/builtin/JSON.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Scripts passed to Run leave their values on the global object, and the helpers below read them
// from C++ and serialize them without going through JSON.stringify.
class JSONTest : public EngineFixture {
 protected:
  // Element aIndex of the global array "cases".
  JS::Value Case(uint32_t aIndex) {
    // The lookup reads a property of the global object, so the script must declare the array with
    // var; a top-level let would not create such a property.
    JS::Value cases, value;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), global(), "cases", &cases));
    EXPECT_TRUE(JS::GetObjectElementByIndex(cx(), cases.ToObjectOrNull(), aIndex, &value));
    return value;
  }
  // The text in a mode, or "!" and the error message.
  std::string Stringify(JS::Value aValue, JsonStringifyMode aMode) {
    StringBuilder sb(cx());
    // The value goes in by address, but aValue is this function's own copy, so the caller's value
    // stays as it was and can be passed again in another mode.
    if (!JsonStringify(cx(), &aValue, nullptr, JS::UndefinedValue(), sb, aMode)) {
      // The exception printer writes to a FILE, so a temporary one collects the message. Printing
      // also clears the exception, which lets the next call start without one pending.
      FILE* file = tmpfile();
      (void)PrintAndClearPendingException(cx(), file);
      std::string text = "!";
      // Printing leaves the position at the end of the file; without going back to the start,
      // fread would return nothing.
      rewind(file);
      char buffer[256];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      fclose(file);
      return text;
    }
    std::string text;
    for (size_t i = 0; i < sb.Length(); ++i) {
      // The builder holds either one-byte or two-byte characters, and only the matching accessor
      // may be used. A unit of 128 or more becomes one '?', so the length of the text is kept.
      char16_t c = sb.IsLatin1() ? sb.Latin1Chars()[i] : sb.TwoByteChars()[i];
      text += c < 128 ? char(c) : '?';
    }
    return text;
  }
};

// In syntaxError the last throw stands outside the try block; inside it, the function's own catch
// would take it for a wrong error from the parser.
const char kPrelude[] = R"js(
function eq(a, b, what) {
  if (a !== b) throw new Error(what + ": got " + a + ", expected " + b);
}
function syntaxError(text, what) {
  try { JSON.parse(text); } catch (e) {
    if (!(e instanceof SyntaxError)) throw new Error(what + ": wrong error " + e);
    return;
  }
  throw new Error(what + ": parsed");
}
)js";

// A macro and not a function, so that a failure is reported at the line of the test that used it.
#define EXPECT_SCRIPT(text) EXPECT_EQ(Run((std::string(kPrelude) + (text)).c_str()), "")

TEST_F(JSONTest, ParseGrammar) {
  EXPECT_SCRIPT(R"js(
    var bad = ["01", "-", "1.", "1e", "\"\\u12G4\"", "\"a\u0001\"", "[1,]", "{\"a\":1,}", "",
               "undefined", "1 2", "'a'", "{a:1}", "[1 2]", "\"\\x\"", "tru", "-01"];
    for (var i = 0; i < bad.length; i++) syntaxError(bad[i], JSON.stringify(bad[i]));
    syntaxError(undefined, "no argument");
    eq(JSON.parse(" [1, -0.5e1, 1E2, true, null, \"x\"] ").join(), "1,-5,100,true,,x", "values");
    eq(1 / JSON.parse("-0"), -Infinity, "-0");
    eq(JSON.parse("\"\\uD800\""), "\uD800", "a lone surrogate");
    eq(JSON.parse("\"\\uD800\"").length, 1, "a lone surrogate stays one unit");
    var o = JSON.parse("{\"a\": 1, \"a\": 2, \"__proto__\": 3}");
    eq(o.a, 2, "the last duplicate wins");
    eq(Object.getPrototypeOf(o), Object.prototype, "__proto__ is a plain key");
    eq(o["__proto__"], 3, "__proto__ value");
    eq(JSON.parse("\"\u0100\\n\"").length, 2, "two-byte text");
  )js");
}

TEST_F(JSONTest, ParseErrorsNameLineAndColumn) {
  // Lines and columns count from one: the third line is a space and then x, so x is at column 2.
  // If parsing wrongly succeeded, the thrown 0 has no message and eq would fail.
  EXPECT_SCRIPT(R"js(
    try { JSON.parse("[1,\n 2,\n x]"); throw 0; } catch (e) {
      eq(e.message, "JSON.parse: unexpected character at line 3 column 2 of the JSON data", "text");
    }
  )js");
}

TEST_F(JSONTest, Revivers) {
  // Members are visited before their holder, and the root comes last under the empty key.
  // Primitives carry their text as written, so 1.0 stays "1.0", while the object and the root
  // array show "-". In the last part the visit to key 0 replaces element 1 with 5, which is no
  // longer the parsed 2, so its source is withheld.
  EXPECT_SCRIPT(R"js(
    var sources = [];
    JSON.parse("[1.0, \"x\", {\"a\": null}, true]", function (k, v, context) {
      sources.push(k + "=" + (context && "source" in context ? context.source : "-"));
      return v;
    });
    eq(sources.join(" "), "0=1.0 1=\"x\" a=null 2=- 3=true =-", "sources");
    var r = JSON.parse("{\"a\": 1, \"b\": 2}", (k, v) => (k === "a" ? undefined : v));
    eq("a" in r, false, "undefined deletes");
    eq(r.b, 2, "others stay");
    var changed = [];
    JSON.parse("[1, 2]", function (k, v, context) {
      if (k === "0") this[1] = 5;
      if (k === "1") changed.push("source" in context);
      return v;
    });
    eq(changed[0], false, "a replaced value has no source");
  )js");
}

TEST_F(JSONTest, Stringify) {
  // The key list sets the order and drops the repeated "c". In the surrogate row the first two
  // units form a pair and are written as they are, while the third stands alone and is escaped. A
  // thrown 0 is not a TypeError, so the BigInt and cycle checks also fail when nothing is thrown
  // by stringify.
  EXPECT_SCRIPT(R"js(
    eq(JSON.stringify({a: [1, "b", null, undefined, () => 1], c: undefined}),
       "{\"a\":[1,\"b\",null,null,null]}", "values");
    eq(JSON.stringify(undefined), undefined, "undefined");
    eq(JSON.stringify([NaN, Infinity, -0]), "[null,null,0]", "numbers");
    eq(JSON.stringify({a: 1, b: 2, c: 3}, ["c", "a", "c"]), "{\"c\":3,\"a\":1}", "a key list");
    eq(JSON.stringify({a: 1, b: "x"}, (k, v) => (typeof v === "number" ? v + 1 : v)),
       "{\"a\":2,\"b\":\"x\"}", "a replacer function");
    eq(JSON.stringify([1], null, 20), "[\n          1\n]", "number gaps stop at 10");
    eq(JSON.stringify([1], null, "abcdefghijklm"), "[\nabcdefghij1\n]", "string gaps cut to 10");
    eq(JSON.stringify({toJSON(k) { return "key:" + k; }}), "\"key:\"", "toJSON");
    eq(JSON.stringify([new Number(3), new Boolean(false)]), "[3,false]",
       "boxed primitives");
    eq(JSON.stringify("\uD800\uDC00\uDC00\u0007\""), "\"\uD800\uDC00\\udc00\\u0007\\\"\"",
       "surrogates and escapes");
    try { JSON.stringify(BigInt(1)); throw 0; } catch (e) { eq(e instanceof TypeError, true, "BigInt"); }
    var cyclic = {inner: {}};
    cyclic.inner.back = cyclic;
    try { JSON.stringify(cyclic); throw 0; } catch (e) {
      eq(e instanceof TypeError, true, "cycle");
    }
  )js");
}

// The fast path writes the slow path's text byte for byte, and each reason to leave it is met.
TEST_F(JSONTest, FastPathMatchesTheSlowPathAndBailsForEachReason) {
  // nest(n) wraps 1 in n arrays, and the two lists meet at the depth limit: 20 levels must stay on
  // the fast path and 21 must leave it. This is an ASSERT because the loops below read both arrays
  // from the global.
  ASSERT_EQ(Run(R"js(
    function nest(n) { var v = 1; for (var i = 0; i < n; i++) v = [v]; return v; }
    var holey = [1, , 3];
    var cases = [
      {a: 1, b: "two", c: [true, null, 1.5, -0], d: {e: "\u00e9\n\uD800"}, f: undefined},
      [1, holey, "x", {}, [], () => 1],
      {1: "one", 0: "zero", z: [JSON.rawJSON("1e1000")]},
      nest(20),
    ];
    var bails = [
      [nest(21), "DEEP_RECURSION"],
      [{get g() { return 1; }}, "NON_DATA_PROPERTY"],
      [[new Date(0)], "HAVE_TOJSON"],
      [{n: new Number(1)}, "INELIGIBLE_OBJECT"],
      [{b: BigInt(1)}, "BIGINT"],
      [7, "PRIMITIVE"],
      [{toJSON() { return 1; }}, "HAVE_TOJSON"],
    ];
  )js"),
            "");
  // The bound must match the number of entries in cases, as the 7 below must match bails; a new
  // entry is not tested until its bound is raised.
  for (uint32_t i = 0; i < 4; ++i) {
    JS::Value value = Case(i);
    std::string slow = Stringify(value, JsonStringifyMode::SlowOnly);
    // FastOnly reports an error where it cannot finish, so equal text also shows that the fast
    // path handled the whole value by itself.
    EXPECT_EQ(Stringify(value, JsonStringifyMode::FastOnly), slow) << "case " << i;
    EXPECT_EQ(Stringify(value, JsonStringifyMode::Compare), slow) << "case " << i;
    // Errors start with '!' and no case contains that character, so this rules out modes that
    // agree only because they all failed.
    EXPECT_EQ(slow.find('!'), std::string::npos) << slow;
  }
  JS::Value bails;
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), global(), "bails", &bails));
  for (uint32_t i = 0; i < 7; ++i) {
    JS::Value row, value, reason;
    ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), bails.ToObjectOrNull(), i, &row));
    ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), row.ToObjectOrNull(), 0, &value));
    ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), row.ToObjectOrNull(), 1, &reason));
    std::string expected = "JSON stringify failed mandatory fast path: ";
    for (size_t k = 0; k < reason.ToString()->Length(); ++k) {
      expected += char(reason.ToString()->CharAt(k));
    }
    // FastOnly has no slow path to fall back on, so leaving the fast path surfaces as an error
    // that names the reason.
    std::string fast = Stringify(value, JsonStringifyMode::FastOnly);
    // A search and not an equality, since the printed exception may have other text around the
    // message.
    EXPECT_NE(fast.find(expected), std::string::npos) << "row " << i << ": " << fast;
  }
}

TEST_F(JSONTest, RawJSON) {
  // As a number 1e1000 would be Infinity and be written as null, so its survival shows that the
  // text is copied and never converted. The write to raw.rawJSON is ignored silently because the
  // script is not strict; strict code would throw there. The error rows show that objects, arrays
  // and surrounding space are refused, though JSON.parse accepts a leading space.
  EXPECT_SCRIPT(R"js(
    var raw = JSON.rawJSON("1e1000");
    eq(JSON.stringify({x: raw, y: [raw]}), "{\"x\":1e1000,\"y\":[1e1000]}", "written unchanged");
    eq(Object.getPrototypeOf(raw), null, "null prototype");
    eq(raw.rawJSON, "1e1000", "the text");
    eq(JSON.isRawJSON(raw), true, "isRawJSON");
    eq(JSON.isRawJSON({rawJSON: "1"}), false, "a look-alike");
    raw.rawJSON = "2";
    eq(raw.rawJSON, "1e1000", "frozen");
    eq(JSON.rawJSON("\"x\"").rawJSON, "\"x\"", "a string literal");
    eq(JSON.rawJSON("null").rawJSON, "null", "null");
    var errors = [["{}", SyntaxError], ["[]", SyntaxError], [" 1", SyntaxError],
                  ["", SyntaxError], ["1 2", SyntaxError]];
    for (var i = 0; i < errors.length; i++) {
      try { JSON.rawJSON(errors[i][0]); throw 0; } catch (e) {
        eq(e instanceof errors[i][1], true, errors[i][0]);
      }
    }
  )js");
}

}  // namespace
}  // namespace js
