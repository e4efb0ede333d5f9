/*
 * Translates the final state of a host record into metric samples and profiler markers, and also
 * formats marker JSON, confirmation-state notifications and event extras. ReportResolveComplete
 * reads the outcome fields the lookup left on the record and sends everything through DNSHooks; as
 * its last step it may put the host on the TRR blocklist. The remaining functions are independent
 * of it and convert the values they are given.
 */
#include "vazazar/dns/DNSTelemetry.h"

#include <stdio.h>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/dns/DNSFlags.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/ResolverTRRService.h"

namespace halvane::net {

namespace {

void Count(const char* aMetric, const char* aKey, const char* aLabel, int64_t aSample) {
  GetDNSHooks().accumulate(aMetric, aKey, aLabel, aSample);
}

void AppendJSONString(std::string& aOut, const std::string& aText) {
  aOut += '"';
  // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and pass the
  // test for control characters. As it is, UTF-8 sequences are copied unchanged.
  for (unsigned char c : aText) {
    if (c == '"' || c == '\\') {
      aOut += '\\';
      aOut += char(c);
    } else if (c < 0x20) {
      // An escape is six characters and a terminator, which fits in eight bytes.
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      aOut += escaped;
    } else {
      aOut += char(c);
    }
  }
  aOut += '"';
}

}  // namespace

void ReportResolveComplete(HostRecord* aRecord, TimeStamp aNow) {
  ResolverTRRService* trr = ResolverTRRService::Instance();
  // This copy owns the text that label points into, so it has to live until the last Count call.
  const std::string providerLabel = trr ? trr->ProviderKey() : std::string(kProviderLabel);
  const char* const label = providerLabel.c_str();
  // Records that are not address records have their own metrics and return early, so they produce
  // no markers, no dispositions and no blocklist entry.
  if (!aRecord->IsAddrRecord()) {
    if (IsRelevantSkipReason(aRecord->trrSkipReason)) {
      Count("dns.trrRelevantSkipReasonTrrFirstTypeRec", label, nullptr, aRecord->trrSkipReason);
    }
    if (aRecord->trrSuccess) {
      Count("dns.httpsRrLookupTime", nullptr, "doh", aRecord->trrDuration);
    } else if (aRecord->nativeSuccess) {
      Count("dns.httpsRrLookupTime", nullptr, "native", aRecord->nativeDuration);
    } else {
      // Reached when neither road succeeded; the sample is the TRR duration even if a native
      // lookup ran as well.
      Count("dns.byTypeFailedLookupTime", nullptr, nullptr, aRecord->trrDuration);
    }
    return;
  }
  // Holds what both markers have in common; each copy below sets its own name and start. The text
  // pointers are borrowed from the record, which must stay alive during addMarker.
  const DNSMarkerEntry base = {"",
                               aRecord->host.c_str(),
                               aRecord->originSuffix.c_str(),
                               aRecord->type,
                               aRecord->mFlags.load(),
                               0,
                               aNow.RawTicks()};
  // The native and TRR blocks are not exclusive: a record whose TRR lookup failed and whose native
  // lookup then succeeded counts both "osOK" and "trrFail". Durations are sampled for successes
  // only.
  if (aRecord->TestState(HostRecord::kNativeUsed)) {
    if (aRecord->nativeSuccess) {
      Count("dns.nativeLookupTime", nullptr, nullptr, aRecord->nativeDuration);
      DNSMarkerEntry marker = base;
      marker.mName = "Native DNS Lookup";
      marker.mStartTicks = aRecord->nativeStart.RawTicks();
      GetDNSHooks().addMarker(marker);
    }
    Count("dns.lookupDisposition", label, aRecord->nativeSuccess ? "osOK" : "osFail", 1);
  }
  if (aRecord->resolverType == uint32_t(ResolverType::TRR)) {
    if (aRecord->trrSuccess) {
      Count("dns.trrLookupTime", label, nullptr, aRecord->trrDuration);
      DNSMarkerEntry marker = base;
      marker.mName = "TRR DNS Lookup";
      marker.mStartTicks = aNow.RawTicks() - uint64_t(aRecord->trrDuration);
      GetDNSHooks().addMarker(marker);
    }
    Count("dns.lookupDisposition", label, aRecord->trrSuccess ? "trrOK" : "trrFail", 1);
  }
  // Without a TRR service the mode counts as off, which skips the skip-reason metrics.
  const uint32_t serviceMode = trr ? trr->Mode() : uint32_t(MODE_TRROFF);
  if (serviceMode == MODE_TRRFIRST || serviceMode == MODE_TRRONLY) {
    const uint32_t reason = aRecord->trrSkipReason;
    const bool nativeUsed = aRecord->TestState(HostRecord::kNativeUsed);
    // A native lookup counts as a fallback only if TRR did not succeed; native use beside a TRR
    // success adds nothing to the fallback metrics.
    const bool fellBack = !aRecord->trrSuccess && nativeUsed;
    const char* const byNative = aRecord->nativeSuccess ? "dns.trrSkipReasonNativeSuccess"
                                                        : "dns.trrSkipReasonNativeFailed";
    Count("dns.trrSkipReasonTrrFirst", label, nullptr, reason);
    if (fellBack) Count(byNative, label, nullptr, reason);
    if (IsRelevantSkipReason(reason)) {
      Count("dns.trrRelevantSkipReasonTrrFirst", label, nullptr, reason);
      if (fellBack) {
        Count(aRecord->nativeSuccess ? "dns.trrRelevantSkipReasonNativeSuccess"
                                     : "dns.trrRelevantSkipReasonNativeFailed",
              label, nullptr, reason);
      }
    }
    if (StaticPrefMirrors::network_trr_retry_on_recoverable_errors() &&
        serviceMode == MODE_TRRFIRST) {
      // The key carries the second skip reason while the sample carries the first. Provider "p"
      // with second reason 7 gives the key "p|7"; with TRR_UNSET it stays "p".
      std::string key = providerLabel;
      if (aRecord->trrSkipReason2 != TRR_UNSET) {
        key += "|" + std::to_string(aRecord->trrSkipReason2);
        Count(aRecord->trrSuccess ? "dns.trrSkipReasonRetrySuccess"
                                  : "dns.trrSkipReasonRetryFailed",
              label, nullptr, aRecord->trrSkipReason2);
      }
      Count("dns.trrSkipReasonStrictMode", key.c_str(), nullptr, reason);
      if (aRecord->trrSuccess) Count("dns.trrAttemptCount", label, nullptr, aRecord->mTrrAttempts);
    }
  }
  // From here on the record's own effective mode decides, not the service-wide mode tested above.
  if (aRecord->effectiveTRRMode == TRR_FIRST_MODE) {
    if (aRecord->mFlags & RESOLVE_DISABLE_TRR) {
      Count("dns.trrDisabled", label, aRecord->nativeSuccess ? "true" : "false", 1);
    } else {
      // The first match wins: TRR success hides the native result, and "BothFailed" also covers a
      // record whose native lookup never ran. For a native success, resolverType picks between the
      // last two labels.
      const char* outcome = aRecord->trrSuccess           ? "TRR"
                            : !aRecord->nativeSuccess     ? "BothFailed"
                            : aRecord->resolverType == 1u ? "NativeAfterTRR"
                                                          : "Native";
      Count("dns.trrFirst", label, outcome, 1);
    }
  }
  switch (aRecord->effectiveTRRMode) {
    case TRR_DISABLED_MODE:
      Count("dns.lookupAlgorithm", nullptr, "0", 1);
      break;
    case TRR_FIRST_MODE:
      Count("dns.lookupAlgorithm", nullptr, "2", 1);
      break;
    case TRR_ONLY_MODE:
      Count("dns.lookupAlgorithm", nullptr, "3", 1);
      break;
    // Other effective modes add no sample.
    default:
      break;
  }
  // A host that DNS over HTTPS failed and the native road answered is kept from DNS over HTTPS
  // for a while (a TTL renewal says nothing about that).
  if (trr && aRecord->resolverType == uint32_t(ResolverType::TRR) && !aRecord->trrSuccess &&
      aRecord->nativeSuccess && !aRecord->TestState(HostRecord::kGetTtl)) {
    trr->AddToBlocklist(aRecord->host, aRecord->originSuffix, aRecord->pb, true);
  }
}

std::string HostResolverMarker::ToJSON() const {
  std::string out = "{\"type\":\"HostResolver\",\"host\":";
  AppendJSONString(out, host);
  out += ",\"originSuffix\":";
  AppendJSONString(out, originSuffix);
  char number[32];
  snprintf(number, sizeof(number), "%lld", static_cast<long long>(qtype));
  out += ",\"qtype\":";
  out += number;
  // JSON has no hexadecimal numbers, so the flags go out as a quoted string: 31 becomes "0x1f".
  snprintf(number, sizeof(number), "0x%x", unsigned(flags));
  out += ",\"flags\":\"";
  out += number;
  out += "\"}";
  return out;
}

const char* ConfirmationStateName(uint32_t aState) {
  static const char* const kNames[] = {
      "CONFIRM_OFF",    "CONFIRM_TRYING_OK",     "CONFIRM_OK",
      "CONFIRM_FAILED", "CONFIRM_TRYING_FAILED", "CONFIRM_DISABLED"};
  // The bound must match the length of kNames. Larger values give an empty string, not null, so
  // NotifyConfirmationState can walk the result without a check.
  return aState < 6 ? kNames[aState] : "";
}

// Returns before observers hear of the state. The task captures aState by value because it runs
// after this call's arguments are gone.
void NotifyConfirmationState(uint32_t aState) {
  // Without a main thread the notification has nobody to reach.
  (void)DispatchToMainThread(NewRunnableFunction("NotifyConfirmationStateTask", [aState] {
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    if (!obs) return;
    std::u16string data;
    // Widening one char at a time is correct because the names are plain ASCII.
    for (const char* c = ConfirmationStateName(aState); *c; ++c) data += char16_t(*c);
    (void)obs->NotifyObservers(nullptr, "network:trr-confirmation",
                               data.c_str());  // observers' answers are theirs
  }));
}

// Appends without clearing the lists and always pushes a key together with its value, so equal
// indexes match if the lists came in with equal lengths. An attemptCount of 3 adds "attemptCount"
// and "3". An absent field adds nothing, while a present but empty text still adds a pair.
void TRRConfirmationContextExtra::ToFfiExtra(std::vector<std::string>& aKeys,
                                             std::vector<std::string>& aValues) const {
  auto text = [&](const char* aKey, const std::optional<std::string>& aValue) {
    if (!aValue) return;
    aKeys.push_back(aKey);
    aValues.push_back(*aValue);
  };
  auto number = [&](const char* aKey, const std::optional<uint32_t>& aValue) {
    if (!aValue) return;
    aKeys.push_back(aKey);
    aValues.push_back(std::to_string(*aValue));
  };
  number("attemptCount", attemptCount);
  text("captivePortal", captivePortal);
  text("contextReason", contextReason);
  text("failedLookups", failedLookups);
  text("networkID", networkID);
  text("results", results);
  text("time", time);
  text("trigger", trigger);
  number("value", value);
}

}  // namespace halvane::net
