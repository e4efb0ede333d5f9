/*
 * Supplies the starting answers for the DNS request hooks: the process counts as neither a content
 * process nor one that uses a socket process, and both send hooks note the missing neighbour and
 * return false.
 */
#include "vazazar/ipc/DNSRequestManagerHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {
namespace {

bool NotContent() { return false; }
bool NoNetworkingChild() { return false; }
bool NoSocketProcess() { return false; }
bool NoChildManager(DNSRequestChildActor*, const DNSRequestArgs&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the networking actors that carry DNS requests");
  return false;
}
bool NoSocketProcessManager(DNSRequestParentActor*, const DNSRequestArgs&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the socket-process actor that carries DNS requests");
  return false;
}

// With constinit the seam is initialised at compile time, so code run by other static initialisers
// can already use it, whatever their order.
constinit halvane::Seam<DNSRequestManagerHooks> sDNSRequestManagerSeam({
    .isContentProcess = NotContent,
    .hasNetworkingChild = NoNetworkingChild,
    .useSocketProcess = NoSocketProcess,
    .sendChildConstructor = NoChildManager,
    .sendParentConstructor = NoSocketProcessManager,
});

}  // namespace

halvane::Seam<DNSRequestManagerHooks>& DNSRequestManagerSeam() { return sDNSRequestManagerSeam; }

}  // namespace halvane::net
