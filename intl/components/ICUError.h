// The error of the internationalisation components over ICU, and the conversion of ICU's status
// codes into it. A sizing call that reports a buffer overflow is not an error: the caller grows
// its buffer to the reported length and calls once more.
#ifndef INTL_COMPONENTS_ICUERROR_H_
#define INTL_COMPONENTS_ICUERROR_H_

#include <stdint.h>

#include <unicode/utypes.h>

namespace halvane::intl {

enum class ICUError : uint8_t {
  OutOfMemory = 0,
  InternalError = 1,
};

// Every failure other than an allocation failure is an internal error.
inline ICUError ToICUError(UErrorCode aStatus) {
  return aStatus == U_MEMORY_ALLOCATION_ERROR ? ICUError::OutOfMemory : ICUError::InternalError;
}

// Success, or the ICUError of a failed operation.
class ICUResult {
 public:
  ICUResult() = default;
  ICUResult(ICUError aError) : mOk(false), mError(aError) {}  // NOLINT: implicit by design
  static ICUResult Ok() { return ICUResult(); }
  bool isOk() const { return mOk; }
  bool isErr() const { return !mOk; }
  ICUError unwrapErr() const { return mError; }

 private:
  bool mOk = true;
  ICUError mError = ICUError::InternalError;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_ICUERROR_H_
