// The second program of the remote-instance tests. Modes:
//   startup <program>   reports "waiting", takes the start-up lock (5 s), reports "locked" or
//                       "refused", and keeps it until its standard input ends.
//   send <program> <profile> <args...>
//                       sends the arguments to the running instance and reports the result
//                       code in hexadecimal.
//   hung <program> <profile>
//                       starts the command-line server, reports "ready" and never looks at its
//                       messages.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kelcom/io/bqIFile.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/vre/WinRemoteServer.h"

namespace {

void Report(const char* aText) {
  printf("%s\n", aText);
  fflush(stdout);
}

void WaitForEndOfInput() {
  char buffer[64];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
}

}  // namespace

int main(int aArgc, char** aArgv) {
  if (aArgc < 3) {
    return 2;
  }
  const std::string mode = aArgv[1];
  if (mode == "startup") {
    RefPtr<halvane::RemoteInstanceService> service = new halvane::RemoteInstanceService();
    service->SetProgramName(bqCString(aArgv[2]));
    Report("waiting");
    RefPtr<halvane::StartupLock> lock = service->LockStartup();
    Report(lock ? "locked" : "refused");
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "send" && aArgc >= 4) {
    RefPtr<halvane::RemoteInstanceService> service = new halvane::RemoteInstanceService();
    service->SetProgramName(bqCString(aArgv[2]));
    bqTArray<bqCString> args;
    for (int i = 4; i < aArgc; ++i) {
      args.AppendElement(bqCString(aArgv[i]));
    }
    const bqresult rv = service->SendCommandLine(bqCString(aArgv[3]), args, true);
    printf("%08x\n", unsigned(rv));
    fflush(stdout);
    return 0;
  }
  if (mode == "hung" && aArgc >= 4) {
    halvane::RemoteCommandServer server;
    if (BQ_FAILED(server.Startup(bqCString(aArgv[2]), bqCString(aArgv[3])))) {
      return 4;
    }
    Report("ready");
    WaitForEndOfInput();
    return 0;
  }
  return 2;
}
