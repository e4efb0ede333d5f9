/*
 * Starts module logging for the whole test binary, gives the fixture a new global per test, and
 * hands a script value to C++ by parking it on that global.
 */
#include "js/src/tests/EmbeddingTestSupport.h"

#include "js/src/public/PropertyAPI.h"
#include "kelcom/diagnostics/Logging.h"

namespace js::test {

namespace {
// The engine logs from its start-up on.
class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);
}  // namespace

void GlobalTest::SetUp() {
  RealmTest::SetUp();
  mGlobal = NewGlobal();
}

JSObject* GlobalTest::Eval(const char* aScript) {
  // The parentheses make `{}` parse as an object literal, and the trailing `1` gives Run a fixed
  // result.
  std::string text = std::string("globalThis.__v = (") + aScript + "); 1";
  EXPECT_EQ(Run(text), "1");
  JS::Value value;
  EXPECT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "__v", &value));
  EXPECT_TRUE(value.IsObject()) << aScript;
  return value.IsObject() ? value.ToObjectOrNull() : nullptr;
}

}  // namespace js::test
