/*
 * Turns the events of one cycle collection into text files, into in-memory records, or both. Begin
 * opens the sink's streams, the note and describe calls append to the stream and to mRecords, and
 * End gives the stream back to be closed and renamed. Afterwards ProcessNext drains the records
 * into a handler. The two outputs are independent: disabling the log stops the files but not the
 * records. The disable flag and the sink have to stay the same from Begin to End, because the
 * calls in between consult them afresh.
 */
#include "kelcom/cycle-collector/CCLogger.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/cycle-collector/CycleCollectedJSRuntime.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"

// ---- Settings ----

CCLogSettings CCLogSettings::FromEnvironment(bool aIsMainThread, bool aIsParentProcess,
                                             bool aIsContentProcess) {
  // The plain switches test only whether a variable exists, so setting one to "0" still turns it
  // on. HLV_CC_DISABLE_GC_LOG works the other way round: its absence leaves mLogGC true.
  CCLogSettings settings;
  settings.mLogAll = getenv("HLV_CC_LOG_ALL") != nullptr;
  settings.mLogShutdown = getenv("HLV_CC_LOG_SHUTDOWN") != nullptr;
  if (const char* skip = getenv("HLV_CC_LOG_SHUTDOWN_SKIP")) {
    // Setting the skip variable implies shutdown logging, whatever its text is.
    settings.mLogShutdown = true;
    char* end = nullptr;
    const long value = strtol(skip, &end, 10);
    if (end != skip && value > 0 && value <= long(UINT32_MAX)) {
      settings.mShutdownSkip = uint32_t(value);
    }
  }
  settings.mLogGC = getenv("HLV_CC_DISABLE_GC_LOG") == nullptr;
  // An unset filter matches, but a filter with an unknown word matches nothing. With
  // HLV_CC_LOG_THREAD=worker, the main thread gets threadMatches false and a worker gets true.
  bool threadMatches = true;
  if (const char* thread = getenv("HLV_CC_LOG_THREAD")) {
    threadMatches = strcmp(thread, "all") == 0 ||
                    (aIsMainThread ? strcmp(thread, "main") == 0 : strcmp(thread, "worker") == 0);
  }
  bool processMatches = true;
  if (const char* process = getenv("HLV_CC_LOG_PROCESS")) {
    // A process that is neither parent nor content can be selected only with "all", since both
    // other words also need their flag.
    processMatches = strcmp(process, "all") == 0 ||
                     (aIsParentProcess && strcmp(process, "main") == 0) ||
                     (aIsContentProcess && strcmp(process, "content") == 0);
  }
  settings.mLogThisThread = threadMatches && processMatches;
  if (const char* traces = getenv("HLV_CC_ALL_TRACES")) {
    // The value is one word, so at most one of these two flags becomes true; other words leave
    // both false.
    settings.mAllTracesAll = strcmp(traces, "all") == 0;
    settings.mAllTracesShutdown = strcmp(traces, "shutdown") == 0;
  }
  settings.mLogWindowOnly = getenv("HLV_CC_LOG_WINDOW_ONLY") != nullptr;
  return settings;
}

// ---- File sink ----

BQ_IMPL_ISUPPORTS(CCFileLogSink, bqICycleCollectorLogSink)

CCFileLogSink::CCFileLogSink(bool aWantGCLog)
    : mProcessIdentifier(int32_t(GetCurrentProcessId())), mWantGCLog(aWantGCLog) {}

CCFileLogSink::~CCFileLogSink() {
  // Logs still open keep their "incomplete-" names.
  for (FileInfo* log : {&mGCLog, &mCCLog}) {
    if (log->mStream) {
      fclose(log->mStream);
      log->mStream = nullptr;
    }
  }
}

