#include "security/sandbox/win/src/SandboxLevels.h"

#include <stdlib.h>

#include <atomic>

#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_process.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxHooks.h"

namespace halvane {

namespace {

// 0 until computed; states are 1 to 17.
std::atomic<uint8_t> sWin32kState{0};

// True in a browser process whose broker found the kernel unable to enforce any policy.
bool HostCannotEnforce() {
  return detail::SandboxBrokerServices() && !SandboxBroker::IsSandboxEnforceable();
}

}  // namespace

int32_t GetEffectiveContentSandboxLevel() {
  if (getenv("HLV_DISABLE_CONTENT_SANDBOX") || HostCannotEnforce()) return 0;
  int32_t level = StaticPrefMirrors::security_sandbox_content_level();
  if (level <= 7) return level > 6 ? level : 6;
  bool remoted =
      StaticPrefMirrors::media_rdd_process_enabled() &&
      StaticPrefMirrors::media_rdd_opus_enabled() &&
      StaticPrefMirrors::media_rdd_vorbis_enabled() && StaticPrefMirrors::media_rdd_vpx_enabled() &&
      StaticPrefMirrors::media_rdd_wmf_enabled() && StaticPrefMirrors::media_rdd_wav_enabled() &&
      StaticPrefMirrors::network_process_enabled() &&
      Preferences::GetBoolOr("media.peerconnection.mtransport_process", false);
  return remoted ? level : 7;
}

bool IsContentSandboxEnabled() { return GetEffectiveContentSandboxLevel() > 0; }

int32_t GetEffectiveGpuSandboxLevel() {
  if (HostCannotEnforce()) return 0;
  return StaticPrefMirrors::security_sandbox_gpu_level();
}

const char* ContentWin32kLockdownStateText(uint8_t aState) {
  switch (aState) {
    case 1:
      return "Win32k Lockdown enabled";
    case 2:
      return "Win32k Lockdown disabled -- Missing Paintway";
    case 3:
      return "Win32k Lockdown disabled -- Operating system not supported";
    case 4:
      return "Win32k Lockdown disabled -- Preference not set";
    case 6:
      return "Win32k Lockdown disabled -- Missing Non-Native Theming";
    case 7:
      return "Win32k Lockdown disabled -- HLV_ENABLE_WIN32K is set";
    case 9:
      return "Win32k Lockdown disabled -- J6V is disabled";
    case 10:
      return "Win32k Lockdown disabled -- manually set security.sandbox.content.win32k-disable to "
             "false";
    case 11:
      return "Win32k Lockdown enabled -- manually set security.sandbox.content.win32k-disable to "
             "true";
    case 12:
      return "Win32k Lockdown disabled -- user in Control Group";
    case 13:
      return "Win32k Lockdown enabled -- user in Treatment Group";
    case 14:
      return "Win32k Lockdown disabled -- default value is false";
    case 15:
      return "Win32k Lockdown enabled -- default value is true";
    case 16:
      return "Win32k Lockdown disabled -- Not all media decoders are remoted to Utility Process";
    case 17:
      return "Win32k Lockdown disabled -- Incompatible Windows Exploit Protection policies enabled";
    default:
      HLV_CRASH("Should never reach here");
  }
}

uint8_t GetContentWin32kLockdownState() {
  if (uint8_t state = sWin32kState.load()) return state;
  // Two first callers compute the same state; the annotation is then recorded twice, harmlessly.
  uint8_t state = GetSandboxNeighbourHooks().contentWin32kLockdownState();
  const char* text = ContentWin32kLockdownStateText(state);
  // Without a crash reporter the annotation has nowhere to go; the state is kept all the same.
  (void)GetSandboxNeighbourHooks().recordAnnotation("ContentSandboxWin32kState", text);
  sWin32kState = state;
  return state;
}

bool IsContentWin32kLockedDown() {
  uint8_t state = GetContentWin32kLockdownState();
  return state == 11 || state == 13 || state == 15;
}

namespace detail {
void ResetContentWin32kLockdownStateForTesting() { sWin32kState = 0; }
}  // namespace detail

// ---- SandboxTarget ----

SandboxTarget* SandboxTarget::Instance() {
  static SandboxTarget sInstance;
  return &sInstance;
}

void SandboxTarget::SetTargetServices(sandbox::TargetServices* aTargetServices) {
  std::lock_guard<std::mutex> lock(mLock);
  mTargetServices = aTargetServices;
}

sandbox::TargetServices* SandboxTarget::TargetServices() {
  std::lock_guard<std::mutex> lock(mLock);
  return mTargetServices;
}

void SandboxTarget::RegisterSandboxStartCallback(std::function<void()> aCallback) {
  std::lock_guard<std::mutex> lock(mLock);
  mStartCallbacks.push_back(std::move(aCallback));
}

void SandboxTarget::StartSandbox() {
  sandbox::TargetServices* services;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mLock);
    services = mTargetServices;
    if (!services) return;
    callbacks.swap(mStartCallbacks);
  }
  // The library stops a child whose lockdown cannot be applied; a second call changes nothing.
  (void)services->LowerToken();
  for (std::function<void()>& callback : callbacks) callback();
}

void SandboxTarget::StartContentSandbox() {
  if (GetEffectiveContentSandboxLevel() >= 8) {
    // The crypto core and the software token cannot be loaded once the rights are lowered; this
    // host may have neither, which only matters to their users.
    (void)LoadLibraryW(u"ciphrel3.dll");
    (void)LoadLibraryW(u"keymoss3.dll");
    (void)GetSandboxNeighbourHooks().cachedCpuSpeedMHz();
  }
  StartSandbox();
}

}  // namespace halvane
