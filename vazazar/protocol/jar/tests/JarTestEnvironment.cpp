// One component manager and the log modules for the whole test program; the main-thread mark
// is left to each fixture.
#include <gtest/gtest.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

class JarTestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new JarTestEnvironment());

}  // namespace
