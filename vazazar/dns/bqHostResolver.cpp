/*
 * Answers host lookups from a record map or starts a DNS-over-HTTPS (TRR) or native lookup for
 * them. ResolveHost tries the cache, then NameLookup picks a road by mode; native work waits in
 * priority queues until RunLookupTask takes it on a pool thread, and both roads end in the two
 * completion functions. These update the record, may retry, and hand back the waiting callbacks.
 * Shared state is locked in a fixed order: mDBLock for the map, mQueueLock for queues and
 * counters, then a record's own lock. Callbacks run after these locks are released.
 */
#include "vazazar/dns/bqHostResolver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/DNSTelemetry.h"
#include "vazazar/dns/NativeHTTPSRecords.h"
#include "vazazar/dns/ResolverTRRService.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sResolverLog("bqHostResolver");
#define LOG(...) HLV_LOG(sResolverLog, halvane::LogLevel::Debug, __VA_ARGS__)
#define LOG_ERROR(...) HLV_LOG(sResolverLog, halvane::LogLevel::Error, __VA_ARGS__)

// Lifetime in seconds of a failed address lookup. By-type records take their negative lifetime
// from a pref instead.
constexpr uint32_t kNegativeRecordLifetime = 60;
// At this many queued records ResolveHost turns away medium and low priority lookups that would
// add another: with 149 pending a new one is accepted, with 150 it is refused. High priority
// requests and requests joining a running lookup pass.
constexpr uint32_t kMaxPendingBeforeRefusal = 150;
// The skip reasons after which a failed DNS-over-HTTPS attempt goes straight to the native road
// when recoverable errors are retried: mode not enabled, the disable flag, not confirmed, a
// temporarily blocked host, no answers, an excluded host, an RCODE failure, no connectivity and
// NXDOMAIN.
constexpr uint32_t kNonRecoverableSkipReasons = 0x75024440;

// Null means GetAddrInfo is used. It is atomic because pool threads read it while another thread
// may set it.
std::atomic<NativeLookupFunction> sNativeLookup{nullptr};

// Whether the operating system answers HTTPS-record queries (Windows 10.0 build 22000 or later),
// decided once by the first resolver.
std::atomic<bool> sNativeHTTPSSupported{false};

// Windows 11 still reports release "10.0", so the build number makes the difference: "10.0" with
// build 22631 passes, with build 19045 it does not. The release is compared as an exact string, so
// any other release fails whatever its build. A query that fails counts as no support.
bool SystemAnswersHTTPSQueries() {
  char release[32], build[32];
  if (KT_GetSystemInfo(KT_SI_RELEASE, release, sizeof(release)) != KT_SUCCESS ||
      KT_GetSystemInfo(KT_SI_RELEASE_BUILD, build, sizeof(build)) != KT_SUCCESS) {
    return false;
  }
  return strcmp(release, "10.0") == 0 && atoi(build) >= 22000;
}

// The first pref is a master switch. With it on, either the Windows 10 pref or the detected system
// support is enough.
bool NativeHTTPSQueriesAllowed() {
  return StaticPrefMirrors::network_dns_native_https_query() &&
         (StaticPrefMirrors::network_dns_native_https_query_win10() ||
          sNativeHTTPSSupported.load());
}

// Scoped write lock, so that the early returns inside locked blocks release it. AutoReadLock is
// its counterpart for readers of the map.
class AutoWriteLock {
 public:
  explicit AutoWriteLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.writeLock(); }
  ~AutoWriteLock() { mLock.writeUnlock(); }

 private:
  halvane::RWLock& mLock;
};

class AutoReadLock {
 public:
  explicit AutoReadLock(halvane::RWLock& aLock) : mLock(aLock) { mLock.readLock(); }
  ~AutoReadLock() { mLock.readUnlock(); }

 private:
  halvane::RWLock& mLock;
};

// The networking code's host-name syntax: DNS labels, IPv6 literals (with zone) and '_'.
bool IsValidHostSyntax(const std::string& aHost) {
  // The length limit also bounds the port-prefixed name that ResolveHost formats into a fixed
  // buffer. An empty name would pass this function; ResolveHost refuses it beforehand.
  if (aHost.size() > 255) return false;
  for (unsigned char c : aHost) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// Number of threads that medium and low priority lookups may use together. A pref of 0 or below
// still gives 1, since with a limit of 0 TakeNextPending would leave those records queued forever.
// The pref is read at each call, whereas the pool size derived from it is fixed in Init.
uint32_t AnyPriorityLimit() {
  return uint32_t(std::max<int32_t>(1, StaticPrefMirrors::network_dns_max_any_priority_threads()));
}

// Clamps a negative time difference to 0 before it is reported as a sample.
int64_t Saturated(int64_t aTicks) { return aTicks < 0 ? 0 : aTicks; }

void Accumulate(const char* aMetric, const char* aLabel, int64_t aSample) {
  GetDNSHooks().accumulate(aMetric, nullptr, aLabel, aSample);
}

void CountLookupMethod(int64_t aMethod) { Accumulate("dns.lookupMethod", nullptr, aMethod); }

// Indexed by (private ? 1 : 0), plus 2 for a by-type lookup: a private HTTPS-record lookup gives 1
// + 2 = 3, "https_private". Reordering the entries would mislabel the counts.
const char* const kNativeCountLabels[] = {"regular", "private", "https_regular", "https_private"};

// Compares two answers regardless of address order by sorting copies of both lists; the originals
// keep their order. Answers from different resolvers or TRR types differ even with equal
// addresses. Lifetimes are not compared, which is why the caller takes over the new timings when
// this returns true.
bool SameRRSet(const AddrInfo& aA, const AddrInfo& aB) {
  if (aA.Resolver() != aB.Resolver() || aA.TrrType() != aB.TrrType()) return false;
  if (aA.Addresses().size() != aB.Addresses().size()) {
    LOG("different_rrset true due to length change\n");
    return false;
  }
  std::vector<NetAddr> a = aA.Addresses(), b = aB.Addresses();
  SortNetAddrs(a);
  SortNetAddrs(b);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      LOG("different_rrset true due to content change\n");
      return false;
    }
  }
  LOG("different_rrset false\n");
  return true;
}

// Returns a reordered copy, or null when the present order can stay: no info, pref off, fewer than
// two addresses, or a first address that is not IPv4. Callers replace their info only on a
// non-null result.
RefPtr<AddrInfo> PreferIPv6(const RefPtr<AddrInfo>& aInfo) {
  if (!aInfo || !StaticPrefMirrors::network_dns_preferIPv6() || aInfo->Addresses().size() < 2 ||
      aInfo->Addresses()[0].Family() != NetAddr::kFamilyInet) {
    return nullptr;
  }
  std::vector<NetAddr> reordered = aInfo->Addresses();
  StableSortByFamily(reordered);
  return aInfo->WithAddresses(std::move(reordered));
}

// These two casts rely on CreateRecordForKey building a HostAddrRecord for the default type and a
// HostTypeRecord for the others. A null record or one of the other kind gives null, so callers can
// use the result as a test.
HostAddrRecord* AsAddr(HostRecord* aRecord) {
  return aRecord && aRecord->IsAddrRecord() ? static_cast<HostAddrRecord*>(aRecord) : nullptr;
}
HostTypeRecord* AsType(HostRecord* aRecord) {
  return aRecord && !aRecord->IsAddrRecord() ? static_cast<HostTypeRecord*>(aRecord) : nullptr;
}

}  // namespace

// Replaces the native lookup for the whole process; passing null goes back to GetAddrInfo. A task
// already running keeps the function it loaded at its start.
void SetNativeLookupForTesting(NativeLookupFunction aFunction) { sNativeLookup.store(aFunction); }

bool bqHostResolver::NativeHTTPSSupported() { return sNativeHTTPSSupported.load(); }

// Bits 11 and 12 of the flags carry the request's TRR mode, so flags of 0x1000 ask for mode 2. For
// an excluded host two flags are added that close both the TRR road and the native HTTPS query.
// ResolveHost, DetachCallback and CancelAsyncRequest all apply this before building a key, since
// the added flags become part of it. It is called before the resolver's locks are taken.
uint32_t bqHostResolver::KeyFlags(const std::string& aHost, uint32_t aFlags, bool* aExcluded) {
  *aExcluded = false;
  ResolverTRRService* trr = ResolverTRRService::Instance();
  if (!trr || !trr->IsExcluded(aHost, (aFlags >> 11) & 3)) return aFlags;
  *aExcluded = true;
  return aFlags | RESOLVE_DISABLE_TRR | RESOLVE_DISABLE_NATIVE_HTTPS_QUERY;
}

// Runs one pending record (and its immediate re-lookups) on a pool thread.
class LookupTask final : public halvane::RunnableBase {
 public:
  // The task names no record: RunLookupTask picks one when it starts. The reference held here
  // keeps the resolver alive until the task is gone.
  explicit LookupTask(bqHostResolver* aResolver) : mResolver(aResolver) {}
  bqresult Run() override {
    mResolver->RunLookupTask();
    return BQ_OK;
  }

 private:
  RefPtr<bqHostResolver> mResolver;
};

bqHostResolver::bqHostResolver() : mCreationTime(DNSNow()) {}
bqHostResolver::~bqHostResolver() = default;

