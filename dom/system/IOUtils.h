// The privileged file service. Each method runs on the calling thread (the main thread or a
// worker) only until it has checked its arguments, built file objects from its paths and queued
// exactly one blocking operation on the process's serial background queue; the operation's value
// or error comes back to the calling thread and settles the method's promise. The service holds
// the shutdown phases "profile-before-change", "profile-before-change-telemetry" and
// "kelcom-will-shutdown" until the work queued before each has finished, and refuses new work
// once the second has run.
//
// The state lock guards the queue and the two statuses. A method holds it from AcquireState until
// its request is queued, so that no shutdown step comes between the check and the dispatch; it is
// not re-entrant, and nothing that may run script or call back into the service runs under it.
#ifndef DOM_SYSTEM_IOUTILS_H_
#define DOM_SYSTEM_IOUTILS_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dom/system/IOUtilsOps.h"
#include "dom/system/IOUtilsPromise.h"
#include "dom/system/SyncReadFile.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::dom {

class IOUtils {
 public:
  enum class ShutdownPhase : uint8_t {
    ProfileBeforeChange = 0,
    SendTelemetry = 1,
    KelcomWillShutdown = 2,
    Count = 3,
  };
  enum class EventQueueStatus : uint32_t { Uninitialized = 0, Initialized = 1, Shutdown = 2 };
  enum class ShutdownBlockerStatus : uint32_t { Uninitialized = 0, Initialized = 1, Failed = 2 };

  // The serial queue of every blocking operation of the process, and the shutdown barriers
  // that scripts join through profileBeforeChange and sendTelemetry.
  class EventQueue {
   public:
    EventQueue();
    ~EventQueue();

    // Main thread only: installs the three blockers and makes the three barriers.
    bqresult SetShutdownHooks();
    bqIAsyncShutdownBarrier* Barrier(ShutdownPhase aPhase) const {
      return mBarriers[uint8_t(aPhase)].get();
    }
    bqIEventTarget* Target() const { return mBackgroundEventTarget.get(); }

    // Queues aOperation (returning IOResult<T>) and hands back the promise it settles.
    template <typename T, typename F>
    RefPtr<IOResultPromise<T>> Dispatch(F&& aOperation);

   private:
    RefPtr<TaskQueue> mBackgroundEventTarget;
    bqCOMPtr<bqIAsyncShutdownBarrier> mBarriers[uint8_t(ShutdownPhase::Count)];
  };

  struct IOUtilsState {
    std::unique_ptr<EventQueue> mEventQueue;
    EventQueueStatus mQueueStatus = EventQueueStatus::Uninitialized;
    ShutdownBlockerStatus mBlockerStatus = ShutdownBlockerStatus::Uninitialized;
  };

  // The state, locked for as long as the guard lives.
  class StateGuard {
   public:
    explicit StateGuard(halvane::detail::MutexImpl& aMutex, IOUtilsState& aState)
        : mLock(aMutex), mState(aState) {}
    IOUtilsState* operator->() { return &mState; }
    IOUtilsState& ref() { return mState; }

   private:
    halvane::detail::MutexAutoLock mLock;
    IOUtilsState& mState;
  };

  // Null once the queue was shut down; otherwise the locked state, with the queue created (and,
  // on the main thread, the shutdown hooks installed) on first use.
  static std::unique_ptr<StateGuard> AcquireState();
  // The lock itself, made by the first thread that needs it.
  static halvane::detail::MutexImpl& StateMutex();

  // The barrier client that scripts join for aPhase (ProfileBeforeChange or SendTelemetry);
  // main thread, parent process. The script side hands out the client's script object.
  static bqCOMPtr<bqIAsyncShutdownClient> GetPhaseClient(ShutdownPhase aPhase,
                                                         DOMErrorResult& aErr);

  // --- The methods, as the bindings call them. Each returns the promise it settles, or null
  // with aErr set when no promise could be made.
  struct ReadOptions {
    uint64_t mOffset = 0;
    std::optional<uint32_t> mMaxBytes;
    bool mDecompress = false;
  };
  struct WriteOptions {
    std::optional<bqString> mBackupFile;
    std::optional<bqString> mTmpPath;
    WriteMode mMode = WriteMode::Overwrite;
    bool mFlush = false;
    bool mCompress = false;
    uint64_t mLengthHint = 0;  // writeJSON only
  };
  struct CopyOptions {
    bool mNoOverwrite = false;
    bool mRecursive = false;
  };
  struct RemoveOptions {
    bool mIgnoreAbsent = true;
    bool mRecursive = false;
    bool mRetryReadonly = false;
  };
  struct MakeDirectoryOptions {
    bool mCreateAncestors = true;
    bool mIgnoreExisting = true;
    uint32_t mPermissions = 0755;
  };
  struct WindowsFileAttributes {
    std::optional<bool> mHidden;
    std::optional<bool> mReadOnly;
    std::optional<bool> mSystem;
  };