namespace {

// Tries the environment variable, then the directory service, then the Windows temporary path.
// Null means that no directory was found, and CreateTempFile then fails too.
RefPtr<bqIFile> LogDirectory() {
  RefPtr<bqIFile> directory;
  if (const char* env = getenv("HLV_CC_LOG_DIRECTORY")) {
    // A directory that was named explicitly but cannot be used ends the search; the log does not
    // quietly land in the temporary directory instead.
    if (BQ_FAILED(BQ_NewLocalFileFromNative(bqDependentCString(env), getter_AddRefs(directory)))) {
      return nullptr;
    }
    return directory;
  }
  // The directory service is asked on the main thread only, and only while it exists. Other
  // threads, and a failed lookup, go on to the system call below.
  if (BQ_IsMainThread() && bqDirectoryService::gService) {
    if (BQ_SUCCEEDED(bqDirectoryService::gService->Get("TmpD", bqIFile::kIID,
                                                       reinterpret_cast<void**>(getter_AddRefs(directory))))) {
      return directory;
    }
  }
  char16_t path[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, reinterpret_cast<LPWSTR>(path));
  // GetTempPathW returns 0 on failure. When the buffer is too small it returns the size it needs,
  // so a length above MAX_PATH means that path holds no usable text.
  if (length == 0 || length > MAX_PATH) {
    return nullptr;
  }
  if (BQ_FAILED(BQ_NewLocalFile(bqString(path, length), getter_AddRefs(directory)))) {
    return nullptr;
  }
  return directory;
}

// Announces a finished log on the console later, so that no script runs during a collection.
void AnnounceLog(const bqString& aMessage) {
  if (!halvane::GetCurrentThreadIfRegistered()) {
    return;  // a thread without an event queue has nobody to tell
  }
  // The runnable outlives this call, so the lambda captures its own copy of the text instead of a
  // reference to the caller's string.
  bqString message(aMessage);
  (void)halvane::DispatchToCurrentThreadQueue(
      halvane::NewRunnableFunction("CCLogAnnouncement", [message]() {
        // The service is looked up when the runnable runs, and may be gone by then; the message is
        // dropped in that case.
        if (bqCOMPtr<bqIConsoleService> console = halvane::services::GetConsoleService()) {
          (void)console->LogStringMessage(message.get());  // the console keeps no result
        }
      }));  // a thread that no longer takes events has nobody to tell
}

}  // namespace

// Builds the leaf name from the prefix and the current identifiers and creates the file on disk.
// Prefix "cc-edges", process 1234 and identifier "a" give "cc-edges.1234.a.log"; without an
// identifier the second dot goes too, giving "cc-edges.1234.log". CreateUnique may settle on
// another name when that one is taken, so callers must ask the file for its real name.
RefPtr<bqIFile> CCFileLogSink::CreateTempFile(const char* aPrefix) {
  bqCString leaf;
  const bool hasIdentifier = !mFilenameIdentifier.IsEmpty();
  // The converted identifier is a temporary that lives until the end of this statement, which is
  // just long enough for the formatting call to read it.
  AppendPrintfText(leaf, "%s.%d%s%s.log", aPrefix, mProcessIdentifier,
                            hasIdentifier ? "." : "",
                            hasIdentifier ? AutoCStringFromUTF16(mFilenameIdentifier).get() : "");
  RefPtr<bqIFile> file = LogDirectory();
  if (!file || BQ_FAILED(file->AppendNative(leaf)) ||
      BQ_FAILED(file->CreateUnique(bqIFile::NORMAL_FILE_TYPE, 0666))) {
    return nullptr;
  }
  return file;
}

// Creates the file under its "incomplete-" name and opens it for writing. mStream doubles as the
// marker of an open log, which Open, CloseLog and the destructor test.
bqresult CCFileLogSink::OpenLog(FileInfo& aLog) {
  bqCString name("incomplete-");
  name.AppendChars(aLog.mPrefix);
  aLog.mFile = CreateTempFile(name.get());
  if (!aLog.mFile) {
    return BQ_ERROR_UNEXPECTED;
  }
  const bqresult rv = aLog.mFile->OpenStdioFile("w", &aLog.mStream);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return BQ_OK;
}

