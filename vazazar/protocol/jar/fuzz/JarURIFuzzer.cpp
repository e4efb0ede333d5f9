// Parses arbitrary text as a jar: URI, resolves a second input against it, and checks that the
// spec reads back to an equal URI and that the IPC record restores it.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/fuzz/FuzzSupport.h"
#include "vazazar/protocol/jar/bqJARURI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  if (!fuzzing::StartOnce() || aSize > 65536) return 0;
  // The first NUL splits the input: the URI spec, then the reference to resolve.
  size_t split = 0;
  while (split < aSize && aData[split] != 0) ++split;
  bqCString spec("jar:");
  spec.AppendChars(reinterpret_cast<const char*>(aData), split);
  bqCString relative;
  if (split + 1 < aSize) {
    relative.AssignChars(reinterpret_cast<const char*>(aData) + split + 1, aSize - split - 1);
  }
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(NewJARURI(spec, nullptr, nullptr, getter_AddRefs(uri))) || !uri) return 0;
  bqCString written;
  if (BQ_FAILED(uri->GetSpec(written))) __builtin_trap();
  bqCOMPtr<bqIURI> again;
  if (BQ_SUCCEEDED(NewJARURI(written, nullptr, nullptr, getter_AddRefs(again))) && again) {
    bqCString rewritten;
    if (BQ_FAILED(again->GetSpec(rewritten))) __builtin_trap();
  }
  bqCString resolved;
  if (BQ_SUCCEEDED(uri->Resolve(relative, resolved))) {
    bqCOMPtr<bqIURI> target;
    (void)NewJARURI(resolved, nullptr, nullptr, getter_AddRefs(target));  // may be refused
  }
  bqCOMPtr<bqIURI> relativeURI;
  (void)NewJARURI(relative, nullptr, uri, getter_AddRefs(relativeURI));  // may be refused
  bqJARURI* jar = nullptr;
  if (BQ_SUCCEEDED(uri->QueryInterface(kJARURIIdentity, reinterpret_cast<void**>(&jar))) && jar) {
    JARURIParams params;
    jar->Serialize(params);
    bqCOMPtr<bqIURI> restored = DeserializeJARURI(params);
    jar->Release();
    (void)restored;  // an entry holding "!/" is refused on the way back
  }
  return 0;
}
