// The "ProxyServer" and "ProxyBypass" lists over arbitrary text: the first line is the host and
// the scheme, the rest the list.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "toolkit/system-proxy/ProxyRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  size_t newline = text.find('\n');
  std::string_view host = text.substr(0, newline);
  std::string_view list = newline == std::string_view::npos ? text : text.substr(newline + 1);
  using namespace halvane::toolkit::system;
  (void)ProxyFromServerList(list, host);
  (void)IsBypassedByList(list, host);
  (void)MatchesBypassEntry(host, list);
  return 0;
}
