#include "ipc/testshell/KBRShellEnvironment.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

namespace {

KBRShellEnvironment* NoShellEnvironment() {
  HLV_NOTE_MISSING_NEIGHBOUR("the script engine (shell environment)");
  return nullptr;
}

constinit halvane::Seam<ShellEnvironmentHooks> sShellEnvironmentSeam({
    .create = NoShellEnvironment,
});

}  // namespace

halvane::Seam<ShellEnvironmentHooks>& ShellEnvironmentSeam() { return sShellEnvironmentSeam; }

KBRShellEnvironment* KBRShellEnvironment::Create() { return ShellEnvironmentSeam().Get().create(); }

}  // namespace halvane::ipc
