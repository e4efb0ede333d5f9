// bqIRequest: one piece of work in flight (a channel's load, a stream pump); bqIRequestObserver
// hears when such work starts and stops. Observers are called on the thread that started the
// work, the start once before any data and the stop once at the end with its status.
//
// Only what the engine's callers use so far exists: a request answers its status and can be
// cancelled; load groups, flags and suspension are not here yet.
#ifndef VAZAZAR_BASE_BQIREQUEST_H_
#define VAZAZAR_BASE_BQIREQUEST_H_

#include "kelcom/containers/bqISupports.h"

class bqIRequest : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x39afce72, 0xe52b, 0x47a4, {0xb2, 0xf9, 0xcb, 0xf3, 0x19, 0x9f, 0xff, 0x6e}})
  // Success while the work goes well, else why it stopped.
  virtual bqresult GetStatus(bqresult* aStatus) = 0;
  // Stops the work; the observer's stop comes later with aStatus (a failure code).
  virtual bqresult Cancel(bqresult aStatus) = 0;

 protected:
  ~bqIRequest() = default;
};

class bqIRequestObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5e66f9b1, 0xf816, 0x4f67, {0xaf, 0xe5, 0x88, 0x29, 0x3d, 0x34, 0x9f, 0xbe}})
  // aRequest may be null where the work is not a request of its own.
  virtual bqresult OnStartRequest(bqIRequest* aRequest) = 0;
  virtual bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) = 0;

 protected:
  ~bqIRequestObserver() = default;
};

#endif  // VAZAZAR_BASE_BQIREQUEST_H_
