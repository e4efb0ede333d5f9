// The networking actors that manage DNS requests between processes: the content process's
// networking child actor, the socket process's child actor and the parent's socket-process
// actor, whose constructor messages carry a request to the resolving process.
#ifndef VAZAZAR_IPC_DNSREQUESTMANAGERHOOKS_H_
#define VAZAZAR_IPC_DNSREQUESTMANAGERHOOKS_H_

#include "kelcom/base/Seam.h"

namespace halvane::net {

class DNSRequestChildActor;
class DNSRequestParentActor;
struct DNSRequestArgs;

struct DNSRequestManagerHooks {
  // Whether this is a content process (which needs the networking child actor to ask at all).
  bool (*isContentProcess)();
  // Whether the content process's networking child actor exists and can send.
  bool (*hasNetworkingChild)();
  // Whether this is the parent process and names are resolved in a socket process.
  bool (*useSocketProcess)();
  // Sends the child-side constructor message (networking child or socket-process child actor)
  // for aActor; false when no manager could take it, and the request then goes nowhere.
  bool (*sendChildConstructor)(DNSRequestChildActor* aActor, const DNSRequestArgs& aArgs);
  // Sends the parent's constructor message to the socket process for aActor, at once when the
  // socket process is ready and otherwise once it is; false when there is no socket process.
  bool (*sendParentConstructor)(DNSRequestParentActor* aActor, const DNSRequestArgs& aArgs);
};

halvane::Seam<DNSRequestManagerHooks>& DNSRequestManagerSeam();
inline const DNSRequestManagerHooks& GetDNSRequestManagerHooks() {
  return DNSRequestManagerSeam().Get();
}

}  // namespace halvane::net

#endif  // VAZAZAR_IPC_DNSREQUESTMANAGERHOOKS_H_
