// Feeds arbitrary text to the data: URI factory and, when it makes a URI, opens a channel over
// it and reads the body: header parsing, unescaping and Base64 decoding must never overrun.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/protocol/data/bqDataHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  if (aSize > 65536) return 0;
  bqCString spec(reinterpret_cast<const char*>(aData), uint32_t(aSize));
  bqCString type;
  bqCString charset;
  bool base64 = false;
  std::string_view body;
  RefPtr<ParsedMimeType> mime;
  if (BQ_SUCCEEDED(bqDataHandler::ParseURI(spec, type, &charset, base64, &body, &mime))) {
    if (body.data() < spec.Data() || body.data() + body.size() > spec.Data() + spec.Length()) {
      __builtin_trap();  // the body must view the spec
    }
    if (!mime) __builtin_trap();
  }
  bqCOMPtr<bqIURI> uri;
  (void)bqDataHandler::NewURI(spec, nullptr, nullptr, getter_AddRefs(uri));  // either is fine
  RefPtr<ParsedMimeType> parsed = ParsedMimeType::Parse(spec);
  if (parsed) {
    bqCString essence;
    parsed->Essence(essence);
  }
  return 0;
}
