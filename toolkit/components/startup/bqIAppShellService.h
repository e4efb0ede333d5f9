// bqIAppShellService: the application shell service of the widget layer
// ("@halvane/appshell/appShellService;1"), as far as the application-startup service uses it.
// There is no widget layer here, so nothing implements it yet; the widget layer's service fills
// it in with its window creation.
#ifndef TOOLKIT_COMPONENTS_STARTUP_BQIAPPSHELLSERVICE_H_
#define TOOLKIT_COMPONENTS_STARTUP_BQIAPPSHELLSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqIAppWindow;
class bqIURI;

class bqIAppShellService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x19e5a0c8, 0x4d7b, 0x4a3f, {0x8e, 0x62, 0x0b, 0x95, 0xd1, 0x7c, 0x23, 0x4a}})
  virtual bqresult CreateHiddenWindow() = 0;
  virtual bqresult DestroyHiddenWindow() = 0;
  // A top-level window (aParent and aURL may be null); -1 for a default width or height.
  virtual bqresult CreateTopLevelWindow(bqIAppWindow* aParent, bqIURI* aURL, uint32_t aChromeFlags,
                                        int32_t aWidth, int32_t aHeight,
                                        bqIAppWindow** aResult) = 0;

 protected:
  ~bqIAppShellService() = default;
};

#endif  // TOOLKIT_COMPONENTS_STARTUP_BQIAPPSHELLSERVICE_H_
