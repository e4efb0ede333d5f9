// Loading the engine the way the launcher does in every process: the libraries named in
// "dependentlibs.list" beside the program, read ahead and loaded in order, then VRE_GetBootstrap
// from the last of them.
#ifndef LAUNCHER_ENGINELOADER_H_
#define LAUNCHER_ENGINELOADER_H_

#include "toolkit/vre/Bootstrap.h"

namespace halvane::launcher {

// Whether a load failure is told on standard error (background tasks) or in a message box.
enum class FailureReport { MessageBox, StandardError };

// The parent process reads each library through before loading it, so that the loader finds its
// pages in the file cache; children start after the parent did and find them there already.
enum class ReadAhead { Yes, No };

// The engine's bootstrap object, or null after telling the user "Couldn't load Kelcom.".
Bootstrap* LoadEngineBootstrap(FailureReport aReport, ReadAhead aReadAhead);

}  // namespace halvane::launcher

#endif  // LAUNCHER_ENGINELOADER_H_
