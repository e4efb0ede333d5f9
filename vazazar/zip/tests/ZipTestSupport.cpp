#include <gtest/gtest.h>

#include "kelcom/diagnostics/Logging.h"

namespace {

// The reader logs through its "bqZipArchive" module, which needs the log manager.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};

[[maybe_unused]] ::testing::Environment* const gLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace
