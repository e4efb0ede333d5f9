/*
 * Runs the same formatting routine on the main thread and a worker at once, each with its own text
 * for the same message and path. Both go through GetDefault, so a registry shared between threads
 * would mix up the texts or the lists of sources. The results are compared only after the worker
 * is joined.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "intl/l10n/Localization.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

using namespace halvane::l10n;

namespace {

class L10nEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    ASSERT_TRUE(Preferences::InitStaticMembers());
  }
};
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new L10nEnvironment());

// Formats "hello" through the thread's default registry holding one source of aText.
std::string FormatOnThisThread(const std::string& aText) {
  auto registry = L10nRegistry::GetDefault();
  EXPECT_TRUE(registry->ClearSources());
  auto source = std::make_shared<L10nFileSource>(
      "app", "", std::vector<std::string>{"en-US"}, "/x/", std::nullopt,
      [aText](const std::string&, std::string& aOut) {
        aOut = aText;
        return true;
      });
  EXPECT_TRUE(registry->RegisterSources({source}));
  std::string failure;
  // With a null registry the localization falls back on the calling thread's default, the one
  // filled above.
  auto l10n = Localization::Create({{"a.ftl", ResourceType::Required}}, true, nullptr,
                                   std::vector<std::string>{"en-US"},
                                   &failure);
  std::string out;
  for (int i = 0; i < 50; ++i) {
    std::optional<std::string> value;
    std::vector<std::string> errors;
    EXPECT_TRUE(l10n->FormatValueSync("hello", nullptr, value, errors));
    out = value.value_or("");
  }
  return out;
}

TEST(L10nThreads, EachThreadHasItsOwnDefaultRegistry) {
  // Holding both pointers keeps both registries alive, so the comparison cannot be misled by a
  // reused address.
  std::shared_ptr<L10nRegistry> mainRegistry = L10nRegistry::GetDefault();
  std::shared_ptr<L10nRegistry> workerRegistry;
  std::string workerText;
  std::thread worker([&] {
    workerRegistry = L10nRegistry::GetDefault();
    workerText = FormatOnThisThread("hello = worker\n");
  });
  std::string mainText = FormatOnThisThread("hello = main\n");
  worker.join();
  EXPECT_NE(mainRegistry, workerRegistry);
  EXPECT_EQ(mainText, "main");
  EXPECT_EQ(workerText, "worker");
}

}  // namespace
