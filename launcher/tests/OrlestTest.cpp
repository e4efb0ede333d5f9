// orlest end to end: loading the engine from "dependentlibs.list", the version options, the
// application-data checks, the child-process entry and the start-up of the browser in a fresh home.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/Bootstrap.h"

// Runs the built launcher as a child process and checks its exit code, its output and the files it
// leaves behind. RunProgram starts a program with a filtered environment and collects both streams
// into an Outcome. OrlestTest gives each test a private copy of the dist directory with its own
// home, so a test can break or replace files before calling Orlest. StartupTest adds helpers that
// find the profiles a run has made under that home, since their folder names aren't known
// beforehand. Tests that must act on a program while it is still running spawn it by hand, because
// RunProgram returns only after the child has ended.
extern char** environ;

namespace {

// Comes in as a macro from the build and names the directory with the built program, its
// libraries, the archive and the two text files.
const std::string kDist = VORNIX_DIST_DIR;

struct Outcome {
  // Stays -1 when the pipes or the spawn fail, so a program that could not be started can't be
  // mistaken for one that exited with 0 or 1.
  int mExitCode = -1;
  std::string mOut;
  std::string mErr;
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison or search, not as an error here.
std::string ReadFile(const std::string& aPath) {
  std::ifstream file(aPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the whole content. Opening for writing follows symbolic links, so a path that is still
// a link into the dist directory must be unlinked first or the built file itself is overwritten.
void WriteFile(const std::string& aPath, const std::string& aText) {
  std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
  file << aText;
}

// Runs aProgram with aArgs and the given NAME=value entries in the environment, collecting both
// output streams until it ends.
Outcome RunProgram(const std::string& aProgram, const std::vector<std::string>& aArgs,
                   const std::vector<std::string>& aEnvironment = {}) {
  Outcome outcome;
  int out[2], err[2];
  // Both pairs are close-on-exec, so the child keeps no extra pipe ends. The copies that dup2
  // makes on descriptors 1 and 2 do not carry that flag and stay open in the child.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argStorage = {aProgram};
  argStorage.insert(argStorage.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  // The pointers go straight into the strings of argStorage, so that vector must be complete
  // before this loop and must not change until the spawn is done. The same holds for envStorage
  // and envp below.
  for (std::string& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The test's entries come before the inherited ones. That matters for a name the filter below
  // lets through, such as TMPDIR: both entries are then present, and a getenv that scans from the
  // front finds the test's value.
  std::vector<std::string> envStorage(aEnvironment);
  // The browser's own switches and the user's folders come only from the test, so that the run
  // is the same anywhere and never touches the real home.
  for (char** entry = environ; *entry; ++entry) {
    // The length given to strncmp takes in the underscore or the equals sign, so "HOME=" drops
    // just that variable and would keep one called HOMEDIR.
    if (strncmp(*entry, "HLV_", 4) != 0 && strncmp(*entry, "VRE_", 4) != 0 &&
        strncmp(*entry, "XDG_", 4) != 0 && strncmp(*entry, "HOME=", 5) != 0) {
      envStorage.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, so zero is the only success.
  // The child inherits standard input, as no action redirects it.
  int spawned = posix_spawn(&pid, aProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends before reading. While it held them, the pipes would
  // never report end of file and the loop below would not finish.
  close(out[1]);
  close(err[1]);
  if (spawned == 0) {
    // Both pipes are watched together so that a child writing much to one stream can't stall on a
    // full pipe while this side waits on the other. There is no timeout: a child that hangs hangs
    // the test.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.mOut, &outcome.mErr};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        // A finished stream has descriptor -1, which poll ignores. POLLHUP counts as readable too,
        // because the end of a pipe can be reported without POLLIN and the read that returns 0 is
        // what closes the stream here.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[i]->append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          // Only the entry in the poll set is cleared. The real descriptor is still in out or err
          // and is closed once at the end of the function.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    // Reaps the child after both streams have ended, and tries again when a signal interrupts the
    // wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is folded into the exit code the way shells do it: SIGABRT, number 6 on
    // Linux, becomes 134. Tests can therefore tell a signal from an ordinary exit by checking for
    // 128 or more.
    outcome.mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  close(err[0]);
  return outcome;
}

// A private copy of the dist directory: the program itself is copied (it finds its libraries
// beside its own file), the libraries are linked, and the two text files are ours to change.
class OrlestTest : public ::testing::Test {
 protected:
  // Builds the directory in the order the launcher depends on: program, libraries, archive, text
  // files, home. A failed ASSERT ends SetUp at once, and gtest then skips the test body.
  void SetUp() override {
    char pattern[] = "/tmp/orlest-test-XXXXXX";
    // mkdtemp replaces the X characters in the array itself, so pattern has to be a writable array
    // and holds the real name afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    std::string copy = "cp '" + kDist + "/orlest' '" + mDir + "/orlest'";
    ASSERT_EQ(system(copy.c_str()), 0);
    // These names repeat the libraries of "dependentlibs.list" by hand. A library added to that
    // list but not linked here would be missing beside the copied program, and its runs would end
    // in the load failure.
    for (const char* library :
         {"libwinpal.so", "libhlvglue.so", "libwardlock3.so", "libvornix.so"}) {
      ASSERT_EQ(symlink((kDist + "/" + library).c_str(), (mDir + "/" + library).c_str()), 0);
    }
    ASSERT_EQ(symlink((kDist + "/omni.ja").c_str(), Path("omni.ja").c_str()), 0);
    // Written as regular files and not linked, so a test can rewrite them in place without
    // reaching the built ones.
    WriteFile(Path("dependentlibs.list"), ReadFile(kDist + "/dependentlibs.list"));
    WriteFile(Path("application.ini"), ReadFile(kDist + "/application.ini"));
    ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
  }
  void TearDown() override {
    // rm removes the links themselves and does not follow them, so the built libraries and the
    // archive survive the clean-up.
    std::string command = "rm -rf '" + mDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  std::string Path(const char* aLeaf) const { return mDir + "/" + aLeaf; }
  // Each run has the fixture's own home folder.
  Outcome Orlest(const std::vector<std::string>& aArgs,
                 const std::vector<std::string>& aEnvironment = {}) const {
    std::vector<std::string> environment(aEnvironment);
    // RunProgram drops the inherited HOME, which leaves this as the one the program sees unless a
    // test passes its own.
    environment.push_back("HOME=" + Path("home"));
    return RunProgram(Path("orlest"), aArgs, environment);
  }

  std::string mDir;
};

constexpr char kVersionLine[] = "Halvane Quillfin 3.0.3\n";
// The first stamp is the application's build ID and the second one the engine's: with BuildID=b1
// in "application.ini" the next test gets "3.0.3 b1 20261126091336". The space before the line end
// is part of the output and is compared.
constexpr char kFullVersionLine[] = "Halvane Quillfin 3.0.3 20261126091336 20261126091336 \n";

TEST_F(OrlestTest, VersionOptionsPrintTheVersionAndExitZero) {
  struct Case {
    std::vector<std::string> mArgs;
    const char* mOut;
  };
  // Covers one, two and no dashes but a slash, any letter case, a value after "=", and a version
  // option that follows other arguments.
  const Case kCases[] = {
      {{"-v"}, kVersionLine},
      {{"-V"}, kVersionLine},
      {{"--version"}, kVersionLine},
      {{"/version"}, kVersionLine},
      {{"-VERSION"}, kVersionLine},
      {{"--version=1"}, kVersionLine},
      {{"-P", "someone", "-v"}, kVersionLine},
      {{"--full-version"}, kFullVersionLine},
      {{"/Full-Version"}, kFullVersionLine},
      {{"-full-version"}, kFullVersionLine},
  };
  for (const Case& c : kCases) {
    Outcome outcome = Orlest(c.mArgs);
    EXPECT_EQ(outcome.mExitCode, 0) << c.mArgs.back() << ": " << outcome.mErr;
    EXPECT_EQ(outcome.mOut, c.mOut) << c.mArgs.back();
  }
}

TEST_F(OrlestTest, VersionLineCarriesTheCopyrightAndSkipsAnEmptyVendor) {
  WriteFile(Path("application.ini"),
            "[App]\nVendor=\nName=Quillfin\nBuildID=b1\nCopyright=(c) 2026 Halvane\n"
            "[Ostrel]\nMinVersion=1\nMaxVersion=999\n");
  EXPECT_EQ(Orlest({"-v"}).mOut, "Quillfin 3.0.3, (c) 2026 Halvane\n");
  EXPECT_EQ(Orlest({"--full-version"}).mOut,
            "Quillfin 3.0.3 b1 20261126091336 , (c) 2026 Halvane\n");
}

TEST_F(OrlestTest, TheScriptShellRunsExpressionsAndFiles) {
  // Both ways of naming a script file, with -f and as a plain argument, run this one. Its second
  // line gives 2 * 21 = 42.
  WriteFile(Path("script.js"), "print('from a file')\nprint(2 * 21)\n");
  struct Case {
    std::vector<std::string> mArgs;
    int mExitCode;
    const char* mOut;
    // Null means the error text is not compared; the row for the missing script file uses this and
    // checks only exit code 4.
    const char* mErr;
  };
  // Exit codes expected from the shell: 0 after a normal end, the argument of quit() such as 7, 3
  // for an uncaught error, 4 for an unreadable script and 2 for a bad option. Several -e scripts
  // share one global scope, so the second can clash with the first one's let or const. An error's
  // caret line has one dot less than the column: column 8 gives seven dots, column 12 eleven. A
  // thrown value that is no error object prints without source line or caret.
  const Case kCases[] = {
      {{"-kbrshell", "-e", "print(1+1)"}, 0, "2\n", ""},
      // The standard classes and script functions run in the built program.
      {{"-kbrshell", "-e", "print(Math.max(1, 2), (5).toFixed(2))"}, 0, "2 5.00\n", ""},
      {{"-kbrshell", "-e", "print((function (x) { return x * 2; })(21))"}, 0, "42\n", ""},
      {{"-kbrshell", "-f", Path("script.js")}, 0, "from a file\n42\n", ""},
      {{"-kbrshell", Path("script.js")}, 0, "from a file\n42\n", ""},
      {{"-kbrshell", "-e", "print(1); quit(7)"}, 7, "1\n", ""},
      {{"-kbrshell", "-e", "let x = 1; { let x = 2; } print(x)"}, 0, "1\n", ""},
      {{"-kbrshell", "-e", "var a = 3; const b = 4; print(a+b)"}, 0, "7\n", ""},
      {{"-kbrshell", "-e", "var q = 5; with (this) { let q = 1; print(q) } print(q)"}, 0,
       "1\n5\n", ""},
      // Closures keep their function's call object and each loop turn's block environment.
      {{"-kbrshell", "-e",
        "function mk() { let n = 0; return function () { return ++n; } } var c = mk(); c(); "
        "print(c())"},
       0, "2\n", ""},
      {{"-kbrshell", "-e",
        "var f0, f1, f2; for (let i = 0; i < 3; i++) { if (i == 0) f0 = () => i; "
        "if (i == 1) f1 = () => i; if (i == 2) f2 = () => i; } print(f0(), f1(), f2())"},
       0, "0 1 2\n", ""},
      {{"-kbrshell", "-e", "let a = 1;", "-e", "var a;"}, 3, "",
       "-e:1:1 SyntaxError: redeclaration of let a:\n-e:1:1 var a;\n-e:1:1 ^\n"},
      {{"-kbrshell", "-e", "const a = 1;", "-e", "a = 2"}, 3, "",
       "-e:1:1 TypeError: invalid assignment to const 'a':\n-e:1:1 a = 2\n-e:1:1 ^\n"},
      // Errors about values name the expression that produced the value.
      {{"-kbrshell", "-e", "var u; u.p"}, 3, "",
       "-e:1:8 TypeError: can't access property \"p\", u is undefined:\n-e:1:8 var u; u.p\n"
       "-e:1:8 .......^\n"},
      {{"-kbrshell", "-e", "var u; u[0]"}, 3, "",
       "-e:1:8 TypeError: can't access property 0, u is undefined:\n-e:1:8 var u; u[0]\n"
       "-e:1:8 .......^\n"},
      {{"-kbrshell", "-e", "null.x"}, 3, "",
       "-e:1:1 TypeError: can't access property \"x\" of null:\n-e:1:1 null.x\n-e:1:1 ^\n"},
      {{"-kbrshell", "-e", "print.nope()"}, 3, "",
       "-e:1:1 TypeError: print.nope is not a function:\n-e:1:1 print.nope()\n-e:1:1 ^\n"},
      {{"-kbrshell", "-e", "var f = 1; f()"}, 3, "",
       "-e:1:12 TypeError: f is not a function:\n-e:1:12 var f = 1; f()\n-e:1:12 ...........^\n"},
      {{"-kbrshell", "-e", "throw 'x'"}, 3, "", "-e:1:1 uncaught exception: x\n"},
      // Thrown error objects print their class name and message at their own location, with its
      // source line and a caret; the engine's own errors are error objects of their message's
      // class.
      {{"-kbrshell", "-e", "throw new TypeError(\"x\")"}, 3, "",
       "-e:1:1 TypeError: x:\n-e:1:1 throw new TypeError(\"x\")\n-e:1:1 ^\n"},
      {{"-kbrshell", "-e", "try { null.x } catch (e) { print(e instanceof TypeError, e.message) }"},
       0, "true can't access property \"x\" of null\n", ""},
      {{"-kbrshell", "-e", "var e = new RangeError('r'); e.name = 'Mine'; throw e"}, 3, "",
       "-e:1:5 Mine: r:\n-e:1:5 var e = new RangeError('r'); e.name = 'Mine'; throw e\n"
       "-e:1:5 ....^\n"},
      {{"-kbrshell", "-f", Path("none.js")}, 4, "", nullptr},
      {{"-kbrshell", "-Z"}, 2, "",
       "Rookwing153.7.0\nusage: kbrshell [-g gredir] [-a appdir] [-r manifest]... [-WwxiCmIp] "
       "[-f scriptfile] [-e script] [scriptfile] [scriptarg...]\n"},
  };
  for (const Case& c : kCases) {
    // The trace names the last argument, which is the script text or file in most rows, so a
    // failure in the table can be traced to its row.
    SCOPED_TRACE(c.mArgs.back());
    Outcome outcome = Orlest(c.mArgs);
    EXPECT_EQ(outcome.mExitCode, c.mExitCode) << outcome.mErr;
    EXPECT_EQ(outcome.mOut, c.mOut);
    if (c.mErr) {
      EXPECT_EQ(outcome.mErr, c.mErr);
    }
  }
}

TEST(OrlestDist, TheBuiltProgramRunsAsItIs) {
  // Runs in the dist directory itself, without the fixture. RunProgram removes the inherited HOME
  // and none is given here, so the real home stays out of reach.
  Outcome outcome = RunProgram(kDist + "/orlest", {"--version"});
  EXPECT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  EXPECT_EQ(outcome.mOut, kVersionLine);
}

// Loads the built engine the way the launcher does and asks it for two bootstrap objects.
void GetBootstrapTwiceFromTheEngine() {
  std::string path = kDist + "/libvornix.so";
  // Widens each byte to one UTF-16 unit, which gives the right path as long as the dist
  // directory's name is plain ASCII.
  std::u16string widePath(path.begin(), path.end());
  HMODULE engine = LoadLibraryW(widePath.c_str());
  // Returning quietly is enough for a failure: EXPECT_DEATH expects the process to die, so coming
  // back from here without a library or an entry point fails the test.
  if (!engine) return;
  auto getBootstrap = reinterpret_cast<GetBootstrapFunc>(
      reinterpret_cast<void*>(GetProcAddress(engine, VRE_GET_BOOTSTRAP_NAME)));
  if (!getBootstrap) return;
  Bootstrap* first = nullptr;
  // The first call must succeed and marks the engine as initialised. The assertion the test looks
  // for belongs to the second call.
  getBootstrap(&first);
  Bootstrap* second = nullptr;
  getBootstrap(&second);
}

TEST(OrlestDistDeathTest, SecondGetBootstrapInOneProcessStops) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
  // standard error. The engine's one-time state is therefore used up in the child and not in the
  // test process. The parentheses are escaped because the text is a regular expression.
  EXPECT_DEATH(GetBootstrapTwiceFromTheEngine(), "HLV_RELEASE_ASSERT\\(!sBootstrapInitialized\\)");
}

// The libraries of ours that a library asks the dynamic linker for, in its order.
std::vector<std::string> NeededOfOurs(const std::string& aLibrary,
                                      const std::set<std::string>& aOurs) {
  std::vector<std::string> needed;
  // readelf prints one line for each dynamic entry, with needed libraries in the form "(NEEDED)
  // Shared library: [libwinpal.so]".
  std::string command = "readelf -d '" + aLibrary + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return needed;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    size_t open = text.find("Shared library: [");
    if (text.find("(NEEDED)") == std::string::npos || open == std::string::npos) continue;
    // Moves past the opening bracket, so the text up to the next "]" is the bare file name,
    // "libwinpal.so" in the example form.
    open += strlen("Shared library: [");
    std::string name = text.substr(open, text.find(']', open) - open);
    // System libraries such as the C library are dropped here, so callers can treat each returned
    // name as a member of aOurs.
    if (aOurs.count(name)) needed.push_back(name);
  }
  pclose(pipe);
  return needed;
}

TEST(OrlestDist, DependentLibsListHoldsTheEnginesLibrariesInLoadOrder) {
  std::vector<std::string> listed;
  std::istringstream list(ReadFile(kDist + "/dependentlibs.list"));
  for (std::string line; std::getline(list, line);) {
    // Skips comments and blank lines the way the list tests below expect the launcher to do it.
    if (!line.empty() && line[0] != '#') listed.push_back(line);
  }
  // front() and back() on an empty vector are undefined, so an empty list has to end the test
  // here.
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front(), "libwinpal.so");
  EXPECT_EQ(listed.back(), "libvornix.so");
  std::set<std::string> ours(listed.begin(), listed.end());
  // A set drops duplicates, so a smaller size means that a library is listed twice.
  EXPECT_EQ(ours.size(), listed.size()) << "each library once";

  // Everything the engine needs of ours is listed before it, and every listed library comes
  // after the libraries of ours it needs itself.
  std::vector<std::string> engineNeeds = NeededOfOurs(kDist + "/libvornix.so", ours);
  // The comparison is exact in both directions. A library the engine needs but the list lacks
  // can't appear here, as NeededOfOurs filters by the list, but a listed one that the engine does
  // not need fails. The last entry is left out because it is the engine.
  EXPECT_EQ(std::set<std::string>(engineNeeds.begin(), engineNeeds.end()),
            std::set<std::string>(listed.begin(), listed.end() - 1));
  // The launcher itself loads the engine at run time only.
  std::vector<std::string> launcherNeeds = NeededOfOurs(kDist + "/orlest", ours);
  EXPECT_EQ(std::count(launcherNeeds.begin(), launcherNeeds.end(), "libvornix.so"), 0);
  // Besides its own meaning this keeps the check above honest: if readelf gave no output at all, a
  // count of zero for the engine would pass unnoticed, but this count of one would not.
  EXPECT_EQ(std::count(launcherNeeds.begin(), launcherNeeds.end(), "libhlvglue.so"), 1);
  for (size_t i = 0; i < listed.size(); ++i) {
    for (const std::string& need : NeededOfOurs(kDist + "/" + listed[i], ours)) {
      auto at = std::find(listed.begin(), listed.end(), need);
      // For the entry at index i each needed library must stand at an index below i. The first
      // entry, at index 0, may therefore need none of the others, and a library that needed itself
      // would fail as well.
      EXPECT_LT(size_t(at - listed.begin()), i) << listed[i] << " needs " << need;
    }
  }
}

TEST_F(OrlestTest, AnEngineThatCannotBeLoadedEndsWith255) {
  // The prefix is the application's name, and the search below looks for the whole line with its
  // line end.
  const std::string kMessage = "Quillfin: Couldn't load Kelcom.\n";
  struct Case {
    const char* mWhat;
    const char* mList;  // null: no list at all
  };
  // The rows fail at different points: a file that isn't there, a list whose last library loads
  // but lacks the entry point, a list with no names left after the comments, a name with a
  // directory in it, and no list.
  const Case kCases[] = {
      {"missing library", "libwinpal.so\nlibnothere.so\nlibhlvglue.so\nlibvornix.so\n"},
      {"last library without the entry", "libwinpal.so\nlibhlvglue.so\n"},
      {"only comments", "# libvornix.so\n"},
      {"a path instead of a name", "libwinpal.so\n../libvornix.so\n"},
      {"no list", nullptr},
  };
  for (const Case& c : kCases) {
    // Removed before each row, so that the row with a null list really runs without one and not
    // with the previous row's.
    unlink(Path("dependentlibs.list").c_str());
    if (c.mList) WriteFile(Path("dependentlibs.list"), c.mList);
    Outcome outcome = Orlest({"--version"});
    // 255 is the code for an engine that could not be loaded. Failures found after loading, such
    // as bad application data, give 1, so the two can be told apart.
    EXPECT_EQ(outcome.mExitCode, 255) << c.mWhat;
    EXPECT_NE(outcome.mErr.find(kMessage), std::string::npos) << c.mWhat << ": " << outcome.mErr;
    EXPECT_EQ(outcome.mOut, "") << c.mWhat;
  }
}

TEST_F(OrlestTest, ATruncatedEngineLibraryIsRefusedNotMapped) {
  const std::string engine = ReadFile(kDist + "/libvornix.so");
  // Makes sure that half of the file is still larger than an ELF header, so the library is refused
  // for being cut short and not for being empty.
  ASSERT_GT(engine.size(), 4096u);
  // The unlink is essential: the name is a link to the built library, and writing through it would
  // cut the file in the dist directory in half for all later tests.
  ASSERT_EQ(unlink(Path("libvornix.so").c_str()), 0);
  WriteFile(Path("libvornix.so"), engine.substr(0, engine.size() / 2));
  Outcome outcome = Orlest({"--version"});
  EXPECT_EQ(outcome.mExitCode, 255) << outcome.mErr;
  EXPECT_NE(outcome.mErr.find("Couldn't load Kelcom."), std::string::npos) << outcome.mErr;
}

TEST_F(OrlestTest, SpecialFilesTakeTheFailurePathsWithoutBlocking) {
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(unlink(Path("dependentlibs.list").c_str()), 0);
  // The unlink before this is needed because mkfifo fails on a name that exists. A launcher that
  // blocked on the FIFO would hang the test, as RunProgram waits without a limit.
  ASSERT_EQ(mkfifo(Path("dependentlibs.list").c_str(), 0600), 0);
  Outcome outcome = Orlest({"--version"});
  EXPECT_EQ(outcome.mExitCode, 255) << outcome.mErr;
  EXPECT_NE(outcome.mErr.find("Couldn't load Kelcom."), std::string::npos) << outcome.mErr;

  ASSERT_EQ(unlink(Path("dependentlibs.list").c_str()), 0);
  // Puts the good list back, so that the second run gets past loading the engine and meets the
  // FIFO that now stands in for "application.ini".
  WriteFile(Path("dependentlibs.list"), ReadFile(kDist + "/dependentlibs.list"));
  ASSERT_EQ(unlink(Path("application.ini").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("application.ini").c_str(), 0600), 0);
  outcome = Orlest({});
  // 1 and not 255: this time the engine was loaded and the application data failed.
  EXPECT_EQ(outcome.mExitCode, 1) << outcome.mErr;
  EXPECT_NE(outcome.mErr.find("Couldn't read application.ini"), std::string::npos) << outcome.mErr;
}

TEST_F(OrlestTest, HelpOptionsPrintTheUsageAndExitZero) {
  for (const char* option : {"-h", "--help", "/help", "-?", "-HELP"}) {
    Outcome outcome = Orlest({option});
    EXPECT_EQ(outcome.mExitCode, 0) << option << ": " << outcome.mErr;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // output starts with this text. The usage line repeats the program path as it was invoked.
    EXPECT_EQ(
        outcome.mOut.rfind("Usage: " + Path("orlest") +
                               " [ options ... ] [URL]\n"
                               "       where options include:\n\n  -h or --help       Print "
                               "this message.\n  -v or --version    Print Quillfin version.\n",
                           0),
        0u)
        << option << ": " << outcome.mOut;
    EXPECT_NE(outcome.mOut.find("  --console          Start Quillfin with a debugging console.\n"
                                "  --headless         Run without a GUI.\n"),
              std::string::npos)
        << outcome.mOut;
  }
}

TEST_F(OrlestTest, BackgroundTasksReportALoadFailureOnStandardError) {
  WriteFile(Path("dependentlibs.list"), "libwinpal.so\nlibnothere.so\n");
  Outcome outcome = Orlest({"--backgroundtask", "message"});
  EXPECT_EQ(outcome.mExitCode, 255);
  // The complete error output is compared. A background task gets the message without the
  // application's name in front, unlike the other starts with an unloadable engine.
  EXPECT_EQ(outcome.mErr, "Couldn't load Kelcom.\n");
}

TEST_F(OrlestTest, ListTakesCommentsAndWindowsLineEnds) {
  // Mixes the accepted forms in one file: CR LF line ends, an empty line, comments with and
  // without a space, and a last line with no line end. The commented-out library doesn't exist, so
  // reading that line as a name would fail the load.
  WriteFile(Path("dependentlibs.list"),
            "# the engine's libraries\r\nlibwinpal.so\r\n\r\nlibhlvglue.so\r\n#libnothere.so\r\n"
            "libwardlock3.so\r\nlibvornix.so");
  Outcome outcome = Orlest({"-v"});
  EXPECT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  EXPECT_EQ(outcome.mOut, kVersionLine);
}

TEST_F(OrlestTest, ApplicationDataIsCheckedBeforeAnythingStarts) {
  // Passes the version check, since 153.7.0 lies between 153.0 and 153.*. Rows that use it
  // therefore fail through their arguments alone.
  constexpr char kComplete[] =
      "[App]\nVendor=Halvane\nName=Quillfin\nBuildID=1\n[Ostrel]\nMinVersion=153.0\n"
      "MaxVersion=153.*\n";
  struct Case {
    const char* mWhat;
    const char* mIni;  // null: no application.ini
    std::vector<std::string> mArgs;
    const char* mErr;
  };
  // The rows follow the order of the checks: Name, BuildID, MinVersion, then the version range.
  // Until a Name is known the message begins with a fallback name, afterwards with the Name
  // itself. For the range, 153.7.0 is below 153.8 and above 153.6.*, so both rows are refused.
  // Without MaxVersion the limit is made from MinVersion: 1 gives "1.*", which 153.7.0 exceeds.
  // The overlong path has 305 characters, and only its beginning is looked for.
  const Case kCases[] = {
      {"missing", nullptr, {}, "VornixRunner: Couldn't read application.ini\n"},
      {"missing, with -app",
       kComplete,
       {"-app", "/nonexistent/x.ini"},
       "VornixRunner: Couldn't read application.ini\n"},
      {"path too long",
       kComplete,
       {"-app", "/" + std::string(300, 'a') + ".ini"},
       "VornixRunner: Error: unrecognized path: /aaa"},
      {"no Name",
       "[App]\nBuildID=1\n[Ostrel]\nMinVersion=1\n",
       {},
       "VornixRunner: Error: App:Name not specified in application.ini\n"},
      {"no BuildID",
       "[App]\nName=Quillfin\n[Ostrel]\nMinVersion=1\n",
       {},
       "Quillfin: Error: App:BuildID not specified in application.ini\n"},
      {"no MinVersion",
       "[App]\nName=Quillfin\nBuildID=1\n[Ostrel]\nMaxVersion=999\n",
       {},
       "Quillfin: Error: Ostrel:MinVersion not specified in application.ini\n"},
      {"MinVersion too new",
       "[App]\nName=Quillfin\nBuildID=1\n[Ostrel]\nMinVersion=153.8\n"
       "MaxVersion=200\n",
       {},
       "Quillfin: Error: Platform version '153.7.0' is not compatible with\nminVersion >= "
       "153.8\nmaxVersion <= 200\nMaybe try to reinstall Orlest?\n"},
      {"MaxVersion too old",
       "[App]\nName=Quillfin\nBuildID=1\n[Ostrel]\nMinVersion=1\n"
       "MaxVersion=153.6.*\n",
       {},
       "maxVersion <= 153.6.*\n"},
      {"no MaxVersion",
       "[App]\nName=Quillfin\nBuildID=1\n[Ostrel]\nMinVersion=1\n",
       {},
       "minVersion >= 1\nmaxVersion <= 1.*\n"},
      {"override without a file",
       kComplete,
       {"-override"},
       "Quillfin: Incorrect number of arguments passed to --override\n"},
      {"override missing",
       kComplete,
       {"--override=/nonexistent/override.ini"},
       "Quillfin: Couldn't read override.ini\n"},
      // A following argument that starts with "/" is an option, not the value.
      {"override before a slash",
       kComplete,
       {"--override", "/nonexistent/override.ini"},
       "Quillfin: Incorrect number of arguments passed to --override\n"},
  };
  for (const Case& c : kCases) {
    // Each row starts without the file, so the row with a null mIni finds none even though it
    // could follow one that wrote it.
    unlink(Path("application.ini").c_str());
    if (c.mIni) WriteFile(Path("application.ini"), c.mIni);
    Outcome outcome = Orlest(c.mArgs);
    EXPECT_EQ(outcome.mExitCode, 1) << c.mWhat;
    EXPECT_NE(outcome.mErr.find(c.mErr), std::string::npos) << c.mWhat << ": " << outcome.mErr;
  }
}

TEST_F(OrlestTest, InitialisationAnnouncesTheModesItTurnsOn) {
  constexpr char kHeadless[] = "*** You are running in headless mode.\n";
  constexpr char kBackground[] = "*** You are running in background task mode. ***\n";
  constexpr char kChaos[] = "*** You are running in chaos test mode. See ChaosMode. ***\n";
  struct Case {
    std::vector<std::string> mArgs;
    std::vector<std::string> mEnvironment;
    std::vector<const char*> mPresent;
    std::vector<const char*> mAbsent;
  };
  // A background task turns on headless mode as well, and so does -screenshot. An argument that
  // begins with a dash is not taken as a task name. HLV_CHAOSMODE counts by being set: the value 0
  // still turns the mode on. The first row can rely on all modes being off because RunProgram
  // strips inherited HLV_ variables.
  const Case kCases[] = {
      {{}, {}, {}, {kHeadless, kBackground, kChaos}},
      {{"--headless"}, {}, {kHeadless}, {kBackground}},
      {{"-screenshot=shot.png"}, {}, {kHeadless}, {}},
      {{}, {"HLV_HEADLESS=1"}, {kHeadless}, {}},
      {{"--backgroundtask", "message"}, {}, {kBackground, kHeadless}, {}},
      {{"--backgroundtask=message"}, {}, {kBackground, kHeadless}, {}},
      // Without a task name there is no background task.
      {{"--backgroundtask", "-v2"}, {}, {}, {kBackground, kHeadless}},
      {{}, {"HLV_CHAOSMODE=0"}, {kChaos}, {}},
  };
  for (const Case& c : kCases) {
    // Only the announcements are checked. The exit code is left out because these runs go on to
    // different ends.
    Outcome outcome = Orlest(c.mArgs, c.mEnvironment);
    std::string what = c.mArgs.empty() ? "(none)" : c.mArgs[0];
    for (const char* text : c.mPresent) {
      EXPECT_NE(outcome.mErr.find(text), std::string::npos) << what << ": " << outcome.mErr;
    }
    for (const char* text : c.mAbsent) {
      EXPECT_EQ(outcome.mErr.find(text), std::string::npos) << what << ": " << outcome.mErr;
    }
  }
}

TEST_F(OrlestTest, AnUnreadableApplicationIniIsReported) {
  // A directory in its place cannot be read, whatever the user's privileges.
  unlink(Path("application.ini").c_str());
  // mkdir needs the name to be free, so the file was unlinked just before. Opening a directory may
  // succeed, but reading from it fails even for root.
  ASSERT_EQ(mkdir(Path("application.ini").c_str(), 0700), 0);
  Outcome outcome = Orlest({});
  EXPECT_EQ(outcome.mExitCode, 1);
  EXPECT_NE(outcome.mErr.find("Couldn't read application.ini"), std::string::npos) << outcome.mErr;
}

TEST_F(OrlestTest, OverrideIniChangesTheRecordBeforeTheChecks) {
  WriteFile(Path("override.ini"), "[Ostrel]\nMinVersion=999\n");
  // The path is joined with "=" because a separate argument that begins with "/" would be taken as
  // an option. The MinVersion of 999 can only come from the override, so finding it in the message
  // shows that the values were replaced before the version check.
  Outcome outcome = Orlest({"--override=" + Path("override.ini")});
  EXPECT_EQ(outcome.mExitCode, 1);
  EXPECT_NE(outcome.mErr.find("minVersion >= 999\n"), std::string::npos) << outcome.mErr;
}

TEST_F(OrlestTest, ChildProcessTakesItsIdentityFromTheLastTwoArguments) {
  const std::vector<std::string> kIdentity = {"-parentPid",
                                              "1",
                                              "-initialChannelId",
                                              "{6d4a0f3c-1111-4222-8333-944455556666}",
                                              "-ipcHandle",
                                              "3",
                                              "-"};
  struct Case {
    const char* mType;
    const char* mName;
  };
  // A type may be given by name or by number, and the messages print the name in both cases: "2"
  // is reported as tab and "5" as gpu.
  const Case kCases[] = {{"tab", "tab"}, {"2", "tab"}, {"socket", "socket"}, {"5", "gpu"}};
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"-contentproc"};
    args.insert(args.end(), kIdentity.begin(), kIdentity.end());
    // The child ID and the type have to be the last two arguments, in this order, after the rest
    // of the identity.
    args.push_back("17");
    args.push_back(c.mType);
    // A pause value that is no number sleeps no time but still says which process this is.
    Outcome outcome = Orlest(args, {"HLV_DEBUG_CHILD_PAUSE=now"});
    EXPECT_NE(outcome.mErr.find(std::string("CHILDCHILDCHILDCHILD (process type ") + c.mName + ")"),
              std::string::npos)
        << c.mType << ": " << outcome.mErr;
    // The identity is complete, but the process children of these types are not built yet.
    EXPECT_NE(outcome.mErr.find("cannot run: no process child of this type"), std::string::npos)
        << outcome.mErr;
    // Exit code 1 comes from the message checked above, so the child ended in an orderly way and
    // not by a signal.
    EXPECT_EQ(outcome.mExitCode, 1);
  }
}

// The engine itself carries no IPC unit-test child: that child comes only with the engine's
// unit-test variant, and the production engine stops it.
TEST_F(OrlestTest, AnIpcUnitTestChildStopsWithoutTheUnitTestEngine) {
  // The identity is complete, with the child ID 17 and the type at the end, so the run gets past
  // the checks that report a missing part.
  Outcome outcome = Orlest({"-contentproc", "-parentPid", "1", "-initialChannelId",
                            "{6d4a0f3c-1111-4222-8333-944455556666}", "-ipcHandle", "40003", "-",
                            "17", "roruriunittest"});
  EXPECT_NE(outcome.mErr.find("HLV_RELEASE_ASSERT(halvane::_roruritest::"
                              "gMakeRoruriUnitTestProcessChild) (vornix-gtest not loaded!)"),
            std::string::npos)
      << outcome.mErr;
  EXPECT_NE(outcome.mExitCode, 0);
  // Shows that the stop came from the assertion and not from the ordinary refusal of a child type,
  // which also gives a non-zero exit code.
  EXPECT_EQ(outcome.mErr.find("cannot run"), std::string::npos) << outcome.mErr;
}

TEST_F(OrlestTest, ChildProcessSaysWhichPartOfItsIdentityIsMissing) {
  struct Case {
    std::vector<std::string> mArgs;
    const char* mErr;
  };
  const std::string kChannel = "{6d4a0f3c-1111-4222-8333-944455556666}";
  // The application model ID ("-") comes before the child ID and type, as the parent writes it.
  const Case kCases[] = {
      {{"-contentproc", "1", "tab"}, "Child process (type tab) cannot run: no valid -parentpid.\n"},
      {{"-contentproc", "-parentPid", "x12", "-", "1", "tab"}, "no valid -parentpid"},
      {{"-contentproc", "-parentPid", "12", "-", "1", "tab"}, "no valid -initialchannelid"},
      {{"-contentproc", "-parentPid", "12", "-initialChannelId", kChannel, "-", "1", "tab"},
       "no valid -ipchandle"},
  };
  for (const Case& c : kCases) {
    Outcome outcome = Orlest(c.mArgs);
    EXPECT_EQ(outcome.mExitCode, 1) << c.mErr;
    EXPECT_NE(outcome.mErr.find(c.mErr), std::string::npos) << outcome.mErr;
  }
}

TEST_F(OrlestTest, ChildProcessRefusesAMissingTypeOrID) {
  // Covers no arguments, only one, a child ID that is no number, two type names that are refused
  // and a type number out of range. The first element is written out in full because it fixes the
  // type of the braced list; the others are converted to it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-contentproc"},
                                               {"-contentproc", "17"},
                                               {"-contentproc", "x", "tab"},
                                               {"-contentproc", "17", "default"},
                                               {"-contentproc", "17", "invalid"},
                                               {"-contentproc", "17", "9"}}) {
    Outcome outcome = Orlest(args);
    EXPECT_EQ(outcome.mExitCode, 1) << args.back();
    EXPECT_NE(outcome.mErr.find("needs a child ID and a child process type"), std::string::npos)
        << outcome.mErr;
  }
}

// A child whose sandbox policy cannot be read never loads the engine: a policy handle that names
// nothing, or names something that is no sealed policy, ends it before anything else runs.
TEST_F(OrlestTest, ChildProcessWithAnUnreadableSandboxPolicyDoesNotRun) {
  // The same arguments without a handle would reach the identity check and its "Child process
  // (type tab) cannot run" message. The last check in the loop uses this: that text must be
  // absent, so the child ended before that point.
  for (const char* handle : {"DUVUROVA_POLICY_HANDLE=999999", "DUVUROVA_POLICY_HANDLE=x",
                             "DUVUROVA_POLICY_HANDLE="}) {
    Outcome outcome = Orlest({"-contentproc", "-", "1", "tab"}, {handle});
    EXPECT_EQ(outcome.mExitCode, 1) << handle;
    EXPECT_NE(outcome.mErr.find("the sandbox policy of this child cannot be applied (6)"),
              std::string::npos)
        << handle << ": " << outcome.mErr;
    EXPECT_EQ(outcome.mErr.find("Child process"), std::string::npos) << outcome.mErr;
  }
}

}  // namespace

// ---- The start-up road: profiles, the lock, the compatibility record, the main loop ---------

namespace {

namespace fs = std::filesystem;

// The files of a directory tree, each path relative to the root with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& aRoot) {
  // Comparing two of these maps finds added, removed and changed files but no change of times or
  // permissions. A root that doesn't exist gives an empty map, so it equals an empty directory.
  std::map<std::string, std::string> files;
  if (!fs::exists(aRoot)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string relative = fs::relative(entry.path(), aRoot).string();
    // Whatever is not a regular file gets the same marker instead of bytes.
    files[relative] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<dir>";
  }
  return files;
}

std::u16string WindowsPath(const std::string& aHostPath) {
  // Maps the host's root to drive C: "/tmp/a" becomes "C:\tmp\a". Bytes are widened one by one,
  // which is right for the ASCII paths used here.
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : char16_t(c));
  return path;
}

// Holds a file the way the profile lock does: opened for reading and writing, shared with none.
HANDLE HoldShareNone(const std::string& aHostPath) {
  // OPEN_ALWAYS creates the file when it is missing, so success shows that nobody holds it but not
  // that it existed. The caller owns the handle and must close it, or later starts on that profile
  // find it locked.
  const std::u16string path = WindowsPath(aHostPath);
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0,
                     nullptr);
}

class StartupTest : public OrlestTest {
 protected:
  // RunProgram removes the XDG_ variables, so the program falls back to the standard folders under
  // HOME. This path and the one in Cache are built on that.
  std::string Config() const { return Path("home") + "/.config/Halvane/Quillfin"; }
  std::string Cache() const { return Path("home") + "/.cache/Halvane/Quillfin"; }
  Outcome Headless(std::vector<std::string> aArgs = {},
                   const std::vector<std::string>& aEnvironment = {}) const {
    // The switch goes first so that a trailing option without a value, or one followed by its
    // value, keeps its meaning.
    aArgs.insert(aArgs.begin(), "--headless");
    return Orlest(aArgs, aEnvironment);
  }
  // The directory of the profile section whose Name is aName, from "profiles.ini".
  std::string ProfilePath(const std::string& aName) const {
    const std::string ini = ReadFile(Config() + "/profiles.ini");
    // The line end belongs to the search: without it, "Name=default" would also match the section
    // of "default-default".
    const size_t name = ini.find("Name=" + aName + "\n");
    if (name == std::string::npos) return {};
    const size_t path = ini.find("Path=", name);
    const size_t end = ini.find('\n', path);
    // Skips the five characters of "Path=" and takes the rest of the line. The value is treated as
    // relative to the config folder, which fits the IsRelative=1 entries that the runs write.
    return Config() + "/" + ini.substr(path + 5, end - path - 5);
  }
  std::string LocalPath(const std::string& aName) const {
    const std::string root = ProfilePath(aName);
    // The cache folder of a profile has the same last path component as the profile itself, but
    // lies in the cache tree.
    return Cache() + "/Profiles/" + fs::path(root).filename().string();
  }
};

constexpr char kHeadlessLine[] = "*** You are running in headless mode.\n";

TEST_F(StartupTest, FirstRunMakesTheProfileAnnouncesItAndQuits) {
  // Observer logging goes to standard error and supplies the NotifyObservers lines that the end of
  // this test puts in order.
  Outcome outcome = Headless({}, {"HLV_LOG=ObserverService:4"});
  ASSERT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  EXPECT_EQ(outcome.mErr.rfind(kHeadlessLine, 0), 0u) << outcome.mErr;

  const std::string profiles = ReadFile(Config() + "/profiles.ini");
  EXPECT_NE(profiles.find("[General]\nStartWithLastProfile=1\nVersion=2\n"), std::string::npos)
      << profiles;
  const size_t install = profiles.find("[Install");
  ASSERT_NE(install, std::string::npos) << profiles;
  // The section ends at the first blank line, so this is its header and keys without the last line
  // end.
  const std::string installSection = profiles.substr(install, profiles.find("\n\n", install) - install);
  EXPECT_NE(installSection.find("Default=Profiles/"), std::string::npos);
  // A first run makes two profiles: "default-default", which the installation's section names as
  // its own and locks, and "default", which carries the Default=1 mark.
  EXPECT_NE(installSection.find(".default-default\nLocked=1"), std::string::npos) << profiles;
  EXPECT_NE(profiles.find("Name=default\nIsRelative=1\nPath=Profiles/"), std::string::npos);
  EXPECT_NE(profiles.find(".default\nDefault=1\n"), std::string::npos) << profiles;
  // "installs.ini" mirrors the installation's section.
  const std::string installs = ReadFile(Config() + "/installs.ini");
  // Turns the header "[InstallABC]" into "[ABC]" by cutting the first eight characters and putting
  // the bracket back. The two line ends restore what was cut off above.
  EXPECT_EQ(installs, installSection.substr(strlen("[Install")).insert(0, "[") + "\n\n");

  const std::string profile = ProfilePath("default-default");
  ASSERT_FALSE(profile.empty());
  EXPECT_NE(ReadFile(profile + "/times.json").find("firstrun-created-default"), std::string::npos);
  EXPECT_NE(ReadFile(ProfilePath("default") + "/times.json").find("legacy"), std::string::npos);
  // Must come before the lock is tried, because HoldShareNone would create a missing file and hide
  // that the run never made one.
  EXPECT_TRUE(fs::exists(profile + "/parent.lock"));
  // No longer held: this process can take it.
  HANDLE lock = HoldShareNone(profile + "/parent.lock");
  EXPECT_NE(lock, INVALID_HANDLE_VALUE);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  const std::string compatibility = ReadFile(profile + "/compatibility.ini");
  // The first part of LastVersion is the application's version and build ID, the part after the
  // slash the engine's build ID. Lines end in CR LF, and the record ends with a blank line.
  EXPECT_EQ(compatibility.rfind("[Compatibility]\r\n"
                                "LastVersion=3.0.3_20261126091336/20261126091336\r\n"
                                "LastOSABI=WINNT_x86_64-msvc\r\nLastPlatformDir=",
                                0),
            0u)
      << compatibility;
  EXPECT_EQ(compatibility.substr(compatibility.size() - 4), "\r\n\r\n");
  EXPECT_TRUE(fs::exists(LocalPath("default-default")));
  // The marker exists while a start is under way. Its absence after the run means that the start
  // was recorded as finished.
  EXPECT_FALSE(fs::exists(LocalPath("default-default") + "/.startup-incomplete"));

  // The order of the array is what is tested: start-up topics first, then the quit and shutdown
  // topics.
  const char* const kTopics[] = {
      "profile-do-change",       "profile-after-change",          "profile-initial-state",
      "command-line-startup",    "final-ui-startup",              "quit-application-granted",
      "quit-application",        "profile-change-net-teardown",   "profile-change-teardown",
      "profile-before-change",   "profile-before-change-qm",      "profile-before-change-telemetry",
      "kelcom-will-shutdown",    "kelcom-shutdown",               "kelcom-shutdown-threads"};
  size_t at = 0;
  for (const char* topic : kTopics) {
    const size_t found =
        outcome.mErr.find("NotifyObservers(" + std::string(topic) + ")", at);
    ASSERT_NE(found, std::string::npos) << topic << " after offset " << at;
    at = found;
  }
}

TEST_F(StartupTest, SecondRunChoosesTheSameProfileAndChangesNothing) {
  ASSERT_EQ(Headless().mExitCode, 0);
  // Every run writes the launcher's records again, so the registry hive beside the application's
  // folder records new key write times; the application's own files stay as they are.
  const auto before = Snapshot(Config());
  // Files of the application and its cache are compared with their bytes. For the whole ".config"
  // tree only the names are compared at the end, because the registry hive in it changes with each
  // run.
  const auto localBefore = Snapshot(Path("home") + "/.cache");
  const auto configEntries = Snapshot(Path("home") + "/.config");
  Outcome second = Headless();
  EXPECT_EQ(second.mExitCode, 0) << second.mErr;
  EXPECT_EQ(Snapshot(Config()), before);
  EXPECT_EQ(Snapshot(Path("home") + "/.cache"), localBefore);
  std::set<std::string> names, namesBefore;
  for (const auto& [name, bytes] : Snapshot(Path("home") + "/.config")) names.insert(name);
  for (const auto& [name, bytes] : configEntries) namesBefore.insert(name);
  EXPECT_EQ(names, namesBefore) << "nothing new appears";
}

TEST_F(StartupTest, AProfileHeldByAnotherProcessEndsTheStartWithTheMessage) {
  ASSERT_EQ(Headless().mExitCode, 0);
  const std::string profile = ProfilePath("default-default");
  HANDLE lock = HoldShareNone(profile + "/parent.lock");
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  // Taken while this process already holds the lock, so the snapshots differ only if the refused
  // start wrote something itself.
  const auto before = Snapshot(Path("home"));
  Outcome outcome = Headless();
  // Released before the checks, so that a failing one can't leave the profile locked.
  CloseHandle(lock);
  EXPECT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  // The text is the application archive's, through the string bundles (the lock hands out an
  // unlocker, so it is the one that offers to close the other process).
  EXPECT_NE(outcome.mErr.find("\nQuillfin: Quillfin is already running, but is not responding. "
                              "The old Quillfin process must be closed to open a new window of "
                              "Quillfin.\n"),
            std::string::npos)
      << outcome.mErr;
  // Covers the whole home, the registry hive included: a start that is refused for the lock is
  // expected to leave no trace at all.
  EXPECT_EQ(Snapshot(Path("home")), before);
}

TEST_F(StartupTest, AStaleLockAndAnUnfinishedStartPurgeTheStartupCache) {
  ASSERT_EQ(Headless().mExitCode, 0);
  const std::string profile = ProfilePath("default-default");
  const std::string local = LocalPath("default-default");
  // A holder that dies without unlocking.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lock is taken in a separate process because the test needs an owner that dies without
    // closing its handle, which the test process can't do to itself.
    HANDLE held = HoldShareNone(profile + "/parent.lock");
    char byte = held != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Keeps the file open until the signal arrives. The child must not return, or a second copy of
    // the test would run on.
    for (;;) pause();
  }
  char byte = 0;
  // Blocks until the child has tried to take the lock, so the kill can't come too early. The byte
  // tells whether it succeeded.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  kill(holder, SIGKILL);
  int status = 0;
  // Waits until the holder is really gone; the kernel has closed its files by then and the next
  // start finds an abandoned lock.
  waitpid(holder, &status, 0);
  close(ready[0]);
  close(ready[1]);
  // Recreates by hand what an interrupted start leaves behind. Together with the old cache and the
  // unreadable LastVersion below, the next run meets all these conditions at once.
  WriteFile(local + "/.startup-incomplete", "");
  fs::create_directories(local + "/startupCache");
  WriteFile(local + "/startupCache/startupCache.8.little", "stale");
  WriteFile(profile + "/compatibility.ini", "[Compatibility]\nLastVersion=garbage\n");

