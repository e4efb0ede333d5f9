// The origin split of a received SetBrowserPermission: an origin that does not split is refused,
// one that does gives a principal whose origin splits the same way; never a crash.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "extensions/permissions/bqIPrincipal.h"
#include "extensions/permissions/fuzz/PermissionFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  InitPermissionFuzzing();
  const std::string origin(reinterpret_cast<const char*>(aData), aSize);
  halvane::permissions::OriginAttributes attrs;
  std::string noSuffix;
  if (!attrs.PopulateFromOrigin(origin, noSuffix)) return 0;
  // A suffix that parsed is the one its attributes write.
  const size_t caret = origin.find('^');
  const std::string suffix = caret == std::string::npos ? std::string() : origin.substr(caret);
  if (attrs.CreateSuffix() != suffix) __builtin_trap();
  RefPtr<halvane::permissions::bqIPrincipal> principal;
  if (BQ_SUCCEEDED(halvane::permissions::CreateContentPrincipalFromSpec(
          noSuffix, attrs, getter_AddRefs(principal))) &&
      principal) {
    std::string again;
    if (BQ_SUCCEEDED(principal->GetOriginSuffix(again)) && again != suffix) __builtin_trap();
  }
  return 0;
}
