// Shared pieces of the stream wrappers of this family (not part of the public interface).
#ifndef KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_
#define KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::detail {

class StreamMutexAutoLock {
 public:
  explicit StreamMutexAutoLock(MutexImpl& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  ~StreamMutexAutoLock() { mMutex.unlock(); }
  StreamMutexAutoLock(const StreamMutexAutoLock&) = delete;
  StreamMutexAutoLock& operator=(const StreamMutexAutoLock&) = delete;

 private:
  MutexImpl& mMutex;
};

// The inner stream's interface T when the inner stream implements it on the same object
// (same bqISupports identity); null for tear-offs, aggregates and missing interfaces. The
// pointer carries no reference of its own: the wrapper's reference to aInner keeps it alive.
template <class T>
T* SameObjectInterface(bqISupports* aInner) {
  if (!aInner) {
    return nullptr;
  }
  RefPtr<T> iface;
  if (BQ_FAILED(CallQueryInterface(aInner, getter_AddRefs(iface)))) {
    return nullptr;
  }
  RefPtr<bqISupports> innerIdentity;
  RefPtr<bqISupports> ifaceIdentity;
  (void)CallQueryInterface(aInner, getter_AddRefs(innerIdentity));
  (void)CallQueryInterface(static_cast<bqISupports*>(iface.get()), getter_AddRefs(ifaceIdentity));
  return innerIdentity == ifaceIdentity ? iface.get() : nullptr;
}

}  // namespace halvane::detail

#endif  // KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_
