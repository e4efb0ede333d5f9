// Shared pieces of the stream wrappers of this family (not part of the public interface).
#ifndef KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_
#define KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::detail {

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

// The wrapped stream's optional interfaces that a wrapper passes on, each null unless the
// stream implements it on the same object (see SameObjectInterface).
struct InnerStreamInterfaces {
  bqICloneableInputStream* mCloneable = nullptr;
  bqISerializableInputStream* mSerializable = nullptr;
  bqISeekableStream* mSeekable = nullptr;
  bqITellableStream* mTellable = nullptr;
  bqIAsyncInputStream* mAsync = nullptr;
  bqIInputStreamLength* mLength = nullptr;
  bqIAsyncInputStreamLength* mAsyncLength = nullptr;

  void Set(bqIInputStream* aInner) {
    mCloneable = SameObjectInterface<bqICloneableInputStream>(aInner);
    mSerializable = SameObjectInterface<bqISerializableInputStream>(aInner);
    mSeekable = SameObjectInterface<bqISeekableStream>(aInner);
    mTellable = SameObjectInterface<bqITellableStream>(aInner);
    mAsync = SameObjectInterface<bqIAsyncInputStream>(aInner);
    mLength = SameObjectInterface<bqIInputStreamLength>(aInner);
    mAsyncLength = SameObjectInterface<bqIAsyncInputStreamLength>(aInner);
  }
};

// The answers that a wrapper of an input stream (Self: an asynchronous input stream that also
// implements the cloneable, serializable, seekable and callback faces) shares with its inner
// stream: bqIInputStream and bqISupports always, the rest only where the inner stream has them
// (or, with aAny, while there is no inner stream yet). Null for other interfaces.
template <class Self>
void* FindWrapperInterface(Self* aSelf, const bqIID& aIID, const InnerStreamInterfaces& aInner,
                           bool aAny) {
  if (aIID.Equals(BQ_GET_IID(bqIInputStream)) || aIID.Equals(BQ_GET_IID(bqISupports))) {
    return static_cast<bqIAsyncInputStream*>(aSelf);
  }
  if (aIID.Equals(BQ_GET_IID(bqICloneableInputStream)) && (aAny || aInner.mCloneable)) {
    return static_cast<bqICloneableInputStream*>(aSelf);
  }
  if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream)) && (aAny || aInner.mSerializable)) {
    return static_cast<bqISerializableInputStream*>(aSelf);
  }
  if ((aIID.Equals(BQ_GET_IID(bqISeekableStream)) && (aAny || aInner.mSeekable)) ||
      (aIID.Equals(BQ_GET_IID(bqITellableStream)) && (aAny || aInner.mTellable))) {
    return static_cast<bqISeekableStream*>(aSelf);
  }
  if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStream)) && (aAny || aInner.mAsync)) {
    return static_cast<bqIAsyncInputStream*>(aSelf);
  }
  if (aIID.Equals(BQ_GET_IID(bqIInputStreamCallback)) && (aAny || aInner.mAsync)) {
    return static_cast<bqIInputStreamCallback*>(aSelf);
  }
  return nullptr;
}

// The end of a QueryInterface whose answers depend on the wrapped stream: stores aFound (null
// for an interface not answered) and takes a reference for the caller.
template <class Self>
bqresult HandOutInterface(Self* aSelf, void* aFound, void** aResult) {
  *aResult = aFound;
  if (!aFound) {
    return BQ_NOINTERFACE;
  }
  aSelf->AddRef();
  return BQ_OK;
}

}  // namespace halvane::detail

#endif  // KELCOM_STREAMS_STREAMWRAPPERSUPPORT_H_
