// The URI classes are services of the component manager: one manager for the whole program.
#include <gtest/gtest.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

class ComponentManagerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComponentManagerEnvironment());

}  // namespace
