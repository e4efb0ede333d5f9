// Feeds arbitrary bytes through the content-decoding converter. The first byte picks the coding
// (low three bits) and the chunk length (the rest); the pass-through coding must deliver the
// body unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqHTTPCompressConv.h"

namespace {

class CollectingListener final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override {
    // Output must arrive without gaps or overlaps, so each offset has to equal the number of bytes
    // collected so far.
    if (aOffset != mData.size()) abort();
    std::string chunk(aCount, '\0');
    uint32_t read = 0;
    // The converter must hand over a stream holding at least the count it announced; a short read
    // is a failure.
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

// libFuzzer calls this once before the first input, so logging is set up before a converter
// exists.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  static const char* const kCodings[] = {"gzip", "deflate", "br",       "zstd",
                                         "dcb",  "dcz",     "identity", "x-gzip"};
  // The byte 0x0E has low bits 6 and upper bits 1, giving "identity" and chunks of 8 bytes. Chunk
  // lengths run from 1 to 218, and the mask keeps the index inside the eight entries.
  const char* coding = kCodings[aData[0] & 7];
  const uint32_t chunk = 1 + (aData[0] >> 3) * 7;
  const char* body = reinterpret_cast<const char*>(aData + 1);
  const size_t length = aSize - 1;

  RefPtr<halvane::net::bqHTTPCompressConv> converter = new halvane::net::bqHTTPCompressConv();
  RefPtr<CollectingListener> listener = new CollectingListener();
  if (BQ_FAILED(converter->AsyncConvertData(coding, "uncompressed", listener.get(), nullptr))) {
    abort();
  }
  bqresult status = converter->OnStartRequest(nullptr);
  // Malformed input may make the converter fail, which ends the feeding without an abort; the
  // failing status is then passed to the stop.
  for (size_t offset = 0; offset < length && BQ_SUCCEEDED(status); offset += chunk) {
    uint32_t count = uint32_t(length - offset < chunk ? length - offset : chunk);
    bqCOMPtr<bqIInputStream> stream;
    // The stream points straight into the fuzzer's input, which outlives it, so no copy is needed.
    if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream), body + offset, count,
                                        bqAssignmentType::Depend))) {
      abort();
    }
    status = converter->OnDataAvailable(nullptr, stream, offset, count);
  }
  (void)converter->OnStopRequest(nullptr, status);  // the listener accepts every stop
  // Comparing pointers is enough because coding was taken from this same table.
  if (coding == kCodings[6] && listener->mData != std::string(body, length)) abort();
  return 0;
}
