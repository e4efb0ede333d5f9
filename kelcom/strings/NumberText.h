// Number parsing over a character buffer of either width, behind the string classes' Parse*
// members. *aResult is BQ_OK or BQ_ERROR_ILLEGAL_VALUE.
#ifndef KELCOM_STRINGS_NUMBERTEXT_H_
#define KELCOM_STRINGS_NUMBERTEXT_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"

namespace halvane::strings {

// An integer of type R (int32_t, uint32_t, int64_t, uint64_t) in radix 10 or 16 from the first
// aLength characters of aData: the number starts at the first digit or A-F/a-f, a '-' before it
// makes it negative (unsigned kinds refuse it), other characters before it are skipped, "x" after
// leading zeros is skipped, the first other character ends it; out of range is an error.
template <typename R, typename T>
R ParseIntegerText(const T* aData, uint32_t aLength, bqresult* aResult, uint32_t aRadix);

// A float or double (R) from the first aLength characters of aData after leading ASCII blanks;
// aAllowTrailingJunk accepts characters after the number. A result that is not finite is an
// error.
template <typename T, typename R>
R ParseFloatingText(const T* aData, uint32_t aLength, bqresult* aResult, bool aAllowTrailingJunk);

}  // namespace halvane::strings

#endif  // KELCOM_STRINGS_NUMBERTEXT_H_
