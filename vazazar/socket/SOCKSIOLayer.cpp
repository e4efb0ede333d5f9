/*
 * Puts a layer on a runtime descriptor that carries out a SOCKS 4, 4a or 5 handshake as part of
 * connect, so the code above sees a plain socket to its destination. Each layered descriptor
 * refers to one connector, a state machine kept in the layer's secret. connect stores the
 * destination and runs steps until one cannot go on; poll then tells what to wait for, and
 * connectcontinue resumes from the stored state. The steps lead from finding the proxy's address,
 * through connecting the layer below, to requests and replies that share one buffer. Any proxy
 * record resolved beforehand has to be set before connect.
 */
#include "vazazar/socket/SOCKSIOLayer.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/TailDispatch.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/base/bqISocketTransport.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/dns/bqIDNSService.h"
#include "vazazar/socket/NamedPipeIOLayer.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sSocksLog("SOCKS");
#define SOCKS_LOG(...) HLV_LOG(sSocksLog, LogLevel::Debug, __VA_ARGS__)
#define SOCKS_ERROR(...) HLV_LOG(sSocksLog, LogLevel::Error, __VA_ARGS__)

// The runtime's address errors the handshake reports (the bad-address code has no name there).
constexpr KTErrorCode kBadAddressError = -5983;

// The longest message is a SOCKS 4a request with both names at kMaxNameLength: 1 + 1 + 2 + 4 + 255
// + 1 + 255 + 1 = 520 bytes, which fills the buffer exactly. The SOCKS 5 login needs 1 + 1 + 255 +
// 1 + 255 = 513. Raising the name limit or adding a field needs a larger buffer, as Write has no
// check of its own.
constexpr uint32_t kBufferSize = 520;
// Also the largest value of the single length byte that SOCKS 5 puts before a name or password, so
// the casts to uint8_t made after the length checks lose nothing.
constexpr uint32_t kMaxNameLength = 255;
// ConnectToProxy adds a terminator, so a path of this length takes 104 bytes in the local address.
constexpr size_t kMaxPipePathLength = 103;

// Where the next DoHandshake call resumes. Each write state is entered with its request already in
// the buffer, and each read state with the wanted byte count already set by WantRead. SOCKS 5
// skips the two user name states when the proxy has no user name.
enum State : int32_t {
  SOCKS_INITIAL = 0,
  SOCKS_DNS_IN_PROGRESS = 1,
  SOCKS_DNS_COMPLETE = 2,
  SOCKS_CONNECTING_TO_PROXY = 3,
  SOCKS4_WRITE_CONNECT_REQUEST = 4,
  SOCKS4_READ_CONNECT_RESPONSE = 5,
  SOCKS5_WRITE_AUTH_REQUEST = 6,
  SOCKS5_READ_AUTH_RESPONSE = 7,
  SOCKS5_WRITE_USERNAME_REQUEST = 8,
  SOCKS5_READ_USERNAME_RESPONSE = 9,
  SOCKS5_WRITE_CONNECT_REQUEST = 10,
  SOCKS5_READ_CONNECT_RESPONSE_TOP = 11,
  SOCKS5_READ_CONNECT_RESPONSE_BOTTOM = 12,
  SOCKS_CONNECTED = 13,
  SOCKS_FAILED = 14
};

// Stays invalid until InitLayer has run; LayerClose compares a descriptor's identity with it
// before giving up the connector.
KTDescIdentity sIdentity = KT_INVALID_IO_LAYER;
KTIOMethods sMethods;
bool gNativeIPv6 = false;

class SocksConnector;

// Gives null for a null descriptor and for one whose secret LayerClose has cleared, so the layer
// methods need just one test for both cases.
SocksConnector* ConnectorOf(KTFileDesc* aFd) {
  return aFd ? reinterpret_cast<SocksConnector*>(aFd->secret) : nullptr;
}

