// The diagnostics of the IPC base layer: a message built on the stack and written, when it goes
// out of scope, to the "duvurova" log module as "<file>:<line>: <text>" if the module's level
// allows it; every severity above info is then reported to BQ_DebugBreak, and a fatal one stops
// the process.
//
//   DUVUROVA_LOG(kError) << "RegisterWaitForSingleObject failed: " << int(error);
#ifndef IPC_DUVUROVA_SRC_BASE_BASELOGMESSAGE_H_
#define IPC_DUVUROVA_SRC_BASE_BASELOGMESSAGE_H_

#include <stdint.h>

namespace base {

enum LogSeverity : int32_t {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kErrorReport = 3,
  kFatal = 4,
};

class BaseLogMessage {
 public:
  BaseLogMessage(int32_t aSeverity, const char* aFile, int32_t aLine)
      : mSeverity(aSeverity), mFile(aFile), mLine(aLine) {}
  ~BaseLogMessage();
  BaseLogMessage(const BaseLogMessage&) = delete;
  BaseLogMessage& operator=(const BaseLogMessage&) = delete;

  // Each append formats onto the text; a formatting or allocation failure leaves it null.
  BaseLogMessage& operator<<(const char* aText);
  BaseLogMessage& operator<<(int aValue);
  BaseLogMessage& operator<<(const void* aPointer);

  const char* Text() const { return mText; }

 private:
  void Append(const char* aFormat, ...) __attribute__((format(printf, 2, 3)));

  int32_t mSeverity;
  const char* mFile;
  int32_t mLine;
  char* mText = nullptr;
};

}  // namespace base

#define DUVUROVA_LOG(severity) ::base::BaseLogMessage(::base::severity, __FILE__, __LINE__)

#endif  // IPC_DUVUROVA_SRC_BASE_BASELOGMESSAGE_H_
