// The scriptable view of the sandbox settings: the effective content level and the content
// processes' Win32k lockdown state, all read-only.
#ifndef SECURITY_SANDBOX_WIN_SRC_HLVISANDBOXSETTINGS_H_
#define SECURITY_SANDBOX_WIN_SRC_HLVISANDBOXSETTINGS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class hlvISandboxSettings : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xaab7fa45, 0x4a33, 0x4c9e, {0xbc, 0xc8, 0x84, 0x18, 0xf4, 0x9e, 0xfd, 0x04}})

  virtual bqresult GetEffectiveContentSandboxLevel(int32_t* aLevel) = 0;
  virtual bqresult GetContentWin32kLockdownState(int32_t* aState) = 0;
  virtual bqresult GetContentWin32kLockdownStateString(bqACString& aText) = 0;
};

#endif  // SECURITY_SANDBOX_WIN_SRC_HLVISANDBOXSETTINGS_H_
