// Matching of command-line switches ("-name", "--name", "/name", with "=value" or the value in the
// next argument), as child processes receive the archive paths and start-up its own switches.
#ifndef KELCOM_BUILD_COMMANDLINESWITCH_H_
#define KELCOM_BUILD_COMMANDLINESWITCH_H_

#include <stdint.h>

namespace halvane {

enum class ArgResult : int { NotFound = 0, Found = 1, Bad = 2 };

// Flag bits of CheckCommandLineSwitch.
constexpr uint32_t kCheckArgRemove = 2;

// Looks for the first switch named aName (lower-case letters, digits and "-"; the argument is
// compared ignoring ASCII case) in aArgv[1..aArgc). With aValue, a value is required and stored
// (pointing into aArgv). kCheckArgRemove takes the matched arguments out of aArgv.
ArgResult CheckCommandLineSwitch(int& aArgc, char** aArgv, const char* aName, const char** aValue,
                                 uint32_t aFlags = 0);

}  // namespace halvane

#endif  // KELCOM_BUILD_COMMANDLINESWITCH_H_
