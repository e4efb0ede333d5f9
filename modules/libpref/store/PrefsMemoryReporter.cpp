// The preference store's memory reports and the telemetry default of the build's channel.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/PrefNameArena.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsHandOver.h"
#include "modules/libpref/store/PrefsMemoryReporter.h"
#include "modules/libpref/store/PrefsStore.h"
#include "platform/hlvglue/HlvMemory.h"

namespace {

// Null counts as zero bytes, so callers can pass an absent service or string without a check of
// their own.
size_t HeapSizeOf(const void* aPtr) { return aPtr ? hlv_malloc_usable_size(aPtr) : 0; }

// Number of registrations on one domain at which it gets a suspect line of its own.
constexpr uint32_t kSuspectReferents = 1000;

// The channel this build was made for.
constexpr char kUpdateChannel[] = "default";

}  // namespace

BQ_IMPL_ISUPPORTS(PreferencesMemoryReporter, bqIMemoryReporter)

bqresult PreferencesMemoryReporter::CollectReports(bqIHandleReportCallback* aHandleReport,
                                                   bqISupports* aData, bool) {
  auto report = [&](const bqACString& aPath, int32_t aKind, int32_t aUnits, int64_t aAmount,
                    const char* aDescription) {
    // A failing report callback affects only its own line.
    (void)aHandleReport->Callback(bqCString(), aPath, aKind, aUnits, aAmount,
                                  bqCString(aDescription), aData);
  };
  auto heap = [&](const char* aPath, size_t aAmount, const char* aDescription) {
    report(bqCString(aPath), bqIMemoryReporter::KIND_HEAP, bqIMemoryReporter::UNITS_BYTES,
           int64_t(aAmount), aDescription);
  };

  // The totals start at zero and their lines are sent even without a table, so a missing store
  // shows as 0 bytes and not as missing lines.
  size_t hashTable = 0;
  size_t prefValues = 0;
  size_t stringValues = 0;
  if (PrefTable* table = Preferences::Table()) {
    // The table measures only what it owns beyond its own object, so the object's allocation is
    // added here. Records and strings are left to the loop below, which keeps them on separate
    // lines.
    hashTable = HeapSizeOf(table) + table->ShallowSizeOfExcludingThis(HeapSizeOf);
    for (uint32_t i = 0; i < table->SlotCount(); ++i) {
      const PrefRecord* record = table->SlotRecord(i);
      // The loop walks raw slots, not entries, so slots without a live hash or without a record
      // have to be passed over before the record is read.
      if (!PrefTable::IsLiveHash(table->SlotHash(i)) || !record) {
        continue;
      }
      prefValues += HeapSizeOf(record);
      // Only string values hang off the record as further allocations. Each kind is asked for only
      // after the record confirms it has one, and a preference with both a default and a user
      // value adds both strings.
      if (record->Type() == PrefType::String) {
        if (record->HasDefaultValue()) {
          stringValues += HeapSizeOf(record->StringValue(PrefValueKind::Default));
        }
        if (record->HasUserValue()) {
          stringValues += HeapSizeOf(record->StringValue(PrefValueKind::User));
        }
      }
    }
  }
  Preferences* service = Preferences::Instance();
  size_t rootBranches = 0;
  if (service) {
    rootBranches = service->RootBranch()->SizeOfIncludingThis(HeapSizeOf) +
                   service->DefaultRootBranch()->SizeOfIncludingThis(HeapSizeOf);
  }
  size_t domains = 0;
  // This call also fills domains through its second argument, so it has to run before the domains
  // line is reported.
  const size_t callbacks = SizeOfCallbacks(HeapSizeOf, &domains);
  const size_t misc = HeapSizeOf(service) + SharedPrefMapObjectSize(HeapSizeOf);

  heap("explicit/preferences/hash-table", hashTable, "Memory used by libpref's hash table.");
  heap("explicit/preferences/pref-values", prefValues,
       "Memory used by PrefValues hanging off the hash table.");
  heap("explicit/preferences/string-values", stringValues,
       "Memory used by libpref's string pref values.");
  heap("explicit/preferences/root-branches", rootBranches,
       "Memory used by libpref's root branches.");
  heap("explicit/preferences/pref-name-arena",
       Preferences::NameArena() ? Preferences::NameArena()->SizeOfExcludingThis(HeapSizeOf) : 0,
       "Memory used by libpref's arena for pref names.");
  heap("explicit/preferences/callbacks/objects", callbacks, "Memory used by pref callback objects.");
  heap("explicit/preferences/callbacks/domains", domains,
       "Memory used by pref callback domains (pref names and prefixes).");
  heap("explicit/preferences/misc", misc, "Miscellaneous memory used by libpref.");
  // The mapping is shared between processes, so only process type 0 reports it; otherwise the same
  // memory would appear again in each child. It is a mapping and not an allocation, hence the
  // non-heap kind.
  if (Preferences::HasFrozenPrefMap() && halvane::GetServicesHooks().currentProcessType() == 0) {
    report(bqCString("explicit/preferences/shared-memory-map"), bqIMemoryReporter::KIND_NONHEAP,
           bqIMemoryReporter::UNITS_BYTES, int64_t(SharedPrefMapMappedSize()),
           "The shared memory mapping used to share a snapshot of preference values across "
           "processes.");
  }

  // The referent counts need the root branch, so a missing service is created here, after the
  // memory lines have gone out; those lines therefore do not include it. The shutdown test comes
  // first so that a report never tries to create the service again after shutdown. Without a
  // service the report simply ends, still successfully.
  if (!service) {
    if (Preferences::IsShutDown() || !Preferences::CreateService()) {
      return BQ_OK;
    }
    service = Preferences::Instance();
  }
  int64_t strong = 0;
  int64_t alive = 0;
  int64_t dead = 0;
  std::map<std::string, uint32_t> counts;
  std::vector<std::string> suspects;
  // Every registration falls into exactly one of strong, weak and alive, or weak and dead. Dead
  // ones still count towards their domain below, so a pile of leftover weak registrations can make
  // a preference suspect too.
  service->RootBranch()->ForEachRegistration([&](const PrefCallback& aCallback) {
    if (!aCallback.IsWeak()) {
      ++strong;
    } else if (aCallback.GetObserver()) {
      ++alive;
    } else {
      ++dead;
    }
    const bqCString& domain = aCallback.Domain();
    uint32_t& count = counts[std::string(domain.Data(), domain.Length())];
    // Testing for equality adds a domain once, at its 1000th registration. With 1500 registrations
    // it is listed a single time, and the line sent after the walk carries the final count of
    // 1500.
    if (++count == kSuspectReferents) {
      suspects.emplace_back(domain.Data(), domain.Length());
    }
  });
  for (const std::string& suspect : suspects) {
    bqCString path;
    AppendPrintfText(path, "preference-service-suspect/referent(pref=%s)", suspect.c_str());
    report(path, bqIMemoryReporter::KIND_OTHER, bqIMemoryReporter::UNITS_COUNT, counts[suspect],
           "A preference with a suspiciously large number referents (symptom of a leak).");
  }
  auto count = [&](const char* aPath, int64_t aAmount, const char* aDescription) {
    report(bqCString(aPath), bqIMemoryReporter::KIND_OTHER, bqIMemoryReporter::UNITS_COUNT, aAmount,
           aDescription);
  };
  count("preference-service/referent/strong", strong,
        "The number of strong referents held by the preference service.");
  count("preference-service/referent/weak/alive", alive,
        "The number of weak referents held by the preference service that are still alive.");
  count("preference-service/referent/weak/dead", dead,
        "The number of weak referents held by the preference service that are dead.");
  return BQ_OK;
}

