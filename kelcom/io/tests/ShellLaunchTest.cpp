// Handler command lines, launching through the shell and revealing in a folder window, as this
// host's shell answers them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "kelcom/io/ShellLaunch.h"
#include "kelcom/io/tests/IoTestSupport.h"

namespace halvane {
namespace {

// Environment variables are expanded, then a rundll32 call is replaced by the library it loads,
// without the entry point: rundll32 shell32.dll,Control_RunDLL gives shell32.dll. Arguments are
// cut after the closing quote or the program's extension; with neither, as in "C:\no extension
// here", the line is kept whole.
TEST(ReduceHandlerCommandLine, KeepsOnlyTheProgram) {
  setenv("SHELLLAUNCH_ROOT", "C:\\Win", 1);
  struct Row {
    const char16_t* in;
    const char16_t* out;
  } rows[] = {
      {u"\"C:\\Program Files\\App\\app.exe\" -open \"%1\"", u"C:\\Program Files\\App\\app.exe"},
      {u"%SHELLLAUNCH_ROOT%\\notepad.exe %1", u"C:\\Win\\notepad.exe"},
      {u"rundll32 shell32.dll,Control_RunDLL", u"shell32.dll"},
      {u"C:\\Win\\rundll32.exe \"C:\\Lib\\x.dll\",Entry arg", u"C:\\Lib\\x.dll"},
      {u"  C:\\tools\\panel.cpl  ", u"C:\\tools\\panel.cpl"},
      {u"C:\\no extension here", u"C:\\no extension here"},
      {u"", u""},
  };
  for (const Row& row : rows) {
    bqString line(row.in);
    // The line is rewritten in place, and an empty one counts as success too.
    EXPECT_TRUE(ReduceHandlerCommandLine(line));
    EXPECT_EQ(std::u16string(line.get(), line.Length()), std::u16string(row.out))
        << std::u16string(row.in).size();
  }
  unsetenv("SHELLLAUNCH_ROOT");
}

class ShellLaunchTest : public io::testing::ScratchTest {};

TEST_F(ShellLaunchTest, InitWithCommandLineNamesTheProgram) {
  bqCOMPtr<bqIFile> plain = File("placeholder");
  bqCOMPtr<bqILocalFileWin> file;
  ASSERT_EQ(plain->QueryInterface(bqILocalFileWin::kIID, reinterpret_cast<void**>(getter_AddRefs(file))),
            BQ_OK);
  // The quotes keep the program in one piece even if the scratch path holds spaces.
  bqString line(u"\"");
  line.AppendString(Win("app.exe"));
  line.AppendChars(u"\" --flag %1");
  ASSERT_EQ(file->InitWithCommandLine(line), BQ_OK);
  bqString path;
  ASSERT_EQ(file->GetPath(path), BQ_OK);
  EXPECT_TRUE(path.EqualsString(Win("app.exe")));
  // After the arguments are cut, the program must still be an absolute path.
  EXPECT_EQ(file->InitWithCommandLine(bqString(u"relative\\tool.exe")),
            BQ_ERROR_FILE_UNRECOGNIZED_PATH);
}

TEST_F(ShellLaunchTest, LaunchStartsExecutablesAndReportsFailures) {
  const std::string script = Host("tool.exe");
  // The temporary stream closes the file at the end of this statement, so the script is complete
  // before it is made executable and launched.
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  EXPECT_EQ(File("tool.exe")->Launch(), BQ_OK);
  EXPECT_EQ(File("missing.exe")->Launch(), BQ_ERROR_FILE_EXECUTION_FAILED);
}

TEST_F(ShellLaunchTest, ShowInExplorerAnswersAsTheHeadlessShellDoes) {
  std::ofstream(Host("shown.txt")) << "x";
  // The shell answers E_NOTIMPL: no folder window opens on this host.
  EXPECT_EQ(ShowInExplorer(Win("shown.txt")), BQ_ERROR_FAILURE);
  EXPECT_EQ(ShowInExplorer(Win("")), BQ_ERROR_FAILURE);
  EXPECT_EQ(ShowInExplorer(Win("absent.txt")), BQ_ERROR_FILE_INVALID_PATH);
  bqString tooLong = Win("");
  // Adds 30 times 11 characters, 330 in all, which exceeds the usual Windows limit of 260.
  for (int i = 0; i < 30; ++i) {
    tooLong.AppendChars(u"\\abcdefghij");
  }
  EXPECT_EQ(ShowInExplorer(tooLong), BQ_ERROR_FILE_INVALID_PATH);
  // Without the background pools the reveal cannot be dispatched, and says so.
  EXPECT_NE(File("shown.txt")->Reveal(), BQ_OK);
}

TEST(RunThroughDesktopShell, NoShellWindowsClassHere) {
  // A zeroed VARIANT has type VT_EMPTY, which stands for an omitted argument.
  VARIANT empty = {};
  BSTR file = SysAllocString(reinterpret_cast<const OLECHAR*>(u"C:\\x.pdf"));
  // The call does not take over the string, so it is freed here even though the launch fails.
  EXPECT_EQ(RunThroughDesktopShell(file, empty, empty, empty, empty), REGDB_E_CLASSNOTREG);
  SysFreeString(file);
}

}  // namespace
}  // namespace halvane
