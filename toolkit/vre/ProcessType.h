// What kind of process this is, as the launcher recorded it in the support library before the
// engine started, and the switches that decide which program a child process starts from.
#ifndef TOOLKIT_VRE_PROCESSTYPE_H_
#define TOOLKIT_VRE_PROCESSTYPE_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "toolkit/vre/Bootstrap.h"

// A child process's main: BQ_ERROR_INVALID_ARG for a bad argument vector, BQ_ERROR_FAILURE for a
// missing or malformed identity argument or when the child cannot run.
bqresult VRE_InitChildProcess(int aArgc, char* aArgv[], ChildData* aChildData);

namespace halvane {

// The build's date and time as 14 digits, passed to children as "-parentBuildID".
const char* GetPlatformBuildID();

// Turns on "children start from the running program" unless HLV_SEPARATE_CHILD_PROCESS is set;
// returns that variable's value (null when unset).
const char* EnableSameExecutableChildren();

// Whether a child of this type must start from a separate program rather than this one.
bool ChildUsesSeparateExecutable(int32_t aProcessType);

namespace detail {
// Back to "children start from a separate program" (tests only).
void ResetSameExecutableChildrenForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // TOOLKIT_VRE_PROCESSTYPE_H_
