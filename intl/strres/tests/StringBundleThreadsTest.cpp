// A bundle is made on one thread and loaded and read from several at once: its lock serialises
// the one load and every lookup.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "intl/strres/StringBundle.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::intl {
namespace {

// URLs and files log.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
  }
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

TEST(StringBundleThreadsTest, OneBundleLoadedAndReadFromTwoThreads) {
  void* raw = nullptr;
  ASSERT_EQ(StringBundleService::Create(bqIStringBundleService::kIID, &raw), BQ_OK);
  RefPtr<StringBundleService> service = RefPtr<StringBundleService>::dont_AddRef(
      static_cast<StringBundleService*>(static_cast<bqIStringBundleService*>(raw)));
  const std::string url = std::string("file:///C:") + VORNIX_TEST_DATA_DIR + "/test.properties";
  bqCOMPtr<bqIStringBundle> bundle;
  ASSERT_EQ(service->CreateBundle(url.c_str(), getter_AddRefs(bundle)), BQ_OK);
  std::vector<int> found(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        bqString value;
        if (bundle->GetStringFromName(round % 2 ? "hello" : "42", value) == BQ_OK &&
            !value.IsEmpty()) {
          ++found[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found[0], 200);
  EXPECT_EQ(found[1], 200);
}

}  // namespace
}  // namespace halvane::intl
