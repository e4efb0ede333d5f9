// The static registry's way to the add-on start-up service. Kept apart from the service's own
// header, which speaks of the chrome registry's URI object, so the registry's table stays free of
// it.
#ifndef TOOLKIT_ADDONS_ADDONSTARTUPREGISTRY_H_
#define TOOLKIT_ADDONS_ADDONSTARTUPREGISTRY_H_

#include "kelcom/containers/bqISupports.h"

namespace halvane::addons {

// The process's service with a new reference.
bqISupports* GetAddonStartupServiceForRegistry();

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_ADDONSTARTUPREGISTRY_H_
