/*
 * Opens the trace logs that environment variables name, holds per-class creation and destruction
 * counts, and prints them as a table when the last user stops. The logging part works on one
 * shared TraceState: initialization opens the streams and creates the tables, the dump reads them,
 * and shutdown deletes the tables and closes the streams. Starts and stops are counted, and the
 * stop that brings the count to zero dumps before it shuts down, since the dump needs both the
 * bloat stream and the statistics table. CodeAddressService stands apart from that state and
 * caches descriptions of code addresses to format stack lines.
 */
#include "kelcom/diagnostics/bqTraceRefcnt.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kelcom/containers/bqTArray.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/StackWalk.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/ucrt.h"

namespace halvane {

namespace {

// One class's figures. Recording hooks, when an implementation adds them, fill these.
struct ClassBloatRecord {
  // Owned heap copy, released by DeleteStatistics. The total row of a dump is the exception and
  // points at a local array.
  char* mClassName;
  // Bytes per instance. In the total row it first collects the bytes of all creations and is then
  // divided into a mean.
  double mClassSize;
  int64_t mTotalLeaked;
  uint64_t mCreates;
  uint64_t mDestroys;
};

struct SerialRecord {
  int64_t mSerialNumber;
  int32_t mRefCount;
  const void* mObject;
};

// The process-wide trace state; guarded by sTraceLock.
struct TraceState {
  // May be stdout or stderr instead of a file, and several logs may share one of them, so CloseLog
  // flushes those and closes only files.
  FILE* mBloatLog = nullptr;
  FILE* mRefcntLog = nullptr;
  FILE* mAllocLog = nullptr;
  bool mLogLeaksOnly = false;
  int mLoggingLevel = 0;  // 0 off, 1 bloat only, 2 full
  bool mLogJSStacks = false;
  // Stays set after ShutdownTraceLogs, so a later initialization does not read the variables
  // again.
  bool mInitialized = false;
  int64_t mUsers = 0;
  bqTArray<ClassBloatRecord>* mStatistics = nullptr;
  bqTArray<char*>* mClassesToLog = nullptr;
  bqTArray<SerialRecord>* mSerialNumbers = nullptr;
  bqTArray<int64_t>* mObjectsToLog = nullptr;
  CodeAddressService* mCodeAddressService = nullptr;
  uint32_t mActivityIndex = 0;
  bool mHaveActivityIndex = false;
};

detail::MutexImpl sTraceLock;
TraceState sState;

// Holds the lock for a scope, so early returns release it too. DumpStatistics and
// ShutdownTraceLogs take the lock themselves, so a holder must leave its scope before calling
// them.
class AutoTraceLock {
 public:
  AutoTraceLock() { sTraceLock.lock(); }
  ~AutoTraceLock() { sTraceLock.unlock(); }
  AutoTraceLock(const AutoTraceLock&) = delete;
  AutoTraceLock& operator=(const AutoTraceLock&) = delete;
};

constexpr size_t kInitialTableCapacity = 512;

bool DefaultIsParent() { return GetDiagnosticsRuntime().isParentProcess(); }
const char* DefaultProcessTypeName() { return "default"; }
void NoDebugFiles(FILE*) {}
void NoMainThreadMark() {}

// Constant initialization puts these defaults in place before any dynamic initializer runs, so
// early callers find usable hooks.
constinit Seam<TraceRefcntHooks> sTraceRefcntSeam({
    .isParentProcess = DefaultIsParent,
    .processTypeName = DefaultProcessTypeName,
    .registerDebugStream = NoDebugFiles,
    .unregisterDebugStream = NoDebugFiles,
    .markCurrentThreadAsMain = NoMainThreadMark,
});

char* CopyString(const char* aText) {
  char* copy = strdup(aText);
  HLV_RELEASE_ASSERT(copy);
  return copy;
}

void DeleteStatistics() {
  if (sState.mStatistics) {
    for (ClassBloatRecord& record : *sState.mStatistics) {
      free(record.mClassName);
    }
    delete sState.mStatistics;
    sState.mStatistics = nullptr;
  }
}

void DeleteClassesToLog() {
  if (sState.mClassesToLog) {
    for (char* name : *sState.mClassesToLog) {
      free(name);
    }
    delete sState.mClassesToLog;
    sState.mClassesToLog = nullptr;
  }
}

// Searches by whole, case-sensitive name. It also returns false when no list exists, so false
// alone does not tell whether a class filter is set.
bool ClassIsLogged(const char* aName) {
  if (!sState.mClassesToLog) {
    return false;
  }
  for (const char* name : *sState.mClassesToLog) {
    if (strcmp(name, aName) == 0) {
      return true;
    }
  }
  return false;
}

// A file name of a child process gets "_<type>_pid<N>" (before a ".log" ending).
void PerProcessName(const char* aValue, char* aOut, size_t aOutSize) {
  const size_t length = strlen(aValue);
  // With type "tab" and process 42, "bloat.log" becomes "bloat_tab_pid42.log" and "bloat" becomes
  // "bloat_tab_pid42". The length test comes first to keep the pointer to the last four characters
  // inside the string.
  const bool hasLogEnding = length >= 4 && strcmp(aValue + length - 4, ".log") == 0;
  snprintf(aOut, aOutSize, "%.*s_%s_pid%u%s", int(hasLogEnding ? length - 4 : length), aValue,
           GetTraceRefcntHooks().processTypeName(), unsigned(GetDiagnosticsRuntime().processId()),
           hasLogEnding ? ".log" : "");
}

FILE* OpenWide(const char* aName) {
  WCHAR wide[4096];
  size_t i = 0;
  // The variable's value is a path of the system's own narrow text; bytes become units.
  for (; aName[i] && i + 1 < std::size(wide); ++i) {
    // Without the unsigned step a byte such as 0xE9 would be sign-extended to 0xFFE9 where char is
    // signed, instead of becoming 0x00E9.
    wide[i] = WCHAR(static_cast<unsigned char>(aName[i]));
  }
  wide[i] = 0;
  // The "w" mode empties an existing file, and "N" keeps child processes from inheriting it.
  return _wfopen(wide, u"wN");
}

// Returns true only when *aResult has been set; an unset variable or a file that cannot be opened
// leaves it untouched. The values "1" and "2" choose the standard streams, and other values are
// taken as file names.
bool OpenTraceLogFromEnvironment(const char* aVariable, const char* aDescription, FILE** aResult) {
  const char* value = GetDiagnosticsRuntime().getEnv(aVariable);
  if (!value) {
    return false;
  }
  if (strcmp(value, "1") == 0) {
    *aResult = stdout;
    fprintf(stdout, "### %s defined -- logging %s to stdout\n", aVariable, aDescription);
    return true;
  }
  if (strcmp(value, "2") == 0) {
    *aResult = stderr;
    fprintf(stdout, "### %s defined -- logging %s to stderr\n", aVariable, aDescription);
    return true;
  }
  char name[4096];
  if (GetTraceRefcntHooks().isParentProcess()) {
    snprintf(name, sizeof(name), "%s", value);
  } else {
    PerProcessName(value, name, sizeof(name));
  }
  FILE* stream = OpenWide(name);
  if (!stream) {
    fprintf(stderr, "### %s defined -- unable to log %s to %s\n", aVariable, aDescription, name);
    return false;
  }
  GetTraceRefcntHooks().registerDebugStream(stream);
  *aResult = stream;
  fprintf(stderr, "### %s defined -- logging %s to %s\n", aVariable, aDescription, name);
  return true;
}

// "3", "3-5": every serial number of the item, a range inclusive; false for anything else.
bool ParseObjectItem(const char* aItem, size_t aLength, int64_t* aFirst, int64_t* aLast) {
  char text[64];
  // Items of 64 characters or more are refused rather than cut, since a shortened number would
  // name a different object.
  if (aLength == 0 || aLength >= sizeof(text)) {
    return false;
  }
  memcpy(text, aItem, aLength);
  text[aLength] = 0;
  char* end = nullptr;
  const long long first = strtoll(text, &end, 10);
  if (end == text || first < 0) {
    return false;
  }
  long long last = first;
  if (*end == '-') {
    char* start = end + 1;
    last = strtoll(start, &end, 10);
    // A range must have both ends, in order; a range from 0 names no object.
    if (end == start || last < first || first == 0) {
      return false;
    }
  }
  // Leftover text rejects the whole item, so "3x" and "3-5-7" select nothing.
  if (*end != 0) {
    return false;
  }
  *aFirst = first;
  *aLast = last;
  return true;
}

void InitTraceLogsLocked() {
  bool bloat =
      OpenTraceLogFromEnvironment("KELCOM_MEM_BLOAT_LOG", "bloat/leaks", &sState.mBloatLog);
  // The leak log is tried only if the bloat log did not open, because both use the same stream and
  // table. When both could open, the bloat log wins and leaks-only stays off.
  if (!bloat) {
    bloat = OpenTraceLogFromEnvironment("KELCOM_MEM_LEAK_LOG", "leaks", &sState.mBloatLog);
    sState.mLogLeaksOnly = bloat;
  }
  if (bloat) {
    if (!sState.mStatistics) {
      sState.mStatistics = new bqTArray<ClassBloatRecord>();
      sState.mStatistics->SetCapacity(kInitialTableCapacity);
    }
  } else {
    DeleteStatistics();
  }
  const bool refcnt =
      OpenTraceLogFromEnvironment("KELCOM_MEM_REFCNT_LOG", "refcounts", &sState.mRefcntLog);
  const bool alloc =
      OpenTraceLogFromEnvironment("KELCOM_MEM_ALLOC_LOG", "new/delete", &sState.mAllocLog);
  const DiagnosticsRuntime& runtime = GetDiagnosticsRuntime();
  if (runtime.getEnv("KELCOM_MEM_COMPTR_LOG")) {
    fprintf(stdout,
            "### KELCOM_MEM_COMPTR_LOG defined -- but it will not work without dynamic_cast\n");
  }
  if (const char* classes = runtime.getEnv("KELCOM_MEM_LOG_CLASSES")) {
    if (!sState.mClassesToLog) {
      sState.mClassesToLog = new bqTArray<char*>();
      sState.mClassesToLog->SetCapacity(kInitialTableCapacity);
    }
    fprintf(stdout, "### KELCOM_MEM_LOG_CLASSES defined -- only logging these classes: ");
    // A trailing comma ends the loop without another item, but nothing between two commas is
    // stored as an empty name.
    for (const char* item = classes; *item;) {
      const char* comma = strchr(item, ',');
      const size_t length = comma ? size_t(comma - item) : strlen(item);
      char* name = strndup(item, length);
      HLV_RELEASE_ASSERT(name);
      // The list takes ownership of a new name, and a duplicate is freed at once. For "A,B,A" the
      // list holds A and B, though all three are printed.
      if (!ClassIsLogged(name)) {
        sState.mClassesToLog->AppendElement(name);
      } else {
        free(name);
        name = nullptr;
      }
      fprintf(stdout, "%.*s ", int(length), item);
      item = comma ? comma + 1 : item + length;
    }
    fprintf(stdout, "\n");
    if (!sState.mSerialNumbers) {
      sState.mSerialNumbers = new bqTArray<SerialRecord>();
      sState.mSerialNumbers->SetCapacity(kInitialTableCapacity);
    }
  } else {
    DeleteClassesToLog();
    delete sState.mSerialNumbers;
    sState.mSerialNumbers = nullptr;
  }
  if (const char* objects = runtime.getEnv("KELCOM_MEM_LOG_OBJECTS")) {
    if (!sState.mObjectsToLog) {
      sState.mObjectsToLog = new bqTArray<int64_t>();
      sState.mObjectsToLog->SetCapacity(kInitialTableCapacity);
    }
    if (refcnt || alloc) {
      fprintf(stdout, "### KELCOM_MEM_LOG_OBJECTS defined -- only logging these objects: ");
      for (const char* item = objects; *item;) {
        const char* comma = strchr(item, ',');
        const size_t length = comma ? size_t(comma - item) : strlen(item);
        int64_t first, last;
        // Items that do not parse are skipped without a message and the rest still count:
        // "7,x,3-5" gives 7, 3, 4, 5.
        if (ParseObjectItem(item, length, &first, &last)) {
          for (int64_t serial = first; serial <= last; ++serial) {
            sState.mObjectsToLog->AppendElement(serial);
            fprintf(stdout, "%lld ", static_cast<long long>(serial));
          }
        }
        item = comma ? comma + 1 : item + length;
      }
      fprintf(stdout, "\n");
    } else {
      fprintf(stdout,
              "### KELCOM_MEM_LOG_OBJECTS defined -- but none of "
              "KELCOM_MEM_(REFCNT|ALLOC|COMPTR)_LOG is defined\n");
    }
  }
  if (runtime.getEnv("KELCOM_MEM_LOG_JS_STACK")) {
    fprintf(stdout, "### KELCOM_MEM_LOG_JS_STACK defined\n");
    sState.mLogJSStacks = true;
  }
  // A refcount or alloc log gives 2 with or without a bloat log; a bloat or leak log alone gives
  // 1.
  sState.mLoggingLevel = (refcnt || alloc) ? 2 : (bloat ? 1 : 0);
}

// Unregistering comes before fclose, after which the stream pointer may no longer be used.
// Clearing the caller's pointer lets a second shutdown run without closing the stream twice.
void CloseLog(FILE** aLog) {
  if (*aLog) {
    GetTraceRefcntHooks().unregisterDebugStream(*aLog);
    if (*aLog != stdout && *aLog != stderr) {
      fclose(*aLog);
    } else {
      fflush(*aLog);
    }
    *aLog = nullptr;
  }
}

// Creates the thread-private slot on first use, then stores the value for the calling thread;
// other threads keep their own. Callers hold the trace lock, which stops two threads from each
// creating a slot.
void SetActivity(void* aValue) {
  if (!sState.mHaveActivityIndex) {
    if (KT_NewThreadPrivateIndex(&sState.mActivityIndex, nullptr) != KT_SUCCESS) {
      return;
    }
    sState.mHaveActivityIndex = true;
  }
  // The slot only says whether this thread may record; a failure leaves the old answer.
  (void)KT_SetThreadPrivate(sState.mActivityIndex, aValue);
}

void PrintBloatRow(FILE* aOut, int aRow, const ClassBloatRecord& aRecord) {
  // The unsigned subtraction may wrap, and the cast turns it into a signed difference: 2 creations
  // and 5 destructions give -3.
  const int64_t remaining = int64_t(aRecord.mCreates - aRecord.mDestroys);
  // The total row's size is a mean by now, so its leaked bytes come from the sum kept in
  // mTotalLeaked. An ordinary row with 3 objects of 24 bytes left gives 72.
  const int64_t leaked = strcmp(aRecord.mClassName, "TOTAL") == 0
                             ? aRecord.mTotalLeaked
                             : int64_t(double(remaining) * aRecord.mClassSize);
  fprintf(aOut, "%4d |%-38.38s| %8d %8lld|%8llu %8lld|\n", aRow, aRecord.mClassName,
          int(aRecord.mClassSize), static_cast<long long>(leaked),
          static_cast<unsigned long long>(aRecord.mCreates), static_cast<long long>(remaining));
}

}  // namespace

Seam<TraceRefcntHooks>& TraceRefcntSeam() { return sTraceRefcntSeam; }

void InitTraceLogsFromEnvironment() {
  AutoTraceLock lock;
  if (sState.mInitialized) {
    return;
  }
  sState.mInitialized = true;
  InitTraceLogsLocked();
}

void ShutdownTraceLogs() {
  AutoTraceLock lock;
  delete sState.mCodeAddressService;
  sState.mCodeAddressService = nullptr;
  DeleteStatistics();
  DeleteClassesToLog();
  delete sState.mSerialNumbers;
  sState.mSerialNumbers = nullptr;
  delete sState.mObjectsToLog;
  sState.mObjectsToLog = nullptr;
  sState.mLogJSStacks = false;
  sState.mLogLeaksOnly = false;
  CloseLog(&sState.mBloatLog);
  CloseLog(&sState.mRefcntLog);
  CloseLog(&sState.mAllocLog);
}

void StartRefcountLogging() {
  GetTraceRefcntHooks().markCurrentThreadAsMain();
  AutoTraceLock lock;
  ++sState.mUsers;
  SetActivity(nullptr);  // allowed
}

void StopRefcountLogging() {
  bool last;
  bool initialized;
  {
    // This scope has to end before the dump, because DumpStatistics and ShutdownTraceLogs lock for
    // themselves.
    AutoTraceLock lock;
    last = --sState.mUsers == 0;
    initialized = sState.mInitialized;
  }
  if (!last) {
    return;
  }
  if (initialized) {
    // Without a bloat log there is nothing to write.
    (void)bqTraceRefcnt::DumpStatistics();
    AutoTraceLock lock;
    DeleteStatistics();
  }
  ShutdownTraceLogs();
  AutoTraceLock lock;
  // Forbidden from now on. The slot is kept for a later start: thread-private slots are few and
  // never given back.
  SetActivity(reinterpret_cast<void*>(1));
}

// Holds the lock from start to end, so the table cannot change while its rows are summed, sorted
// and printed. Failure is returned before anything is written.
bqresult bqTraceRefcnt::DumpStatistics() {
  AutoTraceLock lock;
  if (!sState.mBloatLog || !sState.mStatistics) {
    return BQ_ERROR_FAILURE;
  }
  const int savedLevel = sState.mLoggingLevel;
  sState.mLoggingLevel = 0;
  FILE* out = sState.mBloatLog;
  const bqTArray<ClassBloatRecord>& stats = *sState.mStatistics;

  // The name field is a non-const pointer, so a literal cannot serve. This array is local and must
  // not be freed.
  char totalName[] = "TOTAL";
  ClassBloatRecord total = {totalName, 0, 0, 0, 0};
  for (const ClassBloatRecord& record : stats) {
    if (strcmp(record.mClassName, "TOTAL") == 0) {
      continue;
    }
    total.mCreates += record.mCreates;
    total.mDestroys += record.mDestroys;
    // Sums bytes weighted by creations: 10 of 8 bytes and 30 of 16 bytes give 560, which the later
    // division by 40 turns into a mean of 14.
    total.mClassSize += double(record.mCreates) * record.mClassSize;
    total.mTotalLeaked += int64_t(double(record.mCreates - record.mDestroys) * record.mClassSize);
  }
  const bool leaksOnly = sState.mLogLeaksOnly;
  fprintf(
      out, "\n== BloatView: %s, %s process %d\n",
      leaksOnly ? "ALL (cumulative) LEAK STATISTICS" : "ALL (cumulative) LEAK AND BLOAT STATISTICS",
      GetTraceRefcntHooks().processTypeName(), int(GetDiagnosticsRuntime().processId()));
  const bool nothingLeaked = total.mCreates == total.mDestroys;
  const bool viewPrinted = !(leaksOnly && nothingLeaked);
  if (viewPrinted) {
    fprintf(out,
            "\n     |<----------------Class--------------->|<-----Bytes------>|"
            "<----Objects---->|\n"
            "     |                                      | Per-Inst   Leaked|   Total      Rem|\n");
    if (total.mCreates > 0) {
      total.mClassSize /= double(total.mCreates);
    }
    const bool bothZero = total.mCreates == 0 && total.mDestroys == 0;
    if (!bothZero && !(leaksOnly && nothingLeaked)) {
      PrintBloatRow(out, 0, total);
    }
    // Sorting pointers leaves the table in insertion order. They stay valid because nothing is
    // appended while the lock is held.
    bqTArray<const ClassBloatRecord*> sorted;
    for (const ClassBloatRecord& record : stats) {
      sorted.AppendElement(&record);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const ClassBloatRecord* aA, const ClassBloatRecord* aB) {
                return strcmp(aA->mClassName, aB->mClassName) < 0;
              });
    // Row 0 is the total. The number advances only for printed rows, so skipped classes leave no
    // gaps.
    int row = 1;
    for (const ClassBloatRecord* record : sorted) {
      if ((record->mCreates == 0 && record->mDestroys == 0) ||
          (leaksOnly && record->mCreates == record->mDestroys)) {
        continue;
      }
      PrintBloatRow(out, row++, *record);
    }
    fprintf(out, "\n");
  }
  fprintf(out, "bqTraceRefcnt::DumpStatistics: %d entries\n", int(stats.Length()));
  if (sState.mSerialNumbers) {
    fprintf(out, "\nSerial Numbers of Leaked Objects:\n");
    for (const SerialRecord& record : *sState.mSerialNumbers) {
      fprintf(out, "%lld @%p (%d references)\n", static_cast<long long>(record.mSerialNumber),
              record.mObject, record.mRefCount);
    }
  }
  fflush(out);
  sState.mLoggingLevel = savedLevel;
  return BQ_OK;
}

