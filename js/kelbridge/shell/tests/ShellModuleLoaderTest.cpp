// The shell's module loader: specifier resolution, module files run with -M, JSON modules,
// one load per file, import.meta.url and import() from classic scripts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "js/kelbridge/shell/ScriptShell.h"
#include "js/kelbridge/shell/ShellModuleLoader.h"
#include "js/src/vm/Initialization.h"

namespace kbr {
namespace {

// The rows name files that the test never creates, so the expected paths come from the text alone.
// A ".." at the root is dropped: "/a/main.js" with "../../../x.js" gives "/x.js". A relative
// referrer with no directory left to remove keeps it, so "main.js" with "../x.js" stays "../x.js".
// A bare "plain.js" resolves as "./plain.js" would.
TEST(ShellModuleLoader, SpecifiersResolveAgainstTheImportingFile) {
  struct Row {
    const char* referrer;
    const char* specifier;
    const char* expected;
  } rows[] = {
      {"/a/b/main.js", "./dep.js", "/a/b/dep.js"},
      {"/a/b/main.js", "../up.js", "/a/up.js"},
      {"/a/b/main.js", "/abs/x.js", "/abs/x.js"},
      {"/a/main.js", "../../../x.js", "/x.js"},
      {"dir/main.js", "./sub/../x.js", "dir/x.js"},
      {"main.js", "../x.js", "../x.js"},
      {nullptr, "./x.js", "x.js"},
      {"/a/b/main.js", "plain.js", "/a/b/plain.js"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ResolveModulePath(row.referrer, row.specifier), row.expected)
        << (row.referrer ? row.referrer : "(none)") << " + " << row.specifier;
  }
}

// Takes over aFile and closes it, so the caller must not use it afterwards. The rewind is needed
// because the shell leaves the position behind what it wrote.
std::string Drain(FILE* aFile) {
  std::string text;
  rewind(aFile);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, aFile)) > 0) text.append(buffer, n);
  fclose(aFile);
  return text;
}

class ShellModulesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/kbrshell-modules-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + mDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  // Replaces a file of the same name, but makes no directories: a leaf such as "sub/mid.js" needs
  // its directory first.
  std::string Write(const std::string& aLeaf, const std::string& aText) {
    std::string path = mDir + "/" + aLeaf;
    FILE* file = fopen(path.c_str(), "w");
    fwrite(aText.data(), 1, aText.size(), file);
    fclose(file);
    return path;
  }
  // Runs the shell; standard output and error together.
  std::string Run(std::vector<std::string> aArgs, int32_t* aCode) {
    // The pointers refer to the strings in aArgs, a by-value copy that lives until the return. The
    // first entry is already an argument, not a program name.
    std::vector<char*> argv;
    for (std::string& arg : aArgs) argv.push_back(arg.data());
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    *aCode = RunShell(int32_t(argv.size()), argv.data(), out, err);
    // Lets the next run in this process start the engine again.
    js::ResetEngineLifecycleForTesting();
    return Drain(out) + Drain(err);
  }
  std::string mDir;
};

// counter.js is reached as '../counter.js' from sub/mid.js and as './counter.js' from main.js.
// Both must resolve to one file: a second evaluation would raise loads to 2.
TEST_F(ShellModulesTest, ModuleFilesLoadTheirGraphOnce) {
  ASSERT_EQ(system(("mkdir '" + mDir + "/sub'").c_str()), 0);
  Write("counter.js", "globalThis.loads = (globalThis.loads || 0) + 1; export let n = 1;");
  Write("sub/mid.js", "export { n } from '../counter.js'; export * as json from './d.json' "
                      "with { type: 'json' };");
  Write("sub/d.json", "{\"k\": 2}");
  std::string main = Write(
      "main.js",
      "import { n, json } from './sub/mid.js'; import { n as again } from './counter.js';"
      "print(n, again, json.default.k, loads, import.meta.url.endsWith('/main.js'));");
  int32_t code = 0;
  EXPECT_EQ(Run({"-M", main}, &code), "1 1 2 1 true\n");
  EXPECT_EQ(code, 0);
}

// The rows fail at successive stages: opening a file, linking a name that lib.js lacks, and
// running the module body.
TEST_F(ShellModulesTest, FailuresAreReportedAndFail) {
  struct Row {
    const char* source;
    const char* expected;
  } rows[] = {
      {"import x from './missing.js';", "can't open"},
      {"import { nope } from './lib.js';", "doesn't provide an export named: 'nope'"},
      {"import './lib.js'; throw new TypeError('late');", "TypeError: late"},
  };
  Write("lib.js", "export var v = 1;");
  for (const Row& row : rows) {
    // Overwrites the previous row's main.js.
    std::string main = Write("main.js", row.source);
    int32_t code = 0;
    std::string output = Run({"-M", main}, &code);
    EXPECT_NE(output.find(row.expected), std::string::npos) << row.source << ": " << output;
    EXPECT_EQ(code, kExitFailed) << row.source;
  }
}

// Without -M the file runs as a classic script. Bad import options reject the promise instead of
// throwing, so the catch handlers print them and the exit code stays 0.
TEST_F(ShellModulesTest, ScriptsImportModulesBesideThem) {
  Write("lib.js", "export default 'from lib';");
  std::string script = Write(
      "script.js",
      "import('./lib.js').then(ns => print(ns.default));"
      "import('./lib.js', { with: { type: 'css' } }).catch(e => print(e.name));"
      "import('./lib.js', 1).catch(e => print(e.message));"
      "import('./lib.js', { with: { other: 'x' } }).catch(e => print(e.message));");
  int32_t code = 0;
  EXPECT_EQ(Run({script}, &code),
            "from lib\nTypeError\nimport: expected object or undefined, got number\n"
            "Unsupported import attribute: other\n");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kbr
