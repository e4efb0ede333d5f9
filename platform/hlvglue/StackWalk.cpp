/*
 * Walks the calling thread's stack and turns code addresses into text. Both walkers take the same
 * path: CollectFrames fills a local array with return addresses, trimmed to begin in the walker's
 * caller, and the walker numbers them from 1. HlvStackWalk hands them to a callback, while
 * HlvWalkTheStack prints them through PrintFrame, which feeds the result of HlvDescribeCodeAddress
 * into HlvFormatCodeAddress. No state is shared between calls.
 */
#include "platform/hlvglue/StackWalk.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

namespace {

// backtrace stores at most this many addresses, so a deeper stack loses its outermost frames.
constexpr int kMaxWalkFrames = 256;

// Truncates to aSize - 1 characters and always terminates. aSize must be at least 1.
void CopyText(char* aOut, size_t aSize, const char* aText) {
  if (!aText) {
    aOut[0] = '\0';
    return;
  }
  size_t n = strlen(aText);
  if (n >= aSize) {
    n = aSize - 1;
  }
  memcpy(aOut, aText, n);
  aOut[n] = '\0';
}

// Collects the frames from aCallerPC (the return address into the entry point's caller) on.
// Frames below it belong to this library and to whatever wraps backtrace (sanitizers do);
// when aCallerPC is not found, only this function's and the entry point's frames are dropped.
__attribute__((noinline)) int CollectFrames(void** aFrames, const void* aCallerPC) {
  int count = backtrace(aFrames, kMaxWalkFrames);
  int first = 2;
  for (int i = 0; i < count; ++i) {
    if (aFrames[i] == aCallerPC) {
      first = i;
      break;
    }
  }
  if (count <= first) {
    return 0;
  }
  // Source and target overlap, so memcpy would not do. With 10 frames and the caller at index 3,
  // seven remain.
  memmove(aFrames, aFrames + first, sizeof(void*) * size_t(count - first));
  return count - first;
}

void PrintFrame(FILE* aStream, uint32_t aFrameNumber, void* aPC) {
  HlvCodeAddressDetails details;
  HlvDescribeCodeAddress(aPC, &details);
  char line[1024];
  HlvFormatCodeAddress(line, sizeof(line), aFrameNumber, aPC, details.function, details.library,
                       details.loffset, details.filename, uint32_t(details.lineno));
  fprintf(aStream, "%s\n", line);
}

}  // namespace

extern "C" {

HLVGLUE_API __attribute__((noinline)) void HlvStackWalk(HlvWalkStackCallback aCallback,
                                                        uint32_t aSkipFrames, uint32_t aMaxFrames,
                                                        void* aClosure) {
  if (!aCallback) {
    return;
  }
  void* frames[kMaxWalkFrames];
  // The return address has to be read here, in the entry point itself. Being noinline keeps it the
  // address in the real caller.
  int count = CollectFrames(frames, __builtin_return_address(0));
  uint32_t number = 0;
  for (int i = int(aSkipFrames); i < count; ++i) {
    // Tested before counting, so a limit of 3 delivers exactly the numbers 1 to 3.
    if (aMaxFrames && number == aMaxFrames) {
      break;
    }
    ++number;
    aCallback(number, frames[i], nullptr, aClosure);
  }
}

HLVGLUE_API __attribute__((noinline)) void HlvWalkTheStack(FILE* aStream, const void* aFirstFramePC,
                                                           uint32_t aMaxFrames) {
  if (!aStream) {
    return;
  }
  void* frames[kMaxWalkFrames];
  int count = CollectFrames(frames, __builtin_return_address(0));
  int first = 0;
  if (aFirstFramePC) {
    for (int i = 0; i < count; ++i) {
      if (frames[i] == aFirstFramePC) {
        first = i;
        break;
      }
    }
  }
  uint32_t number = 0;
  for (int i = first; i < count; ++i) {
    if (aMaxFrames && number == aMaxFrames) {
      break;
    }
    ++number;
    PrintFrame(aStream, number, frames[i]);
  }
  fflush(aStream);
}

HLVGLUE_API bool HlvDescribeCodeAddress(void* aPC, HlvCodeAddressDetails* aDetails) {
  if (!aDetails) {
    return false;
  }
  // Clearing first gives the later failure returns empty details, and leaves filename and lineno
  // empty on success too.
  memset(aDetails, 0, sizeof(*aDetails));
  Dl_info info;
  if (!aPC || !dladdr(aPC, &info) || !info.dli_fname) {
    return false;
  }
  const char* slash = strrchr(info.dli_fname, '/');
  CopyText(aDetails->library, sizeof(aDetails->library), slash ? slash + 1 : info.dli_fname);
  aDetails->loffset = static_cast<char*>(aPC) - static_cast<char*>(info.dli_fbase);
  if (info.dli_sname) {
    int status = 0;
    // Fails with a non-zero status for names that are not mangled, such as plain C functions, and
    // the raw name is then used. The result is malloc'd, so it is freed below; free accepts null.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    CopyText(aDetails->function, sizeof(aDetails->function),
             status == 0 && demangled ? demangled : info.dli_sname);
    free(demangled);
    aDetails->foffset = static_cast<char*>(aPC) - static_cast<char*>(info.dli_saddr);
  }
  return true;
}

HLVGLUE_API int HlvFormatCodeAddress(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber,
                                     const void* aPC, const char* aFunction, const char* aLibrary,
                                     ptrdiff_t aLOffset, const char* aFileName, uint32_t aLineNo) {
  // Without a usable buffer the text goes into this single byte, so the full length is still
  // computed.
  char empty = '\0';
  if (!aBuffer || aBufferSize == 0) {
    aBuffer = &empty;
    aBufferSize = 1;
  }
  const char* function = aFunction && aFunction[0] ? aFunction : "???";
  int n;
  if (aLibrary && aLibrary[0]) {
    n = snprintf(aBuffer, aBufferSize, "#%02u: %s in %s+0x%tx", aFrameNumber, function, aLibrary,
                 aLOffset);
  } else {
    n = snprintf(aBuffer, aBufferSize, "#%02u: %s at %p", aFrameNumber, function, aPC);
  }
  if (n >= 0 && aFileName && aFileName[0]) {
    // snprintf returns the untruncated length, which may lie past the buffer. With 16 bytes and n
    // = 20, used is 15 and the second call has room for the terminator alone, yet its length still
    // counts.
    size_t used = size_t(n) < aBufferSize ? size_t(n) : aBufferSize - 1;
    int more = snprintf(aBuffer + used, aBufferSize - used, " (%s:%u)", aFileName, aLineNo);
    n = more < 0 ? more : n + more;
  }
  return n;
}

}  // extern "C"
