// The JSON parser over both text widths: its error messages and positions, the values and
// parse records it makes, the eval shortcut's give-ups, the validity check and event parsing.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSONParser.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Each byte becomes one unit with the same value, with no UTF-8 decoding. Going through `unsigned
// char` matters: where plain `char` is signed, the byte E9 would sign-extend to FFE9 instead of
// 00E9, and the two widths would no longer hold the same text.
std::u16string Widen(const std::string& aText) {
  std::u16string wide;
  for (unsigned char c : aText) wide += char16_t(c);
  return wide;
}

// Borrows the string's buffer, so the result is good only while `aText` lives unchanged. A
// temporary must not be passed if the pointer outlives the full expression.
const Latin1Char* Latin1(const std::string& aText) {
  return reinterpret_cast<const Latin1Char*>(aText.data());
}

class JSONParserTest : public EngineFixture {
 protected:
  // Flattens first, because the characters can be read as one array only from a flat string. Units
  // from 128 up turn into '?', so the result suits comparisons with ASCII text. If flattening
  // fails, the test is marked as failed and the result is empty.
  std::string Text(JSString* aString) {
    JSString* flat = FlattenString(cx(), aString);
    EXPECT_NE(flat, nullptr);
    if (!flat) return "";
    std::string text;
    for (uint32_t i = 0; i < flat->Length(); ++i) {
      char16_t c = flat->HasLatin1Chars() ? flat->Latin1Chars()[i] : flat->TwoByteChars()[i];
      text += c < 128 ? char(c) : '?';
    }
    return text;
  }
  // "Name: message" of the pending exception, which is cleared.
  std::string TakeException() {
    JS::Value exception;
    if (!cx()->IsExceptionPending() || !cx()->GetPendingException(&exception)) return "(none)";
    // Cleared before the lookups below, so that they and the string conversions start with no
    // exception pending.
    cx()->ResetPendingException();
    if (!exception.IsObject()) return "(not an object)";
    JS::Value name, message;
    EXPECT_TRUE(JS::GetObjectPropertyByName(cx(), exception.ToObjectOrNull(), "name", &name));
    EXPECT_TRUE(
        JS::GetObjectPropertyByName(cx(), exception.ToObjectOrNull(), "message", &message));
    return Text(ConvertValueToString(cx(), name)) + ": " +
           Text(ConvertValueToString(cx(), message));
  }
  // The result has two meanings, by mode. In Standard mode false means that a SyntaxError is
  // pending. In EvalAttempt mode a text that can't be taken gives true with an undefined value and
  // no exception.
  template <typename CharT>
  bool Parse(const CharT* aChars, size_t aLength, JSONParseMode aMode, JS::Value* aValue) {
    return ParseJSONValue(cx(), aChars, aLength, aMode, aValue);
  }
};

// `line` and `column` count from 1. The input is a C string, so a row can't hold a NUL character.
struct ErrorRow {
  const char* input;
  const char* message;
  uint32_t line;
  uint32_t column;
};

