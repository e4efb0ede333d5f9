// Ours (the protocol proxy service) against plain std::string and std::string_view loops, same
// run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>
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
#include "vazazar/base/bqProtocolProxyService.h"
#include "vazazar/base/bqSuspendableChannelWrapper.h"

namespace {

using namespace halvane;
using namespace halvane::net;

// One pass over the URIs makes 10,000 proxy decisions, so a reported iteration time covers them
// all, not a single lookup. The value is a multiple of 4, which gives each host kind built in
// Environment exactly 2,500 entries.
constexpr int kURIs = 10000;
constexpr int kFilters = 50;

// Carries a URI and nothing else. The wrapper base gets a null inner channel, so GetURI is
// answered here from mURI instead of being forwarded.
class BenchChannel final : public ForwardingChannelWrapper {
 public:
  explicit BenchChannel(bqIURI* aURI) : ForwardingChannelWrapper(nullptr), mURI(aURI) {}
  bqresult GetURI(bqIURI** aURI) override {
    // The local copy takes its own reference, and forget() hands that one to the caller, so mURI
    // stays valid for the next call.
    bqCOMPtr<bqIURI> uri = mURI;
    *aURI = uri.forget();
    return BQ_OK;
  }

 private:
  ~BenchChannel() override = default;
  bqCOMPtr<bqIURI> mURI;
};

// A minimal handler, enough to register "http" with the I/O service. The private destructor leaves
// deletion to reference counting, so instances must live on the heap behind a RefPtr.
class BenchHandler final : public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetScheme(bqACString& aScheme) override {
    aScheme.AssignLiteral("http");
    return BQ_OK;
  }
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo*, bqIChannel** aResult) override {
    RefPtr<BenchChannel> channel = new BenchChannel(aURI);
    *aResult = channel.forget();
    return BQ_OK;
  }
  bqresult AllowPort(int32_t, const char*, bool* aAllowed) override {
    *aAllowed = true;
    return BQ_OK;
  }

 private:
  ~BenchHandler() = default;
};
BQ_IMPL_ISUPPORTS(BenchHandler, bqIProtocolHandler)

class Counter final : public bqIProtocolProxyCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnProxyAvailable(bqICancelable*, bqIChannel*, bqIProxyInfo* aProxy, bqresult) override {
    // Only a non-null proxy info is counted. The status argument is ignored, so a failed resolve
    // without proxy info looks the same as a direct connection.
    mProxied += aProxy ? 1 : 0;
    return BQ_OK;
  }
  int mProxied = 0;

 private:
  ~Counter() = default;
};
BQ_IMPL_ISUPPORTS(Counter, bqIProtocolProxyCallback)

// The no-proxies list: 30 name suffixes, 10 IPv4 networks, 10 names with a port.
std::string NoProxiesList() {
  std::string list;
  for (int i = 0; i < 30; ++i) list += "*.corp" + std::to_string(i) + ".lan, ";
  for (int i = 0; i < 10; ++i) list += "10." + std::to_string(i) + ".0.0/16, ";
  for (int i = 0; i < 10; ++i) list += "svc" + std::to_string(i) + ".test:8080, ";
  return list;
}

