// Stands in for the crash-report client: records its arguments and the crash-reporting part of
// its environment into the file named by MAYDAY_TEST_RECORD, one item a line. The client runs
// on its own after the crashed process is gone, so the record appears whole, by a rename.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = getenv("MAYDAY_TEST_RECORD");
  if (!record) return 2;
  std::string part = std::string(record) + ".part";
  FILE* out = fopen(part.c_str(), "w");
  if (!out) return 3;
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %s\n", argv[i]);
  for (char** env = environ; *env; ++env) {
    if (strncmp(*env, "HLV_MAYDAY_", 11) == 0) fprintf(out, "env %s\n", *env);
  }
  if (fclose(out) != 0) return 4;
  return rename(part.c_str(), record) == 0 ? 0 : 5;
}
