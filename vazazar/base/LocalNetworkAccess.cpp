/*
 * Decides address-space access, keeps two process-wide flags and reports missing internal files.
 * Flags() reads the environment and the preference on first use and caches both in sFlags, which
 * the ReadOnlyPage getters test bit by bit. IsInTestAutomation combines the two flags, and
 * ReportMissingInternalResource uses its answer to choose between a crash and a line on stderr.
 */
#include "vazazar/base/LocalNetworkAccess.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "kelcom/base/ProcessStops.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

namespace {

// 0 unread, then 1 + the two flags.
std::atomic<uint32_t> sFlags{0};
// kRead keeps a filled value apart from 0 even with both flags off. With only non-local
// connections disabled the stored value is 1 + 2 = 3.
constexpr uint32_t kRead = 1, kNonLocalDisabled = 2, kSecurityOff = 4;

uint32_t Flags() {
  uint32_t flags = sFlags.load(std::memory_order_acquire);
  if (flags) return flags;
  flags = kRead;
  const char* value = getenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
  // Only the first character counts: "0" leaves the flag clear, "1" sets it.
  if (value && value[0] != '0') flags |= kNonLocalDisabled;
  if (Preferences::GetBoolOr(
          "security.turn_off_all_security_so_that_viruses_can_take_over_this_computer", false)) {
    flags |= kSecurityOff;
  }
  uint32_t expected = 0;
  // Another thread that read first wins; both read the same process state.
  if (!sFlags.compare_exchange_strong(expected, flags, std::memory_order_acq_rel)) return expected;
  // A failed exchange has put the winner's value in expected, so all racing callers return the
  // same flags.
  return flags;
}

// The packages of the project's own test harnesses.
constexpr const char* kTestPackages[] = {"testharness", "testsupport", "testpowers",
                                         "layoutcompare"};

bool EndsWith(const std::string& aText, const char* aSuffix) {
  const size_t length = strlen(aSuffix);
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return aText.size() >= length && aText.compare(aText.size() - length, length, aSuffix) == 0;
}

std::string Text(const bqACString& aString) {
  return std::string(aString.BeginReading(), aString.Length());
}

}  // namespace

// True only for a move to a more private space: Public to Private, or Public or Private to Local.
// Local to Local, and any pair with another space, gives false.
bool IsLocalNetworkAccess(AddressSpace aInitiator, AddressSpace aTarget) {
  if (aTarget == AddressSpace::Private) return aInitiator == AddressSpace::Public;
  if (aTarget == AddressSpace::Local) {
    return aInitiator == AddressSpace::Private || aInitiator == AddressSpace::Public;
  }
  return false;
}

bool ReadOnlyPage::NonLocalConnectionsDisabled() { return Flags() & kNonLocalDisabled; }
bool ReadOnlyPage::TurnOffAllSecurityPref() { return Flags() & kSecurityOff; }
void ReadOnlyPage::ResetForTesting() { sFlags.store(0); }

bool AreNonLocalConnectionsDisabled() { return ReadOnlyPage::NonLocalConnectionsDisabled(); }

bool IsInTestAutomation() {
  if (!ReadOnlyPage::TurnOffAllSecurityPref()) return false;
  HLV_RELEASE_ASSERT(AreNonLocalConnectionsDisabled());
  return true;
}

void ReportMissingInternalResource(uint32_t aExternalContentPolicyType, bqIURI* aURI) {
  if (!aURI) return;
  bqCString scheme;
  if (BQ_FAILED(aURI->GetScheme(scheme))) return;
  if (!scheme.EqualsLiteral("chrome") && !scheme.EqualsLiteral("resource")) return;
  bqCString host, path, spec;
  // A URI without a readable host is not exempt; it goes on to the checks below.
  if (BQ_SUCCEEDED(aURI->GetHost(host))) {
    for (const char* package : kTestPackages) {
      if (host.EqualsCStr(package)) return;
    }
  }
  if (BQ_SUCCEEDED(aURI->GetFilePath(path)) && EndsWith(Text(path), ".ftl")) return;
  if (aExternalContentPolicyType == kTypeXMLHttpRequest ||
      aExternalContentPolicyType == kTypeFetch) {
    return;
  }
  if (BQ_FAILED(aURI->GetSpec(spec))) return;
  const std::string text = Text(spec);
  // rfind with position 0 can match only at the start, so this is a prefix test, while
  // "backgroundtasks" may stand anywhere in the spec.
  if (text.rfind("resource://zre/res/dtd/", 0) == 0 ||
      text.find("backgroundtasks") != std::string::npos ||
      text == "resource:///modules/sessionstore/SessionStoreFunctions.sys.mjs" ||
      text == "resource:///modules/OrlestContainerProxyFilter.sys.mjs") {
    return;
  }
  // Asked last, after every exemption, since the call itself can stop the process.
  if (IsInTestAutomation()) {
    HLV_CRASH_UNSAFE_PRINTF("Missing chrome or resource URLs: %s", text.c_str());
  }
  fprintf(stderr, "Missing chrome or resource URL: %s\n", text.c_str());
}

}  // namespace halvane::net
