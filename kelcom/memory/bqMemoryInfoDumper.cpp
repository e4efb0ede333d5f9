/*
 * Writes gzip-compressed JSON memory reports to files, and runs collections that log the garbage
 * and cycle collectors. A report dump opens the JSON document, then hands the memory reporter
 * manager one object as both report and finish callback; it adds an array entry per report and
 * closes the file at the end. Dumps to the temporary directory go to an "incomplete-" file first,
 * which a further finish callback renames and announces on the console. Log dumps to files pass
 * the resulting files to the caller's callback through a shared holder, whose destruction signals
 * the end.
 */
#include "kelcom/memory/bqMemoryInfoDumper.h"

#include <memory>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/cycle-collector/CCLogger.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/io/SystemFolders.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/memory/GzipReportWriter.h"
#include "kelcom/memory/JSONWriter.h"
#include "kelcom/memory/MemoryReportingHooks.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

constexpr uint32_t kNormalFileType = 0;

// The view points into aText's own buffer, so it must not outlive the string.
std::string_view View(const bqACString& aText) { return {aText.get(), aText.Length()}; }

// The JSON writer and the gzip writer of one report file, answering the manager's callbacks.
class ReportJSONCallbacks final : public bqIHandleReportCallback,
                                  public bqIFinishReportingCallback {
  BQ_DECL_ISUPPORTS
 public:
  // aGzip must be the same writer that the sink inside aWriter feeds, since the finish callback
  // ends the JSON through one and the compressed stream through the other. aWriter arrives with
  // its "reports" array already open.
  ReportJSONCallbacks(GzipReportWriter* aGzip, std::unique_ptr<JSONWriter> aWriter,
                      bqIFinishDumpingCallback* aFinishDumping, bqISupports* aFinishDumpingData)
      : mGzip(aGzip),
        mWriter(std::move(aWriter)),
        mFinishDumping(aFinishDumping),
        mFinishDumpingData(aFinishDumpingData) {}

  // Adds one object to the open "reports" array. The amount is written as a plain integer, so a
  // reader needs the units field to tell bytes from counts or hundredths of a percent.
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                    bqISupports*) override {
    bqCString process;
    if (!aProcess.IsEmpty()) {
      process.AssignString(aProcess);
    } else {
      // This process gets a label with its pid, such as "Main Process (pid 4321)". If the hook
      // supplies no name for a content process, the separating space is left out too and the label
      // is just "(pid 4321)". A name passed in by the manager is used unchanged.
      if (IsParentProcessType()) {
        process.AssignLiteral("Main Process");
      } else {
        GetMemoryReportingHooks().contentProcessName(&process);
      }
      if (!process.IsEmpty()) {
        process.AppendChar(' ');
      }
      AppendPrintfText(process, "(pid %u)", unsigned(GetCurrentProcessId()));
    }
    mWriter->StartObjectElement();
    mWriter->StringProperty("process", View(process));
    mWriter->StringProperty("path", View(aPath));
    mWriter->IntProperty("kind", aKind);
    mWriter->IntProperty("units", aUnits);
    mWriter->IntProperty("amount", aAmount);
    mWriter->StringProperty("description", View(aDescription));
    mWriter->EndObject();
    return BQ_OK;
  }

  // The order matters: the array and the document are closed first, then the gzip stream is
  // finished, and only then is the caller told, so its callback can open or move a complete file.
  // If finishing the stream fails, the caller's callback is not run and the error goes back to the
  // manager.
  bqresult Callback(bqISupports*) override {
    mWriter->EndArray();
    mWriter->End();
    if (BQ_FAILED(mGzip->Finish())) {
      return BQ_ERROR_FAILURE;
    }
    return mFinishDumping ? mFinishDumping->Callback(mFinishDumpingData) : BQ_OK;
  }

 private:
  ~ReportJSONCallbacks() = default;

  // Kept besides the writer because the stream is finished after the JSON ends. Members are
  // destroyed in reverse order, so the JSON writer and its sink go before this reference is
  // dropped.
  RefPtr<GzipReportWriter> mGzip;
  std::unique_ptr<JSONWriter> mWriter;
  bqCOMPtr<bqIFinishDumpingCallback> mFinishDumping;
  bqCOMPtr<bqISupports> mFinishDumpingData;
};

