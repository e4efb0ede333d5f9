// The receiving end of remote instance control: a hidden top-level window, found by its class
// name, whose WM_COPYDATA messages are forwarded command lines. Each is parsed and run on the
// thread that made the window (the main thread), inside its message loop; the sender waits
// meanwhile. The sending end is RemoteCommandClient.
#ifndef TOOLKIT_VRE_WINREMOTESERVER_H_
#define TOOLKIT_VRE_WINREMOTESERVER_H_

#include <string>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/user32.h"

namespace halvane {

class RemoteCommandServer {
 public:
  RemoteCommandServer() = default;
  ~RemoteCommandServer() { Shutdown(); }
  RemoteCommandServer(const RemoteCommandServer&) = delete;
  RemoteCommandServer& operator=(const RemoteCommandServer&) = delete;

  // BQ_ERROR_FAILURE, leaving no window, when the class or the window cannot be made.
  bqresult Startup(const bqACString& aProgram, const bqACString& aProfile);
  void Shutdown();
  HWND Window() const { return mWindow; }

  // The window procedure: WM_COPYDATA runs the command line it carries (a payload that does not
  // parse is dropped) and answers the most recent browser window's native handle, 0 for none.
  static LRESULT WindowProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);

 private:
  HWND mWindow = nullptr;
  std::u16string mClassName;
};

// The sending end: hands a command line to the running instance of aProgram with aProfile.
class RemoteCommandClient {
 public:
  // BQ_ERROR_NOT_AVAILABLE when no instance has the window; BQ_ERROR_FAILURE when it went away
  // before it answered. Waits, without a time-out, for the instance to handle the command line.
  static bqresult SendCommandLine(const bqACString& aProgram, const bqACString& aProfile, int aArgc,
                                  const char* const* aArgv, bool aRaise);
};

}  // namespace halvane

#endif  // TOOLKIT_VRE_WINREMOTESERVER_H_
