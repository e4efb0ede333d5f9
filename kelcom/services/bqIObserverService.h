// bqIObserverService: the process-wide publish/subscribe hub. Code registers a bqIObserver for a
// topic; NotifyObservers calls every registered observer, newest registration first. Main thread
// only.
//
//   if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverService()) {
//     obs->NotifyObservers(nullptr, "profile-do-change", nullptr);
//   }
#ifndef KELCOM_SERVICES_BQIOBSERVERSERVICE_H_
#define KELCOM_SERVICES_BQIOBSERVERSERVICE_H_

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/services/bqIObserver.h"

class bqIObserverService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd07f5192, 0xe3d1, 0x11d2, {0x8a, 0xcd, 0x00, 0x10, 0x5a, 0x1b, 0x88, 0x60}})

  // With aOwnsWeak the service holds the observer's weak reference (the observer must support
  // bqISupportsWeakReference); otherwise it holds the observer strongly. Adding twice registers
  // twice.
  virtual bqresult AddObserver(bqIObserver* aObserver, const char* aTopic, bool aOwnsWeak) = 0;
  // Removes the first registration of aObserver for aTopic (strong ones before weak ones).
  // BQ_ERROR_FAILURE for an unknown topic, BQ_ERROR_INVALID_ARG for an unregistered observer.
  virtual bqresult RemoveObserver(bqIObserver* aObserver, const char* aTopic) = 0;
  // Calls Observe on every live observer of aTopic, newest first; results are ignored.
  virtual bqresult NotifyObservers(bqISupports* aSubject, const char* aTopic,
                                   const char16_t* aData) = 0;
  // True once the topic has had an observer, even if none is left.
  virtual bool HasObserversForTopic(const char* aTopic) = 0;
  // A snapshot of the live observers of aTopic, newest first.
  virtual bqresult EnumerateObservers(const char* aTopic, bqISimpleEnumerator** aResult) = 0;
  // Clears the gray mark of every strongly held observer's script wrapper.
  virtual bqresult UnmarkObserverScriptWrappers() = 0;
};

// The service's contract ID.
#define BQ_OBSERVERSERVICE_CONTRACTID "@halvane/observer-service;1"

namespace halvane::services {

// The process's observer service, created on first use; null once it has been shut down or when
// called before anything may use it. The returned pointer holds a reference.
bqCOMPtr<bqIObserverService> GetObserverServiceInstance();
inline bqCOMPtr<bqIObserverService> GetObserverService() { return GetObserverServiceInstance(); }

}  // namespace halvane::services

#endif  // KELCOM_SERVICES_BQIOBSERVERSERVICE_H_
