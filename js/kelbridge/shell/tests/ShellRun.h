// Runs the script shell in the test's process with its output captured: each run starts and shuts
// down the engine as a process does.
#ifndef JS_KELBRIDGE_SHELL_TESTS_SHELLRUN_H_
#define JS_KELBRIDGE_SHELL_TESTS_SHELLRUN_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "js/kelbridge/shell/ScriptShell.h"
#include "js/src/vm/Initialization.h"

namespace kbr {
namespace test {

inline std::string Drain(FILE* aFile) {
  std::string text;
  rewind(aFile);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, aFile)) > 0) text.append(buffer, n);
  fclose(aFile);
  return text;
}

struct Outcome {
  int32_t code;
  std::string out;
  std::string err;
};

inline Outcome Shell(std::vector<std::string> aArgs) {
  std::vector<char*> argv;
  for (std::string& arg : aArgs) argv.push_back(arg.data());
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  Outcome outcome;
  outcome.code = RunShell(int32_t(argv.size()), argv.data(), out, err);
  js::ResetEngineLifecycleForTesting();
  outcome.out = Drain(out);
  outcome.err = Drain(err);
  return outcome;
}

inline Outcome RunScript(const std::string& aScript) { return Shell({"-e", aScript}); }

}  // namespace test
}  // namespace kbr

#endif  // JS_KELBRIDGE_SHELL_TESTS_SHELLRUN_H_
