// Holds one reference to an object that may only be used and released on the thread that made
// the holder (script callbacks): background work carries the holder around and hands it back;
// only the owning thread takes the object out. Dropping a full holder elsewhere stops the
// process with "drop() called on wrong thread!".
#ifndef KELCOM_COMPANION_THREADBOUNDCALLBACK_H_
#define KELCOM_COMPANION_THREADBOUNDCALLBACK_H_

#include <atomic>
#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::companion {

template <class T>
class ThreadBoundCallback {
 public:
  // Takes a reference to aObject on the calling thread, which becomes the owner.
  explicit ThreadBoundCallback(T* aObject) : mOwner(KT_GetCurrentThread()), mObject(aObject) {
    if (aObject) aObject->AddRef();
  }
  ThreadBoundCallback(const ThreadBoundCallback&) = delete;
  ThreadBoundCallback& operator=(const ThreadBoundCallback&) = delete;
  ~ThreadBoundCallback() {
    T* object = mObject.exchange(nullptr, std::memory_order_acq_rel);
    if (!object) return;
    if (KT_GetCurrentThread() != mOwner) HLV_CRASH("drop() called on wrong thread!");
    object->Release();
  }

  // The object, moved out; null when it was taken before or when called off the owning thread.
  RefPtr<T> Take() {
    if (KT_GetCurrentThread() != mOwner) return nullptr;
    return RefPtr<T>::dont_AddRef(mObject.exchange(nullptr, std::memory_order_acq_rel));
  }
  bool OnOwningThread() const { return KT_GetCurrentThread() == mOwner; }

 private:
  KTThread* const mOwner;
  std::atomic<T*> mObject;
};

}  // namespace halvane::companion

#endif  // KELCOM_COMPANION_THREADBOUNDCALLBACK_H_
