// IOInterposer: a process-wide publish/subscribe point for file I/O. A producer describes one
// operation as an IOObservation and reports it; the observers registered for that operation run
// synchronously on the reporting thread, never re-entered by their own I/O. Only attached
// threads report. Registration is copy-on-write: a delivery in progress keeps the observer lists
// it started with, and a change becomes visible at the thread's next report.
//
// The interposer is dormant until IOInterposer::Init has run: without it every operation returns
// at once. Observers are not reference counted; their owners keep them alive while registered.
#ifndef KELCOM_BUILD_IOINTERPOSER_H_
#define KELCOM_BUILD_IOINTERPOSER_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane {

class IOObservation {
 public:
  enum Operation : uint32_t {
    OpCreateOrOpen = 0x01,
    OpRead = 0x02,
    OpWrite = 0x04,
    OpFSync = 0x08,
    OpStat = 0x10,
    OpClose = 0x20,
    OpNextStage = 0x40,
    OpWriteFSync = OpWrite | OpFSync,
    OpAll = 0x3F,
    OpAllWithStaging = 0x7F,
  };

  IOObservation(Operation aOperation, TimeStamp aStart, TimeStamp aEnd, const char* aReference,
                bool aShouldReport = true)
      : mOperation(aOperation),
        mStart(aStart),
        mEnd(aEnd),
        mReference(aReference),
        mShouldReport(aShouldReport) {}
  virtual ~IOObservation() = default;

  virtual const char* ObservedOperationString() const { return "File"; }
  // The file's name; empty here, producers that know it override.
  virtual void Filename(bqAString& aName) const { aName.Truncate(); }

  Operation ObservedOperation() const { return mOperation; }
  TimeStamp Start() const { return mStart; }
  TimeStamp End() const { return mEnd; }
  const char* Reference() const { return mReference; }
  bool ShouldReport() const { return mShouldReport; }

 private:
  Operation mOperation;
  TimeStamp mStart;
  TimeStamp mEnd;
  const char* mReference;
  bool mShouldReport;
};

class IOObserver {
 public:
  virtual void Observe(IOObservation& aObservation) = 0;

 protected:
  ~IOObserver() = default;
};

namespace IOInterposer {

// Creates the registry (no observers, mask 0, enabled) and makes the thread slots usable; the
// calling thread is attached as the main thread. Repeated calls do nothing.
void Init();
// Drops the registry again (tests and the end of the process, when no thread reports any more);
// attached threads let go of their lists at their next report.
void Clear();

void AttachCurrentThread(bool aIsMainThread);
void DetachCurrentThread();
bool IsCurrentThreadMain();

void AddObserver(uint32_t aOperations, IOObserver* aObserver);
void RemoveObserver(uint32_t aOperations, IOObserver* aObserver);
void Enable();
void Disable();

void Report(IOObservation& aObservation);
// Reports a stage marker (OpNextStage, start = end = now, reference "IOInterposer").
void MarkNextStage();

// The observed-operations mask (tests).
uint32_t ObservedOperationsForTesting();

}  // namespace IOInterposer

// Attaches the calling thread for the object's lifetime.
class AutoIOInterposerThread {
 public:
  explicit AutoIOInterposerThread(bool aIsMainThread = false) {
    IOInterposer::AttachCurrentThread(aIsMainThread);
  }
  ~AutoIOInterposerThread() { IOInterposer::DetachCurrentThread(); }
  AutoIOInterposerThread(const AutoIOInterposerThread&) = delete;
  AutoIOInterposerThread& operator=(const AutoIOInterposerThread&) = delete;
};

}  // namespace halvane

#endif  // KELCOM_BUILD_IOINTERPOSER_H_
