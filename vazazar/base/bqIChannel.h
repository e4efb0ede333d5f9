// bqIChannel: a request that loads one resource. Open loads it synchronously and hands back a
// blocking stream of its data; AsyncOpen delivers the data to a listener on the calling thread.
// A channel is opened once, either way.
//
// Only the opening faces exist so far; URIs, principals, content types and load flags come with
// the networking layer's channels.
#ifndef VAZAZAR_BASE_BQICHANNEL_H_
#define VAZAZAR_BASE_BQICHANNEL_H_

#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/base/bqIStreamListener.h"

class bqIChannel : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6028e46b, 0xb89b, 0x479e, {0xb5, 0x08, 0xda, 0x03, 0xb4, 0x4c, 0x10, 0x89}})
  virtual bqresult Open(bqIInputStream** aStream) = 0;
  // Success means the listener will get its start and its stop; a failure means it gets neither.
  virtual bqresult AsyncOpen(bqIStreamListener* aListener) = 0;

 protected:
  ~bqIChannel() = default;
};

#endif  // VAZAZAR_BASE_BQICHANNEL_H_
