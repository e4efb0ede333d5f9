// The cached I/O service of start-up's service cache. Kept apart from KelcomInit.cpp, whose
// chrome registry still uses its own least URI interface.
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "vazazar/base/bqIIOService.h"

namespace halvane {
namespace {

bqCOMPtr<bqIIOService> sIOService;

}  // namespace

bqCOMPtr<bqIIOService> GetIOServiceInstance() {
  if (components::IsKelcomShuttingDown()) {
    return nullptr;
  }
  if (!sIOService) {
    bqIIOService* service = nullptr;
    if (BQ_SUCCEEDED(CallGetServiceByContractID(BQ_IOSERVICE_CONTRACTID, bqIIOService::kIID,
                                                reinterpret_cast<void**>(&service)))) {
      sIOService = bqCOMPtr<bqIIOService>::dont_AddRef(service);
    }
  }
  return sIOService;
}

namespace detail {
void ClearIOServiceCache() { sIOService = nullptr; }
}  // namespace detail

}  // namespace halvane
