// What the generated actor classes build on beside the actor base: the parameter traits, the
// pending-reply list and the resolver their handlers answer through. A resolver is a copyable
// callable sharing one reply holder; the first call of any copy sends the reply, and when the last
// copy dies unanswered the holder rejects the request itself. Actor thread only.
#ifndef IPC_GLUE_GENERATEDACTORSUPPORT_H_
#define IPC_GLUE_GENERATEDACTORSUPPORT_H_

#include <tuple>
#include <utility>

#include "ipc/glue/ParamTraits.h"
#include "ipc/glue/PendingReplies.h"
#include "ipc/glue/ProfilerLabel.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::ipc {

template <class... R>
class ReplyResolver {
 public:
  explicit ReplyResolver(RefPtr<RoruriResolverInner> aInner) : mInner(std::move(aInner)) {}

  // Writes the reply values in declaration order and sends the reply.
  void operator()(R... aValues) const {
    if (!mInner) return;
    mInner->ResolveOrReject(
        true, [values = std::make_tuple(std::move(aValues)...)](IPC::MessageWriter* aWriter,
                                                                IProtocol*) mutable {
          std::apply([&](auto&... aValue) { (IPC::WriteParam(aWriter, std::move(aValue)), ...); },
                     values);
        });
  }

 private:
  RefPtr<RoruriResolverInner> mInner;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_GENERATEDACTORSUPPORT_H_
