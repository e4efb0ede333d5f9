// Splits arbitrary bytes as a multipart body with the boundary "b". The first byte picks the
// chunk length; every part must be started before its data and stopped once.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqMultiMixedConv.h"

namespace {

// The multipart response: a channel with nothing but its type.
class RootChannel final : public bqIChannel {
 public:
  // The class declares its destructor private, so instances can die only through their reference
  // count and must be made with new and held in a RefPtr.
  BQ_DECL_ISUPPORTS
  bqresult GetName(bqACString& aName) override {
    aName.AssignChars("root");
    return BQ_OK;
  }
  bqresult IsPending(bool* aPending) override {
    *aPending = true;
    return BQ_OK;
  }
  bqresult GetStatus(bqresult* aStatus) override {
    *aStatus = BQ_OK;
    return BQ_OK;
  }
  // Cancelling, suspending and resuming succeed without doing anything, so the feeding loop runs
  // on whatever the converter asks of this channel.
  bqresult Cancel(bqresult) override { return BQ_OK; }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aGroup) override {
    *aGroup = nullptr;
    return BQ_OK;
  }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aFlags) override {
    *aFlags = 0;
    return BQ_OK;
  }
  bqresult SetLoadFlags(uint32_t) override { return BQ_OK; }
  bqresult GetCanceledReason(bqACString& aReason) override {
    aReason.Truncate();
    return BQ_OK;
  }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  // The getters that fail leave their out parameter unwritten, so a caller has to look at the
  // result before it uses the pointer.
  bqresult GetOriginalURI(bqIURI**) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult SetOriginalURI(bqIURI*) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult GetURI(bqIURI**) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult GetOwner(bqISupports**) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult SetOwner(bqISupports*) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor**) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor*) override {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult GetContentType(bqACString& aType) override {
    // This is the one place where the harness names the boundary; a changed value here changes
    // which input bytes separate parts.
    aType.AssignChars("multipart/mixed; boundary=b");
    return BQ_OK;
  }
  bqresult SetContentType(const bqACString&) override { return BQ_OK; }
  bqresult GetContentCharset(bqACString& aCharset) override {
    aCharset.Truncate();
    return BQ_OK;
  }
  bqresult SetContentCharset(const bqACString&) override { return BQ_OK; }
  bqresult GetContentLength(int64_t* aLength) override {
    *aLength = -1;
    return BQ_OK;
  }
  bqresult SetContentLength(int64_t) override { return BQ_OK; }
  bqresult GetLoadInfo(bqILoadInfo**) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult SetLoadInfo(bqILoadInfo*) override { return BQ_ERROR_NOT_AVAILABLE; }
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult AsyncOpen(bqIStreamListener*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

 private:
  ~RootChannel() = default;
};

BQ_IMPL_ISUPPORTS(RootChannel, bqIChannel, bqIRequest)

class PartChecker final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest* aRequest) override {
    // The insert reports false when the same request pointer is already open, so a second start
    // without a stop in between aborts.
    if (!mOpen.insert(aRequest).second) abort();
    return BQ_OK;
  }
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult) override {
    // Taking the entry out lets a later part that happens to reuse the same address start again
    // without tripping the check above.
    mOpen.erase(aRequest);
    return BQ_OK;
  }
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    // Data is accepted only between the start and the stop of the request it comes with.
    if (!mOpen.count(aRequest)) abort();
    char buffer[4096];
    // Drains exactly aCount bytes through a fixed buffer: a count of 5000 takes a read of 4096 and
    // one of 904 if the stream fills both.
    while (aCount) {
      uint32_t read = 0;
      if (BQ_FAILED(
              aStream->Read(buffer, aCount < sizeof(buffer) ? aCount : sizeof(buffer), &read)) ||
          !read) {
        // An error or an empty read while bytes are still owed means that the announced count was
        // larger than the stream.
        abort();
      }
      aCount -= read;
    }
    return BQ_OK;
  }
  // Requests started and not yet stopped. The pointers are used as keys only, are never
  // dereferenced and hold no reference. The entry point reads the set after the final stop.
  std::set<bqIRequest*> mOpen;

 private:
  ~PartChecker() = default;
};

BQ_IMPL_ISUPPORTS(PartChecker, bqIStreamListener, bqIRequestObserver)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this hook once, before the first input, so logging is set up for all runs.
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Without a first byte there is no chunk length to read.
  if (aSize < 1) return 0;
  // Ranges from 1 for a zero byte to 256 for 255; the added 1 keeps the loop below from standing
  // still.
  const uint32_t chunk = 1 + aData[0];
  const char* body = reinterpret_cast<const char*>(aData + 1);
  // May be 0, in which case the loop is skipped and the start is followed directly by the stop.
  const size_t length = aSize - 1;
  RefPtr<RootChannel> root = new RootChannel();
  RefPtr<PartChecker> checker = new PartChecker();
  RefPtr<halvane::net::bqMultiMixedConv> converter = new halvane::net::bqMultiMixedConv();
  // The listener has to be handed over before the first request callback, since the converter
  // reports the parts to it.
  if (BQ_FAILED(converter->AsyncConvertData("multipart/mixed", "*/*", checker.get(), nullptr))) {
    abort();
  }
  bqresult status = converter->OnStartRequest(root.get());
  // The first failure ends the feeding, and that same status is then passed on to the stop.
  for (size_t offset = 0; offset < length && BQ_SUCCEEDED(status); offset += chunk) {
    // The last chunk takes what is left: ten bytes in chunks of four arrive as 4, 4 and 2.
    uint32_t count = uint32_t(length - offset < chunk ? length - offset : chunk);
    bqCOMPtr<bqIInputStream> stream;
    if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream), body + offset, count,
                                        bqAssignmentType::Depend))) {
      abort();
    }
    status = converter->OnDataAvailable(root.get(), stream, offset, count);
  }
  (void)converter->OnStopRequest(root.get(), status);  // the checker accepts every stop
  // Once the body was consumed without error, a part still open never got its stop. After a failed
  // feed an open part is tolerated.
  if (!checker->mOpen.empty() && BQ_SUCCEEDED(status)) abort();
  return 0;
}
