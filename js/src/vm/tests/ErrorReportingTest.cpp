// Numbered messages: the generated table, the expansion of placeholders, reporting on a context.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Expands entry aNumber of aCallback's table with UTF-8 arguments.
std::string Expand(unsigned aNumber, std::initializer_list<const char*> aArgs,
                   JS::ErrorFormatCallback aCallback = nullptr, int16_t* aType = nullptr,
                   bool* aOwns = nullptr) {
  // Zero-filled to the largest count an entry may take. The loop below does not check the bound,
  // so aArgs must not be longer than that.
  const char* args[JS::MaxNumErrorArguments] = {};
  size_t n = 0;
  for (const char* a : aArgs) {
    args[n++] = a;
  }
  JS::ErrorReport report;
  report.errorNumber = aNumber;
  // An empty list is passed on as null, since expansion stops the process when an entry without
  // placeholders is given an argument array.
  EXPECT_TRUE(ExpandErrorMessage(aCallback, nullptr, aNumber, n ? args : nullptr,
                                 ErrorArgumentsEncoding::Utf8, &report, nullptr));
  if (aType) {
    *aType = report.exceptionType;
  }
  if (aOwns) {
    *aOwns = report.ownsMessage;
  }
  // The return type makes a copy of the text before the local report, which may own the message,
  // is destroyed.
  return report.message;
}

TEST(EngineMessages, EveryRowExpandsWithItsDeclaredCount) {
  // A miscounted format would stop the process here rather than in a report at run time.
  static const char* const kArgs[] = {"@0@", "@1@", "@2@", "@3@", "@4@",
                                      "@5@", "@6@", "@7@", "@8@", "@9@"};
  // Starts at 1 because number 0 is reserved and expands to the fallback text, which a later test
  // covers.
  for (unsigned number = 1; number < JSErr_Limit; ++number) {
    const JS::ErrorFormatEntry* entry = GetErrorMessage(nullptr, number);
    ASSERT_NE(entry, nullptr) << number;
    JS::ErrorReport report;
    const char** args = entry->argumentCount ? const_cast<const char**>(kArgs) : nullptr;
    ASSERT_TRUE(ExpandErrorMessage(nullptr, nullptr, number, args, ErrorArgumentsEncoding::Utf8,
                                   &report, nullptr));
    std::string message = report.message;
    // The markers are distinct, so finding "@a@" in the result shows that placeholder a exists and
    // received its own argument.
    for (unsigned a = 0; a < entry->argumentCount; ++a) {
      EXPECT_NE(message.find(kArgs[a]), std::string::npos) << entry->name;
    }
    // Both sides are char pointers, so this compares addresses: the report refers to the table's
    // name and does not copy it.
    EXPECT_EQ(report.errorMessageName, entry->name);
    // Substitution builds a new text that the report must free. Without arguments the message is
    // not owned by the report.
    EXPECT_EQ(report.ownsMessage, entry->argumentCount > 0) << entry->name;
  }
}

TEST(EngineMessages, FixedRows) {
  struct Row {
    unsigned number;
    const char* name;
    const char* format;
    int16_t type;
  };
  const Row kRows[] = {
      {JSMSG_NOT_AN_ERROR, "JSMSG_NOT_AN_ERROR", "<Error #0 is reserved>", JS::JSEXN_ERR},
      {130, "JSMSG_ALLOC_OVERFLOW", "allocation size overflow", JS::JSEXN_INTERNALERR},
      {135, "JSMSG_OUT_OF_MEMORY", "out of memory", JS::JSEXN_INTERNALERR},
      {136, "JSMSG_OVER_RECURSED", "too much recursion", JS::JSEXN_INTERNALERR},
      {79, "JSMSG_TERMINATED", "Script terminated by timeout at:\n{0}", JS::JSEXN_ERR},
      {286, "JSMSG_STMT_AFTER_RETURN", "unreachable code after return statement", JS::JSEXN_WARN},
      // A clash of private names in a class body is an early error.
      {38, "JSMSG_MISMATCHED_PLACEMENT",
       "getter and setter for {0} {1} should either be both static or non-static",
       JS::JSEXN_SYNTAXERR},
      {340, "JSMSG_BAD_CODE_UNITS", "the code units comprising this invalid code point were: {0}",
       JS::JSEXN_NOTE},
  };
  // One past the last valid number; the fallback test uses the same 819 as its first number out of
  // range. Adding a message changes both.
  EXPECT_EQ(JSErr_Limit, 819u);
  for (const Row& row : kRows) {
    // Reads the table directly and not through the lookup, which is how the reserved row 0 can be
    // checked along with the others.
    const JS::ErrorFormatEntry& entry = detail::kEngineMessages[row.number];
    EXPECT_STREQ(entry.name, row.name);
    EXPECT_STREQ(entry.format, row.format) << row.name;
    EXPECT_EQ(entry.exceptionType, row.type) << row.name;
  }
}

