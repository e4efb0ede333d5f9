// The stream-socket transport interfaces: bqITransport (one input and one output stream over a
// connection, with status reported to a sink), bqISocketTransport (the socket's attributes,
// time-outs and keepalive), the sink that receives status, and the proxy info record a transport is
// built with. A transport is made by the socket transport service; its streams may be used from
// any thread, its status sink is called on the thread given to SetEventSink.
#ifndef VAZAZAR_BASE_BQISOCKETTRANSPORT_H_
#define VAZAZAR_BASE_BQISOCKETTRANSPORT_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqProxyInfo.h"
#include "vazazar/dns/NetAddr.h"

// Declares the contract through which callers drive a stream connection, leaving state and
// behavior to the implementing class. Bytes travel through the two streams a transport opens,
// while progress comes back separately through the sink, which receives the transport, a status
// code and byte counts. The socket interface extends the plain transport, so code that needs just
// streams, closing and status can take the base type. Its constants serve as arguments to its own
// methods or as codes for the sink.
class bqIEventTarget;
// These declarations stay outside halvane::net: inside it they would name new, unrelated types,
// and callers' global stream pointers would no longer match.
class bqIInputStream;
class bqIOutputStream;

namespace halvane::net {

// Needed ahead of its definition because the sink's callback names the transport, while the
// transport's SetEventSink names the sink.
class bqITransport;

class bqITransportEventSink : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xeda4f520, 0x67f7, 0x484b, {0xa6, 0x91, 0x8c, 0x33, 0x51, 0x3e, 0xdc, 0x40}})
  // aProgressMax is -1 when unknown.
  virtual bqresult OnTransportStatus(bqITransport* aTransport, bqresult aStatus, int64_t aProgress,
                                     int64_t aProgressMax) = 0;

 protected:
  // Protected, so outside code cannot delete a sink through this interface pointer.
  ~bqITransportEventSink() = default;
};

class bqITransport : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xcbb0baeb, 0x5fcb, 0x408b, {0xa2, 0xbe, 0x9f, 0x8f, 0xc9, 0x8d, 0x0a, 0xf1}})
  static constexpr uint32_t OPEN_BLOCKING = 1;
  // A separate bit from OPEN_BLOCKING, so both can be passed together as 3.
  static constexpr uint32_t OPEN_UNBUFFERED = 2;

  virtual bqresult OpenInputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                                   bqIInputStream** aResult) = 0;
  virtual bqresult OpenOutputStream(uint32_t aFlags, uint32_t aSegmentSize, uint32_t aSegmentCount,
                                    bqIOutputStream** aResult) = 0;
  virtual bqresult Close(bqresult aReason) = 0;
  // With aTarget the sink is called there; without one on the socket thread. Null clears.
  virtual bqresult SetEventSink(bqITransportEventSink* aSink, bqIEventTarget* aTarget) = 0;

 protected:
  ~bqITransport() = default;
};

