/*
 * Runs the startup hooks for the at-exit manager, main message loop and command line from two
 * starting points. With none of them present, the hooks make all three and the matching calls
 * remove them again. With all three present, the existing ones are kept and the removing calls
 * leave them alone. These objects are shared state that outlasts a single call, so each test has
 * to end with none left.
 */
#include <gtest/gtest.h>

#include "ipc/duvurova/src/base/AtExitManager.h"
#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/glue/ProcessObjects.h"
#include "kelcom/build/KelcomStartupHooks.h"

namespace halvane::ipc {
namespace {

TEST(ProcessObjects, StartUpMakesAndShutdownRemovesOnlyWhatItMade) {
  const KelcomStartupHooks hooks = DefaultKelcomStartupHooks();
  ASSERT_EQ(base::MessageLoop::current(), nullptr);
  ASSERT_FALSE(base::AtExitManager::IsActive());
  // Drops a command line left from earlier, since hasCommandLine must start out false.
  base::CommandLine::Terminate();

  hooks.createAtExitManagerIfMissing();
  hooks.setUpMainMessageLoop();
  ASSERT_FALSE(hooks.hasCommandLine());
  hooks.initCommandLine();

  EXPECT_TRUE(base::AtExitManager::IsActive());
  base::MessageLoop* loop = base::MessageLoop::current();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->type(), base::MessageLoop::kIpcParentLoop);
  EXPECT_EQ(loop->thread_name(), "Ostrel");
  EXPECT_EQ(loop->transient_hang_timeout(), 128u);
  EXPECT_EQ(loop->permanent_hang_timeout(), 8192u);
  EXPECT_TRUE(hooks.hasCommandLine());

  hooks.deleteMainMessageLoop();
  hooks.terminateCommandLine();
  hooks.destroyAtExitManager();
  EXPECT_EQ(base::MessageLoop::current(), nullptr);
  EXPECT_FALSE(hooks.hasCommandLine());
  EXPECT_FALSE(base::AtExitManager::IsActive());
}

TEST(ProcessObjects, ObjectsThatExistAreKept) {
  base::AtExitManager own;
  base::MessageLoop child(base::MessageLoop::kIpcChildLoop);
  base::CommandLine::Init();
  CreateAtExitManagerIfMissing();
  SetUpMainMessageLoop();
  EXPECT_EQ(base::MessageLoop::current(), &child);
  // The loop was not made by the setup call, yet it still gets its name and timeouts from it.
  EXPECT_EQ(child.thread_name(), "Ostrel_Child");
  EXPECT_EQ(child.transient_hang_timeout(), 128u);
  // Nothing made, nothing removed.
  DeleteMainMessageLoop();
  DestroyAtExitManager();
  TerminateCommandLine();
  EXPECT_EQ(base::MessageLoop::current(), &child);
  EXPECT_TRUE(base::AtExitManager::IsActive());
  EXPECT_NE(base::CommandLine::ForCurrentProcess(), nullptr);
  // The test called Init itself, so it must also end the command line.
  base::CommandLine::Terminate();
}

}  // namespace
}  // namespace halvane::ipc
