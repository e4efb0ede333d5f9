// The system proxy settings of Windows ("@halvane/system-proxy-settings;1"): the proxy
// environment variables first, then the current user's WinINet settings read through
// WindowsInternetFunctionsWrapper. Usable from any thread.
#ifndef TOOLKIT_SYSTEM_PROXY_BQWINDOWSSYSTEMPROXYSETTINGS_H_
#define TOOLKIT_SYSTEM_PROXY_BQWINDOWSSYSTEMPROXYSETTINGS_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/system-proxy/ProxyRules.h"
#include "toolkit/system-proxy/WindowsInternetFunctionsWrapper.h"
#include "vazazar/base/bqIProtocolProxyService.h"

namespace halvane::toolkit::system {

class bqWindowsSystemProxySettings final : public bqISystemProxySettings {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The component constructor: a settings object over a new, initialised wrapper.
  static bqresult Create(const bqIID& aIID, void** aResult);

  // Over aWrapper (Init already called) and aEnvironment; tests pass their own.
  bqWindowsSystemProxySettings(WindowsInternetFunctionsWrapper* aWrapper,
                               EnvironmentLookup aEnvironment);

  bqresult GetMainThreadOnly(bool* aMainThreadOnly) override;
  bqresult GetPACURI(bqACString& aURI) override;
  bqresult GetProxyForURI(const bqACString& aSpec, const bqACString& aScheme,
                          const bqACString& aHost, int32_t aPort, bqACString& aResult) override;
  bqresult GetSystemWPADSetting(bool* aWPAD) override;
  bqresult GetSystemProxyDirect(bool* aDirect) override;
  // Nothing can be told to the system here: BQ_ERROR_NOT_IMPLEMENTED.
  bqresult SetSystemProxyInfo();

  // Whether http_proxy, https_proxy or all_proxy is set, computed once per process.
  static bool HasProxyEnvironment(const EnvironmentLookup& aEnvironment);
  static void ResetProxyEnvironmentForTesting();

 private:
  ~bqWindowsSystemProxySettings();
  bool IsBypassed(const bqACString& aHost);

  RefPtr<WindowsInternetFunctionsWrapper> mWrapper;
  EnvironmentLookup mEnvironment;
};

}  // namespace halvane::toolkit::system

#endif  // TOOLKIT_SYSTEM_PROXY_BQWINDOWSSYSTEMPROXYSETTINGS_H_
