// The cookie policy a document, worker or channel was created under: the cookie behaviour, the
// isolation and fingerprinting flags, the content-blocking allow-list answer, the partition key
// and a cache of site cookie permissions. Written into and read from a binary object stream.
//
// Creation, cookiePermission and the stream operations run on the main thread; the behaviour,
// flag and partition-key getters may be called from any thread holding a reference.
#ifndef VAZAZAR_COOKIE_COOKIEJARSETTINGS_H_
#define VAZAZAR_COOKIE_COOKIEJARSETTINGS_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "extensions/permissions/bqIPermissionManager.h"
#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/strings/bqString.h"

class bqIURI;

class bqICookieJarSettings : public bqISerializable {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3ec40331, 0x7cf0, 0x4b71, {0xba, 0x2a, 0x22, 0x65, 0xaa, 0xb8, 0xf6, 0xbc}})
  static constexpr uint32_t BEHAVIOR_ACCEPT = 0;
  static constexpr uint32_t BEHAVIOR_REJECT_FOREIGN = 1;
  static constexpr uint32_t BEHAVIOR_REJECT = 2;
  static constexpr uint32_t BEHAVIOR_LIMIT_FOREIGN = 3;
  static constexpr uint32_t BEHAVIOR_REJECT_TRACKER = 4;
  static constexpr uint32_t BEHAVIOR_PARTITION_FOREIGN = 5;

  virtual bqresult GetCookieBehavior(uint32_t* aBehavior) = 0;
  virtual bqresult GetIsFirstPartyIsolated(bool* aResult) = 0;
  virtual bqresult GetShouldResistFingerprinting(bool* aResult) = 0;
  virtual bqresult GetRejectThirdPartyContexts(bool* aResult) = 0;
  virtual bqresult GetLimitForeignContexts(bool* aResult) = 0;
  virtual bqresult GetBlockingAllThirdPartyContexts(bool* aResult) = 0;
  virtual bqresult GetBlockingAllContexts(bool* aResult) = 0;
  virtual bqresult GetPartitionForeign(bool* aResult) = 0;
  virtual bqresult SetPartitionForeign(bool aValue) = 0;
  virtual bqresult GetIsOnContentBlockingAllowList(bool* aResult) = 0;
  virtual bqresult GetPartitionKey(bqAString& aKey) = 0;
  // BQ_ERROR_NOT_AVAILABLE when there is no key.
  virtual bqresult GetFingerprintingRandomizationKey(bqTArray<uint8_t>& aKey) = 0;
  // The site's cookie capability (0: no decision), cached after the first question.
  virtual bqresult CookiePermission(halvane::permissions::bqIPrincipal* aPrincipal,
                                    uint32_t* aCapability) = 0;
  virtual bqresult InitWithURI(bqIURI* aURI, bool aIsPrivate) = 0;
};

namespace halvane::net {

class CookieJarSettings final : public bqICookieJarSettings {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  enum class State : uint8_t { Fixed = 0, Progressive = 1 };
  enum CreateMode : int { eRegular = 0, ePrivate = 1 };

  // The behaviour preference for a regular or a private context, partitioning turned into
  // tracker rejection under first-party isolation.
  static uint32_t GetCookieBehavior(bool aIsPrivate);
  // aMode: eRegular or ePrivate; any other value stops the process.
  static RefPtr<CookieJarSettings> Create(int aMode, bool aShouldResistFingerprinting);
  // The values as given, without the first-party adjustment.
  static RefPtr<CookieJarSettings> Create(uint32_t aBehavior, const bqAString& aPartitionKey,
                                          bool aIsFirstPartyIsolated,
                                          bool aIsOnContentBlockingAllowList,
                                          bool aShouldResistFingerprinting);
  // The process's block-all settings, made on first use (aShouldResistFingerprinting is taken
  // then and ignored later) and released at shutdown.
  static RefPtr<CookieJarSettings> GetBlockingAll(bool aShouldResistFingerprinting);
  // The component manager's constructor: regular settings without fingerprinting protection.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  // bqISerializable
  bqresult Read(bqIObjectInputStream* aStream) override;
  bqresult Write(bqIObjectOutputStream* aStream) override;

  // bqICookieJarSettings
  bqresult GetCookieBehavior(uint32_t* aBehavior) override;
  bqresult GetIsFirstPartyIsolated(bool* aResult) override;
  bqresult GetShouldResistFingerprinting(bool* aResult) override;
  bqresult GetRejectThirdPartyContexts(bool* aResult) override;
  bqresult GetLimitForeignContexts(bool* aResult) override;
  bqresult GetBlockingAllThirdPartyContexts(bool* aResult) override;
  bqresult GetBlockingAllContexts(bool* aResult) override;
  bqresult GetPartitionForeign(bool* aResult) override;
  bqresult SetPartitionForeign(bool aValue) override;
  bqresult GetIsOnContentBlockingAllowList(bool* aResult) override;
  bqresult GetPartitionKey(bqAString& aKey) override;
  bqresult GetFingerprintingRandomizationKey(bqTArray<uint8_t>& aKey) override;
  bqresult CookiePermission(halvane::permissions::bqIPrincipal* aPrincipal,
                            uint32_t* aCapability) override;
  bqresult InitWithURI(bqIURI* aURI, bool aIsPrivate) override;

  State GetState() const { return mState; }
  bool ToBeMerged() const { return mToBeMerged; }
  void ClearToBeMerged() { mToBeMerged = false; }
  uint64_t WindowId() const { return mWindowId; }
  void SetWindowId(uint64_t aId) { mWindowId = aId; }
  void SetFingerprintingRandomizationKey(const std::vector<uint8_t>& aKey);
  // Takes the partition key "(scheme,site)" of aURI (no foreign-by-ancestor marker).
  bqresult SetPartitionKey(bqIURI* aURI);
  // The cached cookie permissions, in order.
  const PermissionArray& CookiePermissions() const { return mCookiePermissions; }

 private:
  CookieJarSettings(uint32_t aBehavior, bool aIsFirstPartyIsolated,
                    bool aShouldResistFingerprinting, State aState);
  ~CookieJarSettings();

  uint32_t mCookieBehavior;
  bool mIsFirstPartyIsolated;
  bool mIsOnContentBlockingAllowList = false;
  bool mShouldResistFingerprinting;
  bool mToBeMerged = false;
  State mState;
  uint64_t mWindowId = 0;
  bqString mPartitionKey;
  PermissionArray mCookiePermissions;
  std::optional<std::vector<uint8_t>> mFingerprintingRandomizationKey;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEJARSETTINGS_H_