uint32_t bqHostResolver::Release() {
  // fetch_sub returns the old count, hence the - 1. The acquire-release order makes the writes of
  // other threads that dropped their references visible to the thread that deletes the object.
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

// Hands out a resolver only after Init succeeded; on failure the half-built object is released and
// aResult is left as it was.
bqresult bqHostResolver::Create(RefPtr<bqHostResolver>* aResult) {
  RefPtr<bqHostResolver> resolver = new bqHostResolver();
  BQ_TRY(resolver->Init());
  *aResult = std::move(resolver);
  return BQ_OK;
}

bqresult bqHostResolver::Init() {
  if (BQ_FAILED(InitGetAddrInfo())) return BQ_ERROR_FAILURE;
  LOG("bqHostResolver::Init this=%p", this);
  mShutdownFlag = 0;
  // A function-local static asks the system once per process, and its initialization is
  // thread-safe. Later resolvers store the same value again.
  static const bool sSupported = SystemAnswersHTTPSQueries();
  sNativeHTTPSSupported = sSupported;
  LOG("Native HTTPS records supported=%d", int(sSupported));

  RefPtr<halvane::bqThreadPool> pool = new halvane::bqThreadPool();
  // The pool has room for both limits together. TakeNextPending holds medium and low lookups to
  // their share, which leaves the rest for high priority ones.
  const uint32_t threadLimit =
      AnyPriorityLimit() +
      uint32_t(std::max<int32_t>(0, StaticPrefMirrors::network_dns_max_high_priority_threads()));
  const int32_t extraIdle =
      StaticPrefMirrors::network_dns_resolver_thread_extra_idle_time_seconds();
  // Seconds become milliseconds, capped at one hour: 60 gives 60000, and 7200 gives 3600000. The
  // product is formed in 64 bits so that a large pref cannot overflow before the cap applies. A
  // negative pref keeps idle threads for good.
  const uint32_t maxIdleMs = extraIdle < 0
                                 ? bqIThreadPool::kForever
                                 : uint32_t(std::min<int64_t>(int64_t(extraIdle) * 1000, 3600000));
  BQ_TRY(pool->SetThreadLimit(threadLimit));
  BQ_TRY(pool->SetIdleThreadLimit(8));
  BQ_TRY(pool->SetIdleThreadGraceTimeout(100));
  BQ_TRY(pool->SetIdleThreadMaximumTimeout(maxIdleMs));
  // 0x40000 bytes are 256 KiB for each thread.
  BQ_TRY(pool->SetThreadStackSize(0x40000));
  BQ_TRY(pool->SetName(bqCString("DNS Resolver")));
  // The pool is stored only once every setting was accepted, so a failed Init leaves no partly
  // configured pool in the member.
  mResolverThreads = std::move(pool);
  return BQ_OK;
}

RefPtr<HostRecord> bqHostResolver::CreateRecordForKey(const HostRecordKey& aKey) {
  if (aKey.type != RESOLVE_TYPE_DEFAULT) return RefPtr<HostRecord>(new HostTypeRecord(aKey));
  return RefPtr<HostRecord>(new HostAddrRecord(aKey));
}

// Links both ways: the list owns a reference, and mLinkedRecord tells that the callback is still
// waiting. Every place that takes a callback off the list also clears mLinkedRecord, which is how
// DetachCallback knows whether a completion came first.
void bqHostResolver::AppendCallback(HostRecord* aRecord, HostLookupCallback* aCallback) {
  aCallback->mLinkedRecord = aRecord;
  aRecord->mCallbacks.push_back(RefPtr<HostLookupCallback>(aCallback));
}

// Does nothing for a callback that is not linked. Erasing the entry drops the list's reference, so
// the caller must hold its own if it goes on using the callback.
void bqHostResolver::UnlinkCallback(HostLookupCallback* aCallback) {
  HostRecord* record = aCallback->mLinkedRecord;
  if (!record) return;
  aCallback->mLinkedRecord = nullptr;
  auto& list = record->mCallbacks;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == aCallback) {
      list.erase(it);
      return;
    }
  }
}

// A failure returned from here means that the callback is not called. BQ_OK means that it was
// called before this returned, for an answer at hand, or that it waits on a record. The order of
// the tests below decides the outcome: cache and IP literals come before the queue limit and the
// offline check, so they are still answered in both situations.
bqresult bqHostResolver::ResolveHost(const std::string& aHost, const std::string& aTrrServer,
                                     int32_t aPort, uint16_t aType,
                                     const std::string& aOriginSuffix, bool aPrivateBrowsing,
                                     uint32_t aFlags, uint16_t aAf, HostLookupCallback* aCallback) {
  if (aHost.empty()) return BQ_ERROR_UNEXPECTED;
  LOG("Resolving host [%s]<%s>%s%s type %d. [this=%p]\n", aHost.c_str(), aOriginSuffix.c_str(),
      (aFlags & RESOLVE_BYPASS_CACHE) ? " - bypassing cache" : "",
      (aFlags & RESOLVE_REFRESH_CACHE) ? " - refresh cache" : "", int(aType), this);
  uint32_t flags = aFlags;
  // The forced flag goes into the key as well as into the lookup.
  if (StaticPrefMirrors::network_dns_always_ai_canonname()) flags |= RESOLVE_CANONICAL_NAME;
  if (!IsValidHostSyntax(aHost)) return BQ_ERROR_UNKNOWN_HOST;
  if (aType != RESOLVE_TYPE_DEFAULT) {
    // By-type answers need the system's HTTPS-record support or DNS over HTTPS.
    ResolverTRRService* trr = ResolverTRRService::Instance();
    // Without either road a by-type lookup could only fail, so it is refused before a record is
    // created for it.
    if (!NativeHTTPSQueriesAllowed() && (!trr || trr->Mode() == MODE_TRROFF)) {
      return BQ_ERROR_UNKNOWN_HOST;
    }
    if (IsIPLiteral(aHost)) return BQ_ERROR_UNKNOWN_HOST;
  }

  // The key is built before the locks are taken: its strings are the only allocations of a
  // lookup that the cache answers.
  HostRecordKey key;
  key.host = aHost;
  key.trrServer = aTrrServer;
  key.type = aType;
  key.flags = flags;
  key.af = aAf;
  key.pb = aPrivateBrowsing;
  key.originSuffix = aOriginSuffix;
  std::string originHost;
  // Other ports get their own query name: port 8443 on example.com becomes
  // "_8443._https.example.com". Ports 443 and -1 use the plain name. The buffer is large enough: 1
  // for "_", at most 11 for the number, 8 for "._https.", 255 for the host and 1 for the
  // terminator make 276 of 300 characters.
  if (aType == RESOLVE_TYPE_HTTPSSVC && aPort != 443 && aPort != -1 &&
      StaticPrefMirrors::network_dns_port_prefixed_qname_https_rr()) {
    originHost = aHost;
    char prefixed[300];
    snprintf(prefixed, sizeof(prefixed), "_%d._https.%s", int(aPort), aHost.c_str());
    key.host = prefixed;
    LOG("  Using port prefixed host name [%s]", key.host.c_str());
  }
  const std::string& host = key.host;
  // The exclusion sets are asked before the resolver's locks are taken: the TRR service's lock
  // comes after them, and the answer does not depend on the cache.
  bool excluded = false;
  key.flags = KeyFlags(host, flags, &excluded);
  // A request naming its own DoH server cannot fall back to the native road, so exclusion from TRR
  // leaves nothing to try.
  if (excluded && !aTrrServer.empty()) return BQ_ERROR_UNKNOWN_HOST;
  flags = key.flags;

  RefPtr<HostLookupCallback> callback = aCallback;
  bqresult status = BQ_OK;
  RefPtr<HostRecord> answer;  // completes the request after the locks are released
  {
    // The map lock comes before the queue lock here and in every other function that takes both.
    // Taking them the other way round in new code could deadlock with these. Record locks are
    // taken inside them.
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    if (mShutdownFlag) return BQ_ERROR_NOT_INITIALIZED;

    // Loopback and mock answers are built for the request alone and are not put into mRecordDB.
    if (aType == RESOLVE_TYPE_DEFAULT && IsLocalhostName(host)) {
      bqresult rv = BQ_OK;
      answer = MakeLoopbackRecord(key, &rv);
      if (BQ_FAILED(rv)) return rv;
    } else if (flags & RESOLVE_CREATE_MOCK_HTTPS_RR) {
      answer = InitMockHTTPSRecord(key);
      if (!answer) status = BQ_ERROR_UNKNOWN_HOST;
    } else {
      RefPtr<HostRecord>& slot = mRecordDB[key];
      // operator[] has just inserted an empty slot. It must be filled before the locks are
      // released, because the code that walks the map uses its entries without a null test.
      if (!slot) slot = CreateRecordForKey(key);
      RefPtr<HostRecord> rec = slot;
      if (HostTypeRecord* typeRec = AsType(rec); typeRec && !originHost.empty()) {
        halvane::detail::MutexAutoLock lock(typeRec->resultsLock);
        // Keeps the name without the port prefix, since the record itself is keyed by the prefixed
        // one.
        typeRec->originHost = originHost;
        typeRec->hasOriginHost = true;
      }
      if (excluded) rec->RecordReason(TRR_EXCLUDED);

      const TimeStamp now = DNSNow();
      if (!(flags & RESOLVE_BYPASS_CACHE) && !rec->doomed && rec->HasUsableResult(now, flags)) {
        answer = AnswerFromCache(rec, now, &status);
      } else if (HostAddrRecord* addrRec = AsAddr(rec); addrRec && [&] {
                   halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
                   return addrRec->hasLiteralAddr;
                 }()) {
        LOG("  Using cached address for IP Literal [%s].\n", host.c_str());
        CountLookupMethod(4);
        answer = rec;
      } else if (NetAddr literal; addrRec && BQ_SUCCEEDED(ParseNetAddr(host, 0, &literal))) {
        // The literal is stored on the record, so later requests take the branch above and skip
        // the parsing.
        LOG("  Host is IP Literal [%s].\n", host.c_str());
        {
          halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
          addrRec->literalAddr = literal;
          addrRec->hasLiteralAddr = true;
        }
        CountLookupMethod(4);
        answer = rec;
      } else if (mQueues.PendingCount() >= kMaxPendingBeforeRefusal &&
                 PriorityOf(flags) != Priority::High && !rec->resolving) {
        LOG("  Lookup queue full: dropping %s priority request for host [%s].\n",
            PriorityOf(flags) == Priority::Medium ? "medium" : "low", host.c_str());
        if (rec->IsAddrRecord()) CountLookupMethod(5);
        return BQ_ERROR_DNS_LOOKUP_QUEUE_FULL;
      } else if (flags & RESOLVE_OFFLINE) {
        LOG("  Offline request for host [%s]; ignoring.\n", host.c_str());
        return BQ_ERROR_OFFLINE;
      } else if (rec->resolving) {
        LOG("  Host [%s] is being resolved. Appending callback [%p].", host.c_str(),
            callback.get());
        // The running lookup will complete this callback too, so no second one is started. The
        // rest of the branch only raises the record's priority, and only while it still waits in a
        // pending queue; once a task has taken it, there is nothing left to move.
        AppendCallback(rec, callback);
        if (rec->TestState(HostRecord::kNativeRunning) && rec->isInList() &&
            rec->mQueue != QueueId::Eviction) {
          CountLookupMethod(7);
          const Priority asked = PriorityOf(flags);
          if (asked == Priority::High && rec->mQueue != QueueId::High) {
            mQueues.MoveToPriority(rec, flags);
            rec->mFlags = flags;
            // A fresh task is needed because earlier ones may have ended without taking the record
            // while the medium and low share was used up. The move from low to medium needs none:
            // a lookup that frees a slot of that share dispatches a task itself.
            DispatchLookupTask();
          } else if (asked == Priority::Medium && rec->mQueue == QueueId::Low) {
            mQueues.MoveToPriority(rec, flags);
            rec->mFlags = flags;
          }
        }
        return BQ_OK;
      } else if (RefPtr<HostRecord> unspec = AnswerFromUnspecRecord(rec, flags, &status)) {
        answer = unspec;
      } else {
        LOG("  No usable record in cache for host [%s] type %d.", host.c_str(), int(aType));
        // A doomed record fails the cache test above, so the old result is not handed out while
        // the refresh is under way.
        if (flags & RESOLVE_REFRESH_CACHE) rec->doomed = true;
        // The callback is attached, and mFlags set, before the lookup starts: NameLookup reads
        // mFlags, and a completion has to find the callback. If no lookup could be started the
        // callback is taken off again, because the caller learns of the failure from the return
        // value.
        AppendCallback(rec, callback);
        rec->mFlags = flags;
        const bqresult rv = NameLookup(rec);
        if (rec->IsAddrRecord()) CountLookupMethod(6);
        if (BQ_FAILED(rv)) {
          UnlinkCallback(callback);
          return rv;
        }
        LOG("  DNS lookup for host [%s] blocking pending 'getaddrinfo' or trr query: callback "
            "[%p]",
            host.c_str(), callback.get());
        return BQ_OK;
      }
    }
    UnlinkCallback(callback);
  }
  // Called without the locks, so that a callback may enter the resolver again, for example to
  // start another lookup.
  callback->OnResolveHostComplete(this, answer, status);
  return BQ_OK;
}

