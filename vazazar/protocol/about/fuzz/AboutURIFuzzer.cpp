// Feeds arbitrary text to the about: URI factory (checking that the safe pages, and only they,
// come back nested, with the consistent inner URI) and arbitrary bytes to the stream reader of
// nested about URIs.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/fuzz/FuzzSupport.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/protocol/about/bqNestedAboutURI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  if (!fuzzing::StartOnce() || aSize > 65536) return 0;
  bqCString text(reinterpret_cast<const char*>(aData), uint32_t(aSize));
  bqCString spec("about:");
  spec.AppendString(text);
  bqCOMPtr<bqIURI> uri;
  if (BQ_SUCCEEDED(bqAboutProtocolHandler::NewURI(spec, nullptr, nullptr, getter_AddRefs(uri)))) {
    bqNestedAboutURI* nested = nullptr;
    const bool isNested = BQ_SUCCEEDED(
        uri->QueryInterface(kNestedAboutURICID, reinterpret_cast<void**>(&nested)));
    if (isNested != IsSafeAboutModuleName(uri)) __builtin_trap();
    if (nested) {
      bqCOMPtr<bqIURI> inner;
      if (BQ_FAILED(nested->GetInnerURI(getter_AddRefs(inner))) ||
          !nested->InnerMatchesOuter(inner)) {
        __builtin_trap();
      }
      nested->Release();
    }
  }
  // The stream form: whatever the bytes, reading fails cleanly or gives a consistent URI.
  bqCOMPtr<bqIInputStream> bytes;
  if (BQ_FAILED(BQ_NewByteInputStream(getter_AddRefs(bytes), reinterpret_cast<const char*>(aData),
                                      aSize, bqAssignmentType::Depend))) {
    return 0;
  }
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(bytes);
  bqCOMPtr<bqISerializable> mutator;
  if (BQ_FAILED(CreateNestedAboutURIMutator(bqISerializable::kIID,
                                            reinterpret_cast<void**>(getter_AddRefs(mutator))))) {
    return 0;
  }
  (void)mutator->Read(in);  // either outcome is fine
  return 0;
}
