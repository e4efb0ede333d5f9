// The console service's interfaces: the messages it keeps (bqIConsoleMessage), the listeners it
// tells about each new message on the main thread (bqIConsoleListener) and the service itself.
#ifndef KELCOM_SERVICES_BQICONSOLESERVICE_H_
#define KELCOM_SERVICES_BQICONSOLESERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIConsoleMessage : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x63eb4d3e, 0x7d99, 0x4150, {0xb4, 0xf3, 0x11, 0x31, 0x4f, 0x9d, 0x82, 0xa9}})

  static constexpr uint32_t debug = 0;
  static constexpr uint32_t info = 1;
  static constexpr uint32_t warn = 2;
  static constexpr uint32_t error = 3;

  virtual bqresult GetLogLevel(uint32_t* aLevel) = 0;
  // Milliseconds since 1970.
  virtual bqresult GetTimeStamp(int64_t* aTimeStamp) = 0;
  virtual bqresult GetMicroSecondTimeStamp(int64_t* aTimeStamp) = 0;
  virtual bqresult GetMessage(bqAString& aMessage) = 0;
  virtual bqresult GetIsForwardedFromContentProcess(bool* aForwarded) = 0;
  virtual bqresult SetIsForwardedFromContentProcess(bool aForwarded) = 0;
  virtual bqresult ToString(bqAString& aText) = 0;
};

class bqIConsoleListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc43a3523, 0x071d, 0x46e5, {0xbe, 0x35, 0x1f, 0x26, 0xef, 0x09, 0xe2, 0x73}})
  virtual bqresult Observe(bqIConsoleMessage* aMessage) = 0;
};

class bqIConsoleService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x78467083, 0xee82, 0x48b1, {0x8e, 0x00, 0xba, 0x0f, 0x68, 0x29, 0x7c, 0x55}})

  enum OutputMode : uint32_t { SuppressLog = 0, OutputToLog = 1 };

  virtual bqresult LogMessage(bqIConsoleMessage* aMessage) = 0;
  // BQ_ERROR_FAILURE (message dropped) when a listener logs while being told about a message.
  virtual bqresult LogMessageWithMode(bqIConsoleMessage* aMessage, OutputMode aMode) = 0;
  // A plain message with the text; null is the empty text.
  virtual bqresult LogStringMessage(const char16_t* aText) = 0;
  // The stored messages, oldest first. Main thread.
  virtual bqresult GetMessageArray(bqTArray<bqCOMPtr<bqIConsoleMessage>>* aMessages) = 0;
  // Main thread (else BQ_ERROR_NOT_SAME_THREAD); registering twice gives BQ_ERROR_FAILURE.
  virtual bqresult RegisterListener(bqIConsoleListener* aListener) = 0;
  virtual bqresult UnregisterListener(bqIConsoleListener* aListener) = 0;
  // Drops every stored message. Main thread.
  virtual bqresult Reset() = 0;
  // Drops the stored script errors of one inner window. Main thread.
  virtual bqresult ResetWindow(uint64_t aInnerWindowID) = 0;
};

#define BQ_CONSOLESERVICE_CONTRACTID "@halvane/consoleservice;1"

namespace halvane::services {

// The process's console service, created (and its observer registration queued) on first use.
bqCOMPtr<bqIConsoleService> GetConsoleService();

}  // namespace halvane::services

#endif  // KELCOM_SERVICES_BQICONSOLESERVICE_H_
