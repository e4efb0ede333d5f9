// The engine's out-of-line process stops and the assertion report. Every stop records its
// reason for the crash report and ends the process; none returns.
#ifndef KELCOM_BASE_PROCESSSTOPS_H_
#define KELCOM_BASE_PROCESSSTOPS_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "platform/hlvglue/Assertions.h"

// Stops that carry the text of a result test. HLV_RELEASE_ASSERT expands its condition before it
// stringifies it, so the stop's text follows from these definitions and from the text of the
// argument:
//
//   HLV_RELEASE_ASSERT_SUCCEEDED(rv);
//     stops with "HLV_RELEASE_ASSERT(((bool)(__builtin_expect(!!(!BQ_FAILED_impl(rv)), 1))))"
//   HLV_RELEASE_ASSERT_SUCCEEDED(rv, "no thread");
//     adds " (no thread)"
inline bool BQ_FAILED_impl(bqresult aRv) { return BQ_FAILED(aRv); }
#define BQ_LIKELY_(x) ((bool)(__builtin_expect(!!(x), 1)))
#define HLV_RELEASE_ASSERT_SUCCEEDED(rv, ...) \
  HLV_RELEASE_ASSERT(BQ_LIKELY_(!BQ_FAILED_impl(rv)) __VA_OPT__(, ) __VA_ARGS__)

namespace halvane {

// An intrusive list element about to be linked is in no list yet; one that is stops the process
// with "HLV_RELEASE_ASSERT(!listElem->isInList())".
template <class T>
inline void ReleaseAssertNotInList(const T* listElem) {
  HLV_RELEASE_ASSERT(!listElem->isInList());
}

// A pointer that must not be null, returned as it is; null stops the process with
// "HLV_RELEASE_ASSERT(aBasePtr)".
template <class T>
inline T* ReleaseAssertNonNull(T* aBasePtr) {
  HLV_RELEASE_ASSERT(aBasePtr);
  return aBasePtr;
}

// Stops with aReason (a static text or one from HLV_CrashPrintf); null stops with
// "HLV_CRASH()".
[[noreturn]] void CrashWithReason(const char* aReason);

// The end of every infallible allocation: records the requested size, then stops with
// "HLV_CRASH(OOM)". SIZE_MAX records "size unknown".
[[noreturn]] void AbortOnOutOfMemory(size_t aRequestedSize);

// Names the source line in the report and ends the process with exit code 3.
[[noreturn]] void TerminateAfterCrash(uint32_t aLine);

// The end of an abort-severity debug break: stops with the composed message as the reason.
[[noreturn]] void AbortAfterDebugBreak(const char* aMessage);

// Trap codes of the sandboxed library module.
enum class SandboxTrapCode : uint32_t {
  None = 0,
  OutOfBounds = 1,
  IntegerOverflow = 2,
  DivideByZero = 3,
  InvalidConversion = 4,
  Unreachable = 5,
  CallIndirect = 6,
  UncaughtException = 7,
  Unaligned = 8,
  StackExhausted = 9,
};

// The module runtime's text for a trap code; "invalid trap code" for one outside the table.
const char* SandboxTrapText(uint32_t aCode);

// Stops with "wasm2c crash: <text of aCode>".
[[noreturn]] void SandboxTrapStop(uint32_t aCode);

// Writes "[pid] Assertion failure: <aAssertion>, at <aFile>:<aLine>" and the caller's stack to
// standard error, and returns: the caller stops next. aFile is shown from its first directory
// name on (a leading run of '.', '/' and '\' is skipped).
void ReportAssertionFailure(const char* aAssertion, const char* aFile, int aLine);

}  // namespace halvane

#endif  // KELCOM_BASE_PROCESSSTOPS_H_
