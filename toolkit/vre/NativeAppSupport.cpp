#include "toolkit/vre/NativeAppSupport.h"

#include <string.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "platform/win/kernel32_console.h"

namespace halvane {

namespace {

class NativeAppSupport final : public bqINativeAppSupport {
  // Main thread only: a plain count.
  BQ_DECL_ISUPPORTS

  bqresult Start(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  bqresult Enable() override { return BQ_OK; }
  bqresult OnLastWindowClosing() override { return BQ_OK; }
  bqresult ReOpen() override { return BQ_OK; }

 private:
  ~NativeAppSupport() = default;
};

BQ_IMPL_ISUPPORTS(NativeAppSupport, bqINativeAppSupport)

enum class SwitchMatch { kNone, kExact, kWithValue };

SwitchMatch MatchSwitch(const char* aArg, const char* aName) {
  if (aArg[0] != '-' && aArg[0] != '/') return SwitchMatch::kNone;
  const char* rest = aArg + 1;
  if (aArg[0] == '-' && rest[0] == '-') ++rest;
  size_t length = strlen(aName);
  if (strncasecmp(rest, aName, length) != 0) return SwitchMatch::kNone;
  if (rest[length] == '\0') return SwitchMatch::kExact;
  return rest[length] == '=' ? SwitchMatch::kWithValue : SwitchMatch::kNone;
}

// Removes the first exact use of the switch and says whether there was one; a "name=" use first
// ends the search and stays where it is.
bool TakeSwitch(int* aArgc, char** aArgv, const char* aName) {
  for (int i = 1; i < *aArgc; ++i) {
    SwitchMatch match = MatchSwitch(aArgv[i], aName);
    if (match == SwitchMatch::kWithValue) return false;
    if (match == SwitchMatch::kExact) {
      for (int j = i; j < *aArgc; ++j) aArgv[j] = aArgv[j + 1];
      --*aArgc;
      return true;
    }
  }
  return false;
}

}  // namespace

bqresult MakeAppSupportObject(int* aArgc, char** aArgv, bqINativeAppSupport** aResult) {
  if (TakeSwitch(aArgc, aArgv, "attach-console")) AttachConsole(ATTACH_PARENT_PROCESS);
  // The standard streams stay on the parent's terminal: a process here never gets a console of
  // its own, so there is nothing to reopen them on.
  if (TakeSwitch(aArgc, aArgv, "console")) AllocConsole();
  NativeAppSupport* object = new NativeAppSupport();
  object->AddRef();
  *aResult = object;
  return BQ_OK;
}

}  // namespace halvane
