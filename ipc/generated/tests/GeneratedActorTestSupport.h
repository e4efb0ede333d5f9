// Implementations of the generated test protocol's actors, shared by the tests and their child
// program. Every handler records what it received as one line ("Hello 7 text"); the child's
// answers to the parent's Hello drive the exchanges the tests check.
#ifndef IPC_GENERATED_TESTS_GENERATEDACTORTESTSUPPORT_H_
#define IPC_GENERATED_TESTS_GENERATEDACTORTESTSUPPORT_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "ipc/generated/PCookieServiceParent.h"
#include "ipc/generated/PTestBasicChild.h"
#include "ipc/generated/PTestBasicParent.h"
#include "ipc/generated/PTestDescendantChild.h"
#include "ipc/generated/PTestDescendantParent.h"
#include "ipc/generated/PTestDescendantSubChild.h"
#include "ipc/generated/PTestDescendantSubParent.h"
#include "ipc/generated/PTestEndpointOpensChild.h"
#include "ipc/generated/PTestEndpointOpensParent.h"

namespace halvane::ipc::test {

// Turns received messages into plain text lines that tests can compare. A top-level actor owns the
// log, and the descendants it allocates write to it through a pointer, so one list shows the order
// of events across them and the log must outlive them. Requests are answered directly inside their
// handlers with values computed from the input, which lets a test tell a real reply from a
// default. Switches on the parent make allocation or deletion fail and have to be set before the
// message concerned arrives. The string helpers copy by length, so embedded zero characters
// survive.
inline std::string Text(const bqCString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}
inline bqCString CText(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

// What the child does on Hello (value, text) from the parent.
enum ChildTask : uint32_t {
  kAskParent = 1,         // Ask (21) in both forms; answers Hello with each reply
  kSyncAskParent = 2,     // SyncAsk (5); answers Hello with the negated value
  kMakeDescendant = 3,    // constructs a descendant (tag 7), pokes it, deletes it
  kNestedBack = 4,        // answers with a Hello of the text
};

// Base is the generated class of either side, so both ends of a descendant log pokes and
// destruction in the same format.
template <class Base>
class RecordingDescendant : public Base {
 public:
  RecordingDescendant(uint32_t aTag, std::vector<std::string>* aLog) : mTag(aTag), mLog(aLog) {}
  typename Base::IPCResult RecvPoke(const uint32_t& aValue) override {
    mLog->push_back("Poke " + std::to_string(mTag) + " " + std::to_string(aValue));
    return Base::IPCResult::Ok();
  }
  // Logs the tag and then the numeric reason: "Destroy 8 1" is the actor with tag 8 going away
  // with reason 1, as it does after a delete message.
  void ActorDestroy(DestroyReason aReason) override {
    mLog->push_back("Destroy " + std::to_string(mTag) + " " +
                    std::to_string(uint32_t(aReason)));
  }
  uint32_t mTag;
  std::vector<std::string>* mLog;
  // Only DescendantParent reads this; on the child's side it has no effect.
  bool mFailDelete = false;
};

class DescendantParent final : public RecordingDescendant<PTestDescendantParent> {
 public:
  using RecordingDescendant::RecordingDescendant;
  // Logs before choosing the result, so the line appears even when the handler fails. After a
  // failure the actor is left closing and ActorDestroy is not called.
  IPCResult Recv__delete__(const bqCString& aWhy) override {
    mLog->push_back("Delete " + std::to_string(mTag) + " " + Text(aWhy));
    return mFailDelete ? IPCResult::Fail() : IPCResult::Ok();
  }
};

class DescendantChild final : public RecordingDescendant<PTestDescendantChild> {
 public:
  using RecordingDescendant::RecordingDescendant;
};

// Reference counted and created by the test itself, which is why it gets its log through the
// constructor.
class SubParent final : public PTestDescendantSubParent {
 public:
  explicit SubParent(std::vector<std::string>* aLog) : mLog(aLog) {}
  IPCResult RecvAck(const uint32_t& aValue) override {
    mLog->push_back("Ack " + std::to_string(aValue));
    return IPCResult::Ok();
  }
  std::vector<std::string>* mLog;
};

class SubChild final : public PTestDescendantSubChild {
 public:
  void ActorDestroy(DestroyReason aReason) override {
    // The log is attached after construction, so an actor destroyed before that has nowhere to
    // write.
    if (mLog) mLog->push_back("Sub destroyed " + std::to_string(uint32_t(aReason)));
  }
  std::vector<std::string>* mLog = nullptr;
};

class BasicParent : public PTestBasicParent {
 public:
  IPCResult RecvHello(const uint32_t& aValue, const bqCString& aText) override {
    mLog.push_back("Hello " + std::to_string(aValue) + " " + Text(aText));
    return IPCResult::Ok();
  }
  // Resolves before returning, so the reply never waits for a later event. Ask 21 is answered with
  // 42 and "echo 21".
  IPCResult RecvAsk(const uint32_t& aValue, AskResolver&& aResolve) override {
    mLog.push_back("Ask " + std::to_string(aValue));
    aResolve(aValue * 2, CText("echo " + std::to_string(aValue)));
    return IPCResult::Ok();
  }
  IPCResult RecvNestedAsk(const uint64_t& aStamp, uint64_t* aEcho) override {
    mLog.push_back("NestedAsk " + std::to_string(aStamp));
    *aEcho = aStamp;
    return IPCResult::Ok();
  }
  // The out parameter is the reply, so it has to be written before Ok is returned.
  IPCResult RecvSyncAsk(const int32_t& aValue, int32_t* aNegated) override {
    mLog.push_back("SyncAsk " + std::to_string(aValue));
    *aNegated = -aValue;
    return IPCResult::Ok();
  }
  // Runs after AllocPTestDescendantParent, once the actor has its id. The line holds the tag and
  // then the id, such as "Constructed 5 -40".
  IPCResult RecvPTestDescendantConstructor(PTestDescendantParent* aActor,
                                           const uint32_t& aTag) override {
    mLog.push_back("Constructed " + std::to_string(aTag) + " " + std::to_string(aActor->Id()));
    return IPCResult::Ok();
  }
  IPCResult RecvShared(Shmem&& aSegment, const uint32_t& aSize) override {
    mLog.push_back("Shared " + std::to_string(aSize) + " " +
                   std::string(reinterpret_cast<const char*>(aSegment.Data()), aSize));
    return IPCResult::Ok();
  }
  IPCResult RecvHandles(std::vector<FileDescriptor>&& aFiles) override {
    size_t valid = 0;
    // IsValid adds 1 for each usable handle, so the two numbers in the line differ when some
    // arrived invalid.
    for (const FileDescriptor& file : aFiles) valid += file.IsValid();
    mLog.push_back("Handles " + std::to_string(aFiles.size()) + " " + std::to_string(valid));
    return IPCResult::Ok();
  }
  // Binds a new descendant (tagged 100) to the endpoint.
  IPCResult RecvTakeEndpoint(ManagedEndpoint&& aEndpoint) override {
    // Read before Bind, so that both log lines can name the endpoint whatever Bind does to it.
    const ActorId id = aEndpoint.Id();
    auto* actor = new DescendantParent(100, &mLog);
    // If Bind fails, the new actor still belongs to this method and is deleted here. The refusal
    // is only logged; returning Ok keeps the connection going.
    if (!aEndpoint.Bind(actor, this)) {
      delete actor;
      mLog.push_back("Endpoint refused " + std::to_string(id));
      return IPCResult::Ok();
    }
    mBound = actor;
    mLog.push_back("Endpoint bound " + std::to_string(id));
    return IPCResult::Ok();
  }
  // The actor from the latest successful bind. This is a plain pointer and does not keep the actor
  // alive.
  PTestDescendantParent* mBound = nullptr;
  IPCResult RecvPrincipal(const PrincipalInfo& aPrincipal,
                          const std::optional<URIParams>& aURI) override {
    // The first part is the number of the principal's kind. A missing URI is written as "none".
    mLog.push_back("Principal " + std::to_string(int(aPrincipal.type())) + " " +
                   (aURI ? Text(aURI->get_SimpleURIParams().spec()) : std::string("none")));
    return IPCResult::Ok();
  }
  // Logs before the refusal check, so a refused attempt leaves its "Alloc" line too. The delete
  // switch is copied into the actor here, and changing mFailDeletes later affects only actors
  // allocated afterwards.
  PTestDescendantParent* AllocPTestDescendantParent(const uint32_t& aTag) override {
    mLog.push_back("Alloc " + std::to_string(aTag));
    if (mRefuseAllocation) return nullptr;
    auto* actor = new DescendantParent(aTag, &mLog);
    actor->mFailDelete = mFailDeletes;
    mLastAllocated = actor;
    return actor;
  }
  // The cookie protocol's actors come from the test that needs them; none otherwise.
  RefPtr<PCookieServiceParent> AllocPCookieServiceParent() override {
    // An empty factory function would throw if called, so it is tested first and null is returned
    // instead.
    return mCookieServiceFactory ? mCookieServiceFactory() : nullptr;
  }
  std::function<RefPtr<PCookieServiceParent>()> mCookieServiceFactory;
  void DeallocPTestDescendantParent(PTestDescendantParent* aActor) override {
    // The cast holds because the actors this class allocates or binds are all DescendantParent
    // objects. The tag has to be read before the delete.
    mLog.push_back("Dealloc " + std::to_string(static_cast<DescendantParent*>(aActor)->mTag));
    delete aActor;
  }
  void ProcessingError(int32_t aCode, const char* aReason) override {
    mErrors.push_back(std::to_string(aCode) + " " + aReason);
  }

  using PTestBasicParent::ActorAttached;
  std::vector<std::string> mLog;
  // Processing errors are kept apart from mLog here, while BasicChild puts them in its single log
  // with the prefix "Error".
  std::vector<std::string> mErrors;
  bool mRefuseAllocation = false;
  bool mFailDeletes = false;
  // Not cleared when the actor is freed, so use it only while that actor is known to exist.
  PTestDescendantParent* mLastAllocated = nullptr;
};

class BasicChild : public PTestBasicChild {
 public:
  IPCResult RecvHello(const uint32_t& aValue, const bqCString& aText) override {
    mLog.push_back("Hello " + std::to_string(aValue) + " " + Text(aText));
    // Unset by default, so children in the one-thread tests just log the Hello. The child program
    // sets it to start tasks, which then run inside this handler.
    if (mOnHello) mOnHello(aValue, Text(aText));
    return IPCResult::Ok();
  }
  IPCResult RecvAskChild(const bool& aFlag, AskChildResolver&& aResolve) override {
    mLog.push_back(std::string("AskChild ") + (aFlag ? "true" : "false"));
    // Answers with the opposite flag, so a test can tell the reply from an echo of what it sent.
    aResolve(!aFlag);
    return IPCResult::Ok();
  }
  // Reached when the parent constructs a descendant. The poke back gives the parent's log a line
  // that proves both directions work, such as "Poke 11 12" for tag 11.
  IPCResult RecvPTestDescendantConstructor(PTestDescendantChild* aActor,
                                           const uint32_t& aTag) override {
    mLog.push_back("Constructed " + std::to_string(aTag));
    (void)aActor->SendPoke(aTag + 1);  // the parent records it
    return IPCResult::Ok();
  }
  // Returns a counted reference, so there is no matching dealloc method. The log pointer is set
  // before the actor is handed over.
  RefPtr<PTestDescendantSubChild> AllocPTestDescendantSubChild(const uint32_t& aTag) override {
    mLog.push_back("AllocSub " + std::to_string(aTag));
    RefPtr<SubChild> sub = new SubChild();
    sub->mLog = &mLog;
    return sub;
  }
  IPCResult RecvPTestDescendantSubConstructor(PTestDescendantSubChild* aActor,
                                              const uint32_t& aTag) override {
    (void)aActor->SendAck(aTag * 10);  // the parent records it
    return IPCResult::Ok();
  }
  IPCResult RecvMakeEndpoint(const uint32_t& aTag) override {
    mLog.push_back("MakeEndpoint " + std::to_string(aTag));
    return IPCResult::Ok();
  }
  // Only raises the flag. The child program's event loop sees it and does the closing, so the
  // actor is not closed from within its own handler.
  IPCResult RecvQuit() override {
    mQuit = true;
    return IPCResult::Ok();
  }
  // Writes no line, unlike the parent's version, so a child's log first mentions such a descendant
  // when it is poked, constructed from the parent's side, or destroyed.
  PTestDescendantChild* AllocPTestDescendantChild(const uint32_t& aTag) override {
    return new DescendantChild(aTag, &mLog);
  }
  void DeallocPTestDescendantChild(PTestDescendantChild* aActor) override { delete aActor; }
  void ProcessingError(int32_t aCode, const char* aReason) override {
    mLog.push_back("Error " + std::to_string(aCode) + " " + aReason);
  }

  std::vector<std::string> mLog;
  std::function<void(uint32_t, const std::string&)> mOnHello;
  bool mQuit = false;
};

// This pair serves the test that binds the parent actor in a process marked as a content process,
// so the handler needs no behaviour beyond accepting the message.
class EndpointOpensParent final : public PTestEndpointOpensParent {
 public:
  IPCResult RecvPing() override { return IPCResult::Ok(); }
};

class EndpointOpensChild final : public PTestEndpointOpensChild {};

}  // namespace halvane::ipc::test

#endif  // IPC_GENERATED_TESTS_GENERATEDACTORTESTSUPPORT_H_
