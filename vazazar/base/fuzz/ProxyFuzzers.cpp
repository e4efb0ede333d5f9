// The proxy service's text inputs. fuzz_pac_result: the input is a PAC result string; every
// record of the chain must have a known type and a port of -1 or 0..65535 when it has a host (a
// written port 0 is kept as written). fuzz_no_proxies: a NUL byte splits a no-proxies list from
// a host; the host is asked whether it may use a proxy, which must never crash.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqProtocolProxyService.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

namespace {

using halvane::net::bqProtocolProxyService;
using halvane::net::bqProxyInfo;

bqProtocolProxyService* Service() {
  static bqProtocolProxyService* sService = []() -> bqProtocolProxyService* {
    if (!halvane::net::fuzzing::StartOnce()) return nullptr;
    (void)halvane::bqThreadManager::get().Init();
    if (!Preferences::InitStaticMembers()) return nullptr;
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    (void)halvane::net::bqIOService::GetInstance().forget();  // lives for the process
    RefPtr<bqProtocolProxyService> service = new bqProtocolProxyService();
    return service.forget();
  }();
  return sService;
}

[[maybe_unused]] int FuzzPACResult(const uint8_t* aData, size_t aSize) {
  bqProtocolProxyService* service = Service();
  if (!service || aSize > 4096) return 0;
  bqCString text(reinterpret_cast<const char*>(aData), aSize);
  RefPtr<bqProxyInfo> chain = service->ParsePACResult(text, 0);
  for (bqProxyInfo* record = chain; record; record = record->Next()) {
    if (!record->IsHttp() && !record->IsHttps() && !record->IsSocks() && !record->IsDirect()) {
      abort();
    }
    if (!record->Host().IsEmpty() && record->Port() != -1 &&
        (record->Port() < 0 || record->Port() > 65535)) {
      abort();
    }
  }
  return 0;
}

[[maybe_unused]] int FuzzNoProxies(const uint8_t* aData, size_t aSize) {
  bqProtocolProxyService* service = Service();
  if (!service || aSize > 4096) return 0;
  std::string list, host;
  size_t i = 0;
  for (; i < aSize && aData[i]; ++i) list.push_back(char(aData[i]));
  for (++i; i < aSize; ++i) host.push_back(char(aData[i] ? aData[i] : '_'));
  service->ParseNoProxiesList(bqCString(list.c_str(), list.size()));
  bqCOMPtr<bqIURI> uri;
  std::string spec = "http://" + host + "/";
  if (BQ_SUCCEEDED(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.c_str(), spec.size())))) {
    (void)service->HostAllowsProxy(uri, 80);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
#if defined(VORNIX_FUZZ_NO_PROXIES)
  return FuzzNoProxies(aData, aSize);
#else
  return FuzzPACResult(aData, aSize);
#endif
}
