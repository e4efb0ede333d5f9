// Replies that arrive later. The sender keeps PendingReplies: a resolve and a reject callback per
// request, keyed by (sequence number, reply type), delivered or rejected at most once, on the
// actor's thread. The receiver answers through a RoruriResolverInner, which may be held on any
// thread: dropped unanswered, it rejects the request itself, from the actor's thread.
//
// Reply payload: resolve flag (bool); then the values, or a 32-bit ResponseRejectReason.
#ifndef IPC_GLUE_PENDINGREPLIES_H_
#define IPC_GLUE_PENDINGREPLIES_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/ProtocolUtils.h"

namespace halvane::ipc {

// A move-only callable.
template <class Signature>
class UniqueCallable;
template <class R, class... Args>
class UniqueCallable<R(Args...)> {
 public:
  UniqueCallable() = default;
  template <class F>
  UniqueCallable(F aFunction)  // NOLINT: implicit from any callable
      : mImpl(std::make_unique<Impl<F>>(std::move(aFunction))) {}
  explicit operator bool() const { return bool(mImpl); }
  R operator()(Args... aArgs) { return mImpl->Call(std::forward<Args>(aArgs)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R Call(Args... aArgs) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F aFunction) : mFunction(std::move(aFunction)) {}
    R Call(Args... aArgs) override { return mFunction(std::forward<Args>(aArgs)...); }
    F mFunction;
  };
  std::unique_ptr<Base> mImpl;
};

using ResolveCallback = UniqueCallable<int32_t(IPC::MessageReader*)>;
using RejectCallback = UniqueCallable<void(ResponseRejectReason)>;

class PendingReplies {
 public:
  // Lands after every entry with an equal key.
  void Add(int64_t aSeqno, uint32_t aReplyType, ResolveCallback aResolve, RejectCallback aReject);
  // MsgProcessed, MsgProcessingError (no entry), MsgValueError (malformed), or resolve's failure.
  int32_t Deliver(IProtocol* aActor, const IPC::Message& aReply);
  // The list is empty while the callbacks run: what they add stays.
  void RejectAll(ResponseRejectReason aReason);
  size_t Count() const { return mEntries.size(); }

 private:
  struct Entry {
    int64_t mSeqno;
    uint32_t mReplyType;
    ResolveCallback mResolve;
    RejectCallback mReject;
  };
  std::vector<Entry> mEntries;
};

// Sends a request that expects a reply: on success the callbacks wait in aReplies, otherwise
// reject runs at once with SendFailed.
bool SendWithReply(IProtocol* aActor, PendingReplies& aReplies,
                   std::unique_ptr<IPC::Message> aRequest, uint32_t aReplyType,
                   ResolveCallback aResolve, RejectCallback aReject);

class RoruriResolverInner {
 public:
  using Writer = UniqueCallable<void(IPC::MessageWriter*, IProtocol*)>;
  // aActor must be registered; actor thread.
  RoruriResolverInner(std::unique_ptr<IPC::Message> aReply, IProtocol* aActor);
  RoruriResolverInner(const RoruriResolverInner&) = delete;
  RoruriResolverInner& operator=(const RoruriResolverInner&) = delete;

  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  // Any thread; an unanswered resolver dies on the actor's thread.
  void Release();

  // Actor thread; answers once.
  void ResolveOrReject(bool aResolve, Writer aWriter);

  // The "ProxyDelete RoruriResolverInner" runnable's end, on the actor's thread.
  void DeleteNow() { delete this; }

 private:
  ~RoruriResolverInner();
  void DeleteOnOwningThread();

  std::atomic<uint64_t> mRefCnt{0};
  std::unique_ptr<IPC::Message> mReply;
  RefPtr<WeakActorLifeHandle> mWeakHandle;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PENDINGREPLIES_H_