// Fixture shared by the benchmarks that need the service. The order of its constructor matters:
// components and preferences start first, the handler and proxy settings follow, and the service
// is initialized only once those settings are stored.
struct Environment {
  Environment() {
    bench::StartComponentsAndPreferences();
    io = bqIOService::GetInstance();
    BENCH_CHECK(io->RegisterProtocolHandler(bqCString("http"),
                                            RefPtr<BenchHandler>(new BenchHandler()),
                                            kAllowsProxy | kAllowsProxyHTTP, 80));
    BENCH_CHECK(Preferences::SetIntValue("network.proxy.type", 1));
    BENCH_CHECK(Preferences::SetCStringValue("network.proxy.http", bqCString("proxy.test")));
    BENCH_CHECK(Preferences::SetIntValue("network.proxy.http_port", 3128));
    const std::string list = NoProxiesList();
    BENCH_CHECK(Preferences::SetCStringValue("network.proxy.no_proxies_on",
                                             bqCString(list.c_str(), list.size())));
    service = new bqProtocolProxyService();
    BENCH_CHECK(service->Init());
    for (int i = 0; i < kURIs; ++i) {
      // A quarter each: excluded by name, by network, by port, and proxied.
      std::string host;
      switch (i % 4) {
        case 0:
          host = "h" + std::to_string(i) + ".corp" + std::to_string(i % 30) + ".lan";
          break;
        case 1:
          host = "10." + std::to_string(i % 10) + ".1." + std::to_string(i % 250);
          break;
        case 2:
          host = "svc" + std::to_string(i % 10) + ".test:8080";
          break;
        default:
          host = "www" + std::to_string(i) + ".example.com";
          break;
      }
      // The plain loop reads this text, port included, while the service gets the same host as a
      // URI inside a channel. Both vectors are filled in the same order.
      hosts.push_back(host);
      bqCOMPtr<bqIURI> uri;
      const std::string spec = "http://" + host + "/";
      BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.c_str())));
      channels.push_back(RefPtr<bqIChannel>(new BenchChannel(uri)));
    }
  }
  RefPtr<bqIOService> io;
  RefPtr<bqProtocolProxyService> service;
  std::vector<RefPtr<bqIChannel>> channels;
  std::vector<std::string> hosts;
};

Environment& Env() {
  // Built on the first call, which the benchmarks make before their timed loop, and then reused.
  // It is never deleted, so no service or channel is torn down during static destruction at exit.
  static Environment* sEnv = new Environment();
  return *sEnv;
}

void BM_AsyncResolveManual(benchmark::State& aState) {
  Environment& env = Env();
  RefPtr<Counter> counter = new Counter();
  for (auto _ : aState) {
    for (const RefPtr<bqIChannel>& channel : env.channels) {
      bqCOMPtr<bqICancelable> cancel;
      BENCH_CHECK(env.service->AsyncResolve2(channel, 0, counter, nullptr, getter_AddRefs(cancel)));
    }
  }
  benchmark::DoNotOptimize(counter->mProxied);
}
BENCHMARK(BM_AsyncResolveManual);

// The peer: the same list parsed into plain structs, matched with std::string operations.
struct PlainFilter {
  // Selects the fields that count: mNetwork and mMask for an address rule, mSuffix for a name
  // rule.
  bool mIsAddress = false;
  uint32_t mNetwork = 0, mMask = 0;
  std::string mSuffix;
  // Zero means the rule holds for any port.
  int mPort = 0;
};

std::vector<PlainFilter> PlainFilters() {
  std::vector<PlainFilter> filters;
  for (int i = 0; i < 30; ++i)
    filters.push_back({false, 0, 0, ".corp" + std::to_string(i) + ".lan", 0});
  for (int i = 0; i < 10; ++i) {
    PlainFilter filter;
    filter.mIsAddress = true;
    // Kept in host byte order to match the ntohl() result in PlainAllowsProxy; i = 3 gives
    // 0x0A030000, which is 10.3.0.0.
    filter.mNetwork = (10u << 24) | (uint32_t(i) << 16);
    filter.mMask = 0xFFFF0000u;
    filters.push_back(filter);
  }
  for (int i = 0; i < 10; ++i)
    filters.push_back({false, 0, 0, "svc" + std::to_string(i) + ".test", 8080});
  return filters;
}

