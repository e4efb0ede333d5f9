// The second program of the remote-instance tests. Modes:
//   startup <program>   reports "waiting", takes the start-up lock (5 s), reports "locked" or
//                       "refused", and keeps it until its standard input ends.
//   hold <directory>    locks the profile directory, reports "held" (or "refused") and keeps the
//                       lock until its standard input ends.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kelcom/io/bqIFile.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"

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
  if (mode == "hold") {
    bqCOMPtr<bqIFile> dir;
    if (BQ_FAILED(BQ_NewLocalFileFromUTF8(bqCString(aArgv[2]), getter_AddRefs(dir)))) {
      return 3;
    }
    halvane::ProfileDirectoryLock lock;
    Report(BQ_SUCCEEDED(lock.Lock(dir, nullptr)) ? "held" : "refused");
    WaitForEndOfInput();
    return 0;
  }
  return 2;
}
