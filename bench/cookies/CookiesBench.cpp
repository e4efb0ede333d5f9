// Ours (the cookie store and its database) against std::unordered_map and raw SQLite calls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/BootstrapImpl.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookiePersistentStorage.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/CookieStorage.h"

namespace {

using namespace halvane;
using namespace halvane::net;

constexpr int kDomains = 300;
// Must stay a multiple of kDomains for an even spread: 3000 / 300 gives each domain ten cookies,
// numbered 0 to 9 in Nth().
constexpr int kCookies = 3000;
constexpr int kURLs = 10000;

// Process-wide setup shared by the benchmarks that use the cookie code. The thread that first asks
// for it is marked as the main thread, so the benchmarks have to run on that same thread.
struct Environment {
  Environment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    (void)bqTimerImpl::Startup();
    BENCH_CHECK(bqComponentManager::InitGlobal());
    // Held through a pointer that is not deleted, so the SQLite lifetime object stays in place
    // until the process ends.
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    (void)Preferences::InitStaticMembers();
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. The result is copied into dir, because the array is gone after
    // the constructor.
    char pattern[] = "/tmp/cookies_bench.XXXXXX";
    dir = mkdtemp(pattern);
    // The file classes are given a drive-style path, while raw SQLite uses dir as it is.
    // /tmp/cookies_bench.ab12cd becomes C:\tmp\cookies_bench.ab12cd.
    std::string path = "C:" + dir;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    RefPtr<bqIFile> profile;
    BENCH_CHECK(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(profile)));
    bqDirectoryService::Create();
    // Registers the scratch directory as "ProfD". Database() writes its file into the same
    // directory, so the storage under test and the raw SQLite code work on one database.
    BENCH_CHECK(bqDirectoryService::gService->Set("ProfD", profile));
  }
  std::string dir;
};

Environment& Env() {
  // Setup runs once, on the first call. The object is not deleted, so no teardown runs during
  // static destruction.
  static Environment* sEnvironment = new Environment();
  return *sEnvironment;
}

// The cookie set: ten per base domain, on the domain, one host below it and deeper paths.
CookieStruct Nth(int aIndex, int64_t aNow) {
  CookieStruct data;
  // Index 901 gives domain 1 and n 3: a secure cookie c3 on .site1.com with the path /shop/cart.
  const int domain = aIndex % kDomains;
  const int n = aIndex / kDomains;
  data.name = "c" + std::to_string(n);
  data.value = "value" + std::to_string(aIndex);
  // Odd n gives a domain cookie with a leading dot, which also matches hosts below the domain;
  // even n gives a cookie for the www host alone.
  data.host = n % 2 ? ".site" + std::to_string(domain) + ".com"
                    : "www.site" + std::to_string(domain) + ".com";
  static const char* const kPaths[] = {"/", "/a", "/a/b", "/shop/cart", "/a/b/c"};
  // n and n + 5 share a path but differ in parity, so each path occurs once on the domain and once
  // on the www host. For /a these are c1 and c6.
  data.path = kPaths[n % 5];
  // expiry is on the scale of aNow / 1000, which is also what the lookups compare it with; the
  // other times keep the scale of aNow. The offset keeps the cookies from expiring during a run.
  data.expiry = aNow / 1000 + 86400000;
  data.lastAccessed = aNow;
  // Adding the index makes creation times distinct, so cookies with paths of equal length still
  // have one definite order.
  data.creationTime = aNow + aIndex;
  data.updateTime = data.creationTime;
  data.isSecure = n % 3 == 0;
  data.sameSite = SAMESITE_LAX;
  data.schemeMap = SCHEME_HTTPS;
  return data;
}

struct URL {
  std::string mBaseDomain;
  std::string mHost;
  std::string mPath;
  bool mSecure;
};

std::vector<URL> URLs() {
  std::vector<URL> urls;
  static const char* const kPaths[] = {"/", "/a/b/c/d", "/a", "/shop/cart/1", "/other"};
  for (int i = 0; i < kURLs; ++i) {
    const std::string base = "site" + std::to_string((i * 7) % kDomains) + ".com";
    urls.push_back({base, i % 2 ? "www." + base : "img." + base, kPaths[i % 5], i % 4 != 0});
  }
  return urls;
}