// Returns false at the first rule that excludes the host and true when none does, so a proxied
// host is the slowest case: it walks the whole list.
bool PlainAllowsProxy(const std::vector<PlainFilter>& aFilters, const std::string& aHostPort) {
  std::string host = aHostPort;
  int port = 80;
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    port = atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  in_addr address;
  // Decides which rules can apply at all: address rules are tried only on dotted IPv4 hosts and
  // name rules only on the rest.
  const bool isAddress = inet_pton(AF_INET, host.c_str(), &address) == 1;
  const uint32_t value = isAddress ? ntohl(address.s_addr) : 0;
  for (const PlainFilter& filter : aFilters) {
    if (filter.mIsAddress != isAddress || (filter.mPort && filter.mPort != port)) continue;
    if (isAddress) {
      if ((value & filter.mMask) == filter.mNetwork) return false;
    } else if (host.size() >= filter.mSuffix.size() &&
               strcasecmp(host.c_str() + host.size() - filter.mSuffix.size(),
                          filter.mSuffix.c_str()) == 0) {
      // A suffix without a leading dot must start at a label boundary: "svc1.test" matches itself
      // and "a.svc1.test", but not "xsvc1.test".
      const size_t start = host.size() - filter.mSuffix.size();
      if (filter.mSuffix[0] == '.' || start == 0 || host[start - 1] == '.') return false;
    }
  }
  return true;
}

void BM_PlainNoProxiesLoop(benchmark::State& aState) {
  Environment& env = Env();
  const std::vector<PlainFilter> filters = PlainFilters();
  for (auto _ : aState) {
    // Ends at 2,500 in each pass, since only the "www" quarter gets past all the filters.
    int proxied = 0;
    for (const std::string& host : env.hosts) proxied += PlainAllowsProxy(filters, host) ? 1 : 0;
    benchmark::DoNotOptimize(proxied);
  }
}
BENCHMARK(BM_PlainNoProxiesLoop);

constexpr const char kPACString[] =
    "PROXY a.example:3128; PROXY b.example:8080; SOCKS s.example:1080; HTTPS h.example:443; DIRECT";

void BM_ParsePACResult(benchmark::State& aState) {
  Environment& env = Env();
  const bqCString text(kPACString);
  for (auto _ : aState) {
    // The chain is released at the end of each pass, so the timing includes freeing it as well as
    // parsing.
    RefPtr<bqProxyInfo> chain = env.service->ParsePACResult(text, 0);
    benchmark::DoNotOptimize(chain.get());
  }
}
BENCHMARK(BM_ParsePACResult);

struct PlainProxy {
  std::string mType;
  std::string mHost;
  int mPort = -1;
};

void BM_StringViewPACSplitter(benchmark::State& aState) {
  for (auto _ : aState) {
    std::vector<PlainProxy> chain;
    std::string_view rest(kPACString);
    while (!rest.empty()) {
      size_t end = rest.find(';');
      std::string_view entry = rest.substr(0, end);
      // With no semicolon left, the rest becomes empty and the loop ends after this entry.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      if (entry.empty()) continue;
      size_t blank = entry.find(' ');
      PlainProxy proxy;
      std::string_view type = entry.substr(0, blank);
      int defaultPort = 1080;
      // The view is not null-terminated, so the comparison is bounded by its size; the separate
      // length test then rejects a mere prefix such as "PRO".
      if (strncasecmp(type.data(), "proxy", type.size()) == 0 && type.size() == 5) {
        proxy.mType = "http";
        defaultPort = 80;
      } else if (strncasecmp(type.data(), "https", type.size()) == 0 && type.size() == 5) {
        proxy.mType = "https";
        defaultPort = 443;
      } else if (strncasecmp(type.data(), "socks", type.size()) == 0 && type.size() == 5) {
        proxy.mType = "socks4";
      } else if (strncasecmp(type.data(), "direct", type.size()) == 0 && type.size() == 6) {
        proxy.mType = "direct";
      } else {
        continue;
      }
      // "DIRECT" has no blank, so its host stays empty and its port stays -1. "PROXY
      // a.example:3128" splits into host "a.example" and port 3128.
      if (blank != std::string_view::npos) {
        std::string_view hostPort = entry.substr(blank + 1);
        size_t colon = hostPort.rfind(':');
        proxy.mHost = std::string(hostPort.substr(0, colon));
        proxy.mPort = colon == std::string_view::npos
                          ? defaultPort
                          : atoi(std::string(hostPort.substr(colon + 1)).c_str());
      }
      chain.push_back(std::move(proxy));
    }
    benchmark::DoNotOptimize(chain.data());
  }
}
BENCHMARK(BM_StringViewPACSplitter);

}  // namespace

BENCHMARK_MAIN();
