// The rule texts of the system proxy settings: the proxy environment variables ("http_proxy" and
// family, "no_proxy") and the WinINet "ProxyServer" and "ProxyBypass" lists. Pure functions over
// 8-bit text, shared by the settings service, its fuzzers and its benchmark.
#ifndef TOOLKIT_SYSTEM_PROXY_PROXYRULES_H_
#define TOOLKIT_SYSTEM_PROXY_PROXYRULES_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelcom/base/bqError.h"

namespace halvane::toolkit::system {

// Looks one environment variable up; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* aName)>;

// The process environment through KT_GetEnv.
EnvironmentLookup ProcessEnvironment();

// The variable aName, or else its ASCII upper-case spelling; an empty value counts as unset.
std::optional<std::string> ReadProxyEnvironmentVariable(const EnvironmentLookup& aLookup,
                                                        std::string_view aName);

// What the environment says for a URI of aScheme, aHost and aPort (-1: none in the URI):
// "DIRECT" when "no_proxy" covers the host, "PROXY host[:port]" from an http proxy URL; fails
// when no variable applies or its value is refused.
bqresult ProxyFromEnvironment(const EnvironmentLookup& aLookup, std::string_view aScheme,
                              std::string_view aHost, int32_t aPort, std::string* aResult);

// True when "no_proxy"'s value aNoProxy covers aHost on aPort.
bool NoProxyCovers(std::string_view aNoProxy, std::string_view aScheme, std::string_view aHost,
                   int32_t aPort);

// The answer of a "ProxyServer" list for aScheme: "PROXY ...", "SOCKS ..." or "DIRECT".
std::string ProxyFromServerList(std::string_view aServers, std::string_view aScheme);

// True when an entry of the "ProxyBypass" list aBypass covers aHost.
bool IsBypassedByList(std::string_view aBypass, std::string_view aHost);

// One bypass entry: an address prefix ("10.0.0.0/8") or a case-sensitive "*" pattern.
bool MatchesBypassEntry(std::string_view aHost, std::string_view aEntry);

}  // namespace halvane::toolkit::system

#endif  // TOOLKIT_SYSTEM_PROXY_PROXYRULES_H_