class bqISocketTransport : public bqITransport {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x79221831, 0x85e2, 0x43a8, {0x8b, 0x5b, 0x6a, 0x4a, 0x1c, 0x2d, 0x7c, 0x1e}})

  static constexpr uint32_t TIMEOUT_CONNECT = 0;
  static constexpr uint32_t TIMEOUT_READ_WRITE = 1;

  static constexpr bqresult STATUS_RESOLVING = bqresult(0x4B0003);
  // The values do not rise with the phases: resolved is 0x4B000B, yet connecting is 0x4B0007 and
  // connected 0x4B0004. Compare codes for equality, not by size.
  static constexpr bqresult STATUS_RESOLVED = bqresult(0x4B000B);
  static constexpr bqresult STATUS_CONNECTING_TO = bqresult(0x4B0007);
  static constexpr bqresult STATUS_CONNECTED_TO = bqresult(0x4B0004);
  static constexpr bqresult STATUS_SENDING_TO = bqresult(0x4B0005);
  static constexpr bqresult STATUS_RECEIVING_FROM = bqresult(0x4B0006);
  static constexpr bqresult STATUS_WAITING_FOR = bqresult(0x4B000A);
  static constexpr bqresult STATUS_TLS_HANDSHAKE_STARTING = bqresult(0x4B000C);
  static constexpr bqresult STATUS_TLS_HANDSHAKE_ENDED = bqresult(0x4B000D);

  // These bits are not interchangeable with the bqISocketProvider flags of the same names.
  // NO_PERMANENT_STORAGE is 0x8 here but 0x4 there, where 0x8 means BE_CONSERVATIVE, so translate
  // flag by flag instead of passing the word on.
  static constexpr uint32_t BYPASS_CACHE = 0x1;
  static constexpr uint32_t ANONYMOUS_CONNECT = 0x2;
  static constexpr uint32_t DISABLE_IPV6 = 0x4;
  static constexpr uint32_t NO_PERMANENT_STORAGE = 0x8;
  static constexpr uint32_t DISABLE_IPV4 = 0x10;
  static constexpr uint32_t DISABLE_RFC1918 = 0x20;
  static constexpr uint32_t BE_CONSERVATIVE = 0x40;
  static constexpr uint32_t DISABLE_TRR = 0x80;
  static constexpr uint32_t REFRESH_CACHE = 0x100;
  static constexpr uint32_t RETRY_WITH_DIFFERENT_IP_FAMILY = 0x200;
  static constexpr uint32_t DONT_TRY_ECH = 0x400;
  // A two-bit field in bits 11 and 12, not a single flag. A field value of 2 is stored as 2 << 11
  // = 0x1000; a plain nonzero test cannot tell 1, 2 and 3 apart.
  static constexpr uint32_t TRR_MODE_FLAGS = 0x1800;
  static constexpr uint32_t USE_IP_HINT_ADDRESS = 0x2000;
  static constexpr uint32_t ANONYMOUS_CONNECT_ALLOW_CLIENT_CERT = 0x4000;
  static constexpr uint32_t IS_RETRY = 0x8000;
  static constexpr uint32_t IS_SPECULATIVE_CONNECTION = 0x10000;

  virtual bqresult GetHost(bqACString& aHost) = 0;
  virtual bqresult GetPort(int32_t* aPort) = 0;
  virtual bqresult GetPeerAddr(NetAddr* aAddr) = 0;
  virtual bqresult GetSelfAddr(NetAddr* aAddr) = 0;
  virtual bqresult Bind(const NetAddr* aAddr) = 0;
  virtual bqresult IsAlive(bool* aAlive) = 0;
  virtual bqresult GetTimeout(uint32_t aType, uint32_t* aSeconds) = 0;
  // aType selects which limit is meant, TIMEOUT_CONNECT or TIMEOUT_READ_WRITE.
  virtual bqresult SetTimeout(uint32_t aType, uint32_t aSeconds) = 0;
  // The signed 16-bit aSeconds holds at most 32767; a larger value such as 40000 would narrow to
  // -25536.
  virtual bqresult SetLinger(bool aPolarity, int16_t aSeconds) = 0;
  virtual bqresult SetReuseAddrPort(bool aReuse) = 0;
  virtual bqresult GetConnectionFlags(uint32_t* aFlags) = 0;
  // Takes a whole word, with no mask. To add BE_CONSERVATIVE to 0x2, read the flags first and pass
  // 0x42; 0x40 alone would omit ANONYMOUS_CONNECT.
  virtual bqresult SetConnectionFlags(uint32_t aFlags) = 0;
  virtual bqresult GetQoSBits(uint8_t* aBits) = 0;
  virtual bqresult SetQoSBits(uint8_t aBits) = 0;
  virtual bqresult GetRecvBufferSize(uint32_t* aSize) = 0;
  virtual bqresult SetRecvBufferSize(uint32_t aSize) = 0;
  virtual bqresult GetSendBufferSize(uint32_t* aSize) = 0;
  virtual bqresult SetSendBufferSize(uint32_t aSize) = 0;
  virtual bqresult GetKeepaliveEnabled(bool* aEnabled) = 0;
  virtual bqresult SetKeepaliveEnabled(bool aEnabled) = 0;
  virtual bqresult SetKeepaliveVals(int32_t aIdleTime, int32_t aRetryInterval) = 0;
  virtual bqresult GetResetIPFamilyPreference(bool* aReset) = 0;
  // Two results are in play: the return value tells whether the query worked, *aStatus the
  // transport's own condition.
  virtual bqresult GetStatus(bqresult* aStatus) = 0;

 protected:
  ~bqISocketTransport() = default;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQISOCKETTRANSPORT_H_
