/*
 * Finds the public suffix of a host and derives registrable domains, sites and parent domains from
 * it. The public methods take a URI or a host, reduce it to an ASCII host and mostly end in
 * FindBaseDomain, which handles a trailing dot and a small main-thread cache before
 * FindBaseDomainUncached does the search. That search asks LookupRule about ever shorter tails of
 * the host, then walks back over the number of labels wanted. HasKnownPublicSuffixFromHost runs
 * its own search from the right-hand end. One reference-counted instance serves the process.
 */
#include "vazazar/dns/EffectiveTLDService.h"

#include <string.h>

#include "intl/idna/DomainNames.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/SuffixGraphIndex.h"

namespace halvane::net {
namespace {

#include "vazazar/dns/SuffixGraph.inc"

// Results of LookupRule that move the start of the suffix. Any other value from 0 up is a plain
// rule, and a negative value means no rule.
constexpr int kException = 1;
constexpr int kWildcard = 2;

bool IsDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }
bool IsHex(char aChar) {
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61).
  return IsDigit(aChar) || ((aChar | 0x20) >= 'a' && (aChar | 0x20) <= 'f');
}

// Dotted-quad IPv4 as the network-address parser reads it.
bool IsIPv4Literal(const char* aText, size_t aLength) {
  int parts = 0;
  size_t i = 0;
  while (i < aLength) {
    size_t digits = 0;
    unsigned value = 0;
    // Stopping after four digits keeps value at 9999 or less, so it cannot overflow, yet still
    // lets the check below see that a part is too long.
    while (i < aLength && IsDigit(aText[i]) && digits < 4) {
      value = value * 10 + unsigned(aText[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) {
      return false;
    }
    ++parts;
    if (i == aLength) {
      break;
    }
    // A dot after the fourth part is refused, so "1.2.3.4." and "1.2.3.4.5" both fail here.
    if (aText[i] != '.' || parts == 4) {
      return false;
    }
    ++i;
  }
  // For empty input parts is 0, and the short circuit prevents a read before the start of the
  // text.
  return parts == 4 && IsDigit(aText[aLength - 1]);
}

// An IPv6 literal without brackets: hex groups, one "::", an optional dotted IPv4 tail.
bool IsIPv6Literal(const char* aText, size_t aLength) {
  if (aLength < 2 || !memchr(aText, ':', aLength)) {
    return false;
  }
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  // A leading colon is valid only as part of "::"; parsing then resumes behind the pair.
  if (aText[0] == ':') {
    if (aText[1] != ':') {
      return false;
    }
    compressed = true;
    i = 2;
  }
  while (i < aLength) {
    size_t start = i;
    // Reads up to five digits so that a group that is too long shows up as five and is rejected
    // below.
    while (i < aLength && IsHex(aText[i]) && i - start < 5) {
      ++i;
    }
    if (i < aLength && aText[i] == '.') {
      if (!IsIPv4Literal(aText + start, aLength - start)) {
        return false;
      }
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) {
      return false;
    }
    ++groups;
    if (i == aLength) {
      break;
    }
    // A single colon at the end, as in "1:", is refused, while "1::" gets past this test and ends
    // at the check below.
    if (aText[i] != ':' || ++i == aLength) {
      return false;
    }
    if (aText[i] == ':') {
      if (compressed) {
        return false;
      }
      compressed = true;
      if (++i == aLength) {
        break;
      }
    }
  }
  // "::" has to stand for at least one group, so at most seven may be written out: "::1" has one.
  // Without it exactly eight are needed.
  return compressed ? groups <= 7 : groups == 8;
}

// Rotates, mixes in a byte and multiplies, wrapping modulo 2^32. The hash only picks a cache slot;
// FindBaseDomain compares the whole host, so a collision costs a new search and not a wrong
// answer.
uint32_t HashHost(const bqACString& aHost) {
  uint32_t hash = 0;
  for (uint32_t i = 0; i < aHost.Length(); ++i) {
    hash = ((hash << 5) | (hash >> 27)) ^ static_cast<unsigned char>(aHost.CharAt(i));
    hash *= 0x9E3779B9u;
  }
  return hash;
}

// Turns "::1" into "[::1]". A host without a colon, or one already in brackets, is left alone.
void AddIPv6Brackets(bqACString& aHost) {
  if (aHost.Length() >= 2 && aHost.IndexOfChar(':') != bqCString::kNotFound &&
      aHost.First() != '[' && aHost.Last() != ']') {
    aHost.InsertChar('[', 0);
    aHost.AppendChar(']');
  }
}

bqresult ToASCII(const bqACString& aHost, bqACString& aOut) {
  return domain_to_ascii(&aHost, /* aAllowAnyGlyphfulAscii */ true, &aOut);
}

// The single service; made under the lock on first use, kept for the process's life.
EffectiveTLDService* sService = nullptr;
detail::MutexImpl& ServiceLock() {
  static detail::MutexImpl* sLock = new detail::MutexImpl();  // outlives every static user
  return *sLock;
}

}  // namespace

int EffectiveTLDService::LookupRule(const char* aKey, size_t aLength) {
  // Built by the first call; C++ guarantees that simultaneous first calls construct it once.
  static const SuffixGraphIndex kGraph(PackedWordGraph{sizeof(kSuffixGraph), kSuffixGraph});
  return kGraph.Lookup(aKey, aLength);
}

EffectiveTLDService::EffectiveTLDService() = default;

bqresult EffectiveTLDService::GetOrCreate(const bqIID& aIID, void** aResult) {
  ServiceLock().lock();
  if (!sService) {
    sService = new EffectiveTLDService();
    // Balanced use by callers can never bring the count to zero while this reference exists, so
    // sService does not dangle.
    sService->AddRef();  // the process's reference
  }
  // Takes a reference under the lock, so that QueryInterface can run after the unlock.
  RefPtr<EffectiveTLDService> service = sService;
  ServiceLock().unlock();
  return service->QueryInterface(aIID, aResult);
}

bqresult EffectiveTLDService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIEffectiveTLDService::kIID)) {
    AddRef();
    *aResult = static_cast<bqIEffectiveTLDService*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t EffectiveTLDService::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t EffectiveTLDService::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Keeps a temporary reference taken during destruction from reaching zero again.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

// Measures the object's own block and adds nothing for storage its members allocate separately.
size_t EffectiveTLDService::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  return aMallocSizeOf(this);
}

