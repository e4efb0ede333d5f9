/*
 * Builds cookie records from raw data and answers questions about them. Each record made here
 * passes through FromStruct, which repairs the incoming fields after the constructor has fixed the
 * hash; Create and CreateWithTimeFixup differ in how they treat the timestamps. They share one
 * process-wide atomic maximum of creation times, which NextUniqueCreationTime advances so that new
 * cookies get distinct, increasing times. The clock and telemetry come from the cookie hooks, and
 * the thresholds from the preference mirrors.
 */
#include "vazazar/cookie/Cookie.h"

#include <span>

#include "intl/encoding/Encoding.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/cookie/CookieNeighbours.h"

namespace halvane::net {

namespace {

// Largest creation time handed out or seen in this process, in microseconds.
std::atomic<int64_t> sMaxCreationTime{0};

// Rotating before the xor makes the result depend on order, so "ab" and "ba" fold differently;
// unsigned arithmetic lets the multiplication wrap modulo 2^32.
uint32_t Mix(uint32_t aHash, uint32_t aValue) {
  return ((aHash << 5 | aHash >> 27) ^ aValue) * 0x9E3779B9u;
}

uint32_t HashBytes(std::string_view aText) {
  uint32_t h = 0;
  // Reading the bytes as unsigned char avoids sign extension: byte 0xE9 enters the hash as 233 on
  // every platform, not as 0xFFFFFFE9.
  for (unsigned char c : aText) h = Mix(h, c);
  return h;
}

// The text as UTF-8 with every malformed sequence replaced by U+FFFD.
std::string RepairUtf8(const std::string& aText) {
  std::unique_ptr<encoding::Decoder> decoder = encoding::UTF_8_ENCODING->NewDecoderWithoutBomHandling();
  // Each input byte gives at most the three bytes of U+FFFD.
  std::string out(aText.size() * 3 + 3, '\0');
  std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  // With aLast true the decoder expects no further input, so a sequence cut off at the end of the
  // value is replaced too instead of being held back.
  encoding::DecodeResult result = decoder->DecodeToUtf8(src, std::span<char>(out.data(), out.size()),
                                                    /* aLast */ true);
  out.resize(result.mWritten);
  return out;
}

}  // namespace

uint32_t CookieIdentityHash(std::string_view aName, std::string_view aHost,
                            std::string_view aPath) {
  uint32_t k = HashBytes(aName);
  k = Mix(k, HashBytes(aHost));
  return Mix(k, HashBytes(aPath));
}

BQ_IMPL_ISUPPORTS(Cookie, bqICookie)

Cookie::Cookie(const CookieStruct& aData, const OriginAttributes& aAttrs)
    : mData(aData), mAttrs(aAttrs), mHash(CookieIdentityHash(aData.name, aData.host, aData.path)) {}

// The repairs touch only the value, sameSite and isSession. None of them feeds the identity hash,
// so the hash computed in the constructor stays correct.
RefPtr<Cookie> Cookie::FromStruct(const CookieStruct& aData, const OriginAttributes& aAttrs) {
  RefPtr<Cookie> cookie = new Cookie(aData, aAttrs);
  cookie->mData.value = RepairUtf8(aData.value);
  int32_t sameSite = cookie->mData.sameSite;
  if (sameSite != SAMESITE_NONE && sameSite != SAMESITE_LAX && sameSite != SAMESITE_STRICT &&
      sameSite != SAMESITE_UNSET) {
    cookie->mData.sameSite = SAMESITE_UNSET;
  }
  const std::string& key = aAttrs.mPartitionKey;
  static constexpr std::string_view kInternal = ".halvane";
  // The length test must come first: for a 5-character key the unsigned subtraction 5 - 8 would
  // wrap and substr would throw.
  if (key.size() >= kInternal.size() &&
      std::string_view(key).substr(key.size() - kInternal.size()) == kInternal) {
    cookie->mData.isSession = true;
  }
  return cookie;
}

// A failed exchange reloads current, so the loop also ends when another thread has already stored
// a time at least as large. Relaxed ordering is enough because the number guards no other data.
void Cookie::RaiseLatestCreationTime(int64_t aTime) {
  int64_t current = sMaxCreationTime.load(std::memory_order_relaxed);
  while (aTime > current &&
         !sMaxCreationTime.compare_exchange_weak(current, aTime, std::memory_order_relaxed)) {
  }
}

RefPtr<Cookie> Cookie::Create(const CookieStruct& aData, const OriginAttributes& aAttrs) {
  RefPtr<Cookie> cookie = FromStruct(aData, aAttrs);
  RaiseLatestCreationTime(cookie->mData.creationTime);
  return cookie;
}

RefPtr<Cookie> Cookie::CreateWithTimeFixup(const CookieStruct& aData,
                                           const OriginAttributes& aAttrs) {
  if (!StaticPrefMirrors::network_cookie_fixup_on_db_load()) return Create(aData, aAttrs);
  // FromStruct rather than Create, because Create would raise the shared maximum to a creation
  // time still in the future, and every later NextUniqueCreationTime would follow it there.
  RefPtr<Cookie> cookie = FromStruct(aData, aAttrs);
  const CookieHooks& hooks = GetCookieHooks();
  const int64_t now = hooks.nowMicros();
  CookieStruct& data = cookie->mData;
  if (data.creationTime > now) {
    // Microseconds become whole seconds, rounded down: a time 2,500,000 ahead is recorded as 2.
    hooks.accumulateDistribution("networking.cookie_creation_fixup_diff",
                                 (data.creationTime - now) / 1000000);
    hooks.addLabelledCounter("networking.cookie_timestamp_fixed_count", "creationTime", 1);
    // Several rows can be corrected against the same clock reading, so each takes the next free
    // time instead of plain now. With now 5000 and a lower maximum, two such rows get 5000 and
    // 5001.
    data.creationTime = NextUniqueCreationTime(now);
  }
  if (data.lastAccessed > now) {
    hooks.accumulateDistribution("networking.cookie_access_fixup_diff",
                                 (data.lastAccessed - now) / 1000000);
    hooks.addLabelledCounter("networking.cookie_timestamp_fixed_count", "lastAccessed", 1);
    data.lastAccessed = now;
  }
  if (data.updateTime > now) {
    hooks.accumulateDistribution("networking.cookie_access_fixup_diff",
                                 (data.updateTime - now) / 1000000);
    hooks.addLabelledCounter("networking.cookie_timestamp_fixed_count", "updateTime", 1);
    data.updateTime = now;
  }
  return cookie;
}

int64_t Cookie::NextUniqueCreationTime(int64_t aNow) {
  int64_t current = sMaxCreationTime.load(std::memory_order_relaxed);
  int64_t next;
  do {
    // If the latest is 1000, a clock at 990 yields 1001 and a clock at 1005 yields 1005, so a
    // clock that stalls or steps back still gives increasing times. It is recomputed on each
    // retry, since a failed exchange refreshes current.
    next = current + 1 > aNow ? current + 1 : aNow;
  } while (!sMaxCreationTime.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

int64_t Cookie::LatestCreationTimeForTesting() { return sMaxCreationTime.load(); }
void Cookie::ResetLatestCreationTimeForTesting() { sMaxCreationTime.store(0); }

// Copies the current data into an independent record, so setters called on one do not affect the
// other.
RefPtr<Cookie> Cookie::Clone() const { return Create(mData, mAttrs); }

bool Cookie::IsStale() const { return IsStaleAt(GetCookieHooks().nowMicros()); }

int64_t Cookie::StaleThresholdUs() {
  // Widening to 64 bits before multiplying matters: 3600 seconds is already 3,600,000,000
  // microseconds, beyond a signed 32-bit integer.
  return int64_t(uint32_t(StaticPrefMirrors::network_cookie_staleThreshold())) * 1000000;
}

bool Cookie::IsStaleAt(int64_t aNowUs) const { return IsStaleAt(aNowUs, StaleThresholdUs()); }

// Turns ".example.com" into "example.com", dropping one dot at most. The view points into this
// record's host, so it must not outlive the record.
std::string_view Cookie::RawHost() const {
  std::string_view host = mData.host;
  if (!host.empty() && host[0] == '.') host.remove_prefix(1);
  return host;
}

bqresult Cookie::GetName(bqACString& aName) {
  aName.AssignChars(mData.name.data(), mData.name.size());
  return BQ_OK;
}
bqresult Cookie::GetValue(bqACString& aValue) {
  aValue.AssignChars(mData.value.data(), mData.value.size());
  return BQ_OK;
}
bqresult Cookie::GetIsDomain(bool* aResult) {
  *aResult = IsDomain();
  return BQ_OK;
}
bqresult Cookie::GetHost(bqACString& aHost) {
  aHost.AssignChars(mData.host.data(), mData.host.size());
  return BQ_OK;
}
bqresult Cookie::GetRawHost(bqACString& aHost) {
  std::string_view raw = RawHost();
  aHost.AssignChars(raw.data(), raw.size());
  return BQ_OK;
}
bqresult Cookie::GetPath(bqACString& aPath) {
  aPath.AssignChars(mData.path.data(), mData.path.size());
  return BQ_OK;
}
bqresult Cookie::GetIsSecure(bool* aResult) {
  *aResult = mData.isSecure;
  return BQ_OK;
}
// A persistent cookie with expiry 0 or -5 reports 1, which keeps 0 unambiguous as the mark of a
// session cookie.
bqresult Cookie::GetExpires(int64_t* aResult) {
  if (mData.isSession) {
    *aResult = 0;
  } else {
    *aResult = mData.expiry >= 2 ? mData.expiry : 1;
  }
  return BQ_OK;
}
// Passes the stored number through even for a session cookie, so callers must check GetIsSession
// before treating it as a deadline.
bqresult Cookie::GetExpiry(int64_t* aResult) {
  *aResult = mData.expiry;
  return BQ_OK;
}
bqresult Cookie::GetIsSession(bool* aResult) {
  *aResult = mData.isSession;
  return BQ_OK;
}
bqresult Cookie::GetIsHttpOnly(bool* aResult) {
  *aResult = mData.isHttpOnly;
  return BQ_OK;
}
bqresult Cookie::GetCreationTime(int64_t* aResult) {
  *aResult = mData.creationTime;
  return BQ_OK;
}
bqresult Cookie::GetUpdateTime(int64_t* aResult) {
  *aResult = mData.updateTime;
  return BQ_OK;
}
bqresult Cookie::GetLastAccessed(int64_t* aResult) {
  *aResult = mData.lastAccessed;
  return BQ_OK;
}
bqresult Cookie::GetSameSite(int32_t* aResult) {
  *aResult = mData.sameSite;
  return BQ_OK;
}
bqresult Cookie::GetSchemeMap(uint8_t* aResult) {
  *aResult = mData.schemeMap;
  return BQ_OK;
}
bqresult Cookie::GetIsPartitioned(bool* aResult) {
  *aResult = IsPartitioned();
  return BQ_OK;
}

}  // namespace halvane::net
