/*
 * Times a fixed-capacity cache of keyed bytes and a token validator, each beside a peer built from
 * the standard library or jsoncpp. Both cache runs walk one shared key list in the same order,
 * look each key up and insert it on a miss. The token runs both start from one generated token,
 * but the jsoncpp run parses only the JSON inside it.
 */
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <string.h>

#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dom/origin-trials/OriginTrialToken.h"
#include "security/manager/ssl/CertCheckCache.h"

namespace {

using Key = std::array<uint8_t, halvane::psm::kCertCheckKeyLength>;

std::vector<Key> Keys(size_t aCount) {
  std::vector<Key> keys(aCount);
  for (size_t i = 0; i < aCount; ++i) {
    for (size_t b = 0; b < keys[i].size(); ++b) keys[i][b] = uint8_t(i * 131 + b * 17 + (i >> 8));
    // The byte pattern above has only 256 forms, since its first byte fixes the rest. Writing the
    // index over the front makes the keys distinct, and needs a key of at least sizeof(size_t)
    // bytes.
    memcpy(keys[i].data(), &i, sizeof(i));
  }
  return keys;
}

struct KeyHash {
  size_t operator()(const Key& aKey) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(aKey.data()), aKey.size()));
  }
};

// The obvious peer: a list in use order and a map of list positions, under a mutex.
class StdLru {
 public:
  explicit StdLru(size_t aCapacity) : mCapacity(aCapacity) { mIndex.reserve(aCapacity * 2); }
  bool Get(const Key& aKey, uint8_t* aValue) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mIndex.find(aKey);
    if (it == mIndex.end()) return false;
    // Splice relinks the node without copying it, so the iterators held in mIndex stay valid.
    mOrder.splice(mOrder.begin(), mOrder, it->second);
    *aValue = it->second->second;
    return true;
  }
  void Insert(const Key& aKey, uint8_t aValue) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mIndex.find(aKey);
    if (it != mIndex.end()) {
      it->second->second = aValue;
      mOrder.splice(mOrder.begin(), mOrder, it->second);
      return;
    }
    mOrder.emplace_front(aKey, aValue);
    mIndex.emplace(aKey, mOrder.begin());
    // The new entry goes in first, so the list briefly holds one above capacity. The index entry
    // must be erased before the node, because its key is read from that node.
    if (mOrder.size() > mCapacity) {
      mIndex.erase(mOrder.back().first);
      mOrder.pop_back();
    }
  }

 private:
  std::mutex mMutex;
  size_t mCapacity;
  std::list<std::pair<Key, uint8_t>> mOrder;
  std::unordered_map<Key, std::list<std::pair<Key, uint8_t>>::iterator, KeyHash> mIndex;
};

constexpr size_t kCapacity = 1024;
// Twice the capacity of keys: half the lookups miss and half the inserts evict.
const std::vector<Key>& BenchKeys() {
  static const std::vector<Key> sKeys = Keys(kCapacity * 2);
  return sKeys;
}

void BM_CertCheckCache_Ours(benchmark::State& aState) {
  const auto& keys = BenchKeys();
  halvane::psm::CertCheckCache* cache = halvane::psm::CertCheckMapCreate(kCapacity);
  size_t i = 0, hits = 0;
  for (auto _ : aState) {
    // Stepping by 7 through 2,048 keys visits each one once before any repeats, as 7 and 2,048
    // share no factor: i = 292 gives index 2,044 and i = 293 wraps to 3.
    const Key& key = keys[(i * 7) % keys.size()];
    uint8_t value;
    if (halvane::psm::CertCheckMapGet(cache, key.data(), &value)) {
      ++hits;
    } else {
      halvane::psm::CertCheckMapInsert(cache, key.data(), uint8_t(i));
    }
    ++i;
  }
  const uint32_t count = halvane::psm::CertCheckCacheCount(cache);
  // Checked after the loop, untimed: zero would mean that no insert was kept, more than 1,024 that
  // the capacity was not enforced.
  if (count == 0 || count > kCapacity) aState.SkipWithError("the cache lost its bound");
  benchmark::DoNotOptimize(hits);
  halvane::psm::CertCheckCacheDestroy(cache);
}
BENCHMARK(BM_CertCheckCache_Ours);

void BM_CertCheckCache_StdListAndMap(benchmark::State& aState) {
  const auto& keys = BenchKeys();
  StdLru cache(kCapacity);
  size_t i = 0, hits = 0;
  for (auto _ : aState) {
    const Key& key = keys[(i * 7) % keys.size()];
    uint8_t value;
    // By the time a key comes round again, 2,047 others have been through, more than the 1,024
    // kept, so this list has already dropped it and the loop times a miss followed by an insert.
    if (cache.Get(key, &value)) {
      ++hits;
    } else {
      cache.Insert(key, uint8_t(i));
    }
    ++i;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_CertCheckCache_StdListAndMap);

// Origin-trial tokens: the whole validation (payload parse, checks, both callbacks) against a
// jsoncpp parse of the same payload alone.
std::vector<uint8_t> MakeToken() {
  const std::string payload =
      R"({"origin": "https://sub.example.test:8443", "feature": "CoepCredentialless", )"
      R"("expiry": 4102444800, "isSubdomain": true, "isThirdParty": true, "usage": "subset"})";
  // One leading byte, 64 filler bytes, a four-byte big-endian length, then the payload from offset
  // 69. The payload is 160 bytes long, so the length bytes are 0, 0, 0, 160.
  std::vector<uint8_t> token{3};
  token.resize(65, 0x5A);
  const uint32_t length = uint32_t(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) token.push_back(uint8_t(length >> shift));
  token.insert(token.end(), payload.begin(), payload.end());
  return token;
}

void BM_OriginTrialToken_Ours(benchmark::State& aState) {
  const std::vector<uint8_t> token = MakeToken();
  TokenCheckCallbacks callbacks{
      [](const uint8_t*, size_t, const uint8_t*, size_t, void*) { return true; },
      [](const char*, size_t, bool, bool, bool, void*) { return true; }, nullptr};
  for (auto _ : aState) {
    TokenCheckResult result;
    validate_origin_trial_token(&result, token.data(), token.size(), &callbacks);
    if (result.status != kTokenValid) aState.SkipWithError("token refused");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OriginTrialToken_Ours);

void BM_OriginTrialToken_JsoncppParse(benchmark::State& aState) {
  const std::vector<uint8_t> token = MakeToken();
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Skips the 1 + 64 + 4 bytes that MakeToken puts before the JSON; the two must change together.
  const char* begin = reinterpret_cast<const char*>(token.data()) + 69;
  const char* end = reinterpret_cast<const char*>(token.data()) + token.size();
  for (auto _ : aState) {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(begin, end, &root, &errors)) aState.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_OriginTrialToken_JsoncppParse);

}  // namespace

BENCHMARK_MAIN();
