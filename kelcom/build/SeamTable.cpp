#include "kelcom/build/SeamTable.h"

#include <string.h>

#include <type_traits>

#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/ThreadsHooks.h"

namespace halvane {

namespace {

using AnySlot = void (*)();

// A seam's slots are function pointers and nothing else, so its table reads as an array of them.
template <class Slots>
SeamRow Row(const char* aName, const char* aFilledBy, Seam<Slots>& aSeam) {
  static_assert(std::is_trivially_copyable_v<Slots>);
  static_assert(sizeof(Slots) % sizeof(AnySlot) == 0 && alignof(Slots) == alignof(AnySlot),
                "a seam holds function pointers only");
  return {aName, aFilledBy, sizeof(Slots) / sizeof(AnySlot), &aSeam.Defaults(), &aSeam.Get()};
}

bool SlotIsSet(const void* aSlots, size_t aIndex) {
  AnySlot slot = nullptr;
  memcpy(&slot, static_cast<const char*>(aSlots) + aIndex * sizeof(AnySlot), sizeof(slot));
  return slot != nullptr;
}

}  // namespace

std::span<const SeamRow> KelcomSeamTable() {
  static const SeamRow kRows[] = {
      Row("DiagnosticsRuntime", "defaults (portable runtime)", DiagnosticsRuntimeSeam()),
      Row("DiagnosticsProfilerHooks", "the profiler", DiagnosticsProfilerSeam()),
      Row("DiagnosticsCrashReporterHooks", "the crash reporter", DiagnosticsCrashReporterSeam()),
      Row("DiagnosticsPreferenceHooks", "the preference service", DiagnosticsPreferenceSeam()),
      Row("DiagnosticsCompanionHooks", "the companion library", DiagnosticsCompanionSeam()),
      Row("ThreadsServiceHooks", "start-up: observer service, shutdown phases",
          ThreadsServiceSeam()),
      Row("MainThreadEventHooks", "start-up: the thread manager", MainThreadEventSeam()),
      Row("ServicesHooks", "the script engine, the content processes", ServicesSeam()),
      Row("AppShutdownHooks", "the terminator, late-write checks, start-up cache, relaunch",
          AppShutdownSeam()),
      Row("ComponentsHooks", "start-up: directory service, chrome registry",
          components::ComponentsSeam()),
      Row("AnonTempFileHooks", "start-up: process type; timers, the user-idle service",
          AnonTempFileSeam()),
      Row("ChromeRegistryHooks", "the locale service, preferences, resource handler",
          chrome::ChromeRegistrySeam()),
      Row("KelcomStartupHooks", "IPC, profiler, cycle collector, script engine, caches",
          KelcomStartupSeam()),
  };
  return kRows;
}

bool SeamDefaultSlotIsSet(const SeamRow& aRow, size_t aIndex) {
  return SlotIsSet(aRow.mDefaults, aIndex);
}

bool SeamInstalledSlotIsSet(const SeamRow& aRow, size_t aIndex) {
  return SlotIsSet(aRow.mInstalled, aIndex);
}

}  // namespace halvane