  Outcome outcome = Headless();
  EXPECT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  // The stale cache is purged; the run may have written a fresh one at shutdown.
  const std::string cache = local + "/startupCache/startupCache.8.little";
  EXPECT_TRUE(!fs::exists(cache) || ReadFile(cache) != "stale");
  EXPECT_FALSE(fs::exists(local + "/.startup-incomplete"));
  // The garbage record has been replaced by a proper one, which shows that the run went through to
  // the end of its profile checks.
  EXPECT_NE(ReadFile(profile + "/compatibility.ini").find("LastVersion=3.0.3_"),
            std::string::npos);
}

TEST_F(StartupTest, ProfileOptions) {
  ASSERT_EQ(Headless().mExitCode, 0);
  const std::string missing = Path("elsewhere");
  struct Case {
    std::vector<std::string> mArgs;
    int mExitCode;
  };
  // The rows share one home and run in order, so the second --profile row finds the directory that
  // the first one made. A value after --safe-mode is an error, while a --restart-pid that is no
  // number does not stop the run.
  const Case kCases[] = {
      {{"-P", "default"}, 0},
      // A host path begins with "/", which would make a separate value an option.
      {{"--profile=" + missing}, 0},
      {{"--profile=" + missing}, 0},  // now it exists
      {{"--createprofile", "work"}, 0},
      {{"--safe-mode=x"}, 1},
      {{"-test-launch-without-hang"}, 0},
      {{"--restart-pid", "abc"}, 0},
  };
  for (const Case& c : kCases) {
    Outcome outcome = Headless(c.mArgs);
    EXPECT_EQ(outcome.mExitCode, c.mExitCode) << c.mArgs[0] << ": " << outcome.mErr;
  }
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_TRUE(fs::exists(missing + "/compatibility.ini"));
  const std::string work = ProfilePath("work");
  ASSERT_FALSE(work.empty()) << ReadFile(Config() + "/profiles.ini");
  // "times.json" records how a profile came about: "cmdline" here, "reset" after a reset, and
  // "firstrun-created-default" or "legacy" for the two profiles of a first run.
  EXPECT_NE(ReadFile(work + "/times.json").find("cmdline"), std::string::npos);
}

