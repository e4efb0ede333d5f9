/*
 * Gathers the program's hook tables into one list, so that code can walk them and ask which hooks
 * are filled in. Most rows are made by MakeSeamRow from a name, a short description and the seam
 * that an accessor function returns; the others come ready-made from functions in detail.
 * KelcomSeamTable keeps the rows in static storage and hands out a view of them. A caller takes a
 * row from that view and passes it, with a slot number, to one of the two query functions, which
 * both read the slot through SlotIsSet.
 */
#include "kelcom/build/SeamTable.h"

#include <string.h>

#include "dom/quota/CipherStrategy.h"
#include "dom/system/IOUtilsPromise.h"
#include "extensions/permissions/PermissionNeighbours.h"
#include "hal/HalNeighbours.h"
#include "intl/idna/DomainNames.h"
#include "intl/locale/LocaleService.h"
#include "intl/strres/StringBundle.h"
#include "intl/uconv/UconvComponents.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/LoadInfoTransfer.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "js/src/builtin/LocaleFormatHooks.h"
#include "js/src/builtin/StringLocale.h"
#include "js/src/frontend/ScopeContext.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/WeakTargetTables.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/GlobalDeclarations.h"
#include "js/src/vm/ObjectFuse.h"
#include "js/src/jit/JitActivation.h"
#include "js/src/vm/Delazification.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/IPCProfilerHooks.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "ipc/glue/BackgroundParentActor.h"
#include "ipc/glue/RemoteTypeValidator.h"
#include "ipc/testshell/KBRShellEnvironment.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/LateWriteCheck.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/companion/LogBridge.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/MemoryTelemetry.h"
#include "kelcom/memory/MemoryReportingHooks.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/io/PlatformPipeInputStream.h"
#include "kelcom/memory/MemoryTelemetryGather.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/SystemInfoHooks.h"
#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TimerThreadHooks.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "security/manager/LockstoreHooks.h"
#include "security/manager/lockstore/LockstorePromise.h"
#include "security/sandbox/win/src/SandboxHooks.h"
#include "storage/DatabaseKeyStore.h"
#include "vazazar/cookie/CookieChannelNeighbours.h"
#include "vazazar/cookie/CookieContentNeighbours.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/protocol/about/AboutNeighbours.h"
#include "vazazar/converters/ConverterNeighbours.h"
#include "vazazar/mime/PreloadNeighbours.h"
#include "vazazar/base/bqIIdentChannel.h"
#include "storage/StatementJSHelper.h"
#include "storage/VacuumScheduler.h"
#include "vazazar/base/NetworkMarkers.h"
#include "vazazar/base/bqISocketProvider.h"
#include "vazazar/dns/DNSHooks.h"
#include "vazazar/dns/TRRService.h"
#include "vazazar/ipc/DNSRequestManagerHooks.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"
#include "modules/libpref/store/PrefsModule.h"
#include "modules/libpref/store/PrefsNeighbours.h"
#include "toolkit/addons/AddonStartupHooks.h"
#include "toolkit/components/experiments/CirrelFeatures.h"
#include "toolkit/components/telemetry/TelemetryUploadHooks.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/startupcache/StartupCacheHooks.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/DllServices.h"
#include "toolkit/vre/VreServicesHooks.h"

