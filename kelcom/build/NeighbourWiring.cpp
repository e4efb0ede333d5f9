#include "kelcom/build/NeighbourWiring.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "intl/encoding/StreamDecoders.h"
#include "kelcom/build/Omnijar.h"
#include "intl/idna/DomainNames.h"
#include "intl/locale/LanguageAtomService.h"
#include "intl/locale/LocaleService.h"
#include "intl/strres/StringBundle.h"
#include "intl/uconv/UconvComponents.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/generated/ProtocolNames.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/PlatformPipeIO.h"
#include "ipc/glue/ProtocolUtils.h"
#include "js/src/gc/ObjectModelHooks.h"
#include "js/src/frontend/BytecodeOpcodes.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/ScopeContext.h"
#include "js/src/frontend/ScriptInstantiation.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/jit/JitScript.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "dom/quota/DecryptingInputStream.h"
#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "ipc/glue/IdleSchedulerChild.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/ProcessChild.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/LateWriteCheck.h"
#include "kelcom/build/RandomAccessStreamWiring.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "vazazar/protocol/resource/ResourceSubstitution.h"
#include "kelcom/companion/LogBridge.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/MemoryTelemetry.h"
#include "kelcom/memory/MemoryTelemetryGather.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/PrefsModule.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/components/terminator/ShutdownHangTerminator.h"
#include "toolkit/mayday/CrashHelperGlue.h"
#include "toolkit/mayday/CrashReporterNeighbours.h"
#include "toolkit/profiles/ProfileServiceHooks.h"
#include "toolkit/startupcache/StartupCache.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/ProcessType.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/RuntimeInfo.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "kelcom/streams/StreamServices.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URLStatics.h"
#include "vazazar/base/bqBufferedStreams.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/converters/bqUnknownContentSniffer.h"
#include "vazazar/dns/IDNBlocklist.h"
#include "vazazar/socket/SocketProviderService.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane {

