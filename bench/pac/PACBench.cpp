// One FindProxyForURL call of a typical PAC script (domain, pattern and network tests over the
// standard helper functions, no name lookups) through the PAC evaluator, against duktape and mujs
// running the same helpers and script in process. Ratio ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/ProxyAutoConfig.h"

#if VORNIX_BENCH_HAVE_DUKTAPE
#include <duktape.h>
#endif
#if VORNIX_BENCH_HAVE_MUJS
#include <mujs.h>
#endif

namespace {

// Each benchmark loads the script once and then, in each iteration, makes one call and compares
// the answer with kAnswer, so an engine cannot score by returning something else. The peers get
// the host functions, helper script and PAC script as one source text and are compiled in when
// their macros are nonzero. A failed step prints its expression and aborts the run. The do/while
// wrapper makes the macro a single statement, so it can follow an if without braces.
#define PAC_BENCH_REQUIRE(aExpr)                              \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

// The test host falls through each condition to the last return. It contains dots, matches neither
// the domains nor the patterns, and its three dots are not more than 4. The call thus runs the
// whole chain of tests.
constexpr char kScript[] = R"(
function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".corp.example") ||
      localHostOrDomainIs(host, "intranet.example"))
    return "DIRECT";
  if (isInNet(host, "10.0.0.0", "255.0.0.0") || isInNet(host, "192.168.0.0", "255.255.0.0"))
    return "DIRECT";
  if (shExpMatch(url, "*://*.media.example/*") || shExpMatch(host, "cdn?.example.net"))
    return "PROXY media.proxy.example:3128; DIRECT";
  if (dnsDomainLevels(host) > 4) return "PROXY deep.proxy.example:8080";
  return "PROXY a.proxy.example:8080; PROXY b.proxy.example:8080; DIRECT";
})";
constexpr char kURL[] = "http://www.shop.example.org/catalogue/item?id=42";
// Must stay the host part of kURL, because the two are passed separately and the script tests
// both.
constexpr char kHost[] = "www.shop.example.org";
// Has to equal the script's last return string exactly, spaces included, or the benchmarks abort.
constexpr char kAnswer[] = "PROXY a.proxy.example:8080; PROXY b.proxy.example:8080; DIRECT";

// The host functions the peers lack; the script does not reach them.
constexpr char kPeerHostFunctions[] =
    "function dnsResolve(h) { return null; } function myIpAddress() { return '127.0.0.1'; }"
    "function alert(m) {}";

// The static initializer configures one evaluator on first use and hands back the same pointer
// afterwards. Logging and component wiring come before creation, and the thread index is set
// before ConfigurePAC.
halvane::net::PACEvaluator* OurEvaluator() {
  static halvane::net::PACEvaluator* sEvaluator = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::WireComponentManagerNeighbours();
    halvane::net::PACEvaluator* evaluator = halvane::net::NewProxyAutoConfig();
    PAC_BENCH_REQUIRE(evaluator);
    uint32_t index = 0;
    PAC_BENCH_REQUIRE(KT_NewThreadPrivateIndex(&index, nullptr) == KT_SUCCESS);
    evaluator->SetThreadLocalIndex(index);
    evaluator->ConfigurePAC(bqCString("http://pac.example/proxy.pac"), bqCString(kScript), true, 0,
                            nullptr);
    return evaluator;
  }();
  return sEvaluator;
}

void BM_FindProxyForURL_Ours(benchmark::State& aState) {
  halvane::net::PACEvaluator* evaluator = OurEvaluator();
  const bqCString url(kURL), host(kHost);
  for (auto _ : aState) {
    // Reset in each iteration, so a callback that does not run counts as a failure. The callback
    // captures this local by reference and the check follows at once, so the answer has to arrive
    // before GetProxyForURI returns.
    bool right = false;
    evaluator->GetProxyForURI(url, host, [&](bqresult aStatus, const bqCString& aResult) {
      right = BQ_SUCCEEDED(aStatus) && aResult.EqualsCStr(kAnswer);
    });
    PAC_BENCH_REQUIRE(right);
  }
}
BENCHMARK(BM_FindProxyForURL_Ours);

#if VORNIX_BENCH_HAVE_DUKTAPE
void BM_FindProxyForURL_Duktape(benchmark::State& aState) {
  duk_context* ctx = duk_create_heap_default();
  PAC_BENCH_REQUIRE(ctx);
  const std::string setup =
      std::string(kPeerHostFunctions) + halvane::net::kPACHelperScript + kScript;
  PAC_BENCH_REQUIRE(duk_peval_string(ctx, setup.c_str()) == 0);
  // Evaluating the setup leaves its result on the value stack. Dropping it lets the loop start
  // from an empty stack.
  duk_pop(ctx);
  for (auto _ : aState) {
    PAC_BENCH_REQUIRE(duk_get_global_string(ctx, "FindProxyForURL"));
    duk_push_string(ctx, kURL);
    duk_push_string(ctx, kHost);
    // The protected call replaces the function and its two arguments with one value, either the
    // result or the error.
    PAC_BENCH_REQUIRE(duk_pcall(ctx, 2) == DUK_EXEC_SUCCESS);
    PAC_BENCH_REQUIRE(std::string(duk_get_string(ctx, -1)) == kAnswer);
    // Removes the result; otherwise the stack would grow by one value in each iteration.
    duk_pop(ctx);
  }
  duk_destroy_heap(ctx);
}
BENCHMARK(BM_FindProxyForURL_Duktape);
#endif

#if VORNIX_BENCH_HAVE_MUJS
void BM_FindProxyForURL_Mujs(benchmark::State& aState) {
  js_State* J = js_newstate(nullptr, nullptr, 0);
  PAC_BENCH_REQUIRE(J);
  const std::string setup =
      std::string(kPeerHostFunctions) + halvane::net::kPACHelperScript + kScript;
  // Runs the declarations once, so the loop measures calls and not parsing.
  PAC_BENCH_REQUIRE(js_dostring(J, setup.c_str()) == 0);
  for (auto _ : aState) {
    js_getglobal(J, "FindProxyForURL");
    // mujs expects a this value between the function and its arguments. It is not counted in the 2
    // passed to js_pcall.
    js_pushnull(J);
    js_pushstring(J, kURL);
    js_pushstring(J, kHost);
    PAC_BENCH_REQUIRE(js_pcall(J, 2) == 0);
    PAC_BENCH_REQUIRE(std::string(js_tostring(J, -1)) == kAnswer);
    // The call has already consumed the function, this value and arguments, so one pop restores
    // the stack for the next iteration.
    js_pop(J, 1);
  }
  js_freestate(J);
}
BENCHMARK(BM_FindProxyForURL_Mujs);
#endif

}  // namespace
