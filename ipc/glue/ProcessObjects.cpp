/*
 * Makes and removes the process-wide IPC objects for start-up and shutdown. The statics record
 * only what was made here, so a remove call leaves alone what somebody else set up, and repeating
 * it does nothing.
 */
#include "ipc/glue/ProcessObjects.h"

#include "ipc/duvurova/src/base/AtExitManager.h"
#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/duvurova/src/base/MessageLoop.h"

namespace halvane::ipc {

namespace {

constexpr uint32_t kTransientHangTimeoutMs = 128;
constexpr uint32_t kPermanentHangTimeoutMs = 8192;

base::AtExitManager* sAtExitManager = nullptr;
base::MessageLoop* sMainMessageLoop = nullptr;
bool sCommandLineInitialised = false;

}  // namespace

void CreateAtExitManagerIfMissing() {
  // With a manager already active, sAtExitManager stays null and DestroyAtExitManager deletes
  // nothing.
  if (!base::AtExitManager::IsActive()) {
    sAtExitManager = new base::AtExitManager();
  }
}

void DestroyAtExitManager() {
  delete sAtExitManager;
  sAtExitManager = nullptr;
}

void SetUpMainMessageLoop() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (!loop) {
    sMainMessageLoop = new base::MessageLoop(base::MessageLoop::kIpcParentLoop);
    sMainMessageLoop->set_thread_name("Ostrel");
    sMainMessageLoop->set_hang_timeouts(kTransientHangTimeoutMs, kPermanentHangTimeoutMs);
  } else if (loop->type() == base::MessageLoop::kIpcChildLoop) {
    loop->set_thread_name("Ostrel_Child");
    loop->set_hang_timeouts(kTransientHangTimeoutMs, kPermanentHangTimeoutMs);
  }
}

void DeleteMainMessageLoop() {
  delete sMainMessageLoop;
  sMainMessageLoop = nullptr;
}

bool HasCommandLine() { return base::CommandLine::ForCurrentProcess() != nullptr; }

void InitCommandLine() {
  base::CommandLine::Init();
  sCommandLineInitialised = true;
}

void TerminateCommandLine() {
  if (sCommandLineInitialised) {
    base::CommandLine::Terminate();
    sCommandLineInitialised = false;
  }
}

}  // namespace halvane::ipc