namespace {

// Once the thread manager runs, the services' view of the main thread's event loop is its main
// thread; until then (and again after shutdown) they keep their own fallback queue.
bool DispatchThroughMainThread(bqIRunnable* aRunnable) {
  return BQ_SUCCEEDED(
      DispatchToMainThreadQueue(RefPtr<bqIRunnable>(aRunnable), bqIEventTarget::DISPATCH_FALLIBLE));
}
bool HasRegisteredCurrentThread() { return GetCurrentThreadIfRegistered() != nullptr; }
void ProcessCurrentThreadPendingEvents() {
  if (bqThread* thread = GetCurrentThreadIfRegistered()) {
    while (HasPendingEventsOn(thread)) {
      // Runs what is queued; a failure of one pass ends the loop through HasPendingEventsOn.
      (void)ProcessPendingEventsFor(thread, 0xFFFFFFFFu);
    }
  }
}
bool ProcessCurrentThreadNextEvent(bool aMayWait) {
  return GetCurrentThreadIfRegistered() && ProcessNextEventOn(nullptr, aMayWait);
}

// The trace logs name a child's files after its process type.
const char* TraceProcessTypeName() {
  return ProcessTypeName(int32_t(GetServicesHooks().currentProcessType()));
}

uint32_t ReachedShutdownPhase() { return uint32_t(AppShutdown::CurrentPhase()); }

// The threading core's notifications (memory pressure) go out through the observer service.
bool NotifyThroughObserverService(const char* aTopic, const char16_t* aData) {
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  return service && BQ_SUCCEEDED(service->NotifyObservers(nullptr, aTopic, aData));
}

// The directory service stands behind the component manager's directory lookups.
bool DirectoryFromService(const char* aKey, bqAString& aPath) {
  if (!bqDirectoryService::gService) {
    return false;
  }
  bqCOMPtr<bqIFile> dir;
  if (BQ_FAILED(bqDirectoryService::gService->Get(aKey, bqIFile::kIID,
                                                  reinterpret_cast<void**>(getter_AddRefs(dir))))) {
    return false;
  }
  return BQ_SUCCEEDED(dir->GetPath(aPath));
}

// The profile directories for the shutdown's late-write checks, as the directory service (and so
// the directory provider) answers them.
char16_t* CopyDirectoryPathFromService(const char* aKey) {
  bqString path;
  if (!DirectoryFromService(aKey, path)) {
    return nullptr;
  }
  auto* copy = static_cast<char16_t*>(malloc((path.Length() + 1) * sizeof(char16_t)));
  if (copy) {
    memcpy(copy, path.get(), path.Length() * sizeof(char16_t));
    copy[path.Length()] = 0;
  }
  return copy;
}

// The display escaping of URI text keeps the IDN service's blocklist escaped.
bqresult DefaultIDNBlocklistRanges(bqTArray<uconv::BlocklistRange>& aRanges) {
  net::IDNBlocklist list;
  net::FillDefaultIDNBlocklist(list);
  aRanges.Clear();
  for (const net::BlockedCodePointRange& range : list) {
    aRanges.AppendElement(uconv::BlocklistRange{range.mFirst, range.mLast});
  }
  return BQ_OK;
}

// Only classes whose registry entry is present in this process and carries the flag may be
// created from stored data.
bool IsDeserializableClass(const bqCID& aClass) {
  const components::StaticModule* module = components::StaticComponents::ModuleByCID(aClass);
  return module && module->Active() && module->mFlag == 1;
}

bool ChromeRegistryAvailable() { return bool(chrome::ChromeRegistryChrome::GetSingleton()); }

// The chrome registry's "resource" directives reach the resource handler as spec text: the two
// speak of different URI types.
bqresult SetResourceSubstitutionForChrome(const bqACString& aHost, bqIURI* aBase,
                                          uint32_t aFlags) {
  bqCString spec;
  if (aBase) {
    BQ_TRY(aBase->GetSpec(spec));
  }
  return net::SetResourceSubstitutionFromSpec(aHost, spec, aFlags);
}

// The chrome registry selects its packages' locales through the locale service.
void AppLocaleAsLangTag(bqACString& aLocale) {
  (void)intl::LocaleService::GetInstance()->GetAppLocaleAsLangTag(aLocale);  // always succeeds
}
void AppLocaleAsBCP47(bqACString& aLocale) {
  (void)intl::LocaleService::GetInstance()->GetAppLocaleAsBCP47(aLocale);  // always succeeds
}
void RequestedLocale(bqACString& aLocale) {
  (void)intl::LocaleService::GetInstance()->GetRequestedLocale(aLocale);  // always succeeds
}
bool IsLocaleRTL(const bqACString& aLocale) { return intl::LocaleService::IsLocaleRTL(aLocale); }

// Localized preference values are read from the string-bundle service.
bqresult StringFromBundle(const bqACString& aBundleUrl, const bqACString& aKey, bqAString& aValue) {
  bqresult rv = BQ_OK;
  bqCOMPtr<bqIStringBundleService> service =
      do_GetService("@halvane/intl/stringbundle;1", &rv).As<bqIStringBundleService>();
  if (!service) {
    return BQ_FAILED(rv) ? rv : BQ_ERROR_NOT_AVAILABLE;
  }
  bqCString url(aBundleUrl);
  bqCOMPtr<bqIStringBundle> bundle;
  BQ_TRY(service->CreateBundle(url.get(), getter_AddRefs(bundle)));
  return bundle->GetStringFromUtf8Name(aKey, aValue);
}

// The streams hand over their reference to the stream they want buffered.
bqresult AdoptIntoBufferedInputStream(bqIInputStream** aResult, bqIInputStream* aStream,
                                      uint32_t aBufferSize) {
  bqCOMPtr<bqIInputStream> source = bqCOMPtr<bqIInputStream>::dont_AddRef(aStream);
  return BQ_NewBufferedInputStream(aResult, source, aBufferSize);
}

// The manifest modifiers compare with what the runtime information reports.
void GatherManifestValuesFromRuntime(components::ManifestValues* aValues) {
  vre::ManifestValuesFromRuntime values;
  vre::GatherRuntimeManifestValues(values);
  aValues->mAppID = values.appID;
  aValues->mAppVersion = values.appVersion;
  aValues->mPlatformVersion = values.platformVersion;
  aValues->mOS = values.OS;
  aValues->mKelcomABI = values.kelcomABI;
}

// The shutdown's restart starts the browser again; a failed start has printed why, and the
// process ends either way.
void RelaunchAtShutdown() { (void)RelaunchBrowser(false); }

bool ArchivePath(bool aApp, bqAString& aPath) {
  bqCOMPtr<bqIFile> file = Omnijar::GetPath(aApp ? Omnijar::APP : Omnijar::ZRE);
  return file && BQ_SUCCEEDED(file->GetPath(aPath));
}

bool ArchiveEntry(const bqAString& aArchivePath, const bqACString& aEntry, bqACString& aText) {
  for (Omnijar::Type type : {Omnijar::ZRE, Omnijar::APP}) {
    bqCOMPtr<bqIFile> file = Omnijar::GetPath(type);
    bqString path;
    if (!file || BQ_FAILED(file->GetPath(path)) || !path.EqualsString(aArchivePath)) continue;
    RefPtr<bqZipArchive> archive = Omnijar::GetReader(type);
    if (!archive) return false;
    bqCString entry(aEntry);
    bqZipItemPtr item(archive, entry.get(), true);
    if (!item.Buffer()) return false;
    aText.AssignChars(reinterpret_cast<const char*>(item.Buffer()), item.Length());
    return true;
  }
  return false;
}

// The terminator makes its watchdog when it is told of the first phase.
void StartHangTerminator() {}

void BeginStartupCacheShutdownWrite() {
  if (StartupCache* cache = StartupCache::ExistingInstance()) cache->OnShutdownConfirmed();
}

void FinishStartupCacheShutdownWrite() {
  if (StartupCache* cache = StartupCache::ExistingInstance()) cache->FinishShutdownWrite();
}

bool IsCrashReportingOnForChildren() { return vre::GetCrashReporterHooks().isCrashReportingOn(); }

// A child that broke the protocol is ended by its host, through the handle of its spawn.
void EndChildThroughItsHost(int32_t aPid) {
  ipc::OstrelChildProcessHost::ForEachHost([aPid](ipc::OstrelChildProcessHost* aHost) {
    if (aHost->ChildPid() == aPid) aHost->TerminateForProtocolError();
  });
}

RefPtr<bqIInputStream> NewEmptyDecryptingFileInputStream() {
  return quota::NewDecryptingFileInputStreamForDeserialization();
}

bool FinalizeOrphanedChildMinidump(uint32_t aPid, int32_t aProcessType, std::u16string* aDumpId) {
  bqString id;
  if (!Mayday::CompleteLoneChildMinidump(aPid, ProcessTypeCrashName(aProcessType), &id)) {
    return false;
  }
  aDumpId->assign(id.get(), id.Length());
  return true;
}

void InstallChildProcessNeighbours() {
  ipc::ChildProcessHooks children = ipc::GetChildProcessHooks();
  children.isCrashReportingOn = IsCrashReportingOnForChildren;
  children.addCrashReportingArgs = Mayday::AddWreckaidChildArgs;
  children.registerChildWithCrashHelper = Mayday::RegisterChildWithWreckaid;
  children.finalizeOrphanedMinidump = FinalizeOrphanedChildMinidump;
  children.childUsesSeparateExecutable = ChildUsesSeparateExecutable;
  ipc::ChildProcessSeam().Install(children);
  ipc::MessageChannelHooks channel = ipc::GetMessageChannelHooks();
  channel.endChildAfterProtocolError = EndChildThroughItsHost;
  channel.appendShutdownState = ipc::ProcessChild::AppendToIPCShutdownStateAnnotation;
  ipc::MessageChannelSeam().Install(channel);
  ipc::IPCStreamSeam().Install(
      {.newDecryptingFileInputStream = NewEmptyDecryptingFileInputStream,
       .newFileInputStream = net::NewFileInputStreamForDeserialization,
       .newBufferedInputStream = net::NewBufferedInputStreamForDeserialization});
  detail::WireRandomAccessStreams(true);
  ipc::InstallPrincipalInfoConversions();
  ipc::InstallIdleSchedulerClient();
}

// Set while the engine main keeps crash reporting wired beyond the component model's life.
bool sCrashReportingWiredForEngineMain = false;

}  // namespace

