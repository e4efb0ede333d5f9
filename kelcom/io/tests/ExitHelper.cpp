// Exits with the number given as its first argument; with "echo-args" it writes each further
// argument on a line of the file named by the second and exits 0; with "sleep" it waits a minute.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int aArgc, char** aArgv) {
  if (aArgc >= 3 && strcmp(aArgv[1], "echo-args") == 0) {
    FILE* out = fopen(aArgv[2], "w");
    if (!out) {
      return 99;
    }
    for (int i = 3; i < aArgc; ++i) {
      fprintf(out, "%s\n", aArgv[i]);
    }
    fclose(out);
    return 0;
  }
  if (aArgc >= 2 && strcmp(aArgv[1], "sleep") == 0) {
    sleep(60);
    return 0;
  }
  return aArgc >= 2 ? atoi(aArgv[1]) : 0;
}
