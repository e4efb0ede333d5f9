/*
 * Moves module-load reports from whatever thread they arrive on to the main thread, where they
 * reach the untrusted-modules processor and the observers. The Dispatch methods check a report and
 * post it; the matching Notify methods then do the work. One process-wide object is made on first
 * use, registered with the support library, and released in the last shutdown phase, after which
 * Get() answers null. Replaceable hooks decide whether telemetry allows a processor and how one is
 * made.
 */
#include "toolkit/vre/DllServices.h"

#include <memory>
#include <mutex>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ProcessType.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "toolkit/vre/UntrustedModulesProcessor.h"

namespace halvane {

namespace {

LazyLogModuleHandle sDllServicesLog("DllServices");

DllServices* sInstance = nullptr;  // one reference
std::once_flag sCreated;
// Tells "already cleared" apart from "not made yet": sCreated stays spent after shutdown, so the
// object is not made a second time.
bool sCleared = false;

bool NoTelemetry() {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry (base recording)");
  return false;
}

// The leaf name names the module and carries no user directory.
bool LeafNameOnly(const bqString& aDosPath, bqString& aResult) {
  HLV_NOTE_MISSING_NEIGHBOUR("the widget layer's path sanitiser");
  const char16_t* begin = aDosPath.BeginReading();
  // Walks back from the end to the last separator: for "C:\a\b.dll" (10 characters) leaf stops at
  // 5 and the result is "b.dll".
  size_t leaf = aDosPath.Length();
  while (leaf > 0 && begin[leaf - 1] != u'\\' && begin[leaf - 1] != u'/') --leaf;
  // An empty path, or one ending in a separator, has no leaf name; aResult is then left untouched.
  if (leaf == aDosPath.Length()) return false;
  aResult.AssignChars(begin + leaf, aDosPath.Length() - leaf);
  return true;
}

constinit Seam<DllServicesHooks> sDllServicesSeam({
    .canRecordBase = NoTelemetry,
    .newProcessor = NewUntrustedModulesProcessor,
    .sanitizeModulePath = LeafNameOnly,
});

class InstanceClearer final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    // Set before the release, so that a Get() made while the object is being torn down already
    // answers null.
    sCleared = true;
    if (DllServices* services = std::exchange(sInstance, nullptr)) services->Release();
  }
};

void AddClearer() {
  AddToShutdownPhaseList(new InstanceClearer(), ShutdownPhase::KelcomShutdownFinal);
}

}  // namespace

Seam<DllServicesHooks>& DllServicesSeam() { return sDllServicesSeam; }

DllServices* DllServices::Get() {
  std::call_once(sCreated, [] {
    sInstance = new DllServices();
    DllBlocklist_SetFullDllServices(sInstance);
    // The clearer is added on the main thread either way; a first use on another thread posts the
    // step there.
    if (BQ_IsMainThread()) {
      AddClearer();
    } else {
      (void)DispatchToMainThread(NewRunnableFunction("DllServices::ClearOnShutdown", AddClearer));
    }
  });
  return sCleared ? nullptr : sInstance;
}

void DllServices::ResetForTesting() {
  if (DllServices* services = std::exchange(sInstance, nullptr)) services->Release();
  // A once_flag can be neither reset nor assigned, so it is destroyed and built again in place to
  // let Get() create a new object.
  sCreated.~once_flag();
  new (&sCreated) std::once_flag();
  sCleared = false;
}

DllServices::~DllServices() {
  // Disabled explicitly, since someone else may still hold a reference that outlives mProcessor.
  if (mProcessor) mProcessor->Disable();
  DllBlocklist_SetFullDllServices(nullptr);
}

void DllServices::StartUntrustedModulesProcessor(bool aReady) {
  bool create = false;
  switch (VRE_CurrentProcessType()) {
    case PROCESS_TYPE_DEFAULT:
    case PROCESS_TYPE_CONTENT:
    case PROCESS_TYPE_SOCKET:
      // These process types get a processor only if the telemetry hook agrees; the default hook
      // says no, so they have none.
      create = GetDllServicesHooks().canRecordBase();
      break;
    case PROCESS_TYPE_QMPLUGIN:
    case PROCESS_TYPE_RDD:
    case PROCESS_TYPE_UTILITY:
      create = true;
      break;
    default:
      break;
  }
  // A processor made earlier is let go without being disabled.
  RefPtr<UntrustedModulesSink> processor;
  if (create) {
    UntrustedModulesSink* made = GetDllServicesHooks().newProcessor(aReady);
    // Assigning the raw pointer adds a second reference; the Release below leaves this RefPtr with
    // just one.
    processor = made;
    if (made) made->Release();  // newProcessor handed over its reference
  }
  mProcessor = std::move(processor);
  HLV_LOG(sDllServicesLog, LogLevel::Debug, "module-load processing started (%s)",
          mProcessor ? "untrusted-modules processor" : "no processor");
}

