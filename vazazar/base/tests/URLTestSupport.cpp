/*
 * Prepares a process for URL tests and turns URI calls into plain strings that gtest can compare.
 * A global environment marks the main thread, then starts logging, then the component manager,
 * before the first test runs. The creation helpers go through BQ_NewURI and report a failure as
 * text or as a gtest failure, and a thread wrapper starts its body on construction and joins it on
 * destruction.
 */
#include "vazazar/base/tests/URLTestSupport.h"

#include <stdio.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::net::testing {
namespace {

// The URL parsers are services of the component manager: one manager for the whole program.
class ComponentManagerEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComponentManagerEnvironment());

}  // namespace

TestThread::TestThread(std::function<void()> aBody) : mBody(std::move(aBody)) {
  // mBody is already set by the initializer list, which matters because the new thread may enter
  // Start before this constructor returns.
  mThread = KT_CreateThread(KT_USER_THREAD, &TestThread::Start, this, KT_PRIORITY_NORMAL,
                            KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  EXPECT_NE(mThread, nullptr);
}

TestThread::~TestThread() {
  if (mThread) {
    (void)KT_JoinThread(mThread);  // the body's checks report their own failures
  }
}

void TestThread::Start(void* aSelf) { static_cast<TestThread*>(aSelf)->mBody(); }

std::string ErrorText(bqresult aResult) {
  char text[32];
  // Eight prefix characters, eight hex digits and the terminator take 17 of the 32 bytes.
  snprintf(text, sizeof(text), "error 0x%08X", static_cast<unsigned>(aResult));
  return text;
}

std::string Str(const bqACString& aText) { return std::string(aText.Data(), aText.Length()); }

std::string NewSpec(const char* aSpec, bqIURI* aBase, const char* aCharset) {
  bqCOMPtr<bqIURI> uri;
  const bqresult rv = BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec), aCharset, aBase);
  if (BQ_FAILED(rv)) {
    return ErrorText(rv);
  }
  bqCString spec;
  EXPECT_EQ(BQ_OK, uri->GetSpec(spec));
  return Str(spec);
}

bqCOMPtr<bqIURI> MustNewURI(const char* aSpec, bqIURI* aBase) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec), nullptr, aBase))
      << aSpec;
  return uri;
}

}  // namespace halvane::net::testing