// A column is the offset in the line plus one: in `[1,]` the bracket at offset 3 is column 4.
// Running out of data points one past the end, so three spaces give column 4, while a bad keyword
// points at its first letter. CR LF is one line break, but CR CR and LF CR are two each. A control
// character gets a different message once an escape has come before it in the string. Some
// literals are split so that a hex escape doesn't swallow the digit after it.
const ErrorRow kErrors[] = {
    {"", "unexpected end of data", 1, 1},
    {"   ", "unexpected end of data", 1, 4},
    {"[1,]", "unexpected character", 1, 4},
    {"[,1]", "unexpected character", 1, 2},
    {"{\"a\":1,}", "expected double-quoted property name", 1, 8},
    {"01", "unexpected non-whitespace character after JSON data", 1, 2},
    {"truex", "unexpected non-whitespace character after JSON data", 1, 5},
    {"tru", "unexpected keyword", 1, 1},
    {"nul", "unexpected keyword", 1, 1},
    {"falsy", "unexpected keyword", 1, 1},
    {"\xEF\xBB\xBF" "1", "unexpected character", 1, 1},
    {"\xA0" "1", "unexpected character", 1, 1},
    {"-", "no number after minus sign", 1, 2},
    {"-a", "unexpected non-digit", 1, 2},
    {"1.", "missing digits after decimal point", 1, 3},
    {"1.e5", "unterminated fractional number", 1, 3},
    {"1e", "missing digits after exponent indicator", 1, 3},
    {"1e+", "missing digits after exponent sign", 1, 4},
    {"1ex", "exponent part is missing a number", 1, 3},
    {"\"", "unterminated string literal", 1, 2},
    {"\"abc", "unterminated string", 1, 5},
    {"\"ab\\", "unterminated string", 1, 5},
    {"\"a\tb\"", "bad control character in string literal", 1, 3},
    {"\"\\n\tb\"", "bad character in string literal", 1, 4},
    {"\"\\u12\"", "bad Unicode escape", 1, 6},
    {"\"\\u12", "bad Unicode escape", 1, 6},
    {"\"\\u12G4\"", "bad Unicode escape", 1, 6},
    {"\"\\x\"", "bad escaped character", 1, 3},
    {"{", "end of data while reading object contents", 1, 2},
    {"{1", "expected property name or '}'", 1, 2},
    {"{\"a\":1,", "end of data when property name was expected", 1, 8},
    {"{\"a\"", "end of data after property name when ':' was expected", 1, 5},
    {"{\"a\" 1", "expected ':' after property name in object", 1, 6},
    {"{\"a\":1", "end of data after property value in object", 1, 7},
    {"{\"a\":1 2", "expected ',' or '}' after property value in object", 1, 8},
    {"[1", "end of data when ',' or ']' was expected", 1, 3},
    {"[1 2", "expected ',' or ']' after array element", 1, 4},
    {"{}}", "unexpected non-whitespace character after JSON data", 1, 3},
    {"\r\nx", "unexpected character", 2, 1},
    {"\r\rx", "unexpected character", 3, 1},
    {"\n\rx", "unexpected character", 3, 1},
    {"[\t\"ab\",\n  x", "unexpected character", 2, 3},
};

TEST_F(JSONParserTest, ErrorsNameTheMessageAndPositionInBothWidths) {
  for (const ErrorRow& row : kErrors) {
    SCOPED_TRACE(row.input);
    std::string expected = std::string("SyntaxError: JSON.parse: ") + row.message + " at line " +
                           std::to_string(row.line) + " column " + std::to_string(row.column) +
                           " of the JSON data";
    std::string input = row.input;
    std::u16string wide = Widen(input);
    // Starts as a number so that the check for undefined below proves that the failed parse wrote
    // to it.
    JS::Value value = JS::Int32Value(7);
    EXPECT_FALSE(Parse(Latin1(input), input.size(), JSONParseMode::Standard, &value));
    // Taking the exception also clears it. The next parse needs that, and so do the later checks
    // that the eval mode leaves nothing pending.
    EXPECT_EQ(TakeException(), expected);
    EXPECT_TRUE(value.IsUndefined());
    EXPECT_FALSE(Parse(wide.data(), wide.size(), JSONParseMode::Standard, &value));
    EXPECT_EQ(TakeException(), expected);

    // The eval shortcut gives up quietly on the same texts.
    EXPECT_TRUE(Parse(Latin1(input), input.size(), JSONParseMode::EvalAttempt, &value));
    EXPECT_TRUE(value.IsUndefined());
    EXPECT_FALSE(cx()->IsExceptionPending());
    EXPECT_TRUE(Parse(wide.data(), wide.size(), JSONParseMode::EvalAttempt, &value));
    EXPECT_FALSE(cx()->IsExceptionPending());

    // The validity check takes no context, so its answer is the bool alone, with no message or
    // position.
    EXPECT_FALSE(JS::IsValidJSONText(Latin1(input), uint32_t(input.size())));
    EXPECT_FALSE(JS::IsValidJSONText(wide.data(), uint32_t(wide.size())));
  }
}

