// What the hardware abstraction layer needs of its neighbours that are not part of the tree yet:
// the DOM window of a vibration request, the tab actor and the content process's PHal actor, the
// primary screen and the process power metrics.
#ifndef HAL_HALNEIGHBOURS_H_
#define HAL_HALNEIGHBOURS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupports.h"

namespace halvane::ipc {
class IProtocol;
}
namespace halvane::hal_sandbox {
class PHalChild;
}

namespace hal {

struct HalNeighbourHooks {
  // The 64-bit window id of an inner window.
  uint64_t (*windowId)(bqISupports* aWindow);
  // Whether the window has a document (made through its docshell when it has none yet) whose
  // visibility state is visible; false without the DOM.
  bool (*windowIsVisible)(bqISupports* aWindow);
  // The tab actor (a PBrowser child) of the window; null without one.
  halvane::ipc::IProtocol* (*browserActorFor)(bqISupports* aWindow);
  // Constructs the content process's PHal child actor through the content protocol and returns
  // it; null when it cannot be made.
  halvane::hal_sandbox::PHalChild* (*constructHalChild)();
  // The primary screen's orientation type: 4 landscape-primary, 1 portrait-primary.
  uint32_t (*primaryScreenOrientationType)();
  // Records the process power metrics.
  void (*recordPowerMetrics)();
};

halvane::Seam<HalNeighbourHooks>& HalNeighbourSeam();
inline const HalNeighbourHooks& GetHalNeighbourHooks() { return HalNeighbourSeam().Get(); }

}  // namespace hal

#endif  // HAL_HALNEIGHBOURS_H_