// ---- CodeAddressService -----------------------------------------------------------------------

struct CodeAddressService::Entry {
  const void* mPc = nullptr;
  char* mFunction = nullptr;
  const char* mLibrary = nullptr;
  ptrdiff_t mLOffset = 0;
  char* mFileName = nullptr;
  uint32_t mLineNo = 0;  // bit 31: in use
  // mPc alone cannot tell, since a fresh entry has a null mPc and would look like a cached null
  // address.
  bool InUse() const { return mLineNo & 0x80000000u; }
};

CodeAddressService::CodeAddressService() : mEntries(new Entry[kNumEntries]) {}

CodeAddressService::~CodeAddressService() {
  for (size_t i = 0; i < kNumEntries; ++i) {
    free(mEntries[i].mFunction);
    free(mEntries[i].mFileName);
  }
  delete[] mEntries;
  for (size_t i = 0; i < mLibraryCount; ++i) {
    free(mLibraries[i]);
  }
  free(mLibraries);
}

// Returns the single stored copy of a name. Growing the array moves only the pointers, not the
// strings, so names already held by cache entries stay valid until the destructor.
const char* CodeAddressService::InternLibrary(const char* aName) {
  for (size_t i = 0; i < mLibraryCount; ++i) {
    if (strcmp(mLibraries[i], aName) == 0) {
      return mLibraries[i];
    }
  }
  if (mLibraryCount == mLibraryCapacity) {
    const size_t capacity = mLibraryCapacity ? mLibraryCapacity * 2 : 16;
    auto* grown = static_cast<char**>(realloc(mLibraries, capacity * sizeof(char*)));
    if (!grown) {
      HLV_CRASH("CodeAddressService OOM");
    }
    mLibraries = grown;
    mLibraryCapacity = capacity;
  }
  char* copy = strdup(aName);
  if (!copy) {
    HLV_CRASH("CodeAddressService OOM");
  }
  mLibraries[mLibraryCount++] = copy;
  return copy;
}

