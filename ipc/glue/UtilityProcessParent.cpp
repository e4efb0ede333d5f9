/*
 * Handles the parent's end of the channel to a utility process, from set-up to the channel's end.
 * Messages from the child set up crash reporting, feed a memory report in progress and tell the
 * host that start-up is complete; telemetry batches are merely announced to a hook. A memory
 * request installs a tracker that later report messages fill and the reply finishes. When the
 * channel ends, ActorDestroy produces or looks for a crash dump if the end was abnormal, then
 * notifies observers and lastly the host. The crash host made by RecvInitMayday decides which dump
 * path is taken there.
 */
#include "ipc/glue/UtilityProcessParent.h"

#include <stdlib.h>

#include <string>

#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessHost.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadManager.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane::ipc {

UtilityProcessParent::UtilityProcessParent(UtilityProcessHost* aHost) : mHost(aHost) {}

UtilityProcessParent::~UtilityProcessParent() {
  mReportTracker = nullptr;  // ends a report in progress unfinished
  mMaydayHost = nullptr;
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvInitMayday(const MaydayInitArgs& aArgs) {
  int32_t childID = PeerProcInfo().mChildID;
  // A peer without a child ID stops the parent here, even in release builds, so no crash host is
  // ever made for -1.
  HLV_RELEASE_ASSERT(childID != -1);
  mMaydayHost = std::make_unique<MaydayHost>(PROCESS_TYPE_UTILITY, childID, aArgs.threadId);
  return IPCResult::Ok();
}

// With no tracker the report is ignored and the message still succeeds. The test observer runs
// only for a report that Deliver accepted.
UtilityProcessParent::IPCResult UtilityProcessParent::RecvAddMemoryReport(
    const MemoryReport& aReport) {
  // Reports of another generation than the request's are dropped by the request.
  if (mReportTracker &&
      mReportTracker->Deliver(aReport.mGeneration(), aReport.mProcess(), aReport.mPath(),
                              aReport.mKind(), aReport.mUnits(), aReport.mAmount(),
                              aReport.mDesc()) &&
      mReportObserverForTesting) {
    mReportObserverForTesting(aReport);
  }
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvMurkelData(ByteBuf&& aData) {
  (void)aData;
  GetUtilityProcessHooks().childTelemetry(OtherPid(), "MurkelData");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvOstrelTraceExport(ByteBuf&& aData) {
  (void)aData;
  return IPCResult::Ok();
}

// The resolver runs before the handler returns, so the child's query gets its answer at once
// instead of staying pending.
UtilityProcessParent::IPCResult UtilityProcessParent::RecvGetModulesTrust(
    const ModuleIdentifiers& aModPaths, const bool& aRunAtNormalPriority,
    GetModulesTrustResolver&& aResolve) {
  (void)aModPaths;
  (void)aRunAtNormalPriority;
  // Without the process-wide module evaluation the query has no result.
  aResolve(std::nullopt);
  return IPCResult::Ok();
}

// The batch is not read; just the message's name reaches the hook. The handlers below, down to
// RecvRecordDiscardedData, work the same way.
UtilityProcessParent::IPCResult UtilityProcessParent::RecvAccumulateChildHistograms(
    const std::vector<HistogramAccumulation>&) {
  GetUtilityProcessHooks().childTelemetry(7, "AccumulateChildHistograms");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvAccumulateChildKeyedHistograms(
    const std::vector<KeyedHistogramAccumulation>&) {
  GetUtilityProcessHooks().childTelemetry(7, "AccumulateChildKeyedHistograms");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvUpdateChildScalars(
    const std::vector<ScalarAction>&) {
  GetUtilityProcessHooks().childTelemetry(7, "UpdateChildScalars");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvUpdateChildKeyedScalars(
    const std::vector<KeyedScalarAction>&) {
  GetUtilityProcessHooks().childTelemetry(7, "UpdateChildKeyedScalars");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvRecordChildEvents(
    const std::vector<ChildEventData>&) {
  GetUtilityProcessHooks().childTelemetry(7, "RecordChildEvents");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvRecordDiscardedData(
    const DiscardedData&) {
  GetUtilityProcessHooks().childTelemetry(7, "RecordDiscardedData");
  return IPCResult::Ok();
}

UtilityProcessParent::IPCResult UtilityProcessParent::RecvInitCompleted() {
  if (mHost) mHost->ResolvePromise();
  return IPCResult::Ok();
}

// The result is true even if the request later fails: a failure arrives through the reject
// callback, which drops the tracker without calling Finish. The tracker is set before sending so
// that reports find it.
bool UtilityProcessParent::SendRequestMemoryReport(uint32_t aGeneration, bool aAnonymize,
                                                   bool aMinimizeMemoryUsage,
                                                   std::optional<FileDescriptor>&& aDMDFile) {
  // An earlier request still held ends unfinished.
  mReportTracker = std::make_unique<ChildMemoryReportTracker>(aGeneration);
  // Both callbacks hold this reference, which keeps the actor alive until the promise settles; a
  // bare pointer could dangle by then.
  RefPtr<UtilityProcessParent> self = this;
  PUtilityProcessParent::SendRequestMemoryReport(aGeneration, aAnonymize, aMinimizeMemoryUsage,
                                                 std::move(aDMDFile))
      ->Then(
          bqThreadManager::get().MainThread(), "SendRequestMemoryReport",
          [self](uint32_t aReplyGeneration) {
            if (self->mReportTracker) {
              self->mReportTracker->Finish(aReplyGeneration);
              self->mReportTracker = nullptr;
            }
          },
          [self](ResponseRejectReason) { self->mReportTracker = nullptr; });
  return true;
}

bool UtilityProcessMemoryReporter::SendRequestMemoryReport(uint32_t aGeneration, bool aAnonymize,
                                                           bool aMinimize) {
  // Without a parent actor nothing is sent, and false tells the caller to expect no reply.
  if (!mParent) return false;
  return mParent->SendRequestMemoryReport(aGeneration, aAnonymize, aMinimize, std::nullopt);
}

int32_t UtilityProcessMemoryReporter::Pid() { return mParent ? int32_t(mParent->OtherPid()) : 0; }

void UtilityProcessParent::ActorDestroy(DestroyReason aReason) {
  RefPtr<bqHashPropertyBag> props = new bqHashPropertyBag();
  if (aReason == DestroyReason::AbnormalShutdown) {
    std::u16string dumpID;
    if (mMaydayHost) {
      if (RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton()) {
        std::string names;
        // The actor finds its kind by looking for the entry that holds it as parent. The loop
        // stops before COUNT, since the manager's slots run from 0 to 4. If no entry matches,
        // names stays empty and the annotation is still added.
        for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) {
          RefPtr<UtilityProcessManager::ProcessEntry> entry = upm->GetProcess(SandboxingKind(kind));
          if (!entry || entry->mParentActor != this) continue;
          for (size_t i = 0; i < entry->mActorNames.size(); ++i) {
            // The separator goes before every name but the first, so two names A and B give "A,
            // B".
            if (i) names += ", ";
            names += UtilityActorProcessInfoName(uint32_t(entry->mActorNames[i]));
          }
          break;
        }
        // Must come before GenerateCrashReport, so that the names are there when the report is
        // made.
        mMaydayHost->AddAnnotation(kUtilityActorsNameAnnotation, names);
      }
      if (mMaydayHost->GenerateCrashReport()) dumpID = mMaydayHost->DumpId();
      mMaydayHost = nullptr;
    } else if (GetChildProcessHooks().finalizeOrphanedMinidump(uint32_t(OtherPid()),
                                                               PROCESS_TYPE_UTILITY, &dumpID)) {
      // A process that died before "InitMayday" may still have left a dump.
      ChildCrashHolder::NotifyCrashService(PROCESS_TYPE_UTILITY, 0, dumpID);
    }
    // An empty ID means no dump was obtained; the property is then left out, and observers can
    // tell the cases apart by its presence.
    if (!dumpID.empty()) {
      bqString id;
      id.AssignChars(dumpID.data(), dumpID.size());
      (void)props->SetPropertyAsAString(bqString(u"dumpID"), id);  // a hash bag always takes it
    }
    // Any value of the variable counts, even an empty one, since only its existence is tested.
    if (getenv("HLV_MAYDAY_SHUTDOWN")) GetUtilityProcessHooks().quitApplication(3, 1);
  }
  std::u16string pid;
  // Decimal digits are ASCII, so widening them one by one is exact: 4321 becomes u"4321".
  for (char c : std::to_string(OtherPid())) pid.push_back(char16_t(c));
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    (void)service->NotifyObservers(static_cast<bqIWritablePropertyBag2*>(props.get()),
                                   "ipc:utility-shutdown", pid.c_str());  // observers' own results
  }
  // Runs for every reason, also when there was no observer service. It stays last, so nothing here
  // uses the actor after the host has reacted.
  if (mHost) mHost->OnChannelClosed(int32_t(aReason));
}

}  // namespace halvane::ipc
