/*
 * Works out which proxy a request should use and which hosts go without one. ProxyFromEnvironment
 * reads the proxy variables through a lookup function, lets NoProxyCovers veto the result, and
 * reduces the proxy URL to host and port. ProxyFromServerList picks from a list of "scheme=server"
 * entries, and IsBypassedByList tests a host against a list of patterns, address prefixes and
 * "<local>". The two choosers answer with "DIRECT", "PROXY host:port" or, for the server list,
 * "SOCKS host:port". No state is kept between calls.
 */
#include "toolkit/system-proxy/ProxyRules.h"

#include <string.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/URICreation.h"

namespace halvane::toolkit::system {
namespace {

char AsciiLower(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar + 32) : aChar; }

// An empty suffix matches any text.
bool EndsWithIgnoringAsciiCase(std::string_view aText, std::string_view aSuffix) {
  if (aSuffix.size() > aText.size()) return false;
  std::string_view tail = aText.substr(aText.size() - aSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (AsciiLower(tail[i]) != AsciiLower(aSuffix[i])) return false;
  }
  return true;
}

// A whole-text decimal integer with an optional sign; nullopt for anything else.
std::optional<int64_t> ParseDecimal(std::string_view aText) {
  size_t at = 0;
  bool negative = false;
  if (at < aText.size() && (aText[at] == '-' || aText[at] == '+')) negative = aText[at++] == '-';
  // Empty text and a lone sign hold no digits and end here.
  if (at == aText.size()) return std::nullopt;
  int64_t value = 0;
  for (; at < aText.size(); ++at) {
    if (aText[at] < '0' || aText[at] > '9') return std::nullopt;
    value = value * 10 + (aText[at] - '0');
    // Tested after each digit, so value never exceeds INT32_MAX before the next multiplication and
    // the 64-bit arithmetic cannot overflow. 2147483647 passes, 2147483648 does not.
    if (value > INT32_MAX) return std::nullopt;
  }
  return negative ? -value : value;
}

int32_t DefaultPort(std::string_view aScheme) {
  if (aScheme == "http" || aScheme == "ws") return 80;
  if (aScheme == "https" || aScheme == "wss") return 443;
  if (aScheme == "ftp") return 21;
  return -1;
}

// Calls aEach with every non-empty run between separators (space or ';').
template <typename F>
bool ForEachListEntry(std::string_view aList, F&& aEach) {
  size_t start = 0;
  while (start < aList.size()) {
    // A plain scan: find_first_of looks each character up in the separator set with a call.
    size_t end = start;
    while (end < aList.size() && aList[end] != ' ' && aList[end] != ';') ++end;
    // A true result from aEach stops the walk and becomes the result; false moves on to the next
    // entry.
    if (end > start && aEach(aList.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool ParseAddress(const std::string& aText, KTNetAddr* aAddr) {
  return KT_StringToNetAddr(aText.c_str(), aAddr) == KT_SUCCESS;
}

// The leading aBits bits of two byte strings are equal.
bool LeadingBitsEqual(const uint8_t* aA, const uint8_t* aB, unsigned aBits) {
  unsigned whole = aBits / 8;
  if (memcmp(aA, aB, whole) != 0) return false;
  unsigned rest = aBits % 8;
  // Needed as well as quick: with 128 equal bits of an IPv6 address, whole is 16 and aA[16] would
  // lie past the end.
  if (!rest) return true;
  // Keeps the top bits of the byte that is partly covered: for 20 bits, whole is 2, rest is 4 and
  // the mask is 0xF0.
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (aA[whole] & mask) == (aB[whole] & mask);
}

// aHost is the host's address, or null when the host is no address (no prefix covers it).
bool MatchesAddressPrefix(const KTNetAddr* aHost, std::string_view aEntry) {
  if (!aHost) return false;
  size_t slash = aEntry.find('/');
  std::optional<int64_t> length = ParseDecimal(aEntry.substr(slash + 1));
  // Lengths outside 0..65535, and (below) beyond the family's width, never match.
  if (!length || *length < 0 || *length > 0xFFFF) return false;
  std::string_view address = aEntry.substr(0, slash);
  std::string joined;
  size_t start = 0;
  for (int piece = 0; piece < 4; ++piece) {
    if (piece) joined += '.';
    if (start == std::string_view::npos || start > address.size()) {
      joined += '0';
      continue;
    }
    size_t dot = address.find('.', start);
    joined += address.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                  : dot - start);
    start = dot == std::string_view::npos ? std::string_view::npos : dot + 1;
  }
  const KTNetAddr& host = *aHost;
  KTNetAddr prefix;
  if (!ParseAddress(joined, &prefix)) return false;
  // Prefix and host must be of the same family; a mixed pair falls through to false.
  if (host.raw.family == KT_AF_INET && prefix.raw.family == KT_AF_INET) {
    if (*length > 32) return false;
    return LeadingBitsEqual(reinterpret_cast<const uint8_t*>(&host.inet.ip),
                            reinterpret_cast<const uint8_t*>(&prefix.inet.ip), unsigned(*length));
  }
  if (host.raw.family == KT_AF_INET6 && prefix.raw.family == KT_AF_INET6) {
    if (*length > 128) return false;
    return LeadingBitsEqual(host.ipv6.ip, prefix.ipv6.ip, unsigned(*length));
  }
  return false;
}

bool MatchesPattern(std::string_view aHost, std::string_view aEntry) {
  if (aEntry.empty()) return aHost.empty();
  size_t position = 0, offset = 0;
  bool starPending = false;
  while (position < aEntry.size()) {
    if (aEntry[position] == '*') {
      starPending = true;
      if (position + 1 < aEntry.size() && aEntry[position + 1] == '.' &&
          aEntry.substr(position + 2) == aHost) {
        return true;  // "*.example.org" also covers "example.org"
      }
      ++position;
      continue;
    }
    size_t next = aEntry.find('*', position);
    std::string_view literal = aEntry.substr(position, next == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : next - position);
    size_t found = aHost.find(literal, offset);
    // Without a star before it, a literal has to sit at the very start of the host.
    if (found == std::string_view::npos || (found != 0 && !starPending)) return false;
    offset = found + literal.size();
    starPending = false;
    position += literal.size();
  }
  return starPending || offset == aHost.size();
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](const char* aName) -> std::optional<std::string> {
    const char* value = KT_GetEnv(aName);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// Tries the name as given, then in upper case, so "http_proxy" wins over "HTTP_PROXY". An empty
// value counts as unset in both steps.
std::optional<std::string> ReadProxyEnvironmentVariable(const EnvironmentLookup& aLookup,
                                                        std::string_view aName) {
  std::string name(aName);
  std::optional<std::string> value = aLookup(name.c_str());
  if (value && !value->empty()) return value;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  value = aLookup(name.c_str());
  if (value && !value->empty()) return value;
  return std::nullopt;
}

bool NoProxyCovers(std::string_view aNoProxy, std::string_view aScheme, std::string_view aHost,
                   int32_t aPort) {
  if (aNoProxy == "*") return true;  // before the blanks go: " *" is an ordinary entry
  int32_t effectivePort = aPort == -1 ? DefaultPort(aScheme) : aPort;
  std::string list;
  for (char c : aNoProxy) {
    // Blanks are dropped, not treated as separators: "a.org, b.org" is two entries, but "a.org
    // b.org" becomes the single entry "a.orgb.org".
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') list += c;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view entry = std::string_view(list).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    // The empty text after a final comma is no entry; every other one is, even an empty one.
    if (comma == std::string::npos && entry.empty() && start > 0) return false;
    std::string_view hostPart = entry;
    bool applies = true;
    size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      hostPart = entry.substr(0, colon);
      // Port text that is no number becomes -2, which differs from -1 (any port) and from real
      // ports, so the entry does not apply.
      int64_t port = ParseDecimal(entry.substr(colon + 1)).value_or(-2);
      // With aPort -1 the scheme's default port counts: for https, "example.org:443" applies and
      // "example.org:8080" does not.
      applies = port == -1 || port == aPort || (aPort == -1 && port == effectivePort);
    }
    if (applies && EndsWithIgnoringAsciiCase(aHost, hostPart)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bqresult ProxyFromEnvironment(const EnvironmentLookup& aLookup, std::string_view aScheme,
                              std::string_view aHost, int32_t aPort, std::string* aResult) {
  std::optional<std::string> proxy =
      ReadProxyEnvironmentVariable(aLookup, std::string(aScheme) + "_proxy");
  // WebSocket schemes try their own variable first and then borrow the HTTP one; "all_proxy" is
  // the last resort for every scheme.
  if (!proxy && aScheme == "ws") proxy = ReadProxyEnvironmentVariable(aLookup, "http_proxy");
  if (!proxy && aScheme == "wss") proxy = ReadProxyEnvironmentVariable(aLookup, "https_proxy");
  if (!proxy) proxy = ReadProxyEnvironmentVariable(aLookup, "all_proxy");
  if (!proxy) return BQ_ERROR_FAILURE;

  // Looked at after a proxy was found, so with no proxy set the caller gets BQ_ERROR_FAILURE, not
  // "DIRECT", even for a host listed here.
  if (std::optional<std::string> noProxy = ReadProxyEnvironmentVariable(aLookup, "no_proxy")) {
    if (NoProxyCovers(*noProxy, aScheme, aHost, aPort)) {
      *aResult = "DIRECT";
      return BQ_OK;
    }
  }

  bqCOMPtr<bqIURI> uri;
  bqCString spec;
  spec.AssignChars(proxy->data(), proxy->size());
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), spec));
  bqCString scheme;
  BQ_TRY(uri->GetScheme(scheme));
  if (!scheme.EqualsLiteral("http")) return BQ_ERROR_UNKNOWN_PROTOCOL;
  bqCString host;
  BQ_TRY(uri->GetHost(host));
  int32_t port = -1;
  BQ_TRY(uri->GetPort(&port));
  std::string result = "PROXY ";
  result.append(host.BeginReading(), host.Length());
  if (port > 0) result += ":" + std::to_string(port);
  *aResult = std::move(result);
  return BQ_OK;
}

// The entry for the scheme beats a bare default, which beats "socks=", wherever they stand in the
// list. "http=a:80;https=b:81" gives "PROXY b:81" for https and "DIRECT" for ftp.
std::string ProxyFromServerList(std::string_view aServers, std::string_view aScheme) {
  std::string prefix = std::string(aScheme) + "=";
  // These are views into aServers; the text is copied when the result is built.
  std::string_view defaultProxy, schemeProxy, socksProxy;
  ForEachListEntry(aServers, [&](std::string_view aEntry) {
    if (aEntry.find('=') == std::string_view::npos) {
      defaultProxy = aEntry;
    } else if (aEntry.substr(0, prefix.size()) == prefix) {
      schemeProxy = aEntry.substr(prefix.size());
      // The first entry for the scheme ends the scan, as nothing later could outrank it. Among
      // several defaults or "socks=" entries, the last one seen is kept.
      return true;
    } else if (aEntry.substr(0, 6) == "socks=") {
      socksProxy = aEntry.substr(6);
    }
    return false;
  });
  if (!schemeProxy.empty()) return "PROXY " + std::string(schemeProxy);
  if (!defaultProxy.empty()) return "PROXY " + std::string(defaultProxy);
  if (!socksProxy.empty()) return "SOCKS " + std::string(socksProxy);
  return "DIRECT";
}

namespace {

// The host read as an address once for a whole list.
class HostAddress {
 public:
  // Keeps a view, so the host text must outlive this object.
  explicit HostAddress(std::string_view aHost) : mHost(aHost) {}
  const KTNetAddr* Get() {
    // mParsed is set whether or not parsing succeeds, so a host that is no address is not parsed
    // again for each entry. The pointer returned is to a member and lasts as long as the object.
    if (!mParsed) {
      mParsed = true;
      mIsAddress = ParseAddress(std::string(mHost), &mAddress);
    }
    return mIsAddress ? &mAddress : nullptr;
  }

 private:
  std::string_view mHost;
  bool mParsed = false, mIsAddress = false;
  KTNetAddr mAddress;
};

// An entry with a slash that fails as a prefix is still tried as a pattern. Entries without one do
// not cause the host to be parsed.
bool MatchesEntry(std::string_view aHost, HostAddress& aAddress, std::string_view aEntry) {
  if (aEntry.find('/') != std::string_view::npos && MatchesAddressPrefix(aAddress.Get(), aEntry)) {
    return true;
  }
  return MatchesPattern(aHost, aEntry);
}

}  // namespace

bool MatchesBypassEntry(std::string_view aHost, std::string_view aEntry) {
  HostAddress address(aHost);
  return MatchesEntry(aHost, address, aEntry);
}

bool IsBypassedByList(std::string_view aBypass, std::string_view aHost) {
  HostAddress address(aHost);
  return ForEachListEntry(aBypass, [&](std::string_view aEntry) {
    if (aEntry == "<local>") {
      if (aHost == "127.0.0.1" || aHost == "::1") return true;
      // "<local>" means a plain name without dots, such as "intranet". The address test comes in
      // because "fe80::1" has no dot either and must not pass as a name.
      return !address.Get() && aHost.find('.') == std::string_view::npos;
    }
    return MatchesEntry(aHost, address, aEntry);
  });
}

}  // namespace halvane::toolkit::system
