// The two ends of a DNS request between processes and the records the requesting side rebuilds.
// The sender lives in the process that does not resolve names and carries one lookup to the
// resolving process; the receiver there runs it on that process's DNS service and sends the
// answer back. Either end can sit behind either actor wrapper: a content process's sender and a
// socket process's receiver use the child wrapper, the parent's receiver for a content process
// and the parent's sender towards a socket process use the parent wrapper.
#ifndef VAZAZAR_IPC_DNSREQUESTACTORS_H_
#define VAZAZAR_IPC_DNSREQUESTACTORS_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/generated/DNSRequestTypes.h"
#include "ipc/generated/PDNSRequestChild.h"
#include "ipc/generated/PDNSRequestParent.h"
#include "vazazar/dns/ByTypeRecordFaces.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class DNSRequestSender;
class DNSRequestReceiver;
class DNSRequestChildActor;
class DNSRequestParentActor;

// The request itself, as the manager's constructor message carries it.
struct DNSRequestArgs {
  std::string host;
  std::string trrServer;  // the lookup's own resolver URL; empty for the default resolver
  int32_t port = -1;
  uint16_t type = 0;
  DNSOriginAttributes originAttributes;
  uint32_t flags = 0;
};

// The wrapper around one generated actor: CanSend, and which side it is.
// Counted like every actor, on the main thread only.
class DNSRequestIPCActor {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // Forgets the end (a request whose constructor was never sent).
  virtual void DropEndpoint() = 0;
  virtual bool CanSendRequest() = 0;
  virtual DNSRequestChildActor* AsDNSRequestChild() { return nullptr; }
  virtual DNSRequestParentActor* AsDNSRequestParent() { return nullptr; }

 protected:
  virtual ~DNSRequestIPCActor() = default;
};

class DNSRequestEndpoint {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void OnRecvCancelDNSRequest(const DNSRequestArgs& aArgs, bqresult aReason) = 0;
  virtual bool OnRecvLookupCompleted(const DNSRequestResponse& aReply) = 0;
  virtual void OnIPCActorDestroy() = 0;
  virtual DNSRequestSender* AsDNSRequestSender() { return nullptr; }
  virtual DNSRequestReceiver* AsDNSRequestReceiver() { return nullptr; }

  DNSRequestIPCActor* IPCActor() const { return mIPCActor; }
  void SetIPCActor(DNSRequestIPCActor* aActor) { mIPCActor = aActor; }
  // Sends the answer through whichever wrapper this end has (parent first, then child).
  bool SendLookupCompleted(const DNSRequestResponse& aReply);
  // Sends the deletion through the wrapper, which goes with it.
  bool SendDelete();
  bool CanSend() { return mIPCActor && mIPCActor->CanSendRequest(); }

 protected:
  virtual ~DNSRequestEndpoint() = default;
  RefPtr<DNSRequestIPCActor> mIPCActor;
};

class DNSRequestChildActor final : public PDNSRequestChild, public DNSRequestIPCActor {
 public:
  explicit DNSRequestChildActor(DNSRequestEndpoint* aRequest) : mDNSRequest(aRequest) {}
  void AddRef() override { PDNSRequestChild::AddRef(); }
  void Release() override { PDNSRequestChild::Release(); }
  void DropEndpoint() override { mDNSRequest = nullptr; }
  bool CanSendRequest() override { return CanSend(); }
  DNSRequestChildActor* AsDNSRequestChild() override { return this; }
  DNSRequestEndpoint* Endpoint() const { return mDNSRequest; }

  IPCResult RecvCancelDNSRequest(const bqCString& aHost, const bqCString& aTrrServer,
                                 const int32_t& aPort, const uint16_t& aType,
                                 const DNSOriginAttributes& aAttributes, const DNSFlags& aFlags,
                                 const bqresult& aReason) override;
  IPCResult Recv__delete__() override { return IPCResult::Ok(); }
  IPCResult RecvLookupCompleted(const DNSRequestResponse& aReply) override;
  void ActorDestroy(::halvane::ipc::DestroyReason aReason) override;

 private:
  ~DNSRequestChildActor() override = default;
  RefPtr<DNSRequestEndpoint> mDNSRequest;
};

class DNSRequestParentActor final : public PDNSRequestParent, public DNSRequestIPCActor {
 public:
  explicit DNSRequestParentActor(DNSRequestEndpoint* aRequest) : mDNSRequest(aRequest) {}
  void AddRef() override { PDNSRequestParent::AddRef(); }
  void Release() override { PDNSRequestParent::Release(); }
  void DropEndpoint() override { mDNSRequest = nullptr; }
  bool CanSendRequest() override { return CanSend(); }
  DNSRequestParentActor* AsDNSRequestParent() override { return this; }
  DNSRequestEndpoint* Endpoint() const { return mDNSRequest; }

  IPCResult RecvCancelDNSRequest(const bqCString& aHost, const bqCString& aTrrServer,
                                 const int32_t& aPort, const uint16_t& aType,
                                 const DNSOriginAttributes& aAttributes, const DNSFlags& aFlags,
                                 const bqresult& aReason) override;
  IPCResult Recv__delete__() override { return IPCResult::Ok(); }
  IPCResult RecvLookupCompleted(const DNSRequestResponse& aReply) override;
  void ActorDestroy(::halvane::ipc::DestroyReason aReason) override;

