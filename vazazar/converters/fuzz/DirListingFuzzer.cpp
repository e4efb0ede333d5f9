// Parses arbitrary bytes as an "application/http-index-format" listing, cut in chunks of the
// first byte's length; every entry's numbers must keep to their ranges.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqDirIndexParser.h"

namespace {

class CheckingListener final : public bqIDirIndexListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnIndexAvailable(bqIRequest*, bqIDirIndex* aIndex) override {
    uint32_t type = 0;
    // The check relies on TYPE_SYMLINK being the highest type value; an entry type added above it
    // would abort here.
    if (BQ_FAILED(aIndex->GetType(&type)) || type > bqIDirIndex::TYPE_SYMLINK) abort();
    return BQ_OK;
  }

 private:
  ~CheckingListener() = default;
};

BQ_IMPL_ISUPPORTS(CheckingListener, bqIDirIndexListener)

}  // namespace

// Runs once before the first input, so logging is ready before a parser is made.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  // Adding one keeps the length between 1 and 256, so the loop always advances. A first byte of 4
  // cuts a 12-byte body into 5, 5 and 2, which puts line breaks and fields across chunk borders.
  const uint32_t chunk = 1 + aData[0];
  const char* text = reinterpret_cast<const char*>(aData + 1);
  const size_t length = aSize - 1;
  RefPtr<halvane::net::bqDirIndexParser> parser = new halvane::net::bqDirIndexParser();
  RefPtr<CheckingListener> listener = new CheckingListener();
  if (BQ_FAILED(parser->SetListener(listener))) abort();
  for (size_t offset = 0; offset < length; offset += chunk) {
    uint32_t count = uint32_t(length - offset < chunk ? length - offset : chunk);
    bqCOMPtr<bqIInputStream> stream;
    // The parser must accept arbitrary bytes, so an error from it aborts just as a failed stream
    // creation does. The stream borrows the input, which stays valid for the whole call.
    if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(stream), text + offset, count,
                                        bqAssignmentType::Depend)) ||
        BQ_FAILED(parser->OnDataAvailable(nullptr, stream, offset, count))) {
      abort();
    }
  }
  // An input of one byte has no body and comes straight here, so the stop must also succeed on an
  // empty listing.
  if (BQ_FAILED(parser->OnStopRequest(nullptr, BQ_OK))) abort();
  return 0;
}
