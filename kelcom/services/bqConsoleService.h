// The console service: keeps the newest console messages of the process, tells the registered
// listeners about each new one on the main thread and mirrors it to the "PageMessages" log and to
// an attached debugger. Messages come from any thread.
#ifndef KELCOM_SERVICES_BQCONSOLESERVICE_H_
#define KELCOM_SERVICES_BQCONSOLESERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/hlvglue/Locks.h"

// A plain console message: an info-level text with the time it was made.
class bqConsoleMessage final : public bqIConsoleMessage {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit bqConsoleMessage(const char16_t* aText);

  bqresult GetLogLevel(uint32_t* aLevel) override;
  bqresult GetTimeStamp(int64_t* aTimeStamp) override;
  bqresult GetMicroSecondTimeStamp(int64_t* aTimeStamp) override;
  bqresult GetMessage(bqAString& aMessage) override;
  bqresult GetIsForwardedFromContentProcess(bool* aForwarded) override;
  bqresult SetIsForwardedFromContentProcess(bool aForwarded) override;
  bqresult ToString(bqAString& aText) override;

 private:
  ~bqConsoleMessage() = default;

  int64_t mMicroSecondTimeStamp;
  bqString mMessage;
  bool mIsForwardedFromContentProcess = false;
};

class bqConsoleService final : public bqIConsoleService, public bqIObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint32_t kMaximumSize = 250;

  bqConsoleService();
  // Queues the observer registration for "kelcom-shutdown" and "inner-window-destroyed".
  bqresult Init();

  bqresult LogMessage(bqIConsoleMessage* aMessage) override;
  bqresult LogMessageWithMode(bqIConsoleMessage* aMessage, OutputMode aMode) override;
  bqresult LogStringMessage(const char16_t* aText) override;
  bqresult GetMessageArray(bqTArray<bqCOMPtr<bqIConsoleMessage>>* aMessages) override;
  bqresult RegisterListener(bqIConsoleListener* aListener) override;
  bqresult UnregisterListener(bqIConsoleListener* aListener) override;
  bqresult Reset() override;
  bqresult ResetWindow(uint64_t aInnerWindowID) override;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Runs on the main thread for each message logged while listeners were registered.
  void DeliverToListeners(bqIConsoleMessage* aMessage);

  uint32_t StoredCountForTesting();

 private:
  ~bqConsoleService();

  struct Listener {
    bqCOMPtr<bqISupports> mIdentity;
    bqCOMPtr<bqIConsoleListener> mListener;
  };

  // Unlinks every stored message into aReleased (released by the caller outside the lock).
  void TakeAllMessages(bqTArray<bqCOMPtr<bqIConsoleMessage>>* aReleased);

  halvane::detail::MutexImpl mLock;  // guards mMessages and mListeners
  // Oldest first; the front is retired when the list is full. Guarded by mLock.
  bqTArray<bqCOMPtr<bqIConsoleMessage>> mMessages;
  bqTArray<Listener> mListeners;    // guarded by mLock
  bool mDeliveringMessage = false;  // main thread
  bool mDebuggerOutput;
};

namespace halvane::services::detail {
// Drops the process's console service so that the next lookup makes a fresh one.
void ResetConsoleServiceForTesting();
}  // namespace halvane::services::detail

#endif  // KELCOM_SERVICES_BQCONSOLESERVICE_H_