bool DllServices::AreUntrustedModuleLoadEventsReady() const {
  return mProcessor && mProcessor->IsReadyForProcessing();
}

RefPtr<UntrustedModulesPromise> DllServices::GetUntrustedModulesData() {
  if (!mProcessor) {
    return UntrustedModulesPromise::CreateAndReject(BQ_ERROR_NOT_IMPLEMENTED,
                                                    "GetUntrustedModulesData");
  }
  return mProcessor->GetProcessedData();
}

void DllServices::DisableFull() {
  // The processor is disabled but kept, so Processor() still returns it and later loads are still
  // passed to its Enqueue.
  if (mProcessor) mProcessor->Disable();
  DllServicesBase::DisableFull();
  HLV_LOG(sDllServicesLog, LogLevel::Debug, "module-load processing stopped");
}

void DllServices::DispatchDllLoadNotification(ModuleLoadInfo&& aInfo) {
  if (!IsAcceptableLoad(aInfo)) return;
  // Blocked loads from other threads skip this check, which keeps mBlockedLoadNames on the main
  // thread without a lock.
  if (aInfo.mLoadStatus == 1 && BQ_IsMainThread()) {
    // A blocked load is reported once from the main thread, however often it is tried there.
    bqString name;
    if (aInfo.mSectionName.Buffer) {
      // Length counts bytes, not characters: 24 bytes are 12 UTF-16 units.
      name.AssignChars(aInfo.mSectionName.Buffer, aInfo.mSectionName.Length / 2);
    }
    // Loads without a section name compare as the empty string, so they count together as one
    // name.
    for (const bqString& known : mBlockedLoadNames) {
      if (known.EqualsString(name)) return;
    }
    mBlockedLoadNames.push_back(name);
  }
  // Keeps the object alive until the posted call has run, even if shutdown drops the process's own
  // reference first.
  RefPtr<DllServices> self(this);
  // Held through a shared_ptr so that copying the closure copies only a pointer. The call moves
  // the load out, so it may run only once.
  auto load = std::make_shared<QueuedModuleLoad>(std::move(aInfo));
  (void)DispatchToMainThread(NewRunnableFunction("DllServices::NotifyDllLoad", [self, load] {
    self->NotifyDllLoad(std::move(*load));
  }));  // late in shutdown: dropped
}

void DllServices::DispatchModuleLoadBacklogNotification(ModuleLoadInfoVec&& aInfos) {
  if (!IsAcceptableBacklog(aInfos)) return;
  RefPtr<DllServices> self(this);
  auto backlog = std::make_shared<ModuleLoadInfoVec>(std::move(aInfos));
  (void)DispatchToMainThread(NewRunnableFunction(
      "DllServices::NotifyModuleLoadBacklog",
      [self, backlog] { self->NotifyModuleLoadBacklog(std::move(*backlog)); }));  // as above
}

void DllServices::NotifyDllLoad(QueuedModuleLoad&& aLoad) {
  // This runs on the main thread when reached through the dispatch, so an equal thread id means
  // that the main thread did the loading.
  const char* topic = aLoad.mInfo.mThreadId == GetCurrentThreadId() ? "dll-loaded-main-thread"
                                                                    : "dll-loaded-non-main-thread";
  // Copied before the load is moved into the processor, and because observers need terminated
  // text, which a counted section name need not be.
  std::u16string section;
  if (aLoad.mInfo.mSectionName.Buffer) {
    section.assign(aLoad.mInfo.mSectionName.Buffer, aLoad.mInfo.mSectionName.Length / 2);
  }
  if (mProcessor) mProcessor->Enqueue(std::move(aLoad));
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance()) {
    (void)observers->NotifyObservers(nullptr, topic, section.c_str());  // observers' own affair
  }
}

void DllServices::NotifyModuleLoadBacklog(ModuleLoadInfoVec&& aInfos) {
  // A backlog goes to the processor alone; observers hear nothing of it.
  if (mProcessor) mProcessor->Enqueue(std::move(aInfos));
}

}  // namespace halvane
