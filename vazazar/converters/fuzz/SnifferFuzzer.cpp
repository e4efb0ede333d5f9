// Types arbitrary bytes with the unknown-type sniffer, both as a byte range and as a stream cut
// in chunks of the first byte's length; the stream must reach the listener unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqUnknownContentSniffer.h"

namespace {

// Joins all delivered chunks into one string and insists that they arrive without gaps, overlaps
// or reordering.
class CollectingListener final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override {
    // The offset must equal the number of bytes gathered so far, so each delivery starts where the
    // one before ended.
    if (aOffset != mData.size()) abort();
    std::string chunk(aCount, '\0');
    uint32_t read = 0;
    // One read has to yield the whole announced count; a short read aborts just as an error does.
    if (BQ_FAILED(aStream->Read(chunk.data(), aCount, &read)) || read != aCount) abort();
    mData += chunk;
    return BQ_OK;
  }
  std::string mData;

 private:
  ~CollectingListener() = default;
};

BQ_IMPL_ISUPPORTS(CollectingListener, bqIStreamListener, bqIRequestObserver)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  // Steps by three from 1 to 766, for example 7 for a first byte of 2, and is never 0, so the loop
  // always advances.
  const uint32_t chunk = 1 + aData[0] * 3;
  const char* body = reinterpret_cast<const char*>(aData + 1);
  const size_t length = aSize - 1;

  // A separate instance does the byte-range check, so nothing it keeps can influence the streamed
  // run further down.
  RefPtr<halvane::net::bqUnknownContentSniffer> probe = new halvane::net::bqUnknownContentSniffer();
  bqCString type;
  // The body may be empty here, and even then a type has to be named.
  if (BQ_FAILED(probe->GetMIMETypeFromContent(nullptr, aData + 1, uint32_t(length), type)) ||
      type.IsEmpty()) {
    abort();  // without a channel the text-or-binary decision always names a type
  }

  RefPtr<halvane::net::bqUnknownContentSniffer> sniffer =
      new halvane::net::bqUnknownContentSniffer();
  RefPtr<CollectingListener> listener = new CollectingListener();
  // The listener is set before the start. No channel exists in this harness, so every callback
  // gets a null request.
  if (BQ_FAILED(sniffer->AsyncConvertData("application/x-unknown-content-type", "*/*",
                                          listener.get(), nullptr)) ||
      BQ_FAILED(sniffer->OnStartRequest(nullptr))) {
    abort();
  }
  for (size_t offset = 0; offset < length; offset += chunk) {
    uint32_t count = uint32_t(length - offset < chunk ? length - offset : chunk);
    bqCOMPtr<bqIInputStream> stream;
    if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream), body + offset, count,
                                        bqAssignmentType::Depend)) ||
        BQ_FAILED(sniffer->OnDataAvailable(nullptr, stream, offset, count))) {
      abort();
    }
  }
  // The stop comes before the comparison so that bytes handed on as late as the stop are counted
  // too.
  if (BQ_FAILED(sniffer->OnStopRequest(nullptr, BQ_OK))) abort();
  // The expected string is built with an explicit length, so zero bytes inside the body are
  // compared like the others.
  if (listener->mData != std::string(body, length)) abort();
  return 0;
}