void WireEngineMainNeighbours() {
  Mayday::InstallCrashReporterNeighbours();
  sCrashReportingWiredForEngineMain = true;
}

void UnwireEngineMainNeighbours() {
  if (!sCrashReportingWiredForEngineMain) return;
  sCrashReportingWiredForEngineMain = false;
  Mayday::ResetCrashReporterNeighbours();
}

void WireThreadManagerNeighbours() {
  // The companion library's logger learns the "::" module levels read before it was wired, and
  // every later setting.
  DiagnosticsCompanionHooks companion = GetDiagnosticsCompanionHooks();
  companion.setCompanionLogLevel = [](const char* aName, LogLevel aLevel) {
    set_companion_log_level(aName, uint8_t(std::clamp(int32_t(aLevel), 0, 255)));
  };
  DiagnosticsCompanionSeam().Install(companion);
  LogModuleManager::ForwardCompanionLevels();

  MainThreadEventSeam().Install({
      .dispatchToMainThread = DispatchThroughMainThread,
      .hasCurrentThread = HasRegisteredCurrentThread,
      .processPendingEvents = ProcessCurrentThreadPendingEvents,
      .processNextEvent = ProcessCurrentThreadNextEvent,
  });

  ThreadsServiceHooks threads = GetThreadsServiceHooks();
  threads.currentShutdownPhase = ReachedShutdownPhase;
  ThreadsServiceSeam().Install(threads);
  Mayday::InstallCrashReporterNeighbours();
  InstallChildProcessNeighbours();

  // The observer service registers its reporter face with the memory reporter manager.
  ServicesHooks services = GetServicesHooks();
  services.addWeakMemoryReporter = AddWeakMemoryReporter;
  services.removeWeakMemoryReporter = RemoveWeakMemoryReporter;
  services.addStrongMemoryReporter = [](bqIMemoryReporter* aReporter) {
    return AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>(aReporter));
  };
  ServicesSeam().Install(services);

  TraceRefcntHooks trace = GetTraceRefcntHooks();
  trace.isParentProcess = IsParentProcessType;
  trace.processTypeName = TraceProcessTypeName;
  trace.markCurrentThreadAsMain = MarkCurrentThreadAsMain;
  TraceRefcntSeam().Install(trace);

  AnonTempFileHooks tempFiles = AnonTempFileSeam().Get();
  tempFiles.isParentProcess = IsParentProcessType;
  AnonTempFileSeam().Install(tempFiles);
}

