// getProxyForURI over a "ProxyBypass" list of 1,000 entries (patterns and address prefixes) and
// a three-entry "ProxyServer" list, with the reader's cache warm, against a loop that matches the
// same entries with fnmatch(3) and suffix comparisons and then picks the scheme's server.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/diagnostics/Logging.h"
#include "toolkit/system-proxy/bqWindowsSystemProxySettings.h"

namespace {

using halvane::toolkit::system::bqWindowsSystemProxySettings;
using halvane::toolkit::system::WindowsInternetFunctionsWrapper;

constexpr int kEntries = 1000;

std::vector<std::string> BypassEntries() {
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i) {
    if (i % 10 == 9) {
      entries.push_back("10." + std::to_string(i % 250) + ".0.0/16");
    } else if (i % 2) {
      entries.push_back("*.corp" + std::to_string(i) + ".lan");
    } else {
      entries.push_back("host" + std::to_string(i) + ".intra");
    }
  }
  return entries;
}

std::u16string Wide(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

// The reader with its cache filled: what every read after the first answers.
class WarmReader final : public WindowsInternetFunctionsWrapper {
 public:
  WarmReader(std::u16string aServers, std::u16string aBypass)
      : mServers(std::move(aServers)), mBypass(std::move(aBypass)) {}
  bqresult ReadInternetOption(uint32_t aOption, uint32_t& aFlags, bqAString& aValue) override {
    aFlags = 3;
    const std::u16string& text = aOption == kProxyServer ? mServers : mBypass;
    aValue.AssignChars(text.data(), text.size());
    return BQ_OK;
  }

 private:
  std::u16string mServers, mBypass;
};

const char* kHosts[] = {"www.example.org", "a.corp501.lan", "host998.intra.example"};

void BM_GetProxyForURI_Bypass1000(benchmark::State& aState) {
  // The settings log what they read.
  static const bool sLogging = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sLogging;
  std::string bypass;
  for (const std::string& entry : BypassEntries()) bypass += entry + ";";
  RefPtr<WarmReader> reader =
      new WarmReader(u"http=h1:80;https=h2:443;d:8080", Wide(bypass));
  RefPtr<bqWindowsSystemProxySettings> settings = new bqWindowsSystemProxySettings(
      reader, [](const char*) -> std::optional<std::string> { return std::nullopt; });
  bqCString scheme, host, spec, result;
  scheme.AssignLiteral("http");
  const char* name = kHosts[aState.range(0)];
  host.AssignChars(name);
  for (auto _ : aState) {
    BENCH_CHECK(settings->GetProxyForURI(spec, scheme, host, -1, result));
    benchmark::DoNotOptimize(result.BeginReading());
  }
}
BENCHMARK(BM_GetProxyForURI_Bypass1000)->Arg(0)->Arg(1)->Arg(2);

// The same matching written directly: fnmatch for the patterns, a prefix comparison of the
// address text for the prefixes, an equality test for the plain names; the same text is split
// and converted on each call, as the settings do.
void BM_Peer_FnmatchLoop_Bypass1000(benchmark::State& aState) {
  std::string bypass;
  for (const std::string& entry : BypassEntries()) bypass += entry + ";";
  std::u16string wideBypass = Wide(bypass);
  std::u16string wideServers = u"http=h1:80;https=h2:443;d:8080";
  std::string host = kHosts[aState.range(0)];
  for (auto _ : aState) {
    std::string list(wideBypass.begin(), wideBypass.end());
    bool bypassed = false;
    size_t start = 0;
    while (!bypassed && start < list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      std::string entry = list.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) continue;
      size_t slash = entry.find('/');
      if (slash != std::string::npos) {
        std::string net = entry.substr(0, entry.find(".0.0/"));
        bypassed = host.compare(0, net.size(), net) == 0;
      } else if (entry[0] == '*') {
        bypassed = fnmatch(entry.c_str(), host.c_str(), 0) == 0 ||
                   (host.size() >= entry.size() - 1 &&
                    host.compare(host.size() - (entry.size() - 2), entry.size() - 2,
                                 entry, 2) == 0);
      } else {
        bypassed = entry == host;
      }
    }
    std::string result = "DIRECT";
    if (!bypassed) {
      std::string servers(wideServers.begin(), wideServers.end());
      size_t at = servers.find("http=");
      result = "PROXY " + servers.substr(at + 5, servers.find(';', at) - at - 5);
    }
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(BM_Peer_FnmatchLoop_Bypass1000)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
