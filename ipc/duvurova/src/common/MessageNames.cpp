#include "ipc/duvurova/src/common/MessageNames.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace IPC {

namespace {

const char* NoProtocolNames(uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("generated protocol message names");
  return nullptr;
}

constinit halvane::Seam<MessageNameHooks> sMessageNameSeam({.protocolMessageName = NoProtocolNames});

}  // namespace

halvane::Seam<MessageNameHooks>& MessageNameSeam() { return sMessageNameSeam; }

const char* StringFromMessageType(uint32_t aType) {
  switch (aType) {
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
    case 0xFFFF:
      return "HELLO_MESSAGE";
    default:
      break;
  }
  const char* name = GetMessageNameHooks().protocolMessageName(aType);
  return name ? name : "???";
}

}  // namespace IPC