  static RefPtr<IOUtilsPromise> Read(const bqAString& aPath, const ReadOptions& aOptions,
                                     DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> ReadUTF8(const bqAString& aPath, bool aDecompress,
                                         DOMErrorResult& aErr);
  // The text goes to the script side's JSON parser; until the script engine exists the promise
  // resolves with the text itself.
  static RefPtr<IOUtilsPromise> ReadJSON(const bqAString& aPath, bool aDecompress,
                                         DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Write(const bqAString& aPath, std::span<const uint8_t> aData,
                                      const WriteOptions& aOptions, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> WriteUTF8(const bqAString& aPath, const bqACString& aText,
                                          const WriteOptions& aOptions, DOMErrorResult& aErr);
  // aJSONText is the serialised value; the script side serialises before calling, outside the
  // state lock, because serialising may run script that calls the service again.
  static RefPtr<IOUtilsPromise> WriteJSON(const bqAString& aPath, bqString&& aJSONText,
                                          const WriteOptions& aOptions, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Move(const bqAString& aSource, const bqAString& aDest,
                                     bool aNoOverwrite, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Copy(const bqAString& aSource, const bqAString& aDest,
                                     const CopyOptions& aOptions, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Remove(const bqAString& aPath, const RemoveOptions& aOptions,
                                       DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> MakeDirectory(const bqAString& aPath,
                                              const MakeDirectoryOptions& aOptions,
                                              DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Stat(const bqAString& aPath, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> SetAccessTime(const bqAString& aPath, std::optional<int64_t> aTime,
                                              DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> SetModificationTime(const bqAString& aPath,
                                                    std::optional<int64_t> aTime,
                                                    DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> HasChildren(const bqAString& aPath, bool aIgnoreAbsent,
                                            DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> GetChildren(const bqAString& aPath, bool aIgnoreAbsent,
                                            DOMErrorResult& aErr);
  // The last argument of the binding is accepted and not used.
  static RefPtr<IOUtilsPromise> SetPermissions(const bqAString& aPath, uint32_t aPermissions,
                                               DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> Exists(const bqAString& aPath, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> CreateUniqueFile(const bqAString& aParent, const bqAString& aPrefix,
                                                 uint32_t aPermissions, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> CreateUniqueDirectory(const bqAString& aParent,
                                                      const bqAString& aPrefix,
                                                      uint32_t aPermissions, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> ComputeHexDigest(const bqAString& aPath, HashAlgorithm aAlgorithm,
                                                 DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> GetWindowsAttributes(const bqAString& aPath, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> SetWindowsAttributes(const bqAString& aPath,
                                                     const WindowsFileAttributes& aAttributes,
                                                     bool aRecursive, DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> GetFile(const std::vector<bqString>& aComponents,
                                        DOMErrorResult& aErr);
  static RefPtr<IOUtilsPromise> GetDirectory(const std::vector<bqString>& aComponents,
                                             DOMErrorResult& aErr);
  // Worker threads only; synchronous.
  static RefPtr<SyncReadFile> OpenFileForSyncReading(const bqAString& aPath, DOMErrorResult& aErr);

  // Forgets the state so that a test starts from nothing (the queue must be idle).
  static void ResetForTesting();
};

template <typename T, typename F>
RefPtr<IOResultPromise<T>> IOUtils::EventQueue::Dispatch(F&& aOperation) {
  HLV_RELEASE_ASSERT(mBackgroundEventTarget);
  RefPtr<typename IOResultPromise<T>::Private> promise =
      new typename IOResultPromise<T>::Private("Dispatch");
  RefPtr<bqIRunnable> task =
      NewRunnableFunction("IOUtils::EventQueue::Dispatch",
                          [promise, operation = std::forward<F>(aOperation)]() mutable {
                            IOResult<T> result = operation();
                            if (result.IsErr()) {
                              promise->Reject(result.TakeError(), "operator()");
                            } else {
                              promise->Resolve(result.TakeValue(), "operator()");
                            }
                          });
  // A queue that refuses the task would leave the promise pending for ever: reject it instead.
  if (BQ_FAILED(mBackgroundEventTarget->Dispatch(std::move(task),
                                                 bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK))) {
    promise->Reject(
        IOUtilsError(BQ_ERROR_ABORT, "IOUtils: Shutting down and refusing additional I/O tasks"),
        "Dispatch");
  }
  return promise;
}

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_IOUTILS_H_
