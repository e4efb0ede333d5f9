// The engine pumps of loop types 3 to 6 live with the engine glue (ipc/glue), which supplies this
// factory; the loop only chooses by type.
#ifndef IPC_DUVUROVA_SRC_BASE_ENGINEPUMPFACTORY_H_
#define IPC_DUVUROVA_SRC_BASE_ENGINEPUMPFACTORY_H_

#include <stdint.h>

#include "ipc/duvurova/src/base/MessagePump.h"

class bqISerialEventTarget;

namespace halvane::ipc {

// A new pump for a kIpcChildLoop, kIpcParentLoop, kIpcNonMainLoop or kIpcNonMainUILoop loop.
base::MessagePump* CreateEngineMessagePump(int32_t aLoopType, bqISerialEventTarget* aEventTarget);

}  // namespace halvane::ipc

#endif  // IPC_DUVUROVA_SRC_BASE_ENGINEPUMPFACTORY_H_