namespace halvane {

namespace {

using AnySlot = void (*)();

// Treats the memory at aSlots as a plain run of function pointers, whatever their signatures. A
// hook structure examined this way must therefore consist of function pointers alone: a flag or
// data pointer among them would be read as a slot, and a member of another size would shift the
// slots after it. aIndex counts slots, not bytes, and is not checked against the structure's size,
// so the caller must keep it in range. aSlots must not be null.
bool SlotIsSet(const void* aSlots, size_t aIndex) {
  // AnySlot is only a carrier for the pointer's bytes. The value is compared with null and never
  // called, so it does not matter that the real hook takes other parameters or returns something.
  AnySlot slot = nullptr;
  // Copying the bytes avoids reading a pointer of one function type through an lvalue of another,
  // which the language's aliasing rules do not allow. It relies on pointers to functions of
  // different types having the same size, as they do on Windows. With 8-byte pointers, index 3
  // copies bytes 24 to 31 of the structure.
  memcpy(&slot, static_cast<const char*>(aSlots) + aIndex * sizeof(AnySlot), sizeof(slot));
  // Only the presence of a pointer is tested. A slot that points to a function that does nothing
  // counts as set just like one with a full implementation.
  return slot != nullptr;
}

}  // namespace

// The span refers to the static array and owns nothing, so it can be kept and copied freely while
// the program runs, and its rows are read-only. Rows appear in the order written below, and there
// is no lookup by name here, so a caller that wants one table has to search the span. To list a
// further hook table, include the header that declares its seam and add a row; the list's length
// needs no separate update.
std::span<const SeamRow> KelcomSeamTable() {
  // Being local to the function, the array does not depend on the order in which static objects of
  // different source files are initialised. If the rows are built at run time, that happens on the
  // first call, once, with other threads waiting until it is done. The accessors then run in the
  // order written, and none of them may call KelcomSeamTable, because re-entering the
  // initialisation of a local static is undefined. Names and descriptions are string literals and
  // last as long as the program.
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
      MakeSeamRow("ThreadsScriptHooks", "the script engine's microtask queue and watchdog",
                  ThreadsScriptSeam()),
      MakeSeamRow("MainThreadEventHooks", "start-up: the thread manager", MainThreadEventSeam()),
      MakeSeamRow("ServicesHooks", "the script engine, the content processes", ServicesSeam()),
      MakeSeamRow("AppShutdownHooks", "the terminator, late-write checks, start-up cache, relaunch",
                  AppShutdownSeam()),
      MakeSeamRow("ComponentsHooks", "start-up: directory service, chrome registry",
                  components::ComponentsSeam()),
      MakeSeamRow("VreServicesHooks",
                  "start-up service, window watcher, console log, update directory and manager, "
                  "look and feel, accessibility, media decoding, launcher state",
                  vre::VreServicesSeam()),
      MakeSeamRow("VreCrashReporterHooks", "crash reporting", vre::CrashReporterSeam()),
      MakeSeamRow("AnonTempFileHooks", "start-up: process type; timers, the user-idle service",
                  AnonTempFileSeam()),
      MakeSeamRow("ChromeRegistryHooks", "the locale service, preferences, resource handler",
                  chrome::ChromeRegistrySeam()),
      MakeSeamRow("AddonStartupHooks", "the URL preloader, automation switches, jar handler",
                  addons::AddonStartupSeam()),
      MakeSeamRow("CompanionLogHooks", "the graphics critical log", companion::CompanionLogSeam()),
      MakeSeamRow("CirrelTelemetryHooks", "telemetry (exposure events)", CirrelTelemetrySeam()),
      MakeSeamRow("TelemetryUploadHooks",
                  "the HTTP request library, the URL parser, the oblivious-HTTP upload",
                  murkel::TelemetryUploadSeam()),
      MakeSeamRow("IdnaHooks", "start-up: the IDN service", idna::IdnaSeam()),
      MakeSeamRow("UconvHooks", "start-up: the IDN service's blocklist", uconv::UconvSeam()),
      MakeSeamRow("LocaleServiceHooks",
                  "package identity, fingerprinting resistance",
                  intl::LocaleServiceSeam()),
      MakeSeamRow("TraceRefcntHooks", "start-up: process type, main thread; debug-file list",
                  TraceRefcntSeam()),
      MakeSeamRow("MemoryReportingHooks", "the process managers, the script bridge, windows",
                  MemoryReportingSeam()),
      MakeSeamRow("KelcomStartupHooks", "IPC, profiler, cycle collector, script engine, caches",
                  KelcomStartupSeam()),
      MakeSeamRow("MessageActorHooks", "the IPC actor layer", IPC::MessageActorSeam()),
      MakeSeamRow("ActorLayerHooks", "the crash reporter (IPC annotations)", ipc::ActorLayerSeam()),
      MakeSeamRow("RemoteTypeValidatorHooks",
                  "content-process management (principals against remote types)",
                  ipc::RemoteTypeValidatorSeam()),
      MakeSeamRow("BackgroundServiceHooks",
                  "storage, workers, messaging, media and network services (background requests)",
                  ipc::BackgroundServiceSeam()),
      MakeSeamRow("StructuredCloneHooks", "the script engine's structured-clone data",
                  ipc::StructuredCloneSeam()),
      MakeSeamRow("SecurityInfoSerialiserHooks", "the certificate and TLS services",
                  ipc::SecurityInfoSerialiserSeam()),
      MakeSeamRow("IPCStreamHooks",
                  "the decrypting file input stream, the networking base's file and buffered "
                  "input streams",
                  ipc::IPCStreamSeam()),
      MakeSeamRow("CipherStrategyHooks", "the quota manager's cipher strategy",
                  quota::CipherStrategySeam()),
      MakeSeamRow("LoadInfoTransferHooks",
                  "the browsing contexts of document loading, the cookie-jar settings",
                  ipc::LoadInfoTransferSeam()),
      MakeSeamRow("RandomAccessStreamHooks",
                  "the networking base's file streams, the quota manager",
                  ipc::RandomAccessStreamSeam()),
      MakeSeamRow("MessageNameHooks", "the generated IPC protocols", IPC::MessageNameSeam()),
      MakeSeamRow("IpcProfilerHooks", "the profiler (state, label frames, markers)",
                  IPC::IpcProfilerSeam()),
      MakeSeamRow("ChildProcessHooks", "the crash reporter, telemetry, the start-up code",
                  ipc::ChildProcessSeam()),
      MakeSeamRow("UtilityProcessHooks",
                  "the crash reporter, telemetry, the profiler, application start-up, the script "
                  "engine, the media plug-in service, Media Foundation",
                  ipc::UtilityProcessSeam()),
      MakeSeamRow("MessageChannelHooks",
                  "the child-process host, crash reporter, telemetry, graphics log and process model",
                  ipc::MessageChannelSeam()),
      MakeSeamRow("TimerThreadHooks", "telemetry, the profiler's markers", TimerThreadSeam()),
      MakeSeamRow("IdleSchedulerHooks", "content processes and the parent's idle scheduler",
                  IdleSchedulerSeam()),
      MakeSeamRow("MemoryTelemetryHooks", "start-up: the memory reporter manager",
                  MemoryTelemetrySeam()),
      MakeSeamRow("MemoryTelemetryRecorderHooks",
                  "telemetry, the process managers, the window mediator, the stream transport",
                  MemoryTelemetryRecorderSeam()),
      MakeSeamRow("LockstoreHooks", "the lockstore (certificates)", security::LockstoreSeam()),
      MakeSeamRow("LockstoreScriptHooks", "the script bridge (lockstore promises)",
                  security::LockstoreScriptSeam()),
      MakeSeamRow("ShellEnvironmentHooks", "the script engine (the test shell's environment)",
                  ipc::ShellEnvironmentSeam()),
      MakeSeamRow("KeyStoreStartupHooks", "start-up: compatibility.ini",
                  storage::KeyStoreStartupSeam()),
      MakeSeamRow("ScriptBridgeHooks", "the script bridge (statement helpers)",
                  storage::ScriptBridgeSeam()),
      MakeSeamRow("VacuumSchedulerHooks", "the script bridge (automation)",
                  storage::VacuumSchedulerSeam()),
      MakeSeamRow("SystemInfoHooks", "look-and-feel, package identity, hybrid cores, telemetry, "
                  "script promises", SystemInfoSeam()),
      MakeSeamRow("LateWriteHooks", "telemetry: recording switch, stack processor",
                  LateWriteSeam()),
      MakeSeamRow("PrefsStartupHooks", "start-up: background-task mode", PrefsStartupSeam()),
      MakeSeamRow("PrefsStringBundleHooks", "the string bundles", PrefsStringBundleSeam()),
      MakeSeamRow("StringBundleIPCHooks", "content-process management: shared bundles",
                  intl::StringBundleIPCSeam()),
      MakeSeamRow("PermissionHooks", "content processes, history, browsing contexts, telemetry",
                  permissions::PermissionSeam()),
      MakeSeamRow("HalNeighbourHooks",
                  "DOM windows, tab actors and the content protocol, the screen manager, "
                  "power metrics",
                  hal::HalNeighbourSeam()),
      MakeSeamRow("IOUtilsScriptHooks", "the script engine and DOM bindings: file-service promises",
                  dom::IOUtilsScriptSeam()),
      MakeSeamRow("CookieHooks", "string bundles (console texts), web security policies, telemetry",
                  net::CookieSeam()),
      MakeSeamRow("CookieChannelHooks",
                  "privacy protections (third-party analysis, storage attributes), document loading",
                  net::CookieChannelSeam()),
      MakeSeamRow("CookieContentHooks", "content process management (principal checks)",
                  net::CookieContentSeam()),
      MakeSeamRow("ObjectModelHooks", "the engine's objects (tracing, class names)",
                  js::gc::ObjectModelSeam()),
      MakeSeamRow("FuseDependentHooks", "the optimising compiler (object-fuse dependents)",
                  js::FuseDependentSeam()),
      MakeSeamRow("GlobalObjectHooks", "the realm's global object (standard prototypes)",
                  js::GlobalObjectSeam()),
      MakeSeamRow("LocaleFormatHooks", "the internationalisation built-ins (locale forms)",
                  js::LocaleFormatSeam()),
      MakeSeamRow("StringLocaleHooks", "the internationalisation built-ins (collator, locales)",
                  js::StringLocaleSeam()),
      MakeSeamRow("FunctionCreationHooks", "function objects and self-hosted code",
                  js::FunctionCreationSeam()),
      MakeSeamRow("DeclarationFunctionHooks",
                  "function objects (hoisted function declarations of global and eval code)",
                  js::DeclarationFunctionSeam()),
      MakeSeamRow("WindowProxyHooks", "the browser's WindowProxy of globals",
                  js::WindowProxySeam()),
      MakeSeamRow("ScopeContextHooks",
                  "function objects and environments (code compiled inside a scope chain)",
                  js::frontend::ScopeContextSeam()),
      MakeSeamRow("StencilInstantiationHooks",
                  "function objects, and scopes with bindings or environments",
                  js::frontend::StencilInstantiationSeam()),
      MakeSeamRow("SweepingHooks", "none: the collector's sweeping and compacting are wired",
                  js::gc::SweepingSeam()),
      MakeSeamRow("CellSweepingHooks", "the engine's objects, shapes, property maps and strings",
                  js::gc::CellSweepingSeam()),
      MakeSeamRow("SweepGroupEdgeHooks", "compartments (cross-compartment wrappers)",
                  js::gc::SweepGroupEdgeSeam()),
      MakeSeamRow("WeakTargetHooks",
                  "the WeakRef and FinalizationRegistry built-ins, the embedding's job queue",
                  js::gc::WeakTargetSeam()),
      MakeSeamRow("InterpreterFrameHooks",
                  "the bytecode's functions, environments, principals",
                  js::InterpreterFrameSeam()),
      MakeSeamRow("InterpreterHooks",
                  "the JIT's entry and tier-up, the debugger's hooks, function objects",
                  js::InterpreterSeam()),
      MakeSeamRow("ErrorLocationHooks", "the interpreter's frames", js::ErrorLocationSeam()),
      MakeSeamRow("ScriptBytecodeHooks", "the bytecode format's instruction lengths",
                  js::ScriptBytecodeSeam()),
      MakeSeamRow("ScriptJitHooks", "the JIT's per-script data", js::ScriptJitSeam()),
      MakeSeamRow("DelazificationHooks",
                  "the front end's stencil sets and its compilation of lazy functions",
                  js::DelazificationSeam()),
      MakeSeamRow("JitActivationHooks",
                  "the optimising JIT's frame rebuilding, WebAssembly's unwinder and code",
                  js::jit::JitActivationSeam()),
      MakeSeamRow("ScriptSourceEmbedderHooks",
                  "the script bridge (private values, file-name checks, retrievable sources)",
                  js::ScriptSourceEmbedderSeam()),
      MakeSeamRow("ProfileServiceHooks",
                  "the shell service, the start-up lock, the profile lock",
                  ProfileServiceSeam()),
      detail::NetworkSeamRow(),
      MakeSeamRow("NetworkProfilerHooks", "the profiler", net::NetworkProfilerSeam()),
      MakeSeamRow("SocketProviderHooks", "the socket provider service (wired at start-up)",
                  net::SocketProviderSeam()),
      detail::ProxySeamRow(),
      detail::AuthSeamRow(),
      MakeSeamRow("DNSHooks", "the I/O service, the link service, profiler markers, telemetry",
                  net::DNSSeam()),
      MakeSeamRow("TRRHooks",
                  "the socket thread, captive portal, link service, proxy lookup of the HTTP "
                  "channels, telemetry events, content processes",
                  net::TRRSeam()),
      MakeSeamRow("DNSRequestManagerHooks",
                  "the networking and socket-process actors that carry DNS requests",
                  net::DNSRequestManagerSeam()),
      MakeSeamRow("PlatformPipeHooks", "the IPC I/O thread (wired at start-up)",
                  PlatformPipeSeam()),
      MakeSeamRow("ObjectStreamHooks", "the component model (wired at start-up)",
                  ObjectStreamSeam()),
      MakeSeamRow("SandboxNeighbourHooks",
                  "the crash reporter, telemetry, the Win32k decision, the graphics adapter, the "
                  "DLL services",
                  SandboxNeighbourSeam()),
      MakeSeamRow("RequestHooks", "telemetry (page-load metrics)", net::RequestSeam()),
      MakeSeamRow("AboutHooks", "the web console reporter", net::AboutSeam()),
      MakeSeamRow("UrlClassifierHooks",
                  "the classifier database, browsing contexts, extension policies, telemetry",
                  net::UrlClassifierSeam()),
      MakeSeamRow("ConverterHooks",
                  "telemetry (content_decoding_error_report), the load's site, the HTTP "
                  "channel's compression dictionary",
                  net::ConverterSeam()),
      MakeSeamRow("PreloadHooks",
                  "the style system's media queries, the image library, the media decoders, the "
                  "document console",
                  net::PreloadSeam()),
      MakeSeamRow("ChannelIdHooks", "the HTTP handler", net::ChannelIdSeam()),
      MakeSeamRow("StartupCacheHooks", "telemetry (startupCache.requests)", StartupCacheSeam()),
      MakeSeamRow("DllServicesHooks", "telemetry (base recording), the widget layer's path sanitiser",
                  DllServicesSeam()),
      detail::FileSeamRow(),
      detail::ArchiveProtocolSeamRow(),
  };
  // The array converts to a span whose length comes from the array's own bounds, so the count
  // always matches the rows above. Returning a view is valid only because the array is static;
  // with an automatic array it would dangle.
  return kRows;
}

// Tells whether a hook has something to fall back on before anything is installed. aIndex is the
// position of the hook among the function pointers of the row's table, counted from 0, and must be
// below the number of slots there. Asking both queries about the same index is informative when
// they differ: false here and true from SeamInstalledSlotIsSet means the hook is filled only in
// the installed table.
bool SeamDefaultSlotIsSet(const SeamRow& aRow, size_t aIndex) {
  // The row's mDefaults is passed on without a null test, so the row should be one obtained from
  // KelcomSeamTable and not a blank one.
  return SlotIsSet(aRow.mDefaults, aIndex);
}

// Uses the same slot numbering as SeamDefaultSlotIsSet, so one index can be put to both. If both
// return true, that does not show whether the default has been replaced, since the two pointers
// are not compared with each other.
bool SeamInstalledSlotIsSet(const SeamRow& aRow, size_t aIndex) {
  // The slot is read again on each call and nothing is remembered in between. The read takes no
  // lock and is not atomic, so it must not overlap with another thread's write to the same slot;
  // ask once the wiring is done, or on the thread that does it.
  return SlotIsSet(aRow.mInstalled, aIndex);
}

}  // namespace halvane
