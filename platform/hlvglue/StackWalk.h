// Walking the calling thread's stack and describing code addresses, for assertion reports,
// late-write checks and reference-count logs. Frames come from the C library's backtrace;
// names from the dynamic symbol tables, so functions a library does not export show only as
// library and offset.
#ifndef HLVGLUE_STACKWALK_H_
#define HLVGLUE_STACKWALK_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {

// Called once per frame, innermost first; aFrameNumber counts from 1. aSP is not known here
// and is null.
typedef void (*HlvWalkStackCallback)(uint32_t aFrameNumber, void* aPC, void* aSP, void* aClosure);

// Calls aCallback for the return addresses of the calling thread's stack, leaving out
// aSkipFrames frames above the caller's own and stopping after aMaxFrames (0: all).
HLVGLUE_API void HlvStackWalk(HlvWalkStackCallback aCallback, uint32_t aSkipFrames,
                              uint32_t aMaxFrames, void* aClosure);

// Writes one line per frame to aStream, starting at the frame whose return address is
// aFirstFramePC (the caller's frame when null or not found) and stopping after aMaxFrames
// (0: all).
HLVGLUE_API void HlvWalkTheStack(FILE* aStream, const void* aFirstFramePC = nullptr,
                                 uint32_t aMaxFrames = 0);

struct HlvCodeAddressDetails {
  char library[256];     // file name of the loaded object, without directories
  ptrdiff_t loffset;     // offset of the address in that object
  char filename[256];    // source file; empty, no debug information is read
  unsigned long lineno;  // source line; 0 when unknown
  char function[256];    // function name, demangled; empty when unknown
  ptrdiff_t foffset;     // offset of the address in the function
};

// Fills aDetails for aPC; false (and empty details) when no loaded object holds it.
HLVGLUE_API bool HlvDescribeCodeAddress(void* aPC, HlvCodeAddressDetails* aDetails);

// Formats one frame line like "#03: Foo::Bar() in libvornix.so+0x1a2b0 (Foo.cpp:12)" into
// aBuffer (always zero-terminated); returns the full length, as snprintf does.
HLVGLUE_API int HlvFormatCodeAddress(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber,
                                     const void* aPC, const char* aFunction, const char* aLibrary,
                                     ptrdiff_t aLOffset, const char* aFileName, uint32_t aLineNo);

}  // extern "C"

#endif  // HLVGLUE_STACKWALK_H_
