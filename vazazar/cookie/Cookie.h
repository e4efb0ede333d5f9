// The cookie record: a reference-counted, thread-safe holder of one cookie's data, the origin
// attributes of its jar and its identity hash. The parser and the database read make records, the
// cookie store owns them, and the write queue and the notifications share them between threads.
// Fields change only through the store (the one writer); there is no lock inside a record.
#ifndef VAZAZAR_COOKIE_COOKIE_H_
#define VAZAZAR_COOKIE_COOKIE_H_

#include <stdint.h>

#include <atomic>
#include <limits>
#include <string>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqTSubstring.h"

namespace halvane::net {

using permissions::OriginAttributes;

inline constexpr int32_t SAMESITE_NONE = 0;
inline constexpr int32_t SAMESITE_LAX = 1;
inline constexpr int32_t SAMESITE_STRICT = 2;
inline constexpr int32_t SAMESITE_UNSET = 256;

inline constexpr uint8_t SCHEME_UNSET = 0;
inline constexpr uint8_t SCHEME_HTTP = 1;
inline constexpr uint8_t SCHEME_HTTPS = 2;
inline constexpr uint8_t SCHEME_FILE = 4;

inline constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();

// The plain data of one cookie; the same record crosses processes. Expiry in milliseconds since
// the epoch, the three other times in microseconds.
struct CookieStruct {
  std::string name;
  std::string value;
  std::string host;  // a leading "." marks a domain cookie
  std::string path;
  int64_t expiry = kNoExpiry;
  int64_t lastAccessed = 0;
  int64_t creationTime = 0;
  bool isHttpOnly = false;
  bool isSession = false;
  bool isSecure = false;
  bool isPartitioned = false;  // the Partitioned attribute was set
  int32_t sameSite = SAMESITE_NONE;
  uint8_t schemeMap = SCHEME_UNSET;
  int64_t updateTime = 0;

  bool operator==(const CookieStruct&) const = default;
};

// The identity hash of (name, host, path): each string folded byte by byte with
// h = (rotl5(h) ^ b) * 0x9E3779B9, the three folded the same way.
uint32_t CookieIdentityHash(std::string_view aName, std::string_view aHost,
                            std::string_view aPath);

class bqICookie : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xadf0db5e, 0x211e, 0x45a3, {0xbe, 0x14, 0x44, 0x86, 0xac, 0x43, 0x0a, 0x58}})

  virtual bqresult GetName(bqACString& aName) = 0;
  virtual bqresult GetValue(bqACString& aValue) = 0;
  virtual bqresult GetIsDomain(bool* aResult) = 0;
  virtual bqresult GetHost(bqACString& aHost) = 0;
  virtual bqresult GetRawHost(bqACString& aHost) = 0;
  virtual bqresult GetPath(bqACString& aPath) = 0;
  virtual bqresult GetIsSecure(bool* aResult) = 0;
  // 0 for a session cookie; otherwise the expiry when it is 2 or more, else 1.
  virtual bqresult GetExpires(int64_t* aResult) = 0;
  virtual bqresult GetExpiry(int64_t* aResult) = 0;
  virtual const OriginAttributes& OriginAttributesRef() = 0;
  virtual bqresult GetIsSession(bool* aResult) = 0;
  virtual bqresult GetIsHttpOnly(bool* aResult) = 0;
  virtual bqresult GetCreationTime(int64_t* aResult) = 0;
  virtual bqresult GetUpdateTime(int64_t* aResult) = 0;
  virtual bqresult GetLastAccessed(int64_t* aResult) = 0;
  virtual bqresult GetSameSite(int32_t* aResult) = 0;
  virtual bqresult GetSchemeMap(uint8_t* aResult) = 0;
  // True when the jar's partition key is not empty (whatever the attribute said).
  virtual bqresult GetIsPartitioned(bool* aResult) = 0;

 protected:
  virtual ~bqICookie() = default;
};

