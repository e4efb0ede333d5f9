/*
 * Keeps one table of function pointers behind an atomic pointer that refers either to the constant
 * defaults or to a single mutable copy. Installing fills that copy, taking the default for null
 * members, and then publishes it. The forwarding functions load the pointer afresh on each call,
 * so a change of table takes effect from the next call. The defaults refuse background and
 * buffering work, and let a stream serialise itself if it can or else go as a pipe.
 */
#include "kelcom/streams/StreamServices.h"

#include <atomic>

#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStreamsDeserialize.h"

namespace halvane {
namespace {

bqresult RefuseBackgroundTask(RefPtr<bqIRunnable>&& aTask, uint32_t) {
  // Nulls the caller's own pointer through the reference, so the refused task is released before
  // the error comes back.
  aTask = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult NoStreamTransportService(bqIEventTarget** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult NoBufferedInputStream(bqIInputStream** aResult, bqIInputStream* aStream, uint32_t) {
  *aResult = nullptr;
  // The reference was handed over with the call, so it has to be dropped on failure too, or the
  // stream would leak.
  aStream->Release();
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void DefaultMeasureStreamParams(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                                uint32_t* aPipes, uint32_t* aTransferables) {
  *aSizeUsed = *aPipes = *aTransferables = 0;
  RefPtr<bqISerializableInputStream> serializable;
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(serializable)))) {
    serializable->MeasureSerialization(aMaxSize, aSizeUsed, aPipes, aTransferables);
    // The reported size never exceeds the budget: 5000 bytes measured against a limit of 4096 are
    // reported as 4096.
    if (*aSizeUsed > aMaxSize) {
      *aSizeUsed = aMaxSize;
    }
    return;
  }
  *aPipes = 1;
}

void DefaultWriteStreamParamsAsPipe(bqIInputStream*, InputStreamParams&) {}

void DefaultWriteStreamParams(bqIInputStream* aStream, InputStreamParams& aParams,
                              uint32_t aMaxSize, uint32_t* aSizeUsed) {
  *aSizeUsed = 0;
  RefPtr<bqISerializableInputStream> serializable;
  if (BQ_SUCCEEDED(CallQueryInterface(aStream, getter_AddRefs(serializable)))) {
    serializable->Serialize(aParams, aMaxSize, aSizeUsed);
    return;
  }
  // Goes through the current table rather than straight to the default, so an installer that
  // replaces only the pipe function is also used from here. The size used stays 0.
  GetStreamServices().writeStreamParamsAsPipe(aStream, aParams);
}

const StreamServices kDefaults = {
    RefuseBackgroundTask,           NoStreamTransportService,      NoStreamTransportService,
    NoBufferedInputStream,          DefaultMeasureStreamParams,    DefaultWriteStreamParams,
    DefaultWriteStreamParamsAsPipe, DeserializeStreamOfThisFamily,
};

// Starts at the defaults, so a call made before any installation finds a complete table.
std::atomic<const StreamServices*> sServices{&kDefaults};
// The one mutable table, rewritten in place by each installation; references obtained from
// GetStreamServices while it is published refer to this same object.
StreamServices sInstalled;

template <class Fn>
Fn Pick(Fn aInstalled, Fn aDefault) {
  return aInstalled ? aInstalled : aDefault;
}

}  // namespace

const StreamServices& DefaultStreamServices() { return kDefaults; }

const StreamServices& GetStreamServices() { return *sServices.load(std::memory_order_acquire); }

void SetStreamServices(const StreamServices& aServices) {
  // Installed once at start-up (or by a test) before streams run on other threads.
  sServices.store(&kDefaults, std::memory_order_release);
  sInstalled.dispatchBackgroundTask =
      Pick(aServices.dispatchBackgroundTask, kDefaults.dispatchBackgroundTask);
  sInstalled.getStreamTransportService =
      Pick(aServices.getStreamTransportService, kDefaults.getStreamTransportService);
  sInstalled.getCurrentSerialEventTarget =
      Pick(aServices.getCurrentSerialEventTarget, kDefaults.getCurrentSerialEventTarget);
  sInstalled.newBufferedInputStream =
      Pick(aServices.newBufferedInputStream, kDefaults.newBufferedInputStream);
  sInstalled.measureStreamParams =
      Pick(aServices.measureStreamParams, kDefaults.measureStreamParams);
  sInstalled.writeStreamParams = Pick(aServices.writeStreamParams, kDefaults.writeStreamParams);
  sInstalled.writeStreamParamsAsPipe =
      Pick(aServices.writeStreamParamsAsPipe, kDefaults.writeStreamParamsAsPipe);
  sInstalled.streamFromParams = Pick(aServices.streamFromParams, kDefaults.streamFromParams);
  // The release store pairs with the acquire load in GetStreamServices: a thread that sees this
  // pointer also sees the members written above.
  sServices.store(&sInstalled, std::memory_order_release);
}

// Only the pointer moves back; sInstalled keeps its members until the next installation overwrites
// them.
void ResetStreamServices() { sServices.store(&kDefaults, std::memory_order_release); }

bqresult DispatchBackgroundTask(RefPtr<bqIRunnable>&& aTask, uint32_t aFlags) {
  return GetStreamServices().dispatchBackgroundTask(std::move(aTask), aFlags);
}

void MeasureStreamParams(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                         uint32_t* aPipes, uint32_t* aTransferables) {
  GetStreamServices().measureStreamParams(aStream, aMaxSize, aSizeUsed, aPipes, aTransferables);
}

void WriteStreamParams(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                       uint32_t* aSizeUsed) {
  GetStreamServices().writeStreamParams(aStream, aParams, aMaxSize, aSizeUsed);
}

void WriteStreamParamsAsPipe(bqIInputStream* aStream, InputStreamParams& aParams) {
  GetStreamServices().writeStreamParamsAsPipe(aStream, aParams);
}

RefPtr<bqIInputStream> StreamFromParams(const InputStreamParams& aParams) {
  RefPtr<bqIInputStream> stream;
  // The error code is dropped here, so callers see just null for a failure.
  if (BQ_FAILED(GetStreamServices().streamFromParams(aParams, getter_AddRefs(stream)))) {
    return nullptr;
  }
  return stream;
}

}  // namespace halvane
