// Top-level exception filters over POSIX signals (see kernel32_exceptions.h).
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "platform/win/kernel32_exceptions.h"

namespace {

// Runs a Windows top-level exception filter when the process gets a crash signal. Setting a filter
// installs one handler for these signals and gives the calling thread an alternate stack; setting
// null puts the default actions back. The handler builds an exception record and context from the
// host's registers and calls the filter, then either resumes the thread with what the filter
// changed or lets the default action follow. sFilterThread admits one thread to the filter at a
// time.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalStackSize = 64 * 1024;

// Atomics and not a mutex, because the signal handler reads this state: a lock held by the
// interrupted thread would never be released.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> sFilter{nullptr};
std::atomic<winpal::TopLevelFilterSetter> sSetterHook{nullptr};
std::atomic<bool> sHandlersInstalled{false};
std::atomic<UINT> sErrorMode{0};
// The thread running the filter.
std::atomic<pid_t> sFilterThread{0};

pid_t CurrentTid() { return pid_t(syscall(SYS_gettid)); }

DWORD CodeOf(int aSignal, const siginfo_t* aInfo) {
  switch (aSignal) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGTRAP:
      return EXCEPTION_BREAKPOINT;
    case SIGABRT:
      return STATUS_FATAL_APP_EXIT;
    case SIGFPE:
      switch (aInfo->si_code) {
        case FPE_INTDIV:
          return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
          return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
          return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
          return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND:
          return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES:
          return EXCEPTION_FLT_INEXACT_RESULT;
        // Also covers a SIGFPE sent by raise() or kill(), whose si_code names no arithmetic fault.
        default:
          return EXCEPTION_FLT_INVALID_OPERATION;
      }
  }
  return EXCEPTION_ACCESS_VIOLATION;
}

void ContextFromHost(const ucontext_t* aHost, CONTEXT* aContext) {
  const greg_t* r = aHost->uc_mcontext.gregs;
  aContext->ContextFlags = CONTEXT_FULL;
  aContext->Rax = DWORD64(r[REG_RAX]);
  aContext->Rcx = DWORD64(r[REG_RCX]);
  aContext->Rdx = DWORD64(r[REG_RDX]);
  aContext->Rbx = DWORD64(r[REG_RBX]);
  aContext->Rsp = DWORD64(r[REG_RSP]);
  aContext->Rbp = DWORD64(r[REG_RBP]);
  aContext->Rsi = DWORD64(r[REG_RSI]);
  aContext->Rdi = DWORD64(r[REG_RDI]);
  aContext->R8 = DWORD64(r[REG_R8]);
  aContext->R9 = DWORD64(r[REG_R9]);
  aContext->R10 = DWORD64(r[REG_R10]);
  aContext->R11 = DWORD64(r[REG_R11]);
  aContext->R12 = DWORD64(r[REG_R12]);
  aContext->R13 = DWORD64(r[REG_R13]);
  aContext->R14 = DWORD64(r[REG_R14]);
  aContext->R15 = DWORD64(r[REG_R15]);
  aContext->Rip = DWORD64(r[REG_RIP]);
  aContext->EFlags = DWORD(r[REG_EFL]);
  // This slot packs several segment registers; CS is the low 16 bits.
  aContext->SegCs = WORD(r[REG_CSGSFS] & 0xFFFF);
  // Without floating-point state, FltSave and MxCsr keep the zeros that both callers put there
  // first.
  if (aHost->uc_mcontext.fpregs) {
    static_assert(sizeof(*aHost->uc_mcontext.fpregs) == sizeof(aContext->FltSave));
    memcpy(aContext->FltSave, aHost->uc_mcontext.fpregs, sizeof(aContext->FltSave));
    aContext->MxCsr = aHost->uc_mcontext.fpregs->mxcsr;
  }
}

// What a filter may change before the thread resumes: the instruction and stack pointers and
// the floating-point control state.
void ContextToHost(const CONTEXT* aContext, ucontext_t* aHost) {
  aHost->uc_mcontext.gregs[REG_RIP] = greg_t(aContext->Rip);
  aHost->uc_mcontext.gregs[REG_RSP] = greg_t(aContext->Rsp);
  // The separate MxCsr field is what counts; changes a filter makes inside FltSave are not carried
  // back.
  if (aHost->uc_mcontext.fpregs) aHost->uc_mcontext.fpregs->mxcsr = aContext->MxCsr;
}

void TakeDefaultAction(int aSignal) {
  // Must come before raise, or the pending signal would land in OnCrashSignal again.
  signal(aSignal, SIG_DFL);
  // Blocked while this handler runs: delivered with the default action when it returns. A
  // synchronous fault would also recur on return.
  raise(aSignal);
}

