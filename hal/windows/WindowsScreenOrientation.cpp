// The screen-orientation back end: display auto-rotation preferences from "user32.dll".
#include "hal/Hal.h"
#include "hal/HalImpl.h"
#include "hal/HalNeighbours.h"
#include "hal/windows/WindowsScreenOrientation.h"
#include "platform/win/kernel32.h"

namespace hal_impl {
namespace {

// Locks the display's orientation through two user32 functions that are looked up at run time, so
// that the code still loads where they do not exist. LockScreenOrientation first asks whether
// auto-rotation is usable, then passes on the preference OrientationPreferenceFor computes, and
// answers with an already settled promise. The setter found by the first lock is kept in a global,
// which UnlockScreenOrientation relies on to reset the preference.
constexpr DWORD kAutoRotationSuppressed = 0x2;  // AR_SUPPRESSED
constexpr DWORD kOrientationPreferenceNone = 0x0;
constexpr DWORD kOrientationPreferenceLandscape = 0x1;
constexpr DWORD kOrientationPreferencePortrait = 0x2;
constexpr DWORD kOrientationPreferenceLandscapeFlipped = 0x4;
constexpr DWORD kOrientationPreferencePortraitFlipped = 0x8;
constexpr uint32_t kLandscapePrimaryType = 4;

using GetAutoRotationStateFn = BOOL (*)(DWORD* aState);
using SetDisplayAutoRotationPreferencesFn = BOOL (*)(DWORD aOrientation);

SetDisplayAutoRotationPreferencesFn sSetDisplayAutoRotationPreferences = nullptr;

FARPROC User32Function(const char* aName) {
  // GetModuleHandleW takes no reference, so there is nothing to free; it gives null when user32 is
  // not loaded in the process.
  HMODULE user32 = GetModuleHandleW(u"user32.dll");
  return user32 ? GetProcAddress(user32, aName) : nullptr;
}

// The widget code's lookup of GetAutoRotationState, made once.
GetAutoRotationStateFn AutoRotationStateFunction() {
  // The static keeps a null result too, so a missing function is not searched for again.
  static GetAutoRotationStateFn sFunction = reinterpret_cast<GetAutoRotationStateFn>(
      reinterpret_cast<void*>(User32Function("GetAutoRotationState")));
  return sFunction;
}

RefPtr<halvane::GenericPromise> Reject(bqresult aResult) {
  return halvane::GenericPromise::CreateAndReject(aResult, "LockScreenOrientation");
}

}  // namespace

DWORD OrientationPreferenceFor(uint32_t aOrientation) {
  if (aOrientation == hal::kOrientationDefault) {
    return hal::GetHalNeighbourHooks().primaryScreenOrientationType() == kLandscapePrimaryType
               ? kOrientationPreferenceLandscape
               : kOrientationPreferencePortrait;
  }
  // Bits are handled one by one, so a request may allow several orientations: 5 (bits 0 and 2)
  // gives 2 | 1 = 3. With none of the four bits set the result is 0, no preference.
  DWORD preference = kOrientationPreferenceNone;
  if (aOrientation & hal::kOrientationPortraitPrimary) preference |= kOrientationPreferencePortrait;
  if (aOrientation & hal::kOrientationPortraitSecondary) {
    preference |= kOrientationPreferencePortraitFlipped;
  }
  if (aOrientation & hal::kOrientationLandscapePrimary) {
    preference |= kOrientationPreferenceLandscape;
  }
  if (aOrientation & hal::kOrientationLandscapeSecondary) {
    preference |= kOrientationPreferenceLandscapeFlipped;
  }
  return preference;
}

RefPtr<halvane::GenericPromise> LockScreenOrientation(uint32_t aOrientation) {
  DWORD state = 0;
  GetAutoRotationStateFn getState = AutoRotationStateFunction();
  // Any flag in the low byte other than suppression means rotation cannot be used: 0x0 and 0x2
  // pass, while 0x3 leaves 0x1 and is rejected. Higher bits are ignored.
  if (!getState || !getState(&state) || (state & 0xFF & ~kAutoRotationSuppressed)) {
    return Reject(BQ_ERROR_DOM_NOT_SUPPORTED_ERR);
  }
  // Unlike the state function, a setter that was not found is looked up again at the next lock.
  if (!sSetDisplayAutoRotationPreferences) {
    sSetDisplayAutoRotationPreferences = reinterpret_cast<SetDisplayAutoRotationPreferencesFn>(
        reinterpret_cast<void*>(User32Function("SetDisplayAutoRotationPreferences")));
    if (!sSetDisplayAutoRotationPreferences) return Reject(BQ_ERROR_DOM_NOT_SUPPORTED_ERR);
  }
  if (!sSetDisplayAutoRotationPreferences(OrientationPreferenceFor(aOrientation))) {
    return Reject(BQ_ERROR_DOM_ABORT_ERR);
  }
  return halvane::GenericPromise::CreateAndResolve(true, "LockScreenOrientation");
}

void UnlockScreenOrientation() {
  // A null setter means no lock ever got as far as setting a preference, so there is none to
  // reset.
  if (sSetDisplayAutoRotationPreferences) {
    (void)sSetDisplayAutoRotationPreferences(kOrientationPreferenceNone);  // nothing to undo
  }
}

}  // namespace hal_impl
