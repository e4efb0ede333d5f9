// The browser start-up's crash-reporting steps in one place: during initialisation the server
// address, the crash helper, the exception handler, the crash directories, the product
// annotations and the restart arguments; once a profile is chosen, its "minidumps" directory and
// its crash-event directory. Called on the main thread by the engine main.
#ifndef TOOLKIT_MAYDAY_BROWSERCRASHREPORTING_H_
#define TOOLKIT_MAYDAY_BROWSERCRASHREPORTING_H_

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/CrashReporterHooks.h"

namespace Mayday {

// What the initialisation hands over (the engine main fills it without seeing this area).
using BrowserCrashSetup = halvane::vre::CrashReportingStart;

// Crash reporting on as the start-up turns it on; BQ_OK when the handler is installed. On failure
// the runtime exception module is unregistered and crash reporting stays off.
bqresult StartBrowserCrashReporting(const BrowserCrashSetup& aSetup);
// The chosen profile's "minidumps" becomes the dump directory (made when missing) and its
// "crashes"/"events" the events directory.
void UseProfileForCrashes(const bqAString& aProfileDirectory);

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_BROWSERCRASHREPORTING_H_
