// kernel32 exception filters over POSIX signals. Setting a top-level filter installs handlers for
// SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP (the process stop traps) that run on an
// alternate signal stack, describe the fault as an exception record with the thread's register
// context and call the filter on the faulting thread, as Windows does for an unhandled exception.
// Threads made by CreateThread, and the thread that sets the filter, get their own signal stack.
#ifndef PLATFORM_WIN_KERNEL32_EXCEPTIONS_H_
#define PLATFORM_WIN_KERNEL32_EXCEPTIONS_H_

#include "platform/win/wintypes.h"

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_FLT_DENORMAL_OPERAND 0xC000008Du
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INEXACT_RESULT 0xC000008Fu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_STACK_CHECK 0xC0000092u
#define EXCEPTION_FLT_UNDERFLOW 0xC0000093u
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_INT_OVERFLOW 0xC0000095u
#define STATUS_FLOAT_MULTIPLE_FAULTS 0xC00002B4u
#define STATUS_FLOAT_MULTIPLE_TRAPS 0xC00002B5u
#define EXCEPTION_BREAKPOINT 0x80000003u
// An abort() of the C runtime.
#define STATUS_FATAL_APP_EXIT 0x40000015u
#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOOPENFILEERRORBOX 0x8000u

#define CONTEXT_AMD64 0x00100000u
#define CONTEXT_CONTROL (CONTEXT_AMD64 | 0x1u)
#define CONTEXT_INTEGER (CONTEXT_AMD64 | 0x2u)
#define CONTEXT_SEGMENTS (CONTEXT_AMD64 | 0x4u)
#define CONTEXT_FLOATING_POINT (CONTEXT_AMD64 | 0x8u)
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT)

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
typedef EXCEPTION_RECORD* PEXCEPTION_RECORD;

// The x64 register context in its Windows layout (1232 bytes, 16-byte aligned); the vector and
// debug-control parts are left zero here.
struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  BYTE FltSave[512];
  BYTE VectorRegister[26 * 16];
  DWORD64 VectorControl;
  DWORD64 DebugControl;
  DWORD64 LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232, "CONTEXT has its Windows x64 size");
typedef CONTEXT* PCONTEXT;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
typedef EXCEPTION_POINTERS* PEXCEPTION_POINTERS;
typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* aExceptionInfo);

extern "C" {

// Installs aFilter as the process's top-level filter and returns the previous one. The first
// non-null filter installs the signal handlers; with a null filter the signals take their default
// action again. A filter's EXCEPTION_CONTINUE_EXECUTION resumes the thread; EXCEPTION_EXECUTE_
// HANDLER and EXCEPTION_CONTINUE_SEARCH end the process by the signal's default action (Windows
// would show its error report for the latter).
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER aFilter);
// Stores the error mode and returns the previous one; there are no error dialogs to suppress.
UINT SetErrorMode(UINT aMode);
// The mode SetErrorMode stored.
UINT GetErrorMode();
// Captures the calling thread's registers into aContext (the flags say what was filled).
void RtlCaptureContext(PCONTEXT aContext);

}  // extern "C"

namespace winpal {
using TopLevelFilterSetter = LPTOP_LEVEL_EXCEPTION_FILTER (*)(LPTOP_LEVEL_EXCEPTION_FILTER);
// Stands in for intercepting the SetUnhandledExceptionFilter export: while aHook is set (null
// removes it) every call of SetUnhandledExceptionFilter goes to it; *aOriginal receives the
// unhooked function.
void HookSetUnhandledExceptionFilter(TopLevelFilterSetter aHook, TopLevelFilterSetter* aOriginal);
// Gives the calling thread its own alternate signal stack once crash handlers are in place.
void EnsureCrashSignalStack();
}  // namespace winpal

#endif  // PLATFORM_WIN_KERNEL32_EXCEPTIONS_H_
