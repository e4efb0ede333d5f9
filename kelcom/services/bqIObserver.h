// bqIObserver: the receiving end of the observer service. Observe runs on the main thread,
// synchronously inside the NotifyObservers call that announced the topic.
#ifndef KELCOM_SERVICES_BQIOBSERVER_H_
#define KELCOM_SERVICES_BQIOBSERVER_H_

#include "kelcom/containers/bqISupports.h"

class bqIObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xdb242e01, 0xe4d9, 0x11d2, {0x9d, 0xde, 0x00, 0x00, 0x64, 0x65, 0x73, 0x74}})
  // aSubject and aData may be null; the topic is the one the observer was registered for.
  virtual bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) = 0;
};

#endif  // KELCOM_SERVICES_BQIOBSERVER_H_