TEST_F(StartupTest, AResetStartsOnAFreshProfileAndLeavesTheOldOneAlone) {
  ASSERT_EQ(Headless().mExitCode, 0);
  const std::string old = ProfilePath("default-default");
  // Taken before the reset and compared at the end, so a file moved, rewritten or left in the old
  // profile would be noticed.
  const auto oldBefore = Snapshot(old);
  Outcome reset = Headless({"--reset-profile"});
  EXPECT_EQ(reset.mExitCode, 0) << reset.mErr;
  std::vector<std::string> fresh;
  for (const auto& entry : fs::directory_iterator(Config() + "/Profiles")) {
    // The dash at the end tells the profiles apart: the old folder ends in ".default-default",
    // while the fresh one has a further suffix after it.
    if (entry.path().filename().string().find(".default-default-") != std::string::npos) {
      fresh.push_back(entry.path().string());
    }
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(ReadFile(fresh[0] + "/times.json").find("reset"), std::string::npos);
  EXPECT_NE(ReadFile(fresh[0] + "/compatibility.ini").find("LastVersion=3.0.3_"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Cache() + "/Profiles/" + fs::path(fresh[0]).filename().string() +
                          "/.startup-incomplete"));
  // The old profile was only locked and let go; its backup waits for the reset's clean-up.
  EXPECT_EQ(Snapshot(old), oldBefore);
}

TEST_F(StartupTest, StartingOfflineTakesTheNetworkOffline) {
  constexpr char kGoingOffline[] = "NotifyObservers(network:offline-about-to-go-offline)";
  // The run without the option shows that the topic is not sent in an ordinary start or shutdown.
  // Without it, finding the topic below would prove little.
  Outcome online = Headless({}, {"HLV_LOG=ObserverService:4"});
  EXPECT_EQ(online.mExitCode, 0) << online.mErr;
  EXPECT_EQ(online.mErr.find(kGoingOffline), std::string::npos);
  Outcome offline = Headless({"--offline"}, {"HLV_LOG=ObserverService:4"});
  EXPECT_EQ(offline.mExitCode, 0) << offline.mErr;
  // Before the profile is announced, so that nothing starts online first.
  const size_t goingOffline = offline.mErr.find(kGoingOffline);
  ASSERT_NE(goingOffline, std::string::npos) << offline.mErr;
  EXPECT_LT(goingOffline, offline.mErr.find("NotifyObservers(profile-do-change)"));
}

TEST_F(StartupTest, AProfileOfANewerBuildEndsTheStartUnlessDowngradesAreAllowed) {
  ASSERT_EQ(Headless().mExitCode, 0);
  const std::string record = ProfilePath("default-default") + "/compatibility.ini";
  const std::string newer = "[Compatibility]\r\nLastVersion=9.0_20300101000000/20300101000000\r\n";
  // Replaces the record of the first run with one from version 9.0, which is newer than the 3.0.3
  // that is about to start.
  WriteFile(record, newer);
  Outcome refused = Headless();
  EXPECT_EQ(refused.mExitCode, 0);
  EXPECT_NE(refused.mErr.find("Quillfin: This profile was last used with a newer version of "
                              "this application. Please create a new profile.\n"),
            std::string::npos)
      << refused.mErr;
  // A refused start must not put its own version into the record, or the next start would be let
  // through as if the profile were its own.
  EXPECT_EQ(ReadFile(record), newer);
  Outcome allowed = Headless({"--allow-downgrade"});
  EXPECT_EQ(allowed.mExitCode, 0) << allowed.mErr;
  EXPECT_NE(ReadFile(record).find("LastVersion=3.0.3_"), std::string::npos);
}

TEST_F(StartupTest, CorruptProfileLists) {
  fs::create_directories(Config());
  // A "profiles.ini" that cannot be read at all.
  ASSERT_EQ(mkdir((Config() + "/profiles.ini").c_str(), 0700), 0);
  const auto before = Snapshot(Path("home") + "/.config");
  Outcome unreadable = Headless();
  EXPECT_EQ(unreadable.mExitCode, 1);
  EXPECT_NE(unreadable.mErr.find("Quillfin: Your Quillfin profile cannot be loaded."),
            std::string::npos)
      << unreadable.mErr;
  // No new profile may be made in this case, since the user's list might only be unreadable for
  // the moment.
  EXPECT_EQ(Snapshot(Path("home") + "/.config"), before);
  fs::remove(Config() + "/profiles.ini");

  // Garbage: a first run that keeps the original bytes aside.
  const std::string garbage("\x01\x02 not a profile list \xff\n[", 26);
  WriteFile(Config() + "/profiles.ini", garbage);
  Outcome fresh = Headless();
  EXPECT_EQ(fresh.mExitCode, 0) << fresh.mErr;
  EXPECT_EQ(ReadFile(Config() + "/profiles.ini.malformed"), garbage);
  EXPECT_FALSE(ProfilePath("default-default").empty());
}

TEST_F(StartupTest, BackgroundTasksRunInTheMainLoop) {
  // TMPDIR points into the private home, so a temporary profile that was left behind would lie in
  // the tree searched below. The exit code 3 is chosen by the task's option and has to come
  // through unchanged.
  Outcome exitThree = Headless({"--backgroundtask", "test-exit", "--exit-code", "3"},
                               {"TMPDIR=" + Path("home")});
  EXPECT_EQ(exitThree.mExitCode, 3) << exitThree.mErr;
  // The throw-away profile is gone.
  for (const auto& entry : fs::recursive_directory_iterator(Path("home"))) {
    EXPECT_EQ(entry.path().string().find("BackgroundTask-"), std::string::npos)
        << entry.path() << " is left";
  }
  Outcome unknown = Headless({"--backgroundtask", "no-such-task"}, {"TMPDIR=" + Path("home")});
  // An unknown task name gives 2, apart from the 1 of a failed start and the codes a task chooses
  // itself.
  EXPECT_EQ(unknown.mExitCode, 2);
  EXPECT_NE(unknown.mErr.find("No such background task: no-such-task\n"), std::string::npos);
}

TEST_F(StartupTest, ARunningTaskKeepsItsProfileAndQuitsCleanlyOnSIGTERM) {
  const std::vector<std::string> task = {"--backgroundtask", "not_ephemeral_profile",
                                         "--test-sleep", "60000"};
  // The first task runs in the background of the test.
  std::vector<std::string> argStorage = {Path("orlest")};
  argStorage.insert(argStorage.end(), task.begin(), task.end());
  // RunProgram can't be used here because it waits for the child to end. The argument and
  // environment vectors follow the same pattern, and the filter of variable names below should
  // stay in step with the one there.
  std::vector<char*> argv;
  for (std::string& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = {"HOME=" + Path("home")};
  for (char** entry = environ; *entry; ++entry) {
    if (strncmp(*entry, "HLV_", 4) != 0 && strncmp(*entry, "VRE_", 4) != 0 &&
        strncmp(*entry, "XDG_", 4) != 0 && strncmp(*entry, "HOME=", 5) != 0) {
      envStorage.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nobody reads this task's output, so it goes to the null device and can't fill a pipe or mix
  // with the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t first;
  ASSERT_EQ(posix_spawn(&first, argStorage[0].c_str(), &actions, nullptr, argv.data(),
                        envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);

  // Its profile is held once its lock file exists and cannot be opened; the wait only catches
  // a task that never gets there.
  const std::string root = Config() + "/Background Tasks Profiles";
  std::string lockFile;
  for (int attempt = 0; attempt < 6000 && lockFile.empty(); ++attempt) {
    if (fs::exists(root)) {
      for (const auto& entry : fs::directory_iterator(root)) {
        // The folder's name isn't known, so each one under the root is looked at. The loop waits
        // for "compatibility.ini" and then keeps the path of the lock file beside it.
        const std::string candidate = entry.path().string() + "/compatibility.ini";
        if (fs::exists(candidate)) lockFile = entry.path().string() + "/parent.lock";
      }
    }
    // Up to 6000 tries with 10 milliseconds between them give the task about a minute.
    if (lockFile.empty()) usleep(10000);
  }
  ASSERT_FALSE(lockFile.empty());

  Outcome second = Orlest(task);
  // The same task again picks the same profile and is refused. It exits with 1, while an ordinary
  // browser start on a held profile exits with 0.
  EXPECT_EQ(second.mExitCode, 1);
  EXPECT_NE(second.mErr.find("Quillfin is already running"), std::string::npos) << second.mErr;

  ASSERT_EQ(kill(first, SIGTERM), 0);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // SIGTERM has to lead to an ordinary exit with 0. A task killed by the signal's default action
  // would fail the first of these two checks.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Unlocked: this process can take the lock now.
  HANDLE lock = HoldShareNone(lockFile);
  EXPECT_NE(lock, INVALID_HANDLE_VALUE);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
}

}  // namespace

// ---- Crash reporting, module-load processing and the launcher's records in a real run --------

namespace {

// The ".dmp" files of a directory.
std::vector<fs::path> Minidumps(const std::string& aDirectory) {
  std::vector<fs::path> dumps;
  // A profile that has had no crash may lack the folder, and the directory iterator would throw on
  // it. Only files directly in the folder are taken.
  if (!fs::is_directory(aDirectory)) return dumps;
  for (const auto& entry : fs::directory_iterator(aDirectory)) {
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
  }
  return dumps;
}

std::string ExtraMember(const std::string& aName, const std::string& aValue) {
  // Builds the text as it stands in the JSON file, for example "SafeMode":"0" with both quoted.
  // Nothing is escaped, so it suits only values that need no escaping, and numbers are searched as
  // strings.
  return "\"" + aName + "\":\"" + aValue + "\"";
}

// The DWORD values of a key of the current user's hive, by name.
std::map<std::u16string, DWORD> DwordValues(const char16_t* aKey) {
  std::map<std::u16string, DWORD> values;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, aKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
  for (DWORD index = 0;; ++index) {
    char16_t name[1024];
    // Set afresh on each pass because RegEnumValueW overwrites both lengths. The name's length
    // goes in as the buffer's size in characters and comes back without the terminator; the data's
    // size is in bytes.
    DWORD nameLength = 1024, type = 0, value = 0, size = sizeof(value);
    if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                      reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
      // Any result but success ends the loop, and asking for an index past the last value is the
      // ordinary way to get there.
      break;
    }
    if (type == REG_DWORD) values[std::u16string(name, nameLength)] = value;
  }
  (void)RegCloseKey(key);
  return values;
}

}  // namespace

// Without the application archive the run phase stops the process: with crash reporting on that
// stop becomes a report in the chosen profile's "minidumps".
TEST_F(StartupTest, AStartupStopIsReportedInTheProfileOnlyWithCrashReportingOn) {
  // Removes only the link in the private copy; the archive in the dist directory stays.
  ASSERT_EQ(unlink(Path("omni.ja").c_str()), 0);
  // The argument is read completely before WriteFile opens and truncates the same file.
  WriteFile(Path("application.ini"), ReadFile(Path("application.ini")) +
                                         "ServerURL=https://reports.example/submit\n");
  struct Case {
    const char* mName;
    std::vector<std::string> mEnvironment;
    bool mReported;
  };
  // The reporting row has to stay first: it expects LastStartupWasCrash to be 0, which holds only
  // in a home where no earlier row has left an unfinished start. HLV_MAYDAY_DISABLE wins over
  // HLV_MAYDAY.
  const Case kCases[] = {
      {"on", {"HLV_MAYDAY=1"}, true},
      {"off", {}, false},
      {"empty", {"HLV_MAYDAY="}, false},
      {"disabled", {"HLV_MAYDAY=1", "HLV_MAYDAY_DISABLE=1"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    std::vector<std::string> environment(c.mEnvironment);
    // No crash-report client is started; the test stand-in of one would only record.
    environment.push_back("HLV_MAYDAY_NO_REPORT=1");
    const Outcome outcome = Headless({}, environment);
    EXPECT_NE(outcome.mErr.find("BQ_ERROR_OMNIJAR_OR_DIR_MISSING"), std::string::npos)
        << outcome.mErr;
    const std::string profile = ProfilePath("default-default");
    ASSERT_FALSE(profile.empty());
    const std::vector<fs::path> dumps = Minidumps(profile + "/minidumps");
    if (!c.mReported) {
      EXPECT_TRUE(dumps.empty());
      // RunProgram returns 128 plus the signal's number, so this means that the process died by a
      // signal. With reporting on, the handler ends it with exit code 1 instead.
      EXPECT_GE(outcome.mExitCode, 128) << "a plain stop ends by its signal";
      continue;
    }
    EXPECT_EQ(outcome.mExitCode, 1) << outcome.mErr;
    ASSERT_EQ(dumps.size(), 1u);
    // These four bytes are the signature at the start of the minidump format.
    EXPECT_EQ(ReadFile(dumps[0].string()).substr(0, 4), "MDMP");
    fs::path extraPath = dumps[0];
    // The annotations lie beside the dump under the same name with another extension.
    extraPath.replace_extension(".extra");
    const std::string extra = ReadFile(extraPath.string());
    for (auto [name, value] : {std::pair{"StartupCrash", "1"},
                               {"ProductName", "Quillfin"},
                               {"Vendor", "Halvane"},
                               {"HeadlessMode", "1"},
                               {"ServerURL", "https://reports.example/submit"}}) {
      EXPECT_NE(extra.find(ExtraMember(name, value)), std::string::npos) << name << ": " << extra;
    }
    // A first start did not follow an unfinished one.
    EXPECT_NE(extra.find(ExtraMember("LastStartupWasCrash", "0")), std::string::npos) << extra;
    EXPECT_NE(extra.find("BQ_ERROR_OMNIJAR_OR_DIR_MISSING"), std::string::npos) << extra;
    // The stop left the start unfinished, and the next run with crash reporting says so.
    fs::remove_all(profile + "/minidumps");
    // The same environment again, now with the first run's unfinished start on disk, so
    // LastStartupWasCrash has to change from 0 to 1.
    const Outcome again = Headless({}, environment);
    EXPECT_EQ(again.mExitCode, 1) << again.mErr;
    const std::vector<fs::path> next = Minidumps(profile + "/minidumps");
    ASSERT_EQ(next.size(), 1u);
    fs::path nextExtra = next[0];
    nextExtra.replace_extension(".extra");
    EXPECT_NE(ReadFile(nextExtra.string()).find(ExtraMember("LastStartupWasCrash", "1")),
              std::string::npos);
    // The rows share one profile. The following ones expect no dumps, so those of this row have to
    // go.
    fs::remove_all(profile + "/minidumps");
  }
}

TEST_F(StartupTest, AHeadlessRunProcessesModuleLoadsAndWritesTheLauncherRecords) {
  // The hive is the default one of the layer, inside the private home.
  const std::vector<std::string> environment = {"HLV_LOG=DllServices:4", "VORNIX_WIN_REGISTRY="};
  const Outcome outcome = Headless({}, environment);
  ASSERT_EQ(outcome.mExitCode, 0) << outcome.mErr;
  const size_t started = outcome.mErr.find("module-load processing started");
  ASSERT_NE(started, std::string::npos) << outcome.mErr;
  // The search begins at the start message, so a stop that was logged before it would not count.
  EXPECT_NE(outcome.mErr.find("module-load processing stopped", started), std::string::npos)
      << outcome.mErr;

  // Both records are keyed by the program's path and follow the profile's preferences: first
  // the defaults (health-report upload off, the prefetch experiment's 0), then the user's.
  struct Records {
    std::map<std::u16string, DWORD> mLauncher, mPrefetch;
  };
  auto read = [this] {
    // This process reads the hive file that the launcher wrote, so the path is set just around the
    // two reads. The braced list is evaluated completely before the path is changed again. The
    // launcher must have ended before this is called.
    winpal::SetRegistryFilePath(Path("home") + "/.config/vornix/registry.dat");
    Records records{DwordValues(u"SOFTWARE\\Orlest\\Orlest\\Launcher"),
                    DwordValues(u"SOFTWARE\\Orlest\\Orlest\\DllPrefetchExperiment")};
    winpal::SetRegistryFilePath(std::string());
    return records;
  };
  const Records defaults = read();
  ASSERT_EQ(defaults.mLauncher.size(), 1u);
  // The program's path as the launcher writes it isn't known here, so it is taken from the single
  // value's name.
  const std::u16string telemetryName = defaults.mLauncher.begin()->first;
  const std::u16string suffix = u"|Telemetry";
  ASSERT_GT(telemetryName.size(), suffix.size());
  EXPECT_EQ(telemetryName.substr(telemetryName.size() - suffix.size()), suffix);
  EXPECT_EQ(defaults.mLauncher.begin()->second, 0u);
  // Cuts the ten characters of "|Telemetry", which leaves the path that the other key uses as a
  // value name without any suffix. The size check above makes sure that something remains.
  const std::u16string program = telemetryName.substr(0, telemetryName.size() - suffix.size());
  ASSERT_EQ(defaults.mPrefetch.count(program), 1u);
  EXPECT_EQ(defaults.mPrefetch.at(program), 0u);

  // Possible only after the first run, which created the profile. Both preferences are set away
  // from their defaults, so each record has to change from 0 to 1.
  WriteFile(ProfilePath("default-default") + "/prefs.js",
            "user_pref(\"datareporting.healthreport.uploadEnabled\", true);\n"
            "user_pref(\"startup.experiments.alteredDllPrefetch\", 1);\n");
  ASSERT_EQ(Headless({}, environment).mExitCode, 0);
  const Records chosen = read();
  ASSERT_EQ(chosen.mLauncher.count(telemetryName), 1u);
  EXPECT_EQ(chosen.mLauncher.at(telemetryName), 1u);
  ASSERT_EQ(chosen.mPrefetch.count(program), 1u);
  EXPECT_EQ(chosen.mPrefetch.at(program), 1u);
}

// A crash once the run phase is in its main loop: the report tells that start-up had finished
// and carries the run phase's records.
TEST_F(StartupTest, ACrashInTheMainLoopIsReportedAfterStartUp) {
  std::vector<std::string> argStorage = {Path("orlest"), "--backgroundtask",
                                         "not_ephemeral_profile", "--test-sleep", "600000"};
  std::vector<char*> argv;
  for (std::string& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The log setting makes the task announce itself on standard error, which the read loop below
  // waits for.
  std::vector<std::string> envStorage = {"HOME=" + Path("home"), "HLV_MAYDAY=1",
                                         "HLV_MAYDAY_NO_REPORT=1", "HLV_LOG=BackgroundTasks:4"};
  for (char** entry = environ; *entry; ++entry) {
    if (strncmp(*entry, "HLV_", 4) != 0 && strncmp(*entry, "VRE_", 4) != 0 &&
        strncmp(*entry, "XDG_", 4) != 0 && strncmp(*entry, "HOME=", 5) != 0) {
      envStorage.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t task;
  ASSERT_EQ(posix_spawn(&task, argStorage[0].c_str(), &actions, nullptr, argv.data(),
                        envp.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the test would hold a write end itself and the reads below would never see the
  // end of the stream.
  close(err[1]);

  // The task is announced once the run phase has done its records; the read blocks until then
  // (or until the process ends, which fails the test).
  std::string errors;
  bool running = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(err[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errors.append(buffer, size_t(n));
    // The search runs over all the text collected so far, because a read may end in the middle of
    // the announcement.
    if (errors.find("Running background task: not_ephemeral_profile") != std::string::npos) {
      running = true;
      break;
    }
  }
  if (running) {
    // Sent from outside, the signal reaches the process wherever it is in its main loop, and the
    // crash handler treats it like a fault of its own.
    EXPECT_EQ(kill(task, SIGSEGV), 0);
  } else {
    (void)kill(task, SIGKILL);  // it ended already, or it must not outlive the test
  }
  // Reads on to the end of the stream. A task that writes while it crashes could otherwise block
  // on a full pipe, and the text is shown when a check fails.
  for (;;) {
    const ssize_t n = read(err[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errors.append(buffer, size_t(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(task, &status, 0) < 0 && errno == EINTR) {
  }
  // Placed after the wait on purpose: an ASSERT leaves the function at once, and earlier it would
  // have left a child that was not reaped.
  ASSERT_TRUE(running) << errors;
  // The handler finishes the process with exit code 1, as it does for a reported stop during
  // start-up, so the signal itself is not visible in the status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << errors;

  std::vector<fs::path> dumps;
  const std::string root = Config() + "/Background Tasks Profiles";
  // The task's profile folder has a name that is not known here, so the dumps of all of them are
  // collected, and exactly one is expected.
  for (const auto& entry : fs::directory_iterator(root)) {
    for (const fs::path& dump : Minidumps(entry.path().string() + "/minidumps")) {
      dumps.push_back(dump);
    }
  }
  ASSERT_EQ(dumps.size(), 1u) << errors;
  fs::path extraPath = dumps[0];
  extraPath.replace_extension(".extra");
  const std::string extra = ReadFile(extraPath.string());
  // StartupCrash is 0 here and 1 in the test without the archive: that is how a report tells a
  // crash after start-up from one during it.
  for (auto [name, value] : {std::pair{"StartupCrash", "0"},
                             {"BackgroundTaskName", "not_ephemeral_profile"},
                             {"BackgroundTaskMode", "1"},
                             {"HeadlessMode", "1"},
                             {"SafeMode", "0"},
                             {"ContentSandboxCapable", "1"},
                             {"ProductName", "Quillfin"}}) {
    EXPECT_NE(extra.find(ExtraMember(name, value)), std::string::npos) << name << ": " << extra;
  }
  // Only the presence of the key is checked, because its value depends on the build.
  EXPECT_NE(extra.find("\"ReleaseChannel\":"), std::string::npos) << extra;
}
