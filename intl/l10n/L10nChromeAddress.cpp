// "chrome://" addresses of localization files, through the chrome registry. Kept apart from the
// "resource" side: the chrome registry has its own URI type.
#include <string>

#include "kelcom/chrome/ChromeRegistry.h"

namespace halvane::l10n::detail {

bool ResolveChromeAddress(const std::string& aAddress, std::string& aOut) {
  halvane::chrome::ChromeRegistryChrome* registry =
      halvane::chrome::ChromeRegistryChrome::Existing();
  if (!registry) {
    return false;
  }
  bqCString spec;
  spec.AssignChars(aAddress.data(), aAddress.size());
  bqCOMPtr<bqIURI> uri;
  bqCOMPtr<bqIURI> resolved;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec)) ||
      BQ_FAILED(registry->ConvertChromeURL(uri, getter_AddRefs(resolved))) || !resolved) {
    return false;
  }
  bqCString out;
  if (BQ_FAILED(resolved->GetSpec(out))) {
    return false;
  }
  aOut.assign(out.BeginReading(), out.Length());
  return true;
}

}  // namespace halvane::l10n::detail
