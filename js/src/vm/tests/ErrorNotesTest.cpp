// Error notes as script objects, and messages about values over compiled scripts.
#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "kelcom/base/Seam.h"

namespace js {
namespace {

// Checks two outputs of error reporting: the script array built from a report's notes, and the
// text printed when a compiled script fails. The first test builds notes by hand and reads the
// resulting objects back through the two helpers, while the second needs only Run and a substring
// search.
class ErrorNotesTest : public EngineFixture {
 protected:
  // A failed lookup is recorded by EXPECT_TRUE but does not stop the test, so the caller still
  // gets a value to compare.
  JS::Value Get(JSObject* aObject, const char* aName) {
    JS::Value value;
    EXPECT_TRUE(NativeGetProperty(cx(), aObject->asNative(), JS::ObjectValue(aObject),
                                  AtomToPropertyKey(Atom(aName)), &value));
    return value;
  }
  // The placeholder makes a value of the wrong type show up as a text mismatch instead of reaching
  // ToString.
  std::string Text(const JS::Value& aValue) {
    return aValue.IsString() ? StringToUtf8(aValue.ToString()) : std::string("(not a string)");
  }
};

TEST_F(ErrorNotesTest, NotesBecomePlainObjectsInOrder) {
  // One object stands in for every standard prototype.
  static NativeObject* sProto;
  // Being static, sProto can be used by the lambda below without a capture. Assigning it
  // separately from its declaration gives each run an object from the current context.
  sProto = NewPlainObjectWithProto(cx(), nullptr);
  ASSERT_TRUE(sProto);
  GlobalObjectHooks hooks = GetGlobalObjectHooks();
  hooks.standardPrototype = [](JSContext*, uint32_t) -> JSObject* { return sProto; };
  halvane::AutoSeamOverride<GlobalObjectHooks> prototypes(GlobalObjectSeam(), hooks);
  JS::ErrorNoteList notes;
  auto* located = new (js_calloc(sizeof(JS::ErrorNote))) JS::ErrorNote();
  located->message = "previously declared here";
  located->fileName = "a.js";
  located->lineNumber = 3;
  located->columnNumber = 5;
  auto* bare = new (js_calloc(sizeof(JS::ErrorNote))) JS::ErrorNote();
  bare->message = "see also";
  ASSERT_TRUE(notes.Append(located));
  ASSERT_TRUE(notes.Append(bare));
  JS::ErrorReport report;
  report.notes = &notes;

  JSObject* array = ErrorNotesToArray(cx(), &report);
  // The report only borrows the stack list, so the pointer is dropped before an ASSERT can return
  // early.
  report.notes = nullptr;
  ASSERT_TRUE(array);
  ASSERT_EQ(ArrayLength(array->asNative()), 2u);
  JSObject* first = array->asNative()->getDenseElement(0).ToObjectOrNull();
  JSObject* second = array->asNative()->getDenseElement(1).ToObjectOrNull();
  EXPECT_EQ(Text(Get(first, "message")), "previously declared here");
  EXPECT_EQ(Text(Get(first, "fileName")), "a.js");
  // Comparing raw bits checks the representation too: a 3 stored as a double would fail.
  EXPECT_EQ(Get(first, "lineNumber").AsRawBits(), JS::Int32Value(3).AsRawBits());
  EXPECT_EQ(Get(first, "columnNumber").AsRawBits(), JS::Int32Value(5).AsRawBits());
  EXPECT_EQ(Text(Get(second, "message")), "see also");
  // The second note never had a file name set, and that reads back as undefined, not as an empty
  // string.
  EXPECT_TRUE(Get(second, "fileName").IsUndefined());

  // A report with no notes must still give an array, of length 0, rather than null.
  JS::ErrorReport without;
  JSObject* empty = ErrorNotesToArray(cx(), &without);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ArrayLength(empty->asNative()), 0u);
}

TEST_F(ErrorNotesTest, CompiledScriptsNameTheFailingExpression) {
  struct Case {
    const char* source;
    const char* report;
  } cases[] = {
      {"var u; u.p", "TypeError: can't access property \"p\", u is undefined"},
      {"var u; if (u === undefined) { u.q } else { 1 }",
       "TypeError: can't access property \"q\", u is undefined"},
      {"var n = null; n[1]", "TypeError: can't access property 1, n is null"},
      {"this.nope()", "TypeError: this.nope is not a function"},
      {"var t = this; t.a.b", "TypeError: can't access property \"b\", t.a is undefined"},
      {"(1 + 1)()", "TypeError: 2 is not a function"},
      {"missing", "ReferenceError: missing is not defined"},
  };
  // Messages quote the failing expression or its value: in t.a.b the lookup of t.a succeeds with
  // undefined, so "b" is the property blamed, while (1 + 1)() is reported as 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string printed = Run(c.source);
    // Searching for a substring lets the printed output carry other text around the message.
    EXPECT_NE(printed.find(c.report), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace js
