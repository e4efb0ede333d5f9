// Small services of the start-up: the console messages written to a log file when start-up
// fails, and whether the user is an administrator with user account control switched off.
#ifndef TOOLKIT_VRE_CONSOLESERVICES_H_
#define TOOLKIT_VRE_CONSOLESERVICES_H_

#include "kelcom/base/bqError.h"

namespace halvane {

// Appends the console service's messages to "VRE_CONSOLE_LOG", or, after a failed start-up
// (aStartupFailed), to "console.log" in the user data directory; nothing otherwise.
void DumpConsoleMessages(bool aStartupFailed);

struct AdminWithUacOffResult {
  bool mIsAdminWithUacOff;
  bqresult mResult;
};
// A member of BUILTIN\Administrators whose "EnableLUA" policy is 0; the error of the step that
// failed otherwise.
AdminWithUacOffResult AdminWithUacOff();

}  // namespace halvane

#endif  // TOOLKIT_VRE_CONSOLESERVICES_H_
