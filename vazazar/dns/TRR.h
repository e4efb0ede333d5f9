// TRR: one DNS question (one name, one record type) sent to a DNS-over-HTTPS server as one HTTP
// request ("application/dns-message"), and everything that happens to its answer: reading the
// body, checking content type and status, decoding, following CNAMEs, caching extra address
// records and classifying failures into a skip reason. Exactly one result goes to the
// HostResolverCallbacks that asked. A request runs on its task thread: Run opens the channel
// there, and the listener calls and the time-out arrive there; CancelRequest may be called from
// any thread and re-dispatches itself.
#ifndef VAZAZAR_DNS_TRR_H_
#define VAZAZAR_DNS_TRR_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIStreamListener.h"
#include "vazazar/dns/DNSPacket.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/HostResolverCallbacks.h"

class bqIHttpChannel;
class bqIURI;

namespace halvane::net {

// The channel a DoH request goes out on: an anonymous system load of aURI made through the
// protocol handler of its scheme.
bqresult NewDoHChannel(bqIURI* aURI, bqIChannel** aResult);

enum class TRRRequestRole : uint32_t { Lookup = 0, Confirmation = 1, BlocklistCheck = 2 };

class TRR : public RunnableBase,
            public bqITimerCallback,
            public bqIStreamListener,
            public bqIRunnablePriority {
 public:
  HLV_RUNNABLE_FORWARD_ISUPPORTS(RunnableBase)

  static constexpr uint32_t kCnameChaseMax = 64;
  static constexpr const char* kContentType = "application/dns-message";

  // An ordinary lookup of aRecord's host.
  TRR(HostResolverCallbacks* aResolver, HostRecord* aRecord, uint16_t aType);
  // The follow-up of a CNAME answer.
  TRR(HostResolverCallbacks* aResolver, HostRecord* aRecord, const std::string& aHost,
      uint16_t aType, uint32_t aLoopsLeft, bool aPrivateBrowsing);
  // The service's probes: no record.
  TRR(HostResolverCallbacks* aResolver, const std::string& aHost, uint16_t aType,
      const std::string& aOriginSuffix, bool aPrivateBrowsing, bool aUseFreshConnection,
      bqIEventTarget* aTaskThread);

  bqresult Run() override;
  bqresult Notify(bqITimer* aTimer) override;
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult GetPriority(uint32_t* aPriority) override;

  void CancelRequest(bqresult aStatus);

  // The fixed headers and content type of every DoH channel.
  static bqresult SetupTRRServiceChannelInternal(bqIHttpChannel* aChannel, bool aUseGet,
                                                 const bqACString& aContentType);

  uint16_t Type() const { return mType; }
  const std::string& Host() const { return mHost; }
  TRRRequestRole Role() const { return mRole; }
  void SetRole(TRRRequestRole aRole) { mRole = aRole; }
  void SetTimeoutMs(uint32_t aMs) { mTimeoutMs = aMs; }
  uint32_t SkipReason() const { return mSkipReason; }
  bqresult ChannelStatus() const { return mChannelStatus; }
  const std::string& OriginSuffix() const { return mOriginSuffix; }
  bool PrivateBrowsing() const { return mPrivateBrowsing; }
  bool UseFreshConnection() const { return mUseFreshConnection; }
  bqIEventTarget* TaskThread() const { return mTaskThread.get(); }
  // No record, or a record that names no DoH server of its own.
  // Fixed when the request is made: the record is let go once it has its answer.
  bool TargetsDefaultServer() const { return mTargetsDefaultServer; }

 protected:
  ~TRR() override;

  virtual DNSPacket* EnsurePacket();
  virtual bqresult BuildServerURI(RefPtr<bqIURI>* aURI);
  virtual const char* RequestContentType() const { return kContentType; }
  virtual uint32_t ResultResolverKind() const { return 1; }
  virtual bool IsRequestBlocked();
  virtual void RecordResponseProcessingTime(bqIChannel* aChannel);
  virtual void ReportOutcomeToService(bqresult aStatus);
  virtual void OnRequestTimeout();
  virtual void ReportEncodeError(bqresult aStatus) { (void)aStatus; }
  virtual void ClassifyDecodeError(bqresult aStatus);

 private:
  bqresult SendHTTPRequest();
  bqresult On200Response(bqIChannel* aChannel);
  bqresult FollowCname(bqIChannel* aChannel);
  bqresult CompleteWithResult(bqIChannel* aChannel);
  bqresult CompleteWithError(bqresult aError);
  void CacheAdditionalRecords(AdditionalRecords& aRecords);
  void StoreIPHintAsDNSRecord(const SVCB& aRecord);
  void RecordHttpVersion(bqIChannel* aChannel);
  void SetSkipReasonOnce(uint32_t aReason) {
    if (mSkipReason == TRR_UNSET) mSkipReason = aReason;
  }
  uint8_t PacketByte(uint32_t aIndex, bool* aPresent);
  uint32_t EffectiveMode() const;

  std::string mHost;
  RefPtr<HostRecord> mRecord;
  RefPtr<HostResolverCallbacks> mResolver;
  bqCOMPtr<bqIChannel> mChannel;
  uint16_t mType = 0;
  std::unique_ptr<DNSPacket> mPacket;
  bool mFailed = false;
  bool mPrivateBrowsing = false;
  DOHresp mAddresses;
  bqresult mChannelStatus = BQ_OK;
  TRRRequestRole mRole = TRRRequestRole::Lookup;
  std::atomic<uint32_t> mCancelled{0};
  uint32_t mTimeoutMs = 0;
  bqCOMPtr<bqITimer> mTimeout;
  std::string mCname;
  uint32_t mCnameLoopsLeft = kCnameChaseMax;
  uint32_t mTTL = kNoTTL;
  ByTypeResults mTypeResult;
  uint32_t mSkipReason = TRR_UNSET;
  std::string mOriginSuffix;
  bool mUseFreshConnection = false;
  bqCOMPtr<bqIEventTarget> mTaskThread;
  bool mTargetsDefaultServer = true;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_TRR_H_