// The caller may write to the returned streams but must not close them: the sink keeps the same
// pointers and closes them in CloseLog.
bqresult CCFileLogSink::Open(FILE** aGCLog, FILE** aCCLog) {
  // A stream that is still set belongs to a collection whose log was not closed; opening again
  // would overwrite the pointer and lose it.
  if (mCCLog.mStream) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (mWantGCLog) {
    if (mGCLog.mStream) {
      return BQ_ERROR_UNEXPECTED;
    }
    const bqresult rv = OpenLog(mGCLog);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aGCLog = mGCLog.mStream;
  } else {
    *aGCLog = nullptr;
  }
  const bqresult rv = OpenLog(mCCLog);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aCCLog = mCCLog.mStream;
  return BQ_OK;
}

// Closes the stream, then gives the file its final name. Once the stream is closed the result is
// BQ_OK even if the renaming fails, because the log's content is already written; only a log that
// was not open is an error.
bqresult CCFileLogSink::CloseLog(FileInfo& aLog, const char* aCollectorKind) {
  if (!aLog.mStream) {
    return BQ_ERROR_UNEXPECTED;
  }
  fclose(aLog.mStream);
  aLog.mStream = nullptr;

  // Creating a file with the final prefix is how a free name is found. Only its leaf name is
  // needed, so this empty file is removed again before the move.
  RefPtr<bqIFile> final = CreateTempFile(aLog.mPrefix);
  bqString leaf;
  if (!final || BQ_FAILED(final->GetLeafName(leaf)) || leaf.IsEmpty()) {
    return BQ_OK;
  }
  // CreateUnique made the final file; the log replaces it.
  (void)final->Remove(false);  // a leftover is replaced by the move below
  // mFile changes only after a successful move. Otherwise it still points at the "incomplete-"
  // file, and the message below reports the path where the log really is.
  if (BQ_SUCCEEDED(aLog.mFile->MoveTo(nullptr, leaf))) {
    aLog.mFile = final;
  }
  bqString path;
  if (BQ_FAILED(aLog.mFile->GetPath(path))) {
    return BQ_OK;
  }
  bqString message;
  message.AppendChars(AutoStringFromUTF8(bqDependentCString(aCollectorKind)).get());
  message.AppendChars(u" Collector log dumped to ");
  message.AppendChars(path.get(), path.Length());
  AnnounceLog(message);
  return BQ_OK;
}

bqresult CCFileLogSink::CloseGCLog() {
  // Without a GC log there is nothing to close, and CloseLog would report the missing stream as an
  // error.
  if (!mWantGCLog) {
    return BQ_OK;
  }
  return CloseLog(mGCLog, "Garbage");
}

bqresult CCFileLogSink::CloseCCLog() { return CloseLog(mCCLog, "Cycle"); }

bqresult CCFileLogSink::GetFilenameIdentifier(bqAString& aIdentifier) {
  aIdentifier.AssignString(mFilenameIdentifier);
  return BQ_OK;
}

bqresult CCFileLogSink::SetFilenameIdentifier(const bqAString& aIdentifier) {
  // Read whenever a name is built. A change made while a log is open therefore shows up in its
  // final name but not in its "incomplete-" one; the process identifier behaves the same way.
  mFilenameIdentifier.AssignString(aIdentifier);
  return BQ_OK;
}

bqresult CCFileLogSink::GetProcessIdentifier(int32_t* aIdentifier) {
  *aIdentifier = mProcessIdentifier;
  return BQ_OK;
}

bqresult CCFileLogSink::SetProcessIdentifier(int32_t aIdentifier) {
  mProcessIdentifier = aIdentifier;
  return BQ_OK;
}

bqresult CCFileLogSink::GetGcLog(bqIFile** aFile) {
  // Null before the first Open. The local RefPtr takes a reference and forget passes it to the
  // caller, who has to release it.
  RefPtr<bqIFile> file = mGCLog.mFile;
  *aFile = file.forget();
  return BQ_OK;
}

