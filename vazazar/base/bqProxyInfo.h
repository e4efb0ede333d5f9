// The proxy record that proxy resolution produces: one proxy server (or the "direct" marker) with
// its connection options, linked through `next` to the proxy to try when this one fails. A
// resolution result is such a failover chain, owned through its head. Callers read records through
// bqIProxyInfo; code of the networking layer reaches the concrete class by querying its identity.
// Chains travel between processes as arrays of ProxyInfoCloneArgs.
#ifndef VAZAZAR_BASE_BQPROXYINFO_H_
#define VAZAZAR_BASE_BQPROXYINFO_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIProxyInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x63fff172, 0x2564, 0x4138, {0x96, 0xc6, 0x3a, 0xe7, 0xd2, 0x45, 0xfb, 0xed}})
  static constexpr uint32_t SOCKS_V4 = 4;
  static constexpr uint32_t SOCKS_V5 = 5;
  // The proxy resolves the destination's host name itself.
  static constexpr uint32_t TRANSPARENT_PROXY_RESOLVES_HOST = 1;
  static constexpr uint32_t ALWAYS_TUNNEL_VIA_PROXY = 2;

  virtual bqresult GetHost(bqACString& aHost) = 0;
  virtual bqresult GetPort(int32_t* aPort) = 0;
  virtual bqresult GetType(bqACString& aType) = 0;
  virtual bqresult GetFlags(uint32_t* aFlags) = 0;
  virtual bqresult GetResolveFlags(uint32_t* aFlags) = 0;
  virtual bqresult GetUsername(bqACString& aUsername) = 0;
  virtual bqresult GetPassword(bqACString& aPassword) = 0;
  virtual bqresult GetFailoverTimeout(uint32_t* aTimeout) = 0;
  virtual bqresult GetFailoverProxy(bqIProxyInfo** aProxy) = 0;
  // BQ_ERROR_INVALID_ARG, and nothing changes, unless aProxy is a record of this system.
  virtual bqresult SetFailoverProxy(bqIProxyInfo* aProxy) = 0;
  virtual bqresult GetSourceId(bqACString& aSourceId) = 0;
  virtual bqresult SetSourceId(const bqACString& aSourceId) = 0;
  virtual bqresult GetProxyAuthorizationHeader(bqACString& aHeader) = 0;
  virtual bqresult GetConnectionIsolationKey(bqACString& aKey) = 0;
  virtual bqresult GetMasqueTemplate(bqACString& aTemplate) = 0;
  virtual bqresult SetMasqueTemplate(const bqACString& aTemplate) = 0;

 protected:
  ~bqIProxyInfo() = default;
};

namespace halvane::net {

// The proxy type literals. Records point at these; types are compared by pointer.
extern const char kProxyType_HTTP[];
extern const char kProxyType_HTTPS[];
extern const char kProxyType_SOCKS[];
extern const char kProxyType_SOCKS4[];
extern const char kProxyType_SOCKS5[];
extern const char kProxyType_PROXY[];
extern const char kProxyType_MASQUE[];
extern const char kProxyType_DIRECT[];

// One chain element as it travels to another process.
struct ProxyInfoCloneArgs {
  bqCString type;
  bqCString host;
  bqCString masqueTemplate;
  bqCString alpn;
  bqCString username;
  bqCString password;
  bqCString proxyAuthorizationHeader;
  bqCString connectionIsolationKey;
  int32_t port = -1;
  uint32_t flags = 0;
  uint32_t timeout = 0;
  uint32_t resolveFlags = 0;

