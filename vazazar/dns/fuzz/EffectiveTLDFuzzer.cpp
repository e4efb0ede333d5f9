// Feeds arbitrary host names to the effective-TLD service's walks: base domains with 0 to 2 extra
// labels, public suffixes, the next sub-domain and the known-suffix test.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/dns/EffectiveTLDService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bqIEffectiveTLDService* sService = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    bqIEffectiveTLDService* service = nullptr;
    (void)halvane::net::EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                                         reinterpret_cast<void**>(&service));
    return service;
  }();
  if (!sService || aSize > 4096) {
    return 0;
  }
  const bqDependentCString host(reinterpret_cast<const char*>(aData), uint32_t(aSize));
  bqCString result;
  for (int32_t extra = 0; extra < 3; ++extra) {
    (void)sService->GetBaseDomainFromHost(host, extra, result);  // any answer will do
  }
  (void)sService->GetPublicSuffixFromHost(host, result);       // any answer will do
  (void)sService->GetKnownPublicSuffixFromHost(host, result);  // any answer will do
  (void)sService->GetNextSubDomain(host, result);              // any answer will do
  bool known = false;
  (void)sService->HasKnownPublicSuffixFromHost(host, &known);  // any answer will do
  return 0;
}
