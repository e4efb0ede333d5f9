// 100,000 cache-hit lookups through bqHostResolver::ResolveHost (the synchronous answer path:
// the callback runs inside the call) against a std::unordered_map<std::string,
// std::vector<NetAddr>> under a mutex with the same keys; and DohDecode over 1,000 recorded
// answers against ns_initparse/ns_parserr walking the same records into addresses.
#include <benchmark/benchmark.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/dns/DNSPacket.h"
#include "vazazar/dns/bqHostResolver.h"

// The peer's headers come last: their DELETE opcode then quietly replaces the Windows access
// right, which nothing here uses.
#include <arpa/nameser.h>
#include <resolv.h>

namespace {

using halvane::net::AddrInfo;
using halvane::net::NetAddr;

// Measures two DNS steps, answering from the resolver's cache and decoding wire-format answers,
// each beside a hand-written peer. A host is known by its index: name, address and built answer
// are all derived from it, so both sides of a pair get equal input. The resolver side replaces the
// native lookup with a local function and fills the cache before timing starts. The benchmarks
// that run the resolver or the decoder call the engine's set-up first; it does its work once per
// process.
constexpr int kHosts = 1000;
constexpr int kLookups = 100000;

// The digits must begin at the fifth character: FixedLookup skips the four letters before them to
// get the index back.
std::string HostName(int aIndex) { return "host" + std::to_string(aIndex) + ".bench.test"; }

// Splits the index over the last two bytes, so each host below 65536 has its own address: 999
// gives 10.0.3.231.
NetAddr AddressOf(int aIndex) {
  NetAddr addr;
  const std::string text =
      "10.0." + std::to_string(aIndex / 256) + "." + std::to_string(aIndex % 256);
  BENCH_CHECK(halvane::net::ParseNetAddr(text, 0, &addr));
  return addr;
}

bqresult FixedLookup(const std::string& aHost, uint16_t, uint32_t, RefPtr<AddrInfo>* aResult,
                     halvane::net::WantTTL) {
  // atoi stops at the first dot, so "host37.bench.test" yields 37. Only names built by HostName
  // may reach this function.
  const int index = atoi(aHost.c_str() + 4);
  std::vector<NetAddr> addrs = {AddressOf(index)};
  *aResult = new AddrInfo(aHost, halvane::net::ResolverType::Native, 0, std::move(addrs));
  return BQ_OK;
}

// Counts completions; the answer of a cache hit arrives inside ResolveHost.
class CountingCallback final : public halvane::net::HostLookupCallback {
 public:
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  void OnResolveHostComplete(halvane::net::bqHostResolver*, halvane::net::HostRecord* aRecord,
                             bqresult aStatus) override {
    // Relaxed order is enough: the number itself is all the waiting thread reads, and no other
    // data is handed over through it.
    if (BQ_SUCCEEDED(aStatus) && aRecord) mCompleted.fetch_add(1, std::memory_order_relaxed);
  }
  bool MatchesListener(bqIDNSListener*) override { return false; }
  size_t MemoryUsage(halvane::net::MallocSizeOf) const override { return 0; }
  std::atomic<uint64_t> mCompleted{0};

 private:
  std::atomic<uint32_t> mRefCnt{0};
};

// The function-local static runs the body on the first call only, and the thread making that call
// becomes the main thread.
void StartEngine() {
  static const bool sStarted = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    BENCH_CHECK(halvane::bqThreadManager::get().Init());
    BENCH_CHECK(halvane::bqTimerImpl::Startup());
    if (!Preferences::InitStaticMembers()) abort();
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    // No second, TTL-seeking lookup behind each first one: the cache is filled once.
    BENCH_CHECK(Preferences::SetBoolValue("network.dns.get-ttl", false));
    return true;
  }();
  (void)sStarted;
}

void BM_CacheHitAsyncResolve(benchmark::State& aState) {
  StartEngine();
  // Installed before the first lookup, so that the fill is answered by FixedLookup rather than by
  // the system.
  halvane::net::SetNativeLookupForTesting(FixedLookup);
  RefPtr<halvane::net::bqHostResolver> resolver;
  BENCH_CHECK(halvane::net::bqHostResolver::Create(&resolver));
  RefPtr<CountingCallback> callback = new CountingCallback();
  std::vector<std::string> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(HostName(i));
  // Fill the cache: every first lookup completes on a resolver thread.
  for (const std::string& host : hosts) {
    BENCH_CHECK(resolver->ResolveHost(host, "", -1, 0, "", false, 0, 0, callback));
  }
  // Spins until all 1,000 fills have reported. Starting earlier would let timed calls meet names
  // still being looked up instead of cache hits.
  while (callback->mCompleted.load() < uint64_t(kHosts)) {
  }
  for (auto _ : aState) {
    for (int i = 0; i < kLookups; ++i) {
      BENCH_CHECK(resolver->ResolveHost(hosts[i % kHosts], "", -1, 0, "", false, 0, 0, callback));
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kLookups);
  resolver->Shutdown();
  halvane::net::SetNativeLookupForTesting(nullptr);
}
BENCHMARK(BM_CacheHitAsyncResolve)->Unit(benchmark::kMillisecond);

void BM_MutexMapLookup(benchmark::State& aState) {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<NetAddr>> cache;
  std::vector<std::string> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(HostName(i));
    cache[hosts.back()] = {AddressOf(i)};
  }
  uint64_t completed = 0;
  for (auto _ : aState) {
    for (int i = 0; i < kLookups; ++i) {
      std::vector<NetAddr> answer;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = cache.find(hosts[i % kHosts]);
        // Copied under the lock, so the vector's allocation counts as part of the time the mutex
        // is held.
        if (found != cache.end()) answer = found->second;
      }
      completed += answer.size();
      benchmark::DoNotOptimize(answer.data());
    }
  }
  benchmark::DoNotOptimize(completed);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kLookups);
}
BENCHMARK(BM_MutexMapLookup)->Unit(benchmark::kMillisecond);

