// The engine's option matching over arbitrary argument vectors (NUL-separated in the input): the
// presence test and the matcher agree, a removal keeps the vector terminated and shorter by the
// arguments it took, and safe mode is undecided exactly for its value form.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "toolkit/vre/VREMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<std::string> args = {"orlest"};
  std::string current;
  for (size_t i = 0; i < aSize; ++i) {
    if (aData[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(aData[i]));
    }
  }
  args.push_back(current);
  if (args.size() > 64) return 0;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = int(args.size());
  halvane::gEngineArgc = argc;
  halvane::gEngineArgv = argv.data();

  for (const char* name : {"profile", "p", "headless", "safe-mode", "backgroundtask"}) {
    const int present = halvane::CommandLineOptionPresent(name);
    if (present < 0 || present > 2) abort();
    const char* value = nullptr;
    int before = halvane::gEngineArgc;
    const halvane::ArgResult found = halvane::MatchCommandLineOption(
        halvane::gEngineArgc, halvane::gEngineArgv, name, nullptr, halvane::kCheckArgRemove);
    if ((present == 1) != (found == halvane::ArgResult::Found)) abort();
    if (found == halvane::ArgResult::Found && halvane::gEngineArgc != before - 1) abort();
    if (halvane::gEngineArgv[halvane::gEngineArgc] != nullptr) abort();
    before = halvane::gEngineArgc;
    const halvane::ArgResult withValue = halvane::MatchCommandLineOption(
        halvane::gEngineArgc, halvane::gEngineArgv, name, &value, halvane::kCheckArgRemove);
    if (withValue == halvane::ArgResult::Found &&
        (!value || halvane::gEngineArgc < before - 2 || halvane::gEngineArgc > before - 1)) {
      abort();
    }
    if (halvane::gEngineArgv[halvane::gEngineArgc] != nullptr) abort();
  }

  // What is left decides safe mode, the keyboard aside.
  unsetenv("HLV_SAFE_MODE_RESTART");
  const int safeForm = halvane::CommandLineOptionPresent("safe-mode");
  const std::optional<bool> safe = halvane::SafeModeRequested(
      &halvane::gEngineArgc, halvane::gEngineArgv, halvane::kSafeModeIgnoreKeys);
  if (safe.has_value() != (safeForm != 2)) abort();
  halvane::gEngineArgc = 0;
  halvane::gEngineArgv = nullptr;
  return 0;
}