bqresult ReportJSONCallbacks::QueryInterface(const bqIID& aIID, void** aResult) {
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<ReportJSONCallbacks, bqIHandleReportCallback,
                                  bqIFinishReportingCallback>(this));
}
BQ_IMPL_ADDREF(ReportJSONCallbacks)
BQ_IMPL_RELEASE(ReportJSONCallbacks)

// "TmpD" of the directory service on the main thread, else the system's temporary directory.
bqresult GetTemporaryDirectory(bqIFile** aResult) {
  // Off the main thread, or before the directory service exists, the system folder is used
  // instead, so the two paths may name different directories if "TmpD" has been redirected.
  if (BQ_IsMainThread() && bqDirectoryService::gService) {
    return bqDirectoryService::gService->Get("TmpD", bqIFile::kIID,
                                             reinterpret_cast<void**>(aResult));
  }
  return GetSpecialFolder(TemporaryFolder, aResult);
}

// Renames the finished "incomplete-" file to a free variant of its final name, then names it on
// the console.
class TempDirFinishCallback final : public bqIFinishDumpingCallback {
  BQ_DECL_ISUPPORTS
 public:
  TempDirFinishCallback(bqIFile* aIncomplete, const bqACString& aFinalName)
      : mIncomplete(aIncomplete) {
    mFinalName.AssignString(aFinalName);
  }

  bqresult Callback(bqISupports*) override {
    // This file object only serves to find a free name; the report itself stays in mIncomplete
    // until the move.
    bqCOMPtr<bqIFile> reserved;
    bqresult rv = GetTemporaryDirectory(getter_AddRefs(reserved));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = reserved->AppendNative(mFinalName);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Reserves a free name: a second dump in the same second gets a variant of it.
    rv = reserved->CreateUnique(kNormalFileType, 0600);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCString leaf;
    rv = reserved->GetNativeLeafName(leaf);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Only the leaf name is passed, with no target directory, so this is a rename in place. The
    // empty file made by CreateUnique already holds that name and has to be replaced by the move.
    rv = mIncomplete->MoveToNative(nullptr, leaf);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqString path;
    rv = mIncomplete->GetPath(path);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
    // The file already has its final name here, so a failure from this point on means only that
    // the console message was not logged.
    if (!console) {
      return BQ_ERROR_FAILURE;
    }
    bqString message(u"bqIMemoryInfoDumper dumped reports to ");
    message.AppendString(path);
    return console->LogStringMessage(message.get());
  }

 private:
  ~TempDirFinishCallback() = default;
  bqCOMPtr<bqIFile> mIncomplete;
  bqCString mFinalName;
};
BQ_IMPL_ISUPPORTS(TempDirFinishCallback, bqIFinishDumpingCallback)

bqCString IdentifierOrNow(const bqAString& aIdentifier) {
  // Without an identifier the current time in whole seconds is used: a KT_Now() of
  // 1700000000123456 microseconds gives "1700000000".
  bqCString identifier;
  if (aIdentifier.IsEmpty()) {
    AppendPrintfText(identifier, "%lld", static_cast<long long>(KT_Now() / 1000000));
  } else {
    if (!AppendUtf16AsUtf8(identifier, aIdentifier.Data(), aIdentifier.Length(), 0)) {
      HLV_CRASH("OOM");
    }
  }
  return identifier;
}

}  // namespace

// BQ_OK means the request was accepted, not that the file is complete; completion is told through
// aFinishDumping. If the manager drops the request because another is pending, it also returns
// BQ_OK, but the file is never closed off and aFinishDumping never runs.
bqresult DumpMemoryReportsToFile(bqIFile* aFile, bqIFinishDumpingCallback* aFinishDumping,
                                 bqISupports* aFinishDumpingData, bool aAnonymize, bool aMinimize,
                                 const bqAString& aDMDIdentifier) {
  RefPtr<GzipReportWriter> gzip = new GzipReportWriter();
  bqresult rv = gzip->Init(aFile);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  auto writer = std::make_unique<JSONWriter>(std::make_unique<GzipWriteSink>(gzip));
  bqCOMPtr<bqIMemoryReporterManager> manager;
  rv = CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                  bqIMemoryReporterManager::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(manager)));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool hasUsableSize = false;
  // This flag is only information for the reader of the report, so failing to get it does not stop
  // the dump.
  if (BQ_FAILED(manager->GetHasHlvMallocUsableSize(&hasUsableSize))) {
    hasUsableSize = false;
  }
  writer->Start();
  writer->IntProperty("version", 1);
  writer->BoolProperty("hasHlvMallocUsableSize", hasUsableSize);
  // The array is left open on purpose: each report callback appends to it, and the finish callback
  // closes it and the document.
  writer->StartArrayProperty("reports");
  // The JSON writer moves into the callbacks object and the local pointer is null afterwards, so
  // every header property must be written above this line.
  RefPtr<ReportJSONCallbacks> callbacks =
      new ReportJSONCallbacks(gzip, std::move(writer), aFinishDumping, aFinishDumpingData);
  return manager->GetReportsExtended(callbacks, nullptr, callbacks, nullptr, aAnonymize, aMinimize,
                                     aDMDIdentifier);
}

