// The fixture of the tests that need this process's IPC threads: the main thread with its
// event loop, the IPC I/O thread with the node controller, and fatal message errors recorded as
// texts instead of stopping the process.
#ifndef IPC_GLUE_TESTS_DATAPIPETESTFIXTURE_H_
#define IPC_GLUE_TESTS_DATAPIPETESTFIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {

class IpcLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
inline ::testing::Environment* const kIpcLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new IpcLogEnvironment);

inline std::vector<std::string> sFatalErrors;
inline void RecordFatalError(IProtocol*, const char* aText) { sFatalErrors.push_back(aText); }

class IpcThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_EQ(GetMainThreadInto(getter_AddRefs(mMain)), BQ_OK);
    sFatalErrors.clear();
    IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
    hooks.fatalError = RecordFatalError;
    mFatal =
        std::make_unique<AutoSeamOverride<IPC::MessageActorHooks>>(IPC::MessageActorSeam(), hooks);
  }
  void TearDown() override {
    mFatal = nullptr;
    mMain = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  // A fake actor: the recording hook ignores it, but readers only report with one.
  IProtocol* Actor() { return reinterpret_cast<IProtocol*>(&mActorStandIn); }

  RefPtr<bqIThread> mMain;
  std::unique_ptr<AutoSeamOverride<IPC::MessageActorHooks>> mFatal;
  int mActorStandIn = 0;
};

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_DATAPIPETESTFIXTURE_H_
