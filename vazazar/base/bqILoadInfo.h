// The load information of a channel: who loads it (loading and triggering principals), with
// which security flags and content-policy type, and what the network code decided about it on
// the way (upgrades, blocking reasons, the result principal's URI). Made on the main thread by
// the channel creation functions; a channel keeps the one it was made with.
//
// Where this departs from the full interface: only the fields that channel creation, the URI and
// channel utilities and the secure-upgrade decision set and read exist; the process-transfer
// records and the document and client sides come with their own owners.
#ifndef VAZAZAR_BASE_BQILOADINFO_H_
#define VAZAZAR_BASE_BQILOADINFO_H_

#include <stdint.h>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIURI.h"

class bqILoadInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xddc65bf9, 0x2f60, 0x41ab, {0xb2, 0x2a, 0x4f, 0x1e, 0x06, 0x8d, 0xf7, 0x34}})
  using Principal = halvane::permissions::bqIPrincipal;

  // Security flags.
  static constexpr uint32_t SEC_ONLY_FOR_EXPLICIT_CONTENTSEC_CHECK = 0;
  static constexpr uint32_t SEC_ALLOW_CROSS_ORIGIN_SEC_CONTEXT_IS_NULL = 0x8;
  static constexpr uint32_t SEC_SANDBOXED = 0x800;
  // Content-policy types.
  static constexpr uint8_t TYPE_OTHER = 1;
  static constexpr uint8_t TYPE_DOCUMENT = 6;
  static constexpr uint8_t TYPE_SPECULATIVE = 44;
  static constexpr uint8_t TYPE_INTERNAL_FORCE_ALLOWED_DTD = 48;
  // Values of the secure-upgrade telemetry.
  static constexpr uint32_t NO_UPGRADE = 0;
  static constexpr uint32_t ALREADY_HTTPS = 2;
  static constexpr uint32_t HSTS = 3;
  static constexpr uint32_t HTTPS_ONLY_UPGRADE = 4;
  static constexpr uint32_t HTTPS_FIRST_UPGRADE = 6;
  static constexpr uint32_t HTTPS_FIRST_SCHEMELESS_UPGRADE = 8;
  static constexpr uint32_t CSP_UIR = 10;
  static constexpr uint32_t SKIP_HTTPS_UPGRADE = 14;
  // Values of the schemeless-input field.
  static constexpr uint8_t SchemelessInputTypeUnset = 0;
  static constexpr uint8_t SchemelessInputTypeSchemeful = 1;
  static constexpr uint8_t SchemelessInputTypeSchemeless = 2;

  virtual Principal* LoadingPrincipal() = 0;
  virtual Principal* TriggeringPrincipal() = 0;
  virtual uint32_t SecurityFlags() = 0;
  virtual uint8_t InternalContentPolicyType() = 0;
  virtual uint32_t SandboxFlags() = 0;
  // The flags say the load is sandboxed: a channel made for it loses its owner.
  virtual bool IsSandboxed() = 0;
  virtual uint64_t InnerWindowID() = 0;
  virtual uint32_t PrivateBrowsingId() = 0;

  virtual bqresult GetResultPrincipalURI(bqIURI** aURI) = 0;
  virtual bqresult SetResultPrincipalURI(bqIURI* aURI) = 0;
  virtual bqresult GetPerformanceStorage(bqISupports** aStorage) = 0;
  virtual bqresult SetPerformanceStorage(bqISupports* aStorage) = 0;
  virtual bqresult GetCookieJarSettings(bqISupports** aSettings) = 0;
  virtual bqresult SetCookieJarSettings(bqISupports* aSettings) = 0;
  virtual uint32_t RequestBlockingReason() = 0;
  virtual void SetRequestBlockingReason(uint32_t aReason) = 0;

  virtual uint32_t HttpsUpgradeTelemetry() = 0;
  virtual void SetHttpsUpgradeTelemetry(uint32_t aValue) = 0;
  virtual bool SkipHTTPSUpgrade() = 0;
  virtual bool UpgradeInsecureRequests() = 0;
  virtual bool BrowserUpgradeInsecureRequests() = 0;
  virtual bool BrowserDidUpgradeInsecureRequests() = 0;
  virtual void SetBrowserDidUpgradeInsecureRequests(bool aValue) = 0;
  virtual uint8_t SchemelessInput() = 0;

  // A copy for another load of the same request: the principals, flags, policy answers and the
  // cookie-jar and performance settings carry over; what a load decided on its way (result
  // principal URI, blocking reason, upgrades done) starts afresh.
  virtual bqresult CloneForNewLoad(bqILoadInfo** aResult) = 0;

 protected:
  ~bqILoadInfo() = default;
};

