/*
 * Runs the parent's shell commands in one script environment, made with the actor and used for
 * every command, and fails the message when the environment is absent, quitting or cannot compile
 * the text.
 */
#include "ipc/testshell/TestShellChild.h"

namespace halvane::ipc {

TestShellChild::TestShellChild() : mEnvironment(KBRShellEnvironment::Create()) {}

TestShellChild::~TestShellChild() = default;

TestShellChild::IPCResult TestShellChild::Recv__delete__() { return IPCResult::Ok(); }

TestShellChild::IPCResult TestShellChild::RecvExecuteCommand(const bqString& aCommand) {
  // A command that compiles but throws still counts as handled, because EvaluateString returns
  // false only for a compile failure.
  if (!mEnvironment || mEnvironment->IsQuitting() ||
      !mEnvironment->EvaluateString(aCommand, nullptr)) {
    return IPCResult::FailWithReason(this, "RecvExecuteCommand", "");
  }
  return IPCResult::Ok();
}

TestShellChild::IPCResult TestShellChild::RecvPTestShellCommandConstructor(
    PTestShellCommandChild* aActor, const bqString& aCommand) {
  if (!mEnvironment || mEnvironment->IsQuitting()) {
    return IPCResult::FailWithReason(this, "RecvPTestShellCommandConstructor", "");
  }
  // Stays empty when the command throws or yields undefined, and is sent all the same. A command
  // that calls "quit" is itself still answered; the next one is refused.
  bqString response;
  // A command that does not compile sends no answer.
  if (!mEnvironment->EvaluateString(aCommand, &response) ||
      !PTestShellCommandChild::Send__delete__(aActor, response)) {
    return IPCResult::FailWithReason(this, "RecvPTestShellCommandConstructor", "");
  }
  return IPCResult::Ok();
}

PTestShellCommandChild* TestShellChild::AllocPTestShellCommandChild(const bqString&) {
  return new PTestShellCommandChild();
}

void TestShellChild::DeallocPTestShellCommandChild(PTestShellCommandChild* aActor) {
  delete aActor;
}

}  // namespace halvane::ipc