void BM_Cookies_GetCookiesFromHost(benchmark::State& aState) {
  (void)Env();
  const int64_t now = KT_Now();
  RefPtr<CookiePrivateStorage> storage = CookiePrivateStorage::Create();
  for (int i = 0; i < kCookies; ++i) {
    CookieStruct data = Nth(i, now);
    const std::string base = "site" + std::to_string(i % kDomains) + ".com";
    // Cookies are filed under the base domain and default origin attributes; the lookup below has
    // to pass the same pair to find them.
    storage->InsertCookie(base, OriginAttributes(), Cookie::Create(data, OriginAttributes()));
  }
  const std::vector<URL> urls = URLs();
  size_t sent = 0;
  for (auto _ : aState) {
    for (const URL& url : urls) {
      // The result vector is new for each URL, in the peer as well, so both sides pay for its
      // allocation.
      std::vector<RefPtr<Cookie>> cookies;
      storage->GetCookiesFromHost(url.mBaseDomain, OriginAttributes(), url.mHost, url.mPath,
                                  url.mSecure, now / 1000, cookies);
      sent += cookies.size();
    }
  }
  benchmark::DoNotOptimize(sent);
}

struct PeerCookie {
  CookieStruct mData;
};

void BM_Peer_GetCookiesFromHost(benchmark::State& aState) {
  const int64_t now = KT_Now();
  std::unordered_map<std::string, std::vector<PeerCookie>> table;
  for (int i = 0; i < kCookies; ++i) {
    table["site" + std::to_string(i % kDomains) + ".com"].push_back({Nth(i, now)});
  }
  const std::vector<URL> urls = URLs();
  size_t sent = 0;
  const int64_t nowMs = now / 1000;
  for (auto _ : aState) {
    for (const URL& url : urls) {
      // Pointers into the table are enough, since the table does not change once the timed loop
      // has begun.
      std::vector<const PeerCookie*> cookies;
      auto it = table.find(url.mBaseDomain);
      if (it == table.end()) continue;
      for (const PeerCookie& c : it->second) {
        const CookieStruct& d = c.mData;
        // A cookie whose expiry equals the current time already counts as expired.
        if ((d.isSecure && !url.mSecure) || d.expiry <= nowMs) continue;
        const bool domain = !d.host.empty() && d.host[0] == '.';
        // The leading dot marks a domain cookie and is no part of the host name, so it is dropped
        // for the exact comparison.
        const std::string_view raw = domain ? std::string_view(d.host).substr(1) : d.host;
        const bool hostOk =
            raw == url.mHost || (domain && url.mHost.size() >= d.host.size() &&
                                 url.mHost.compare(url.mHost.size() - d.host.size(),
                                                   d.host.size(), d.host) == 0);
        if (!hostOk || !CookieChecks::PathInScope(d.path, url.mPath)) continue;
        cookies.push_back(&c);
      }
      // Longer paths come first, then older cookies. Creation times differ within a domain, so an
      // unstable sort still gives one fixed result.
      std::sort(cookies.begin(), cookies.end(), [](const PeerCookie* a, const PeerCookie* b) {
        if (a->mData.path.size() != b->mData.path.size()) {
          return a->mData.path.size() > b->mData.path.size();
        }
        return a->mData.creationTime < b->mData.creationTime;
      });
      sent += cookies.size();
    }
  }
  benchmark::DoNotOptimize(sent);
}

// A "cookies.sqlite" holding the cookie set, written once through raw SQLite.
std::string Database() {
  // The file is written on the first call, and both load benchmarks then read that same file.
  // Env() has to run first because it creates the directory.
  static std::string sPath = [] {
    const std::string path = Env().dir + "/cookies.sqlite";
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    // The closing BEGIN leaves a transaction open across the inserts. Without it each of the 3000
    // rows would be committed on its own, which is far slower. The uniqueness rule holds because
    // no two cookies share both name and host.
    const std::string create =
        "PRAGMA user_version = 17; CREATE TABLE hlv_cookies (id INTEGER PRIMARY KEY, "
        "originAttributes TEXT NOT NULL DEFAULT '', name TEXT, value TEXT, host TEXT, path TEXT, "
        "expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER, "
        "isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
        "schemeMap INTEGER DEFAULT 0, isPartitionedAttributeSet INTEGER DEFAULT 0, updateTime "
        "INTEGER, CONSTRAINT hlv_uniqueid UNIQUE (name, host, path, originAttributes)); BEGIN;";
    if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    const int64_t now = KT_Now();
    for (int i = 0; i < kCookies; ++i) {
      const CookieStruct d = Nth(i, now);
      // The values are quoted by hand, which works because Nth() produces no quote characters. The
      // literals 0, 1 and 2 fill isHttpOnly, sameSite and schemeMap, and i + 1 gives each row its
      // own creation and update time.
      const std::string row =
          "INSERT INTO hlv_cookies (name, value, host, path, expiry, lastAccessed, creationTime, "
          "isSecure, isHttpOnly, sameSite, schemeMap, updateTime) VALUES ('" + d.name + "', '" +
          d.value + "', '" + d.host + "', '" + d.path + "', " + std::to_string(d.expiry) + ", " +
          std::to_string(d.lastAccessed) + ", " + std::to_string(i + 1) + ", " +
          std::to_string(d.isSecure) + ", 0, 1, 2, " + std::to_string(i + 1) + ")";
      if (sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
    // The connection is closed before the path is returned, so it holds no lock when a benchmark
    // opens the file.
    sqlite3_close(db);
    // Later runs find the validation epoch recorded and the partition migration done.
    BENCH_CHECK(Preferences::SetIntValue("network.cookie.validation.lastEpoch", 1));
    BENCH_CHECK(Preferences::SetIntValue("network.cookie.CHIPS.lastMigrateDatabase", 2));
    return path;
  }();
  return sPath;
}

// Counts "cookie-db-closed": the next storage opens the file only once the last one let go.
class CloseCounter final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    // The topic is not looked at, since the observer is registered for a single one.
    ++mClosed;
    return BQ_OK;
  }
  int mClosed = 0;

 private:
  ~CloseCounter() = default;
};
BQ_IMPL_ISUPPORTS(CloseCounter, bqIObserver)