namespace halvane::net {

// What a new load info is made from.
struct LoadInfoArgs {
  bqILoadInfo::Principal* mLoadingPrincipal = nullptr;
  bqILoadInfo::Principal* mTriggeringPrincipal = nullptr;
  uint32_t mSecurityFlags = 0;
  uint8_t mContentPolicyType = bqILoadInfo::TYPE_OTHER;
  uint32_t mSandboxFlags = 0;
  uint64_t mInnerWindowID = 0;
  uint32_t mPrivateBrowsingId = 0;
  // The policy answers the document's security policy gives the load.
  bool mSkipHTTPSUpgrade = false;
  bool mUpgradeInsecureRequests = false;
  bool mBrowserUpgradeInsecureRequests = false;
  uint8_t mSchemelessInput = bqILoadInfo::SchemelessInputTypeUnset;
};

// The load info the network base makes itself. Main thread.
class LoadInfo final : public bqILoadInfo {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit LoadInfo(const LoadInfoArgs& aArgs);

  Principal* LoadingPrincipal() override { return mLoadingPrincipal; }
  Principal* TriggeringPrincipal() override { return mTriggeringPrincipal; }
  uint32_t SecurityFlags() override { return mArgs.mSecurityFlags; }
  uint8_t InternalContentPolicyType() override { return mArgs.mContentPolicyType; }
  uint32_t SandboxFlags() override { return mArgs.mSandboxFlags; }
  bool IsSandboxed() override { return mArgs.mSandboxFlags != 0; }
  uint64_t InnerWindowID() override { return mArgs.mInnerWindowID; }
  uint32_t PrivateBrowsingId() override { return mArgs.mPrivateBrowsingId; }
  bqresult GetResultPrincipalURI(bqIURI** aURI) override;
  bqresult SetResultPrincipalURI(bqIURI* aURI) override;
  bqresult GetPerformanceStorage(bqISupports** aStorage) override;
  bqresult SetPerformanceStorage(bqISupports* aStorage) override;
  bqresult GetCookieJarSettings(bqISupports** aSettings) override;
  bqresult SetCookieJarSettings(bqISupports* aSettings) override;
  uint32_t RequestBlockingReason() override { return mRequestBlockingReason; }
  void SetRequestBlockingReason(uint32_t aReason) override { mRequestBlockingReason = aReason; }
  uint32_t HttpsUpgradeTelemetry() override { return mHttpsUpgradeTelemetry; }
  void SetHttpsUpgradeTelemetry(uint32_t aValue) override { mHttpsUpgradeTelemetry = aValue; }
  bool SkipHTTPSUpgrade() override { return mArgs.mSkipHTTPSUpgrade; }
  bool UpgradeInsecureRequests() override { return mArgs.mUpgradeInsecureRequests; }
  bool BrowserUpgradeInsecureRequests() override { return mArgs.mBrowserUpgradeInsecureRequests; }
  bool BrowserDidUpgradeInsecureRequests() override { return mBrowserDidUpgrade; }
  void SetBrowserDidUpgradeInsecureRequests(bool aValue) override { mBrowserDidUpgrade = aValue; }
  uint8_t SchemelessInput() override { return mArgs.mSchemelessInput; }
  bqresult CloneForNewLoad(bqILoadInfo** aResult) override;

 private:
  ~LoadInfo() = default;

  LoadInfoArgs mArgs;
  bqCOMPtr<Principal> mLoadingPrincipal;
  bqCOMPtr<Principal> mTriggeringPrincipal;
  bqCOMPtr<bqIURI> mResultPrincipalURI;
  bqCOMPtr<bqISupports> mPerformanceStorage;
  bqCOMPtr<bqISupports> mCookieJarSettings;
  uint32_t mRequestBlockingReason = 0;
  uint32_t mHttpsUpgradeTelemetry = NO_UPGRADE;
  bool mBrowserDidUpgrade = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQILOADINFO_H_
