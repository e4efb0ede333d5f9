// bqITimedChannel: the time stamps of the phases of one load, in microseconds of the interval
// clock; 0 means the phase did not happen. HTTP channels implement it; load groups read it to
// measure the page they load.
#ifndef VAZAZAR_BASE_BQITIMEDCHANNEL_H_
#define VAZAZAR_BASE_BQITIMEDCHANNEL_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqITimedChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xca63784d, 0x959c, 0x4c3a, {0x9a, 0x59, 0x23, 0x4a, 0x2a, 0x52, 0x0d, 0xe0}})
  virtual bqresult GetChannelCreation(int64_t* aTime) = 0;
  virtual bqresult GetAsyncOpen(int64_t* aTime) = 0;
  virtual bqresult GetCacheReadStart(int64_t* aTime) = 0;
  virtual bqresult GetCacheReadEnd(int64_t* aTime) = 0;
  virtual bqresult GetDomainLookupStart(int64_t* aTime) = 0;
  virtual bqresult GetDomainLookupEnd(int64_t* aTime) = 0;
  virtual bqresult GetConnectStart(int64_t* aTime) = 0;
  virtual bqresult GetSecureConnectionStart(int64_t* aTime) = 0;
  virtual bqresult GetConnectEnd(int64_t* aTime) = 0;
  virtual bqresult GetRequestStart(int64_t* aTime) = 0;
  virtual bqresult GetResponseStart(int64_t* aTime) = 0;
  virtual bqresult GetResponseEnd(int64_t* aTime) = 0;

 protected:
  ~bqITimedChannel() = default;
};

#endif  // VAZAZAR_BASE_BQITIMEDCHANNEL_H_
