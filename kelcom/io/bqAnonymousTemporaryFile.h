// Anonymous temporary files: scratch files in the private folder "halvane-temp-files" under the
// system temporary folder. Descriptors are opened delete-on-close; in the parent process a remover
// deletes the whole folder once the user has been idle for a while after start-up, sweeping away
// what earlier runs left behind.
#ifndef KELCOM_IO_BQANONYMOUSTEMPORARYFILE_H_
#define KELCOM_IO_BQANONYMOUSTEMPORARYFILE_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/threads/bqINamed.h"

struct KTFileDesc;

// The private folder, created (0700) if needed.
bqresult GetTempFilesFolder(bqIFile** aResult);
// A new, empty, uniquely named file in the private folder.
bqresult CreateAnonymousTempFile(bqIFile** aResult);
// A new file as above, opened for reading and writing; it disappears when the descriptor closes.
bqresult OpenAnonymousTempFile(KTFileDesc** aResult);

namespace halvane {

// The neighbours of the remover: the process type, a one-shot timer and the user-idle service.
// Start-up installs the real ones once those services exist; tests install their own.
struct AnonTempFileHooks {
  // Whether this is the parent (browser) process.
  bool (*isParentProcess)();
  // Starts a one-shot timer that calls aObserver's Observe with "timer-callback" after aDelayMs;
  // returns a token for cancelTimer, or null on failure. The timer holds a reference to aObserver
  // until it has fired or been cancelled.
  void* (*startTimer)(bqIObserver* aObserver, uint32_t aDelayMs);
  void (*cancelTimer)(void* aTimer);
  // Registers aObserver for "idle" after aSeconds of user idleness; false when the user-idle
  // service is unavailable or refuses.
  bool (*addIdleObserver)(bqIObserver* aObserver, uint32_t aSeconds);
  void (*removeIdleObserver)(bqIObserver* aObserver, uint32_t aSeconds);
};

Seam<AnonTempFileHooks>& AnonTempFileSeam();
inline void SetAnonTempFileHooks(const AnonTempFileHooks& aHooks) {
  AnonTempFileSeam().Install(aHooks);
}

}  // namespace halvane

// Called once by component-model start-up: in the parent process, arms the remover.
bqresult StartAnonTempFileRemover();

// Removes the private folder once the user goes idle after the start-up delay.
class bqAnonTempFileRemover final : public bqIObserver, public bqINamed {
  BQ_DECL_ISUPPORTS

 public:
  static constexpr uint32_t kStartupDelayMs = 180000;
  static constexpr uint32_t kIdleSeconds = 30;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  bqresult GetName(bqACString& aName) override;
  void SetTimer(void* aTimer) { mTimer = aTimer; }

 private:
  ~bqAnonTempFileRemover() = default;
  void Cleanup();

  void* mTimer = nullptr;
};

#endif  // KELCOM_IO_BQANONYMOUSTEMPORARYFILE_H_
