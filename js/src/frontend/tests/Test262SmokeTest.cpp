// The conformance suite's language tests through the parser: every test
// that expects no early error must parse, in each strictness its front matter allows; every
// sampled test that expects a parse-phase SyntaxError must fail to parse. Tests of grammar the
// parser does not read yet (modules) are left out. In compile mode every test that
// parses is also emitted: it compiles, and every script it compiles to passes the stack checker
// and the resume-offset and try-note checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/tests/BytecodeCheck.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"

namespace js::frontend {
namespace {

namespace fs = std::filesystem;

// Tells only whether the parser returned a tree; the reason for a failure is dropped with the
// context. The context is declared first because the atom table, arena and parser all point to it
// and must be destroyed before it.
bool ParsesOk(const std::string& aSource, bool aStrict) {
  CompilationContext cx;
  ParserAtomTable atoms(&cx);
  NodeArena arena(&cx);
  ParserOptions options;
  options.strict = aStrict;
  char here = 0;
  // Allows about a megabyte below this frame, on a stack that grows downwards, so that deeply
  // nested tests meet the limit before the real stack runs out.
  cx.SetStackLimit(uintptr_t(&here) - 1024 * 1024);
  Parser<unsigned char> parser(&cx, &atoms, &arena, options,
                               reinterpret_cast<const unsigned char*>(aSource.data()),
                               aSource.size());
  return parser.ParseScript() != nullptr;
}

// Empty when the test compiles and its scripts check out.
std::string CompileProblem(const std::string& aSource, bool aStrict) {
  CompilationContext cx;
  char here = 0;
  cx.SetStackLimit(uintptr_t(&here) - 1024 * 1024);
  ParserAtomTable atoms(&cx);
  GrowableCompilationStencil stencil(&cx);
  EmitOptions options;
  options.strict = aStrict;
  // Starts again from the source text with its own context and atoms; nothing is carried over from
  // ParsesOk.
  bool ok = CompileScriptToStencil(&cx, &atoms,
                                   reinterpret_cast<const unsigned char*>(aSource.data()),
                                   aSource.size(), options, &stencil);
  if (!ok) {
    // A failure may come without a record or without a message, so both are tested before use.
    const CompileErrorRecord* e = cx.Error();
    return std::string("failed: ") + (e && e->message ? e->message : "no message");
  }
  // The script's index also selects its shared data. The first problem found ends the check, and
  // the index in the message tells which script it was.
  for (size_t i = 0; i < stencil.scripts.Length(); ++i) {
    const ImmutableScriptData& data = *stencil.sharedData.Get(uint32_t(i))->data;
    std::string problem = testing::CheckScript(data);
    if (!problem.empty()) return "script " + std::to_string(i) + ": " + problem;
  }
  return "";
}

// Decides from the path first and then from the text. Directory names carry a slash on both sides
// to match whole components; the Unicode entries have no closing slash because they match the
// beginnings of file names.
bool LeftOut(const std::string& aPath, const std::string& aText) {
  static const char* const kDirectories[] = {"/module-code/", "/import/", "/export/",
                                             "/eval-code/", "/decorators/", "/using/", "/await-using/",
                                             "/source-phase-imports/",
                                             // Regular-expression bodies are checked by the
                                             // regular-expression compiler, not yet linked here.
                                             "/literals/regexp/",
                                             // Identifier tables of a newer Unicode version.
                                             "/identifiers/part-unicode-15", "/identifiers/start-unicode-15",
                                             "/identifiers/part-unicode-16", "/identifiers/start-unicode-16",
                                             "/identifiers/part-unicode-17", "/identifiers/start-unicode-17"};
  for (const char* d : kDirectories) {
    if (aPath.find(d) != std::string::npos) return true;
  }
  // Whole-word import and export anywhere in the test, and the module goal.
  for (const char* word : {"import", "export"}) {
    size_t at = 0;
    while ((at = aText.find(word, at)) != std::string::npos) {
      size_t end = at + strlen(word);
      // A word counts only when no letter, digit, underscore or dollar sign touches it:
      // "important" is passed over, while "import(" matches. The search covers comments and front
      // matter too, so a mention there also leaves the test out.
      bool before = at == 0 || !(isalnum((unsigned char)aText[at - 1]) || aText[at - 1] == '_' ||
                                 aText[at - 1] == '$');
      bool after = end >= aText.size() || !(isalnum((unsigned char)aText[end]) ||
                                            aText[end] == '_' || aText[end] == '$');
      if (before && after) return true;
      at = end;
    }
  }
  // The last comparison wants "module" after the first "flags:" and before the end of the front
  // matter, as in "flags: [module]". If the word does not follow "flags:", find gives npos, which
  // is less than no position, and the test stays in.
  return aText.find("module") != std::string::npos &&
         aText.find("flags:") != std::string::npos &&
         aText.find("module", aText.find("flags:")) < aText.find("---*/");
}

TEST(ParserTest262, SampleOfLanguageTests) {
  const fs::path root = fs::path(VORNIX_TEST262_DIR);
  if (std::string(VORNIX_TEST262_DIR).empty() || !fs::exists(root)) {
    GTEST_SKIP() << "the conformance suite is not beside the checkout";
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string p = entry.path().string();
    // The size test comes first because p.size() - 3 would wrap around for a shorter path. Files
    // with _FIXTURE in their names are support files of the suite, not tests of their own.
    if (entry.is_regular_file() && p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0 &&
        p.find("_FIXTURE") == std::string::npos &&
        (p.find("/test/language/") != std::string::npos ||
         p.find("/test/annexB/language/") != std::string::npos)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 1000u);
  size_t tried = 0;
  std::vector<std::string> failures;
  // A step of 1 takes every file; a larger one would sample the sorted list.
  for (size_t i = 0; i < files.size(); i += 1) {
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::string path = files[i].string();
    if (LeftOut(path, text)) continue;
    // The front matter is cut out so that the words looked for below are not found in the test's
    // code. Without both markers it is empty, and the test is expected to parse in both modes.
    size_t fm = text.find("/*---");
    size_t fmEnd = text.find("---*/");
    std::string front = fm != std::string::npos && fmEnd != std::string::npos
                            ? text.substr(fm, fmEnd - fm)
                            : std::string();
    bool negative = front.find("negative:") != std::string::npos;
    bool early = negative && (front.find("phase: parse") != std::string::npos ||
                              front.find("phase: early") != std::string::npos);
    // Tests that expect an error in a later phase, such as at run time, are skipped.
    if (negative && !early) continue;
    if (front.find("features:") != std::string::npos &&
        (front.find("decorators") != std::string::npos ||
         front.find("explicit-resource-management") != std::string::npos ||
         front.find("import") != std::string::npos || front.find("regexp-") != std::string::npos)) {
      continue;
    }
    // Strictness is given to the parser as an option, not as a directive added to the text. Raw
    // tests run as sloppy only, like noStrict ones.
    bool onlyStrict = front.find("onlyStrict") != std::string::npos;
    bool noStrict = front.find("noStrict") != std::string::npos ||
                    front.find("raw") != std::string::npos;
    // Counts files, not runs: a test tried in both modes adds one here but can add two failures.
    ++tried;
    for (bool strict : {false, true}) {
      if ((strict && noStrict) || (!strict && onlyStrict)) continue;
      bool ok = ParsesOk(text, strict);
      // Equality is the failing case: parsed although an early error was due (both true), or
      // failed although none was (both false).
      if (ok == early) {
        failures.push_back(path.substr(path.find("/test/")) + (strict ? " (strict)" : " (sloppy)") +
                           (early ? " parsed" : " failed"));
      }
      // Only a test that should parse and did is emitted, so a parse failure is not listed a
      // second time.
      if (ok && !early) {
        std::string problem = CompileProblem(text, strict);
        if (!problem.empty()) {
          // The file filter guarantees a "/test/" in the path, so find cannot give npos here.
          failures.push_back(path.substr(path.find("/test/")) +
                             (strict ? " (strict) " : " (sloppy) ") + problem);
        }
      }
    }
  }
  // Fails the run if the filters above ever leave out nearly everything.
  EXPECT_GT(tried, 500u);
  std::string list;
  // Failures are gathered into one message, so a single run shows them all.
  for (const std::string& f : failures) list += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << tried << " tests:\n" << list;
}

}  // namespace
}  // namespace js::frontend
