/*
 * Ends a command through RunCallback from two places: the child's deletion message, which carries
 * the answer, and an abnormal teardown, which gives the empty string. The shell actor's Alloc and
 * Dealloc pair makes and frees the command actors as plain heap objects.
 */
#include "ipc/testshell/TestShellParent.h"

#include <utility>

namespace halvane::ipc {

PTestShellCommandParent* TestShellParent::AllocPTestShellCommandParent(const bqString&) {
  return new TestShellCommandParent();
}

void TestShellParent::DeallocPTestShellCommandParent(PTestShellCommandParent* aActor) {
  delete aActor;
}

bool TestShellCommandParent::StoreCallback(TestShellCallback* aCallback) {
  mCallback = aCallback;
  return true;
}

void TestShellCommandParent::RunCallback(const bqString& aResponse) {
  // Dropped before the call: a callback that sends another command finds this one done.
  RefPtr<TestShellCallback> callback = std::move(mCallback);
  if (callback) callback->Call(aResponse);
}

TestShellCommandParent::IPCResult TestShellCommandParent::Recv__delete__(
    const bqString& aResponse) {
  RunCallback(aResponse);
  return IPCResult::Ok();
}

void TestShellCommandParent::ActorDestroy(DestroyReason aReason) {
  // Any other reason leaves the callback uncalled.
  if (aReason == DestroyReason::AbnormalShutdown) {
    RunCallback(bqString());
  }
}

}  // namespace halvane::ipc