void WireObserverServiceNeighbours() {
  ThreadsServiceHooks threads = GetThreadsServiceHooks();
  threads.notifyObservers = NotifyThroughObserverService;
  ThreadsServiceSeam().Install(threads);
}

namespace {

// Scripts walk their bytecode by the instruction lengths of the bytecode format.
uint32_t BytecodeFormatOpcodeLength(uint8_t aOp) {
  return aOp < js::JSOP_LIMIT ? js::CodeSpecTable[aOp].length : 0;
}

}  // namespace

void WireComponentManagerNeighbours() {
  // The collector traces and names the engine's native objects, and sweeping finalizes dead
  // objects, shapes, property maps, strings and BigInts through their families.
  js::InstallObjectModel();
  // Atoms and symbols are heap cells; errors made from reports keep the report for printing.
  js::InstallEngineCells();
  js::InstallStringFinalizer();
  // Engine start-up makes the shared immutable-strings cache and the last shutdown frees it.
  js::InstallSharedImmutableStringsStartup();
  js::InstallBigIntFinalizer();
  js::ScriptBytecodeSeam().Install({.opcodeLength = BytecodeFormatOpcodeLength});
  // The collector traces and finalizes scripts through the script model, which hands a dead
  // script's JIT data to the JIT.
  js::InstallScriptModel();
  js::jit::InstallJitScriptRelease();
  // Interpreter frames read slot counts and live slots from the scripts, and make their rest
  // parameters as the engine's arrays.
  js::InstallScriptFrameQueries();
  js::InstallInterpreterArrays();
  // Error reports are located at the instruction the innermost interpreter frame runs.
  js::ErrorLocationSeam().Install({.innermostScriptLocation = js::InnermostScriptLocation});
  // Instantiating a stencil makes its source object, scopes and scripts in the script core.
  js::frontend::InstallScriptInstantiation();
  // Background delazification compiles the lazy functions of compiled script data.
  js::frontend::InstallStencilDelazification();
  // Scopes get their binding data and environment shapes, frames their function environments.
  js::InstallEnvironments();
  // Compiled functions become function objects; standard constructors and prototypes come
  // from the realm's global, whose standard classes are made on first use.
  js::InstallGlobalObjects();
  // Converter streams decode every label of the Encoding Standard through the encodings family.
  encoding::InstallStreamDecoderFactory();
  // Memory telemetry's gathers read the memory reporter manager.
  MemoryTelemetryHooks telemetry = GetMemoryTelemetryHooks();
  telemetry.gatherReports = GatherMemoryTelemetry;
  MemoryTelemetrySeam().Install(telemetry);
  components::ComponentsHooks hooks = components::GetComponentsHooks();
  hooks.getDirectory = DirectoryFromService;
  hooks.chromeRegistryAvailable = ChromeRegistryAvailable;
  hooks.chromeRegistryDirective = chrome::DispatchManifestDirective;
  hooks.gatherManifestValues = GatherManifestValuesFromRuntime;
  hooks.getArchivePath = ArchivePath;
  hooks.readArchiveEntry = ArchiveEntry;
  components::ComponentsSeam().Install(hooks);
  ObjectStreamSeam().Install(
      {.isDeserializableClass = IsDeserializableClass, .createInstance = CallCreateInstance});
  // Message channels confirm that both ends run this build.
  ipc::MessageChannelHooks channels = ipc::GetMessageChannelHooks();
  channels.platformBuildID = GetPlatformBuildID;
  ipc::MessageChannelSeam().Install(channels);
  // The late-write check needs the directory service, which starts with the component manager.
  AppShutdownHooks shutdown = AppShutdownSeam().Get();
  shutdown.prepareLateWriteChecks = LateWriteCheck::Prepare;
  shutdown.startLateWriteChecks = LateWriteCheck::Arm;
  shutdown.endLateWriteChecks = LateWriteCheck::Disarm;
  shutdown.copyDirectoryPath = CopyDirectoryPathFromService;
  shutdown.relaunch = RelaunchAtShutdown;
  shutdown.releaseProfileLock = UnlockActiveProfile;
  shutdown.startHangTerminator = StartHangTerminator;
  shutdown.hangTerminatorAdvancePhase = ShutdownHangTerminator::AdvancePhase;
  shutdown.startupCacheBeginShutdownWrite = BeginStartupCacheShutdownWrite;
  shutdown.startupCacheEnsureShutdownWriteComplete = FinishStartupCacheShutdownWrite;
  AppShutdownSeam().Install(shutdown);
  // A purge decided before the component model started reaches the cache now.
  if (vre::TakeStartupCacheDiscardRequest()) StartupCache::DiscardDiskCache();
  vre::VreServicesHooks vreServices = vre::GetVreServicesHooks();
  vreServices.discardStartupCache = StartupCache::DiscardDiskCache;
  vre::VreServicesSeam().Install(vreServices);

  chrome::ChromeRegistryHooks chromeHooks = chrome::GetChromeRegistryHooks();
  chromeHooks.appLocaleAsLangTag = AppLocaleAsLangTag;
  chromeHooks.appLocaleAsBCP47 = AppLocaleAsBCP47;
  chromeHooks.requestedLocale = RequestedLocale;
  chromeHooks.isLocaleRTL = IsLocaleRTL;
  chromeHooks.setResourceSubstitution = SetResourceSubstitutionForChrome;
  chrome::SetChromeRegistryHooks(chromeHooks);
  PrefsStringBundleSeam().Install({.getStringFromName = StringFromBundle});
  KelcomStartupHooks startup = GetKelcomStartupHooks();
  startup.languageAtomServiceShutdown = intl::LanguageAtomService::Shutdown;
  // The parent's IPC I/O thread goes with the component model.
  startup.deleteIPCIOThread = ipc::DeleteIPCIOThread;
  SetKelcomStartupHooks(startup);
  // Platform pipe streams read on the IPC I/O thread.
  ipc::InstallPlatformPipeIO();
  // Readers report their failures to the actor they read for (the actor layer is never unwired:
  // actors may outlive the component model).
  ipc::InstallActorLayer();
  // Message names for logs and markers come from the generated protocol tables.
  IPC::MessageNameSeam().Install({.protocolMessageName = ipc::DeclaredMessageName});
  // The profile service writes its lists under the remote-instance service's start-up lock.
  ProfileServiceHooks profiles = GetProfileServiceHooks();
  profiles.lockStartup = LockStartupForProfiles;
  profiles.unlockStartup = UnlockStartupForProfiles;
  ProfileServiceSeam().Install(profiles);
}