// The reporter is created inside the task, so a refused dispatch leaves no object behind.
void RegisterPreferencesReporterLater() {
  // Refused without a main thread; the reporter then waits for the next start of the service.
  (void)halvane::DispatchToMainThread(
      halvane::NewRunnableFunction("RegisterPreferencesReporterTask", [] {
        // Without a reporter manager nobody asks for the report.
        (void)halvane::AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>(new PreferencesMemoryReporter()));
      }));
}

bool TelemetryDefaultForChannel(const char* aChannel) {
  // Names are compared whole and case-sensitively, and aChannel must not be null. A name that is
  // neither in this list nor "release" gives false.
  for (const char* channel : {"nightly", "dawnel", "beta", "default"}) {
    if (strcmp(aChannel, channel) == 0) {
      return true;
    }
  }
  // A release build counts as beta when the default value of "app.update.channel" is exactly
  // "beta". Only the default is read, so a user value cannot change the answer; an absent
  // preference compares as empty text and gives false.
  if (strcmp(aChannel, "release") == 0) {
    bqCString channel;
    // An absent preference leaves the text empty.
    (void)Preferences::GetCStringInto("app.update.channel", channel, PrefValueKind::Default);
    return channel.EqualsString(bqCString("beta"));
  }
  return false;
}

// The order of the three store calls matters: unlocking first copes with a preference that an
// earlier call left locked, and locking last puts the lock on the default just written.
void SetTelemetryDefaultForChannel(const char* aChannel) {
  const bool enabled = TelemetryDefaultForChannel(aChannel);
  // Refused only in a child or without a store, where there is nothing to set.
  (void)Preferences::Unlock("toolkit.telemetry.enabled");
  (void)Preferences::SetBoolValue("toolkit.telemetry.enabled", enabled, PrefValueKind::Default);
  (void)Preferences::Lock("toolkit.telemetry.enabled");
}

// kUpdateChannel is "default", which is in the list of enabled channels, so this build asks for a
// default of true.
void Preferences::SetTelemetryDefault() { SetTelemetryDefaultForChannel(kUpdateChannel); }
