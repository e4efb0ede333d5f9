// bqIProcess: runs an executable file with arguments, blocking or watched by a thread, and tells
// an optional observer "process-finished" or "process-failed" on the main thread.
// bqIEnvironment: reads and sets the process environment.
#ifndef KELCOM_IO_BQIPROCESS_H_
#define KELCOM_IO_BQIPROCESS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIFile;
class bqIObserver;

class bqIProcess : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x609610de, 0x9954, 0x4a63, {0x8a, 0x7c, 0x34, 0x63, 0x50, 0xa8, 0x64, 0x03}})

  virtual bqresult Init(bqIFile* aExecutable) = 0;
  virtual bqresult Kill() = 0;
  // Arguments are in the system code page (Run) or UTF-16 (Runw).
  virtual bqresult Run(bool aBlocking, const char** aArgs, uint32_t aCount) = 0;
  virtual bqresult RunAsync(const char** aArgs, uint32_t aCount, bqIObserver* aObserver,
                            bool aHoldWeak) = 0;
  virtual bqresult Runw(bool aBlocking, const char16_t** aArgs, uint32_t aCount) = 0;
  virtual bqresult RunwAsync(const char16_t** aArgs, uint32_t aCount, bqIObserver* aObserver,
                             bool aHoldWeak) = 0;
  virtual bqresult GetStartHidden(bool* aStartHidden) = 0;
  virtual bqresult SetStartHidden(bool aStartHidden) = 0;
  virtual bqresult GetNoShell(bool* aNoShell) = 0;
  virtual bqresult SetNoShell(bool aNoShell) = 0;
  virtual bqresult GetPid(int32_t* aPid) = 0;
  virtual bqresult GetExitValue(int32_t* aExitValue) = 0;
  virtual bqresult GetIsRunning(bool* aIsRunning) = 0;
};

class bqIEnvironment : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x101d5941, 0xd820, 0x4e85, {0xa2, 0x66, 0x9a, 0x34, 0x69, 0x94, 0x08, 0x07}})

  virtual bqresult Set(const bqAString& aName, const bqAString& aValue) = 0;
  // An unset variable and one set to the empty string both read as empty.
  virtual bqresult Get(const bqAString& aName, bqAString& aValue) = 0;
  virtual bqresult Exists(const bqAString& aName, bool* aExists) = 0;
};

#define BQ_PROCESS_CONTRACTID "@halvane/process/util;1"
#define BQ_PROCESS_CID                                                             \
  {                                                                                \
    0x7b4eeb20, 0xd781, 0x11d4, { 0x8a, 0x83, 0x00, 0x10, 0xa4, 0xe0, 0xc9, 0xca } \
  }
#define BQ_ENVIRONMENT_CONTRACTID "@halvane/process/environment;1"
#define BQ_ENVIRONMENT_CID                                                         \
  {                                                                                \
    0x03d68f92, 0x9513, 0x4e25, { 0x9b, 0xe9, 0x7c, 0xb2, 0x39, 0x87, 0x41, 0x72 } \
  }

#endif  // KELCOM_IO_BQIPROCESS_H_
