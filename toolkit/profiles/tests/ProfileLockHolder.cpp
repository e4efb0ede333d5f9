// The holder of the unlocker tests: locks the profile directory named (in its Windows form) by its
// argument, writes "held" (or "refused") to standard output and keeps the lock until its standard
// input ends.
#include <stdio.h>
#include <unistd.h>

#include "kelcom/io/bqIFile.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"

int main(int aArgc, char** aArgv) {
  if (aArgc != 2) {
    return 2;
  }
  bqCOMPtr<bqIFile> dir;
  if (BQ_FAILED(BQ_NewLocalFileFromUTF8(bqCString(aArgv[1]), getter_AddRefs(dir)))) {
    return 3;
  }
  halvane::ProfileDirectoryLock lock;
  printf("%s\n", BQ_SUCCEEDED(lock.Lock(dir, nullptr)) ? "held" : "refused");
  fflush(stdout);
  char buffer[64];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
  return 0;
}
