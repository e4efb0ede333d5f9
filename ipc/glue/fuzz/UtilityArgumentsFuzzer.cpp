// The utility process's reading of its start-up arguments ("-sandboxingKind", "-pluginPath",
// "-parentBuildID") from arbitrary argument vectors: the input is NUL-separated arguments after
// the program name. Whatever is read must leave a well-formed vector and a kind of 0 to 4.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ipc/glue/UtilityProcessChild.h"
#include "platform/hlvglue/Assertions.h"

using namespace halvane::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 4096) return 0;
  std::vector<std::string> storage{"orlest"};
  std::string current;
  for (size_t i = 0; i < aSize; ++i) {
    if (aData[i] == 0) {
      storage.push_back(current);
      current.clear();
    } else {
      current.push_back(char(aData[i]));
    }
  }
  storage.push_back(current);
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = int(storage.size());
  for (const char* flag : {"sandboxingKind", "pluginPath", "parentBuildID"}) {
    const int before = argc;
    std::string value;
    bool found = TakeUtilityArgument(&argc, argv.data(), flag, &value);
    HLV_RELEASE_ASSERT(argc >= 1 && argc <= before && argv[argc] == nullptr);
    if (found) {
      uint64_t kind = 99;
      if (ParseSandboxingKind(value, &kind)) HLV_RELEASE_ASSERT(kind <= 4);
    }
  }
  for (int i = 0; i < argc; ++i) HLV_RELEASE_ASSERT(argv[i] != nullptr);
  return 0;
}
