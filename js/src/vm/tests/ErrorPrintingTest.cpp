// The printed layout of error reports: the location prefix on every line of the message, the
// warning word, the source line with its caret line (tabs to the next multiple of eight) and
// the notes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <new>
#include <string>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"

namespace js {
namespace {

// Runs the printer against a temporary file and hands back what it wrote, so a test can compare a
// whole report with one string. With aMessage left null the report's own message is printed;
// otherwise aMessage takes its place.
std::string Printed(const JS::ErrorReport& aReport, bool aPrintWarnings = true,
                    const char* aMessage = nullptr) {
  FILE* file = tmpfile();
  PrintErrorReportWithMessage(file, aMessage, &aReport, aPrintWarnings);
  std::string text;
  // The same stream was just written, so it has to be repositioned before it is read; without this
  // the read would start at the end and find nothing.
  rewind(file);
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

TEST(ErrorPrinting, ReportsPrintInTheirLayout) {
  struct Case {
    const char* name;
    const char* fileName;
    uint32_t line;
    uint32_t column;
    const char* message;
    bool warning;
    // Null means the report carries no source line at all. That differs from the last row, whose
    // non-null empty text still prints a blank line and a caret under it.
    const char16_t* source;
    // Zero-based offset in code units into source, not a screen column. In the tab row, offset 3
    // has a tab, an 'a' and a tab before it: the columns go 0 to 8, 9, then 16, hence sixteen
    // dots.
    size_t tokenOffset;
    const char* printed;
  } cases[] = {
      {"bare message", nullptr, 0, 1, "boom", false, nullptr, 0, "boom\n"},
      {"file without line", "a.js", 0, 1, "boom", false, nullptr, 0, "a.js:boom\n"},
      {"full location", "a.js", 3, 7, "boom", false, nullptr, 0, "a.js:3:7 boom\n"},
      {"line without file", nullptr, 2, 1, "boom", false, nullptr, 0, "2:1 boom\n"},
      {"warning", "a.js", 1, 2, "odd", true, nullptr, 0, "a.js:1:2 warning: odd\n"},
      {"two lines", "a.js", 1, 1, "one\ntwo", false, nullptr, 0, "a.js:1:1 one\na.js:1:1 two\n"},
      {"caret", "a.js", 1, 5, "bad", false, u"x = ;", 4,
       "a.js:1:5 bad:\na.js:1:5 x = ;\na.js:1:5 ....^\n"},
      {"tabs align the caret", nullptr, 0, 1, "bad", false, u"\ta\tb", 3,
       "bad:\n\ta\tb\n................^\n"},
      {"source line with its line break", nullptr, 0, 1, "bad", false, u"x\n", 0, "bad:\nx\n^\n"},
      {"empty source line", nullptr, 0, 1, "bad", false, u"", 0, "bad:\n\n^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JS::ErrorReport report;
    report.fileName = c.fileName;
    report.lineNumber = c.line;
    report.columnNumber = c.column;
    report.message = c.message;
    report.isWarning = c.warning;
    if (c.source) {
      report.lineBuffer = c.source;
      // Counts up to the terminator, so a line break in the text is part of the length. For "x\n"
      // the length is 2, and the printer must not add a second break before the caret line.
      report.lineBufferLength = std::char_traits<char16_t>::length(c.source);
      report.tokenOffset = c.tokenOffset;
    }
    EXPECT_EQ(Printed(report), c.printed);
    // The message and source are borrowed from the table's literals, so they are detached before
    // the report goes out of scope.
    report.message = nullptr;
    report.lineBuffer = nullptr;
  }
}

TEST(ErrorPrinting, WarningsNeedTheFlagAndAGivenMessageReplacesTheReports) {
  JS::ErrorReport report;
  report.message = "odd";
  report.isWarning = true;
  // A warning printed with the flag off leaves no output, not even a location prefix.
  EXPECT_EQ(Printed(report, false), "");
  report.isWarning = false;
  // The flag applies to warnings alone: as an error the same report prints although the flag is
  // still false.
  EXPECT_EQ(Printed(report, false, "TypeError: odd"), "TypeError: odd\n");
  report.message = nullptr;
}

TEST(ErrorPrinting, NotesFollowTheReport) {
  JS::ErrorReport report;
  report.fileName = "a.js";
  report.lineNumber = 4;
  report.columnNumber = 2;
  report.message = "redeclaration of x";
  // The list owns its notes, as a report's list does; the texts are not owned.
  JS::ErrorNoteList notes;
  auto* located = new (js_calloc(sizeof(JS::ErrorNote))) JS::ErrorNote();
  located->fileName = "a.js";
  located->lineNumber = 1;
  located->columnNumber = 5;
  located->message = "previously declared here";
  // Neither file nor line is set, so its lines start directly with "note: ", and that prefix is
  // repeated for the second line of the text.
  auto* bare = new (js_calloc(sizeof(JS::ErrorNote))) JS::ErrorNote();
  bare->message = "line one\nline two";
  ASSERT_TRUE(notes.Append(located));
  ASSERT_TRUE(notes.Append(bare));
  report.notes = &notes;
  EXPECT_EQ(Printed(report),
            "a.js:4:2 redeclaration of x\n"
            "a.js:1:5 note: previously declared here\n"
            "note: line one\nnote: line two\n");
  // The list lives on the stack and is declared after the report, so it is destroyed first. The
  // report must let go of it here.
  report.notes = nullptr;
  report.message = nullptr;
}

}  // namespace
}  // namespace js
