// Run-time diagnostics that are not log lines: warnings, assertion failures, requested debugger
// breaks and fatal aborts all go through BQ_DebugBreak, which writes one report line to standard
// error and then returns, breaks, prints the stack or stops the process. The debug service is
// the component face of the same routine; it also keeps the process label that every report and
// log line carries.
#ifndef KELCOM_DIAGNOSTICS_BQDEBUG_H_
#define KELCOM_DIAGNOSTICS_BQDEBUG_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"

#define BQ_DEBUG_WARNING 0
#define BQ_DEBUG_ASSERTION 1
#define BQ_DEBUG_BREAK 2
#define BQ_DEBUG_ABORT 3

// Reports as aSeverity says; any other severity is a warning. Every text may be null; aLine -1
// means no line. Aborts do not return.
void BQ_DebugBreak(uint32_t aSeverity, const char* aStr, const char* aExpr, const char* aFile,
                   int32_t aLine);

namespace halvane {

// What an assertion does, decided from "KELCOM_DEBUG_BREAK" at the first assertion.
enum class AssertBehavior : uint32_t {
  Uninitialized = 0,
  Warn = 1,
  Suspend = 2,
  Stack = 3,
  Trap = 4,
  Abort = 5,
  StackAndAbort = 6,
};

// The portable runtime's current error (KT_GetError) as a result code.
bqresult ResultFromPortableRuntimeError();
// The same mapping for a given runtime error number.
bqresult ResultFromPortableRuntimeErrorCode(int32_t aError);

namespace detail {
// Forgets the decided assertion behaviour and dialog mode, so a test can decide them again.
void ResetDebugDecisions();
}  // namespace detail

}  // namespace halvane

// Script and component access to debug reports.
class bqIDebug2 : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9641dc15, 0x10fb, 0x42e3, {0xa2, 0x85, 0x18, 0xbe, 0x90, 0xa5, 0xc1, 0x0b}})

  virtual bqresult GetIsDebugBuild(bool* aResult) = 0;
  virtual bqresult GetAssertionCount(int32_t* aResult) = 0;
  virtual bqresult GetIsDebuggerAttached(bool* aResult) = 0;
  virtual bqresult Assertion(const char* aStr, const char* aExpr, const char* aFile,
                             int32_t aLine) = 0;
  virtual bqresult Warning(const char* aStr, const char* aFile, int32_t aLine) = 0;
  virtual bqresult Break(const char* aFile, int32_t aLine) = 0;
  virtual bqresult Abort(const char* aFile, int32_t aLine) = 0;
  virtual bqresult PanicInCompanion(const char* aMessage) = 0;
  virtual bqresult LogInCompanion(const char* aTarget, const char* aMessage) = 0;
  virtual bqresult CrashWithOOM() = 0;

 protected:
  ~bqIDebug2() = default;
};

// The one debug service of the process; created on first request and never freed.
class bqDebugService final : public bqIDebug2 {
 public:
  static bqDebugService* GetSingleton();

  // Set once by each process's start-up code; aLabel must live for the rest of the process.
  static void SetProcessLabel(const char* aLabel);
  // Null until set.
  static const char* GetProcessLabel();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }

  bqresult GetIsDebugBuild(bool* aResult) override;
  bqresult GetAssertionCount(int32_t* aResult) override;
  bqresult GetIsDebuggerAttached(bool* aResult) override;
  bqresult Assertion(const char* aStr, const char* aExpr, const char* aFile,
                     int32_t aLine) override;
  bqresult Warning(const char* aStr, const char* aFile, int32_t aLine) override;
  bqresult Break(const char* aFile, int32_t aLine) override;
  bqresult Abort(const char* aFile, int32_t aLine) override;
  bqresult PanicInCompanion(const char* aMessage) override;
  bqresult LogInCompanion(const char* aTarget, const char* aMessage) override;
  bqresult CrashWithOOM() override;

 private:
  bqDebugService() = default;
};

#endif  // KELCOM_DIAGNOSTICS_BQDEBUG_H_
