// Delivery of replies to pending requests: a few entries keyed by the input, then replies with
// arbitrary sequence numbers, types and payloads. Input: [entry count][entries of (sequence
// number selector, type selector, resolve result selector)] then records of [sequence number
// selector][type selector][payload length][payload]. Every entry's callbacks run at most once,
// at most one entry goes per delivery, and the process never stops.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "ipc/glue/PendingReplies.h"
#include "platform/hlvglue/Assertions.h"

namespace ipc = halvane::ipc;

namespace {

void IgnoreAnnotation(const char*, const char*) {}

constexpr uint32_t kTypes[] = {0x7FF10031, 0x7FF10032, 0x7FF20031};

struct Calls {
  int mResolves = 0;
  int mRejects = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 4096) return 0;
  ipc::ActorLayerHooks hooks = ipc::GetActorLayerHooks();
  hooks.recordAnnotation = IgnoreAnnotation;
  halvane::AutoSeamOverride guard(ipc::ActorLayerSeam(), hooks);

  size_t at = 0;
  const size_t count = aData[at++] % 8;
  std::vector<Calls> calls;
  calls.reserve(count);  // the callbacks point into it
  ipc::PendingReplies replies;
  for (size_t i = 0; i < count && at + 3 <= aSize; ++i, at += 3) {
    const int64_t seqno = int64_t(aData[at] % 4) - 1;
    const uint32_t type = kTypes[aData[at + 1] % 3];
    const int32_t result = aData[at + 2] % 7;
    Calls* mine = &calls.emplace_back();
    replies.Add(
        seqno, type,
        [mine, result](IPC::MessageReader* aReader) {
          ++mine->mResolves;
          uint32_t value;
          // A failed read of the values is the resolver's failure.
          return aReader->ReadUInt32(&value) ? result : int32_t(ipc::MsgValueError);
        },
        [mine](ipc::ResponseRejectReason aReason) {
          HLV_RELEASE_ASSERT(uint32_t(aReason) < ipc::kResponseRejectReasonLimit);
          ++mine->mRejects;
        });
  }

  while (at + 3 <= aSize) {
    const int64_t seqno = int64_t(aData[at] % 4) - 1;
    const uint32_t type = kTypes[aData[at + 1] % 3];
    const size_t length = std::min<size_t>(aData[at + 2], aSize - at - 3);
    at += 3;
    IPC::Message reply(1, type, 0, 1);
    reply.set_seqno(seqno);
    reply.WriteBytes(aData + at, uint32_t(length));
    at += length;
    const size_t before = replies.Count();
    const int32_t result = replies.Deliver(nullptr, reply);
    HLV_RELEASE_ASSERT(result >= ipc::MsgProcessed && result <= ipc::MsgValueError);
    const size_t after = replies.Count();
    HLV_RELEASE_ASSERT(after == before || after + 1 == before);
    // Only an unmatched reply leaves the list as it was, and it answers MsgProcessingError.
    HLV_RELEASE_ASSERT(after + 1 == before || result == ipc::MsgProcessingError);
  }
  replies.RejectAll(ipc::ResponseRejectReason::ActorDestroyed);
  HLV_RELEASE_ASSERT(replies.Count() == 0);
  for (const Calls& entry : calls) {
    HLV_RELEASE_ASSERT(entry.mResolves <= 1 && entry.mRejects <= 1);
    HLV_RELEASE_ASSERT(entry.mResolves + entry.mRejects >= 1);
  }
  return 0;
}