RefPtr<HostRecord> bqHostResolver::MakeLoopbackRecord(const HostRecordKey& aKey,
                                                      bqresult* aStatus) {
  *aStatus = BQ_ERROR_FAILURE;
  RefPtr<HostRecord> record = CreateRecordForKey(aKey);
  HostAddrRecord* addrRec = AsAddr(record);
  std::vector<NetAddr> addresses;
  NetAddr addr;
  if (aKey.af == NetAddr::kFamilyUnspec || aKey.af == NetAddr::kFamilyInet) {
    if (BQ_SUCCEEDED(ParseNetAddr("127.0.0.1", 0, &addr))) addresses.push_back(addr);
  }
  if (aKey.af == NetAddr::kFamilyUnspec || aKey.af == NetAddr::kFamilyInet6) {
    if (BQ_SUCCEEDED(ParseNetAddr("::1", 0, &addr))) addresses.push_back(addr);
  }
  if (StaticPrefMirrors::network_dns_preferIPv6() && addresses.size() == 2 &&
      addresses[0].Family() == NetAddr::kFamilyInet) {
    StableSortByFamily(addresses);
  }
  RefPtr<AddrInfo> info =
      new AddrInfo(aKey.host, ResolverType::Native, 0, std::move(addresses), kNoTTL);
  {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    addrRec->addrInfo = info;
    addrRec->SetExpiration(DNSNow(), uint32_t(StaticPrefMirrors::network_dnsCacheExpiration()),
                           uint32_t(StaticPrefMirrors::network_dnsCacheExpirationGracePeriod()));
    addrRec->negative = false;
    // The resolver's creation time is used, so successive loopback answers do not look like newly
    // updated ones.
    addrRec->lastUpdate = mCreationTime;
  }
  *aStatus = BQ_OK;
  return record;
}

// Returns null for any type other than HTTPSSVC and when no mock answer can be made; ResolveHost
// turns both into an unknown host.
RefPtr<HostRecord> bqHostResolver::InitMockHTTPSRecord(const HostRecordKey& aKey) {
  if (aKey.type != RESOLVE_TYPE_HTTPSSVC) return nullptr;
  RefPtr<HostRecord> record = CreateRecordForKey(aKey);
  LOG("InitMockHTTPSRecord host=%s\n", aKey.host.c_str());
  ByTypeResults results;
  uint32_t ttl = kNoTTL;
  if (BQ_FAILED(CreateAndResolveMockHTTPSRecord(aKey.host, aKey.flags, results, ttl))) {
    return nullptr;
  }
  HostTypeRecord* typeRec = AsType(record);
  halvane::detail::MutexAutoLock lock(typeRec->resultsLock);
  typeRec->results = std::move(results);
  typeRec->negative = false;
  return record;
}

// Serves the cached record even when it is stale enough to renew: the renewal runs in the
// background and does not delay the caller. A negative record is still returned as the answer,
// with an unknown-host status beside it. Only positive hits are moved within the eviction queue,
// and only with the pref set.
RefPtr<HostRecord> bqHostResolver::AnswerFromCache(HostRecord* aRecord, TimeStamp aNow,
                                                   bqresult* aStatus) {
  LOG("  Using cached record for host [%s].\n", aRecord->host.c_str());
  RefPtr<HostRecord> result = aRecord;
  RefreshIfStale(aRecord, aNow);
  if (aRecord->negative) {
    LOG("  Negative cache entry for host [%s].\n", aRecord->host.c_str());
    *aStatus = BQ_ERROR_UNKNOWN_HOST;
  } else if (StaticPrefMirrors::network_dns_mru_to_tail()) {
    mQueues.MoveToEvictionTail(aRecord);
  }
  return result;
}

// The grace window includes graceStart and excludes validEnd: with the two at 60 and 120 seconds,
// a hit at 60 starts a renewal and one at 59 does not. Negative records qualify at any time. The
// renewal attaches no callback. The counted method is 1 for a plain hit, 2 for a hit that began a
// renewal and 3 for a negative record, whether renewed or not.
void bqHostResolver::RefreshIfStale(HostRecord* aRecord, TimeStamp aNow) {
  const bool inGrace =
      !aRecord->graceStart.IsNull() && aNow >= aRecord->graceStart && aNow < aRecord->validEnd;
  int64_t method = 1;
  if ((inGrace || aRecord->negative) && !aRecord->resolving &&
      aRecord->RefreshesNegativeResults()) {
    LOG("  Using %s cache entry for host [%s] but starting async renewal.",
        aRecord->negative ? "negative" : "positive", aRecord->host.c_str());
    // A renewal that cannot start leaves the cached answer as it is.
    (void)NameLookup(aRecord);
    method = 2;
  }
  if (aRecord->IsAddrRecord()) CountLookupMethod(aRecord->negative ? 3 : method);
}

