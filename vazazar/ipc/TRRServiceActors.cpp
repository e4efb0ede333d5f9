/*
 * Carries TRR state over the channel between the parent and the socket process. In the socket
 * process, the Recv handlers convert wire strings to standard ones and hand them to the TRR
 * service, or to the DNS service for a cache clear, and still answer Ok when that service is null.
 * Finished connectivity checks travel the other way: Observe adds a suffix to the topic, and the
 * parent's handler maps the suffixed form back before notifying its own observers. Connection
 * information crosses as a flat struct, filled by CloneConnectionInfo and rebuilt by
 * ConnectionInfoFromClone.
 */
#include "vazazar/ipc/TRRServiceActors.h"

#include <string.h>

#include "kelcom/services/bqIObserverService.h"
#include "vazazar/dns/TRRService.h"
#include "vazazar/protocol/http/bqHttpConnectionInfo.h"

namespace halvane::net {
namespace {

// Sender and receiver both build the wire topic from these constants, topic first and suffix last,
// so a change to any of them must reach both processes together.
constexpr char kIPChecks[] = "network:connectivity-service:ip-checks-complete";
constexpr char kDNSChecks[] = "network:connectivity-service:dns-checks-complete";
constexpr char kFromSocket[] = "-from-socket-process";

// Copies by length, so zero bytes inside the text survive. std::string has no void state, so a
// void string's mark is lost here.
std::string Text(const bqCString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}
bqCString CText(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}
std::vector<std::string> Texts(const std::vector<bqCString>& aList) {
  std::vector<std::string> texts;
  texts.reserve(aList.size());
  for (const bqCString& text : aList) texts.push_back(Text(text));
  return texts;
}

}  // namespace

// aInfo must not be null; SendDefaultConnectionInfo handles that case before calling. A property
// that is not copied here and passed to Create below does not reach the other process.
HttpConnectionInfoCloneArgs CloneConnectionInfo(bqHttpConnectionInfo* aInfo) {
  HttpConnectionInfoCloneArgs args;
  args.host() = CText(aInfo->GetOrigin());
  args.port() = aInfo->OriginPort();
  args.npnToken() = CText(aInfo->NPNToken());
  args.username() = CText(aInfo->GetUsername());
  args.proxyChain() = CText(aInfo->ProxyChain());
  args.endToEndSSL() = aInfo->EndToEndSSL();
  args.isHttp3() = aInfo->IsHttp3();
  return args;
}

RefPtr<bqHttpConnectionInfo> ConnectionInfoFromClone(const HttpConnectionInfoCloneArgs& aArgs) {
  bqHttpConnectionInfo* info = bqHttpConnectionInfo::Create(
      Text(aArgs.host()), aArgs.port(), Text(aArgs.npnToken()), Text(aArgs.username()),
      Text(aArgs.proxyChain()), aArgs.endToEndSSL(), aArgs.isHttp3());
  // The RefPtr takes its own reference before the raw one is given up; releasing first could
  // destroy the object while it is still needed.
  RefPtr<bqHttpConnectionInfo> result = info;
  info->Release();  // the reference Create added
  return result;
}

// ---- the socket process's end ----

void SocketTRRServiceChild::Init(bool aCaptivePassed, bool aParentalControls,
                                 const std::vector<bqCString>& aDNSSuffixList) {
  // Both flags are stored even without a TRR service, so the getters still answer; the suffix list
  // is kept nowhere in that case.
  mCaptivePassed = aCaptivePassed;
  mParentalControlEnabled = aParentalControls;
  if (mTRR) {
    mTRR->SetParentalControlEnabled(aParentalControls);
    mTRR->ReplaceSuffixList(Texts(aDNSSuffixList));
  }
}

bool SocketTRRServiceChild::Observe(const char* aTopic) {
  // False therefore has two meanings for the caller: a topic that is not one of the two checks, or
  // a send that failed.
  if (strcmp(aTopic, kIPChecks) != 0 && strcmp(aTopic, kDNSChecks) != 0) return false;
  return SendNotifyNetworkConnectivityServiceObservers(CText(std::string(aTopic) + kFromSocket));
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvUpdatePlatformDNSInformation(
    const std::vector<bqCString>& aList) {
  if (mTRR) mTRR->ReplaceSuffixList(Texts(aList));
  return IPCResult::Ok();
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvUpdateParentalControlEnabled(
    const bool& aEnabled) {
  mParentalControlEnabled = aEnabled;
  if (mTRR) mTRR->SetParentalControlEnabled(aEnabled);
  return IPCResult::Ok();
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvClearDNSCache(const bool& aTrrToo) {
  if (mDNS) (void)mDNS->ClearCache(aTrrToo);  // a service shutting down has nothing to clear
  return IPCResult::Ok();
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvSetDetectedTrrURI(
    const bqCString& aURI) {
  if (mTRR) mTRR->SetDetectedTrrURI(Text(aURI));
  return IPCResult::Ok();
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvSetDefaultTRRConnectionInfo(
    const std::optional<HttpConnectionInfoCloneArgs>& aArgs) {
  if (!mTRR) return IPCResult::Ok();
  // No value on the wire is the parent's null connection information, and it resets the default to
  // null here.
  if (!aArgs) {
    mTRR->SetDefaultTRRConnectionInfo(nullptr);
  } else {
    RefPtr<bqHttpConnectionInfo> info = ConnectionInfoFromClone(*aArgs);
    mTRR->SetDefaultTRRConnectionInfo(info);
  }
  return IPCResult::Ok();
}

SocketTRRServiceChild::IPCResult SocketTRRServiceChild::RecvUpdateEtcHosts(
    const std::vector<bqCString>& aHosts) {
  if (mTRR) mTRR->AddHostsFileNames(Texts(aHosts));
  return IPCResult::Ok();
}

// ---- the parent's end ----

bool TRRServiceParentActor::SendDefaultConnectionInfo(bqHttpConnectionInfo* aInfo) {
  // False means that the link is down or the send failed. A null aInfo is still sent, as an empty
  // optional, so that the socket process drops its default too.
  if (!CanSend()) return false;
  if (!aInfo) return SendSetDefaultTRRConnectionInfo(std::nullopt);
  return SendSetDefaultTRRConnectionInfo(CloneConnectionInfo(aInfo));
}

TRRServiceParentActor::IPCResult
TRRServiceParentActor::RecvNotifyNetworkConnectivityServiceObservers(const bqCString& aTopic) {
  const std::string topic = Text(aTopic);
  const char* plain = nullptr;
  if (topic == std::string(kIPChecks) + kFromSocket) {
    plain = kIPChecks;
  } else if (topic == std::string(kDNSChecks) + kFromSocket) {
    plain = kDNSChecks;
  } else {
    // Only the two suffixed topics are accepted. Anything else, the plain topic included, fails
    // the message, so the other process cannot raise arbitrary topics among the parent's
    // observers.
    return IPCResult::FailWithReason(this, "RecvNotifyNetworkConnectivityServiceObservers",
                                     "Unexpected notification");
  }
  // Without an observer service the report is dropped, and the message still counts as handled.
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(nullptr, plain, nullptr);  // observers' failures are theirs
  }
  return IPCResult::Ok();
}

TRRServiceParentActor::IPCResult TRRServiceParentActor::RecvInitTRRConnectionInfo(
    const bool& aForce) {
  // The callback may be null, in which case the request is ignored.
  if (mInitConnectionInfo) mInitConnectionInfo(aForce);
  return IPCResult::Ok();
}

TRRServiceParentActor::IPCResult TRRServiceParentActor::RecvSetConfirmationState(
    const uint32_t& aNewState) {
  mConfirmationState = aNewState;
  return IPCResult::Ok();
}

}  // namespace halvane::net
