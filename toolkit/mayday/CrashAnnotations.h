// Crash annotations: the fixed vocabulary of named facts about a process that any code may set
// while the program runs, and that are written as one JSON object next to every minidump (the
// ".extra" file) and into the crash event file. Recording works only while crash reporting is
// on (an exception handler is installed); otherwise the recording operations answer
// BQ_ERROR_NOT_INITIALIZED and store nothing. Values registered as live are read only at crash
// time, so their owner keeps them alive and unregisters them before freeing them. The store is
// safe to call from any thread; the crash-time writer reads it without locking.
#ifndef TOOLKIT_MAYDAY_CRASHANNOTATIONS_H_
#define TOOLKIT_MAYDAY_CRASHANNOTATIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/wintypes.h"
#include "toolkit/mayday/CrashAnnotationList.h"

namespace Mayday {

AnnotationType TypeOfAnnotation(Annotation aAnnotation);
const char* AnnotationToString(Annotation aAnnotation);
// The identifier of the table name equal to aName (compared exactly), or nothing.
std::optional<Annotation> LookUpAnnotation(const bqACString& aName);
// False for the names that never go into a report (profile path, server and telemetry ids).
bool IsAnnotationAllowedForReport(Annotation aAnnotation);
// False when aAnnotation is on the skip list and aValue is exactly "0".
bool PassesSkipList(Annotation aAnnotation, const bqACString& aValue);
bool PassesSkipList(Annotation aAnnotation, const char* aValue, size_t aLength);

bool IsRecordingOn();

bqresult RecordAnnotationCString(Annotation aAnnotation, const char* aValue);
bqresult RecordAnnotationCopy(Annotation aAnnotation, const bqACString& aValue);
bqresult RecordAnnotationUTF16(Annotation aAnnotation, const bqAString& aValue);
bqresult RecordAnnotationBool(Annotation aAnnotation, bool aValue);
bqresult RecordAnnotationU32(Annotation aAnnotation, uint32_t aValue);
// An owned 8-byte copy (the start-up and install times).
bqresult RecordAnnotationU64(Annotation aAnnotation, uint64_t aValue);
// Live registrations: each returns the previously registered live address, or null when the
// previous value was empty or an owned copy, or when crash reporting is off.
const bool* RegisterAnnotationBool(Annotation aAnnotation, const bool* aAddress);
const uint32_t* RegisterAnnotationU32(Annotation aAnnotation, const uint32_t* aAddress);
const uint64_t* RegisterAnnotationUSize(Annotation aAnnotation, const uint64_t* aAddress);
const bqACString* RegisterAnnotationBQCString(Annotation aAnnotation, const bqACString* aAddress);
// A live byte range of aSize bytes (the heap checker's record, read by the crash helper).
const void* RegisterAnnotationBytes(Annotation aAnnotation, const void* aAddress, size_t aSize);
bqresult UnrecordAnnotation(Annotation aAnnotation);

// Holds aValue in aAnnotation for its scope and puts back what was registered before.
class AutoRecordAnnotation {
 public:
  AutoRecordAnnotation(Annotation aAnnotation, const bqACString& aValue);
  ~AutoRecordAnnotation();
  AutoRecordAnnotation(const AutoRecordAnnotation&) = delete;
  AutoRecordAnnotation& operator=(const AutoRecordAnnotation&) = delete;

