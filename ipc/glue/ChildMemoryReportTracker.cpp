/*
 * The constructor looks up the manager once and keeps a strong reference, Deliver packs each
 * matching report into a struct for it, and the destructor passes on whatever Finish recorded;
 * without a manager the same calls succeed and do nothing.
 */
#include "ipc/glue/ChildMemoryReportTracker.h"

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/memory/bqMemoryReporterManager.h"

namespace halvane::ipc {

ChildMemoryReportTracker::ChildMemoryReportTracker(uint32_t aGeneration)
    : mGeneration(aGeneration) {
  bqCOMPtr<bqIMemoryReporterManager> service;
  if (BQ_FAILED(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                           bqIMemoryReporterManager::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(service)))) ||
      !service) {
    return;
  }
  // The class ID answers the concrete manager, whose child-report entry points are not scriptable.
  bqMemoryReporterManager* manager = nullptr;
  if (BQ_SUCCEEDED(service->QueryInterface(bqMemoryReporterManager::kIID,
                                           reinterpret_cast<void**>(&manager))) &&
      manager) {
    // QueryInterface hands out a reference that the caller owns, so it is adopted here; taking
    // another would leak the manager.
    mManager = RefPtr<bqMemoryReporterManager>::dont_AddRef(manager);
  }
}

ChildMemoryReportTracker::~ChildMemoryReportTracker() {
  // A child that goes away before Finish leaves mFinished false, and the manager still hears that
  // this part ended.
  if (mManager) mManager->FinishProcessReport(mGeneration, mFinished);
}

bool ChildMemoryReportTracker::Deliver(uint32_t aGeneration, const bqCString& aProcess,
                                       const bqCString& aPath, int32_t aKind, int32_t aUnits,
                                       int64_t aAmount, const bqCString& aDescription) {
  if (aGeneration != mGeneration) return false;
  // Without a manager the report is dropped and the answer is still true: false means only a
  // generation mismatch.
  if (mManager) {
    ChildMemoryReport report;
    report.mProcess = aProcess;
    report.mPath = aPath;
    report.mDesc = aDescription;
    report.mAmount = aAmount;
    report.mKind = uint32_t(aKind);
    report.mUnits = aUnits;
    mManager->DeliverChildReport(mGeneration, report);
  }
  return true;
}

void ChildMemoryReportTracker::Finish(uint32_t aGeneration) {
  if (aGeneration == mGeneration) mFinished = true;
}

}  // namespace halvane::ipc