void WireNetworkNeighbours() {
  net::InitStandardURLStatics();
  net::SocketProviderSeam().Install(net::RealSocketProviderHooks());
  idna::IdnaSeam().Install({.isLabelSafe = halvane_net_is_label_safe});
  uconv::UconvSeam().Install({.initIdnBlocklist = DefaultIDNBlocklistRanges});
  StreamServices streams = GetStreamServices();
  streams.newBufferedInputStream = AdoptIntoBufferedInputStream;
  streams.getStreamTransportService = net::GetStreamTransportServiceTarget;
  SetStreamServices(streams);
  detail::WireDNSOfflineState(true);
  detail::WireProtocolHandlers(true);
  detail::WireProxyComponents(true);
  net::RequestHooks requests = net::GetRequestHooks();
  requests.sniffUnknownType = net::SniffUnknownType;
  net::RequestSeam().Install(requests);
}

void UnwireObserverServiceNeighbours() {
  PrefsStringBundleSeam().Reset();
  MemoryTelemetryHooks telemetry = GetMemoryTelemetryHooks();
  telemetry.gatherReports = MemoryTelemetrySeam().Defaults().gatherReports;
  MemoryTelemetrySeam().Install(telemetry);
  ThreadsServiceHooks threads = GetThreadsServiceHooks();
  threads.notifyObservers = ThreadsServiceSeam().Defaults().notifyObservers;
  ThreadsServiceSeam().Install(threads);
  ServicesHooks services = GetServicesHooks();
  services.addWeakMemoryReporter = ServicesSeam().Defaults().addWeakMemoryReporter;
  services.removeWeakMemoryReporter = ServicesSeam().Defaults().removeWeakMemoryReporter;
  services.addStrongMemoryReporter = ServicesSeam().Defaults().addStrongMemoryReporter;
  ServicesSeam().Install(services);
}

