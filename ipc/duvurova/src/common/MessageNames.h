// The name of a message type, for logs and profiler markers. The channel's control types are known
// here; the generated protocols' names come through MessageNameHooks. A type without a name is
// "<unknown IPC msg name>".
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
