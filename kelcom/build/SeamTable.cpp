#include "kelcom/build/SeamTable.h"

#include <string.h>

#include "intl/idna/DomainNames.h"
#include "intl/uconv/UconvComponents.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/memory/MemoryReportingHooks.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/tasks/TimerThreadHooks.h"
#include "kelcom/threads/ThreadsHooks.h"

namespace halvane {

namespace {

using AnySlot = void (*)();

bool SlotIsSet(const void* aSlots, size_t aIndex) {
  AnySlot slot = nullptr;
  memcpy(&slot, static_cast<const char*>(aSlots) + aIndex * sizeof(AnySlot), sizeof(slot));
  return slot != nullptr;
}

}  // namespace

std::span<const SeamRow> KelcomSeamTable() {
  static const SeamRow kRows[] = {
      MakeSeamRow("DiagnosticsRuntime", "defaults (portable runtime)", DiagnosticsRuntimeSeam()),
      MakeSeamRow("DiagnosticsProfilerHooks", "the profiler", DiagnosticsProfilerSeam()),
      MakeSeamRow("DiagnosticsCrashReporterHooks", "the crash reporter",
                  DiagnosticsCrashReporterSeam()),
      MakeSeamRow("DiagnosticsPreferenceHooks", "the preference service",
                  DiagnosticsPreferenceSeam()),
      MakeSeamRow("DiagnosticsCompanionHooks", "the companion library", DiagnosticsCompanionSeam()),
      MakeSeamRow("ThreadsServiceHooks", "start-up: observer service, shutdown phases",
                  ThreadsServiceSeam()),
      MakeSeamRow("MainThreadEventHooks", "start-up: the thread manager", MainThreadEventSeam()),
      MakeSeamRow("ServicesHooks", "the script engine, the content processes", ServicesSeam()),
      MakeSeamRow("AppShutdownHooks", "the terminator, late-write checks, start-up cache, relaunch",
                  AppShutdownSeam()),
      MakeSeamRow("ComponentsHooks", "start-up: directory service, chrome registry",
                  components::ComponentsSeam()),
      MakeSeamRow("AnonTempFileHooks", "start-up: process type; timers, the user-idle service",
                  AnonTempFileSeam()),
      MakeSeamRow("ChromeRegistryHooks", "the locale service, preferences, resource handler",
                  chrome::ChromeRegistrySeam()),
      MakeSeamRow("IdnaHooks", "start-up: the IDN service", idna::IdnaSeam()),
      MakeSeamRow("UconvHooks", "start-up: the IDN service's blocklist", uconv::UconvSeam()),
      MakeSeamRow("TraceRefcntHooks", "start-up: process type, main thread; debug-file list",
                  TraceRefcntSeam()),
      MakeSeamRow("MemoryReportingHooks", "the process managers, the script bridge, windows",
                  MemoryReportingSeam()),
      MakeSeamRow("KelcomStartupHooks", "IPC, profiler, cycle collector, script engine, caches",
                  KelcomStartupSeam()),
      MakeSeamRow("MessageActorHooks", "the IPC actor layer", IPC::MessageActorSeam()),
      MakeSeamRow("MessageNameHooks", "the generated IPC protocols", IPC::MessageNameSeam()),
      MakeSeamRow("IpcProfilerHooks", "the profiler", IPC::IpcProfilerSeam()),
      MakeSeamRow("TimerThreadHooks", "telemetry, the profiler's markers", TimerThreadSeam()),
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
