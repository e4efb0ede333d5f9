// A simple URI or a default URI (by build target) made from arbitrary text, changed by every
// setter with a second text; each result must read back as a URI of the same class.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/bqDefaultURI.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (!halvane::net::fuzzing::StartOnce() || aSize > 8192) {
    return 0;
  }
  const char* data = reinterpret_cast<const char*>(aData);
  // The first NUL byte splits the spec from the text given to the setters. For the five bytes
  // "a:b", NUL, "c" the spec length is 3 and the value length 5 - 3 - 1 = 1. Without a NUL the
  // value is empty and points at the end of the input.
  const char* split = static_cast<const char*>(memchr(data, '\0', aSize));
  const size_t specLength = split ? size_t(split - data) : aSize;
  const bqDependentCString spec(data, uint32_t(specLength));
  const bqDependentCString value(split ? split + 1 : data + aSize,
                                 uint32_t(split ? aSize - specLength - 1 : 0));
  bqCOMPtr<bqIURIMutator> mutator;
#ifdef VORNIX_FUZZ_DEFAULT_URI
  (void)halvane::net::CreateDefaultURIMutator(bqIURIMutator::kIID,
                                              reinterpret_cast<void**>(getter_AddRefs(mutator)));
#else
  (void)halvane::net::CreateSimpleURIMutator(bqIURIMutator::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(mutator)));
#endif
  bqCOMPtr<bqIURI> uri;
  // Text that is no URI of this class ends the run here, so the setters below start from a URI
  // that parsed.
  if (!mutator || BQ_FAILED(mutator->SetSpec(spec)) ||
      BQ_FAILED(mutator->Finalize(getter_AddRefs(uri))) || !uri) {
    return 0;
  }
  using Setter = bqresult (bqIURISetters::*)(const bqACString&, bqIURIMutator**);
  const Setter setters[] = {&bqIURISetters::SetScheme,       &bqIURISetters::SetUserPass,
                            &bqIURISetters::SetUsername,     &bqIURISetters::SetPassword,
                            &bqIURISetters::SetHostPort,     &bqIURISetters::SetHost,
                            &bqIURISetters::SetPathQueryRef, &bqIURISetters::SetRef,
                            &bqIURISetters::SetFilePath,     &bqIURISetters::SetQuery};
  // Every setter gets a fresh mutator from the same unchanged URI, so one setter's result does not
  // feed the next.
  for (Setter setter : setters) {
    bqCOMPtr<bqIURIMutator> change;
    if (BQ_FAILED(uri->Mutate(getter_AddRefs(change)))) {
      halvane::CrashWithReason("a URI refused to be copied");
    }
    (void)(change.get()->*setter)(value, nullptr);  // refusals are fine
    bqCOMPtr<bqIURI> changed;
    // The value may make the URI impossible to build, which is as fine as a refusal by the setter
    // itself.
    if (BQ_FAILED(change->Finalize(getter_AddRefs(changed))) || !changed) {
      continue;
    }
    bqCString text;
    (void)changed->GetSpec(text);  // never fails
    // The mutator comes from the first URI so that the text is parsed by the same class. Its old
    // content does not matter, since SetSpec replaces it. Only acceptance is checked, not that the
    // second parse gives an equal URI.
    bqCOMPtr<bqIURIMutator> again;
    (void)uri->Mutate(getter_AddRefs(again));
    if (BQ_FAILED(again->SetSpec(text))) {
      halvane::CrashWithReason("a changed URI's spec does not parse again");
    }
  }
  return 0;
}