// Uses a small private table so the parsing can be tested apart from the engine's texts. With "a",
// "bb" and "ccc", the format "{2}-{0}-{1}" takes argument 2 first and gives "ccc-a-bb". A brace
// that does not enclose an argument number, such as "{x}" or a lone "{" at the end, is copied
// through unchanged.
TEST(ErrorExpansion, PlaceholdersInAnyOrderAndPlainBraces) {
  static const JS::ErrorFormatEntry kEntries[] = {
      {"T_ZERO", "plain", 0, JS::JSEXN_ERR},
      {"T_ORDER", "{2}-{0}-{1}", 3, JS::JSEXN_TYPEERR},
      {"T_BRACE", "{ opened {0} {x} {", 1, JS::JSEXN_SYNTAXERR},
  };
  // The table is static, so the lambda needs no capture and can be passed as a plain callback.
  // Numbers from 3 up have no entry.
  auto lookup = [](void*, unsigned n) -> const JS::ErrorFormatEntry* {
    return n < 3 ? &kEntries[n] : nullptr;
  };
  bool owns = true;
  EXPECT_EQ(Expand(0, {}, lookup, nullptr, &owns), "plain");
  EXPECT_FALSE(owns);
  EXPECT_EQ(Expand(1, {"a", "bb", "ccc"}, lookup), "ccc-a-bb");
  EXPECT_EQ(Expand(2, {"Z"}, lookup), "{ opened Z {x} {");
  // With no callback given, the number is looked up in the engine's own table again.
  EXPECT_EQ(Expand(JSMSG_MORE_ARGS_NEEDED, {"f", "1", "", "0"}),
            "f: At least 1 argument required, but only 0 passed");
}

TEST(ErrorExpansion, NumbersWithoutAnEntryGiveTheFallback) {
  // The reserved number, the first one past the table and one far beyond it take the same path.
  for (unsigned number : {0u, 819u, 100000u}) {
    // Preset so that the check below can tell that expansion really wrote the type.
    int16_t type = -1;
    EXPECT_EQ(Expand(number, {}, nullptr, &type),
              "No error message available for error number " + std::to_string(number));
    EXPECT_EQ(type, JS::JSEXN_ERR);
  }
}

// The entry has no placeholders, so a non-null argument array contradicts it and trips a release
// assertion. The statement runs in a child process, and the expected text is a regular expression,
// which is why its parentheses are escaped.
TEST(ErrorExpansionDeathTest, ArgumentsForAnEntryWithoutPlaceholdersStop) {
  const char* args[] = {"x"};
  EXPECT_DEATH(
      {
        JS::ErrorReport report;
        (void)ExpandErrorMessage(nullptr, nullptr, JSMSG_OVER_RECURSED, args,
                                 ErrorArgumentsEncoding::Utf8, &report, nullptr);
      },
      "HLV_RELEASE_ASSERT\\(!messageArgs\\)");
}

// Gives each test a fresh context whose warnings are collected in a string. The cell scope is a
// member, so it exists before SetUp creates the context and is destroyed after TearDown has
// destroyed it.
class ReportingTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
    // The reporter is a lambda without captures and cannot reach the fixture object, so it writes
    // to a static string. The bar after each message keeps several warnings apart and would show a
    // repeated call.
    mCx->runtime()->warningReporter = [](JSContext*, JS::ErrorReport* aReport) {
      sWarnings += aReport->message;
      sWarnings += "|";
    };
    // The string is static and outlives a single test, so text from the previous one has to go.
    sWarnings.clear();
  }
  void TearDown() override { JS::DestroyContext(mCx); }

  test::TestCellScope mCells;
  JSContext* mCx = nullptr;
  static std::string sWarnings;
};
std::string ReportingTest::sWarnings;

TEST_F(ReportingTest, ErrorsBecomePendingWithTheirTypeAndWarningsGoToTheReporter) {
  // Reporting an error returns false, which lets a failing function return the call's result
  // directly, and leaves the exception pending on the context.
  EXPECT_FALSE(ReportErrorNumberUTF8(mCx, JSMSG_NOT_DEFINED, "x"));
  ASSERT_EQ(mCx->Status(), ExceptionStatus::Throwing);
  test::TestErrorObject* error = test::AsTestError(mCx->UnwrappedException());
  EXPECT_EQ(error->exceptionType, JS::JSEXN_REFERENCEERR);
  EXPECT_STREQ(error->report->message, "x is not defined");
  EXPECT_STREQ(error->report->errorMessageName, "JSMSG_NOT_DEFINED");
  // The pending error is removed so that the next check sees the exception made by the next
  // report.
  mCx->ClearExceptionIfThrowing();

  // Number 5000 lies outside the table, so the fallback is used and the error gets the general
  // type.
  EXPECT_FALSE(ReportErrorNumberASCII(mCx, 5000));
  EXPECT_EQ(test::AsTestError(mCx->UnwrappedException())->exceptionType, JS::JSEXN_ERR);
  mCx->ClearExceptionIfThrowing();

  // A warning returns true and leaves no exception behind, so the caller carries on.
  EXPECT_TRUE(ReportWarningNumberASCII(mCx, JSMSG_STMT_AFTER_RETURN));
  EXPECT_EQ(sWarnings, "unreachable code after return statement|");
  EXPECT_EQ(mCx->Status(), ExceptionStatus::None);
  // With no reporter installed there is nowhere to send the warning, yet the call still succeeds.
  mCx->runtime()->warningReporter = nullptr;
  EXPECT_TRUE(ReportWarningNumberASCII(mCx, JSMSG_STMT_AFTER_RETURN));
}