void BM_Cookies_LoadDatabase(benchmark::State& aState) {
  (void)Database();
  RefPtr<CloseCounter> closes = new CloseCounter();
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  if (!obs) abort();
  // Registered before the first storage exists, so no close goes uncounted.
  BENCH_CHECK(obs->AddObserver(closes, "cookie-db-closed", false));
  for (auto _ : aState) {
    RefPtr<CookiePersistentStorage> storage = CookiePersistentStorage::Create();
    storage->StartDatabase();
    // StartDatabase comes first, and the count below is read only after this call, when the load
    // is complete.
    storage->EnsureReadComplete();
    // A partial load would make the timing meaningless, so a wrong count ends the process.
    if (storage->CookieCount() != uint32_t(kCookies)) {
      fprintf(stderr, "loaded %u cookies of %d\n", storage->CookieCount(), kCookies);
      abort();
    }
    aState.PauseTiming();
    // The count is taken before Close, so a notification that arrives during the call itself is
    // noticed too and the wait below cannot hang on it.
    const int closed = closes->mClosed;
    storage->Close();
    SpinEventLoopUntil("close", [&] { return closes->mClosed > closed; });
    // Runs events that are still queued, so that they do not land in the next timed load. The
    // limit of 100 ends the loop even if events keep producing new ones.
    for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
    }
    aState.ResumeTiming();
  }
  BENCH_CHECK(obs->RemoveObserver(closes, "cookie-db-closed"));
}

void BM_Peer_LoadDatabase(benchmark::State& aState) {
  const std::string path = Database();
  for (auto _ : aState) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    sqlite3_stmt* stmt = nullptr;
    // The column numbers below are positions in this list: 7 is isSecure, 10 is sameSite and 13 is
    // updateTime. A change to the list has to be carried over to them.
    if (sqlite3_prepare_v2(db,
                           "SELECT name, value, host, path, expiry, lastAccessed, creationTime, "
                           "isSecure, isHttpOnly, originAttributes, sameSite, schemeMap, "
                           "isPartitionedAttributeSet, updateTime FROM hlv_cookies",
                           -1, &stmt, nullptr) != SQLITE_OK) {
      abort();
    }
    std::vector<CookieStruct> rows;
    rows.reserve(kCookies);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      CookieStruct d;
      // SQLite owns the returned text and may drop it at the next step, so the assignment copies
      // it. A NULL column would give a null pointer, but Database() fills these four columns in
      // each row.
      d.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      d.value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      d.host = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      d.path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      d.expiry = sqlite3_column_int64(stmt, 4);
      d.lastAccessed = sqlite3_column_int64(stmt, 5);
      d.creationTime = sqlite3_column_int64(stmt, 6);
      d.isSecure = sqlite3_column_int(stmt, 7);
      d.sameSite = sqlite3_column_int(stmt, 10);
      d.updateTime = sqlite3_column_int64(stmt, 13);
      rows.push_back(std::move(d));
    }
    // The statement has to be finalized first: sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rows.size() != size_t(kCookies)) abort();
  }
}

