// The defaults of the layer's neighbours: each says that its neighbour is missing.
#include "hal/HalNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace hal {
namespace {

// Provides the fallback hook table that HalNeighbourSeam() hands out while nothing overrides it.
// Each fallback notes the absent neighbour, and those with a result then return a fixed answer
// that needs no neighbour. A null tab actor, for example, makes PrepareVibration in the sandbox
// code return false, so no vibration message is sent.
uint64_t NoWindowId(bqISupports*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the DOM window");
  return 0xFFFFFFFFFFFFFFFFull;
}

bool NoVisibleWindow(bqISupports*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the DOM window");
  return false;
}

halvane::ipc::IProtocol* NoBrowserActor(bqISupports*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the tab actor");
  return nullptr;
}

halvane::hal_sandbox::PHalChild* NoContentChild() {
  HLV_NOTE_MISSING_NEIGHBOUR("the content protocol");
  return nullptr;
}

uint32_t NoScreen() {
  HLV_NOTE_MISSING_NEIGHBOUR("the screen manager");
  return 1;  // portrait-primary
}

void NoPowerMetrics() { HLV_NOTE_MISSING_NEIGHBOUR("the power metrics"); }

// constinit has the compiler reject any dynamic initialization here, so the hooks are ready even
// for code that runs during static initialization.
constinit halvane::Seam<HalNeighbourHooks> sHalNeighbourSeam({
    .windowId = NoWindowId,
    .windowIsVisible = NoVisibleWindow,
    .browserActorFor = NoBrowserActor,
    .constructHalChild = NoContentChild,
    .primaryScreenOrientationType = NoScreen,
    .recordPowerMetrics = NoPowerMetrics,
});

}  // namespace

halvane::Seam<HalNeighbourHooks>& HalNeighbourSeam() { return sHalNeighbourSeam; }

}  // namespace hal
