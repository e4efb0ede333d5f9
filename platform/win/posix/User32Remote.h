// Private to the window stand-ins: top-level windows that other processes of the user find by
// class name and send WM_COPYDATA to, over a Unix-domain socket named after the class in the
// private pipe directory.
#ifndef PLATFORM_WIN_POSIX_USER32REMOTE_H_
#define PLATFORM_WIN_POSIX_USER32REMOTE_H_

#include <functional>
#include <string>

#include "platform/win/user32.h"

namespace winpal::user {

// Starts answering other processes for aWindow of class aClassKey (lower case). Quietly leaves
// the window unreachable when another live process already answers for that class.
void StartWindowListener(HWND aWindow, const std::u16string& aClassKey);
// Stops answering for aWindow; a message being handed over meanwhile is answered with 0.
void StopWindowListener(HWND aWindow);
// A handle standing for another process's window of the class, or null when none answers.
HWND FindRemoteWindow(const std::u16string& aClassKey);
// Whether aWindow stands for another process's window.
bool IsRemoteWindow(HWND aWindow);
// SendMessageW to a window of this process that runs aOnComplete with the result on the thread
// that completes the message (the window's own), before the sender goes on: an answer handed on
// there cannot be lost to a receiver that ends its process right after the window procedure.
LRESULT SendMessageAnswering(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam,
                             std::function<void(LRESULT)> aOnComplete);
// Sends WM_COPYDATA to another process's window and waits for its answer; 0 with
// ERROR_INVALID_WINDOW_HANDLE when the window or its process goes away first.
LRESULT SendRemoteMessage(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);

}  // namespace winpal::user

#endif  // PLATFORM_WIN_POSIX_USER32REMOTE_H_
