// Moving the delivery of a request's data to another thread. A request that can do so answers
// bqIThreadRetargetableRequest; every listener in its chain must answer
// bqIThreadRetargetableStreamListener and agree in CheckListenerChain.
#ifndef VAZAZAR_BASE_BQITHREADRETARGETABLE_H_
#define VAZAZAR_BASE_BQITHREADRETARGETABLE_H_

#include "kelcom/threads/bqIEventTarget.h"
#include "vazazar/base/bqIStreamListener.h"

class bqIThreadRetargetableRequest : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x27b84c48, 0x5a73, 0x4ba4, {0xa8, 0xa4, 0x8b, 0x5e, 0x64, 0x9a, 0x14, 0x5e}})
  // Data after the running callback arrive on aNewTarget.
  virtual bqresult RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) = 0;
  virtual bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) = 0;

 protected:
  ~bqIThreadRetargetableRequest() = default;
};

class bqIThreadRetargetableStreamListener : public bqIStreamListener {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xfb2304b8, 0xf82f, 0x4433, {0xaf, 0x68, 0xd8, 0x74, 0xa2, 0xeb, 0xbd, 0xc1}})
  // Success when this listener and every one it forwards to may receive data off the main
  // thread.
  virtual bqresult CheckListenerChain() = 0;
  // Called on the delivery thread after the last data, before the stop moves to the main thread.
  virtual bqresult OnDataFinished(bqresult aStatus) = 0;

 protected:
  ~bqIThreadRetargetableStreamListener() = default;
};

#endif  // VAZAZAR_BASE_BQITHREADRETARGETABLE_H_