void CodeAddressService::GetLocation(uint32_t aFrameNumber, const void* aPc, char* aBuffer,
                                     size_t aBufferSize) {
  const uint64_t bits = reinterpret_cast<uintptr_t>(aPc);
  // Folds both halves of the address together, then multiplies so that low-bit differences reach
  // the top bits, which the shift keeps. Address 1 gives 0x9E3779B9 and so slot 0x9E3, or 2531;
  // twelve bits cannot exceed 4095, the last index.
  const uint32_t hash = (uint32_t(bits) ^ uint32_t(bits >> 32)) * 0x9E3779B9u;
  Entry& entry = mEntries[hash >> 20];  // 12 bits
  if (entry.InUse() && entry.mPc == aPc) {
    ++mHits;
  } else {
    ++mMisses;
    HlvCodeAddressDetails details;
    (void)HlvDescribeCodeAddress(const_cast<void*>(aPc), &details);  // empty details say "unknown"
    // Each address has one slot, so a miss replaces what is there. The old strings belong to the
    // entry; in an unused one they are null, which free accepts.
    free(entry.mFunction);
    free(entry.mFileName);
    entry.mPc = aPc;
    entry.mFunction = details.function[0] ? strdup(details.function) : nullptr;
    entry.mFileName = details.filename[0] ? strdup(details.filename) : nullptr;
    if ((details.function[0] && !entry.mFunction) || (details.filename[0] && !entry.mFileName)) {
      HLV_CRASH("CodeAddressService OOM");
    }
    entry.mLibrary = InternLibrary(details.library);
    entry.mLOffset = details.loffset;
    entry.mLineNo = uint32_t(details.lineno & 0x7FFFFFFFu) | 0x80000000u;
  }
  HlvFormatCodeAddress(aBuffer, uint32_t(aBufferSize), aFrameNumber, aPc, entry.mFunction,
                       entry.mLibrary, entry.mLOffset, entry.mFileName,
                       entry.mLineNo & 0x7FFFFFFFu);
}

