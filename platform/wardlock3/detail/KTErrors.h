// Inside the library: how system failures become runtime errors in the per-thread slot.
#ifndef WARDLOCK3_DETAIL_KTERRORS_H_
#define WARDLOCK3_DETAIL_KTERRORS_H_

#include "platform/wardlock3/kerntime.h"

namespace wardlock::detail {

// The runtime error that stands for an errno value.
KTErrorCode ErrorFromErrno(int aErrno);
// Records the runtime error for aErrno (and aErrno itself as the OS error).
void SetErrorFromErrno(int aErrno);

}  // namespace wardlock::detail

#endif  // WARDLOCK3_DETAIL_KTERRORS_H_
