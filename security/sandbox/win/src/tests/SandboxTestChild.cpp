// The child of the enforcement tests, started through SandboxBroker::LaunchApp:
//
//   SandboxTestChild MODE STARTUP_FILE ALLOWED_FILE FORBIDDEN_FILE
//
// It takes the inherited policy (the initial stage), reads its start-up file, starts the sandbox
// (the lockdown stage) and then checks what the policy leaves it. MODE "content" expects no
// sockets, "socket" expects them and no executable anonymous memory. Exit code 0 when everything
// held, else the number of the first check that did not (see kChecks in the test); it ends with
// _exit so that nothing of the process's teardown runs under the sandbox.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
  if (argc == 2 && strcmp(argv[1], "exec-succeeded") == 0) return 16;
  if (argc != 5) return 1;
  const bool socketProcess = strcmp(argv[1], "socket") == 0;
  sandbox::ResultCode result = sandbox::SBOX_ALL_OK;
  sandbox::TargetServices* services = sandbox::SandboxFactory::GetTargetServices(&result);
  if (!services) return result == sandbox::SBOX_ALL_OK ? 2 : 3;
  halvane::SandboxTarget::Instance()->SetTargetServices(services);

  if (!CanRead(argv[2])) return 10;
  // Low integrity from the start: no writing where no any-access rule allows it.
  std::string created = std::string(argv[2]) + ".new";
  errno = 0;
  int written = open(created.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (written >= 0 || errno != EACCES) return 18;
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
  // A successful exec runs this program again, which then reports it.
  char* const args[] = {argv[0], const_cast<char*>("exec-succeeded"), nullptr};
  execv(argv[0], args);
  if (ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) == 0) return 17;
  // The socket process's delayed mitigations guard against dynamic code.
  if (socketProcess) {
    void* code =
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code != MAP_FAILED) return 19;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { _exit(Run(argc, argv)); }