// The handshake of one descriptor. It is reference counted because both the descriptor and a
// pending DNS lookup use it, and the lookup's answer may arrive after the descriptor was closed.
class SocksConnector final : public bqIDNSListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Tolerates a null aProxy, but the later steps use mProxy without a test;
  // bqSOCKSIOLayerAddToSocket therefore refuses a null proxy before it gets here.
  SocksConnector(int32_t aVersion, int32_t aFamily, bqProxyInfo* aProxy, const bqACString& aHost,
                 uint32_t aFlags)
      : mBuffer(static_cast<uint8_t*>(malloc(kBufferSize))),
        mDestinationHost(aHost),
        mProxy(aProxy),
        mVersion(aVersion),
        mDestinationFamily(aFamily),
        mFlags(aFlags),
        mProxyUsername(aProxy ? aProxy->Username() : bqCString()) {
    mInternalProxyAddr.inet.family = NetAddr::kFamilyInet;
    mExternalProxyAddr.inet.family = NetAddr::kFamilyInet;
    mDestinationAddr.inet.family = NetAddr::kFamilyInet;
  }

  // Takes the answer to StartProxyLookup and starts the proxy connection at once if the descriptor
  // is still there. A failed lookup is kept in mLookupStatus, which ConnectToProxy checks first.
  bqresult OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord, bqresult aStatus) override {
    mLookup = nullptr;
    mLookupStatus = aStatus;
    mDnsRec = nullptr;
    if (aRecord) {
      bqCOMPtr<bqIDNSAddrRecord> record;
      if (BQ_SUCCEEDED(CallQueryInterface(aRecord, getter_AddRefs(record)))) mDnsRec = record;
    }
    // Set before ConnectToProxy, which moves the state on once a connect is under way. If it fails
    // because of the lookup, the state stays here, so the next DoHandshake calls ConnectToProxy
    // again and its caller receives the error.
    mState = SOCKS_DNS_COMPLETE;
    if (mFD) {
      (void)ConnectToProxy(mFD);  // the next poll of the descriptor reports how it went
      mFD = nullptr;
    }
    return BQ_OK;
  }

  // Stands in for a finished lookup: the first DoHandshake then begins at ConnectToProxy. It
  // overwrites the state whatever it was, so it belongs before the handshake starts.
  void SetResolved(bqIDNSAddrRecord* aRecord) {
    mDnsRec = aRecord;
    mLookupStatus = BQ_OK;
    mState = SOCKS_DNS_COMPLETE;
  }

  void SetConnectTimeout(KTIntervalTime aTimeout) { mTimeout = aTimeout; }
  // An IPv4-mapped IPv6 destination holds its IPv4 address in bytes 12 to 15 and is stored as
  // plain IPv4. Without this, ConnectToProxy would see an IPv6 destination and give up SOCKS 4 for
  // SOCKS 5.
  void SetDestination(const KTNetAddr* aAddr) {
    if (aAddr->raw.family == KT_AF_INET6 && KT_IsNetAddrType(aAddr, KT_IpAddrV4Mapped)) {
      SOCKS_LOG("socks: converting ipv4-mapped ipv6 address to ipv4");
      NetAddr v4;
      v4.inet.family = NetAddr::kFamilyInet;
      v4.inet.port = aAddr->ipv6.port;
      memcpy(&v4.inet.ip, &aAddr->ipv6.ip[12], 4);
      mDestinationAddr = v4;
    } else {
      mDestinationAddr = NetAddr(*aAddr);
    }
  }
  // Called on close, so that a lookup answered later finds no descriptor and does not connect on a
  // closed one.
  void ForgetResumeDescriptor() { mFD = nullptr; }
  void SetResumeDescriptor(KTFileDesc* aFd) { mFD = aFd; }
  bool IsConnected() const { return mState == SOCKS_CONNECTED; }
  int32_t State() const { return mState; }
  const NetAddr& ExternalProxyAddr() const { return mExternalProxyAddr; }
  const NetAddr& DestinationAddr() const { return mDestinationAddr; }

  KTStatus DoHandshake(KTFileDesc* aFd, int16_t aOutFlags);
  int16_t GetPollFlags() const;

 private:
  // mFD is cleared first because FinishHandshake(0) would otherwise set an option on a pipe
  // descriptor that may be gone. The call is made for its cleanup: it frees the buffer and cancels
  // a pending lookup.
  ~SocksConnector() {
    mFD = nullptr;
    FinishHandshake(0);
  }

  KTStatus StartProxyLookup(KTFileDesc* aFd);
  KTStatus ConnectToProxy(KTFileDesc* aFd);
  void FixupAddressFamily(KTFileDesc* aFd, NetAddr* aProxy);
  KTStatus ContinueConnectingToProxy(KTFileDesc* aFd, int16_t aOutFlags);
  KTStatus StartHandshakeWithProxy();
  KTStatus WriteToSocket(KTFileDesc* aFd);
  KTStatus ReadFromSocket(KTFileDesc* aFd);
  void FinishHandshake(KTErrorCode aError);
  // Only notes the count. ReadFromSocket places the bytes after the mDataLength bytes already
  // held, which is how the second part of a SOCKS 5 reply lands behind its first five bytes.
  void WantRead(uint32_t aAmount) {
    mAmountToRead = aAmount;
  }

  KTStatus WriteV4ConnectRequest();
  KTStatus ReadV4ConnectResponse();
  KTStatus WriteV5AuthRequest();
  KTStatus ReadV5AuthResponse();
  KTStatus WriteV5UsernameRequest();
  KTStatus ReadV5UsernameResponse();
  KTStatus WriteV5ConnectRequest();
  KTStatus ReadV5AddrTypeAndLength(uint8_t* aType, uint32_t* aLength);
  KTStatus ReadV5ConnectResponseTop();
  KTStatus ReadV5ConnectResponseBottom();

  // Appends to the request being built; the callers checked the lengths against the buffer.
  void Write(const void* aBytes, uint32_t aLength) {
    memcpy(mBuffer + mDataLength, aBytes, aLength);
    mDataLength += aLength;
  }
  void WriteByte(uint8_t aByte) { Write(&aByte, 1); }
  // Has no bounds check: the read state before it must have asked for enough bytes through
  // WantRead.
  uint8_t ReadByte() { return mBuffer[mReadOffset++]; }

  int32_t mState = SOCKS_INITIAL;
  // Owned; allocated once and used for requests and replies in turn. FinishHandshake frees it and
  // sets it to null, so nothing may be built or parsed after that call.
  uint8_t* mBuffer;
  // Position inside a transfer that is not complete, or null between transfers. It lets a partial
  // read or write carry on at the next DoHandshake.
  uint8_t* mCursor = nullptr;
  // Bytes of the request built so far or, while reading, the end of the reply being waited for,
  // including bytes that have not arrived yet.
  uint32_t mDataLength = 0;
  uint32_t mReadOffset = 0;
  uint32_t mAmountToRead = 0;
  bqCOMPtr<bqIDNSAddrRecord> mDnsRec;
  bqCOMPtr<bqICancelable> mLookup;
  // Starts as a failure, so ConnectToProxy refuses to run until a lookup, SetResolved or the pipe
  // case has set it.
  bqresult mLookupStatus = BQ_ERROR_NOT_INITIALIZED;
  // Not owned. During a lookup it is the descriptor to connect when the answer comes; with a pipe
  // proxy it is the pipe descriptor whose blocking mode is switched.
  KTFileDesc* mFD = nullptr;
  bqCString mDestinationHost;
  RefPtr<bqProxyInfo> mProxy;
  int32_t mVersion = -1;
  // The family given when the layer was added. FixupAddressFamily compares the proxy's family with
  // it; the family of mDestinationAddr is separate and decides the form of the request.
  int32_t mDestinationFamily = KT_AF_INET;
  uint32_t mFlags = 0;
  NetAddr mInternalProxyAddr;
  // The address the proxy reports in a SOCKS 5 reply, returned by LayerGetName. After a SOCKS 4
  // handshake it still has its initial value, as that reply's address is not read.
  NetAddr mExternalProxyAddr;
  NetAddr mDestinationAddr;
  KTIntervalTime mTimeout = KT_INTERVAL_NO_TIMEOUT;
  bqCString mProxyUsername;
};

BQ_IMPL_ISUPPORTS(SocksConnector, bqIDNSListener)

bool ProxyIsPipe(bqProxyInfo* aProxy) { return aProxy && IsNamedPipePath(aProxy->Host()); }

