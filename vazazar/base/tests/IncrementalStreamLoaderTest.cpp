/*
 * Drives bqIncrementalStreamLoader by hand, with no request or event loop behind it, to pin how
 * bytes that the observer leaves unconsumed come back in front of the next data. ConsumingObserver
 * answers each offer from a scripted list and records offers, rest, status and completions. Each
 * table case takes a fresh loader through Init, start, one data call per segment and stop, then
 * compares the records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqIncrementalStreamLoader.h"

namespace requesttest {
namespace {

using halvane::net::bqIncrementalStreamLoader;

// Consumes per call what its list says (the last entry repeats) and records every offer.
class ConsumingObserver final : public bqIIncrementalStreamLoaderObserver {
  BQ_DECL_ISUPPORTS
 public:
  explicit ConsumingObserver(std::vector<uint32_t> aConsume) : mConsume(std::move(aConsume)) {}
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnIncrementalData(bqIIncrementalStreamLoader*, bqISupports*, uint32_t aLength,
                             const uint8_t* aData, uint32_t* aConsumed) override {
    mOffers.emplace_back(reinterpret_cast<const char*>(aData), aLength);
    // Offers past the end of the list reuse its last entry: with {3, kAll} the third offer picks
    // min(2, 1) = 1, so kAll. The list needs at least one entry, as size() - 1 wraps for an empty
    // one.
    const size_t i = std::min(mOffers.size() - 1, mConsume.size() - 1);
    *aConsumed = mConsume[i] == kAll ? aLength : mConsume[i];
    return BQ_OK;
  }
  bqresult OnStreamComplete(bqIIncrementalStreamLoader*, bqISupports*, bqresult aStatus,
                            uint32_t aLength, const uint8_t* aData) override {
    EXPECT_NE(aData, nullptr) << "even an empty rest comes in a valid buffer";
    mRest.assign(reinterpret_cast<const char*>(aData), aLength);
    mStatus = aStatus;
    ++mCompletions;
    return BQ_OK;
  }
  static constexpr uint32_t kAll = UINT32_MAX;
  std::vector<uint32_t> mConsume;
  std::vector<std::string> mOffers;
  std::string mRest;
  // Starts as a failure so that a completion that never came cannot pass for BQ_OK.
  bqresult mStatus = BQ_ERROR_UNEXPECTED;
  int mCompletions = 0;

 private:
  ~ConsumingObserver() = default;
};

BQ_IMPL_ISUPPORTS(ConsumingObserver, bqIIncrementalStreamLoaderObserver)

bqCOMPtr<bqIInputStream> Text(const std::string& aData) {
  bqCOMPtr<bqIInputStream> in;
  // Copied, so the stream does not depend on aData after the return.
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), aData.data(),
                                  static_cast<uint32_t>(aData.size()), bqAssignmentType::Copy),
            BQ_OK);
  return in;
}

TEST(IncrementalStreamLoaderListenerTest, UnconsumedBytesComeAgainWithTheNextData) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<uint32_t> consume;
    bqresult dataResult;
    std::vector<std::string> offers;
    std::string rest;
  };
  const uint32_t all = ConsumingObserver::kAll;
  // In "three of ten" the observer takes 3 of 10 bytes, so the second offer is the 7 left plus the
  // 2 new ones. Consuming 4 of 3 offered bytes makes the data call fail, and no rest is handed
  // over.
  const Case cases[] = {
      {"nothing consumed", {"abc", "def"}, {0}, BQ_OK, {"abc", "abcdef"}, "abcdef"},
      {"three of ten", {"0123456789", "ab"}, {3, all}, BQ_OK, {"0123456789", "3456789ab"}, ""},
      {"all consumed", {"abc", "def"}, {all}, BQ_OK, {"abc", "def"}, ""},
      {"more than offered", {"abc"}, {4}, BQ_ERROR_INVALID_ARG, {"abc"}, ""},
      {"an empty body", {}, {0}, BQ_OK, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqIncrementalStreamLoader> loader = new bqIncrementalStreamLoader();
    RefPtr<ConsumingObserver> observer = new ConsumingObserver(c.consume);
    EXPECT_EQ(loader->OnStartRequest(nullptr), BQ_ERROR_NOT_INITIALIZED) << "before Init";
    EXPECT_EQ(loader->Init(nullptr), BQ_ERROR_INVALID_ARG);
    ASSERT_EQ(loader->Init(observer), BQ_OK);
    ASSERT_EQ(loader->OnStartRequest(nullptr), BQ_OK);
    bqresult last = BQ_OK;
    uint64_t offset = 0;
    for (const std::string& segment : c.segments) {
      last = loader->OnDataAvailable(nullptr, Text(segment), offset,
                                     static_cast<uint32_t>(segment.size()));
      offset += segment.size();
    }
    EXPECT_EQ(last, c.dataResult);
    // The stop gets the last data call's result, and the observer must be told that same status.
    ASSERT_EQ(loader->OnStopRequest(nullptr, last), BQ_OK);
    EXPECT_EQ(observer->mOffers, c.offers);
    EXPECT_EQ(observer->mRest, c.rest);
    EXPECT_EQ(observer->mStatus, c.dataResult);
    EXPECT_EQ(observer->mCompletions, 1);
    ASSERT_EQ(loader->OnStopRequest(nullptr, BQ_OK), BQ_OK);
    EXPECT_EQ(observer->mCompletions, 1) << "the observer is dropped at the stop";
  }
}

}  // namespace
}  // namespace requesttest
