// bqMemoryInfoDumper ("@halvane/memory-info-dumper;1"): runs a whole-browser memory report and
// streams every report into a gzip-compressed JSON file, named or generated in the temporary
// directory. Main thread only; the object has no state of its own. A temporary-directory dump is
// written under an "incomplete-" name and renamed when it is whole, so a reader never sees half a
// file under the final name.
#ifndef KELCOM_MEMORY_BQMEMORYINFODUMPER_H_
#define KELCOM_MEMORY_BQMEMORYINFODUMPER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

class bqIFile;
class bqICycleCollectorLogSink;

// Told of each process's collector logs as they are written, then once that all are done.
class bqIDumpGCAndCCLogsCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xdc1b2b24, 0x65bd, 0x441b, {0xb6, 0xbd, 0xcb, 0x51, 0x93, 0x3c, 0x69, 0x0f}})
  virtual bqresult OnDump(bqIFile* aGCLog, bqIFile* aCCLog, bool aIsParent) = 0;
  virtual bqresult OnFinish() = 0;
};

class bqIFinishDumpingCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2dea18fc, 0xfbfa, 0x4bf7, {0xad, 0xfb, 0x7b, 0xa1, 0x4c, 0x3d, 0x1b, 0x02}})
  virtual bqresult Callback(bqISupports* aData) = 0;
};

class bqIMemoryInfoDumper : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x48541b74, 0x47ee, 0x4a62, {0x9f, 0x63, 0xed, 0x0b, 0x8f, 0x7e, 0x4f, 0x1c}})

  // Writes the report to aFileName (created with mode 0644 when missing, else truncated). The
  // file's creation or opening error is returned before any reporter runs.
  virtual bqresult DumpMemoryReportsToNamedFile(const bqAString& aFileName,
                                                bqIFinishDumpingCallback* aFinishDumping,
                                                bqISupports* aFinishDumpingData, bool aAnonymize,
                                                bool aMinimize) = 0;
  // "unified-memory-report-<identifier>-<pid>.json.gz" in the temporary directory; an empty
  // identifier is the current time in seconds. The console names the file when it is done.
  virtual bqresult DumpMemoryInfoToTempDir(const bqAString& aIdentifier, bool aAnonymize,
                                           bool aMinimize) = 0;
  // Runs a logged cycle collection in this process (and, when asked, in every live content
  // process) now; aCallback (may be null) hears of each process's GC and CC log files and
  // finally of the end, once the last content process is done. An empty identifier is the
  // current time in seconds.
  virtual bqresult DumpGCAndCCLogsToFile(const bqAString& aIdentifier, bool aDumpAllTraces,
                                         bool aDumpChildProcesses,
                                         bqIDumpGCAndCCLogsCallback* aCallback) = 0;
  // Runs a logged cycle collection now, writing through aSink.
  virtual bqresult DumpGCAndCCLogsToSink(bool aDumpAllTraces, bqICycleCollectorLogSink* aSink) = 0;
};

#define BQ_MEMORY_INFO_DUMPER_CONTRACTID "@halvane/memory-info-dumper;1"

namespace halvane {

class bqMemoryInfoDumper final : public bqIMemoryInfoDumper {
  BQ_DECL_ISUPPORTS
 public:
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult DumpMemoryReportsToNamedFile(const bqAString& aFileName,
                                        bqIFinishDumpingCallback* aFinishDumping,
                                        bqISupports* aFinishDumpingData, bool aAnonymize,
                                        bool aMinimize) override;
  bqresult DumpMemoryInfoToTempDir(const bqAString& aIdentifier, bool aAnonymize,
                                   bool aMinimize) override;
  bqresult DumpGCAndCCLogsToFile(const bqAString& aIdentifier, bool aDumpAllTraces,
                                 bool aDumpChildProcesses,
                                 bqIDumpGCAndCCLogsCallback* aCallback) override;
  bqresult DumpGCAndCCLogsToSink(bool aDumpAllTraces, bqICycleCollectorLogSink* aSink) override;

 private:
  ~bqMemoryInfoDumper() = default;
};

// The core of both dumps: streams a whole-browser report into aFile.
bqresult DumpMemoryReportsToFile(bqIFile* aFile, bqIFinishDumpingCallback* aFinishDumping,
                                 bqISupports* aFinishDumpingData, bool aAnonymize, bool aMinimize,
                                 const bqAString& aDMDIdentifier);

}  // namespace halvane

#endif  // KELCOM_MEMORY_BQMEMORYINFODUMPER_H_
