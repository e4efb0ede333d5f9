// Cycle-collection logs for leak hunting. A CCLogger is told about every node, edge, weak-map entry
// and the scan's verdicts of one collection; it writes them to a "cc-edges" file through its log
// sink (after the script heap's "gc-edges" file), and, with want-after-processing, also keeps them
// as records that a handler fetches one by one with processNext. Files are created as
// "incomplete-<prefix>.<pid>[.<identifier>].log" and renamed when closed; the directory is
// "HLV_CC_LOG_DIRECTORY", else the temporary directory. Loggers and sinks are used on the
// collector's thread only.
#ifndef KELCOM_CYCLE_COLLECTOR_CCLOGGER_H_
#define KELCOM_CYCLE_COLLECTOR_CCLOGGER_H_

#include <stdint.h>
#include <stdio.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"

class CCLogger;
class CycleCollectedJSRuntime;

// Receives the records of a logged collection.
class bqICycleCollectorHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7f093367, 0x1492, 0x4b89, {0x87, 0xaf, 0xc0, 0x1d, 0xbc, 0x83, 0x12, 0x46}})
  virtual bqresult NoteRefCountedObject(const bqACString& aAddress, uint32_t aRefCount,
                                        const bqACString& aObjectDescription) = 0;
  virtual bqresult NoteGCedObject(const bqACString& aAddress, bool aMarked,
                                  const bqACString& aObjectDescription,
                                  const bqACString& aCompartmentAddress) = 0;
  virtual bqresult NoteEdge(const bqACString& aFromAddress, const bqACString& aToAddress,
                            const bqACString& aEdgeName) = 0;
  virtual bqresult NoteWeakMapEntry(const bqACString& aMap, const bqACString& aKey,
                                    const bqACString& aKeyDelegate, const bqACString& aValue) = 0;
  virtual bqresult DescribeRoot(const bqACString& aAddress, uint32_t aKnownEdges) = 0;
  virtual bqresult DescribeGarbage(const bqACString& aAddress) = 0;
};

class bqICycleCollectorLogSink : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3ad9875f, 0xd0e4, 0x4ac2, {0x87, 0xe3, 0xf1, 0x27, 0xf6, 0xc0, 0x2f, 0xa1}})
  // Opens both logs (the GC log only when the sink wants it; otherwise *aGCLog is null).
  virtual bqresult Open(FILE** aGCLog, FILE** aCCLog) = 0;
  virtual bqresult CloseGCLog() = 0;
  virtual bqresult CloseCCLog() = 0;
  virtual bqresult GetFilenameIdentifier(bqAString& aIdentifier) = 0;
  virtual bqresult SetFilenameIdentifier(const bqAString& aIdentifier) = 0;
  virtual bqresult GetProcessIdentifier(int32_t* aIdentifier) = 0;
  virtual bqresult SetProcessIdentifier(int32_t aIdentifier) = 0;
  virtual bqresult GetGcLog(bqIFile** aFile) = 0;
  virtual bqresult GetCcLog(bqIFile** aFile) = 0;
};

class bqICycleCollectorListener : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc46e6947, 0x9076, 0x4a0e, {0xbb, 0x27, 0xd4, 0x18, 0x9e, 0x7c, 0x4e, 0x7e}})
  // Turns on want-all-traces and returns this listener with one more reference.
  virtual bqresult AllTraces(bqICycleCollectorListener** aResult) = 0;
  virtual bqresult GetWantAllTraces(bool* aResult) = 0;
  virtual bqresult GetDisableLog(bool* aResult) = 0;
  virtual bqresult SetDisableLog(bool aValue) = 0;
  virtual bqresult GetLogSink(bqICycleCollectorLogSink** aResult) = 0;
  // BQ_ERROR_INVALID_ARG for null.
  virtual bqresult SetLogSink(bqICycleCollectorLogSink* aSink) = 0;
  virtual bqresult GetWantAfterProcessing(bool* aResult) = 0;
  virtual bqresult SetWantAfterProcessing(bool aValue) = 0;
  // Hands the first kept record to aHandler; *aCanContinue tells whether more remain.
  virtual bqresult ProcessNext(bqICycleCollectorHandler* aHandler, bool* aCanContinue) = 0;
  // The logger behind this listener, with one more reference (not scriptable).
  virtual CCLogger* AsLogger() = 0;
};

// The log switches, read from the environment when a collector is made.
struct CCLogSettings {
  bool mLogAll = false;
  bool mLogShutdown = false;
  bool mAllTracesAll = false;
  bool mAllTracesShutdown = false;
  bool mLogThisThread = true;
  bool mLogGC = true;
  bool mLogWindowOnly = false;
  uint32_t mShutdownSkip = 0;