// Even a lookup that starts well returns KT_FAILURE, with KT_IN_PROGRESS_ERROR set, as a
// non-blocking connect does. The caller polls and calls connectcontinue, while OnLookupComplete
// moves the state on.
KTStatus SocksConnector::StartProxyLookup(KTFileDesc* aFd) {
  RefPtr<DNSService> dns = DNSService::GetDNSServiceAnyThread();
  if (!dns) return KT_FAILURE;
  const bqCString& proxyHost = mProxy->Host();
  // Set before the request is made, since OnLookupComplete uses it to go on; it is cleared again
  // if the request fails.
  mFD = aFd;
  if (mLookup) {
    (void)mLookup->Cancel(BQ_ERROR_FAILURE);  // the older lookup's answer is no longer wanted
    mLookup = nullptr;
  }
  bqresult rv = dns->AsyncResolveWithAttributes(
      proxyHost, RESOLVE_TYPE_DEFAULT, RESOLVE_IGNORE_SOCKS_DNS, std::string(), -1, this,
      CallerSerialEventTarget(), DNSOriginAttributes(), getter_AddRefs(mLookup));
  if (BQ_FAILED(rv)) {
    mFD = nullptr;
    SOCKS_ERROR("socks: DNS lookup for SOCKS proxy %s failed", proxyHost.get());
    return KT_FAILURE;
  }
  mState = SOCKS_DNS_IN_PROGRESS;
  KT_SetError(KT_IN_PROGRESS_ERROR, 0);
  return KT_FAILURE;
}

// Tries the proxy's addresses in turn until one connects or is under way, then builds the first
// request. Running out of addresses ends the loop through GetNextAddr. ContinueConnectingToProxy
// comes back here after a failed attempt, and the record then hands out its next address.
KTStatus SocksConnector::ConnectToProxy(KTFileDesc* aFd) {
  if (BQ_FAILED(mLookupStatus)) {
    KT_SetError(kBadAddressError, 0);
    return KT_FAILURE;
  }
  // A SOCKS 4 request has room for a 4-byte address only, so an IPv6 destination changes the
  // protocol to SOCKS 5 for this connector.
  if (mVersion == 4 && mDestinationAddr.Family() == NetAddr::kFamilyInet6) mVersion = 5;

  const bqCString& proxyHost = mProxy->Host();
  const uint16_t proxyPort = uint16_t(mProxy->Port());
  const bool pipe = IsNamedPipePath(proxyHost);
  for (int attempt = 0;; ++attempt) {
    if (pipe) {
      if (proxyHost.Length() > kMaxPipePathLength) {
        SOCKS_ERROR("socks: unable to connect to SOCKS proxy, %s", proxyHost.get());
        return KT_FAILURE;
      }
      mInternalProxyAddr = NetAddr();
      mInternalProxyAddr.local.family = NetAddr::kFamilyLocal;
      memcpy(mInternalProxyAddr.local.path, proxyHost.get(), proxyHost.Length());
      mInternalProxyAddr.local.path[proxyHost.Length()] = '\0';
    } else {
      if (!mDnsRec) {
        SOCKS_ERROR("socks: unable to connect to SOCKS proxy, %s", proxyHost.get());
        return KT_FAILURE;
      }
      if (attempt > 0) {
        (void)mDnsRec->ReportUnusable(proxyPort);  // only advice for later lookups
      }
      if (BQ_FAILED(mDnsRec->GetNextAddr(proxyPort, &mInternalProxyAddr))) {
        SOCKS_ERROR("socks: unable to connect to SOCKS proxy, %s", proxyHost.get());
        return KT_FAILURE;
      }
      std::string text;
      if (!mInternalProxyAddr.ToAddressString(text)) text.clear();
      SOCKS_LOG("socks: trying proxy server, %s:%hu", text.c_str(), proxyPort);
    }
    // The copy is what gets adapted for the socket; mInternalProxyAddr keeps the proxy's address
    // in its own family, which FixupAddressFamily reads.
    NetAddr proxy = mInternalProxyAddr;
    FixupAddressFamily(aFd, &proxy);
    KTNetAddr runtimeAddr;
    proxy.ToKTNetAddr(&runtimeAddr);
    KTStatus status = aFd->lower->methods->connect(aFd->lower, &runtimeAddr, mTimeout);
    if (status == KT_SUCCESS) break;
    const KTErrorCode code = KT_GetError();
    // The connect goes on in the background: the state is saved and the error left as it is, so
    // the caller can tell waiting from failing.
    if (code == KT_WOULD_BLOCK_ERROR || code == KT_IN_PROGRESS_ERROR) {
      mState = SOCKS_CONNECTING_TO_PROXY;
      return KT_FAILURE;
    }
    // A pipe has a single name and no further address to try, so the first real failure is final.
    // An IP proxy loops to its next address instead.
    if (pipe) {
      SOCKS_ERROR("socks: connect to domain socket failed (%d)", int(code));
      KT_SetError(KT_CONNECT_REFUSED_ERROR, 0);
      mState = SOCKS_FAILED;
      return KT_FAILURE;
    }
  }
  // The handshake runs over the pipe in blocking mode; FinishHandshake(0) makes the pipe
  // non-blocking again through the same mFD.
  if (pipe && mFD) {
    KTSocketOptionData opt;
    opt.option = KT_SockOpt_Nonblocking;
    opt.value.non_blocking = 0;
    (void)KT_SetSocketOption(mFD, &opt);  // a pipe that stays non-blocking still works
  }
  return StartHandshakeWithProxy();
}

KTStatus SocksConnector::StartHandshakeWithProxy() {
  return mVersion == 4 ? WriteV4ConnectRequest() : WriteV5AuthRequest();
}

