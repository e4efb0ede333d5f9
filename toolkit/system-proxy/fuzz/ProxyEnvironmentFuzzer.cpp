// The proxy environment rules over arbitrary text: the input is split at NUL bytes into the
// value of a proxy variable, the value of "no_proxy", a scheme and a host.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "toolkit/system-proxy/ProxyRules.h"

// URI parsing on the proxy value logs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < aSize; ++i) {
    if (aData[i] == 0 && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += char(aData[i]);
    }
  }
  parts.resize(4);
  int32_t port = aSize ? int32_t(aData[0]) - 1 : -1;
  using namespace halvane::toolkit::system;
  EnvironmentLookup lookup = [&](const char* aName) -> std::optional<std::string> {
    std::string name(aName);
    if (name == "no_proxy") return parts[1];
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "_proxy") == 0) return parts[0];
    return std::nullopt;
  };
  std::string result;
  (void)ProxyFromEnvironment(lookup, parts[2], parts[3], port, &result);
  (void)NoProxyCovers(parts[1], parts[2], parts[3], port);
  return 0;
}