class Cookie final : public bqICookie {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // A new record: the value re-decoded as UTF-8 (malformed bytes become U+FFFD), an unknown
  // sameSite made SAMESITE_UNSET, and a session record for a ".halvane" partition key.
  static RefPtr<Cookie> FromStruct(const CookieStruct& aData, const OriginAttributes& aAttrs);
  // FromStruct, and the process's latest creation time raised to the record's.
  static RefPtr<Cookie> Create(const CookieStruct& aData, const OriginAttributes& aAttrs);
  // For rows read back from the database: with "network.cookie.fixup_on_db_load", times in the
  // future of the clock are brought back to now (and counted).
  static RefPtr<Cookie> CreateWithTimeFixup(const CookieStruct& aData,
                                            const OriginAttributes& aAttrs);
  // max(latest + 1, aNow), stored as the new latest; unique within the process.
  static int64_t NextUniqueCreationTime(int64_t aNow);
  static int64_t LatestCreationTimeForTesting();
  static void ResetLatestCreationTimeForTesting();

  RefPtr<Cookie> Clone() const;
  // Last access more than "network.cookie.staleThreshold" seconds before now.
  bool IsStale() const;
  // The same against a "now" the caller already read.
  bool IsStaleAt(int64_t aNowUs) const;
  // The same with the threshold read once (StaleThresholdUs) for a batch of cookies.
  bool IsStaleAt(int64_t aNowUs, int64_t aThresholdUs) const {
    return aNowUs - mData.lastAccessed > aThresholdUs;
  }
  static int64_t StaleThresholdUs();

  const CookieStruct& Data() const { return mData; }
  const std::string& Name() const { return mData.name; }
  const std::string& Value() const { return mData.value; }
  const std::string& Host() const { return mData.host; }
  std::string_view RawHost() const;
  const std::string& Path() const { return mData.path; }
  bool IsDomain() const { return !mData.host.empty() && mData.host[0] == '.'; }
  bool IsSecure() const { return mData.isSecure; }
  bool IsHttpOnly() const { return mData.isHttpOnly; }
  bool IsSession() const { return mData.isSession; }
  bool RawIsPartitioned() const { return mData.isPartitioned; }
  bool IsPartitioned() const { return !mAttrs.mPartitionKey.empty(); }
  int64_t Expiry() const { return mData.expiry; }
  int64_t LastAccessed() const { return mData.lastAccessed; }
  int64_t CreationTime() const { return mData.creationTime; }
  int64_t UpdateTime() const { return mData.updateTime; }
  int32_t SameSite() const { return mData.sameSite; }
  uint8_t SchemeMap() const { return mData.schemeMap; }
  const OriginAttributes& Attrs() const { return mAttrs; }
  uint32_t IdentityHash() const { return mHash; }

  void SetLastAccessed(int64_t aTime) { mData.lastAccessed = aTime; }
  void SetCreationTime(int64_t aTime) { mData.creationTime = aTime; }
  void SetUpdateTime(int64_t aTime) { mData.updateTime = aTime; }
  void SetIsSession(bool aSession) { mData.isSession = aSession; }
  void SetSchemeMap(uint8_t aMap) { mData.schemeMap = aMap; }

  bqresult GetName(bqACString& aName) override;
  bqresult GetValue(bqACString& aValue) override;
  bqresult GetIsDomain(bool* aResult) override;
  bqresult GetHost(bqACString& aHost) override;
  bqresult GetRawHost(bqACString& aHost) override;
  bqresult GetPath(bqACString& aPath) override;
  bqresult GetIsSecure(bool* aResult) override;
  bqresult GetExpires(int64_t* aResult) override;
  bqresult GetExpiry(int64_t* aResult) override;
  const OriginAttributes& OriginAttributesRef() override { return mAttrs; }
  bqresult GetIsSession(bool* aResult) override;
  bqresult GetIsHttpOnly(bool* aResult) override;
  bqresult GetCreationTime(int64_t* aResult) override;
  bqresult GetUpdateTime(int64_t* aResult) override;
  bqresult GetLastAccessed(int64_t* aResult) override;
  bqresult GetSameSite(int32_t* aResult) override;
  bqresult GetSchemeMap(uint8_t* aResult) override;
  bqresult GetIsPartitioned(bool* aResult) override;

 private:
  Cookie(const CookieStruct& aData, const OriginAttributes& aAttrs);
  ~Cookie() override = default;

  static void RaiseLatestCreationTime(int64_t aTime);

  CookieStruct mData;
  OriginAttributes mAttrs;
  uint32_t mHash;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIE_H_
