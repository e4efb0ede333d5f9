// BQ_NewURI + GetSpec per line of two URL lists against liburiparser's parse, normalise and
// serialise of the same lines; and GetBaseDomainFromHost over the hosts of one list against a
// std::unordered_set of the same suffix rules walked label by label.
#include <benchmark/benchmark.h>
#include <uriparser/Uri.h>

#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace {

std::vector<std::string> Lines(const char* aFile) {
  std::vector<std::string> lines;
  // The macro must be a string literal, as it is joined with the slash at compile time. A file
  // that does not open yields no lines, hence an empty list.
  std::ifstream in(std::string(VORNIX_URL_DATASETS_DIR "/") + aFile);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

void StartEngine() {
  static const bool sStarted = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    return BQ_SUCCEEDED(bqComponentManager::InitGlobal());
  }();
  (void)sStarted;
}

void BM_NewURI(benchmark::State& aState, const char* aFile) {
  StartEngine();
  const std::vector<std::string> lines = Lines(aFile);
  size_t parsed = 0;
  for (auto _ : aState) {
    parsed = 0;
    for (const std::string& line : lines) {
      bqCOMPtr<bqIURI> uri;
      if (BQ_SUCCEEDED(
              BQ_NewURI(getter_AddRefs(uri), bqDependentCString(line.c_str(), line.size())))) {
        bqCString spec;
        (void)uri->GetSpec(spec);  // measured, not checked
        benchmark::DoNotOptimize(spec.Data());
        ++parsed;
      }
    }
  }
  aState.counters["parsed"] = double(parsed);
  // The flags multiply by the iterations, divide by the time and invert, giving seconds per line,
  // rejected lines included: 1000 lines in 0.5 ms give 5e-7, shown as 500n.
  aState.counters["ns/URL"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void BM_UriParser(benchmark::State& aState, const char* aFile) {
  const std::vector<std::string> lines = Lines(aFile);
  size_t parsed = 0;
  // Allocated once, outside the timing. A result that does not fit in 65,536 characters with its
  // terminator makes uriToStringA fail, and the URL is not counted.
  std::vector<char> out(1 << 16);
  for (auto _ : aState) {
    parsed = 0;
    for (const std::string& line : lines) {
      UriUriA uri;
      const char* error = nullptr;
      if (uriParseSingleUriA(&uri, line.c_str(), &error) == URI_SUCCESS) {
        if (uriNormalizeSyntaxA(&uri) == URI_SUCCESS &&
            uriToStringA(out.data(), &uri, int(out.size()), nullptr) == URI_SUCCESS) {
          benchmark::DoNotOptimize(out.data());
          ++parsed;
        }
        uriFreeUriMembersA(&uri);
      }
    }
  }
  aState.counters["parsed"] = double(parsed);
  aState.counters["ns/URL"] =
      benchmark::Counter(double(lines.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_NewURI, node_files, "files/node_files.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UriParser, node_files, "files/node_files.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NewURI, kasztp, "others/kasztp.txt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UriParser, kasztp, "others/kasztp.txt")->Unit(benchmark::kMillisecond);

// The hosts of kasztp.txt (lower-cased), as liburiparser finds them.
std::vector<std::string> Hosts() {
  std::vector<std::string> hosts;
  for (const std::string& line : Lines("others/kasztp.txt")) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, line.c_str(), &error) == URI_SUCCESS) {
      // hostText is a range into the line, not terminated, with null ends when there is no host;
      // the copy is taken before the members are freed.
      std::string host(
          uri.hostText.first ? uri.hostText.first : "",
          uri.hostText.first ? size_t(uri.hostText.afterLast - uri.hostText.first) : 0);
      for (char& c : host) {
        c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
      }
      if (!host.empty()) {
        // Repeated hosts are kept, so frequent ones weigh more in both benchmarks.
        hosts.push_back(host);
      }
      uriFreeUriMembersA(&uri);
    }
  }
  return hosts;
}

void BM_BaseDomain(benchmark::State& aState) {
  StartEngine();
  RefPtr<bqIEffectiveTLDService> service;
  (void)halvane::net::EffectiveTLDService::GetOrCreate(
      bqIEffectiveTLDService::kIID, reinterpret_cast<void**>(getter_AddRefs(service)));
  const std::vector<std::string> hosts = Hosts();
  for (auto _ : aState) {
    for (const std::string& host : hosts) {
      bqCString base;
      (void)service->GetBaseDomainFromHost(bqDependentCString(host.c_str(), host.size()), 0,
                                           base);  // measured, not checked
      benchmark::DoNotOptimize(base.Data());
    }
  }
  aState.counters["hosts"] = double(hosts.size());
}
BENCHMARK(BM_BaseDomain)->Unit(benchmark::kMillisecond);

// The peer: the list's rules in a set, the host's suffixes tried from the longest down.
void BM_BaseDomainUnorderedSet(benchmark::State& aState) {
  // The set tells the rule's kind and the entry drops its marker: *.ck is kept in wildcard as ck,
  // !a.ck in exception as a.ck.
  std::unordered_set<std::string> ordinary, wildcard, exception;
  {
    std::ifstream in(VORNIX_PUBLIC_SUFFIX_LIST);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.compare(0, 2, "//") == 0) {
        continue;
      }
      line = line.substr(0, line.find_first_of(" \t\r"));
      if (line[0] == '!') {
        exception.insert(line.substr(1));
      } else if (line.compare(0, 2, "*.") == 0) {
        wildcard.insert(line.substr(2));
      } else {
        ordinary.insert(line);
      }
    }
  }
  const std::vector<std::string> hosts = Hosts();
  for (auto _ : aState) {
    for (const std::string& host : hosts) {
      size_t suffix = std::string::npos;
      size_t previous = std::string::npos;
      // Tries the host from its start, dropping one label per turn. With the rule co.uk,
      // x.shop.co.uk is tried at 0, 2 and 7, where it matches, so suffix is 7.
      for (size_t at = 0; at != std::string::npos;) {
        const std::string rest = host.substr(at);
        // A wildcard covers one label more than its text, so the suffix starts at the label
        // before: with *.ck, x.b.ck matches ck at 4 and takes 2, for b.ck.
        if (wildcard.count(rest) && previous != std::string::npos) {
          suffix = previous;
          break;
        }
        if (exception.count(rest)) {
          // An exception takes its first label out of the suffix: for !a.ck, the host a.ck gets
          // suffix 2, ck. It is longer than the wildcard it overrides, so the walk reaches it
          // first.
          const size_t dot = host.find('.', at);
          suffix = dot == std::string::npos ? at : dot + 1;
          break;
        }
        // wildcard matches here only when the host is the bare text of the rule, with no label
        // before it.
        if (ordinary.count(rest) || wildcard.count(rest)) {
          suffix = at;
          break;
        }
        const size_t dot = host.find('.', at);
        previous = at;
        at = dot == std::string::npos ? std::string::npos : dot + 1;
        // No rule matched, so the last label serves as the suffix: a.local gives 2.
        if (at == std::string::npos) {
          suffix = previous;
        }
      }
      std::string base;
      // The base is the suffix and one label before it. The dot ahead of the suffix is at suffix -
      // 1, so the search starts one before that: for suffix 7 in x.shop.co.uk it finds the dot at
      // 1 and gives shop.co.uk. A host that is itself a suffix, at 0, has an empty base.
      if (suffix != std::string::npos && suffix > 0) {
        const size_t dot = host.rfind('.', suffix - 2);
        base = host.substr(dot == std::string::npos ? 0 : dot + 1);
      }
      benchmark::DoNotOptimize(base.data());
    }
  }
  aState.counters["hosts"] = double(hosts.size());
}
BENCHMARK(BM_BaseDomainUnorderedSet)->Unit(benchmark::kMillisecond);

}  // namespace
