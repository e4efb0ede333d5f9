/*
 * Turns a message handler's result code into its name by indexing a table whose order follows the
 * enum; a negative or too large code gives null.
 */
#include "ipc/glue/MessageResult.h"

namespace halvane::ipc {

const char* MessageResultName(int32_t aResult) {
  static const char* const kNames[] = {"MsgProcessed",    "MsgDropped",         "MsgNotKnown",
                                       "MsgNotAllowed",   "MsgPayloadError",    "MsgProcessingError",
                                       "MsgValueError"};
  if (aResult < 0 || aResult >= int32_t(sizeof(kNames) / sizeof(kNames[0]))) {
    return nullptr;
  }
  return kNames[aResult];
}

}  // namespace halvane::ipc
