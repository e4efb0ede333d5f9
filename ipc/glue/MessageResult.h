// The result codes of message handling: every handler of a generated actor answers one, and the
// message channel reports every code other than MsgProcessed to the top-level actor.
#ifndef IPC_GLUE_MESSAGERESULT_H_
#define IPC_GLUE_MESSAGERESULT_H_

#include <stdint.h>

namespace halvane::ipc {

enum MessageResult : int32_t {
  MsgProcessed = 0,        // handled
  MsgDropped = 1,          // could not be delivered (for example, the channel was not connected)
  MsgNotKnown = 2,         // no handler knows the message type or its routing id
  MsgNotAllowed = 3,       // not allowed in the actor's current state
  MsgPayloadError = 4,     // the payload could not be deserialised
  MsgProcessingError = 5,  // deserialised, but the handler reported failure
  MsgValueError = 6,       // an illegal value, or a parameter that could not be read
};

// The code's name ("MsgDropped" ...); null for a value outside 0 to 6, which callers treat as an
// error of the program.
const char* MessageResultName(int32_t aResult);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_MESSAGERESULT_H_