 private:
  Annotation mAnnotation;
  bqCString mValue;
  const bqACString* mPrevious = nullptr;
};

// The built-in values.
bqresult MarkGarbageCollecting(bool aCollecting);
void StoreEventLoopNesting(uint32_t aLevel);
void StoreFailedAllocationSize(size_t aSize);
bqresult AddToNotes(const bqACString& aText);
bool GetServerURL(bqACString& aURL);
void SetServerURL(const bqACString& aURL);
void MarkUserInactive();
void MarkUserActive();
bqresult RecordPlatformAnnotations();
void RecordCPUInfo();
bqresult RecordCPUInfoInBackground();

// Made at installation of an exception handler and taken back at its removal: the built-in
// registrations, the notes string and recording itself.
void RegisterBuiltInAnnotations();
void UnregisterBuiltInAnnotations();

// The annotations of another process, as text by identifier (empty: absent).
struct AnnotationValueTable {
  bqCString mValues[kAnnotationCount];
  bqCString& operator[](Annotation aAnnotation) { return mValues[uint32_t(aAnnotation)]; }
  const bqCString& operator[](Annotation aAnnotation) const {
    return mValues[uint32_t(aAnnotation)];
  }
};

// Reads a ".extra" object into aTable: one object whose keys are annotation names and whose
// values are strings. Anything else rejects the whole text and leaves aTable empty.
bool ReadExtraFile(const char* aData, size_t aLength, AnnotationValueTable& aTable);
void CopyNonEmptyAnnotations(AnnotationValueTable& aTarget, const AnnotationValueTable& aSource);
// Fills a child's table from this process's values, then the crash time and uptime.
void CompleteChildAnnotations(AnnotationValueTable& aTable);

// A file handle, a 512-byte buffer on the writer's own storage and nothing else: the crash
// writers allocate no memory. An invalid handle skips every write; bytes a failing WriteFile
// refuses are dropped.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(HANDLE aFile) : mFile(aFile) {}
  ~BufferedFileWriter() { Close(); }
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  void Write(const char* aData, size_t aLength);
  void Write(const char* aText);
  void Flush();
  void Close();

 private:
  HANDLE mFile;
  size_t mCount = 0;
  char mBuffer[512];
};

// Writes the members of one JSON object with every value as a string.
class ExtraJsonWriter {
 public:
  explicit ExtraJsonWriter(BufferedFileWriter& aWriter) : mWriter(aWriter) {}
  void PutNumber(Annotation aAnnotation, uint64_t aValue);
  void PutBool(Annotation aAnnotation, bool aValue);
  // A length of 0 measures aValue up to its terminating zero.
  void PutText(Annotation aAnnotation, const char* aValue, size_t aLength);

 private:
  BufferedFileWriter& mWriter;
  bool mFirst = true;
};

// The heap checker's record of the faulting address, as the crash handler passes it.
struct AddressInfo {
  struct Stack {
    uint64_t mLength;
    uint64_t mPcs[16];
    uint8_t mPresent;
  };
  uint32_t mKind;
  uint64_t mBaseAddress;
  uint64_t mUsableSize;
  Stack mAllocStack;
  Stack mFreeStack;
};

// The crash-time object: every set annotation, the memory status, the crash time and ids.
void WriteCrashTimeAnnotations(BufferedFileWriter& aWriter, const AddressInfo* aAddressInfo,
                               int64_t aCrashTime);
// Writes <pending directory>/<aId>.extra from aTable and this process's memory status.
bool WriteExtraForIdentifier(const bqAString& aId, const AnnotationValueTable& aTable);

namespace detail {
// State shared with the exception handler; set at installation, read at crash time.
void SetCrashEventId(const char (&aText)[37]);
void SetLastCrashTime(int64_t aTime);
int64_t LastCrashTime();
// The uptime text of aSeconds: the shortest round-trip digits in plain decimal notation.
size_t FormatUptime(double aSeconds, char* aBuffer, size_t aRoom);
// Writes the entries of aTable and the memory status, for a child's ".extra".
void WriteTableAnnotations(BufferedFileWriter& aWriter, const AnnotationValueTable& aTable);
// The pending directory in which child ".extra" files are written; false without one.
using PendingDirectoryGetter = bool (*)(bqAString& aPath);
void SetPendingDirectoryGetter(PendingDirectoryGetter aGetter);
// Turns recording on or off without an exception handler (for the handler's own installation).
void SetRecording(bool aOn);
}  // namespace detail

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_CRASHANNOTATIONS_H_
