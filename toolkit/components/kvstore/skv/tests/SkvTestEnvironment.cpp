#include <gtest/gtest.h>

#include "kelcom/diagnostics/Logging.h"

namespace {

// The store logs when it moves damaged files aside.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

}  // namespace
