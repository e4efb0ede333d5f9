// Origin texts through KeyForOriginText and PrincipalFromOrigin: no crash, and the key is a
// function of the text alone.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "extensions/permissions/PermissionKeys.h"
#include "extensions/permissions/fuzz/PermissionFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  InitPermissionFuzzing();
  if (aSize < 1) return 0;
  const bool force = aData[0] & 1;
  const bool site = aData[0] & 2;
  const std::string origin(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  const std::string first = halvane::permissions::KeyForOriginText(origin, force, site);
  if (first != halvane::permissions::KeyForOriginText(origin, force, site)) __builtin_trap();
  RefPtr<halvane::permissions::bqIPrincipal> principal;
  if (BQ_SUCCEEDED(
          halvane::permissions::PrincipalFromOrigin(origin, force, getter_AddRefs(principal))) &&
      principal) {
    std::string key;
    (void)halvane::permissions::KeyTextForPrincipal(principal, force, site, key);  // any result
  }
  return 0;
}
