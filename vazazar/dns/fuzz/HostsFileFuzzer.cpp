// Feeds arbitrary text to the hosts-file parser; every name handed over must be a host name.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "vazazar/dns/HostsFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  halvane::net::ParseHostsText(text, [](const std::vector<std::string>& aNames) {
    if (aNames.empty() || aNames.size() > 101) abort();
    for (const std::string& name : aNames) {
      if (name.empty() || name.find_first_of(" \t\r\n#/:") != std::string::npos) abort();
    }
    return true;
  });
  return 0;
}
