// Where the preference service meets the families below it, which cannot call it: it fills
// their preference hooks and feeds their setters through change callbacks (each applied once
// with the present value), when it starts, and takes the hooks out again when it goes. It also
// holds the service's own seam to what sits above it (the background-task mode of the
// application's start-up). Main thread.
#ifndef MODULES_LIBPREF_STORE_PREFSNEIGHBOURS_H_
#define MODULES_LIBPREF_STORE_PREFSNEIGHBOURS_H_

#include "kelcom/base/Seam.h"

struct PrefsStartupHooks {
  // Whether the process runs a background task (which reads the "defaults/backgroundtasks/"
  // files too). The default answers false: an ordinary start-up, until the start-up installs it.
  bool (*inBackgroundTaskMode)();
};
halvane::Seam<PrefsStartupHooks>& PrefsStartupSeam();
inline const PrefsStartupHooks& GetPrefsStartupHooks() { return PrefsStartupSeam().Get(); }

// Called by the service's start-up and shutdown.
void InstallPreferenceNeighbours();
void RemovePreferenceNeighbours();

#endif  // MODULES_LIBPREF_STORE_PREFSNEIGHBOURS_H_
