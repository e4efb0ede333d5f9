/*
 * Forwards each getter to the free halvane function behind it, so the state's number and its text
 * both come from one state function.
 */
#include "security/sandbox/win/src/SandboxSettings.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "security/sandbox/win/src/SandboxLevels.h"

namespace halvane {

BQ_IMPL_ISUPPORTS(SandboxSettings, hlvISandboxSettings)

bqresult SandboxSettings::GetEffectiveContentSandboxLevel(int32_t* aLevel) {
  *aLevel = halvane::GetEffectiveContentSandboxLevel();
  return BQ_OK;
}

// The halvane:: qualifier is needed here: unqualified, the name would find this member first.
bqresult SandboxSettings::GetContentWin32kLockdownState(int32_t* aState) {
  *aState = int32_t(halvane::GetContentWin32kLockdownState());
  return BQ_OK;
}

bqresult SandboxSettings::GetContentWin32kLockdownStateString(bqACString& aText) {
  aText.AssignChars(ContentWin32kLockdownStateText(halvane::GetContentWin32kLockdownState()));
  return BQ_OK;
}

bqresult CreateSandboxSettings(const bqIID& aIID, void** aResult) {
  // The RefPtr holds a reference during QueryInterface, so an unsupported interface id frees the
  // object on return.
  RefPtr<SandboxSettings> settings = new SandboxSettings();
  return settings->QueryInterface(aIID, aResult);
}

}  // namespace halvane
