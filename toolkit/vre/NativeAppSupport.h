// The native application-support object that start-up creates first: it decides whether the
// process may run at all and, while it is made, handles the console switches ("attach-console",
// "console") so that later argument parsing never sees them.
#ifndef TOOLKIT_VRE_NATIVEAPPSUPPORT_H_
#define TOOLKIT_VRE_NATIVEAPPSUPPORT_H_

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"

class bqINativeAppSupport : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7db4f116, 0xd98f, 0x45e5, {0x96, 0x28, 0xf9, 0xaf, 0x12, 0xe7, 0x74, 0x0c}})
  // Whether the process may go on starting.
  virtual bqresult Start(bool* aResult) = 0;
  // Called once start-up has finished.
  virtual bqresult Enable() = 0;
  virtual bqresult OnLastWindowClosing() = 0;
  virtual bqresult ReOpen() = 0;

 protected:
  ~bqINativeAppSupport() = default;
};

namespace halvane {

// Creates the object over the process's argument list (the console switches are removed from it
// as they are handled) and hands it out with one reference. Always succeeds.
bqresult MakeAppSupportObject(int* aArgc, char** aArgv, bqINativeAppSupport** aResult);

}  // namespace halvane

#endif  // TOOLKIT_VRE_NATIVEAPPSUPPORT_H_
