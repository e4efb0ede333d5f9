/*
 * Checks the cheap cases first, then walks the comma list without copying it; each entry must
 * match "utility:<kind>" whole.
 */
#include "ipc/glue/UtilityProcessSandboxing.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

namespace halvane::ipc {

bool UtilitySandboxWanted(const char* aDisableValue, uint64_t aKind) {
  if (aKind == 4) return false;
  if (!aDisableValue) return true;
  if (strcmp(aDisableValue, "1") == 0) return false;
  const std::string wanted = "utility:" + std::to_string(aKind);
  std::string_view rest(aDisableValue);
  while (true) {
    // Without a comma, npos makes substr take the rest. For kind 1, "utility:0,utility:1" matches
    // on the second pass.
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == wanted) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

bool UtilitySandboxWanted(uint64_t aKind) {
  return UtilitySandboxWanted(getenv("HLV_DISABLE_UTILITY_SANDBOX"), aKind);
}

}  // namespace halvane::ipc
