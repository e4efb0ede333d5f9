// The constructors that the static registry names for components whose objects live elsewhere:
// the component manager itself, the process-wide observer and console services, and the
// containers family's mutable array.
#ifndef KELCOM_COMPONENTS_REGISTRYGETTERS_H_
#define KELCOM_COMPONENTS_REGISTRYGETTERS_H_

#include "kelcom/containers/bqISupports.h"

namespace halvane::components::detail {

// Asks the process's component manager for aIID; BQ_ERROR_FAILURE when there is none.
bqresult CreateComponentManagerForRegistry(const bqIID& aIID, void** aResult);
// The process's services with a new reference, or null.
bqISupports* GetObserverServiceForRegistry();
bqISupports* GetConsoleServiceForRegistry();
// A new, empty mutable array asked for aIID.
bqresult CreateMutableArrayForRegistry(const bqIID& aIID, void** aResult);

}  // namespace halvane::components::detail

#endif  // KELCOM_COMPONENTS_REGISTRYGETTERS_H_
