// The two ends of the TRR service between the parent and the socket process. The socket end
// applies what the parent pushes to the socket process's TRR and DNS services and reports the
// connectivity checks back; the parent end maps those reports onto the parent's observer topics
// and keeps the confirmation state the socket process last reported.
#ifndef VAZAZAR_IPC_TRRSERVICEACTORS_H_
#define VAZAZAR_IPC_TRRSERVICEACTORS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "ipc/generated/PTRRServiceChild.h"
#include "ipc/generated/PTRRServiceParent.h"
#include "vazazar/dns/bqIDNSService.h"

class bqHttpConnectionInfo;

namespace halvane::net {

class TRRService;

// The cloned form of a connection information, and back.
HttpConnectionInfoCloneArgs CloneConnectionInfo(bqHttpConnectionInfo* aInfo);
RefPtr<bqHttpConnectionInfo> ConnectionInfoFromClone(const HttpConnectionInfoCloneArgs& aArgs);

class SocketTRRServiceChild final : public PTRRServiceChild {
 public:
  // aTRR and aDNS are the socket process's services (either may be null in a process that has
  // not made it).
  SocketTRRServiceChild(TRRService* aTRR, bqIDNSService* aDNS) : mTRR(aTRR), mDNS(aDNS) {}

  // The constructor's values: the captive-portal and parental-control states and the suffixes.
  void Init(bool aCaptivePassed, bool aParentalControls,
            const std::vector<bqCString>& aDNSSuffixList);
  // A connectivity check finished in this process: the two check topics travel to the parent.
  // Returns whether a report was handed to the channel.
  bool Observe(const char* aTopic);

  bool CaptivePassed() const { return mCaptivePassed; }
  bool ParentalControlEnabled() const { return mParentalControlEnabled; }

  IPCResult Recv__delete__() override { return IPCResult::Ok(); }
  IPCResult RecvUpdatePlatformDNSInformation(const std::vector<bqCString>& aList) override;
  IPCResult RecvUpdateParentalControlEnabled(const bool& aEnabled) override;
  IPCResult RecvClearDNSCache(const bool& aTrrToo) override;
  IPCResult RecvSetDetectedTrrURI(const bqCString& aURI) override;
  IPCResult RecvSetDefaultTRRConnectionInfo(
      const std::optional<HttpConnectionInfoCloneArgs>& aArgs) override;
  IPCResult RecvUpdateEtcHosts(const std::vector<bqCString>& aHosts) override;

 private:
  ~SocketTRRServiceChild() override = default;
  TRRService* mTRR;  // the process's service outlives its actors
  RefPtr<bqIDNSService> mDNS;
  bool mCaptivePassed = false;
  bool mParentalControlEnabled = false;
};

class TRRServiceParentActor final : public PTRRServiceParent {
 public:
  // aInitConnectionInfo rebuilds the parent's TRR connection information (force flag).
  explicit TRRServiceParentActor(void (*aInitConnectionInfo)(bool aForce))
      : mInitConnectionInfo(aInitConnectionInfo) {}

  uint32_t LastConfirmationState() const { return mConfirmationState; }
  // Sends the connection information (or none) when the link is up.
  bool SendDefaultConnectionInfo(bqHttpConnectionInfo* aInfo);

  IPCResult RecvNotifyNetworkConnectivityServiceObservers(const bqCString& aTopic) override;
  IPCResult RecvInitTRRConnectionInfo(const bool& aForce) override;
  IPCResult RecvSetConfirmationState(const uint32_t& aNewState) override;

 private:
  ~TRRServiceParentActor() override = default;
  void (*mInitConnectionInfo)(bool);
  uint32_t mConfirmationState = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_IPC_TRRSERVICEACTORS_H_
