// The IPC I/O threads: the parent's start and stop, a child's start without a channel, the stop
// when the thread cannot be made, and the component model's shutdown hook.
#include <gtest/gtest.h>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/NodeController.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/MemoryTelemetry.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/ole32.h"

namespace halvane::ipc {
namespace {

// Takes the I/O thread through its life in the parent and child roles, and through a failed
// creation. IpcIoThread::Get and NodeController::GetSingleton are process-wide, so each test that
// starts a thread in this process also ends it, or the next test would find it running. The
// parent's thread goes through the start and stop functions or the shutdown hook, while a child's
// thread lives exactly as long as its object.
uint32_t TabProcessType() { return 2; }

// Runs aFunction on the I/O thread and waits for it.
void RunOn(IpcIoThread* aThread, std::function<void()> aFunction) {
  // The task uses these locals by reference, so RunOn may not return before the task has set
  // finished.
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  aThread->message_loop()->PostTask(NewRunnableFunction("test", [&] {
                                      aFunction();
                                      std::lock_guard<std::mutex> guard(lock);
                                      finished = true;
                                      // Notified with the mutex still held: the waiter cannot
                                      // leave wait and destroy the locals until the guard lets go.
                                      done.notify_one();
                                    }),
                                    0);
  std::unique_lock<std::mutex> guard(lock);
  // The predicate also covers a task that finishes before the wait begins, when the notification
  // has no one to wake.
  done.wait(guard, [&] { return finished; });
}

TEST(IpcIoThreadTest, TheParentsThreadRunsTheBrokerUntilStoppedOnce) {
  StartIpcIoThreadParent();
  IpcIoThread* thread = IpcIoThread::Get();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->thread_name(), "IPC I/O Parent");
  // A second start keeps the running thread.
  StartIpcIoThreadParent();
  EXPECT_EQ(IpcIoThread::Get(), thread);
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->GetNodeName().ToString(), "1.1");
  // Both start at values that fail the checks below, so a query that never ran cannot pass.
  HRESULT apartment = E_FAIL;
  APTTYPE type = APTTYPE_MTA;
  APTTYPEQUALIFIER qualifier;
  // A COM apartment belongs to a thread, so the question has to be asked on the I/O thread itself.
  RunOn(thread, [&] { apartment = CoGetApartmentType(&type, &qualifier); });
  EXPECT_EQ(apartment, S_OK);
  EXPECT_NE(type, APTTYPE_MTA);
  // Dropped before the stop, so that this reference does not keep the controller alive past its
  // thread.
  controller = nullptr;

  StopIpcIoThreadParent();
  EXPECT_EQ(IpcIoThread::Get(), nullptr);
  EXPECT_FALSE(NodeController::GetSingleton());
  // Stopping again with no thread running has to do nothing.
  StopIpcIoThreadParent();
  EXPECT_EQ(IpcIoThread::Get(), nullptr);
}

TEST(IpcIoThreadTest, AChildWithoutAChannelStillRunsItsThread) {
  ServicesHooks hooks = GetServicesHooks();
  // Only the process type differs from the installed hooks; the guard puts the old ones back when
  // the test ends.
  hooks.currentProcessType = TabProcessType;
  AutoSeamOverride guard(ServicesSeam(), hooks);
  // Not the parent: nothing starts.
  StartIpcIoThreadParent();
  EXPECT_EQ(IpcIoThread::Get(), nullptr);

  // The constructor alone registers and starts the thread. The handle is empty, so there is no
  // initial port to take later.
  auto* child = new IpcIoThreadChild(IPC::ChannelHandle(), 1234);
  EXPECT_EQ(IpcIoThread::Get(), child);
  EXPECT_EQ(child->thread_name(), "IPC I/O Child");
  EXPECT_FALSE(child->TakeInitialPort().IsValid());
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  ASSERT_TRUE(controller);
  EXPECT_FALSE(controller->IsBroker());
  controller = nullptr;
  // A child's thread is not the parent's to stop.
  StopIpcIoThreadParent();
  EXPECT_EQ(IpcIoThread::Get(), child);
  delete child;
  EXPECT_EQ(IpcIoThread::Get(), nullptr);
  EXPECT_FALSE(NodeController::GetSingleton());
}

TEST(IpcIoThreadDeathTest, AThreadThatCannotBeMadeStopsTheProcess) {
  // The statement runs in a process of its own, so neither the injected fault nor the crash
  // reaches the other tests.
  EXPECT_DEATH(
      {
        winpal::InjectFault("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
        StartIpcIoThreadParent();
      },
      "HLV_CRASH\\(Failed to create IPC I/O Thread\\)");
}

TEST(IpcIoThreadTest, ComponentModelShutdownDeletesTheParentsThread) {
  // The seams the wiring touches are put back afterwards.
  AutoSeamOverride startup(KelcomStartupSeam(), GetKelcomStartupHooks());
  AutoSeamOverride components(components::ComponentsSeam(), components::GetComponentsHooks());
  AutoSeamOverride shutdown(AppShutdownSeam(), AppShutdownSeam().Get());
  AutoSeamOverride telemetry(MemoryTelemetrySeam(), GetMemoryTelemetryHooks());
  AutoSeamOverride chrome(chrome::ChromeRegistrySeam(), chrome::GetChromeRegistryHooks());
  // Must follow the overrides, which saved the hooks as they were before the wiring replaced them.
  WireComponentManagerNeighbours();
  StartIpcIoThreadParent();
  ASSERT_NE(IpcIoThread::Get(), nullptr);
  // The hooks are fetched anew here, because a copy taken before the wiring would lack its
  // deleteIPCIOThread.
  GetKelcomStartupHooks().deleteIPCIOThread();
  EXPECT_EQ(IpcIoThread::Get(), nullptr);
  EXPECT_FALSE(NodeController::GetSingleton());
}

}  // namespace
}  // namespace halvane::ipc