// The Cookie header through the request path (access decision, matching, SameSite and
// partition rules, sending order, header text) against the peer's matching, sort and join.
void BM_Cookies_CookieHeader(benchmark::State& aState) {
  (void)Env();
  // Set before the service is fetched below, so the service is created with the preference already
  // in place.
  BENCH_CHECK(Preferences::SetBoolValue("network.cookie.noPersistentStorage", true));
  // Starts from the current hooks and replaces just one, so the others keep their behaviour.
  CookieHooks hooks = GetCookieHooks();
  hooks.getThirdPartyUtil = [] { return BQ_OK; };
  AutoSeamOverride<CookieHooks> present(CookieSeam(), hooks);
  CookieService::ResetForTesting();
  RefPtr<CookieService> service = CookieService::GetSingleton();
  if (!service) {
    aState.SkipWithError("no cookie service");
    // SkipWithError does not leave the function, so the return is needed to avoid using the null
    // service.
    return;
  }
  const int64_t now = KT_Now();
  CookieStorage* storage = service->StorageFor(OriginAttributes());
  for (int i = 0; i < kCookies; ++i) {
    const std::string base = "site" + std::to_string(i % kDomains) + ".com";
    storage->InsertCookie(base, OriginAttributes(), Cookie::Create(Nth(i, now), OriginAttributes()));
  }
  // The URIs are parsed ahead of the timed loop, so the measurement covers collecting and joining
  // but not parsing.
  std::vector<RefPtr<bqIURI>> uris;
  for (const URL& url : URLs()) {
    RefPtr<bqIURI> uri;
    const std::string spec = (url.mSecure ? "https://" : "http://") + url.mHost + url.mPath;
    BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), bqCString(spec.c_str())));
    uris.push_back(uri);
  }
  // One default entry, equal to the attributes the cookies were inserted with.
  const std::vector<OriginAttributes> attrs(1);
  size_t bytes = 0;
  for (auto _ : aState) {
    for (const RefPtr<bqIURI>& uri : uris) {
      std::vector<RefPtr<Cookie>> cookies;
      service->CollectCookiesForURI(uri, nullptr, CookieRequestFacts(), attrs, cookies);
      std::string header;
      CookieChecks::JoinCookieHeader(cookies, header);
      bytes += header.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  // This reference is dropped before the reset, so the function does not keep the old service
  // alive past it.
  service = nullptr;
  CookieService::ResetForTesting();
}

void BM_Peer_CookieHeader(benchmark::State& aState) {
  const int64_t now = KT_Now();
  std::unordered_map<std::string, std::vector<PeerCookie>> table;
  for (int i = 0; i < kCookies; ++i) {
    table["site" + std::to_string(i % kDomains) + ".com"].push_back({Nth(i, now)});
  }
  const std::vector<URL> urls = URLs();
  size_t bytes = 0;
  const int64_t nowMs = now / 1000;
  for (auto _ : aState) {
    for (const URL& url : urls) {
      std::vector<const PeerCookie*> cookies;
      auto it = table.find(url.mBaseDomain);
      if (it == table.end()) continue;
      for (const PeerCookie& c : it->second) {
        const CookieStruct& d = c.mData;
        // The same filter as in the lookup peer, with cookies that have an empty path left out as
        // well.
        if ((d.isSecure && !url.mSecure) || d.expiry <= nowMs || d.path.empty()) continue;
        const bool domain = !d.host.empty() && d.host[0] == '.';
        const std::string_view raw = domain ? std::string_view(d.host).substr(1) : d.host;
        const bool hostOk =
            raw == url.mHost || (domain && url.mHost.size() >= d.host.size() &&
                                 url.mHost.compare(url.mHost.size() - d.host.size(),
                                                   d.host.size(), d.host) == 0);
        if (!hostOk || !CookieChecks::PathInScope(d.path, url.mPath)) continue;
        cookies.push_back(&c);
      }
      std::stable_sort(cookies.begin(), cookies.end(),
                       [](const PeerCookie* a, const PeerCookie* b) {
                         // For site7.com, c4=value1207 and c9=value2707 both have the path /a/b/c,
                         // so the older c4 goes first; c2 with the shorter /a/b follows them.
                         if (a->mData.path.size() != b->mData.path.size()) {
                           return a->mData.path.size() > b->mData.path.size();
                         }
                         return a->mData.creationTime < b->mData.creationTime;
                       });
      std::string header;
      for (const PeerCookie* c : cookies) {
        // A cookie with neither name nor value adds nothing, not even a separator. One without a
        // name is written as its bare value, with no equals sign.
        if (c->mData.name.empty() && c->mData.value.empty()) continue;
        if (!header.empty()) header += "; ";
        if (!c->mData.name.empty()) header += c->mData.name + "=";
        header += c->mData.value;
      }
      bytes += header.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
}

// Each benchmark is followed by its peer and uses the same unit, so the two results stand next to
// each other in the report.
BENCHMARK(BM_Cookies_GetCookiesFromHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_GetCookiesFromHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cookies_LoadDatabase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_LoadDatabase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cookies_CookieHeader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_CookieHeader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
