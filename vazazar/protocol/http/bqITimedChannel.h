// The timings of a channel's request; a null time stamp means the moment has not happened.
#ifndef VAZAZAR_PROTOCOL_HTTP_BQITIMEDCHANNEL_H_
#define VAZAZAR_PROTOCOL_HTTP_BQITIMEDCHANNEL_H_

#include "kelcom/containers/bqISupports.h"
#include "platform/hlvglue/TimeStamp.h"

class bqITimedChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x13898d38, 0x2073, 0x4b22, {0xa4, 0xd4, 0xb3, 0xbb, 0x11, 0x3b, 0xd5, 0x40}})

  virtual bqresult GetAsyncOpen(halvane::TimeStamp* aTime) = 0;
  virtual bqresult GetRequestStart(halvane::TimeStamp* aTime) = 0;
  virtual bqresult GetResponseEnd(halvane::TimeStamp* aTime) = 0;

 protected:
  ~bqITimedChannel() = default;
};

#endif  // VAZAZAR_PROTOCOL_HTTP_BQITIMEDCHANNEL_H_