// Answers an IPv4-only or IPv6-only request from the unspecified-family record of the same host.
// Null means that nothing could be reused and that ResolveHost should start a lookup. The chosen
// addresses and the expiry are copied into the request's own record, which can then serve later
// requests by itself.
RefPtr<HostRecord> bqHostResolver::AnswerFromUnspecRecord(HostRecord* aRecord, uint32_t aFlags,
                                                          bqresult* aStatus) {
  HostAddrRecord* addrRec = AsAddr(aRecord);
  if (!addrRec || (aFlags & RESOLVE_BYPASS_CACHE) ||
      (aRecord->af != NetAddr::kFamilyInet && aRecord->af != NetAddr::kFamilyInet6)) {
    return nullptr;
  }
  HostRecordKey unspecKey = *aRecord;
  unspecKey.flags = aFlags;
  unspecKey.af = NetAddr::kFamilyUnspec;
  // Uses find rather than operator[], so that asking does not insert an empty slot.
  auto found = mRecordDB.find(unspecKey);
  if (found == mRecordDB.end()) return nullptr;
  HostAddrRecord* unspec = AsAddr(found->second);
  const TimeStamp now = DNSNow();
  if (!unspec || unspec->doomed || !unspec->HasUsableResult(now, aFlags)) return nullptr;
  LOG("  Trying AF_UNSPEC entry for host [%s] af: %s.\n", aRecord->host.c_str(),
      aRecord->af == NetAddr::kFamilyInet ? "AF_INET" : "AF_INET6");
  RefPtr<AddrInfo> built;
  {
    // This lock is released before the other record's lock is taken, so the two are not held
    // together.
    halvane::detail::MutexAutoLock lock(unspec->addrInfoLock);
    if (unspec->addrInfo) {
      std::vector<NetAddr> picked;
      for (const NetAddr& addr : unspec->addrInfo->Addresses()) {
        // Addresses of the other family and blocklisted ones are left out. From one IPv4 and two
        // IPv6 addresses, an IPv6 request gets the two. If nothing remains, built stays null.
        if (addr.Family() == aRecord->af && !unspec->IsAddressBlocklisted(addr)) {
          picked.push_back(addr);
        }
      }
      if (!picked.empty()) {
        built = new AddrInfo(unspec->addrInfo->Hostname(), unspec->addrInfo->CanonicalHostname(),
                             unspec->addrInfo->Resolver(), unspec->addrInfo->TrrType(),
                             std::move(picked));
      }
    }
  }
  // Declared outside the locked block so that the old address info is released after the lock.
  RefPtr<AddrInfo> dropped;
  {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    dropped = std::move(addrRec->addrInfo);
    addrRec->addrInfoGeneration++;
    // The copy expires together with its source; a fresh lifetime would let old addresses outlive
    // the record they came from.
    auto copyExpiry = [&] {
      addrRec->validStart = unspec->validStart;
      addrRec->validEnd = unspec->validEnd;
      addrRec->graceStart = unspec->graceStart;
      addrRec->doomed = unspec->doomed.load();
      addrRec->ttl = unspec->ttl;
    };
    if (unspec->negative) {
      addrRec->negative = true;
      copyExpiry();
    } else if (built) {
      addrRec->addrInfo = built;
      addrRec->addrInfoGeneration++;
      addrRec->negative = false;
      copyExpiry();
    }
  }
  if (!addrRec->doomed && addrRec->HasUsableResult(now, aFlags)) {
    if (addrRec->negative) *aStatus = BQ_ERROR_UNKNOWN_HOST;
    RefreshIfStale(addrRec, now);
    return RefPtr<HostRecord>(addrRec);
  }
  // The families differ here. An unspecified-family answer without usable IPv6 addresses is taken
  // as proof that the host has none, and the record becomes negative. For IPv4 the function
  // returns null and a real lookup follows.
  if (aRecord->af == NetAddr::kFamilyInet6) {
    LOG("  No AF_INET6 in AF_UNSPEC entry: host [%s] unknown host.", aRecord->host.c_str());
    addrRec->negative = true;
    *aStatus = BQ_ERROR_UNKNOWN_HOST;
    CountLookupMethod(3);
    return RefPtr<HostRecord>(addrRec);
  }
  return nullptr;
}

// Starts a lookup by TRR, by the native road, or by TRR with native as the second choice. The
// caller holds the queue lock and has set mFlags. BQ_OK means that a lookup is running, whether
// new or already under way, and that its completion will serve the record's callbacks. Any other
// result means that none was started.
bqresult bqHostResolver::NameLookup(HostRecord* aRecord) {
  LOG("NameLookup host:%s af:%hd", aRecord->host.c_str(), aRecord->af);
  const uint32_t flags = aRecord->mFlags;
  if (flags & RESOLVE_IP_HINT) {
    LOG("Skip lookup if bqIDNSService::RESOLVE_IP_HINT is set\n");
    return BQ_ERROR_UNKNOWN_HOST;
  }
  if (aRecord->resolving) {
    LOG("NameLookup %s while already resolving\n", aRecord->host.c_str());
    return BQ_OK;
  }
  // The reset comes before the mode is decided, because the decision stores its result and its
  // skip reason on the record.
  aRecord->ResetLookupState();
  DecideEffectiveTRRMode(aRecord);
  const uint32_t mode = aRecord->effectiveTRRMode;
  // A record with its own DoH server stays on the TRR road: its failure is returned and the native
  // code below is not reached.
  if (!aRecord->trrServer.empty()) {
    LOG("NameLookup: %s use trr:%s", aRecord->host.c_str(), aRecord->trrServer.c_str());
    if (mode != TRR_ONLY_MODE) return BQ_ERROR_UNKNOWN_HOST;
    if (flags & RESOLVE_DISABLE_TRR) {
      LOG("TRR with server and DISABLE_TRR flag. Returning error.");
      return BQ_ERROR_UNKNOWN_HOST;
    }
    return TrrLookup(aRecord, nullptr);
  }
  LOG("NameLookup: %s effectiveTRRmode: %d flags: %X", aRecord->host.c_str(), int(mode), flags);
  if (flags & RESOLVE_DISABLE_TRR) aRecord->RecordReason(TRR_DISABLED_FLAG);
  const bool usable = TRRUsableForRecord(aRecord);
  bqresult status = BQ_ERROR_UNKNOWN_HOST;
  if (mode != TRR_DISABLED_MODE && usable && !(flags & RESOLVE_DISABLE_TRR)) {
    status = TrrLookup(aRecord, nullptr);
  }
  // In TRR-first mode a query that could not be started falls through to the native road. Failures
  // of a query that did start are handled later by MaybeRetryTRRLookup. The other modes that use
  // TRR return its status with no fallback.
  if (mode == TRR_FIRST_MODE) {
    if (usable && !(flags & RESOLVE_DISABLE_TRR) && BQ_SUCCEEDED(status)) return BQ_OK;
  } else if (mode != TRR_DISABLED_MODE) {
    return status;
  }
  if (aRecord->type != RESOLVE_TYPE_DEFAULT) {
    // KeyFlags sets the disabling flag for excluded hosts, which therefore end here for by-type
    // lookups.
    if (!NativeHTTPSQueriesAllowed() || (flags & RESOLVE_DISABLE_NATIVE_HTTPS_QUERY)) {
      return BQ_ERROR_UNKNOWN_HOST;
    }
  }
  return NativeLookup(aRecord);
}

// The first matching test wins, so the order is the policy: a record's own server, then exclusion,
// parental controls, TRR switched off, and only then what the request asks for. The service's mode
// replaces default requests only; a request for TRR-first or TRR-only keeps its mode even when the
// service is MODE_NATIVEONLY. Most ways to the disabled mode record a reason on the record.
void bqHostResolver::DecideEffectiveTRRMode(HostRecord* aRecord) {
  ResolverTRRService* trr = ResolverTRRService::Instance();
  const uint32_t requestMode = (aRecord->mFlags >> 11) & 3;
  uint32_t mode = requestMode;
  if (!trr) {
    // Without a TRR service a default-mode lookup takes the native road, as with the service
    // switched off; a record with its own DoH server stays TRR-only (and fails).
    aRecord->RecordReason(TRR_NO_GSERVICE);
    mode = aRecord->trrServer.empty() ? TRR_DISABLED_MODE : TRR_ONLY_MODE;
  } else if (!aRecord->trrServer.empty()) {
    mode = TRR_ONLY_MODE;
  } else if (trr->IsExcluded(aRecord->host, requestMode)) {
    aRecord->RecordReason(TRR_EXCLUDED);
    mode = TRR_DISABLED_MODE;
  } else if (trr->ParentalControlEnabled()) {
    aRecord->RecordReason(TRR_PARENTAL_CONTROL);
    mode = TRR_DISABLED_MODE;
  } else if (trr->Mode() == MODE_TRROFF) {
    aRecord->RecordReason(TRR_OFF_EXPLICIT);
    mode = TRR_DISABLED_MODE;
  } else if (requestMode == TRR_DISABLED_MODE) {
    aRecord->RecordReason(TRR_REQ_MODE_DISABLED);
    mode = TRR_DISABLED_MODE;
  } else if (requestMode == TRR_DEFAULT_MODE) {
    switch (trr->Mode()) {
      case MODE_NATIVEONLY:
        aRecord->RecordReason(TRR_MODE_NOT_ENABLED);
        mode = TRR_DISABLED_MODE;
        break;
      case MODE_TRRFIRST:
        mode = TRR_FIRST_MODE;
        break;
      case MODE_TRRONLY:
        mode = TRR_ONLY_MODE;
        break;
      default:
        break;
    }
  }
  aRecord->effectiveTRRMode = mode;
}

// Tells whether a TRR query may be sent now and records why not. A record with its own server
// needs nothing more than the service. Otherwise the checks after Enabled() look for the cause,
// from system sleep through missing connectivity to a missing confirmation. NameLookup and
// TrrLookup both ask, the latter because it is also reached through retries and TrrLookupWithLock.
bool bqHostResolver::TRRUsableForRecord(HostRecord* aRecord) {
  ResolverTRRService* trr = ResolverTRRService::Instance();
  if (!trr) {
    aRecord->RecordReason(TRR_NO_GSERVICE);
    return false;
  }
  if (!aRecord->trrServer.empty()) return true;
  if (trr->Enabled(aRecord->effectiveTRRMode)) return true;
  const DNSHooks& hooks = GetDNSHooks();
  if (hooks.isSystemSleeping()) {
    aRecord->RecordReason(TRR_SYSTEM_SLEEP_MODE);
    return false;
  }
  if (hooks.isOffline() || !hooks.hasConnectivity()) {
    aRecord->RecordReason(TRR_BROWSER_IS_OFFLINE);
    return false;
  }
  // No network connectivity service exists in this build, so its IPv4 and IPv6 states are
  // never read here.
  if (trr->ConfirmationStateNow() == CONFIRM_OK) return true;
  aRecord->RecordReason(TRR_NOT_CONFIRMED);
  return false;
}

