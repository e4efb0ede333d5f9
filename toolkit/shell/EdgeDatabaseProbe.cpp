// The migration database lock probe; see EdgeDatabaseProbe.h.

#include "toolkit/shell/EdgeDatabaseProbe.h"

#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

// Tests for a lock by trying to open the file and reporting whether that failed. IsDbLocked reads
// the path on the calling thread, queues a background task and hands back the promise without
// waiting; the task calls ProbeLocked and resolves it.
BQ_IMPL_ISUPPORTS(EdgeDatabaseProbe, bqIEdgeMigrationUtils)

bqresult EdgeDatabaseProbe::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<EdgeDatabaseProbe> probe = new EdgeDatabaseProbe();
  return probe->QueryInterface(aIID, aResult);
}

bool EdgeDatabaseProbe::ProbeLocked(const char16_t* aPath) {
  // OPEN_EXISTING keeps the probe from creating a missing file. Sharing only reads makes the open
  // fail while another handle has write access.
  HANDLE file =
      CreateFileW(aPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return true;
  CloseHandle(file);
  return false;
}

bqresult EdgeDatabaseProbe::IsDbLocked(bqIFile* aFile, RefPtr<DbLockedPromise>* aResult) {
  if (!aFile || !aResult) return BQ_ERROR_INVALID_ARG;
  bqString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) return rv;
  RefPtr<DbLockedPromise::Private> promise = new DbLockedPromise::Private("isDbLocked");
  // The task may run after this method has returned and path is gone, so it captures its own copy.
  std::u16string copy(path.BeginReading(), path.Length());
  // The dispatch result is not examined: a pool that is gone leaves the promise pending, and its
  // holders release it.
  (void)BQ_DispatchBackgroundTask(
      halvane::NewRunnableFunction(
          "EdgeDatabaseProbe",
          [promise, copy] { promise->Resolve(ProbeLocked(copy.c_str()), "isDbLocked"); }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
  *aResult = promise.get();
  return BQ_OK;
}
