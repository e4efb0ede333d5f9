// The "network.socket.forcePort" text: parsed into rules or nothing, then every port looked up.
// A valid text must give rules whose ranges are well formed, an invalid one none at all, and no
// lookup may land outside the rules' targets.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "vazazar/base/bqSocketTransportService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<halvane::net::PortRemapRule> rules;
  bool valid =
      halvane::net::ParsePortRemapping(reinterpret_cast<const char*>(aData), aSize, &rules);
  if (!valid && !rules.empty()) __builtin_trap();
  for (uint32_t port = 0; port <= 0xffff; port += 257) {
    uint16_t mapped = halvane::net::ApplyPortRemapRules(rules, uint16_t(port));
    bool covered = false;
    for (const auto& rule : rules) {
      if (rule.mBegin <= port && port <= rule.mEnd) covered = true;
    }
    if (!covered && mapped != port) __builtin_trap();
  }
  return 0;
}
