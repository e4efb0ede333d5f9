// Ours (the I/O service) against std::unordered_map, a direct handler call and
// std::binary_search, same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/NetworkBenchStartup.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/base/bqSuspendableChannelWrapper.h"

namespace {

using namespace halvane;
using namespace halvane::net;

// Times three jobs of the I/O service, each beside a peer that does comparable work: finding the
// handler of a scheme, making a channel and testing a port. The benchmarks share one Environment,
// which Env() builds before the first timed loop and keeps until the process ends. The service and
// the hash map hold the same BenchHandler under the same schemes, so a lookup differs only in how
// the handler is found. One iteration walks a whole input set, so a reported time covers 14
// schemes, 10000 URIs or 10000 ports and not a single call.
constexpr int kURIs = 10000;
constexpr int kPorts = 10000;

// A channel that keeps its load info and nothing else.
class BenchChannel final : public ForwardingChannelWrapper {
 public:
  // No inner channel is wrapped, so GetLoadInfo and SetOwner are overridden to answer from this
  // object.
  explicit BenchChannel(bqILoadInfo* aLoadInfo)
      : ForwardingChannelWrapper(nullptr), mInfo(aLoadInfo) {}
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override {
    // The local takes a second reference and forget() hands that one to the caller, so mInfo keeps
    // its own and the call can be repeated.
    bqCOMPtr<bqILoadInfo> info = mInfo;
    *aLoadInfo = info.forget();
    return BQ_OK;
  }
  bqresult SetOwner(bqISupports*) override { return BQ_OK; }

 private:
  // Private, so the channel can't live on the stack or be deleted directly; its reference count
  // ends it.
  ~BenchChannel() override = default;
  bqCOMPtr<bqILoadInfo> mInfo;
};

class BenchHandler final : public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignLiteral("hlv-bench");
    return BQ_OK;
  }
  bqresult NewChannel(bqIURI*, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override {
    // The reference passes to aResult without being dropped on the way. The benchmark loops
    // release it at the end of each pass, so their times include freeing the channel.
    RefPtr<BenchChannel> channel = new BenchChannel(aLoadInfo);
    *aResult = channel.forget();
    return BQ_OK;
  }
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = false;
    return BQ_OK;
  }

 private:
  ~BenchHandler() = default;
};
BQ_IMPL_ISUPPORTS(BenchHandler, bqIProtocolHandler)

const char* const kSchemes[] = {"http",        "https",  "file",     "data",      "blob",
                                "about",       "jar",    "ws",       "wss",       "hlv-bench",
                                "view-source", "chrome", "resource", "javascript"};

// The process as start-up leaves it, with the service and one registered scheme per row above.
struct Environment {
  Environment() {
    bench::StartComponentsAndPreferences();
    service = bqIOService::GetInstance();
    handler = new BenchHandler();
    for (const char* scheme : kSchemes) {
      // One handler object stands behind all the schemes.
      BENCH_CHECK(service->RegisterProtocolHandler(bqDependentCString(scheme), handler, 0, -1));
      peer.emplace(scheme, handler);
    }
    for (int i = 0; i < kURIs; ++i) {
      bqCOMPtr<bqIURI> uri;
      // Gives distinct specs, from hlv-bench:item/0 to hlv-bench:item/9999.
      const std::string spec = "hlv-bench:item/" + std::to_string(i);
      BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(spec.c_str())));
      uris.push_back(uri);
    }
    bqCOMPtr<bqILoadInfo> info;
    LoadInfoArgs args;
    BENCH_CHECK(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(info)));
    loadInfo = info;
    banned = service->BannedPortsForTesting();
    // std::binary_search in BM_BinarySearchPort needs ascending order.
    std::sort(banned.begin(), banned.end());
  }

  RefPtr<bqIOService> service;
  RefPtr<BenchHandler> handler;
  std::unordered_map<std::string, bqCOMPtr<bqIProtocolHandler>> peer;
  std::vector<bqCOMPtr<bqIURI>> uris;
  bqCOMPtr<bqILoadInfo> loadInfo;
  std::vector<int32_t> banned;
};

Environment& Env() {
  // Built on the first call and never deleted, so no reference held here is released during
  // process exit.
  static Environment* sEnv = new Environment();
  return *sEnv;
}

void BM_HandlerLookup(benchmark::State& aState) {
  Environment& env = Env();
  for (auto _ : aState) {
    for (const char* scheme : kSchemes) {
      // Declared inside the loop, so each lookup also pays for taking and releasing a reference,
      // as the peer's does.
      bqCOMPtr<bqIProtocolHandler> handler;
      BENCH_CHECK(env.service->GetProtocolHandler(scheme, getter_AddRefs(handler)));
      benchmark::DoNotOptimize(handler.get());
    }
  }
}
BENCHMARK(BM_HandlerLookup);

void BM_UnorderedMapHandlerLookup(benchmark::State& aState) {
  Environment& env = Env();
  for (auto _ : aState) {
    for (const char* scheme : kSchemes) {
      // The service folds case first; so does the peer.
      std::string key = scheme;
      // Changes only A to Z: 'H' becomes 'h', while '-' stays. The names in kSchemes are
      // lower-case already, so this adds the cost of folding without altering the key.
      for (char& c : key) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // There is no test against end(): peer was filled from kSchemes, the same array walked here.
      // A scheme added from elsewhere would need one.
      bqCOMPtr<bqIProtocolHandler> handler = env.peer.find(key)->second;
      benchmark::DoNotOptimize(handler.get());
    }
  }
}
BENCHMARK(BM_UnorderedMapHandlerLookup);

void BM_NewChannel(benchmark::State& aState) {
  Environment& env = Env();
  bqCOMPtr<permissions::bqIPrincipal> none;
  for (auto _ : aState) {
    for (bqIURI* uri : env.uris) {
      bqCOMPtr<bqIChannel> channel;
      BENCH_CHECK(BQ_NewChannel(getter_AddRefs(channel), uri, none, 0, bqILoadInfo::TYPE_OTHER));
      benchmark::DoNotOptimize(channel.get());
    }
  }
}
BENCHMARK(BM_NewChannel);

void BM_HandlerNewChannel(benchmark::State& aState) {
  Environment& env = Env();
  for (auto _ : aState) {
    for (bqIURI* uri : env.uris) {
      bqCOMPtr<bqIChannel> channel;
      // Calls the handler directly with the load info made at set-up, which leaves little more
      // than allocating and freeing a BenchChannel to time.
      BENCH_CHECK(env.handler->NewChannel(uri, env.loadInfo, getter_AddRefs(channel)));
      benchmark::DoNotOptimize(channel.get());
    }
  }
}
BENCHMARK(BM_HandlerNewChannel);

void BM_AllowPort(benchmark::State& aState) {
  Environment& env = Env();
  for (auto _ : aState) {
    int allowed = 0;
    for (int32_t port = 1; port <= kPorts; ++port) {
      bool ok = false;
      BENCH_CHECK(env.service->AllowPort(port, nullptr, &ok));
      // Adds 0 or 1, and the sum keeps the answers in use.
      allowed += ok;
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_AllowPort);

void BM_BinarySearchPort(benchmark::State& aState) {
  Environment& env = Env();
  for (auto _ : aState) {
    int allowed = 0;
    for (int32_t port = 1; port <= kPorts; ++port) {
      // A hit means the port is banned, hence the negation. With 3 banned ports in range the sum
      // would be 9997.
      allowed += !std::binary_search(env.banned.begin(), env.banned.end(), port);
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_BinarySearchPort);

}  // namespace

BENCHMARK_MAIN();
