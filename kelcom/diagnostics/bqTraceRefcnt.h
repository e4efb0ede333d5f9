// Reference-count trace logs and the bloat log, the leak hunter's tools. Environment variables
// name the destinations ("KELCOM_MEM_BLOAT_LOG", "KELCOM_MEM_LEAK_LOG", "KELCOM_MEM_REFCNT_LOG",
// "KELCOM_MEM_ALLOC_LOG", ...), read once per process by InitTraceLogsFromEnvironment; when the
// last user of the component model stops, the per-class statistics are written to the bloat log
// and the logs are closed. Nothing in the engine records objects into the tables yet, so a dump
// lists no classes. Every table and log is guarded by the trace lock.
#ifndef KELCOM_DIAGNOSTICS_BQTRACEREFCNT_H_
#define KELCOM_DIAGNOSTICS_BQTRACEREFCNT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

namespace halvane {

// Counted start and stop of reference-count logging: the component-model start and shutdown,
// the bootstrap and the script shell each pair them. The last stop dumps and closes the logs.
void StartRefcountLogging();
void StopRefcountLogging();

// Reads the trace-log variables; only the first call of a process does anything.
void InitTraceLogsFromEnvironment();
// Closes every log and deletes every table.
void ShutdownTraceLogs();

// What the trace logs need of the process layer.
struct TraceRefcntHooks {
  // True in the parent process; a child's log names get "_<type>_pid<N>".
  bool (*isParentProcess)();
  // The process type's name ("default", "tab", ...).
  const char* (*processTypeName)();
  // Marks a log stream as a debug file, so that file-access monitoring ignores it.
  void (*registerDebugStream)(FILE* aStream);
  void (*unregisterDebugStream)(FILE* aStream);
  // Marks the calling thread as the main thread (the first start of logging runs there).
  void (*markCurrentThreadAsMain)();
};
Seam<TraceRefcntHooks>& TraceRefcntSeam();
inline const TraceRefcntHooks& GetTraceRefcntHooks() { return TraceRefcntSeam().Get(); }

class bqTraceRefcnt {
 public:
  // Writes the bloat view (and the leaked serial numbers) to the bloat log; BQ_ERROR_FAILURE
  // without a bloat log or statistics table.
  static bqresult DumpStatistics();
};

// Turns code addresses into printable stack lines, caching 4096 of them. One thread at a time.
class CodeAddressService {
 public:
  static constexpr size_t kNumEntries = 4096;
  static constexpr size_t kLineSize = 1024;

  CodeAddressService();
  ~CodeAddressService();
  CodeAddressService(const CodeAddressService&) = delete;
  CodeAddressService& operator=(const CodeAddressService&) = delete;

  // Formats frame aFrameNumber at aPc into aBuffer (kLineSize bytes).
  void GetLocation(uint32_t aFrameNumber, const void* aPc, char* aBuffer, size_t aBufferSize);
  uint64_t Hits() const { return mHits; }
  uint64_t Misses() const { return mMisses; }

 private:
  struct Entry;
  const char* InternLibrary(const char* aName);

  Entry* mEntries;
  // Interned library names: a small growable array of owned copies.
  char** mLibraries = nullptr;
  size_t mLibraryCount = 0;
  size_t mLibraryCapacity = 0;
  uint64_t mHits = 0;
  uint64_t mMisses = 0;
};

namespace detail {
// Forgets the configuration and the user count, so that a test can read the variables again.
void ResetTraceLogsForTesting();
// Adds a statistics record, as an object-recording hook would; false without a table.
bool AddBloatRecordForTesting(const char* aClass, double aInstanceSize, uint64_t aCreates,
                              uint64_t aDestroys);
// The serial numbers "KELCOM_MEM_LOG_OBJECTS" selected, in insertion order.
size_t ObjectsToLogForTesting(int64_t* aOut, size_t aCapacity);
bool LeakLogOnlyForTesting();
int LoggingLevelForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_DIAGNOSTICS_BQTRACEREFCNT_H_
