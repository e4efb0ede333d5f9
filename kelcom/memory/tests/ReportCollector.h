// A report and finish callback that records what arrives, for the memory reporting tests.
#ifndef KELCOM_MEMORY_TESTS_REPORTCOLLECTOR_H_
#define KELCOM_MEMORY_TESTS_REPORTCOLLECTOR_H_

#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/memory/bqIMemoryReporter.h"

namespace halvane::testing {

// Owns copies of its strings, so a report stays readable after the callback that delivered it has
// returned.
struct CollectedReport {
  std::string mProcess;
  std::string mPath;
  int32_t mKind;
  int32_t mUnits;
  int64_t mAmount;
  std::string mDescription;
};

// The two Callback overloads are told apart by their arguments: seven for a single report, one for
// the end of reporting.
class ReportCollector final : public bqIHandleReportCallback, public bqIFinishReportingCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                    int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                    bqISupports*) override {
    // Copies by explicit length, so a zero character inside a string does not cut it short.
    mReports.push_back({std::string(aProcess.get(), aProcess.Length()),
                        std::string(aPath.get(), aPath.Length()), aKind, aUnits, aAmount,
                        std::string(aDescription.get(), aDescription.Length())});
    return BQ_OK;
  }
  bqresult Callback(bqISupports*) override {
    ++mFinished;
    return BQ_OK;
  }

  // The reports whose path is aPath.
  std::vector<CollectedReport> WithPath(const std::string& aPath) const {
    std::vector<CollectedReport> found;
    for (const CollectedReport& report : mReports) {
      if (report.mPath == aPath) {
        found.push_back(report);
      }
    }
    return found;
  }
  bool Has(const std::string& aPath) const { return !WithPath(aPath).empty(); }
  // Gives the amount of the first match in order of arrival, not a sum; -1 stands for no match, so
  // a real amount of -1 looks the same.
  int64_t Amount(const std::string& aPath) const {
    const auto found = WithPath(aPath);
    return found.empty() ? -1 : found[0].mAmount;
  }

  std::vector<CollectedReport> mReports;
  // A count rather than a flag, so a test can notice a second finish call.
  int mFinished = 0;

 private:
  ~ReportCollector() = default;
};

// A reporter that makes the reports its function makes.
class FunctionReporter final : public bqIMemoryReporter {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  using Body = std::function<void(bqIHandleReportCallback*, bqISupports*)>;
  explicit FunctionReporter(Body aBody) : mBody(std::move(aBody)) {}
  // One report of aAmount bytes under aPath.
  static FunctionReporter* Single(const char* aPath, int64_t aAmount = 1) {
    std::string path = aPath;
    return new FunctionReporter([path, aAmount](bqIHandleReportCallback* aCb, bqISupports* aData) {
      (void)aCb->Callback(bqCString(), bqCString(path.c_str()), bqIMemoryReporter::KIND_OTHER,
                          bqIMemoryReporter::UNITS_BYTES, aAmount, bqCString("d"), aData);
    });
  }
  bqresult CollectReports(bqIHandleReportCallback* aCb, bqISupports* aData, bool) override {
    // Raised before the body runs, so the body already sees its own run counted.
    ++mRuns;
    mBody(aCb, aData);
    return BQ_OK;
  }
  int mRuns = 0;

 private:
  ~FunctionReporter() = default;
  Body mBody;
};

}  // namespace halvane::testing

#endif  // KELCOM_MEMORY_TESTS_REPORTCOLLECTOR_H_
