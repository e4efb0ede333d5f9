// Vectorised first-match searches over 8-, 16-, 32- and 64-bit units. Each reads exactly the
// given range (whole 16-byte blocks, then the remaining units one by one) and returns the first
// unit equal to the value, or null. The pair searches return the first unit equal to the first
// value that is followed, inside the range, by one equal to the second.
#ifndef HLVGLUE_SIMD_H_
#define HLVGLUE_SIMD_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

namespace halvane::SIMD {

HLVGLUE_API const char* memchr8(const char* aPtr, char aValue, size_t aLength);
HLVGLUE_API const char16_t* memchr16(const char16_t* aPtr, char16_t aValue, size_t aLength);
HLVGLUE_API const uint32_t* memchr32(const uint32_t* aPtr, uint32_t aValue, size_t aLength);
HLVGLUE_API const uint64_t* memchr64(const uint64_t* aPtr, uint64_t aValue, size_t aLength);
HLVGLUE_API const char* memchr2x8(const char* aPtr, char aFirst, char aSecond, size_t aLength);
HLVGLUE_API const char16_t* memchr2x16(const char16_t* aPtr, char16_t aFirst, char16_t aSecond,
                                       size_t aLength);

}  // namespace halvane::SIMD

#endif  // HLVGLUE_SIMD_H_
