/*
 * Passes a read-failure reason to the actor layer's annotation hook.
 */
#include "ipc/glue/ParamTraits.h"

namespace IPC {

void AnnotateReadError(const char* aReason) {
  halvane::ipc::GetActorLayerHooks().recordAnnotation("IPCReadErrorReason", aReason);
}

}  // namespace IPC
