// "@halvane/sandbox/sandbox-settings;1": the settings component, made by the component manager
// from the static table. It keeps no state; every answer is computed when asked. One thread.
#ifndef SECURITY_SANDBOX_WIN_SRC_SANDBOXSETTINGS_H_
#define SECURITY_SANDBOX_WIN_SRC_SANDBOXSETTINGS_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "security/sandbox/win/src/hlvISandboxSettings.h"

namespace halvane {

class SandboxSettings final : public hlvISandboxSettings {
 public:
  BQ_DECL_ISUPPORTS

  bqresult GetEffectiveContentSandboxLevel(int32_t* aLevel) override;
  bqresult GetContentWin32kLockdownState(int32_t* aState) override;
  bqresult GetContentWin32kLockdownStateString(bqACString& aText) override;

 private:
  ~SandboxSettings() = default;
};

// The component constructor of the static table.
bqresult CreateSandboxSettings(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // SECURITY_SANDBOX_WIN_SRC_SANDBOXSETTINGS_H_
