// Stands in for the crash-report client: records its arguments and the crash-reporting part of
// its environment into the file named by MAYDAY_TEST_RECORD, one item a line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = getenv("MAYDAY_TEST_RECORD");
  if (!record) return 2;
  FILE* out = fopen(record, "w");
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
  for (char** env = environ; *env; ++env) {
    if (strncmp(*env, "HLV_MAYDAY_", 11) == 0) fprintf(out, "env %s\n", *env);
  }
  fclose(out);
  return 0;
}
