// Process stops. A broken invariant, an impossible call or an allocation that must not fail
// records its reason in gHlvCrashReason and stops the process; the crash handler reports the
// reason. Without a crash handler the reason is also written as one line to standard error.
//
//   HLV_RELEASE_ASSERT(aIndex < aLength);
//   HLV_RELEASE_ASSERT(aLength <= kMax, "string is too large");
//   HLV_CRASH("bad type");
//   HLV_CRASH_UNSAFE_PRINTF("bad state %d", state);
//
// HLV_ASSERT and HLV_DIAGNOSTIC_ASSERT check only in debug builds.
#ifndef HLVGLUE_ASSERTIONS_H_
#define HLVGLUE_ASSERTIONS_H_

#include <stdint.h>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {
// Reason text of the stop in progress; never freed.
extern HLVGLUE_API const char* volatile gHlvCrashReason;
// Requested size of the failed infallible allocation; 0 until one failed.
extern HLVGLUE_API volatile uint64_t gOOMAllocationSize;
// Formats a reason text into storage that lives until the process ends.
HLVGLUE_API const char* HLV_CrashPrintf(const char* aFormat, ...)
    __attribute__((format(printf, 1, 2)));
}

namespace halvane::detail {
// The stop protocol: records the reason, reports it, traps, and if a debugger continues past
// the trap ends the process with exit code 3 after naming the source line.
[[noreturn]] HLVGLUE_API void StopWithReason(const char* aReason, int aLine);
[[noreturn]] HLVGLUE_API void InvalidArrayIndex_CRASH(uint64_t aIndex, uint64_t aLength);
// The tail of a stop that a debugger continued: names aLine on standard error, exit code 3.
[[noreturn]] HLVGLUE_API void TerminateWithLine(uint32_t aLine);
}  // namespace halvane::detail

#define HLV_STOP_(reason) ::halvane::detail::StopWithReason((reason), __LINE__)

#define HLV_CRASH_0_() HLV_STOP_("HLV_CRASH()")
#define HLV_CRASH_1_(text) HLV_STOP_("HLV_CRASH(" text ")")
#define HLV_PICK_3_(a, b, c, ...) c
#define HLV_CRASH(...) \
  HLV_PICK_3_(__VA_OPT__(, ) __VA_ARGS__, HLV_CRASH_1_, HLV_CRASH_0_)(__VA_ARGS__)

#define HLV_CRASH_UNSAFE_PRINTF(format, ...) \
  HLV_STOP_(HLV_CrashPrintf("HLV_CRASH(" format ")" __VA_OPT__(, ) __VA_ARGS__))

#define HLV_RELEASE_ASSERT_1_(cond)               \
  do {                                            \
    if (__builtin_expect(!(cond), 0)) {           \
      HLV_STOP_("HLV_RELEASE_ASSERT(" #cond ")"); \
    }                                             \
  } while (0)
#define HLV_RELEASE_ASSERT_2_(cond, explanation)                    \
  do {                                                              \
    if (__builtin_expect(!(cond), 0)) {                             \
      HLV_STOP_("HLV_RELEASE_ASSERT(" #cond ") (" explanation ")"); \
    }                                                               \
  } while (0)
#define HLV_RELEASE_ASSERT(...) \
  HLV_PICK_3_(__VA_ARGS__, HLV_RELEASE_ASSERT_2_, HLV_RELEASE_ASSERT_1_)(__VA_ARGS__)

#define HLV_RELEASE_ASSERT_UNREACHABLE(explanation) \
  HLV_STOP_("HLV_RELEASE_ASSERT(false) (" explanation ")")

#ifdef NDEBUG
#define HLV_ASSERT(...) \
  do {                  \
  } while (0)
#else
#define HLV_ASSERT(...) HLV_RELEASE_ASSERT(__VA_ARGS__)
#endif
#define HLV_DIAGNOSTIC_ASSERT(...) HLV_ASSERT(__VA_ARGS__)
#define HLV_ASSERT_UNREACHABLE(explanation) HLV_ASSERT(false, explanation)

#endif  // HLVGLUE_ASSERTIONS_H_