// aExtra is the number of labels to keep in front of the suffix, and -1 asks for the parent
// domain. If "com" is the suffix of "a.b.example.com", 0 gives "com", 1 gives "example.com", 2
// gives "b.example.com" and -1 also gives "b.example.com".
bqresult EffectiveTLDService::FindBaseDomain(const bqACString& aHost, int32_t aExtra, Mode aMode,
                                             bqACString& aResult) {
  if (aHost.IsEmpty()) {
    return BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS;
  }
  bqAutoCString host;
  host.AssignString(aHost);
  const bool trailingDot = host.Last() == '.';
  if (trailingDot) {
    host.Truncate(host.Length() - 1);
  }
  // One trailing dot is allowed and was removed above; "." and "a.." end up here.
  if (host.IsEmpty() || host.Last() == '.') {
    return BQ_ERROR_INVALID_ARG;
  }
  SuffixCacheEntry* slot = nullptr;
  // The cache has no lock, so only the main thread may touch it. Entries do not record aMode,
  // which works because the known-only callers pass an aExtra of 0. A new caller combining 1 with
  // kKnownOnly would share entries with kAll.
  if (aExtra == 1 && BQ_IsMainThread()) {
    slot = &mCache[HashHost(host) % kCacheSize];
    if (slot->mHost.EqualsString(host)) {
      // Failures are cached too, so a host such as "localhost" is not searched again each time.
      if (BQ_FAILED(slot->mResult)) {
        return slot->mResult;
      }
      aResult.AssignString(slot->mBaseDomain);
      if (trailingDot) {
        aResult.AppendChar('.');
      }
      return BQ_OK;
    }
  }
  bqAutoCString result;
  bool cacheable = true;
  const bqresult rv = FindBaseDomainUncached(host, aExtra, aMode, result, &cacheable);
  // Overwrites whatever host held the slot before. Result, host and base domain are replaced
  // together, since a hit trusts all three.
  if (slot && cacheable) {
    slot->mHost.AssignString(host);
    if (BQ_SUCCEEDED(rv)) {
      slot->mBaseDomain.AssignString(result);
    } else {
      slot->mBaseDomain.Truncate();
    }
    slot->mResult = rv;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  aResult.AssignString(result);
  // A known-only search without a match succeeds with an empty result, which must not turn into
  // ".".
  if (trailingDot && !result.IsEmpty()) {
    aResult.AppendChar('.');
  }
  return BQ_OK;
}

// Drops one leading label at a time until a rule matches, so the longest matching rule wins.
// Expects a host that is not empty and has no trailing dot, as FindBaseDomain ensures.
bqresult EffectiveTLDService::FindBaseDomainUncached(const bqACString& aHost, int32_t aExtra,
                                                     Mode aMode, bqACString& aResult,
                                                     bool* aCacheable) {
  const char* const begin = aHost.BeginReading();
  const char* const end = aHost.EndReading();
  if (IsIPv4Literal(begin, aHost.Length()) || IsIPv6Literal(begin, aHost.Length())) {
    return BQ_ERROR_HOST_IS_IP_ADDRESS;
  }
  if (*begin == '.') {
    return BQ_ERROR_INVALID_ARG;
  }
  const char* current = begin;
  const char* previous = nullptr;
  const char* suffix = nullptr;
  while (true) {
    const int value = LookupRule(current, size_t(end - current));
    const char* nextDot = static_cast<const char*>(memchr(current, '.', size_t(end - current)));
    if (value >= 0) {
      // A wildcard extends the suffix by the label before it. If "ck" carries one, "a.b.ck"
      // matches at "ck" with previous at "b.ck", which becomes the suffix. For the host "ck" alone
      // there is no previous tail and "ck" itself is used.
      if (value == kWildcard && previous) {
        suffix = previous;
      } else if (value == kException && nextDot) {
        suffix = nextDot + 1;
      } else {
        suffix = current;
      }
      break;
    }
    if (!nextDot) {
      // No rule matched even the last label. Known-only callers get success with an empty result;
      // for the others the last label serves as suffix, so "foo.bar" gives "bar".
      if (aMode == Mode::kKnownOnly) {
        aResult.Truncate();
        *aCacheable = false;
        return BQ_OK;
      }
      suffix = current;
      break;
    }
    previous = current;
    current = nextDot + 1;
    // An empty label, as in "a..b", makes the host invalid. It is noticed only if no earlier tail
    // matched a rule.
    if (current < end && *current == '.') {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  if (aExtra < 0) {
    // The next sub-domain: everything after the first label, unless that is the suffix.
    const char* firstDot = static_cast<const char*>(memchr(begin, '.', size_t(end - begin)));
    // "example.com" with suffix "com" has nothing between its first label and the suffix, so it
    // has no parent to return.
    if (!firstDot || firstDot + 1 >= suffix) {
      return BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS;
    }
    aResult.AssignChars(firstDot + 1, size_t(end - firstDot - 1));
    return BQ_OK;
  }
  // Counts dots leftwards from the suffix. For "a.b.co.uk" with suffix "co.uk" and aExtra 1, the
  // first dot makes 1 and the second makes 2, so the result starts behind the second: "b.co.uk".
  const char* start = suffix;
  int32_t dots = 0;
  while (start > begin) {
    --start;
    if (*start == '.') {
      ++dots;
      if (dots == aExtra + 1) {
        aResult.AssignChars(start + 1, size_t(end - start - 1));
        return BQ_OK;
      }
    }
  }
  // The start of the host was reached first. "b.co.uk" has one dot before the suffix and is itself
  // the answer for aExtra 1; "co.uk" has none and is too short.
  if (dots == aExtra) {
    aResult.AssignString(aHost);
    return BQ_OK;
  }
  return BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS;
}

// For a nested URI the host comes from the innermost one, because the outer wrapper does not name
// the site.
bqresult EffectiveTLDService::HostOf(bqIURI* aURI, bqACString& aHost) {
  bqCOMPtr<bqIURI> uri = aURI;
  bqCOMPtr<bqINestedURI> nested;
  if (BQ_SUCCEEDED(aURI->QueryInterface(bqINestedURI::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(nested))))) {
    bqCOMPtr<bqIURI> innermost;
    const bqresult rv = nested->GetInnermostURI(getter_AddRefs(innermost));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    uri = innermost;
  }
  return uri->GetAsciiHost(aHost);
}

bqresult EffectiveTLDService::GetPublicSuffix(bqIURI* aURI, bqACString& aResult) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString host;
  const bqresult rv = HostOf(aURI, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, 0, Mode::kAll, aResult);
}

bqresult EffectiveTLDService::GetKnownPublicSuffix(bqIURI* aURI, bqACString& aResult) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString host;
  const bqresult rv = HostOf(aURI, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, 0, Mode::kKnownOnly, aResult);
}

