// Finished URIs are shared by threads; the effective-TLD and IDN services answer from any
// thread. Run under ThreadSanitizer by tools/test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vazazar/base/tests/URLTestSupport.h"
#include "vazazar/dns/EffectiveTLDService.h"
#include "vazazar/dns/IDNService.h"

namespace halvane::net {
namespace {

using testing::Get;
using testing::MustNewURI;
using testing::TestThread;

constexpr int kThreads = 8;
constexpr int kRounds = 200;

TEST(URLThreads, FinishedURIsAreReadWhileMutatorsCopyThem) {
  // One URI of each class: standard URL, file URL, simple URI, default URI.
  const char* const specs[] = {"http://u:p@h:81/a/b.c?q#r", "file:///C:/a/b", "hlv:blank",
                               "foo://host/path?x#y"};
  // The main thread fills uris and expected before a thread starts, and nothing changes them while
  // the threads run, so they are read without a lock.
  std::vector<bqCOMPtr<bqIURI>> uris;
  std::vector<std::string> expected;
  for (const char* spec : specs) {
    uris.push_back(MustNewURI(spec));
    expected.push_back(Get(uris.back().get(), &bqIURI::GetSpec));
  }
  std::atomic<int> mismatches{0};
  {
    // The threads live in this inner block so that their destructors join them before mismatches
    // is read below, and before the locals they capture by reference go away.
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<TestThread>([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // The offset t spreads the threads over the four URIs: in round 0 threads 0 and 4 take
          // URI 0, threads 1 and 5 take URI 1, so each URI has two readers if the threads keep
          // pace.
          const size_t which = size_t(round + t) % uris.size();
          bqIURI* uri = uris[which];
          if (Get(uri, &bqIURI::GetSpec) != expected[which]) {
            ++mismatches;
          }
          bqCOMPtr<bqIURIMutator> mutator;
          bqCOMPtr<bqIURI> changed;
          // A copy with a new ref is built from the shared URI while other threads read it; the
          // original must keep its text, and the two may differ in the ref alone.
          if (BQ_FAILED(uri->Mutate(getter_AddRefs(mutator))) ||
              BQ_FAILED(mutator->SetRef(bqDependentCString("t"))) ||
              BQ_FAILED(mutator->Finalize(getter_AddRefs(changed))) || !changed) {
            ++mismatches;
            continue;
          }
          bool equal = true;
          if (BQ_FAILED(uri->EqualsExceptRef(changed, &equal)) || !equal) {
            ++mismatches;
          }
        }
      }));
    }
  }
  EXPECT_EQ(0, mismatches.load());
  for (size_t i = 0; i < uris.size(); ++i) {
    EXPECT_EQ(expected[i], Get(uris[i].get(), &bqIURI::GetSpec));
  }
}

TEST(URLThreads, EffectiveTLDAndIDNQueriesFromManyThreads) {
  RefPtr<bqIEffectiveTLDService> etld;
  ASSERT_EQ(BQ_OK,
            EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(etld))));
  bqIIDNService* raw = nullptr;
  ASSERT_EQ(BQ_OK, IDNService::Create(bqIIDNService::kIID, reinterpret_cast<void**>(&raw)));
  // Create left a counted reference in raw, so the smart pointer takes it over without adding
  // another.
  RefPtr<IDNService> idn = RefPtr<IDNService>::dont_AddRef(static_cast<IDNService*>(raw));
  std::atomic<int> mismatches{0};
  {
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<TestThread>([&] {
        for (int round = 0; round < kRounds; ++round) {
          bqCString base;
          if (BQ_FAILED(
                  etld->GetBaseDomainFromHost(bqDependentCString("www.example.co.uk"), 0, base)) ||
              !base.EqualsLiteral("example.co.uk")) {
            ++mismatches;
          }
          // Three Cyrillic letters that look like the Latin "ape"; under a Latin com the label has
          // to be judged unsafe, so a true answer counts as a mismatch.
          const char32_t label[] = {0x0430, 0x0440, 0x0435};
          const char32_t tld[] = {'c', 'o', 'm'};
          if (idn->CheckLabelSafety(label, tld)) {
            ++mismatches;
          }
        }
      }));
    }
  }
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
}  // namespace halvane::net
