// The command-line script shell: runs the scripts and expressions named on its command line in
// one global with the shell functions "print" and "quit", prints uncaught exceptions as error
// reports and ends with the shell's exit code.
#ifndef JS_KELBRIDGE_SHELL_SCRIPTSHELL_H_
#define JS_KELBRIDGE_SHELL_SCRIPTSHELL_H_

#include <stdint.h>
#include <stdio.h>

struct ShellData;

namespace kbr {

// Exit codes.
constexpr int32_t kExitUsage = 2;
constexpr int32_t kExitFailed = 3;
constexpr int32_t kExitCannotOpen = 4;

// The usage line printed (after the engine's version line) for a bad option.
extern const char kShellUsage[];

// Runs the shell over the arguments after the program name (the launcher's "kbrshell" option
// is skipped wherever it is), writing to aOut and aErr.
int32_t RunShell(int32_t aArgc, char** aArgv, FILE* aOut, FILE* aErr);

}  // namespace kbr

// The launcher's entry: aArgv[0] is the program.
int32_t RunScriptShell(int32_t aArgc, char** aArgv, char** aEnvp, ShellData* aShellData);

#endif  // JS_KELBRIDGE_SHELL_SCRIPTSHELL_H_