// Adapts the proxy's address to the family of the host socket, changing just the copy in aProxy.
// Equal families need nothing. A pipe address stays as it is, but the layer below is remembered in
// mFD for the switch of blocking mode.
void SocksConnector::FixupAddressFamily(KTFileDesc* aFd, NetAddr* aProxy) {
  const int32_t proxyFamily = mInternalProxyAddr.Family();
  if (proxyFamily == mDestinationFamily) return;
  if (proxyFamily == KT_AF_INET6 && !gNativeIPv6) return;
  if (mDestinationFamily == KT_AF_INET6 && (!gNativeIPv6 || proxyFamily == KT_AF_INET)) {
    // An IPv6 socket reaches an IPv4 proxy through the proxy's IPv4-mapped form; the host's
    // sockets are dual-stack, so no socket has to be swapped for this direction.
    const uint32_t ip = mInternalProxyAddr.inet.ip;
    const uint16_t port = mInternalProxyAddr.inet.port;
    *aProxy = NetAddr();
    aProxy->inet6.family = NetAddr::kFamilyInet6;
    aProxy->inet6.port = port;
    aProxy->inet6.flowinfo = 0;
    // Bytes 10 and 11 set to 0xff, after ten zero bytes, mark the IPv4-mapped form; the four IPv4
    // bytes follow at 12 to 15.
    aProxy->inet6.ip[10] = 0xff;
    aProxy->inet6.ip[11] = 0xff;
    memcpy(&aProxy->inet6.ip[12], &ip, 4);
    return;
  }
  if (proxyFamily == KT_AF_LOCAL) {
    mFD = aFd->lower;
    return;
  }
  // An IPv4 socket cannot reach an IPv6 proxy and the runtime offers no way to exchange the
  // host socket under a stack: the lower connect reports the failure.
}

// Asks the layer below how its connect went, passing on the poll result. Still waiting leaves the
// state alone; a real failure goes back to SOCKS_DNS_COMPLETE so that ConnectToProxy can try
// again.
KTStatus SocksConnector::ContinueConnectingToProxy(KTFileDesc* aFd, int16_t aOutFlags) {
  SOCKS_LOG("socks: continuing connection to proxy");
  KTStatus status = aFd->lower->methods->connectcontinue(aFd->lower, aOutFlags);
  if (status != KT_SUCCESS) {
    const KTErrorCode code = KT_GetError();
    if (code == KT_WOULD_BLOCK_ERROR || code == KT_IN_PROGRESS_ERROR) return KT_FAILURE;
    mState = SOCKS_DNS_COMPLETE;
    return ConnectToProxy(aFd);
  }
  return StartHandshakeWithProxy();
}