bqresult CCFileLogSink::GetCcLog(bqIFile** aFile) {
  RefPtr<bqIFile> file = mCCLog.mFile;
  *aFile = file.forget();
  return BQ_OK;
}

// The result carries one reference that the caller owns. CCLogger's default constructor adopts it
// with dont_AddRef; a plain assignment to a RefPtr would leak it.
bqICycleCollectorLogSink* bqCycleCollector_newLogSink(bool aWantGCLog) {
  RefPtr<bqICycleCollectorLogSink> sink = new CCFileLogSink(aWantGCLog);
  return sink.forget();
}

// ---- Logger ----

BQ_IMPL_ISUPPORTS(CCLogger, bqICycleCollectorListener)

CCLogger::CCLogger() : mLogSink(RefPtr<bqICycleCollectorLogSink>::dont_AddRef(bqCycleCollector_newLogSink(true))) {}

// aSink is not checked here, yet Begin and End call it unless logging is disabled, so pass a real
// sink.
CCLogger::CCLogger(bqICycleCollectorLogSink* aSink) : mLogSink(aSink) {}

CCLogger::~CCLogger() { ClearRecords(); }

bqICycleCollectorListener* CreateCCLogger() {
  RefPtr<bqICycleCollectorListener> logger = new CCLogger();
  return logger.forget();
}

bqresult CCLogger::AllTraces(bqICycleCollectorListener** aResult) {
  mWantAllTraces = true;
  AddRef();
  *aResult = this;
  return BQ_OK;
}

bqresult CCLogger::GetWantAllTraces(bool* aResult) {
  *aResult = mWantAllTraces;
  return BQ_OK;
}

bqresult CCLogger::GetDisableLog(bool* aResult) {
  *aResult = mDisableLog;
  return BQ_OK;
}

bqresult CCLogger::SetDisableLog(bool aValue) {
  mDisableLog = aValue;
  return BQ_OK;
}

bqresult CCLogger::GetLogSink(bqICycleCollectorLogSink** aResult) {
  RefPtr<bqICycleCollectorLogSink> sink = mLogSink;
  *aResult = sink.forget();
  return BQ_OK;
}

bqresult CCLogger::SetLogSink(bqICycleCollectorLogSink* aSink) {
  if (!aSink) {
    return BQ_ERROR_INVALID_ARG;
  }
  mLogSink = aSink;
  return BQ_OK;
}

bqresult CCLogger::GetWantAfterProcessing(bool* aResult) {
  *aResult = mWantAfterProcessing;
  return BQ_OK;
}

bqresult CCLogger::SetWantAfterProcessing(bool aValue) {
  mWantAfterProcessing = aValue;
  return BQ_OK;
}

CCLogger* CCLogger::AsLogger() {
  AddRef();
  return this;
}

// Starts at mNextRecord because ProcessNext has already deleted the earlier records and nulled
// their slots.
void CCLogger::ClearRecords() {
  for (uint32_t i = mNextRecord; i < mRecords.Length(); ++i) {
    delete mRecords[i];
  }
  mRecords.Clear();
  mNextRecord = 0;
}

// mRecords holds pointers to separate heap objects, so the returned reference stays valid when the
// array grows. The array owns the record until ProcessNext takes it out.
CCLogger::Record& CCLogger::NewRecord(RecordType aType) {
  Record* record = new Record();
  record->mType = aType;
  mRecords.AppendElement(record);
  return *record;
}

namespace {
// Records spell an address as lower-case hex, so 4096 becomes "0x1000". The file lines use %p,
// whose form is up to the C runtime, so the two texts need not be equal.
void AssignAddress(bqCString& aString, uint64_t aAddress) {
  aString.Truncate();
  AppendPrintfText(aString, "0x%llx", static_cast<unsigned long long>(aAddress));
}
void* AsPointer(uint64_t aAddress) { return reinterpret_cast<void*>(uintptr_t(aAddress)); }
}  // namespace

