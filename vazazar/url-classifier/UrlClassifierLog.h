// The log modules of URL classification, both at debug level, and the 128-character cut of the
// URI specs written into them.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERLOG_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERLOG_H_

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

inline halvane::LazyLogModuleHandle gUrlClassifierLog{"bqChannelClassifier"};
inline halvane::LazyLogModuleHandle gUrlClassifierLeakLog{"bqChannelClassifierLeak"};

inline constexpr uint32_t kMaxLoggedSpecLength = 128;

// The URI's spec cut to kMaxLoggedSpecLength, "[bqIURI::GetSpec failed]" when there is none.
inline bqCString SpecForLog(bqIURI* aURI) {
  bqCString spec;
  if (!aURI || BQ_FAILED(aURI->GetSpec(spec))) {
    spec.AssignLiteral("[bqIURI::GetSpec failed]");
  } else if (spec.Length() > kMaxLoggedSpecLength) {
    spec.Truncate(kMaxLoggedSpecLength);
  }
  return spec;
}

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERLOG_H_