bqresult EffectiveTLDService::GetBaseDomain(bqIURI* aURI, int32_t aAdditionalParts,
                                            bqACString& aResult) {
  // Negative counts must stop here: after the + 1 below, -1 would ask for the bare suffix and -2
  // for the parent domain.
  if (!aURI || aAdditionalParts < 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString host;
  const bqresult rv = HostOf(aURI, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, aAdditionalParts + 1, Mode::kAll, aResult);
}

bqresult EffectiveTLDService::GetSchemelessSite(bqIURI* aURI, bqACString& aResult) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bqresult rv = GetBaseDomain(aURI, 0, aResult);
  // IP addresses and hosts with no label before their suffix have no registrable domain, so the
  // host itself stands for the site.
  if (rv == BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS || rv == BQ_ERROR_HOST_IS_IP_ADDRESS) {
    const bqresult hostResult = aURI->GetHost(aResult);
    if (BQ_FAILED(hostResult)) {
      return hostResult;
    }
    AddIPv6Brackets(aResult);
    return BQ_OK;
  }
  return rv;
}

bqresult EffectiveTLDService::GetSchemelessSiteFromHost(const bqACString& aHost,
                                                        bqACString& aResult) {
  if (aHost.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  bqAutoCString host;
  bqresult rv = ToASCII(aHost, host);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = FindBaseDomain(host, 1, Mode::kAll, aResult);
  if (rv == BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS || rv == BQ_ERROR_HOST_IS_IP_ADDRESS) {
    // Returns the host as the caller wrote it, not the ASCII form used for the search.
    aResult.AssignString(aHost);
    AddIPv6Brackets(aResult);
    return BQ_OK;
  }
  return rv;
}

bqresult EffectiveTLDService::GetSite(bqIURI* aURI, bqACString& aResult) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString site;
  bqresult rv = GetSchemelessSite(aURI, site);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqAutoCString scheme;
  rv = aURI->GetScheme(scheme);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (site.EqualsLiteral(".") || (site.IsEmpty() && !scheme.EqualsLiteral("file"))) {
    return BQ_ERROR_INVALID_ARG;
  }
  aResult.AssignString(scheme);
  aResult.AppendChars("://", 3);
  aResult.AppendString(site);
  return BQ_OK;
}