void OnCrashSignal(int aSignal, siginfo_t* aInfo, void* aHostContext) {
  LPTOP_LEVEL_EXCEPTION_FILTER filter = sFilter.load();
  pid_t self = CurrentTid();
  pid_t none = 0;
  // A fault inside the filter, or on another thread while it runs (the dump writer's own
  // thread included), ends the process at once rather than waiting on a filter that may hang.
  if (!filter || !sFilterThread.compare_exchange_strong(none, self)) {
    TakeDefaultAction(aSignal);
    return;
  }
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof(record));
  record.ExceptionCode = CodeOf(aSignal, aInfo);
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  auto* host = static_cast<ucontext_t*>(aHostContext);
  record.ExceptionAddress = reinterpret_cast<PVOID>(host->uc_mcontext.gregs[REG_RIP]);
  if (aSignal == SIGSEGV || aSignal == SIGBUS) {
    record.NumberParameters = 2;
    // Bit 1 of the page-fault error code marks a write, so this is 1 for a write and 0 for other
    // accesses.
    record.ExceptionInformation[0] = (host->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
    // The address that was accessed, while ExceptionAddress is the instruction that did it.
    record.ExceptionInformation[1] = ULONG_PTR(aInfo->si_addr);
  }
  static CONTEXT context;  // one thread at a time gets here (sFilterThread)
  memset(&context, 0, sizeof(context));
  ContextFromHost(host, &context);
  EXCEPTION_POINTERS pointers = {&record, &context};
  LONG result = filter(&pointers);
  if (result == EXCEPTION_CONTINUE_EXECUTION) {
    ContextToHost(&context, host);
    // Released only after the last use of the static context, since another thread may start
    // overwriting it the moment this is 0.
    sFilterThread.store(0);
    return;
  }
  // sFilterThread stays set, so a further crash before the process ends skips the filter.
  TakeDefaultAction(aSignal);
}

void InstallHandlers() {
  bool expected = false;
  // Lets one caller through; swapping one filter for another leaves the handlers as they are.
  if (!sHandlersInstalled.compare_exchange_strong(expected, true)) return;
  for (int signalNumber : kSignals) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = OnCrashSignal;
    // SA_ONSTACK matters for stack overflow, where the thread's own stack has no room left to run
    // the handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

void RemoveHandlers() {
  bool expected = true;
  if (!sHandlersInstalled.compare_exchange_strong(expected, false)) return;
  // Sets the default action, not whatever handler stood before InstallHandlers.
  for (int signalNumber : kSignals) signal(signalNumber, SIG_DFL);
}

}  // namespace

namespace winpal {

// An alternate stack belongs to one thread, so each thread has to make this call itself, and after
// a filter is set: with no handlers installed it returns at once.
void EnsureCrashSignalStack() {
  if (!sHandlersInstalled.load()) return;
  stack_t current;
  // A stack that is already large enough is kept, which also makes repeated calls cheap.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kSignalStackSize) {
    return;
  }
  // Kept for the life of the thread and then for the process: a thread may fault while exiting.
  void* memory =
      mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack;
  memset(&stack, 0, sizeof(stack));
  stack.ss_sp = memory;
  stack.ss_size = kSignalStackSize;
  // If the kernel did not take the stack, nothing refers to the memory and it can go.
  if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kSignalStackSize);
}

}  // namespace winpal

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER SetFilterUnhooked(LPTOP_LEVEL_EXCEPTION_FILTER aFilter) {
  // Stored before the handlers change, so a newly installed handler finds its filter. On removal,
  // a signal in between sees null and takes the default action.
  LPTOP_LEVEL_EXCEPTION_FILTER previous = sFilter.exchange(aFilter);
  if (aFilter) {
    InstallHandlers();
    winpal::EnsureCrashSignalStack();
  } else {
    RemoveHandlers();
  }
  return previous;
}

}  // namespace

void winpal::HookSetUnhandledExceptionFilter(TopLevelFilterSetter aHook,
                                             TopLevelFilterSetter* aOriginal) {
  // Handed out before the hook goes live, so the hook can forward from its very first call.
  if (aOriginal) *aOriginal = SetFilterUnhooked;
  sSetterHook.store(aHook);
}

extern "C" {

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER aFilter) {
  // The hook decides alone: the filter changes only if it forwards to the setter it was given. A
  // null hook restores the direct path.
  if (winpal::TopLevelFilterSetter hook = sSetterHook.load()) return hook(aFilter);
  return SetFilterUnhooked(aFilter);
}

// The mode is only remembered, for GetErrorMode and as the next call's return value.
UINT SetErrorMode(UINT aMode) { return sErrorMode.exchange(aMode); }

UINT GetErrorMode() { return sErrorMode.load(); }

void RtlCaptureContext(PCONTEXT aContext) {
  ucontext_t host;
  memset(aContext, 0, sizeof(*aContext));
  // If getcontext fails, the context stays all zero, ContextFlags included.
  if (getcontext(&host) == 0) ContextFromHost(&host, aContext);
}

}  // extern "C"