// Builds the request from version 4, command 1 (connect), port, address and user name ending in a
// zero byte. When the proxy is to resolve the name, the host name follows with a zero byte of its
// own. The bytes are sent by the next DoHandshake.
KTStatus SocksConnector::WriteV4ConnectRequest() {
  mDataLength = 0;
  mState = SOCKS4_WRITE_CONNECT_REQUEST;
  if (mProxyUsername.Length() > kMaxNameLength) {
    SOCKS_ERROR("socks username is too long");
    FinishHandshake(KT_UNKNOWN_ERROR);
    return KT_FAILURE;
  }
  const bool proxyResolve = mFlags & bqISocketProvider::PROXY_RESOLVES_HOST;
  SOCKS_LOG("socks4: sending connection request (socks4a resolve? %s)",
            proxyResolve ? "yes" : "no");
  WriteByte(0x04);
  WriteByte(0x01);
  // Copied byte for byte with no swap, so the address must already hold the port in network order,
  // as the protocol wants it.
  const uint16_t port = mDestinationAddr.inet.port;
  Write(&port, 2);
  if (proxyResolve) {
    // In SOCKS 4a an address of three zero bytes and a nonzero last one tells the proxy to use the
    // host name after the user name.
    const uint8_t marker[4] = {0, 0, 0, 1};
    Write(marker, 4);
    Write(mProxyUsername.get(), mProxyUsername.Length());
    WriteByte(0x00);
    if (mDestinationHost.Length() > kMaxNameLength) {
      SOCKS_ERROR("socks4: destination host name is too long!");
      FinishHandshake(kBadAddressError);
      return KT_FAILURE;
    }
    Write(mDestinationHost.get(), mDestinationHost.Length());
    WriteByte(0x00);
  } else if (mDestinationAddr.Family() == NetAddr::kFamilyInet) {
    Write(&mDestinationAddr.inet.ip, 4);
    Write(mProxyUsername.get(), mProxyUsername.Length());
    WriteByte(0x00);
  } else {
    SOCKS_ERROR("socks: SOCKS 4 can only handle IPv4 addresses!");
    FinishHandshake(kBadAddressError);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Looks at the first two of the reply's eight bytes: a zero, then 90 for a granted request. Any
// other code counts as refused, and the port and address that follow are ignored.
KTStatus SocksConnector::ReadV4ConnectResponse() {
  SOCKS_LOG("socks4: checking connection reply");
  if (ReadByte() != 0x00) {
    SOCKS_ERROR("socks4: wrong connection reply");
    FinishHandshake(KT_CONNECT_REFUSED_ERROR);
    return KT_FAILURE;
  }
  if (ReadByte() == 90) {
    SOCKS_LOG("socks4: connection successful!");
    FinishHandshake(0);
    return KT_SUCCESS;
  }
  SOCKS_ERROR("socks4: unable to connect");
  FinishHandshake(KT_CONNECT_REFUSED_ERROR);
  return KT_FAILURE;
}

// Offers exactly one method, 0x00 for none or 0x02 for user name and password, chosen by whether a
// user name is set. With no user name the three bytes are 05 01 00.
KTStatus SocksConnector::WriteV5AuthRequest() {
  mDataLength = 0;
  mState = SOCKS5_WRITE_AUTH_REQUEST;
  SOCKS_LOG("socks5: sending auth methods");
  WriteByte(0x05);
  WriteByte(0x01);
  WriteByte(mProxyUsername.IsEmpty() ? 0x00 : 0x02);
  return KT_SUCCESS;
}

// Accepts just the method that was offered. A proxy that answers 0x00 although a user name was set
// is refused, as is any other mismatch. On success the next request is built at once.
KTStatus SocksConnector::ReadV5AuthResponse() {
  SOCKS_LOG("socks5: checking auth method reply");
  if (ReadByte() != 0x05) {
    SOCKS_ERROR("socks5: unexpected version in the reply");
    FinishHandshake(KT_CONNECT_REFUSED_ERROR);
    return KT_FAILURE;
  }
  const uint8_t method = ReadByte();
  if (method == 0x00 && mProxyUsername.IsEmpty()) {
    SOCKS_LOG("socks5: server allows connection without authentication");
    return WriteV5ConnectRequest();
  }
  if (method == 0x02 && !mProxyUsername.IsEmpty()) {
    SOCKS_LOG("socks5: auth method accepted by server");
    return WriteV5UsernameRequest();
  }
  SOCKS_ERROR("socks5: server did not accept our authentication method");
  FinishHandshake(KT_CONNECT_REFUSED_ERROR);
  return KT_FAILURE;
}

// Both lengths are checked before anything is written: each has to fit its one length byte, and
// together they have to fit the buffer. The version byte here is 0x01, that of the login exchange,
// not 0x05.
KTStatus SocksConnector::WriteV5UsernameRequest() {
  if (mProxyUsername.Length() > kMaxNameLength) {
    SOCKS_ERROR("socks username is too long");
    FinishHandshake(KT_UNKNOWN_ERROR);
    return KT_FAILURE;
  }
  const bqCString& password = mProxy->Password();
  if (password.Length() > kMaxNameLength) {
    SOCKS_ERROR("socks password is too long");
    FinishHandshake(KT_UNKNOWN_ERROR);
    return KT_FAILURE;
  }
  mDataLength = 0;
  mState = SOCKS5_WRITE_USERNAME_REQUEST;
  SOCKS_LOG("socks5: sending username and password");
  WriteByte(0x01);
  WriteByte(uint8_t(mProxyUsername.Length()));
  Write(mProxyUsername.get(), mProxyUsername.Length());
  WriteByte(uint8_t(password.Length()));
  Write(password.get(), password.Length());
  return KT_SUCCESS;
}

KTStatus SocksConnector::ReadV5UsernameResponse() {
  if (ReadByte() != 0x01) {
    SOCKS_ERROR("socks5: unexpected version in the reply");
    FinishHandshake(KT_CONNECT_REFUSED_ERROR);
    return KT_FAILURE;
  }
  if (ReadByte() != 0x00) {
    SOCKS_ERROR("socks5: username/password not accepted");
    FinishHandshake(KT_CONNECT_REFUSED_ERROR);
    return KT_FAILURE;
  }
  SOCKS_LOG("socks5: username/password accepted by server");
  return WriteV5ConnectRequest();
}

// Follows either the method reply or the login reply. The size depends on the address form: 4 + 4
// + 2 = 10 bytes for IPv4, 4 + 16 + 2 = 22 for IPv6, and 4 + 1 + 11 + 2 = 18 for an 11-letter host
// name.
KTStatus SocksConnector::WriteV5ConnectRequest() {
  const bool proxyResolve = mFlags & bqISocketProvider::PROXY_RESOLVES_HOST;
  SOCKS_LOG("socks5: sending connection request (socks5 resolve? %s)",
            proxyResolve ? "yes" : "no");
  mDataLength = 0;
  mState = SOCKS5_WRITE_CONNECT_REQUEST;
  WriteByte(0x05);
  WriteByte(0x01);
  WriteByte(0x00);
  if (proxyResolve) {
    if (mDestinationHost.Length() > kMaxNameLength) {
      SOCKS_ERROR("socks5: destination host name is too long!");
      FinishHandshake(kBadAddressError);
      return KT_FAILURE;
    }
    WriteByte(0x03);
    WriteByte(uint8_t(mDestinationHost.Length()));
    Write(mDestinationHost.get(), mDestinationHost.Length());
  } else if (mDestinationAddr.Family() == NetAddr::kFamilyInet6) {
    WriteByte(0x04);
    Write(mDestinationAddr.inet6.ip, 16);
  } else if (mDestinationAddr.Family() == NetAddr::kFamilyInet) {
    WriteByte(0x01);
    Write(&mDestinationAddr.inet.ip, 4);
  } else {
    SOCKS_ERROR("socks5: destination address of unknown type!");
    FinishHandshake(kBadAddressError);
    return KT_FAILURE;
  }
  const uint16_t port = mDestinationAddr.inet.port;  // the same place for both families
  Write(&port, 2);
  return KT_SUCCESS;
}

// Reads the type at offset 3, behind version, reply code and a reserved byte. It sets the offset
// itself, so both halves of the reply can call it. For a name the length is the byte at offset 4,
// which is already in the buffer when the first half is parsed.
KTStatus SocksConnector::ReadV5AddrTypeAndLength(uint8_t* aType, uint32_t* aLength) {
  mReadOffset = 3;
  *aType = ReadByte();
  switch (*aType) {
    case 0x01:
      *aLength = 4;
      return KT_SUCCESS;
    case 0x04:
      *aLength = 16;
      return KT_SUCCESS;
    case 0x03:
      *aLength = mBuffer[4];
      return KT_SUCCESS;
    default:
      SOCKS_ERROR("socks5: wrong address type in connection reply!");
      FinishHandshake(kBadAddressError);
      return KT_FAILURE;
  }
}

// Checks the first five bytes and works out how many are left. For IPv4 the whole reply has 4 + 4
// + 2 = 10 bytes, so 5 more are wanted; for a 7-letter name it has 4 + 1 + 7 + 2 = 14, so 9 more.
KTStatus SocksConnector::ReadV5ConnectResponseTop() {
  SOCKS_LOG("socks5: checking connection reply");
  if (ReadByte() != 0x05) {
    SOCKS_ERROR("socks5: unexpected version in the reply");
    FinishHandshake(KT_CONNECT_REFUSED_ERROR);
    return KT_FAILURE;
  }
  const uint8_t code = ReadByte();
  if (code != 0x00) {
    // The default for codes without a closer match. The chosen value reaches the caller as the
    // second argument of KT_SetError in FinishHandshake; the main error is KT_UNKNOWN_ERROR.
    KTErrorCode error = KT_CONNECT_REFUSED_ERROR;
    switch (code) {
      case 0x01:
        SOCKS_ERROR("socks5: connect failed: 01, General SOCKS server failure.");
        break;
      case 0x02:
        SOCKS_ERROR("socks5: connect failed: 02, Connection not allowed by ruleset.");
        break;
      case 0x03:
        SOCKS_ERROR("socks5: connect failed: 03, Network unreachable.");
        error = KT_NETWORK_UNREACHABLE_ERROR;
        break;
      case 0x04:
        SOCKS_ERROR("socks5: connect failed: 04, Host unreachable.");
        error = kBadAddressError;
        break;
      case 0x05:
        SOCKS_ERROR("socks5: connect failed: 05, Connection refused.");
        break;
      case 0x06:
        SOCKS_ERROR("socks5: connect failed: 06, TTL expired.");
        error = KT_CONNECT_TIMEOUT_ERROR;
        break;
      case 0x07:
        SOCKS_ERROR("socks5: connect failed: 07, Command not supported.");
        break;
      case 0x08:
        SOCKS_ERROR("socks5: connect failed: 08, Address type not supported.");
        error = kBadAddressError;
        break;
      default:
        SOCKS_ERROR("socks5: connect failed.");
        break;
    }
    FinishHandshake(error);
    return KT_FAILURE;
  }
  uint8_t type = 0;
  uint32_t length = 0;
  if (ReadV5AddrTypeAndLength(&type, &length) != KT_SUCCESS) return KT_FAILURE;
  // The head holds the type and one byte more: the first address byte, or a name's length.
  WantRead(type == 0x03 ? length + 2 : length + 1);
  mState = SOCKS5_READ_CONNECT_RESPONSE_BOTTOM;
  return KT_SUCCESS;
}

// Runs once the whole reply is in the buffer. The port follows the address, at offset 8 for IPv4,
// 20 for IPv6 and 5 + length for a name, and is copied without a byte swap.
KTStatus SocksConnector::ReadV5ConnectResponseBottom() {
  uint8_t type = 0;
  uint32_t length = 0;
  if (ReadV5AddrTypeAndLength(&type, &length) != KT_SUCCESS) return KT_FAILURE;
  SOCKS_LOG("socks5: loading source addr and port");
  switch (type) {
    case 0x01:
      mExternalProxyAddr.inet.family = NetAddr::kFamilyInet;
      memcpy(&mExternalProxyAddr.inet.ip, mBuffer + 4, 4);
      mReadOffset = 8;
      break;
    case 0x04:
      mExternalProxyAddr.inet6.family = NetAddr::kFamilyInet6;
      memcpy(mExternalProxyAddr.inet6.ip, mBuffer + 4, 16);
      mReadOffset = 20;
      break;
    default:  // 0x03: the bound name is skipped
      mExternalProxyAddr.inet.family = NetAddr::kFamilyInet;
      mReadOffset = 5 + length;
      break;
  }
  memcpy(&mExternalProxyAddr.inet.port, mBuffer + mReadOffset, 2);
  SOCKS_LOG("socks5: connected!");
  FinishHandshake(0);
  return KT_SUCCESS;
}

// Sends what is left of the request. If the socket takes 2 of 3 bytes and then blocks, mCursor
// stays at offset 2 and the next call sends the last byte. When all is sent, mDataLength goes back
// to 0 so that the reply starts at the front of the buffer.
KTStatus SocksConnector::WriteToSocket(KTFileDesc* aFd) {
  if (!mDataLength) {
    SOCKS_LOG("socks: WriteToSocket(), nothing to do");
    return KT_SUCCESS;
  }
  if (!mCursor) mCursor = mBuffer;
  uint8_t* end = mBuffer + mDataLength;
  while (mCursor < end) {
    int32_t wrote = KT_Write(aFd, mCursor, int32_t(end - mCursor));
    if (wrote <= 0) {
      if (wrote < 0 && KT_GetError() == KT_WOULD_BLOCK_ERROR) {
        SOCKS_LOG("socks: WriteToSocket(), want write");
      }
      return KT_FAILURE;
    }
    mCursor += wrote;
  }
  mCursor = nullptr;
  mDataLength = 0;
  mReadOffset = 0;
  return KT_SUCCESS;
}

// Succeeds only when all the bytes asked for by WantRead have arrived; until then it returns
// KT_FAILURE and keeps its place in mCursor.
KTStatus SocksConnector::ReadFromSocket(KTFileDesc* aFd) {
  if (!mAmountToRead) {
    SOCKS_LOG("socks: ReadFromSocket(), nothing to do");
    return KT_SUCCESS;
  }
  // A null mCursor means a new read, so mDataLength grows once per WantRead and not again on each
  // resumed call. After the five-byte head of an IPv4 reply, reading starts at offset 5 and ends
  // at 10.
  if (!mCursor) {
    if (mDataLength + mAmountToRead > kBufferSize) {
      // A reply never needs more than the buffer; refuse rather than overrun it.
      FinishHandshake(KT_CONNECT_REFUSED_ERROR);
      return KT_FAILURE;
    }
    mCursor = mBuffer + mDataLength;
    mDataLength += mAmountToRead;
  }
  uint8_t* end = mBuffer + mDataLength;
  while (mCursor < end) {
    int32_t got = KT_Read(aFd, mCursor, int32_t(end - mCursor));
    if (got == 0) {
      SOCKS_ERROR("socks: proxy server closed connection");
      FinishHandshake(KT_CONNECT_REFUSED_ERROR);
      return KT_FAILURE;
    }
    if (got < 0) {
      if (KT_GetError() == KT_WOULD_BLOCK_ERROR) {
        SOCKS_LOG("socks: ReadFromSocket(), want read");
      }
      // Leaves the runtime's error in place, so the caller can tell a wait from a real failure.
      break;
    }
    mCursor += got;
  }
  SOCKS_LOG("socks: ReadFromSocket(), have %u bytes total", unsigned(mCursor - mBuffer));
  if (mCursor == end) {
    mCursor = nullptr;
    mAmountToRead = 0;
    mReadOffset = 0;
    return KT_SUCCESS;
  }
  return KT_FAILURE;
}

// Ends the handshake with success for 0 and failure otherwise, and releases what it used. It may
// run again, as it does from the destructor: free accepts null and the lookup is cleared after its
// cancel.
void SocksConnector::FinishHandshake(KTErrorCode aError) {
  if (aError == 0) {
    mState = SOCKS_CONNECTED;
    if (ProxyIsPipe(mProxy) && mFD) {
      KTSocketOptionData opt;
      opt.option = KT_SockOpt_Nonblocking;
      opt.value.non_blocking = 1;
      (void)KT_SetSocketOption(mFD, &opt);  // the transport sets its own mode again
      mFD = nullptr;
    }
  } else {
    mState = SOCKS_FAILED;
    KT_SetError(KT_UNKNOWN_ERROR, aError);
  }
  free(mBuffer);
  mBuffer = nullptr;
  mCursor = nullptr;
  mDataLength = 0;
  mReadOffset = 0;
  mAmountToRead = 0;
  if (mLookup) {
    (void)mLookup->Cancel(BQ_ERROR_FAILURE);  // its answer is no longer wanted
    mLookup = nullptr;
  }
}

// Runs one step. KT_SUCCESS means the step is done and, unless the state is SOCKS_CONNECTED, that
// another can follow at once; KT_FAILURE means wait or give up, as the runtime's error tells. Each
// write case sets the size of the reply before changing to its read state.
KTStatus SocksConnector::DoHandshake(KTFileDesc* aFd, int16_t aOutFlags) {
  SOCKS_LOG("socks: DoHandshake(), state = %d", int(mState));
  switch (mState) {
    case SOCKS_INITIAL:
      if (ProxyIsPipe(mProxy)) {
        // A pipe path needs no lookup, so the lookup is marked as done and the connect starts
        // directly.
        mState = SOCKS_DNS_COMPLETE;
        mLookupStatus = BQ_OK;
        return ConnectToProxy(aFd);
      }
      return StartProxyLookup(aFd);
    case SOCKS_DNS_IN_PROGRESS:
      KT_SetError(KT_IN_PROGRESS_ERROR, 0);
      return KT_FAILURE;
    case SOCKS_DNS_COMPLETE:
      return ConnectToProxy(aFd);
    case SOCKS_CONNECTING_TO_PROXY:
      return ContinueConnectingToProxy(aFd, aOutFlags);
    case SOCKS4_WRITE_CONNECT_REQUEST:
      if (WriteToSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      WantRead(8);
      mState = SOCKS4_READ_CONNECT_RESPONSE;
      return KT_SUCCESS;
    case SOCKS4_READ_CONNECT_RESPONSE:
      if (ReadFromSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      return ReadV4ConnectResponse();
    case SOCKS5_WRITE_AUTH_REQUEST:
      if (WriteToSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      WantRead(2);
      mState = SOCKS5_READ_AUTH_RESPONSE;
      return KT_SUCCESS;
    case SOCKS5_READ_AUTH_RESPONSE:
      if (ReadFromSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      return ReadV5AuthResponse();
    case SOCKS5_WRITE_USERNAME_REQUEST:
      if (WriteToSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      WantRead(2);
      mState = SOCKS5_READ_USERNAME_RESPONSE;
      return KT_SUCCESS;
    case SOCKS5_READ_USERNAME_RESPONSE:
      if (ReadFromSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      return ReadV5UsernameResponse();
    case SOCKS5_WRITE_CONNECT_REQUEST:
      if (WriteToSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      // Five bytes are the fewest that tell the reply's full length: the type is at offset 3 and a
      // name's length at offset 4.
      WantRead(5);
      mState = SOCKS5_READ_CONNECT_RESPONSE_TOP;
      return KT_SUCCESS;
    case SOCKS5_READ_CONNECT_RESPONSE_TOP:
      if (ReadFromSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      return ReadV5ConnectResponseTop();
    case SOCKS5_READ_CONNECT_RESPONSE_BOTTOM:
      if (ReadFromSocket(aFd) != KT_SUCCESS) return KT_FAILURE;
      return ReadV5ConnectResponseBottom();
    // A step after success counts as an error and changes the state to failed, so callers must
    // stop as soon as IsConnected is true.
    case SOCKS_CONNECTED:
      SOCKS_ERROR("socks: already connected");
      FinishHandshake(KT_IS_CONNECTED_ERROR);
      return KT_FAILURE;
    case SOCKS_FAILED:
      SOCKS_ERROR("socks: already failed");
      return KT_FAILURE;
    default:
      SOCKS_ERROR("socks: executing handshake in invalid state, %d", int(mState));
      FinishHandshake(KT_INVALID_STATE_ERROR);
      return KT_FAILURE;
  }
}

// Matches the waiting states of DoHandshake: a connect ends in writable or exceptional, a request
// needs writable, a reply needs readable. The initial and final states wait for nothing.
int16_t SocksConnector::GetPollFlags() const {
  switch (mState) {
    case SOCKS_DNS_IN_PROGRESS:
    case SOCKS_DNS_COMPLETE:
    case SOCKS_CONNECTING_TO_PROXY:
      return KT_POLL_EXCEPT | KT_POLL_WRITE;
    case SOCKS4_WRITE_CONNECT_REQUEST:
    case SOCKS5_WRITE_AUTH_REQUEST:
    case SOCKS5_WRITE_USERNAME_REQUEST:
    case SOCKS5_WRITE_CONNECT_REQUEST:
      return KT_POLL_WRITE;
    case SOCKS4_READ_CONNECT_RESPONSE:
    case SOCKS5_READ_AUTH_RESPONSE:
    case SOCKS5_READ_USERNAME_RESPONSE:
    case SOCKS5_READ_CONNECT_RESPONSE_TOP:
    case SOCKS5_READ_CONNECT_RESPONSE_BOTTOM:
      return KT_POLL_READ;
    default:
      return 0;
  }
}

// ---- Layer methods ----

KTStatus LayerConnect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (!connector || !aAddr) return KT_FAILURE;
  connector->SetDestination(aAddr);
  connector->SetConnectTimeout(aTimeout);
  KTStatus status;
  do {
    // The first call has no poll result to pass, hence -1. The loop goes through as many steps as
    // the socket allows, so a fast proxy may finish within one connect.
    status = connector->DoHandshake(aFd, -1);
  } while (status == KT_SUCCESS && !connector->IsConnected());
  return status;
}

KTStatus LayerConnectContinue(KTFileDesc* aFd, int16_t aOutFlags) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (!connector) return KT_FAILURE;
  KTStatus status;
  do {
    status = connector->DoHandshake(aFd, aOutFlags);
  } while (status == KT_SUCCESS && !connector->IsConnected());
  return status;
}

// Until the handshake is done, the caller's aInFlags are ignored and the connector's own needs
// returned; with *aOutFlags at 0 nothing is reported as ready yet. After that, polling passes
// straight to the layer below.
int16_t LayerPoll(KTFileDesc* aFd, int16_t aInFlags, int16_t* aOutFlags) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (!connector) return -1;
  if (connector->IsConnected()) return aFd->lower->methods->poll(aFd->lower, aInFlags, aOutFlags);
  *aOutFlags = 0;
  return connector->GetPollFlags();
}

// Gives up the descriptor's reference to the connector, then lets the default close deal with the
// layers. The resume descriptor is forgotten first, since the connector may live on while a lookup
// still refers to it.
KTStatus LayerClose(KTFileDesc* aFd) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (connector && aFd->identity == sIdentity) {
    connector->ForgetResumeDescriptor();
    aFd->secret = nullptr;
    connector->Release();
    aFd->identity = KT_INVALID_IO_LAYER;
  }
  return KT_GetDefaultIOMethods()->close(aFd);
}

KTStatus LayerGetName(KTFileDesc* aFd, KTNetAddr* aAddr) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (!connector || !aAddr) return KT_FAILURE;
  connector->ExternalProxyAddr().ToKTNetAddr(aAddr);
  return KT_SUCCESS;
}

// Reports the destination given to connect, not the proxy the socket is really connected to, which
// keeps the proxy hidden from the code above.
KTStatus LayerGetPeerName(KTFileDesc* aFd, KTNetAddr* aAddr) {
  SocksConnector* connector = ConnectorOf(aFd);
  if (!connector || !aAddr) return KT_FAILURE;
  connector->DestinationAddr().ToKTNetAddr(aAddr);
  return KT_SUCCESS;
}

// The static initializer runs once even when several threads arrive together, so the identity and
// the method table are complete before any layer uses them.
void InitLayer() {
  static const bool sDone = [] {
    sIdentity = KT_GetUniqueIdentity("SOCKS layer");
    sMethods = *KT_GetDefaultIOMethods();
    sMethods.connect = LayerConnect;
    sMethods.connectcontinue = LayerConnectContinue;
    sMethods.poll = LayerPoll;
    sMethods.close = LayerClose;
    sMethods.getsockname = LayerGetName;
    sMethods.getpeername = LayerGetPeerName;
    // bind, listen, accept and acceptread keep the defaults, which pass to the layer below.
    KTFileDesc* probe = KT_OpenTCPSocket(KT_AF_INET6);
    if (probe) {
      // If the base layer is the top descriptor itself, the runtime put no layer of its own over
      // the IPv6 socket, which counts as native support. If the probe cannot be opened, the flag
      // stays false.
      gNativeIPv6 = KT_GetIdentitiesLayer(probe, KT_NSPR_IO_LAYER) == probe;
      (void)KT_Close(probe);  // only asked about its layers
    }
    return true;
  }();
  (void)sDone;
}

}  // namespace

bool IsNamedPipePath(const bqACString& aHost) {
  return aHost.Length() >= 9 && memcmp(aHost.get(), "\\\\.\\pipe\\", 9) == 0;
}

KTDescIdentity SOCKSLayerIdentity() {
  InitLayer();
  return sIdentity;
}

// Puts a new connector on top of aFd's layers; nothing is sent until connect. Versions other than
// 4 and 5 are refused before anything is allocated.
bqresult bqSOCKSIOLayerAddToSocket(int32_t aFamily, const bqACString& aHost, int32_t,
                                   bqProxyInfo* aProxy, int32_t aVersion, uint32_t aFlags,
                                   uint32_t, KTFileDesc* aFd) {
  if (aVersion != 4 && aVersion != 5) return BQ_ERROR_NOT_INITIALIZED;
  if (!aProxy || !aFd) return BQ_ERROR_INVALID_ARG;
  InitLayer();
  SOCKS_LOG("Entering bqSOCKSIOLayerAddToSocket().");
  KTFileDesc* layer = KT_CreateIOLayerStub(sIdentity, &sMethods);
  if (!layer) {
    SOCKS_ERROR("KT_CreateIOLayerStub() failed.");
    return BQ_ERROR_FAILURE;
  }
  RefPtr<SocksConnector> connector = new SocksConnector(aVersion, aFamily, aProxy, aHost, aFlags);
  layer->secret = reinterpret_cast<KTFilePrivate*>(connector.get());
  connector->AddRef();  // the descriptor's reference, released by the layer's close
  if (KT_PushIOLayer(aFd, KT_GetLayersIdentity(aFd), layer) != KT_SUCCESS) {
    SOCKS_ERROR("KT_PushIOLayer() failed. rv = %x.", unsigned(-1));
    // Undoes the descriptor's reference by hand: the default close does not know about the
    // connector, and the local RefPtr drops the last reference on return.
    layer->secret = nullptr;
    connector->Release();
    (void)KT_GetDefaultIOMethods()->close(layer);  // a stub without a lower layer: only freed
    return BQ_ERROR_FAILURE;
  }
  // Over a named pipe the handshake switches the pipe's blocking mode: it is the descriptor to
  // resume on.
  if (KTFileDesc* pipe = KT_GetIdentitiesLayer(aFd, NamedPipeLayerIdentity())) {
    connector->SetResumeDescriptor(pipe);
  }
  return BQ_OK;
}

// Lets a caller that already has the proxy's addresses skip the lookup. A descriptor without the
// SOCKS layer yields a null connector and BQ_ERROR_INVALID_ARG.
bqresult SOCKSIOLayerSetProxyRecord(KTFileDesc* aFd, bqIDNSAddrRecord* aRecord) {
  KTFileDesc* layer = KT_GetIdentitiesLayer(aFd, SOCKSLayerIdentity());
  SocksConnector* connector = ConnectorOf(layer);
  if (!connector) return BQ_ERROR_INVALID_ARG;
  connector->SetResolved(aRecord);
  return BQ_OK;
}

}  // namespace halvane::net