BQ_IMPL_ISUPPORTS(bqMemoryInfoDumper, bqIMemoryInfoDumper)

bqresult bqMemoryInfoDumper::Create(const bqIID& aIID, void** aResult) {
  // QueryInterface takes the caller's reference before the local one is dropped. If the interface
  // is not supported, the local reference was the only one and the dumper is destroyed on return.
  RefPtr<bqMemoryInfoDumper> dumper = new bqMemoryInfoDumper();
  return dumper->QueryInterface(aIID, aResult);
}

bqresult bqMemoryInfoDumper::DumpMemoryReportsToNamedFile(const bqAString& aFileName,
                                                          bqIFinishDumpingCallback* aFinishDumping,
                                                          bqISupports* aFinishDumpingData,
                                                          bool aAnonymize, bool aMinimize) {
  bqCOMPtr<bqIFile> file;
  bqresult rv = BQ_NewLocalFile(aFileName, getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool exists = false;
  rv = file->Exists(&exists);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // An existing file is passed on for writing without a uniqueness check, unlike in the temporary
  // directory dump, where each dump gets a name of its own.
  if (!exists) {
    rv = file->Create(kNormalFileType, 0644, /* aSkipAncestors */ true);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  return DumpMemoryReportsToFile(file, aFinishDumping, aFinishDumpingData, aAnonymize, aMinimize,
                                 bqString());
}

bqresult bqMemoryInfoDumper::DumpMemoryInfoToTempDir(const bqAString& aIdentifier, bool aAnonymize,
                                                     bool aMinimize) {
  const bqCString identifier = IdentifierOrNow(aIdentifier);
  bqCString finalName;
  // With identifier "1700000000" and pid 4321 this gives
  // "unified-memory-report-1700000000-4321.json.gz", and the file being written carries
  // "incomplete-" in front of it.
  AppendPrintfText(finalName, "%s-%s-%d.%s", "unified-memory-report", identifier.get(),
                   int(GetCurrentProcessId()), "json.gz");
  bqCString incompleteName("incomplete-");
  incompleteName.AppendString(finalName);

  bqCOMPtr<bqIFile> file;
  bqresult rv = GetTemporaryDirectory(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = file->AppendNative(incompleteName);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The name may be varied here to avoid a clash. That does not affect the final name, which the
  // finish callback derives afresh from finalName.
  rv = file->CreateUnique(kNormalFileType, 0666);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The same identifier goes to the manager as the DMD dump identifier, so that both outputs of
  // one dump can be matched.
  bqString dumpIdentifier;
  AssignUtf8AsUtf16(dumpIdentifier, identifier.AsSpan());
  RefPtr<TempDirFinishCallback> finish = new TempDirFinishCallback(file, finalName);
  return DumpMemoryReportsToFile(file, finish, nullptr, aAnonymize, aMinimize, dumpIdentifier);
}

namespace {

// Forwards each process's logs to the caller's callback, and tells it of the end when the last
// process lets go.
class DumpLogsCallbackHolder final : public bqIDumpGCAndCCLogsCallback {
  BQ_DECL_ISUPPORTS
 public:
  explicit DumpLogsCallbackHolder(bqIDumpGCAndCCLogsCallback* aCallback) : mCallback(aCallback) {}

  bqresult OnDump(bqIFile* aGCLog, bqIFile* aCCLog, bool aIsParent) override {
    return mCallback ? mCallback->OnDump(aGCLog, aCCLog, aIsParent) : BQ_OK;
  }
  // Processes must release the holder rather than call this; calling the caller's OnFinish here as
  // well would tell it of the end twice.
  bqresult OnFinish() override {
    HLV_ASSERT_UNREACHABLE("the holder's own end is its last release");
    return BQ_ERROR_UNEXPECTED;
  }

 private:
  // Whoever drops the last reference triggers the caller's OnFinish, so it also comes when a dump
  // stops early with an error.
  ~DumpLogsCallbackHolder() {
    if (mCallback) {
      (void)mCallback->OnFinish();  // nothing is left to tell of a failure
    }
  }
  bqCOMPtr<bqIDumpGCAndCCLogsCallback> mCallback;
};
BQ_IMPL_ISUPPORTS(DumpLogsCallbackHolder, bqIDumpGCAndCCLogsCallback)

// A logger writing through aSink (or through a new file sink with the GC log when null), with
// all traces when asked.
bqresult MakeLogger(bool aDumpAllTraces, bqICycleCollectorLogSink* aSink,
                    bqCOMPtr<bqICycleCollectorListener>* aLogger) {
  // dont_AddRef takes over the reference that CreateCCLogger returns; a normal assignment would
  // add a second one and leak the logger.
  auto logger = bqCOMPtr<bqICycleCollectorListener>::dont_AddRef(CreateCCLogger());
  if (aDumpAllTraces) {
    bqCOMPtr<bqICycleCollectorListener> allTraces;
    // AllTraces hands back the listener to use from here on, so the sink must be set after this
    // replacement, not before. On any failure aLogger is left untouched.
    BQ_TRY(logger->AllTraces(getter_AddRefs(allTraces)));
    logger = allTraces;
  }
  if (aSink) {
    BQ_TRY(logger->SetLogSink(aSink));
  }
  *aLogger = logger;
  return BQ_OK;
}

}  // namespace

bqresult bqMemoryInfoDumper::DumpGCAndCCLogsToFile(const bqAString& aIdentifier,
                                                   bool aDumpAllTraces, bool aDumpChildProcesses,
                                                   bqIDumpGCAndCCLogsCallback* aCallback) {
  bqString identifier(aIdentifier);
  if (identifier.IsEmpty()) {
    bqCString seconds;
    AppendPrintfText(seconds, "%lld", static_cast<long long>(KT_Now() / 1000000));
    AssignUtf8AsUtf16(identifier, seconds.AsSpan());
  }
  // From here on every return path releases this function's reference, so aCallback gets its
  // OnFinish even if this process's own dump fails.
  RefPtr<DumpLogsCallbackHolder> holder = new DumpLogsCallbackHolder(aCallback);
  if (aDumpChildProcesses) {
    // The other processes are given the same identifier and holder, so their log names share it
    // and OnFinish waits for as long as they keep references.
    GetMemoryReportingHooks().dumpContentProcessCollectorLogs(identifier, aDumpAllTraces, holder);
  }

  bqCOMPtr<bqICycleCollectorListener> logger;
  BQ_TRY(MakeLogger(aDumpAllTraces, nullptr, &logger));
  bqCOMPtr<bqICycleCollectorLogSink> sink;
  BQ_TRY(logger->GetLogSink(getter_AddRefs(sink)));
  // The identifier must be set before the collection below, because the logs are written during
  // it.
  BQ_TRY(sink->SetFilenameIdentifier(identifier));
  (void)bqCycleCollector_collect(CCReason::DUMP_HEAP, logger);  // whether anything was freed

  bqCOMPtr<bqIFile> gcLog;
  bqCOMPtr<bqIFile> ccLog;
  BQ_TRY(sink->GetGcLog(getter_AddRefs(gcLog)));
  BQ_TRY(sink->GetCcLog(getter_AddRefs(ccLog)));
  // OnDump is skipped for this process, but OnFinish still follows when the holder goes.
  if (!ccLog) {
    return BQ_ERROR_NOT_AVAILABLE;  // this thread has no collector: nothing was logged
  }
  // If nothing else holds the holder, it dies as this function returns, so the caller sees OnDump
  // and then OnFinish before it gets control back.
  return holder->OnDump(gcLog, ccLog, /* aIsParent = */ IsParentProcessType());
}

bqresult bqMemoryInfoDumper::DumpGCAndCCLogsToSink(bool aDumpAllTraces,
                                                   bqICycleCollectorLogSink* aSink) {
  // Null is refused here because MakeLogger would take it as a request for the logger's default
  // file sink, and the logs would go to files the caller never asked for.
  if (!aSink) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqICycleCollectorListener> logger;
  BQ_TRY(MakeLogger(aDumpAllTraces, aSink, &logger));
  (void)bqCycleCollector_collect(CCReason::DUMP_HEAP, logger);  // whether anything was freed
  return BQ_OK;
}

}  // namespace halvane
