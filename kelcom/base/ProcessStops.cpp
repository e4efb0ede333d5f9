/*
 * Routes the engine's stops to the glue layer: a reason goes to detail::StopWithReason, a failed
 * allocation's size to the allocator's out-of-memory handler, and a bare line number to
 * detail::TerminateWithLine. The trap table turns a sandbox code into the text that the trap stop
 * formats into its reason. The assertion report only writes, so its caller has to stop the process
 * itself.
 */
#include "kelcom/base/ProcessStops.h"

#include <stdio.h>
#include <string.h>

#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/StackWalk.h"

namespace halvane {

namespace {

// Indexed by the value of SandboxTrapCode, so the order must follow that enum: entry 3 is
// DivideByZero.
const char* const kSandboxTrapTexts[] = {
    "no trap",
    "out of bounds memory access",
    "integer overflow",
    "integer divide by zero",
    "invalid conversion to integer",
    "unreachable executed",
    "indirect call signature mismatch",
    "uncaught exception",
    "unaligned memory access",
    "call stack exhausted",
};

}  // namespace

void CrashWithReason(const char* aReason) {
  detail::StopWithReason(aReason ? aReason : "HLV_CRASH()", __LINE__);
}

void AbortOnOutOfMemory(size_t aRequestedSize) { hlvalloc_handle_oom(aRequestedSize); }

void TerminateAfterCrash(uint32_t aLine) { detail::TerminateWithLine(aLine); }

void AbortAfterDebugBreak(const char* aMessage) {
  detail::StopWithReason(aMessage ? aMessage : "HLV_CRASH()", __LINE__);
}

const char* SandboxTrapText(uint32_t aCode) {
  // The code is unsigned, so one comparison bounds it: 9 is the last index, 10 gets the fallback
  // text.
  if (aCode < sizeof(kSandboxTrapTexts) / sizeof(kSandboxTrapTexts[0])) {
    return kSandboxTrapTexts[aCode];
  }
  return "invalid trap code";
}

void SandboxTrapStop(uint32_t aCode) {
  detail::StopWithReason(HLV_CrashPrintf("wasm2c crash: %s", SandboxTrapText(aCode)), __LINE__);
}

// Stays out of line so that the return address taken below lies in the caller; inlined, it would
// belong to the caller's own caller.
__attribute__((noinline)) void ReportAssertionFailure(const char* aAssertion, const char* aFile,
                                                      int aLine) {
  const char* file = aFile ? aFile : "";
  // Build paths such as "..\..\..\dom\media\X.cpp" are shown from the first directory on.
  file += strspn(file, "./\\");
  fprintf(stderr, "[%d] Assertion failure: %s, at %s:%d\n",
          int(baseprofiler::profiler_current_process_id()), aAssertion ? aAssertion : "", file,
          aLine);
  HlvWalkTheStack(stderr, __builtin_return_address(0));
  fflush(stderr);
}

}  // namespace halvane
