// Writes each of its arguments but the last on a line of the file (or pipe) the last names.
#include <stdio.h>

int main(int aArgc, char** aArgv) {
  if (aArgc < 2) {
    return 99;
  }
  FILE* out = fopen(aArgv[aArgc - 1], "w");
  if (!out) {
    return 99;
  }
  for (int i = 1; i < aArgc - 1; ++i) {
    fprintf(out, "%s\n", aArgv[i]);
  }
  return fclose(out) == 0 ? 0 : 98;
}