// Drops what the previous collection left behind, even when logging is disabled, since records may
// still be gathered for this one.
bqresult CCLogger::Begin(CycleCollectedJSRuntime* aRuntime) {
  mCurrentAddress.AssignChars("0x");
  ClearRecords();
  if (mDisableLog) {
    return BQ_OK;
  }
  FILE* gcLog = nullptr;
  bqresult rv = mLogSink->Open(&gcLog, &mCCLog);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // gcLog is null when the sink wants no GC log. With a log but no runtime, the file is still
  // closed and renamed, just empty.
  if (gcLog) {
    if (aRuntime) {
      rv = aRuntime->DumpHeap(gcLog);
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    rv = mLogSink->CloseGCLog();
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  fprintf(mCCLog, "# WantAllTraces=%s\n", mWantAllTraces ? "true" : "false");
  return BQ_OK;
}

void CCLogger::NoteRefCountedObject(uint64_t aAddress, uint32_t aRefCount, const char* aName) {
  if (!mDisableLog) {
    fprintf(mCCLog, "%p [rc=%u] %s\n", AsPointer(aAddress), aRefCount, aName);
  }
  if (mWantAfterProcessing) {
    Record& record = NewRecord(RecordType::RefCounted);
    // Remembered as the source of the edges that follow; NoteEdge is not told which node they
    // leave.
    AssignAddress(mCurrentAddress, aAddress);
    record.mAddress = mCurrentAddress;
    record.mCount = aRefCount;
    record.mName.AssignChars(aName);
  }
}

void CCLogger::NoteGCedObject(uint64_t aAddress, bool aMarked, const char* aName,
                              uint64_t aCompartment) {
  if (!mDisableLog) {
    fprintf(mCCLog, "%p [gc%s] %s\n", AsPointer(aAddress), aMarked ? ".marked" : "", aName);
  }
  if (mWantAfterProcessing) {
    Record& record = NewRecord(aMarked ? RecordType::GCedMarked : RecordType::GCed);
    AssignAddress(mCurrentAddress, aAddress);
    record.mAddress = mCurrentAddress;
    record.mName.AssignChars(aName);
    if (aCompartment) {
      AssignAddress(record.mCompartmentOrToAddress, aCompartment);
    } else {
      // A void string tells the handler that there is no compartment, as opposed to an address of
      // zero, which would read "0x0".
      record.mCompartmentOrToAddress.SetVoid(true);
    }
  }
}

// An edge belongs to the node noted last, so a node must be noted before its edges. After a node
// at 0x1000, an edge to 0x2000 is kept as "0x1000" to "0x2000"; in the file the source shows only
// by the order of lines.
void CCLogger::NoteEdge(uint64_t aToAddress, const char* aEdgeName) {
  if (!mDisableLog) {
    fprintf(mCCLog, "> %p %s\n", AsPointer(aToAddress), aEdgeName);
  }
  if (mWantAfterProcessing) {
    Record& record = NewRecord(RecordType::Edge);
    record.mAddress = mCurrentAddress;
    AssignAddress(record.mCompartmentOrToAddress, aToAddress);
    record.mName.AssignChars(aEdgeName);
  }
}

void CCLogger::NoteWeakMapEntry(uint64_t aMap, uint64_t aKey, uint64_t aKeyDelegate,
                                uint64_t aValue) {
  if (!mDisableLog) {
    fprintf(mCCLog, "WeakMapEntry map=%p key=%p keyDelegate=%p value=%p\n", AsPointer(aMap),
            AsPointer(aKey), AsPointer(aKeyDelegate), AsPointer(aValue));
  }
  if (mWantAfterProcessing) {
    // Leaves mCurrentAddress alone, so an entry does not change the source of later edges. A
    // missing key or delegate passed as 0 is kept as "0x0".
    Record& record = NewRecord(RecordType::WeakMapEntry);
    AssignAddress(record.mAddress, aMap);
    AssignAddress(record.mCompartmentOrToAddress, aKey);
    AssignAddress(record.mKeyDelegate, aKeyDelegate);
    AssignAddress(record.mValue, aValue);
  }
}

// Goes to the file only. No record is made, so a handler does not see incremental roots.
void CCLogger::NoteIncrementalRoot(uint64_t aAddress) {
  if (!mDisableLog) {
    fprintf(mCCLog, "IncrementalRoot %p\n", AsPointer(aAddress));
  }
}

void CCLogger::BeginResults() {
  if (!mDisableLog) {
    // Separates the graph above from the verdicts below. Records need no such mark, as their types
    // tell them apart.
    fputs("==========\n", mCCLog);
  }
}

void CCLogger::DescribeRoot(uint64_t aAddress, uint32_t aKnownEdges) {
  if (!mDisableLog) {
    fprintf(mCCLog, "%p [known=%u]\n", AsPointer(aAddress), aKnownEdges);
  }
  if (mWantAfterProcessing) {
    Record& record = NewRecord(RecordType::Root);
    AssignAddress(record.mAddress, aAddress);
    record.mCount = aKnownEdges;
  }
}

void CCLogger::DescribeGarbage(uint64_t aAddress) {
  if (!mDisableLog) {
    fprintf(mCCLog, "%p [garbage]\n", AsPointer(aAddress));
  }
  if (mWantAfterProcessing) {
    Record& record = NewRecord(RecordType::Garbage);
    AssignAddress(record.mAddress, aAddress);
  }
}

void CCLogger::End() {
  if (!mDisableLog) {
    // The sink is about to close this stream, so the logger's copy of the pointer is dropped
    // first. The records stay for ProcessNext.
    mCCLog = nullptr;
    (void)mLogSink->CloseCCLog();  // a log that cannot be closed keeps its incomplete name
  }
}

// Delivers at most one record per call, in the order they were noted. With three records the calls
// leave mNextRecord at 1, 2 and 3, and the third sets *aCanContinue to false and clears the array.
// With no records it succeeds and reports false at once.
bqresult CCLogger::ProcessNext(bqICycleCollectorHandler* aHandler, bool* aCanContinue) {
  if (!mWantAfterProcessing || !aHandler) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (mNextRecord < mRecords.Length()) {
    Record* record = mRecords[mNextRecord];
    // The slot is emptied and the index advanced before the handler runs, so a handler that causes
    // ClearRecords cannot get this record deleted twice.
    mRecords[mNextRecord++] = nullptr;
    bqresult rv = BQ_OK;
    switch (record->mType) {
      case RecordType::RefCounted:
        rv = aHandler->NoteRefCountedObject(record->mAddress, record->mCount, record->mName);
        break;
      case RecordType::GCed:
      case RecordType::GCedMarked:
        rv = aHandler->NoteGCedObject(record->mAddress, record->mType == RecordType::GCedMarked,
                                      record->mName, record->mCompartmentOrToAddress);
        break;
      case RecordType::Edge:
        rv = aHandler->NoteEdge(record->mAddress, record->mCompartmentOrToAddress, record->mName);
        break;
      case RecordType::WeakMapEntry:
        rv = aHandler->NoteWeakMapEntry(record->mAddress, record->mCompartmentOrToAddress,
                                        record->mKeyDelegate, record->mValue);
        break;
      case RecordType::Root:
        rv = aHandler->DescribeRoot(record->mAddress, record->mCount);
        break;
      case RecordType::Garbage:
        rv = aHandler->DescribeGarbage(record->mAddress);
        break;
      // No note method creates this type; it is only the initial value of a Record.
      case RecordType::Unknown:
        break;
    }
    delete record;
    // The failed record is already spent, so another call goes on with the next one. *aCanContinue
    // is not written on this path.
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  *aCanContinue = mNextRecord < mRecords.Length();
  if (!*aCanContinue) {
    ClearRecords();
    mCurrentAddress.AssignChars("0x");
  }
  return BQ_OK;
}