  // aIsMainThread and aIsParentProcess describe where the collector runs; aIsContentProcess
  // whether this is a content process.
  static CCLogSettings FromEnvironment(bool aIsMainThread, bool aIsParentProcess,
                                       bool aIsContentProcess);
};

class CCFileLogSink final : public bqICycleCollectorLogSink {
  BQ_DECL_ISUPPORTS

 public:
  explicit CCFileLogSink(bool aWantGCLog);

  bqresult Open(FILE** aGCLog, FILE** aCCLog) override;
  bqresult CloseGCLog() override;
  bqresult CloseCCLog() override;
  bqresult GetFilenameIdentifier(bqAString& aIdentifier) override;
  bqresult SetFilenameIdentifier(const bqAString& aIdentifier) override;
  bqresult GetProcessIdentifier(int32_t* aIdentifier) override;
  bqresult SetProcessIdentifier(int32_t aIdentifier) override;
  bqresult GetGcLog(bqIFile** aFile) override;
  bqresult GetCcLog(bqIFile** aFile) override;

 private:
  struct FileInfo {
    const char* mPrefix;
    RefPtr<bqIFile> mFile;
    FILE* mStream = nullptr;
  };

  ~CCFileLogSink();
  RefPtr<bqIFile> CreateTempFile(const char* aPrefix);
  bqresult OpenLog(FileInfo& aLog);
  bqresult CloseLog(FileInfo& aLog, const char* aCollectorKind);

  int32_t mProcessIdentifier;
  bqString mFilenameIdentifier;
  bool mWantGCLog;
  FileInfo mGCLog{"gc-edges", nullptr, nullptr};
  FileInfo mCCLog{"cc-edges", nullptr, nullptr};
};

class CCLogger final : public bqICycleCollectorListener {
  BQ_DECL_ISUPPORTS

 public:
  enum class RecordType : uint32_t {
    RefCounted = 0,
    GCed = 1,
    GCedMarked = 2,
    Edge = 3,
    WeakMapEntry = 4,
    Root = 5,
    Garbage = 6,
    Unknown = 7,
  };
  struct Record {
    bqCString mAddress;
    bqCString mName;
    bqCString mCompartmentOrToAddress;
    bqCString mKeyDelegate;
    bqCString mValue;
    uint32_t mCount = 0;
    RecordType mType = RecordType::Unknown;
  };

  CCLogger();
  explicit CCLogger(bqICycleCollectorLogSink* aSink);

  bqresult AllTraces(bqICycleCollectorListener** aResult) override;
  bqresult GetWantAllTraces(bool* aResult) override;
  bqresult GetDisableLog(bool* aResult) override;
  bqresult SetDisableLog(bool aValue) override;
  bqresult GetLogSink(bqICycleCollectorLogSink** aResult) override;
  bqresult SetLogSink(bqICycleCollectorLogSink* aSink) override;
  bqresult GetWantAfterProcessing(bool* aResult) override;
  bqresult SetWantAfterProcessing(bool aValue) override;
  bqresult ProcessNext(bqICycleCollectorHandler* aHandler, bool* aCanContinue) override;
  CCLogger* AsLogger() override;

  bool WantAllTraces() const { return mWantAllTraces; }
  void SetAllTraces() { mWantAllTraces = true; }

  // The collector's calls. Begin writes the GC log (through aRuntime, when there is one) and the
  // header; a failure means the collection runs without this logger.
  bqresult Begin(CycleCollectedJSRuntime* aRuntime);
  void NoteRefCountedObject(uint64_t aAddress, uint32_t aRefCount, const char* aName);
  void NoteGCedObject(uint64_t aAddress, bool aMarked, const char* aName, uint64_t aCompartment);
  void NoteEdge(uint64_t aToAddress, const char* aEdgeName);
  void NoteWeakMapEntry(uint64_t aMap, uint64_t aKey, uint64_t aKeyDelegate, uint64_t aValue);
  void NoteIncrementalRoot(uint64_t aAddress);
  void BeginResults();
  void DescribeRoot(uint64_t aAddress, uint32_t aKnownEdges);
  void DescribeGarbage(uint64_t aAddress);
  void End();

 private:
  ~CCLogger();
  Record& NewRecord(RecordType aType);
  void ClearRecords();

  RefPtr<bqICycleCollectorLogSink> mLogSink;
  bool mWantAllTraces = false;
  bool mDisableLog = false;
  bool mWantAfterProcessing = false;
  bqCString mCurrentAddress;
  bqTArray<Record*> mRecords;
  uint32_t mNextRecord = 0;
  FILE* mCCLog = nullptr;
};

#endif  // KELCOM_CYCLE_COLLECTOR_CCLOGGER_H_
