// The asynchronous-shutdown barrier: components that must finish work before a shutdown phase
// add a blocker to one of the service's clients; when the phase is reached the barrier calls
// every blocker's BlockShutdown and spins the main thread's event loop until each blocker has
// removed itself. This is the native stand-in for the script service of the same contract: it
// offers only the three clients the engine's native components use (profile-before-change,
// profile-before-change-telemetry and kelcom-will-shutdown) and barriers of their own, and it
// neither times out nor reports blockers that never finish. Main thread only.
#ifndef KELCOM_LIFECYCLE_ASYNCSHUTDOWN_H_
#define KELCOM_LIFECYCLE_ASYNCSHUTDOWN_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIAsyncShutdownClient;
class bqIPropertyBag2;

class bqIAsyncShutdownBlocker : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x409c0b2b, 0x7a24, 0x4d34, {0xa7, 0x55, 0x62, 0xd4, 0x24, 0x10, 0x2b, 0x0d}})
  virtual bqresult GetName(bqAString& aName) = 0;
  // Starts the blocker's work; it calls RemoveBlocker on the client once done.
  virtual bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) = 0;
  // A bag describing how far the blocker got (may be null).
  virtual bqresult GetState(bqIPropertyBag2** aState) = 0;
};

class bqIAsyncShutdownClient : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4fe6e0ee, 0x2d8d, 0x4f27, {0x9f, 0x4e, 0x07, 0x46, 0x8b, 0xb8, 0x0c, 0x33}})
  virtual bqresult GetName(bqAString& aName) = 0;
  // aFileName and aLineNumber say where the blocker was added; aStack may be empty.
  virtual bqresult AddBlocker(bqIAsyncShutdownBlocker* aBlocker, const bqAString& aFileName,
                              int32_t aLineNumber, const bqAString& aStack) = 0;
  // BQ_ERROR_INVALID_ARG for a blocker that is not registered.
  virtual bqresult RemoveBlocker(bqIAsyncShutdownBlocker* aBlocker) = 0;
};

// Told that a barrier's blockers have all removed themselves.
class bqIAsyncShutdownCompletionCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x910c9309, 0x1da0, 0x4dd0, {0x8b, 0xdb, 0xa9, 0xa1, 0x26, 0x3d, 0x7e, 0x58}})
  virtual bqresult Done() = 0;
};

class bqIAsyncShutdownBarrier : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0a2a8d3c, 0x9e9c, 0x4c9d, {0x8a, 0x41, 0x5b, 0x1b, 0x3e, 0x0c, 0x6d, 0x21}})
  virtual bqresult GetClient(bqIAsyncShutdownClient** aClient) = 0;
  // Runs every blocker and returns once all removed themselves (or at once without blockers).
  virtual bqresult Wait() = 0;
  virtual uint32_t BlockerCount() = 0;
  // Runs every blocker and returns at once; aCallback's Done runs in a later main-thread task
  // once all of them removed themselves (also when there are none).
  virtual bqresult WaitAsync(bqIAsyncShutdownCompletionCallback* aCallback) = 0;
};

class bqIAsyncShutdownService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xdb365c78, 0xc860, 0x4e64, {0x9a, 0x63, 0x25, 0xb7, 0x3f, 0x2a, 0x5e, 0x4f}})
  // Run when the phase KelcomWillShutdown is reached.
  virtual bqresult GetKelcomWillShutdown(bqIAsyncShutdownClient** aClient) = 0;
  // Run when the phase AppShutdown (profile-before-change) is reached.
  virtual bqresult GetProfileBeforeChange(bqIAsyncShutdownClient** aClient) = 0;
  // Run when the phase AppShutdownTelemetry (profile-before-change-telemetry) is reached.
  virtual bqresult GetSendTelemetry(bqIAsyncShutdownClient** aClient) = 0;
  // A new barrier whose blockers run when its owner waits on it.
  virtual bqresult MakeBarrier(const bqAString& aName, bqIAsyncShutdownBarrier** aBarrier) = 0;
};

namespace halvane {

// The process's service, made on first use (which arranges the two phase runs); null once the
// phase KelcomShutdownFinal was reached.
bqCOMPtr<bqIAsyncShutdownService> GetNativeAsyncShutdownService();

namespace detail {
// Forgets the service and its blockers so that a test starts from nothing.
void ResetAsyncShutdownForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_ASYNCSHUTDOWN_H_