// 1,000 answers as a DNS server sends them: the question, then two A and one AAAA record whose
// owner names point back at the question.
std::vector<std::vector<uint8_t>> RecordedAnswers() {
  std::vector<std::vector<uint8_t>> answers;
  for (int i = 0; i < kHosts; ++i) {
    // The length is given because the bytes contain zeros, at which a plain string literal would
    // be cut short.
    std::string m("\0\0\x81\x80\0\x01\0\x03\0\0\0\0", 12);
    BENCH_CHECK(halvane::net::DNSPacket::EncodeName(m, HostName(i)));
    m.append("\0\x01\0\x01", 4);
    for (int r = 0; r < 3; ++r) {
      const bool v6 = r == 2;
      // Offset 12 is the first byte after the header, where the question's name starts; a change
      // to the header's length would break this pointer.
      m.append("\xc0\x0c", 2);
      m.append(v6 ? std::string("\0\x1c\0\x01", 4) : std::string("\0\x01\0\x01", 4));
      m.append(std::string("\0\0\x01\x2c", 4));
      // Must equal the number of address bytes appended below: 4, or 14 + 2 = 16.
      m.append(v6 ? std::string("\0\x10", 2) : std::string("\0\x04", 2));
      if (v6) {
        m.append("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0", 14);
        m += char(i >> 8);
        m += char(i);
      } else {
        m += char(198);
        m += char(51);
        // The record number keeps the two A addresses of one answer apart. The next byte holds
        // just the low eight bits of the index, so hosts 1 and 257 share their A addresses.
        m += char(r);
        m += char(i);
      }
    }
    answers.emplace_back(m.begin(), m.end());
  }
  return answers;
}

void BM_DohDecode(benchmark::State& aState) {
  StartEngine();
  const auto answers = RecordedAnswers();
  std::vector<std::string> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(HostName(i));
  halvane::net::DNSPacket packet;
  packet.SetNativePacket(true);
  size_t addresses = 0;
  for (auto _ : aState) {
    for (int i = 0; i < kHosts; ++i) {
      BENCH_CHECK(packet.FillFrom(answers[i].data(), answers[i].size()));
      std::string cname;
      halvane::net::DOHresp addrs;
      halvane::net::ByTypeResults typed;
      halvane::net::AdditionalRecords additional;
      uint32_t ttl = 0xFFFFFFFF;
      // The numeric types of A and AAAA, which the peer spells ns_t_a and ns_t_aaaa. Both passes
      // are given the same result objects, and the addresses are counted after the second.
      for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
        BENCH_CHECK(packet.DohDecode(hosts[i], type, cname, false, addrs, typed, additional, ttl));
      }
      addresses += addrs.addresses.size();
    }
  }
  benchmark::DoNotOptimize(addresses);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kHosts);
}
BENCHMARK(BM_DohDecode)->Unit(benchmark::kMicrosecond);

void BM_NsParse(benchmark::State& aState) {
  const auto answers = RecordedAnswers();
  size_t addresses = 0;
  for (auto _ : aState) {
    for (int i = 0; i < kHosts; ++i) {
      std::vector<NetAddr> found;
      // The same two passes, by type, as the decode above.
      for (uint16_t type : {uint16_t(ns_t_a), uint16_t(ns_t_aaaa)}) {
        ns_msg message;
        // Repeated for each type, since the decoder above is also called once per type on the
        // whole message.
        if (ns_initparse(answers[i].data(), int(answers[i].size()), &message) != 0) abort();
        const int count = ns_msg_count(message, ns_s_an);
        for (int r = 0; r < count; ++r) {
          ns_rr rr;
          if (ns_parserr(&message, ns_s_an, r, &rr) != 0) abort();
          // Every pass visits all three records and keeps two of them for A, one for AAAA.
          if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
          NetAddr addr;
          // The length is tested before the copy, so a record of another size is dropped instead
          // of being read past its end.
          if (type == ns_t_a && ns_rr_rdlen(rr) == 4) {
            addr.inet.family = NetAddr::kFamilyInet;
            memcpy(&addr.inet.ip, ns_rr_rdata(rr), 4);
            found.push_back(addr);
          } else if (type == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
            addr.inet6.family = NetAddr::kFamilyInet6;
            memcpy(addr.inet6.ip, ns_rr_rdata(rr), 16);
            found.push_back(addr);
          }
        }
      }
      addresses += found.size();
    }
  }
  benchmark::DoNotOptimize(addresses);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kHosts);
}
BENCHMARK(BM_NsParse)->Unit(benchmark::kMicrosecond);

}  // namespace
