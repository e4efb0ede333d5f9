/*
 * Fills the exported flags from CPUID in a constructor that runs as the library is loaded. Each
 * flag starts false and stays so when its CPUID leaf is missing, so a reader that comes before
 * detection sees no features. The AVX flags also depend on the register state the system has
 * enabled.
 */
#include "platform/hlvglue/CpuFeatures.h"

#include <cpuid.h>
#include <stdint.h>

extern "C" {
HLVGLUE_API bool mmx_enabled = false;
HLVGLUE_API bool sse_enabled = false;
HLVGLUE_API bool sse2_enabled = false;
HLVGLUE_API bool sse3_enabled = false;
HLVGLUE_API bool ssse3_enabled = false;
HLVGLUE_API bool sse4a_enabled = false;
HLVGLUE_API bool sse4_1_enabled = false;
HLVGLUE_API bool sse4_2_enabled = false;
HLVGLUE_API bool avx_enabled = false;
HLVGLUE_API bool avx2_enabled = false;
HLVGLUE_API bool aes_enabled = false;
}

namespace {

// xgetbv faults unless the OSXSAVE bit is set, so test that bit before calling.
uint64_t ReadXCR0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

__attribute__((constructor)) void DetectCpuFeatures() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    return;
  }
  mmx_enabled = edx & bit_MMX;
  sse_enabled = edx & bit_SSE;
  sse2_enabled = edx & bit_SSE2;
  sse3_enabled = ecx & bit_SSE3;
  ssse3_enabled = ecx & bit_SSSE3;
  sse4_1_enabled = ecx & bit_SSE4_1;
  sse4_2_enabled = ecx & bit_SSE4_2;
  aes_enabled = ecx & bit_AES;
  // XCR0 bits 1 and 2: the SSE and AVX register states are saved on context switches.
  bool osSavesAvx = (ecx & bit_OSXSAVE) && (ReadXCR0() & 0x6) == 0x6;
  avx_enabled = osSavesAvx && (ecx & bit_AVX);
  unsigned eax7, ebx7, ecx7, edx7;
  // AVX2 uses the same wide registers as AVX, so it is looked up only once AVX is known to be
  // usable.
  if (avx_enabled && __get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7)) {
    avx2_enabled = ebx7 & bit_AVX2;
  }
  unsigned eaxE, ebxE, ecxE, edxE;
  // __get_cpuid checks the highest extended leaf itself and returns 0 when this one is absent.
  if (__get_cpuid(0x80000001, &eaxE, &ebxE, &ecxE, &edxE)) {
    sse4a_enabled = ecxE & bit_SSE4a;
  }
}

}  // namespace
