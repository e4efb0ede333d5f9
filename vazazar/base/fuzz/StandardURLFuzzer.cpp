// SetSpec for the three URL types, Resolve against a second input, then the IPC record and back:
// the copy must equal the URL (a record of a valid URL is never refused).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/URLPreferences.h"
#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!halvane::net::fuzzing::StartOnce() || aSize > 8192) {
    return 0;
  }
  // The record itself must carry the URL; parsing its spec again (as the parent process does
  // by default) may canonicalise further and is not what is checked here.
  halvane::net::prefs::SetReparseDeserializedURI(false);
  // The first NUL byte splits the URL text from the relative reference.
  const char* data = reinterpret_cast<const char*>(aData);
  const char* split = static_cast<const char*>(memchr(data, '\0', aSize));
  const size_t specLength = split ? size_t(split - data) : aSize;
  const bqDependentCString spec(data, uint32_t(specLength));
  const bqDependentCString relative(split ? split + 1 : data + aSize,
                                    uint32_t(split ? aSize - specLength - 1 : 0));
  for (uint32_t type = 1; type <= 3; ++type) {
    RefPtr<bqStandardURL> url = new bqStandardURL(type == 3);
    if (BQ_FAILED(url->InitStandardURL(type, type == 1 ? -1 : 80, spec, nullptr, nullptr))) {
      continue;
    }
    bqCString resolved;
    if (BQ_SUCCEEDED(url->Resolve(relative, resolved))) {
      RefPtr<bqStandardURL> other = new bqStandardURL(false);
      (void)other->InitStandardURL(type, 80, resolved, nullptr, nullptr);  // may be refused
    }
    StandardURLParams params;
    url->SerializeToParams(params);
    RefPtr<bqStandardURL> copy = new bqStandardURL(false);
    if (!copy->InitFromParams(params)) {
      fprintf(stderr, "type %u: '%s' was refused\n", type, params.mSpec.get());
      halvane::CrashWithReason("a serialised URL was refused");
    }
    bool equal = false;
    if (BQ_FAILED(url->Equals(static_cast<bqIFileURL*>(copy.get()), &equal)) || !equal) {
      bqCString first, second;
      (void)url->GetSpec(first);    // for the report
      (void)copy->GetSpec(second);  // for the report
      fprintf(stderr, "type %u: '%s' came back as '%s'\n", type, first.get(), second.get());
      halvane::CrashWithReason("a serialised URL came back different");
    }
  }
  return 0;
}