bqresult EffectiveTLDService::GetPublicSuffixFromHost(const bqACString& aHost,
                                                      bqACString& aResult) {
  bqAutoCString host;
  const bqresult rv = ToASCII(aHost, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, 0, Mode::kAll, aResult);
}

bqresult EffectiveTLDService::GetKnownPublicSuffixFromHost(const bqACString& aHost,
                                                           bqACString& aResult) {
  bqAutoCString host;
  const bqresult rv = ToASCII(aHost, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, 0, Mode::kKnownOnly, aResult);
}

bqresult EffectiveTLDService::GetBaseDomainFromHost(const bqACString& aHost,
                                                    int32_t aAdditionalParts, bqACString& aResult) {
  if (aAdditionalParts < 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString host;
  const bqresult rv = ToASCII(aHost, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, aAdditionalParts + 1, Mode::kAll, aResult);
}

bqresult EffectiveTLDService::GetNextSubDomain(const bqACString& aHost, bqACString& aResult) {
  bqAutoCString host;
  const bqresult rv = ToASCII(aHost, host);
  return BQ_FAILED(rv) ? rv : FindBaseDomain(host, -1, Mode::kAll, aResult);
}

// True for equal names or when aHost is a tail of aInput that begins at a label: "a.example.com"
// has root "example.com", but "badexample.com" does not, as the character before the tail is 'd'.
// The length test comes first so that the index of that character cannot wrap below zero.
bqresult EffectiveTLDService::HasRootDomain(const bqACString& aInput, const bqACString& aHost,
                                            bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_FAILURE;
  }
  *aResult =
      aInput.EqualsString(aHost) ||
      (!aHost.IsEmpty() && aHost.Length() < aInput.Length() && aInput.EndsWithString(aHost) &&
       aInput.CharAt(aInput.Length() - aHost.Length() - 1) == '.');
  return BQ_OK;
}

bqresult EffectiveTLDService::HasKnownPublicSuffix(bqIURI* aURI, bool* aResult) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString host;
  const bqresult rv = HostOf(aURI, host);
  return BQ_FAILED(rv) ? rv : HasKnownPublicSuffixFromHost(host, aResult);
}

bqresult EffectiveTLDService::HasKnownPublicSuffixFromHost(const bqACString& aHost, bool* aResult) {
  bqAutoCString host;
  const bqresult rv = ToASCII(aHost, host);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Tested before Last is called on the host and before the trailing dot is cut off.
  if (host.IsEmpty() || host.EqualsLiteral(".")) {
    return BQ_ERROR_INSUFFICIENT_DOMAIN_LEVELS;
  }
  if (host.Last() == '.') {
    host.Truncate(host.Length() - 1);
  }
  *aResult = false;
  const char* const begin = host.BeginReading();
  const char* const end = host.EndReading();
  const char* p = end;
  // Starts with the last label and adds one label to the left each round: "com", then "b.com",
  // then "a.b.com". Any rule is enough for true, so the kind of rule is ignored. Ten rounds bound
  // the work for hosts with very many labels.
  for (int lookups = 0; lookups < 10; ++lookups) {
    while (p > begin && p[-1] != '.') {
      --p;
    }
    if (LookupRule(p, size_t(end - p)) >= 0) {
      *aResult = true;
      return BQ_OK;
    }
    if (p == begin) {
      break;
    }
    --p;  // step over the '.'
  }
  return BQ_OK;
}

}  // namespace halvane::net
