// Feeds arbitrary text behind "view-source:" to the URI factory: a URI that comes back is nested
// around an inner URI whose ASCII spec is the outer spec's tail.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/fuzz/FuzzSupport.h"
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  static const bool sReady = [] {
    if (!fuzzing::StartOnce()) return false;
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.viewSource = bqViewSourceHandler::NewURI;
    SetURIFactoryHooks(hooks);
    return true;
  }();
  if (!sReady || aSize > 65536) return 0;
  bqCString spec("view-source:");
  spec.AppendChars(reinterpret_cast<const char*>(aData), aSize);
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), spec))) return 0;
  bqCOMPtr<bqINestedURI> nested;
  bqCOMPtr<bqIURI> inner;
  if (BQ_FAILED(CallQueryInterface(uri.get(), getter_AddRefs(nested))) ||
      BQ_FAILED(nested->GetInnerURI(getter_AddRefs(inner)))) {
    __builtin_trap();
  }
  bqCString outer, innerSpec;
  if (BQ_FAILED(uri->GetSpec(outer)) || BQ_FAILED(inner->GetAsciiSpec(innerSpec))) {
    __builtin_trap();
  }
  bqCString expected("view-source:");
  expected.AppendString(innerSpec);
  if (!outer.EqualsString(expected)) __builtin_trap();
  return 0;
}
