// bqHostPrefetch: speculative lookups of one URI's host through the DNS service, so that the
// answer is cached when the connection is made. It may record when the first lookup started and
// the first answer came, and hands that answer to a listener it holds weakly. Created per
// request by the channel; a prefetch lives while the DNS service holds it as listener.
#ifndef VAZAZAR_DNS_HOSTPREFETCH_H_
#define VAZAZAR_DNS_HOSTPREFETCH_H_

#include <atomic>
#include <functional>
#include <string>

#include "kelcom/containers/bqWeakReference.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class bqHostPrefetch final : public bqIDNSListener {
 public:
  // Sets or clears the DNS service every prefetch uses.
  static void Initialize(bqIDNSService* aService);
  static void Shutdown();

  bqHostPrefetch(bqIURI* aURI, const DNSOriginAttributes& aAttributes, uint32_t aTRRMode,
                 bqIDNSListener* aListener, bool aStoreTiming);
  bqHostPrefetch(bqIURI* aURI, const DNSOriginAttributes& aAttributes, uint32_t aTRRMode);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;

  bqresult Prefetch(uint32_t aFlags);
  bqresult PrefetchHigh(uint32_t aFlags) { return Prefetch(aFlags); }
  bqresult PrefetchByFamily(uint32_t aFlags, bool aSkipIPv4, bool aSkipIPv6);
  // Looks up the host's HTTPS record; aCallback gets it on the calling thread (null when the
  // lookup failed or the answer has no HTTPS face). The URI's own port, when it has one, picks
  // the port-prefixed record.
  using HTTPSRecordCallback = std::function<void(bqIDNSHTTPSSVCRecord*)>;
  bqresult FetchHTTPSSVC(bool aRefresh, bool aSpeculative, HTTPSRecordCallback aCallback);

  TimeStamp StartTimestamp() const { return mStartTimestamp; }
  TimeStamp EndTimestamp() const { return mEndTimestamp; }

 private:
  ~bqHostPrefetch() = default;

  std::atomic<uint64_t> mRefCnt{0};
  std::string mHostname;
  int32_t mPort = -1;
  DNSOriginAttributes mOriginAttributes;
  bool mStoreTiming = false;
  uint32_t mTRRMode = 0;
  TimeStamp mStartTimestamp;
  TimeStamp mEndTimestamp;
  bqCOMPtr<bqIWeakReference> mListener;
  std::atomic<bool> mLookupDone{false};
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_HOSTPREFETCH_H_
