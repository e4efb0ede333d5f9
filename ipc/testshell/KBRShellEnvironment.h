// The child's shell environment: one private script global with the shell functions "print",
// "load", "quit", "dumpKBR", "dump" and "gc", in which the test shell evaluates the parent's
// commands; "kbrshell.js" of the current directory runs when it is made. Made and used on the
// content process's main thread, owned by the child actor for its whole life. Tests replace it
// through the seam.
#ifndef IPC_TESTSHELL_KBRSHELLENVIRONMENT_H_
#define IPC_TESTSHELL_KBRSHELLENVIRONMENT_H_

#include "kelcom/base/Seam.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ipc {

class KBRShellEnvironment {
 public:
  virtual ~KBRShellEnvironment() = default;

  // Makes and initialises an environment; null on failure.
  static KBRShellEnvironment* Create();

  // Compiles aSource (file name "typein") and runs it. True when it compiled, whatever the run
  // did; aResult (when given) is emptied and then receives the completion value as a string
  // unless that value is undefined.
  virtual bool EvaluateString(const bqAString& aSource, bqString* aResult) = 0;
  // Set by the shell function "quit": later commands are refused.
  virtual bool IsQuitting() const = 0;
};

struct ShellEnvironmentHooks {
  // Makes and initialises an environment; null when it cannot.
  KBRShellEnvironment* (*create)();
};

halvane::Seam<ShellEnvironmentHooks>& ShellEnvironmentSeam();

}  // namespace halvane::ipc

#endif  // IPC_TESTSHELL_KBRSHELLENVIRONMENT_H_
