// The child of the enforcement tests, started through SandboxBroker::LaunchApp:
//
//   SandboxTestChild MODE STARTUP_FILE ALLOWED_FILE FORBIDDEN_FILE
//
// It takes the inherited policy (the initial stage), reads its start-up file, starts the sandbox
// (the lockdown stage) and then checks what the policy leaves it. MODE "content" expects no
// sockets, "socket" expects them. Exit code 0 when everything held, else the number of the first
// check that did not (see kChecks in the test); it ends with _exit so that nothing of the
// process's teardown runs under the sandbox.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/duvurova/sandbox.h"
#include "security/sandbox/win/src/SandboxLevels.h"

namespace {

bool CanRead(const char* aPath) {
  int fd = open(aPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  bool ok = read(fd, &byte, 1) == 1;
  close(fd);
  return ok;
}

int Run(int argc, char** argv) {
  if (argc != 5) return 1;
  const bool socketProcess = strcmp(argv[1], "socket") == 0;
  sandbox::ResultCode result = sandbox::SBOX_ALL_OK;
  sandbox::TargetServices* services = sandbox::SandboxFactory::GetTargetServices(&result);
  if (!services) return result == sandbox::SBOX_ALL_OK ? 2 : 3;
  halvane::SandboxTarget::Instance()->SetTargetServices(services);

  if (!CanRead(argv[2])) return 10;
  bool callbackRan = false;
  halvane::SandboxTarget::Instance()->RegisterSandboxStartCallback([&] { callbackRan = true; });
  halvane::SandboxTarget::Instance()->StartSandbox();
  if (!callbackRan) return 11;

  if (!CanRead(argv[3])) return 12;
  errno = 0;
  int forbidden = open(argv[4], O_RDONLY | O_CLOEXEC);
  if (forbidden >= 0 || errno != EACCES) return 13;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) close(sock);
  if ((sock >= 0) != socketProcess) return 14;
  pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) {
    waitpid(child, nullptr, 0);
    return 15;
  }
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  execv("/bin/true", args);
  if (ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) == 0) return 17;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { _exit(Run(argc, argv)); }