// Starts a TRR query and counts it in resolving, which the completion takes back by one. The queue
// lock must be held, because the record is taken out of its queue. On failure resolving and the
// record's current query are unchanged, so the caller may try the native road.
bqresult bqHostResolver::TrrLookup(HostRecord* aRecord, TRR* aPushed) {
  ResolverTRRService* trr = ResolverTRRService::Instance();
  if (!trr || trr->Mode() == MODE_TRROFF || StaticPrefMirrors::network_dns_disabled()) {
    return BQ_ERROR_UNKNOWN_HOST;
  }
  LOG("TrrLookup host:%s af:%hd", aRecord->host.c_str(), aRecord->af);
  // Keeps the record alive in case the queue held the last reference to it.
  RefPtr<HostRecord> hold = aRecord;
  if (!TRRUsableForRecord(aRecord)) return BQ_ERROR_UNKNOWN_HOST;
  mQueues.Unqueue(aRecord);
  RefPtr<TRRQueryBase> query;
  const bqresult status = trr->StartQuery(this, aRecord, aPushed, &query);
  if (BQ_FAILED(status)) {
    aRecord->RecordReason(TRR_DID_NOT_MAKE_QUERY);
    return status;
  }
  RefPtr<TRRQueryBase> previous;  // released after the record's lock
  {
    halvane::detail::MutexAutoLock lock(aRecord->requestLock);
    previous = std::move(aRecord->trrQuery);
    aRecord->trrQuery = std::move(query);
  }
  aRecord->resolving++;
  aRecord->mTrrAttempts++;
  // CompleteLookupByTypeLocked reads this bit to tell a native answer from a TRR one, so it must
  // be clear while a TRR query runs.
  aRecord->ClearState(HostRecord::kNativeRunning);
  return BQ_OK;
}

// Returns true when a new lookup was started for the failed one. The caller then leaves the
// callbacks on the record, since the new lookup will complete them; false makes it report the
// failure. A definitive unknown host is not retried, and outside TRR-first mode the only retry is
// for a failed proxy authentication in TRR-only mode.
bool bqHostResolver::MaybeRetryTRRLookup(HostRecord* aRecord, bqresult aFirstStatus,
                                         uint32_t aFirstSkipReason, bqresult aChannelStatus) {
  if (BQ_SUCCEEDED(aFirstStatus)) return false;
  // A lookup that ends with the resolver (cancelled at shutdown) is not started again: nothing
  // would ever complete it.
  if (mShutdownFlag) return false;
  ResolverTRRService* trr = ResolverTRRService::Instance();
  const uint32_t mode = aRecord->effectiveTRRMode;
  if ((aChannelStatus == BQ_ERROR_PROXY_AUTHENTICATION_FAILED ||
       aChannelStatus == BQ_ERROR_PROXY_UNAUTHORIZED) &&
      mode == TRR_ONLY_MODE) {
    LOG("MaybeRetryTRRLookup retry because of proxy connect failed");
    if (trr) trr->UseMainThreadForTasks();
    return RetryTrrLookup(aRecord);
  }
  if (aFirstStatus == BQ_ERROR_DEFINITIVE_UNKNOWN_HOST || mode != TRR_FIRST_MODE) return false;
  if (!StaticPrefMirrors::network_trr_retry_on_recoverable_errors()) {
    LOG("bqHostResolver::MaybeRetryTRRLookup retrying with native");
    if (trr) trr->RetryTRRConfirm();
    return BQ_SUCCEEDED(NativeLookup(aRecord));
  }
  // The mask has one bit per reason and its highest is 30; the range test also keeps the shift
  // below the width of the type. Reason 14, not confirmed, gives 0x4000, which is in the mask, so
  // the native road is taken. Reason 11, a timeout, gives 0x800, which is not, so TRR may be tried
  // again.
  if (aFirstSkipReason <= 30 && (kNonRecoverableSkipReasons & (1u << aFirstSkipReason))) {
    LOG("bqHostResolver::MaybeRetryTRRLookup retrying with native in strict mode, skip reason "
        "was %d",
        int(aFirstSkipReason));
    return BQ_SUCCEEDED(NativeLookup(aRecord));
  }
  // TrrLookup raises mTrrAttempts for each query it starts, so a count of 1 permits one more query
  // and a count of 2 ends the TRR attempts.
  if (aRecord->mTrrAttempts < 2) {
    LOG("bqHostResolver::MaybeRetryTRRLookup triggering Confirmation and retrying with TRR, "
        "skip reason was %d",
        int(aFirstSkipReason));
    if (trr) trr->RetryTRRConfirm();
    return RetryTrrLookup(aRecord);
  }
  // With strict fallback, a repeated failure is final unless it was a timeout and the pref lets
  // timeouts go native. Without it, every repeated failure goes native.
  if (StaticPrefMirrors::network_trr_strict_native_fallback()) {
    if (aFirstSkipReason == TRR_TIMEOUT &&
        StaticPrefMirrors::network_trr_strict_native_fallback_allow_timeouts()) {
      LOG("bqHostResolver::MaybeRetryTRRLookup retry timed out. Using native.");
      return BQ_SUCCEEDED(NativeLookup(aRecord));
    }
    LOG("bqHostResolver::MaybeRetryTRRLookup mTrrAttempts>1, not retrying.");
    return false;
  }
  LOG("bqHostResolver::MaybeRetryTRRLookup retry failed. Using native.");
  return BQ_SUCCEEDED(NativeLookup(aRecord));
}

// Drops the finished query and starts another. The first reason moves to trrSkipReason2 and the
// slot is emptied, because RecordReason keeps the first value and would ignore the second
// attempt's reason. If no query could be started, the reasons stay as they are.
bool bqHostResolver::RetryTrrLookup(HostRecord* aRecord) {
  RefPtr<TRRQueryBase> dropped;  // released after the record's lock
  {
    halvane::detail::MutexAutoLock lock(aRecord->requestLock);
    dropped = std::move(aRecord->trrQuery);
  }
  if (BQ_FAILED(TrrLookup(aRecord, nullptr))) return false;
  aRecord->trrSkipReason2 = aRecord->trrSkipReason.load();
  aRecord->trrSkipReason = TRR_UNSET;
  return true;
}

// Queues the record for a pool thread and returns at once. The queue lock must be held.
// nativeStart is set at queuing time, so the recorded duration includes the wait, and the
// increment of resolving is matched by the completion.
bqresult bqHostResolver::NativeLookup(HostRecord* aRecord) {
  if (StaticPrefMirrors::network_dns_disabled()) return BQ_ERROR_UNKNOWN_HOST;
  LOG("NativeLookup host:%s af:%hd", aRecord->host.c_str(), aRecord->af);
  if (aRecord->type == RESOLVE_TYPE_HTTPSSVC) {
    ResolverTRRService* trr = ResolverTRRService::Instance();
    if (trr && trr->IsExcluded(aRecord->host, (aRecord->mFlags >> 11) & 3)) {
      return BQ_ERROR_UNKNOWN_HOST;
    }
  }
  aRecord->nativeStart = DNSNow();
  // The record may still sit in the eviction queue from an earlier lookup or in a pending queue,
  // and it must leave that before it is inserted again.
  mQueues.Unqueue(aRecord);
  mQueues.Insert(aRecord, aRecord->mFlags);
  aRecord->SetState(HostRecord::kNativeRunning | HostRecord::kNativeUsed);
  aRecord->resolving++;
  DispatchLookupTask();
  LOG("  DNS thread counters: any-live=%d pending=%d\n", int(mAnyPriorityTasks),
      int(mQueues.PendingCount()));
  return BQ_OK;
}

// The task is not tied to a record, so one task too many simply finds nothing to take and ends.
// After shutdown has begun no task is dispatched. The queue lock must be held.
void bqHostResolver::DispatchLookupTask() {
  if (!mQueues.PendingCount() || mShutdownFlag) return;
  RefPtr<bqIRunnable> task = new LookupTask(this);
  // A refused task leaves the records queued for the next task or completion.
  (void)mResolverThreads->Dispatch(
      std::move(task), bqIEventTarget::DISPATCH_NORMAL | bqIEventTarget::DISPATCH_FALLIBLE);
}

// Picks the next record for a pool thread, with the queue lock held. Records from TakeNext(true)
// come first and are not counted. Others are taken only below the limit: with a limit of 3 and
// three such lookups running, this returns null although records are waiting, and the remaining
// threads stay available. Only counted records may get kGetTtl, which the follow-up lookup in
// CompleteLookupLocked depends on.
RefPtr<HostRecord> bqHostResolver::TakeNextPending() {
  if (RefPtr<HostRecord> record = mQueues.TakeNext(true)) {
    record->ClearState(HostRecord::kGetTtl);
    return record;
  }
  if (mAnyPriorityTasks < AnyPriorityLimit()) {
    if (RefPtr<HostRecord> record = mQueues.TakeNext(false)) {
      mAnyPriorityTasks++;
      // Marks the record as holding one of the limited slots; the completion sees the mark, lowers
      // the counter and dispatches a task for the next record.
      record->SetState(HostRecord::kUsingAnyThread);
      if (StaticPrefMirrors::network_dns_get_ttl()) {
        record->SetState(HostRecord::kGetTtl);
      } else {
        record->ClearState(HostRecord::kGetTtl);
      }
      return record;
    }
  }
  return nullptr;
}

