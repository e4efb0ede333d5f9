// The "downgrade" ping: after the user answered the dialog about a profile from a newer build, a
// telemetry document saying so is left in "Pending Pings" of the user's application data and handed
// to the ping sender ("beaconer.exe" beside the program) with its submission address. Best effort
// throughout: every failure just means no ping. Main thread, during start-up.
#ifndef TOOLKIT_VRE_DOWNGRADEPING_H_
#define TOOLKIT_VRE_DOWNGRADEPING_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqIProcess.h"
#include "kelcom/strings/bqString.h"

namespace halvane {

struct DowngradePing {
  bqCString mId;        // 36 characters, no braces
  bqCString mAddress;   // where the sender submits it
  bqCString mDocument;  // the JSON text
};

// Builds the ping from the preferences, the application data and the system information. False,
// building nothing, when uploading is off, a telemetry preference or the update channel cannot be
// read, no id can be made, or aLastCompatVersion (the compatibility version of the build that last
// used the profile) has no "_". aButton is the dialog's answer; aStartupFlags the start-up's bits.
bool BuildDowngradePing(const bqACString& aLastCompatVersion, bool aHasSync, int32_t aButton,
                        uint8_t aStartupFlags, DowngradePing* aPing);

// Creates aUserAppData/"Pending Pings" (0755) and, only when aProgramDir has "beaconer.exe",
// writes the document there under its id and starts the sender, hidden and unwaited, with the
// address and the file's path. aSender, when given, receives the started sender (null when none
// started).
void SendDowngradePing(const DowngradePing& aPing, bqIFile* aUserAppData, bqIFile* aProgramDir,
                       bqIProcess** aSender = nullptr);

}  // namespace halvane

#endif  // TOOLKIT_VRE_DOWNGRADEPING_H_