namespace detail {

// Shutdown takes the lock itself, so it runs before the guard. The initialized flag, user count
// and level, which it leaves alone, are cleared here.
void ResetTraceLogsForTesting() {
  ShutdownTraceLogs();
  AutoTraceLock lock;
  sState.mInitialized = false;
  sState.mUsers = 0;
  sState.mLoggingLevel = 0;
}

bool AddBloatRecordForTesting(const char* aClass, double aInstanceSize, uint64_t aCreates,
                              uint64_t aDestroys) {
  AutoTraceLock lock;
  if (!sState.mStatistics) {
    return false;
  }
  // The name must be a heap copy because DeleteStatistics frees it. Adding the same class twice
  // gives two rows.
  sState.mStatistics->AppendElement(
      ClassBloatRecord{CopyString(aClass), aInstanceSize, 0, aCreates, aDestroys});
  return true;
}

// Returns the full count even when it exceeds aCapacity, and writes only the first aCapacity
// numbers. With a capacity of 0 the call just counts.
size_t ObjectsToLogForTesting(int64_t* aOut, size_t aCapacity) {
  AutoTraceLock lock;
  size_t count = 0;
  if (sState.mObjectsToLog) {
    for (int64_t serial : *sState.mObjectsToLog) {
      if (count < aCapacity) {
        aOut[count] = serial;
      }
      ++count;
    }
  }
  return count;
}

bool LeakLogOnlyForTesting() { return sState.mLogLeaksOnly; }
int LoggingLevelForTesting() { return sState.mLoggingLevel; }

}  // namespace detail

}  // namespace halvane