// Runs one native lookup on a pool thread. The locks are held only to pick the record and, inside
// the completion, to store the result, not during the system call itself. The loop repeats for
// address records whose completion answers LookupAgain, which happens when the cache was flushed
// meanwhile.
void bqHostResolver::RunLookupTask() {
  RefPtr<HostRecord> record;
  {
    halvane::detail::MutexAutoLock lock(mQueueLock);
    if (mShutdownFlag) return;
    record = TakeNextPending();
  }
  if (!record) return;
  const NativeLookupFunction lookup = sNativeLookup.load();
  for (;;) {
    LOG_ERROR("DNS resolve task - Calling getaddrinfo for host [%s].\n", record->host.c_str());
    const TimeStamp start = DNSNow();
    Accumulate("dns.nativeQueuing", nullptr, Saturated(start - record->nativeStart));
    if (!record->IsAddrRecord()) {
      LOG("byType on DNS thread");
      ByTypeResults results;
      uint32_t ttl = kNoTTL;
      const bqresult status = LookupHTTPSRecord(record->host, record->mFlags, results, ttl);
      Accumulate("networking.dnsNativeCount", kNativeCountLabels[(record->pb ? 1 : 0) + 2], 1);
      record->nativeSuccess = BQ_SUCCEEDED(status);
      record->nativeDuration = DNSNow() - start;
      (void)CompleteLookupByType(record, status, results, record->trrSkipReason, ttl);
      break;
    }
    RefPtr<AddrInfo> result;
    const WantTTL wantTtl = record->TestState(HostRecord::kGetTtl) ? WantTTL::Yes : WantTTL::No;
    const uint32_t flags = record->mFlags;
    const bqresult status = lookup ? lookup(record->host, record->af, flags, &result, wantTtl)
                                   : GetAddrInfo(record->host, record->af, flags, &result, wantTtl);
    Accumulate("networking.dnsNativeCount", kNativeCountLabels[record->pb ? 1 : 0], 1);
    if (!mShutdownFlag) {
      const int64_t elapsed = DNSNow() - start;
      // The generation rises whenever the record's address info changes, so 0 marks a first lookup
      // and anything else a renewal. Failed lookups are reported separately, whatever the
      // generation.
      int32_t generation = 0;
      {
        HostAddrRecord* addrRec = AsAddr(record);
        halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
        generation = addrRec->addrInfoGeneration;
      }
      const char* metric = BQ_FAILED(status)         ? "networking.dnsFailedLookupTime"
                           : generation == 0         ? "networking.dnsLookupTime"
                           : wantTtl == WantTTL::Yes ? "networking.dnsRenewalTimeForTtl"
                                                     : "networking.dnsRenewalTime";
      Accumulate(metric, nullptr, elapsed);
    }
    LOG_ERROR("DNS resolve task - lookup completed for host [%s]: %s.\n", record->host.c_str(),
              result ? "success" : "failure: unknown host");
    if (CompleteLookup(record, status, result, record->trrSkipReason) !=
        LookupStatus::LookupAgain) {
      break;
    }
    LOG_ERROR("DNS resolve task - Re-resolving host [%s].\n", record->host.c_str());
  }
}

LookupStatus bqHostResolver::CompleteLookup(HostRecord* aRecord, bqresult aStatus,
                                            AddrInfo* aNewRRSet, uint32_t aSkipReason,
                                            bqresult aChannelStatus) {
  Callbacks callbacks;
  LookupStatus result;
  // Keeps the record alive until the callbacks have run, since finishing it may push it out of the
  // cache.
  RefPtr<HostRecord> hold = aRecord;
  {
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    // The status goes in by reference and may be rewritten, so the callbacks get the changed
    // value. For LookupAgain, or when a retry was started, the callback list comes back empty.
    result =
        CompleteLookupLocked(aRecord, aStatus, aNewRRSet, aSkipReason, aChannelStatus, callbacks);
  }
  for (RefPtr<HostLookupCallback>& callback : callbacks) {
    callback->OnResolveHostComplete(this, aRecord, aStatus);
    callback = nullptr;
  }
  return result;
}

// Stores the outcome of an address lookup with both locks held, and moves the waiting callbacks
// into aCallbacks for the caller to run after unlocking. Shutdown calls it directly, as it already
// holds the locks.
LookupStatus bqHostResolver::CompleteLookupLocked(HostRecord* aRecord, bqresult& aStatus,
                                                  AddrInfo* aNewRRSet, uint32_t aSkipReason,
                                                  bqresult aChannelStatus, Callbacks& aCallbacks) {
  HostAddrRecord* addrRec = AsAddr(aRecord);
  RefPtr<AddrInfo> newRRSet = aNewRRSet;
  // Read before the next line clears newRRSet, because a failed TRR query is still recognized by
  // the address info that came with it.
  const bool trrResult = newRRSet && newRRSet->IsTRR();
  if (BQ_FAILED(aStatus)) newRRSet = nullptr;

  // FlushCache set this bit while the lookup was running, so its native answer may be out of date.
  // Returning before resolving and the slot counter are lowered is right here, as the same task
  // goes round again with the same record. An abort must not loop, and TRR answers are kept.
  if (aRecord->TestState(HostRecord::kResolveAgain) && !trrResult && aStatus != BQ_ERROR_ABORT) {
    LOG("bqHostResolver record %p resolve again due to flushcache\n", aRecord);
    aRecord->ClearState(HostRecord::kResolveAgain);
    return LookupStatus::LookupAgain;
  }
  aRecord->resolving--;
  LOG("bqHostResolver::CompleteLookup %s %p %X resolver=%d stillResolving=%d\n",
      aRecord->host.c_str(), aNewRRSet, unsigned(aStatus), int(trrResult),
      int(aRecord->resolving.load()));

  if (trrResult) {
    if (BQ_SUCCEEDED(aStatus)) {
      aRecord->trrSuccess = true;
      aRecord->RecordReason(TRR_OK);
    } else {
      if (aStatus != BQ_ERROR_UNKNOWN_HOST && aStatus != BQ_ERROR_DEFINITIVE_UNKNOWN_HOST) {
        aRecord->resolverType = 0;
      }
      aRecord->RecordReason(aSkipReason != TRR_UNSET ? aSkipReason : TRR_FAILED);
    }
    // Asked before any callback is collected. On true the record counts as resolving again because
    // of the new lookup.
    if (MaybeRetryTRRLookup(aRecord, aStatus, aSkipReason, aChannelStatus)) {
      // The new lookup completes the record; the callbacks wait for it.
      return LookupStatus::LookupDone;
    }
    if (!aRecord->trrSuccess) newRRSet = nullptr;
    // Callers see a single error for all failed TRR lookups; the details stay in the record's skip
    // reasons.
    if (BQ_FAILED(aStatus)) aStatus = BQ_ERROR_UNKNOWN_HOST;
  } else {
    if (aRecord->TestState(HostRecord::kUsingAnyThread)) {
      // Frees the slot first, so that the task dispatched next finds the count below the limit and
      // can take a waiting record.
      mAnyPriorityTasks--;
      aRecord->ClearState(HostRecord::kUsingAnyThread);
      DispatchLookupTask();
    }
    aRecord->nativeSuccess = bool(newRRSet);
    if (newRRSet) aRecord->nativeDuration = DNSNow() - aRecord->nativeStart;
  }
  // Cleared only after the retry decision has returned: a native retry has just set this bit for
  // itself, and clearing it earlier or in that path would lose track of the new lookup.
  aRecord->ClearState(HostRecord::kNativeRunning);

  RefPtr<AddrInfo> previous;  // released after the record's lock
  if (!mShutdownFlag) {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    if (newRRSet && addrRec->addrInfo) {
      LOG("different_rrset %s\n", addrRec->addrInfo->Hostname().c_str());
    }
    // An equal answer keeps the old addresses in their present order and takes only the new
    // timings. lastUpdate is left alone, so it tells when the addresses last changed and not when
    // they were last confirmed.
    if (newRRSet && addrRec->addrInfo && SameRRSet(*addrRec->addrInfo, *newRRSet)) {
      previous = std::move(addrRec->addrInfo);
      addrRec->addrInfo = previous->WithTimingsOf(*newRRSet);
      addrRec->addrInfoGeneration++;
    } else {
      LOG("bqHostResolver record %p new gencnt\n", aRecord);
      previous = std::move(addrRec->addrInfo);
      addrRec->addrInfo = newRRSet;
      addrRec->addrInfoGeneration++;
      addrRec->lastUpdate = DNSNow();
    }
    // A failed lookup stores null info, which makes the record negative.
    addrRec->negative = !addrRec->addrInfo;
    if (RefPtr<AddrInfo> reordered = PreferIPv6(addrRec->addrInfo)) {
      addrRec->addrInfo = reordered;
      addrRec->addrInfoGeneration++;
    }
    CacheLookupResult(addrRec, DNSNow());
  }
  if (HLV_LOG_TEST(sResolverLog, halvane::LogLevel::Debug)) {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    if (addrRec->addrInfo && !addrRec->addrInfo->Addresses().empty()) {
      for (const NetAddr& addr : addrRec->addrInfo->Addresses()) {
        std::string text;
        (void)addr.ToAddressString(text);  // an address without text logs as empty
        LOG("CompleteLookup: %s has %s\n", aRecord->host.c_str(), text.c_str());
      }
    } else {
      LOG("CompleteLookup: %s has NO address\n", aRecord->host.c_str());
    }
  }
  LOG("bqHostResolver record %p calling back dns users status:%X\n", aRecord, unsigned(aStatus));
  for (RefPtr<HostLookupCallback>& callback : aRecord->mCallbacks) {
    // From here on DetachCallback and CancelAsyncRequest no longer find the callback, so it is not
    // called a second time by them.
    callback->mLinkedRecord = nullptr;
    aCallbacks.push_back(std::move(callback));
  }
  aRecord->mCallbacks.clear();

  FinishRecordLocked(aRecord);

  bool hasNativeInfo = false;
  {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    hasNativeInfo = addrRec->addrInfo && !addrRec->addrInfo->IsTRR();
  }
  // A lookup done without asking for a TTL is repeated in the background to learn it. The
  // callbacks are already collected, so nobody waits for this one. It ends after one round,
  // because the repeated lookup carries kGetTtl and fails this test.
  if (hasNativeInfo && !mShutdownFlag && !aRecord->TestState(HostRecord::kGetTtl) &&
      !aRecord->resolving && StaticPrefMirrors::network_dns_get_ttl()) {
    LOG("Issuing second async lookup for TTL for host [%s].", aRecord->host.c_str());
    // Low priority is required and not just polite: TakeNextPending sets kGetTtl only on the
    // counted road and clears it on the other, where each completion would ask for yet another
    // lookup.
    aRecord->mFlags = (aRecord->mFlags & ~uint32_t(RESOLVE_PRIORITY_MEDIUM)) | RESOLVE_PRIORITY_LOW;
    // A refused renewal only means the record keeps the default lifetime.
    (void)NativeLookup(aRecord);
  }
  return LookupStatus::LookupDone;
}