// Positions count UTF-16 units. Before the `x` come the bracket, the quote, two surrogates, the
// quote and the comma, six units in all, which puts `x` in column 7. Counting the pair as one
// character would give 6.
TEST_F(JSONParserTest, SurrogatePairsCountTwoColumns) {
  std::u16string text = u"[\"\xD83D\xDE00\",x]";
  JS::Value value;
  EXPECT_FALSE(Parse(text.data(), text.size(), JSONParseMode::Standard, &value));
  EXPECT_EQ(TakeException(), "SyntaxError: JSON.parse: unexpected character at line 1 column 7 "
                             "of the JSON data");
}

TEST_F(JSONParserTest, StringsStayLatin1UntilAUnitAbove0xFF) {
  struct Row {
    std::u16string input;
    std::u16string value;
    // Whether the flattened result is stored as Latin-1. It depends on the string's contents and
    // not on the width of the source, which is two-byte in all these rows.
    bool latin1;
  };
  // An escaped or a literal E9 still fits Latin-1, while 0100 or 03A9 makes the whole string
  // two-byte, including the units before it. A lone surrogate such as D800 is accepted and kept as
  // it is. The third value is split in two literals because `b` would otherwise be read as part of
  // the hex escape.
  const Row rows[] = {
      {u"\"plain\xE9\"", u"plain\xE9", true},
      {u"\"a\\u00e9\\n\"", u"a\xE9\n", true},
      {u"\"a\\u0100b\"", u"a\x100" u"b", false},
      {u"\"\xE9\\t\x3A9\"", u"\xE9\t\x3A9", false},
      {u"\"\\uD800\"", u"\xD800", false},
      {u"\"\\/\\\\\\\"\\b\\f\\r\"", u"/\\\"\b\f\r", true},
  };
  for (const Row& row : rows) {
    JS::Value value;
    ASSERT_TRUE(Parse(row.input.data(), row.input.size(), JSONParseMode::Standard, &value));
    ASSERT_TRUE(value.IsString());
    JSString* s = FlattenString(cx(), value.ToString());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->HasLatin1Chars(), row.latin1) << s->Length();
    std::u16string got;
    for (uint32_t i = 0; i < s->Length(); ++i) {
      // Both arms give `char16_t`, so the Latin-1 and two-byte results are compared with the same
      // expected text.
      got += s->HasLatin1Chars() ? char16_t(s->Latin1Chars()[i]) : s->TwoByteChars()[i];
    }
    EXPECT_TRUE(got == row.value) << got.size();
  }
}

