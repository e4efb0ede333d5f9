#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "kelcom/diagnostics/Logging.h"

namespace base::test {
namespace {

// The loop traces its dispatches, so logging is set up once, writing to standard error where
// the tests read it.
class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    unsetenv("HLV_LOG_FILE");
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::LogModuleManager::SetIsSync(true);
  }
};

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace
}  // namespace base::test