TEST_F(ReportingTest, ReentrantErrorGenerationIsDropped) {
  EXPECT_FALSE(ReportErrorNumberUTF8(mCx, JSMSG_NOT_DEFINED, "first"));
  JS::Value first = mCx->UnwrappedException();
  // Imitates an error raised while another is being generated. The second report still returns
  // false, but the pending exception stays the first one.
  mCx->generatingError = true;
  EXPECT_FALSE(ReportErrorNumberUTF8(mCx, JSMSG_NOT_DEFINED, "second"));
  mCx->generatingError = false;
  EXPECT_EQ(mCx->UnwrappedException(), first);
}

TEST_F(ReportingTest, FormattedReportsAreUserDefinedErrors) {
  // The function under test takes a va_list, which can only be made inside a variadic function;
  // the lambda is one and also captures the fixture for its context.
  auto report = [&](const char* aFormat, ...) {
    va_list args;
    va_start(args, aFormat);
    bool result = ReportErrorFormattedVA(mCx, IsWarning::No, aFormat,
                                         ErrorArgumentsEncoding::Latin1, args);
    va_end(args);
    return result;
  };
  // The argument is Latin-1, where E9 is one byte. Report messages are UTF-8, so the same
  // character comes back as the two bytes C3 A9.
  EXPECT_FALSE(report("%s=%d", "caf\xE9", 7));
  test::TestErrorObject* error = test::AsTestError(mCx->UnwrappedException());
  EXPECT_STREQ(error->report->message, "caf\xC3\xA9=7");
  EXPECT_EQ(error->report->errorNumber, unsigned(JSMSG_USER_DEFINED_ERROR));
}

TEST(ErrorReportCopy, OneBlockWithTextsLineBufferAndNotes) {
  static const char16_t kLine[] = u"let x = ;";
  JS::ErrorReport report;
  report.message = "bad";
  report.fileName = "a.js";
  report.lineNumber = 3;
  report.columnNumber = 9;
  report.lineBuffer = kLine;
  // The text has nine units, and offset 8 is the semicolon, the last of them.
  report.lineBufferLength = 9;
  report.tokenOffset = 8;
  report.isMuted = true;
  // The list owns its notes and the report its list, so both are built in engine memory and not on
  // the stack.
  report.notes = new (js_malloc(sizeof(JS::ErrorNoteList))) JS::ErrorNoteList();
  auto* note = new (js_malloc(sizeof(JS::ErrorNote))) JS::ErrorNote();
  note->message = "declared here";
  ASSERT_TRUE(report.notes->Append(note));

  JS::ErrorReport* copy = CopyErrorReport(nullptr, &report);
  ASSERT_NE(copy, nullptr);
  // Tests whether a pointer lies just behind the copied report. The 4096 bytes are a generous
  // window, not the block's real size, so longer texts in this test could need a larger one.
  auto inBlock = [&](const void* p) {
    return uintptr_t(p) > uintptr_t(copy) && uintptr_t(p) < uintptr_t(copy) + 4096;
  };
  EXPECT_STREQ(copy->message, "bad");
  EXPECT_TRUE(inBlock(copy->message));
  EXPECT_TRUE(inBlock(copy->fileName));
  // The block also holds byte strings of odd size, such as "a.js" with its terminator at five
  // bytes, so the two-byte line buffer has to be aligned explicitly.
  EXPECT_EQ(uintptr_t(copy->lineBuffer) % 2, 0u);
  // Building the string from a bare pointer reads up to a terminator, so this also checks that the
  // copy ends with one.
  EXPECT_EQ(std::u16string(copy->lineBuffer), kLine);
  // Texts inside the block go away with it. An owning flag here would lead to freeing a pointer
  // into the middle of an allocation.
  EXPECT_FALSE(copy->ownsMessage);
  EXPECT_FALSE(copy->ownsLineBuffer);
  EXPECT_TRUE(copy->isMuted);
  EXPECT_EQ(copy->columnNumber, 9u);
  ASSERT_NE(copy->notes, nullptr);
  EXPECT_STREQ((*copy->notes)[0]->message, "declared here");
  DestroyErrorReportCopy(copy);
}

}  // namespace
}  // namespace js
