/*
 * Turns a numeric message type into printable text: a switch answers the types listed here, the
 * seam's hook is asked for others, and a null answer becomes a fixed placeholder string.
 */
#include "ipc/duvurova/src/common/MessageNames.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace IPC {

namespace {

const char* NoProtocolNames(uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("generated protocol message names");
  return nullptr;
}

// constinit guarantees initialization before dynamic initializers run, so a lookup made during
// startup already finds NoProtocolNames in place.
constinit halvane::Seam<MessageNameHooks> sMessageNameSeam({.protocolMessageName = NoProtocolNames});

}  // namespace

halvane::Seam<MessageNameHooks>& MessageNameSeam() { return sMessageNameSeam; }

const char* StringFromMessageType(uint32_t aType) {
  switch (aType) {
    case 0xFFED:
      return "DATA_PIPE_CLOSED_MESSAGE";
    case 0xFFEE:
      return "DATA_PIPE_BYTES_CONSUMED_MESSAGE";
    case 0xFFEF:
      return "ACCEPT_INVITE_MESSAGE";
    case 0xFFF0:
      return "REQUEST_INTRODUCTION_MESSAGE";
    case 0xFFF1:
      return "INTRODUCE_MESSAGE";
    case 0xFFF2:
      return "DEAD_PROXY_MESSAGE";
    case 0xFFF3:
      return "EVENT_MESSAGE";
    case 0xFFF6:
      return "IMPENDING_SHUTDOWN";
    case 0xFFF7:
      return "BUILD_IDS_MATCH_MESSAGE";
    case 0xFFF8:
      return "BUILD_ID_MESSAGE";
    case 0xFFF9:
      return "CHANNEL_OPENED_MESSAGE";
    case 0xFFFA:
      return "SHMEM_DESTROYED_MESSAGE";
    case 0xFFFB:
      return "SHMEM_CREATED_MESSAGE";
    case 0xFFFC:
      return "GOODBYE_MESSAGE";
    case 0xFFFD:
      return "CANCEL_MESSAGE";
    // A value in a gap of the list, such as 0xFFF4, also leaves the switch here and goes to the
    // hook.
    default:
      break;
  }
  const char* name = GetMessageNameHooks().protocolMessageName(aType);
  return name ? name : "<unknown IPC msg name>";
}

}  // namespace IPC