// Does its work when the last running lookup of a record ends; while resolving is above 0, or
// after shutdown began, it returns at once. The query is taken out under the record's lock, its
// duration is kept for the report, and it is released when the function returns. The record then
// enters the eviction queue, whose size a pref limits.
void bqHostResolver::FinishRecordLocked(HostRecord* aRecord) {
  if (aRecord->resolving || mShutdownFlag) return;
  RefPtr<TRRQueryBase> query;
  {
    halvane::detail::MutexAutoLock lock(aRecord->requestLock);
    query = std::move(aRecord->trrQuery);
    if (query) aRecord->trrDuration = query->Duration();
  }
  ReportResolveComplete(aRecord, DNSNow());
  mQueues.PushToEvictionQueue(aRecord, uint32_t(StaticPrefMirrors::network_dnsCacheEntries()),
                              mRecordDB);
}

// Sets the lifetime from the answer's TTL, or from the pref when the answer has none. The caller
// holds the record's address lock. For a negative result graceStart equals validEnd, so there is
// no grace window: stored at second 100, it stays valid until 160.
void bqHostResolver::CacheLookupResult(HostAddrRecord* aRecord, TimeStamp aNow) {
  if (aRecord->addrInfo) {
    const uint32_t lifetime = aRecord->addrInfo->TTL() == kNoTTL
                                  ? uint32_t(StaticPrefMirrors::network_dnsCacheExpiration())
                                  : aRecord->addrInfo->TTL();
    const uint32_t grace = uint32_t(StaticPrefMirrors::network_dnsCacheExpirationGracePeriod());
    aRecord->SetExpiration(aNow, lifetime, grace);
    LOG("Caching host [%s] record for %u seconds (grace %d).", aRecord->host.c_str(), lifetime,
        int(grace));
  } else {
    aRecord->validStart = aNow;
    aRecord->graceStart = aRecord->validEnd = TimeStamp::FromRawTicks(
        aNow.RawTicks() + uint64_t(SecondsToTicks(kNegativeRecordLifetime)));
    aRecord->ttl = kNegativeRecordLifetime;
    LOG("Caching host [%s] negative record for %u seconds.\n", aRecord->host.c_str(),
        kNegativeRecordLifetime);
  }
}

// By-type counterpart of CompleteLookup, with the same division of work: results are stored under
// the locks and callbacks run after them with the possibly rewritten status.
LookupStatus bqHostResolver::CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                                  const ByTypeResults& aResults,
                                                  uint32_t aSkipReason, uint32_t aTtl) {
  Callbacks callbacks;
  LookupStatus result;
  RefPtr<HostRecord> hold = aRecord;
  {
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    result = CompleteLookupByTypeLocked(aRecord, aStatus, aResults, aSkipReason, aTtl, callbacks);
  }
  for (RefPtr<HostLookupCallback>& callback : callbacks) {
    callback->OnResolveHostComplete(this, aRecord, aStatus);
    callback = nullptr;
  }
  return result;
}

// Stores the outcome of a by-type lookup. Unlike the address version it does not retry and does
// not ask for another round, so the result is LookupDone in every case. Both locks must be held.
LookupStatus bqHostResolver::CompleteLookupByTypeLocked(HostRecord* aRecord, bqresult& aStatus,
                                                        const ByTypeResults& aResults,
                                                        uint32_t aSkipReason, uint32_t aTtl,
                                                        Callbacks& aCallbacks) {
  HostTypeRecord* typeRec = AsType(aRecord);
  // By-type results do not say which road they came from, so the running bit decides. It has to be
  // read before it is cleared further down.
  const bool native = aRecord->TestState(HostRecord::kNativeRunning);
  if (native && aRecord->TestState(HostRecord::kUsingAnyThread)) {
    mAnyPriorityTasks--;
    aRecord->ClearState(HostRecord::kUsingAnyThread);
    DispatchLookupTask();
  }
  aRecord->resolving--;
  const TimeStamp now = DNSNow();
  if (BQ_SUCCEEDED(aStatus)) {
    LOG("bqHostResolver::CompleteLookupByType record %p [%s], number of records %zu\n", aRecord,
        aRecord->host.c_str(), aResults.Count());
    halvane::detail::MutexAutoLock lock(typeRec->resultsLock);
    typeRec->results = aResults;
    typeRec->SetExpiration(now, aTtl,
                           uint32_t(StaticPrefMirrors::network_dnsCacheExpirationGracePeriod()));
    typeRec->negative = false;
    typeRec->trrSuccess = !native;
    typeRec->nativeSuccess = native;
    typeRec->RecordReason(aSkipReason);
  } else {
    if (aStatus != BQ_ERROR_UNKNOWN_HOST && aStatus != BQ_ERROR_DEFINITIVE_UNKNOWN_HOST) {
      aRecord->resolverType = 0;
    }
    LOG("bqHostResolver::CompleteLookupByType record %p [%s] status %x\n", aRecord,
        aRecord->host.c_str(), unsigned(aStatus));
    // A failure is cached for the pref's lifetime with no grace period.
    aRecord->SetExpiration(
        now, uint32_t(StaticPrefMirrors::network_dns_negative_ttl_for_type_record()), 0);
    aStatus = BQ_ERROR_UNKNOWN_HOST;
    aRecord->negative = true;
    aRecord->RecordReason(aSkipReason != TRR_UNSET ? aSkipReason : TRR_FAILED);
  }
  aRecord->ClearState(HostRecord::kNativeRunning);
  LOG("bqHostResolver::CompleteLookupByType record %p collecting callbacks\n", aRecord);
  for (RefPtr<HostLookupCallback>& callback : aRecord->mCallbacks) {
    callback->mLinkedRecord = nullptr;
    aCallbacks.push_back(std::move(callback));
  }
  aRecord->mCallbacks.clear();
  FinishRecordLocked(aRecord);
  return LookupStatus::LookupDone;
}

// Takes one waiting callback off its record and completes it with aStatus. If the lookup completed
// first, mLinkedRecord is already null, the test fails and the callback is not called again. The
// record and its running lookup are left as they are, for other callbacks and for the cache.
void bqHostResolver::DetachCallback(const std::string& aHost, const std::string& aTrrServer,
                                    uint16_t aType, const std::string& aOriginSuffix,
                                    bool aPrivateBrowsing, uint32_t aFlags, uint16_t aAf,
                                    HostLookupCallback* aCallback, bqresult aStatus) {
  RefPtr<HostLookupCallback> callback = aCallback;
  RefPtr<HostRecord> record;
  bool found = false;
  {
    bool excluded = false;
    const uint32_t flags = KeyFlags(aHost, aFlags, &excluded);
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    HostRecordKey key{aHost, aTrrServer, aType, flags, aAf, aPrivateBrowsing, aOriginSuffix};
    auto entry = mRecordDB.find(key);
    if (entry != mRecordDB.end()) {
      record = entry->second;
      if (callback->mLinkedRecord == record.get()) {
        UnlinkCallback(callback);
        found = true;
      }
    }
  }
  if (found) callback->OnResolveHostComplete(this, record, aStatus);
}

// Like DetachCallback, but finds the callback by its listener; only the first match is cancelled.
// Nothing happens if the map has no such record.
void bqHostResolver::CancelAsyncRequest(const std::string& aHost, const std::string& aTrrServer,
                                        uint16_t aType, const std::string& aOriginSuffix,
                                        bool aPrivateBrowsing, uint32_t aFlags, uint16_t aAf,
                                        bqIDNSListener* aListener, bqresult aStatus) {
  RefPtr<HostLookupCallback> kept;
  RefPtr<HostRecord> record;
  {
    // Keyed as ResolveHost keyed the request, exclusion included.
    bool excluded = false;
    const uint32_t flags = KeyFlags(aHost, aFlags, &excluded);
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    HostRecordKey key{aHost, aTrrServer, aType, flags, aAf, aPrivateBrowsing, aOriginSuffix};
    auto entry = mRecordDB.find(key);
    if (entry == mRecordDB.end()) return;
    record = entry->second;
    for (const RefPtr<HostLookupCallback>& callback : record->mCallbacks) {
      if (callback->MatchesListener(aListener)) {
        kept = callback;
        break;
      }
    }
    // Unlinking waits until the loop has ended, because it erases from the list being walked. The
    // copy in kept preserves the callback after the list's reference is gone.
    if (kept) UnlinkCallback(kept);
    // With no callback left, the record leaves the map and its queue, so a lookup that had not
    // started is dropped. The local reference keeps the record alive for the call below.
    if (record->mCallbacks.empty()) {
      mRecordDB.erase(entry);
      mQueues.Unqueue(record);
    }
  }
  if (kept) kept->OnResolveHostComplete(this, record, aStatus);
}

