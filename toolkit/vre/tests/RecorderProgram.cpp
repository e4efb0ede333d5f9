// A stand-in for the programs the start-up code starts (the updater, a relaunched browser): it
// writes what it was given to the file named by VRE_RECORD_FILE, one "key=value" line each, and
// exits with the code in VRE_RECORD_EXIT (0 when unset). The file appears whole (written beside
// it and renamed), so a test that sees it sees everything.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const char* target = getenv("VRE_RECORD_FILE");
  if (!target) return 90;
  std::string text = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  char cwd[4096];
  text += std::string("cwd=") + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
  text += std::string("newsession=") + (getsid(0) != getsid(getppid()) ? "1" : "0") + "\n";
  for (const char* name : {"HLV_SAFE_MODE_RESTART", "HLV_LAUNCHED_CHILD", "HLV_LAUNCHER_PROCESS"}) {
    const char* value = getenv(name);
    text += std::string(name) + "=" + (value ? value : "(unset)") + "\n";
  }
  const std::string partial = std::string(target) + ".part";
  FILE* out = fopen(partial.c_str(), "wb");
  if (!out) return 91;
  fwrite(text.data(), 1, text.size(), out);
  if (fclose(out) != 0 || rename(partial.c_str(), target) != 0) return 92;
  const char* code = getenv("VRE_RECORD_EXIT");
  return code ? atoi(code) : 0;
}