TEST_F(JSONParserTest, NumbersTakeTheirCanonicalForm) {
  struct Row {
    const char* input;
    // Whether the value must be stored as an int32 and not as a double, which is checked apart
    // from its numeric value.
    bool int32;
    double value;
  };
  // Integral results in the int32 range become int32 even when written with a fraction, as 1.0 is.
  // Negative zero stays a double, since an int32 can't hold it. Overflow gives infinity and
  // underflow gives zero, neither being an error. 9007199254740993 is 2^53 + 1, which no double
  // can hold, and rounds to the even neighbour 2^53.
  const Row rows[] = {
      {"2147483647", true, 2147483647.0},
      {"-2147483648", true, -2147483648.0},
      {"2147483648", false, 2147483648.0},
      {"-0", false, -0.0},
      {"-0.0e5", false, -0.0},
      {"1.5", false, 1.5},
      {"1.0", true, 1.0},
      {"1e400", false, INFINITY},
      {"1e-400", true, 0.0},
      {"999999999999999", false, 999999999999999.0},
      {"123456789012345678", false, 123456789012345678.0},
      {"9007199254740993", false, 9007199254740992.0},
      {"12345678901234567890123", false, 12345678901234567890123.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::string input = row.input;
    JS::Value value;
    ASSERT_TRUE(Parse(Latin1(input), input.size(), JSONParseMode::Standard, &value));
    EXPECT_EQ(value.IsInt32(), row.int32);
    double got = value.IsInt32() ? double(value.ToInt32()) : value.ToDouble();
    EXPECT_EQ(got, row.value);
    // The comparison above can't tell -0.0 from 0.0, as they are equal, so the sign is checked on
    // its own.
    EXPECT_EQ(signbit(got), signbit(row.value));
  }
}

TEST_F(JSONParserTest, ObjectsArraysAndKeys) {
  // Index keys are listed first in ascending order and the others in order of insertion, hence 7
  // before `x` although it was written later; "-1" is no index. The three values read back add up
  // to 2 + 1 + 7 = 10. A "__proto__" key makes an ordinary own property here, so the prototype
  // stays Object.prototype.
  EXPECT_EQ(Run(R"js(
    function eq(a, b, what) { if (a !== b) throw new Error(what + ": " + a + " !== " + b); }
    var o = JSON.parse('{"a": 1, "b": 2, "a": 3}');
    eq(Object.keys(o).join(), "a,b", "a repeated key keeps its first position");
    eq(o.a, 3, "a repeated key keeps its last value");
    var k = JSON.parse('{"x": 0, "2147483648": 2, "2147483647": 1, "7": 7, "-1": 9}');
    eq(Object.keys(k).join(), "7,2147483647,2147483648,x,-1", "index keys on both sides of 2^31");
    eq(k[2147483648] + k[2147483647] + k["7"], 10, "index keys read back");
    var nested = JSON.parse('[[], {}, [[1], {"a": [2, {"b": null}]}], {"c": {}}]');
    eq(JSON.stringify(nested), '[[],{},[[1],{"a":[2,{"b":null}]}],{"c":{}}]', "nesting");
    var many = JSON.parse("[" + Array(200).fill('[{"a":[1,2]},[]]').join() + "]");
    eq(many.length, 200, "siblings");
    eq(many[199][0].a[1], 2, "recycled vectors hold fresh values");
    eq(Object.getPrototypeOf(JSON.parse('{"__proto__": null}')), Object.prototype, "__proto__");
  )js"),
            "");
}

TEST_F(JSONParserTest, DeepNestingUsesNoMachineStack) {
  // With one native stack frame or more per level, 100000 open arrays would risk overflowing the
  // stack. The validity check at the end must hold up at the same depth.
  std::string text(100000, '[');
  text.append(100000, ']');
  JS::Value value;
  ASSERT_TRUE(Parse(Latin1(text), text.size(), JSONParseMode::Standard, &value));
  EXPECT_TRUE(value.IsObject());
  EXPECT_TRUE(JS::IsValidJSONText(Latin1(text), uint32_t(text.size())));
}

TEST_F(JSONParserTest, EvalShortcutGivesUp) {
  // The first two are valid JSON, but in a script a "__proto__" key in an object literal sets the
  // prototype, so the shortcut must leave them to the compiler at any depth. The next two are cut
  // short, and `1 + 2` is a script but not JSON.
  const char* const giveUps[] = {"{\"__proto__\": 1}", "{\"a\": [{\"__proto__\": 1}]}",
                                 "{\"a\": 1", "[1, 2", "1 + 2"};
  for (const char* text : giveUps) {
    SCOPED_TRACE(text);
    std::string input = text;
    // A number to begin with, so that finding undefined shows that giving up resets the value.
    JS::Value value = JS::Int32Value(1);
    EXPECT_TRUE(Parse(Latin1(input), input.size(), JSONParseMode::EvalAttempt, &value));
    EXPECT_TRUE(value.IsUndefined());
    EXPECT_FALSE(cx()->IsExceptionPending());
  }
  // The unclosed object must fail with the compiler's own SyntaxError, free of any mention of
  // JSON. If eval accepted it, the "compiled" error would be thrown inside the `try`, caught,
  // found not to be a SyntaxError and thrown again.
  EXPECT_EQ(Run(R"js(
    var o = eval('({"__proto__": null, "a": 1})');
    if (Object.getPrototypeOf(o) !== null) throw new Error("the script meaning of __proto__");
    try { eval('({"a": 1)'); throw new Error("compiled"); } catch (e) {
      if (!(e instanceof SyntaxError)) throw e;
      if (e.message.indexOf("JSON") >= 0) throw new Error("the JSON error leaked: " + e.message);
    }
    if (eval('[1, {"b": 2}]')[1].b !== 2) throw new Error("shortcut value");
  )js"),
            "");
}

TEST_F(JSONParserTest, RecordsKeepTheWrittenSource) {
  // The reviver sees children before their holder, so `k=10` comes before `6=-`, and the root
  // comes last with an empty key. Primitives carry their text as written: 1.50 keeps its zero and
  // the string keeps its quotes and escapes. Objects and arrays have no source. At top level the
  // surrounding spaces are left out.
  EXPECT_EQ(Run(R"js(
    var seen = [];
    JSON.parse(' [1.50, "a\\n\\u0041", -0, 1e10, true, null, {"k": 10}, [], {}] ',
               function (key, value, context) {
                 seen.push(key + "=" + (context.source === undefined ? "-" : context.source));
                 return value;
               });
    var expected = '0=1.50|1="a\\n\\u0041"|2=-0|3=1e10|4=true|5=null|k=10|6=-|7=-|8=-|=-';
    if (seen.join("|") !== expected) throw new Error(seen.join("|"));
    var top = [];
    JSON.parse(' "x" ', function (k, v, c) { top.push(c.source); return v; });
    if (top.join() !== '"x"') throw new Error("top-level source " + top.join());
  )js"),
            "");
}

TEST_F(JSONParserTest, RecordTreeMirrorsTheDocument) {
  std::string text = "[true, {\"k\": 5}]";
  JS::Value value, record;
  ASSERT_TRUE(ParseJSONWithRecords(cx(), Latin1(text), text.size(), &value, &record));
  ASSERT_TRUE(record.IsObject());
  NativeObject* top = record.ToObjectOrNull()->asNative();
  // Slot 0 of a record holds the source text, which is undefined for an object or array, and slot
  // 1 holds the parsed value. Line up with that, child records hang off their parent under the
  // same index or name as the values they describe.
  EXPECT_TRUE(top->getSlot(0).IsUndefined());
  // Compares identity: the record must point to the very array the parse returned, not to a copy.
  EXPECT_EQ(top->getSlot(1).ToObjectOrNull(), value.ToObjectOrNull());
  JS::Value first, second, member;
  ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), top, 0, &first));
  ASSERT_TRUE(JS::GetObjectElementByIndex(cx(), top, 1, &second));
  ASSERT_TRUE(first.IsObject() && second.IsObject());
  EXPECT_EQ(Text(first.ToObjectOrNull()->asNative()->getSlot(0).ToString()), "true");
  ASSERT_TRUE(JS::GetObjectPropertyByName(cx(), second.ToObjectOrNull(), "k", &member));
  ASSERT_TRUE(member.IsObject());
  EXPECT_EQ(Text(member.ToObjectOrNull()->asNative()->getSlot(0).ToString()), "5");
  EXPECT_EQ(member.ToObjectOrNull()->asNative()->getSlot(1).ToInt32(), 5);
}