// Without aIncludeTrr, by-type records and address records holding a TRR answer stay in the map.
// The eviction queue is flushed before the loop starts, as that also erases from the map and could
// invalidate the iterator.
void bqHostResolver::FlushCache(bool aIncludeTrr, bool aIncludeEvictionQueue) {
  AutoWriteLock dbLock(mDBLock);
  halvane::detail::MutexAutoLock queueLock(mQueueLock);
  if (aIncludeEvictionQueue) mQueues.FlushEvictionQueue(mRecordDB);
  for (auto it = mRecordDB.begin(); it != mRecordDB.end();) {
    HostRecord* record = it->second;
    if (!record->IsAddrRecord()) {
      if (aIncludeTrr) {
        LOG("Removing (%s) type record from mRecordDB", record->host.c_str());
        mQueues.Unqueue(record);
        it = mRecordDB.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    HostAddrRecord* addrRec = static_cast<HostAddrRecord*>(record);
    bool fromTrr = false;
    {
      halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
      fromTrr = addrRec->addrInfo && addrRec->addrInfo->IsTRR();
    }
    if (fromTrr && !aIncludeTrr) {
      ++it;
      continue;
    }
    if (record->TestState(HostRecord::kNativeRunning) || record->resolving) {
      // A record still waiting in a pending queue needs no mark, since its lookup has yet to run
      // and will bring a current answer. One already under way is marked so that its native answer
      // is thrown away and looked up again.
      const bool waiting = record->isInList() && record->mQueue != QueueId::Eviction;
      if (!waiting) record->SetState(HostRecord::kResolveAgain);
      ++it;
      continue;
    }
    // The record is a plain pointer that may be owned by the map alone, so it is taken off its
    // queue and logged before the entry is erased.
    mQueues.Unqueue(record);
    LOG("Removing (%s) Addr record from mRecordDB", record->host.c_str());
    it = mRecordDB.erase(it);
  }
}

// Ends all lookups in steps that matter: first the flag, so that completions start nothing new,
// then the queued records, then running TRR requests, then the collected callbacks, and last the
// pool. Cancelling, callbacks and the wait for the pool all happen without the locks, because
// running lookups need those locks to complete.
void bqHostResolver::Shutdown() {
  LOG("Shutting down host resolver.\n");
  struct Pending {
    RefPtr<HostLookupCallback> callback;
    RefPtr<HostRecord> record;
    // Kept per entry because the completions differ: a queued address record keeps BQ_ERROR_ABORT,
    // while a by-type record is changed to BQ_ERROR_UNKNOWN_HOST.
    bqresult status;
  };
  std::vector<Pending> pending;
  std::vector<RefPtr<HostRecord>> records;
  RefPtr<halvane::bqThreadPool> pool;
  {
    AutoWriteLock dbLock(mDBLock);
    halvane::detail::MutexAutoLock queueLock(mQueueLock);
    mShutdownFlag = 1;
    mQueues.CancelAndClear([&](HostRecord* aRecord) {
      Callbacks callbacks;
      bqresult status = BQ_ERROR_ABORT;
      if (aRecord->IsAddrRecord()) {
        (void)CompleteLookupLocked(aRecord, status, nullptr, aRecord->trrSkipReason, BQ_OK,
                                   callbacks);
      } else {
        (void)CompleteLookupByTypeLocked(aRecord, status, ByTypeResults(), aRecord->trrSkipReason,
                                         0, callbacks);
      }
      for (RefPtr<HostLookupCallback>& callback : callbacks) {
        pending.push_back({std::move(callback), RefPtr<HostRecord>(aRecord), status});
      }
    });
    // Records whose lookup is running keep their callbacks; completion still calls them.
    records.reserve(mRecordDB.size());
    // These references keep the records alive after the map is cleared, so that each can be
    // cancelled once the locks are released.
    for (auto& entry : mRecordDB) records.push_back(entry.second);
    mRecordDB.clear();
    pool = mResolverThreads;
  }
  // A cancelled DNS-over-HTTPS request completes into this resolver, which takes its locks.
  for (RefPtr<HostRecord>& record : records) record->Cancel();
  records.clear();
  for (Pending& entry : pending) {
    entry.callback->OnResolveHostComplete(this, entry.record, entry.status);
  }
  if (pool) {
    // A pool refusing a second shutdown has already stopped.
    (void)pool->ShutdownWithTimeout(StaticPrefMirrors::network_dns_resolver_shutdown_timeout_ms());
  }
  (void)ShutdownGetAddrInfo();  // always succeeds
}

size_t bqHostResolver::SizeOfIncludingThis(MallocSizeOf aMallocSizeOf) {
  AutoReadLock lock(mDBLock);
  size_t n = aMallocSizeOf(this);
  for (auto& entry : mRecordDB) n += entry.second->MemoryUsage(aMallocSizeOf);
  return n;
}

// Appends one row for each record with at least one whole second left. The division drops
// fractions, so 1.9 seconds is listed as 1 and 0.9 seconds is skipped. Records without an expiry
// have had no result yet and are left out. Negative records appear too, without addresses.
void bqHostResolver::GetDNSCacheEntries(std::vector<DNSCacheEntry>* aEntries) {
  AutoReadLock lock(mDBLock);
  const TimeStamp now = DNSNow();
  for (auto& entry : mRecordDB) {
    HostRecord* record = entry.second;
    if (record->validEnd.IsNull()) continue;
    const int64_t remaining = (record->validEnd - now) / SecondsToTicks(1);
    if (remaining < 1) continue;
    DNSCacheEntry row;
    row.hostname = record->host;
    row.family = record->af;
    row.expiration = remaining;
    row.originAttributesSuffix = record->originSuffix;
    row.flags = record->Text();
    row.resolveType = record->type;
    if (HostAddrRecord* addrRec = AsAddr(record)) {
      halvane::detail::MutexAutoLock addrLock(addrRec->addrInfoLock);
      if (addrRec->addrInfo) {
        for (const NetAddr& addr : addrRec->addrInfo->Addresses()) {
          std::string text;
          if (addr.ToAddressString(text)) row.hostaddr.push_back(text);
        }
        row.TRR = addrRec->addrInfo->IsTRR();
      }
    }
    aEntries->push_back(std::move(row));
  }
}

// Gives out the record for a key, creating it if needed, but refuses one that holds an IP literal
// or is being resolved, since a second answer must not be put in their place. On refusal aRecord
// is left unchanged.
bqresult bqHostResolver::FindOrCreateHostRecord(const HostRecordKey& aKey,
                                                RefPtr<HostRecord>* aRecord) {
  AutoWriteLock dbLock(mDBLock);
  RefPtr<HostRecord>& slot = mRecordDB[aKey];
  if (!slot) slot = CreateRecordForKey(aKey);
  if (HostAddrRecord* addrRec = AsAddr(slot)) {
    halvane::detail::MutexAutoLock lock(addrRec->addrInfoLock);
    if (addrRec->hasLiteralAddr) return BQ_ERROR_FAILURE;
  }
  if (slot->resolving) return BQ_ERROR_FAILURE;
  *aRecord = slot;
  return BQ_OK;
}

uint32_t bqHostResolver::CompleteLookup(HostRecord* aRecord, bqresult aStatus, AddrInfo* aAddrInfo,
                                        bool, const std::string&, uint32_t aSkipReason,
                                        TRR* aRequest) {
  ResolverTRRService* trr = ResolverTRRService::Instance();
  // Fetched before CompleteLookup takes the locks. MaybeRetryTRRLookup needs it to recognize a
  // failed proxy authentication; without a service it counts as no error.
  const bqresult channelStatus = trr ? trr->RequestChannelStatus(aRequest) : BQ_OK;
  return uint32_t(CompleteLookup(aRecord, aStatus, aAddrInfo, aSkipReason, channelStatus));
}

uint32_t bqHostResolver::CompleteLookupByType(HostRecord* aRecord, bqresult aStatus,
                                              const ByTypeResults& aResults, uint32_t aSkipReason,
                                              uint32_t aTtl, bool) {
  return uint32_t(CompleteLookupByType(aRecord, aStatus, aResults, aSkipReason, aTtl));
}

bqresult bqHostResolver::FindOrCreateHostRecord(const std::string& aHost,
                                                const std::string& aTrrServer, uint16_t aType,
                                                uint32_t aFlags, uint16_t aAf,
                                                bool aPrivateBrowsing,
                                                const std::string& aOriginSuffix,
                                                RefPtr<HostRecord>* aRecord) {
  const HostRecordKey key{aHost, aTrrServer, aType, aFlags, aAf, aPrivateBrowsing, aOriginSuffix};
  return FindOrCreateHostRecord(key, aRecord);
}

// For callers that do not hold the queue lock, which TrrLookup needs to take the record off its
// queue. Code inside the resolver that already holds it calls TrrLookup directly.
bqresult bqHostResolver::TrrLookupWithLock(HostRecord* aRecord, TRR* aPushed) {
  halvane::detail::MutexAutoLock lock(mQueueLock);
  return TrrLookup(aRecord, aPushed);
}

void bqHostResolver::DetachFromQueues(HostRecord* aRecord) {
  halvane::detail::MutexAutoLock lock(mQueueLock);
  mQueues.Unqueue(aRecord);
}

uint32_t bqHostResolver::PendingCountForTesting() {
  halvane::detail::MutexAutoLock lock(mQueueLock);
  return mQueues.PendingCount();
}

RefPtr<HostRecord> bqHostResolver::FindRecordForTesting(const HostRecordKey& aKey) {
  // Looks the key up without creating a record, so a read lock is enough.
  AutoReadLock lock(mDBLock);
  auto entry = mRecordDB.find(aKey);
  return entry == mRecordDB.end() ? nullptr : entry->second;
}

}  // namespace halvane::net