  bool operator==(const ProxyInfoCloneArgs&) const = default;
};

class bqProxyInfo final : public bqIProxyInfo {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2f3d1b07, 0x8e4c, 0x4a61, {0x95, 0x2e, 0x7b, 0x0c, 0x64, 0xd3, 0x11, 0x5a}})
  // The resolve flag that ALWAYS_TUNNEL_VIA_PROXY implies.
  static constexpr uint32_t kResolveAlwaysTunnel = 16;
  static constexpr uint32_t kTimeoutUnset = 0xFFFFFFFF;

  // aType must be one of the literals above (the proxy service's own creation path).
  bqProxyInfo(const char* aType, const bqACString& aHost, int32_t aPort,
              const bqACString& aUsername, const bqACString& aPassword, uint32_t aFlags,
              uint32_t aTimeout, uint32_t aResolveFlags,
              const bqACString& aProxyAuthorizationHeader,
              const bqACString& aConnectionIsolationKey, const bqACString& aMasqueTemplate);
  // A record from a type string (the IPC path): matched exactly against "http", "https", "socks",
  // "socks4", "socks5", "proxy" and "masque"; anything else is "direct".
  static RefPtr<bqProxyInfo> FromValues(const bqACString& aType, const bqACString& aHost,
                                        int32_t aPort, const bqACString& aUsername,
                                        const bqACString& aPassword, uint32_t aFlags,
                                        uint32_t aTimeout, uint32_t aResolveFlags,
                                        const bqACString& aProxyAuthorizationHeader,
                                        const bqACString& aConnectionIsolationKey,
                                        const bqACString& aMasqueTemplate);
  // A record with only a type string, host, port and flags (and SOCKS credentials).
  bqProxyInfo(const char* aType, const bqACString& aHost, int32_t aPort, uint32_t aFlags,
              const bqACString& aUsername = bqCString(), const bqACString& aPassword = bqCString());

  // The concrete record behind aInfo, or null when it is not one of ours.
  static bqProxyInfo* From(bqISupports* aInfo);

  bqresult GetHost(bqACString& aHost) override;
  bqresult GetPort(int32_t* aPort) override;
  bqresult GetType(bqACString& aType) override;
  bqresult GetFlags(uint32_t* aFlags) override;
  bqresult GetResolveFlags(uint32_t* aFlags) override;
  bqresult GetUsername(bqACString& aUsername) override;
  bqresult GetPassword(bqACString& aPassword) override;
  bqresult GetFailoverTimeout(uint32_t* aTimeout) override;
  bqresult GetFailoverProxy(bqIProxyInfo** aProxy) override;
  bqresult SetFailoverProxy(bqIProxyInfo* aProxy) override;
  bqresult GetSourceId(bqACString& aSourceId) override;
  bqresult SetSourceId(const bqACString& aSourceId) override;
  bqresult GetProxyAuthorizationHeader(bqACString& aHeader) override;
  bqresult GetConnectionIsolationKey(bqACString& aKey) override;
  bqresult GetMasqueTemplate(bqACString& aTemplate) override;
  bqresult SetMasqueTemplate(const bqACString& aTemplate) override;

  const char* Type() const { return mType; }
  const bqCString& Host() const { return mHost; }
  int32_t Port() const { return mPort; }
  uint32_t Flags() const { return mFlags; }
  uint32_t ResolveFlags() const { return mResolveFlags.load(std::memory_order_relaxed); }
  uint32_t Timeout() const { return mTimeout; }
  const bqCString& Username() const { return mUsername; }
  const bqCString& Password() const { return mPassword; }
  bqProxyInfo* Next() const { return mNext; }
  // Replaces the failover proxy with a record of ours (the service's chain building).
  void SetNext(bqProxyInfo* aNext) { mNext = aNext; }
  // Takes the failover proxy out (the service's chain pruning).
  RefPtr<bqProxyInfo> TakeNext() { return std::move(mNext); }

  bool IsDirect() const { return !mType || mType == kProxyType_DIRECT; }
  bool IsHttp() const { return mType == kProxyType_HTTP; }
  // A MASQUE proxy counts as an HTTPS proxy.
  bool IsHttps() const { return mType == kProxyType_HTTPS || mType == kProxyType_MASQUE; }
  bool IsSocks() const {
    return mType == kProxyType_SOCKS || mType == kProxyType_SOCKS4 || mType == kProxyType_SOCKS5;
  }
  bool IsMasque() const { return mType == kProxyType_MASQUE; }

  // Chain copies; the source chain is left as it is.
  static void ToCloneArgs(bqProxyInfo* aChain, bqTArray<ProxyInfoCloneArgs>& aArgs);
  static RefPtr<bqProxyInfo> FromCloneArgs(const bqTArray<ProxyInfoCloneArgs>& aArgs);
  static RefPtr<bqProxyInfo> CloneWithResolveFlags(bqProxyInfo* aChain, uint32_t aResolveFlags);
  static RefPtr<bqProxyInfo> CloneWithMasqueAsHttps(bqProxyInfo* aChain);

 private:
  ~bqProxyInfo() = default;
  void ApplyTunnelInvariant();

  const char* mType;
  const bqCString mHost;
  const bqCString mUsername;
  const bqCString mPassword;
  const bqCString mProxyAuthorizationHeader;
  const bqCString mConnectionIsolationKey;
  bqCString mSourceId;
  bqCString mMasqueTemplate;
  const int32_t mPort;
  const uint32_t mFlags;
  std::atomic<uint32_t> mResolveFlags;
  const uint32_t mTimeout;
  RefPtr<bqProxyInfo> mNext;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQPROXYINFO_H_
