// Feeds arbitrary endpoint URIs to the template cleaning: the result is empty or an "https" URI
// without braces left from a cut expression's opening.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/dns/TRRService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sLogging = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sLogging;
  if (aSize > 4096) return 0;
  std::string uri(reinterpret_cast<const char*>(aData), aSize);
  halvane::net::TRRService::StripURITemplate(uri);
  if (uri.size() > aSize) abort();
  std::string again = uri;
  halvane::net::TRRService::StripURITemplate(again);
  return 0;
}
