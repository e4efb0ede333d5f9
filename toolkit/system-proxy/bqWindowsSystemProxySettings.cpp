/*
 * Answers proxy questions from two sources: the proxy environment variables, and the Windows
 * settings that the wrapper returns as a flag word with a text. The text counts only when its flag
 * bit is set, so a stored but switched-off value is ignored. GetProxyForURI tries the environment
 * first, then the server list, which the bypass list can overrule. GetSystemProxyDirect works from
 * the wrapper's last flags and an environment answer shared by the whole process.
 */
#include "toolkit/system-proxy/bqWindowsSystemProxySettings.h"

#include <atomic>
#include <string>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::toolkit::system {

namespace {

// Bits of one flag word, so they combine: 12 means a script URL and auto-detection are both on.
constexpr uint32_t kFlagProxy = 2;
constexpr uint32_t kFlagAutoConfigUrl = 4;
constexpr uint32_t kFlagAutoDetect = 8;

// -1 not computed yet, 0 no proxy variable, 1 one is set.
std::atomic<int32_t> sHasProxyEnvironment{-1};

std::string Utf8(const bqAString& aText) {
  bqCString out;
  // A UTF-16 unit needs at most three UTF-8 bytes, so the size reported on failure is an upper
  // bound.
  if (!AppendUtf16AsUtf8(out, aText.BeginReading(), aText.Length(), 0)) {
    AbortOnOutOfMemory(size_t(aText.Length()) * 3);
  }
  return std::string(out.BeginReading(), out.Length());
}

// The view borrows aText's buffer, so aText must outlive it unchanged.
std::string_view View(const bqACString& aText) {
  return std::string_view(aText.BeginReading(), aText.Length());
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqWindowsSystemProxySettings, bqISystemProxySettings)

bqresult bqWindowsSystemProxySettings::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<WindowsInternetFunctionsWrapper> wrapper = new WindowsInternetFunctionsWrapper();
  wrapper->Init();
  RefPtr<bqWindowsSystemProxySettings> settings =
      new bqWindowsSystemProxySettings(wrapper, ProcessEnvironment());
  // The local reference keeps the object alive during the query and frees it if the interface is
  // not supported.
  return settings->QueryInterface(aIID, aResult);
}

bqWindowsSystemProxySettings::bqWindowsSystemProxySettings(
    WindowsInternetFunctionsWrapper* aWrapper, EnvironmentLookup aEnvironment)
    : mWrapper(aWrapper), mEnvironment(std::move(aEnvironment)) {}

bqWindowsSystemProxySettings::~bqWindowsSystemProxySettings() = default;

bqresult bqWindowsSystemProxySettings::GetMainThreadOnly(bool* aMainThreadOnly) {
  *aMainThreadOnly = false;
  return BQ_OK;
}

bqresult bqWindowsSystemProxySettings::GetPACURI(bqACString& aURI) {
  aURI.Truncate();
  uint32_t flags = 0;
  bqString url;
  bqresult rv = mWrapper->ReadInternetOption(WindowsInternetFunctionsWrapper::kAutoConfigUrl,
                                             flags, url);
  // With the flag off the call still succeeds with an empty aURI, so an empty URI is not by itself
  // an error.
  if (BQ_SUCCEEDED(rv) && (flags & kFlagAutoConfigUrl)) {
    std::string text = Utf8(url);
    aURI.AssignChars(text.data(), text.size());
  }
  return rv;
}

bqresult bqWindowsSystemProxySettings::GetProxyForURI(const bqACString&,
                                                      const bqACString& aScheme,
                                                      const bqACString& aHost, int32_t aPort,
                                                      bqACString& aResult) {
  std::string result;
  // A failed or empty environment answer falls through to the system settings.
  if (BQ_SUCCEEDED(
          ProxyFromEnvironment(mEnvironment, View(aScheme), View(aHost), aPort, &result)) &&
      !result.empty()) {
    aResult.AssignChars(result.data(), result.size());
    return BQ_OK;
  }
  uint32_t flags = 0;
  bqString servers;
  // The order matters: the bypass list is read only once a proxy is known to be enabled. A failed
  // read ends in DIRECT with BQ_OK, not an error.
  if (BQ_FAILED(mWrapper->ReadInternetOption(WindowsInternetFunctionsWrapper::kProxyServer, flags,
                                             servers)) ||
      !(flags & kFlagProxy) || IsBypassed(aHost)) {
    aResult.AssignLiteral("DIRECT");
    return BQ_OK;
  }
  result = ProxyFromServerList(Utf8(servers), View(aScheme));
  aResult.AssignChars(result.data(), result.size());
  return BQ_OK;
}

bool bqWindowsSystemProxySettings::IsBypassed(const bqACString& aHost) {
  uint32_t flags = 0;
  bqString bypass;
  if (BQ_FAILED(mWrapper->ReadInternetOption(WindowsInternetFunctionsWrapper::kProxyBypass, flags,
                                             bypass))) {
    // An unreadable bypass list exempts no host, so the proxy stays in use.
    return false;
  }
  return IsBypassedByList(Utf8(bypass), View(aHost));
}

bqresult bqWindowsSystemProxySettings::GetSystemWPADSetting(bool* aWPAD) {
  *aWPAD = false;
  uint32_t flags = 0;
  bqString url;
  bqresult rv = mWrapper->ReadInternetOption(WindowsInternetFunctionsWrapper::kAutoConfigUrl,
                                             flags, url);
  // An explicit script URL wins over detection: flags 8 give true, flags 12 give false.
  if (BQ_SUCCEEDED(rv)) *aWPAD = (flags & (kFlagAutoConfigUrl | kFlagAutoDetect)) == kFlagAutoDetect;
  return rv;
}

bqresult bqWindowsSystemProxySettings::GetSystemProxyDirect(bool* aDirect) {
  int32_t flags = mWrapper->LastFlags();
  // The mask is 14, so flags of 1 pass on to the environment check.
  if (flags & int32_t(kFlagProxy | kFlagAutoConfigUrl | kFlagAutoDetect)) {
    *aDirect = false;  // also while the flags are to be read again (-1)
    return BQ_OK;
  }
  *aDirect = !HasProxyEnvironment(mEnvironment);
  return BQ_OK;
}

bqresult bqWindowsSystemProxySettings::SetSystemProxyInfo() { return BQ_ERROR_NOT_IMPLEMENTED; }

bool bqWindowsSystemProxySettings::HasProxyEnvironment(const EnvironmentLookup& aEnvironment) {
  int32_t known = sHasProxyEnvironment.load(std::memory_order_acquire);
  // Once known, the answer ignores aEnvironment, even if a caller passes a different lookup.
  if (known >= 0) return known == 1;
  bool set = false;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
    set = set || ReadProxyEnvironmentVariable(aEnvironment, name).has_value();
  }
  (void)sHasProxyEnvironment.exchange(set ? 1 : 0, std::memory_order_acq_rel);
  return set;
}

void bqWindowsSystemProxySettings::ResetProxyEnvironmentForTesting() {
  sHasProxyEnvironment.store(-1, std::memory_order_release);
}

}  // namespace halvane::toolkit::system
