/*
 * Supplies the default hooks behind AuthSeam and the preference-list match that one of them uses.
 * The certificate hook reports that none is available, the usage hook discards its value, and the
 * canonical name comes from a DNS lookup. The list match takes entries one by one, checks scheme
 * and port where given, and leaves the bare host to HostMatches; the first matching entry decides.
 */
#include "vazazar/auth/AuthNeighbours.h"

#include <strings.h>

#include <string>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSService.h"

namespace halvane::net {
namespace {

bqresult NoServerCertificate(bqISupports*, bqTArray<uint8_t>&) { return BQ_ERROR_NOT_AVAILABLE; }

// No telemetry in this build; the usage value has no reader yet.
void NoModuleUsage(uint32_t) {}

bqresult DNSCanonicalName(const bqACString& aHost, bqACString& aName) {
  RefPtr<DNSService> dns = DNSService::GetSingleton();
  if (!dns) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIDNSRecord> record;
  // The flag asks for the canonical name, which is read from the record below; a failed lookup
  // returns from here with its error.
  BQ_TRY(dns->ResolveWithAttributes(aHost, RESOLVE_CANONICAL_NAME, DNSOriginAttributes(),
                                    getter_AddRefs(record)));
  bqCOMPtr<bqIDNSAddrRecord> addresses;
  if (!record ||
      BQ_FAILED(record->QueryInterface(BQ_GET_IID(bqIDNSAddrRecord),
                                       reinterpret_cast<void**>(getter_AddRefs(addresses))))) {
    return BQ_ERROR_UNEXPECTED;
  }
  std::string name;
  BQ_TRY(addresses->GetCanonicalName(name));
  aName.AssignChars(name.c_str(), name.size());
  return BQ_OK;
}

// Constant-initialised, so the hooks are in place before dynamic static initialisers run.
constinit halvane::Seam<AuthHooks> sAuthSeam({
    .uriMatchesPrefList = LeastURIMatchesPrefList,
    .serverCertificate = NoServerCertificate,
    .recordModuleUsage = NoModuleUsage,
    .canonicalHostName = DNSCanonicalName,
});

std::string Trimmed(const std::string& aText) {
  size_t start = aText.find_first_not_of(" \t");
  size_t end = aText.find_last_not_of(" \t");
  return start == std::string::npos ? std::string() : aText.substr(start, end - start + 1);
}

// Compares the end of the host, ignoring case. Entry corp.test matches corp.test and a.corp.test,
// but not mycorp.test, where no dot precedes the match; *.corp.test becomes .corp.test and of
// these matches a.corp.test only.
bool HostMatches(const std::string& aHost, std::string aEntry) {
  bool subdomainsOnly = false;
  if (aEntry.rfind("*.", 0) == 0) {
    aEntry.erase(0, 1);
  }
  if (!aEntry.empty() && aEntry[0] == '.') {
    subdomainsOnly = true;
  }
  if (aEntry.empty() || aHost.size() < aEntry.size()) {
    return false;
  }
  const size_t start = aHost.size() - aEntry.size();
  if (strcasecmp(aHost.c_str() + start, aEntry.c_str()) != 0) {
    return false;
  }
  if (subdomainsOnly) {
    return true;
  }
  return start == 0 || aHost[start - 1] == '.';
}

}  // namespace

halvane::Seam<AuthHooks>& AuthSeam() { return sAuthSeam; }

bool LeastURIMatchesPrefList(bqIURI* aURI, const char* aPref) {
  bqCString list;
  if (!aURI || BQ_FAILED(Preferences::GetCStringInto(aPref, list)) || list.IsEmpty()) {
    return false;
  }
  bqCString scheme, host;
  int32_t port = -1;
  if (BQ_FAILED(aURI->GetScheme(scheme)) || BQ_FAILED(aURI->GetAsciiHost(host)) ||
      BQ_FAILED(aURI->GetPort(&port))) {
    return false;
  }
  std::string text(list.get());
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string entry =
        Trimmed(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    // One past the end stops the loop after the last entry.
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) {
      continue;
    }
    // An entry without a scheme accepts any scheme, as one without a port accepts any port.
    if (size_t sep = entry.find("://"); sep != std::string::npos) {
      if (strcasecmp(entry.substr(0, sep).c_str(), scheme.get()) != 0) {
        continue;
      }
      entry.erase(0, sep + 3);
    }
    // The path is cut before the port is looked for, so a colon in it is not taken for one.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      entry.resize(slash);
    }
    // A closing bracket marks an IPv6 literal, whose own colons do not introduce a port.
    if (size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(']') == std::string::npos) {
      if (atoi(entry.c_str() + colon + 1) != port) {
        continue;
      }
      entry.resize(colon);
    }
    if (HostMatches(host.get(), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace halvane::net
