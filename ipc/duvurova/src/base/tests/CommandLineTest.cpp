/*
 * Checks the command-line parser, the quoting that is its inverse, path splitting and joining, and
 * the callbacks run at exit. The parsing, quoting and path cases are tables of input and expected
 * output, with a scoped trace naming the failing row. The command line of the current process and
 * the chain of exit managers are process-wide, so the tests that touch them leave none behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/AtExitManager.h"
#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/duvurova/src/base/FilePath.h"
#include "ipc/duvurova/src/base/StringUtil.h"

namespace base {
namespace {

struct ParseRow {
  const char16_t* mName;
  const char16_t* mCommandLine;
  const char16_t* mProgram;
  std::map<std::string, std::u16string> mSwitches;
  std::vector<std::u16string> mLoose;
};

TEST(CommandLine, ParsesSwitchesAndLooseValues) {
  const ParseRow rows[] = {
      {u"prefixes, terminator and values",
       u"prog.exe --Foo=Bar -x /Y baz -- --notaswitch",
       u"prog.exe",
       {{"foo", u"Bar"}, {"x", u""}, {"y", u""}},
       {u"baz", u"--notaswitch"}},
      {u"a repeat keeps the last value, names ignore case",
       u"p --Mode=a --MODE=B",
       u"p",
       {{"mode", u"B"}},
       {}},
      {u"quoted program and values, whitespace trimmed",
       u"  \"c:\\my dir\\p.exe\" \"--a=b c\" \"x y\"  ",
       u"c:\\my dir\\p.exe",
       {{"a", u"b c"}},
       {u"x y"}},
      {u"a bare prefix is an empty switch", u"p - --", u"p", {{"", u""}}, {}},
      {u"the value starts after the first separator", u"p --k=a=b", u"p", {{"k", u"a=b"}}, {}},
      {u"empty", u"   ", u"", {}, {}},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(WideToUTF8(row.mName));
    CommandLine cl;
    cl.ParseFromString(row.mCommandLine);
    EXPECT_EQ(cl.GetProgram(), row.mProgram);
    EXPECT_EQ(cl.Switches(), row.mSwitches);
    EXPECT_EQ(cl.LooseValues(), row.mLoose);
  }
  CommandLine cl;
  cl.ParseFromString(u"prog.exe --Foo=Bar");
  EXPECT_TRUE(cl.HasSwitch(u"FOO"));
  // Here bar is the value of a switch, not the name of one.
  EXPECT_FALSE(cl.HasSwitch(u"bar"));
  EXPECT_EQ(cl.GetSwitchValue(u"foo"), u"Bar");
  // The text comes back as it was given, with the capitals that the lookup ignores.
  EXPECT_EQ(cl.GetCommandLineString(), u"prog.exe --Foo=Bar");
}

TEST(CommandLine, WindowsStyleQuoteRoundTrips) {
  // Backslashes count only before a quote: there they are doubled and the quote gets one more, so
  // one backslash and a quote become three and a quote. The backslash ending a path is doubled
  // because the closing quote follows it, while the one inside x\y stays single.
  const struct {
    const char16_t* mIn;
    const char16_t* mOut;
  } rows[] = {
      {u"plain", u"plain"},
      {u"a b", u"\"a b\""},
      {u"c:\\dir\\", u"\"c:\\dir\\\\\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"x\\y", u"\"x\\y\""},
      {u"tab\there", u"\"tab\there\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(WideToUTF8(row.mIn));
    EXPECT_EQ(WindowsStyleQuote(row.mIn), row.mOut);
    // The system splitting gives the argument back.
    CommandLine cl;
    cl.ParseFromString(u"p -- " + WindowsStyleQuote(row.mIn));
    // A count of one shows that the quotes kept a blank or tab from splitting the argument.
    ASSERT_EQ(cl.LooseValues().size(), 1u);
    EXPECT_EQ(cl.LooseValues()[0], row.mIn);
  }
}

TEST(CommandLine, BuildsAChildCommandLine) {
  CommandLine cl(u"C:\\app\\child.exe");
  cl.AppendLooseValue(u"-type");
  cl.AppendLooseValue(u"a b");
  EXPECT_EQ(cl.GetProgram(), u"C:\\app\\child.exe");
  // The program is quoted for its backslashes, and the second value for its blank.
  EXPECT_EQ(cl.GetCommandLineString(), u"\"C:\\app\\child.exe\" -type \"a b\"");
  // Appending extends the string alone; the parsed list stays as it was.
  EXPECT_TRUE(cl.LooseValues().empty());
  EXPECT_EQ(CommandLine(u"").GetCommandLineString(), u"");
}

TEST(CommandLine, CurrentProcessLivesFromInitToTerminate) {
  // Drops an instance that earlier code in the process may have left, so that the null check
  // holds.
  CommandLine::Terminate();
  EXPECT_EQ(CommandLine::ForCurrentProcess(), nullptr);
  CommandLine::Init();
  ASSERT_NE(CommandLine::ForCurrentProcess(), nullptr);
  EXPECT_FALSE(CommandLine::ForCurrentProcess()->GetProgram().empty());
  CommandLine::Terminate();
  EXPECT_EQ(CommandLine::ForCurrentProcess(), nullptr);
}

TEST(FilePath, DirNameAndAppend) {
  // A root is its own directory, and a bare name lies in the current one. Two leading separators
  // are kept, but three shrink to one.
  const struct {
    const char16_t* mPath;
    const char16_t* mDirName;
  } dirNames[] = {
      {u"C:\\", u"C:\\"},         {u"C:foo", u"C:"},
      {u"foo", u"."},             {u"\\\\server\\share", u"\\\\server"},
      {u"C:\\a\\b\\", u"C:\\a"},  {u"/a/b", u"/a"},
      {u"\\\\", u"\\\\"},         {u"\\\\\\", u"\\"},
      {u"C:\\a", u"C:\\"},        {u"", u"."},
  };
  for (const auto& row : dirNames) {
    SCOPED_TRACE(WideToUTF8(row.mPath));
    EXPECT_EQ(FilePath(row.mPath).DirName().value(), row.mDirName);
  }
  // A bare drive takes no separator, since C:foo is relative to that drive's current directory.
  // Trailing separators shrink to one, and an empty component changes nothing.
  const struct {
    const char16_t* mPath;
    const char16_t* mComponent;
    const char16_t* mResult;
  } appends[] = {
      {u"C:", u"foo", u"C:foo"},         {u".", u"foo", u"foo"},
      {u"C:\\a", u"b", u"C:\\a\\b"},     {u"C:\\a\\\\", u"b", u"C:\\a\\b"},
      {u"C:\\", u"b", u"C:\\b"},         {u"", u"b", u"b"},
      {u"a", u"", u"a"},
  };
  for (const auto& row : appends) {
    SCOPED_TRACE(WideToUTF8(row.mPath));
    EXPECT_EQ(FilePath(row.mPath).Append(row.mComponent).value(), row.mResult);
  }
  EXPECT_EQ(FilePath(u"C:\\x").AppendASCII("y.txt").value(), u"C:\\x\\y.txt");
}

void Record(void* aParam) { static_cast<std::vector<int>*>(aParam)->push_back(1); }
void RecordTwo(void* aParam) { static_cast<std::vector<int>*>(aParam)->push_back(2); }

TEST(AtExitManager, CallbacksRunInReverseOrderPerNestedManager) {
  // Declared before the managers, because the callbacks write here while a manager is being
  // destroyed.
  std::vector<int> outer, inner;
  {
    AtExitManager outerManager;
    EXPECT_TRUE(AtExitManager::IsActive());
    AtExitManager::RegisterCallback(Record, &outer);
    {
      AtExitManager innerManager;
      // Registration goes to the innermost live manager, so the outer list stays untouched until
      // this scope ends.
      AtExitManager::RegisterCallback(Record, &inner);
      AtExitManager::RegisterCallback(RecordTwo, &inner);
    }
    EXPECT_EQ(inner, (std::vector<int>{2, 1}));
    EXPECT_TRUE(outer.empty());
    // The outer manager is current again: it now holds Record, then RecordTwo, and runs them as 2,
    // 1.
    AtExitManager::RegisterCallback(RecordTwo, &outer);
    AtExitManager::ProcessCallbacksNow();
    EXPECT_EQ(outer, (std::vector<int>{2, 1}));
  }
  EXPECT_FALSE(AtExitManager::IsActive());
  testing::internal::CaptureStderr();
  AtExitManager::ProcessCallbacksNow();  // logged only
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace base
