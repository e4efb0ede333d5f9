// The name of a message type, for logs and profiler markers. The control types of the node
// protocol and the channel's hello are known here; the generated protocols' names come through
// MessageNameHooks once their table exists (until then such a type is "???").
#ifndef IPC_DUVUROVA_SRC_COMMON_MESSAGENAMES_H_
#define IPC_DUVUROVA_SRC_COMMON_MESSAGENAMES_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"

namespace IPC {

struct MessageNameHooks {
  // The generated protocols' name of a type, or null when the table has none.
  const char* (*protocolMessageName)(uint32_t aType);
};
halvane::Seam<MessageNameHooks>& MessageNameSeam();
inline const MessageNameHooks& GetMessageNameHooks() { return MessageNameSeam().Get(); }

// Never null.
const char* StringFromMessageType(uint32_t aType);

}  // namespace IPC

#endif  // IPC_DUVUROVA_SRC_COMMON_MESSAGENAMES_H_