#ifndef NDEBUG
// Every allocation of the parse first runs a full collection (one that moves nothing, as the
// collections a parse meets outside tests): the objects being built and the shapes they take
// (fresh ones, or the recent-layout cache's, whose last user is garbage by then) must survive.
TEST_F(JSONParserTest, ValuesSurviveACollectionAtEveryAllocation) {
  cx()->runtime()->gc->compactingEnabled = false;
  // Young objects would wait for the stress collections (they move only at object allocations).
  cx()->runtime()->gc->setNurseryEnabled(false);
  struct Row {
    const char* warmUp;  // parsed first and dropped: it leaves its layout in the cache
    const char* text;
  };
  // The first two rows reuse a layout left by the warm-up, the second along with an object of
  // another layout. A warm-up of `1` makes no object and so leaves no layout behind. The later
  // rows add nesting, a repeated key and index keys on both sides of 2^31.
  const Row kRows[] = {
      {"{\"p\": 1, \"q\": 2}", "{\"p\": 3, \"q\": 4}"},
      {"[{\"m\": 0, \"n\": 0}]", "[{\"m\": 1, \"n\": 2}, {\"m\": 3, \"n\": 4}, {\"n\": 5}]"},
      {"1", "{\"fresh1\": 1, \"fresh2\": \"two\", \"fresh3\": [3], \"fresh4\": {\"x\": null}}"},
      {"1", "{\"d\": 1, \"e\": 2, \"d\": 3, \"7\": 7, \"2147483648\": 8}"},
      {"1", "[{\"r\": {\"s\": {\"t\": [true, false, {\"u\": \"v\"}]}}}, []]"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    const std::string warmUp = row.warmUp, text = row.text;
    JS::Value dropped, value;
    ASSERT_TRUE(Parse(Latin1(warmUp), warmUp.size(), JSONParseMode::Standard, &dropped));
    // Turned on for the measured parse alone, so the warm-up and the checks that follow run
    // without the forced collections.
    gc::detail::SetCompactingStressForTesting(1);
    const bool parsed = Parse(Latin1(text), text.size(), JSONParseMode::Standard, &value);
    gc::detail::SetCompactingStressForTesting(0);
    // Checked only after the stress is switched off, because a failed ASSERT leaves the test at
    // once and would otherwise leave the stress on for later tests.
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(value.IsObject());
    // Rooted because defining the property may allocate. After that the global's `parsed` property
    // keeps the object alive and gives the script a name for it.
    Rooted<JSObject*> root(cx()->runtime(), RootKind::Object, value.ToObjectOrNull());
    ASSERT_TRUE(JS::DefinePropertyByNameWithObject(cx(), global(), "parsed", root.get(), 0));
    // The expected value is a second parse of the same text without stress. The text is pasted
    // into a single-quoted script literal, so a row must not contain a single quote or a
    // backslash.
    const std::string check = "var t = '" + text +
                              "'; if (JSON.stringify(parsed) !== JSON.stringify(JSON.parse(t))) " +
                              "throw new Error(JSON.stringify(parsed));";
    EXPECT_EQ(Run(check.c_str()), "");
  }
  cx()->runtime()->gc->compactingEnabled = true;
}
#endif

// A layout's cache of the layouts its objects moved to by adding a property outlives those
// layouts: after a collection swept them, adding the same property again must not find them.
TEST_F(JSONParserTest, AddingAPropertyAfterItsOnlyLayoutsWereSwept) {
  // Keeps the empty layout of one-property objects alive, so that its cache is kept.
  Rooted<JSObject*> empty(cx()->runtime(), RootKind::Object,
                          NewPlainObjectWithAllocKind(cx(), PlainObjectKindForSlots(1)));
  ASSERT_NE(empty.get(), nullptr);
  // The last object misses the recent-layout cache and takes the first one's layout through the
  // empty layout's cache.
  const std::string first = R"([{"zq": 1}, {"a1": 0}, {"a2": 0}, {"a3": 0}, {"a4": 0}, {"zq": 2}])";
  // The empty layout survives the collection, but the layout with `zq` doesn't. Adding `zq` here
  // must therefore make a new layout instead of following what the first parse left in the empty
  // layout's cache.
  const std::string again = R"([{"a5": 0}, {"zq": 3}])";
  JS::Value dropped, value;
  ASSERT_TRUE(Parse(Latin1(first), first.size(), JSONParseMode::Standard, &dropped));
  // The zones to collect have to be chosen before the collection starts. Nothing roots `dropped`,
  // so its objects don't keep their layouts alive through it.
  JS::PrepareForFullGC(cx());
  JS::NonIncrementalGC(cx(), JS::GCOptions::Normal, JS::GCReason::API);
  ASSERT_TRUE(Parse(Latin1(again), again.size(), JSONParseMode::Standard, &value));
  ASSERT_TRUE(value.IsObject());
  Rooted<JSObject*> root(cx()->runtime(), RootKind::Object, value.ToObjectOrNull());
  ASSERT_TRUE(JS::DefinePropertyByNameWithObject(cx(), global(), "parsed", root.get(), 0));
  EXPECT_EQ(Run(R"js(
    if (JSON.stringify(parsed) !== '[{"a5":0},{"zq":3}]') throw new Error(JSON.stringify(parsed));
  )js"),
            "");
}

// Runs without the engine fixture, since the validity check needs nothing but characters and a
// length.
TEST(JSONValidity, Answers) {
  struct Row {
    const char* text;
    bool valid;
  };
  // Validity is about grammar: repeated keys and lone surrogate escapes pass, and so does a raw FF
  // byte, because the bytes are read as Latin-1 and not as UTF-8. A raw control character in a
  // string, a cut-off escape and a trailing comma fail.
  const Row rows[] = {
      {"", false},          {"[1] x", false},          {"\"a\x01\"", false},
      {" 5 ", true},        {"\t\"s\"\r\n", true},      {"{\"a\":[1,{\"b\":null}]}", true},
      {"\"\\u12\"", false}, {"\"\\ud800\"", true},      {"[1,]", false},
      {"-0.5e-3", true},    {"\"\xFF\"", true},         {"{\"a\":1,\"a\":2}", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string text = row.text;
    std::u16string wide = Widen(text);
    EXPECT_EQ(JS::IsValidJSONText(Latin1(text), uint32_t(text.size())), row.valid);
    EXPECT_EQ(JS::IsValidJSONText(wide.data(), uint32_t(wide.size())), row.valid);
  }
}

// Writes each event as a short word; answers false at the event named by stopAt.
class RecordingSink final : public JS::JSONEventSink {
 public:
  std::string log;
  // Compared with the whole word of an event, so `num:2` doesn't stop at `num:25`. Left empty it
  // matches nothing, as no event has an empty word.
  std::string stopAt;

  bool onObjectStart() override { return note("{"); }
  // The two overloads log different prefixes, which lets a test see in which width the parser
  // delivered the characters.
  bool onPropertyName(const char16_t* aChars, size_t aLength) override {
    return note("name16:" + Narrow(aChars, aLength));
  }
  bool onPropertyName(const Latin1Char* aChars, size_t aLength) override {
    return note("name8:" + Narrow(aChars, aLength));
  }
  bool onObjectEnd() override { return note("}"); }
  bool onArrayStart() override { return note("["); }
  bool onArrayEnd() override { return note("]"); }
  bool onString(const char16_t* aChars, size_t aLength) override {
    return note("str16:" + Narrow(aChars, aLength));
  }
  bool onString(const Latin1Char* aChars, size_t aLength) override {
    return note("str8:" + Narrow(aChars, aLength));
  }
  bool onNumber(double aValue) override {
    char text[32];
    // `%g` keeps six significant digits, enough for the small numbers used here, and prints
    // negative zero as `-0`.
    snprintf(text, sizeof text, "%g", aValue);
    return note(std::string("num:") + text);
  }
  bool onBoolean(bool aValue) override { return note(aValue ? "true" : "false"); }
  bool onNull() override { return note("null"); }
  // An error can't be answered, so the result of `note` is dropped and `stopAt` has no effect
  // here.
  void onError(const char* aMessage, uint32_t aLine, uint32_t aColumn) override {
    (void)note(std::string("error:") + aMessage + "@" + std::to_string(aLine) + ":" +
               std::to_string(aColumn));
  }

 private:
  // Printable ASCII is copied and other units are written in hex: a newline becomes `<A>` and unit
  // 0100 becomes `<100>`.
  template <typename CharT>
  static std::string Narrow(const CharT* aChars, size_t aLength) {
    std::string text;
    for (size_t i = 0; i < aLength; ++i) {
      // The longest form, `<FFFF>`, takes six characters and the terminator, which fits in eight.
      char hex[8];
      snprintf(hex, sizeof hex, "<%X>", unsigned(aChars[i]));
      text += aChars[i] >= 0x20 && aChars[i] < 0x7F ? std::string(1, char(aChars[i])) : hex;
    }
    return text;
  }
  bool note(const std::string& aEvent) {
    if (!log.empty()) log += ' ';
    log += aEvent;
    // The event is logged before the comparison, so the one that stops the parse is the last word
    // in the log.
    return aEvent != stopAt;
  }
};

TEST(JSONEvents, SinkSeesEveryStep) {
  struct Row {
    const char* text;
    const char* stopAt;
    bool result;
    const char* log;
  };
  // A false result comes either from the sink, which then gets no error event, or from bad text,
  // which ends the log with one. Events go out as the text is read, so those before an error have
  // already been delivered: `[1] 2` reports the finished array first. An escaped E9 stays in the
  // 8-bit form, while 0100 switches to the 16-bit one.
  const Row rows[] = {
      {"{\"a\": [1, true]}", "", true, "{ name8:a [ num:1 true ] }"},
      {"[\"\\u00e9\", \"\\u0100\", \"\xE9\", null, false, -0]", "", true,
       "[ str8:<E9> str16:<100> str8:<E9> null false num:-0 ]"},
      {"{\"\\u0101\": {}, \"b\\n\": []}", "", true, "{ name16:<101> { } name8:b<A> [ ] }"},
      {"[1, 2, 3]", "num:2", false, "[ num:1 num:2"},
      {"{\"a\": 1}", "{", false, "{"},
      {"[[1]]", "]", false, "[ [ num:1 ]"},
      {"{\"a\": 1, \"b\": x}", "", false, "{ name8:a num:1 name8:b error:unexpected character@1:15"},
      {"[1] 2", "", false, "[ num:1 ] error:unexpected non-whitespace character after JSON data@1:5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    RecordingSink sink;
    sink.stopAt = row.stopAt;
    std::string text = row.text;
    EXPECT_EQ(JS::ParseJSONWithEventSink(Latin1(text), uint32_t(text.size()), &sink), row.result);
    EXPECT_EQ(sink.log, row.log);
  }
}

// Short texts drawn mostly from JSON's own characters, so that many of them are valid.
std::vector<std::string> GeneratedTexts(size_t aCount) {
  // Some pieces mean something only together: a backslash, `u` and `00e9` in a row form a complete
  // escape when they fall inside a string.
  static const char* const kPieces[] = {"{", "}", "[", "]", ":", ",", "\"", "\\", "u", "00e9",
                                        "0", "1", "-", ".", "e", "+", "true", "null", "f", " ",
                                        "\n", "\"a\"", "\"k\":", "\t", "x", "\x01", "\xFF"};
  // A fixed seed makes each call return the same sequence, so a failing text turns up again on the
  // next run.
  uint64_t state = 2026;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator that wraps at a power of two repeat with short periods, so the
    // upper 31 bits are used.
    return uint32_t(state >> 33);
  };
  std::vector<std::string> texts;
  for (size_t n = 0; n < aCount; ++n) {
    std::string text;
    // Gives 1 to 12 pieces, so no text is empty.
    size_t pieces = 1 + next() % 12;
    for (size_t i = 0; i < pieces; ++i) text += kPieces[next() % std::size(kPieces)];
    texts.push_back(text);
  }
  return texts;
}

TEST_F(JSONParserTest, HandlersAgreeOnGeneratedTexts) {
  size_t valid = 0;
  for (const std::string& text : GeneratedTexts(20000)) {
    SCOPED_TRACE(text);
    std::u16string wide = Widen(text);
    // The validity check's answer serves as the reference for the full parse in both widths.
    bool expected = JS::IsValidJSONText(Latin1(text), uint32_t(text.size()));
    valid += expected;
    JS::Value value;
    bool parsed = Parse(Latin1(text), text.size(), JSONParseMode::Standard, &value);
    if (!parsed) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(TakeException().rfind("SyntaxError: JSON.parse: ", 0), 0u);
    }
    EXPECT_EQ(parsed, expected);
    parsed = Parse(wide.data(), wide.size(), JSONParseMode::Standard, &value);
    if (!parsed) (void)TakeException();
    EXPECT_EQ(parsed, expected);
    // Succeeds whether or not the text is valid, since giving up isn't a failure in this mode.
    EXPECT_TRUE(Parse(Latin1(text), text.size(), JSONParseMode::EvalAttempt, &value));
    EXPECT_FALSE(cx()->IsExceptionPending());
  }
  // Guards against a hollow pass: if nearly all the texts were invalid, the agreement above would
  // say little about successful parses.
  EXPECT_GT(valid, 100u);
}

}  // namespace
}  // namespace js

// Declared outside the namespace and with C linkage, so that it names the same function the
// fuzzing engine calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);

namespace js {
namespace {

// The validity fuzz target's body (both widths and the event parser agree) over the same kind
// of generated texts.
TEST(JSONValidity, FuzzTargetBodyOnGeneratedTexts) {
  for (const std::string& text : GeneratedTexts(20000)) {
    // The result is ignored and nothing is expected here, so a disagreement has to show itself
    // from within the called body.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

}  // namespace
}  // namespace js