void UnwireNetworkNeighbours() {
  net::RequestHooks requests = net::GetRequestHooks();
  requests.sniffUnknownType = net::RequestSeam().Defaults().sniffUnknownType;
  net::RequestSeam().Install(requests);
  detail::WireProxyComponents(false);
  detail::WireProtocolHandlers(false);
  detail::WireDNSOfflineState(false);
  idna::IdnaSeam().Reset();
  uconv::UconvSeam().Reset();
  StreamServices streams = GetStreamServices();
  streams.newBufferedInputStream = DefaultStreamServices().newBufferedInputStream;
  streams.getStreamTransportService = DefaultStreamServices().getStreamTransportService;
  SetStreamServices(streams);
  net::ShutdownStandardURLStatics();
  net::SocketProviderSeam().Reset();
  ProfileServiceHooks profiles = GetProfileServiceHooks();
  profiles.lockStartup = ProfileServiceSeam().Defaults().lockStartup;
  profiles.unlockStartup = ProfileServiceSeam().Defaults().unlockStartup;
  ProfileServiceSeam().Install(profiles);
}

void UnwireThreadManagerNeighbours() {
  // The engine main removes the exception handler after the component model has gone.
  if (!sCrashReportingWiredForEngineMain) Mayday::ResetCrashReporterNeighbours();
  ipc::ChildProcessSeam().Reset();
  ipc::IPCStreamSeam().Reset();
  detail::WireRandomAccessStreams(false);
  ipc::MessageChannelHooks channel = ipc::GetMessageChannelHooks();
  channel.endChildAfterProtocolError = ipc::MessageChannelSeam().Defaults().endChildAfterProtocolError;
  channel.appendShutdownState = ipc::MessageChannelSeam().Defaults().appendShutdownState;
  ipc::MessageChannelSeam().Install(channel);
  MainThreadEventSeam().Reset();
  DiagnosticsCompanionSeam().Reset();
  js::gc::ObjectModelSeam().Reset();
  js::gc::CellSweepingSeam().Reset();
  js::ScriptBytecodeSeam().Reset();
  js::ScriptJitSeam().Reset();
  js::InterpreterFrameSeam().Reset();
  js::frontend::StencilInstantiationSeam().Reset();
  js::frontend::ScopeContextSeam().Reset();
  js::DelazificationSeam().Reset();
}

}  // namespace halvane
