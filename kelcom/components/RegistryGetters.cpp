/*
 * Gives the static registry one plain function per component that is owned or built elsewhere. The
 * two service getters return a raw pointer whose reference the caller must release, while the two
 * Create functions answer through QueryInterface, so an unsupported aIID fails there.
 */
#include "kelcom/components/RegistryGetters.h"

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::components::detail {

bqresult CreateComponentManagerForRegistry(const bqIID& aIID, void** aResult) {
  // Tested first because the call below goes through this pointer.
  if (!bqComponentManager::gComponentManager) {
    return BQ_ERROR_FAILURE;
  }
  return bqComponentManager::gComponentManager->QueryInterface(aIID, aResult);
}

bqISupports* GetObserverServiceForRegistry() {
  return services::GetObserverServiceInstance().forget();
}

bqISupports* GetConsoleServiceForRegistry() { return services::GetConsoleService().forget(); }

bqresult CreateMutableArrayForRegistry(const bqIID& aIID, void** aResult) {
  return NewMutableArray(BQ_IsMainThread())->QueryInterface(aIID, aResult);
}

}  // namespace halvane::components::detail
