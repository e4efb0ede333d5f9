// The internal face of an HTTP channel that the networking code itself uses: flow-control and
// connection choices made before the channel opens, and the protocol version it answered with.
#ifndef VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNELINTERNAL_H_
#define VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNELINTERNAL_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqHttpConnectionInfo;

class bqIHttpChannelInternal : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc8c6139d, 0x97ff, 0x4503, {0xad, 0xf3, 0x92, 0xdc, 0x7c, 0x9d, 0x66, 0x8c}})

  // The HTTP/2 or HTTP/3 stream's initial receive window, in bytes.
  virtual bqresult SetInitialRwin(uint32_t aRwin) = 0;
  // Marks the channel as one of the TRR service's own: it is never itself resolved over TRR.
  virtual bqresult SetIsTRRServiceChannel(bool aValue) = 0;
  // Opens the channel on a connection made for aInfo (one reference is added).
  virtual bqresult SetConnectionInfo(bqHttpConnectionInfo* aInfo) = 0;
  // The major HTTP version of the response (1, 2 or 3).
  virtual bqresult GetResponseVersion(uint32_t* aMajor) = 0;

 protected:
  ~bqIHttpChannelInternal() = default;
};

#endif  // VAZAZAR_PROTOCOL_HTTP_BQIHTTPCHANNELINTERNAL_H_
