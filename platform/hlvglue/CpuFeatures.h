// What the processor offers, read once when the library is loaded.
#ifndef HLVGLUE_CPUFEATURES_H_
#define HLVGLUE_CPUFEATURES_H_

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {
extern HLVGLUE_API bool mmx_enabled;
extern HLVGLUE_API bool sse_enabled;
extern HLVGLUE_API bool sse2_enabled;
extern HLVGLUE_API bool sse3_enabled;
extern HLVGLUE_API bool ssse3_enabled;
extern HLVGLUE_API bool sse4a_enabled;
extern HLVGLUE_API bool sse4_1_enabled;
extern HLVGLUE_API bool sse4_2_enabled;
// AVX flags are set only when the operating system saves the vector registers too.
extern HLVGLUE_API bool avx_enabled;
extern HLVGLUE_API bool avx2_enabled;
extern HLVGLUE_API bool aes_enabled;
}

#endif  // HLVGLUE_CPUFEATURES_H_
