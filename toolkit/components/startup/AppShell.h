// The main thread's event loop until a window system exists: Run processes the main thread's
// events until Exit, and SIGINT or SIGTERM ask the application to quit as the system's quit
// message would. Main thread only.
#ifndef TOOLKIT_COMPONENTS_STARTUP_APPSHELL_H_
#define TOOLKIT_COMPONENTS_STARTUP_APPSHELL_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"

class bqIAppShell : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa0757c31, 0xeeac, 0x11d2, {0x9c, 0x11, 0x00, 0x10, 0x5a, 0xe4, 0x14, 0x1a}})
  virtual bqresult Run() = 0;
  virtual bqresult Exit() = 0;

 protected:
  ~bqIAppShell() = default;
};

namespace halvane {

// The constructor of the shell's class: one shell per process.
bqresult CreateAppShell(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_STARTUP_APPSHELL_H_