 private:
  ~DNSRequestParentActor() override = default;
  RefPtr<DNSRequestEndpoint> mDNSRequest;
};

// The requesting end: one lookup of one caller, answered once.
class DNSRequestSender final : public DNSRequestEndpoint, public bqICancelable {
 public:
  DNSRequestSender(const DNSRequestArgs& aArgs, bqIDNSListener* aListener,
                   bqIEventTarget* aTarget);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Hands the request to the manager's constructor message (on the main thread).
  void StartRequest();
  bqresult Cancel(bqresult aReason) override;
  void OnRecvCancelDNSRequest(const DNSRequestArgs&, bqresult) override {}
  bool OnRecvLookupCompleted(const DNSRequestResponse& aReply) override;
  void OnIPCActorDestroy() override;
  DNSRequestSender* AsDNSRequestSender() override { return this; }
  void CallOnLookupComplete();

  const DNSRequestArgs& Args() const { return mArgs; }
  bqIDNSListener* Listener() const { return mListener; }

 private:
  ~DNSRequestSender() override = default;

  std::atomic<uint64_t> mRefCnt{0};
  const DNSRequestArgs mArgs;
  RefPtr<bqIDNSListener> mListener;  // possibly a DNSListenerProxy made for the caller's
  RefPtr<bqIEventTarget> mTarget;
  RefPtr<bqIDNSRecord> mResultRecord;
  bqresult mResultStatus = BQ_OK;
};

// The resolving end: runs the lookup on the DNS service given to it and sends the answer.
class DNSRequestReceiver final : public DNSRequestEndpoint, public bqIDNSListener {
 public:
  explicit DNSRequestReceiver(bqIDNSService* aService) : mService(aService) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  void DoAsyncResolve(const DNSRequestArgs& aArgs);
  void OnRecvCancelDNSRequest(const DNSRequestArgs& aArgs, bqresult aReason) override;
  bool OnRecvLookupCompleted(const DNSRequestResponse&) override { return true; }
  void OnIPCActorDestroy() override { mIPCActor = nullptr; }
  DNSRequestReceiver* AsDNSRequestReceiver() override { return this; }
  bqresult OnLookupComplete(bqICancelable* aRequest, bqIDNSRecord* aRecord,
                            bqresult aStatus) override;

 private:
  ~DNSRequestReceiver() override = default;

  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<bqIDNSService> mService;
  uint32_t mFlags = 0;
};

// An address answer that came from another process.
class RemoteAddrRecord final : public bqIDNSAddrRecord {
 public:
  RemoteAddrRecord(const DNSRecord& aRecord, uint32_t aFlags, bool aResolvedInSocketProcess);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult GetCanonicalName(std::string& aName) override;
  bqresult GetNextAddr(uint16_t aPort, NetAddr* aAddr) override;
  bqresult GetAddresses(std::vector<NetAddr>* aAddrs) override;
  bqresult GetNextAddrAsString(std::string& aText) override;
  bqresult HasMore(bool* aResult) override;
  bqresult Rewind() override;
  bqresult ReportUnusable(uint16_t) override { return BQ_OK; }
  bqresult IsTRR(bool* aResult) override;
  bqresult ResolvedInSocketProcess(bool* aResult) override;
  bqresult GetTrrFetchDuration(double* aMs) override;
  bqresult GetTrrFetchDurationNetworkOnly(double* aMs) override;
  bqresult GetEffectiveTRRMode(uint32_t* aMode) override;
  bqresult GetTrrSkipReason(uint32_t* aReason) override;
  bqresult GetTtl(uint32_t* aTtl) override;
  bqresult GetLastUpdate(TimeStamp* aStamp) override;

 private:
  ~RemoteAddrRecord() = default;

  std::atomic<uint64_t> mRefCnt{0};
  std::string mCanonicalName;
  std::vector<NetAddr> mAddresses;
  uint32_t mCursor = 0;
  uint32_t mFlags;
  double mTrrFetchDuration;
  double mTrrFetchDurationNetworkOnly;
  bool mIsTRR;
  bool mResolvedInSocketProcess;
  uint32_t mEffectiveTRRMode;
  uint32_t mTtl;
  TimeStamp mLastUpdate;
};

// A by-type answer that came from another process: the TXT, by-type and HTTPS faces over an
// immutable copy of the results; the TTL and TRR flag travel with it.
class RemoteByTypeRecord final : public ByTypeRecordFaces {
 public:
  RemoteByTypeRecord(const IPCTypeRecord& aRecord, const std::string& aHost);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bqresult GetTtl(uint32_t* aTtl) override;
  bqresult IsTRR(bool* aResult) override;

 protected:
  halvane::detail::MutexImpl* ResultsLock() override { return nullptr; }
  const ByTypeResults& Results() override { return mResults; }
  bool& AllRecordsExcluded() override { return mAllRecordsExcluded; }
  const std::string& LookupHost() override { return mHost; }
  // This process keeps no failed targets.
  bqIDNSService* FailedTargetsService() override { return nullptr; }

 private:
  ~RemoteByTypeRecord() = default;

  std::atomic<uint64_t> mRefCnt{0};
  ByTypeResults mResults;
  std::string mHost;
  uint32_t mTtl;
  bool mIsTRR;
  bool mAllRecordsExcluded = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_IPC_DNSREQUESTACTORS_H_
