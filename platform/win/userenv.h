// userenv: the environment block of a user, for starting a process as that user.
#ifndef PLATFORM_WIN_USERENV_H_
#define PLATFORM_WIN_USERENV_H_

#include "platform/win/wintypes.h"

extern "C" {

// Only the current user's token (or null): a UTF-16 block of this process's environment (with
// aInherit) or an empty one, to be given back to DestroyEnvironmentBlock. Start a process with it
// under CREATE_UNICODE_ENVIRONMENT. Another user's token fails with ERROR_PRIVILEGE_NOT_HELD.
BOOL CreateEnvironmentBlock(LPVOID* aEnvironment, HANDLE aToken, BOOL aInherit);
BOOL DestroyEnvironmentBlock(LPVOID aEnvironment);

}  // extern "C"

#endif  // PLATFORM_WIN_USERENV_H_
