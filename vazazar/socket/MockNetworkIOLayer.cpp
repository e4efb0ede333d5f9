#include "vazazar/socket/MockNetworkIOLayer.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {

namespace {

KTDescIdentity sIdentity = KT_INVALID_IO_LAYER;

void InitLayer() {
  static const bool sDone = [] {
    sIdentity = KT_GetUniqueIdentity("MockNetwork Layer");
    return true;
  }();
  (void)sDone;
}

}  // namespace

KTDescIdentity MockNetworkLayerIdentity() {
  InitLayer();
  return sIdentity;
}

bqresult AttachMockNetworkLayer(KTFileDesc* aFd) {
  if (!aFd) return BQ_ERROR_FAILURE;
  InitLayer();
  // The addresses it refuses or holds back are the mock network controller's; without one every
  // operation passes to the layer below.
  HLV_NOTE_MISSING_NEIGHBOUR("the mock network controller (its blocked and paused addresses)");
  KTFileDesc* layer = KT_CreateIOLayerStub(sIdentity, KT_GetDefaultIOMethods());
  if (!layer) return BQ_ERROR_FAILURE;
  if (KT_PushIOLayer(aFd, KT_TOP_IO_LAYER, layer) != KT_SUCCESS) {
    (void)KT_GetDefaultIOMethods()->close(layer);  // a stub without a lower layer: only freed
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

}  // namespace halvane::net
