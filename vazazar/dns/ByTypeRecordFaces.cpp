/*
 * Serves one set of stored TXT or HTTPS results through several record interfaces. Calls that read
 * results take the record's lock through ResultsGuard, check that the stored kind suits the
 * question and answer BQ_ERROR_NOT_AVAILABLE when it does not. Plain getters then copy data out,
 * while service-mode choice and filtered lists go to an HTTPSRecordSelector built for that one
 * call. The derived record supplies the lock, results, excluded flag, host and DNS service through
 * virtual methods, so nothing here owns them.
 */
#include "vazazar/dns/ByTypeRecordFaces.h"

#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/HTTPSRecordSelector.h"

namespace halvane::net {

namespace {

// Holds a record's results lock, when it has one, for the life of the guard.
class ResultsGuard {
 public:
  explicit ResultsGuard(halvane::detail::MutexImpl* aLock) : mLock(aLock) {
    if (mLock) mLock->lock();
  }
  ~ResultsGuard() {
    if (mLock) mLock->unlock();
  }
  // A copied guard would unlock the same mutex twice.
  ResultsGuard(const ResultsGuard&) = delete;
  ResultsGuard& operator=(const ResultsGuard&) = delete;

 private:
  halvane::detail::MutexImpl* mLock;
};

}  // namespace

// Several bases could each supply a bqISupports, so the shared IIDs all go through the
// bqIDNSByTypeRecord base and give the same pointer. On success the caller owns one reference; on
// failure *aResult is null and no reference is taken.
bool ByTypeRecordFaces::QueryFaces(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSRecord::kIID) ||
      aIID.Equals(bqIDNSByTypeRecord::kIID)) {
    *aResult = static_cast<bqIDNSByTypeRecord*>(this);
  } else if (aIID.Equals(bqIDNSTXTRecord::kIID)) {
    *aResult = static_cast<bqIDNSTXTRecord*>(this);
  } else if (aIID.Equals(bqIDNSHTTPSSVCRecord::kIID)) {
    *aResult = static_cast<bqIDNSHTTPSSVCRecord*>(this);
  } else {
    *aResult = nullptr;
    return false;
  }
  static_cast<bqIDNSByTypeRecord*>(this)->AddRef();
  return true;
}

// Succeeds for any kind: results that are neither TXT nor HTTPS give type 0.
bqresult ByTypeRecordFaces::GetType(uint32_t* aType) {
  ResultsGuard guard(ResultsLock());
  const ByTypeResults::Kind kind = Results().kind;
  *aType = kind == ByTypeResults::Kind::TXT     ? RESOLVE_TYPE_TXT
           : kind == ByTypeResults::Kind::HTTPS ? RESOLVE_TYPE_HTTPSSVC
                                                : 0;
  return BQ_OK;
}

// The copy is made while the lock is held, so the caller can read its own snapshot after the lock
// is gone. No kind is refused here.
bqresult ByTypeRecordFaces::GetTypedResults(ByTypeResults* aResults) {
  ResultsGuard guard(ResultsLock());
  *aResults = Results();
  return BQ_OK;
}

bqresult ByTypeRecordFaces::GetRecords(std::vector<std::string>* aRecords) {
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::TXT) return BQ_ERROR_NOT_AVAILABLE;
  *aRecords = Results().txt;
  return BQ_OK;
}

// Joins the texts with no separator: "ab" and "cd" give "abcd". The kind is checked before the
// clear, so a refused call leaves aRecords as it was.
bqresult ByTypeRecordFaces::GetRecordsAsOneString(std::string& aRecords) {
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::TXT) return BQ_ERROR_NOT_AVAILABLE;
  aRecords.clear();
  for (const std::string& text : Results().txt) aRecords += text;
  return BQ_OK;
}

bqresult ByTypeRecordFaces::GetRecords(std::vector<SVCBEntry>* aRecords) {
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::HTTPS) return BQ_ERROR_NOT_AVAILABLE;
  aRecords->clear();
  // No selector takes part, so every stored record comes back in its stored order.
  for (const SVCB& record : Results().https) aRecords->push_back(MakeEntry(record, std::nullopt));
  return BQ_OK;
}

// Passes an empty cname and takes no lock itself, because the method it calls locks.
bqresult ByTypeRecordFaces::GetServiceModeRecord(bool aNoHttp2, bool aNoHttp3, SVCBEntry* aRecord) {
  return GetServiceModeRecordWithCname(aNoHttp2, aNoHttp3, std::string(), aRecord);
}

bqresult ByTypeRecordFaces::GetServiceModeRecordWithCname(bool aNoHttp2, bool aNoHttp3,
                                                          const std::string& aCname,
                                                          SVCBEntry* aRecord) {
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::HTTPS) return BQ_ERROR_NOT_AVAILABLE;
  // The selector works on references into the record and gets a pointer to the excluded flag,
  // which it can write. The lock must therefore span the whole selection, not just the kind check.
  HTTPSRecordSelector selector(LookupHost(), FailedTargetsService());
  std::optional<SVCBEntry> entry = selector.SelectServiceModeRecord(
      aNoHttp2, aNoHttp3, Results().https, &AllRecordsExcluded(), true, aCname);
  if (!entry) return BQ_ERROR_NOT_AVAILABLE;
  *aRecord = std::move(*entry);
  return BQ_OK;
}

bqresult ByTypeRecordFaces::GetHasIPAddresses(bool* aResult) {
  // The null check needs no record state, so it comes before the lock. The code returned was
  // picked by the derived class at construction.
  if (!aResult) return mNullOutCode;
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::HTTPS) return BQ_ERROR_NOT_AVAILABLE;
  *aResult = HTTPSRecordSelector::AnyRecordHasIPHints(Results().https);
  return BQ_OK;
}

bqresult ByTypeRecordFaces::GetAllRecordsExcluded(bool* aResult) {
  if (!aResult) return mNullOutCode;
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::HTTPS) return BQ_ERROR_NOT_AVAILABLE;
  *aResult = AllRecordsExcluded();
  return BQ_OK;
}

// Shared body of the two list getters, which check their out pointers first; aRecords is used here
// without a check. With aEchOnly true it serves GetAllRecordsWithEchConfig, with false
// GetAllRecords.
bqresult ByTypeRecordFaces::CollectRecords(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                           bool aEchOnly, bool* aAllRecordsHaveEchConfig,
                                           bool* aAllH3Excluded, std::vector<SVCBEntry>* aRecords) {
  ResultsGuard guard(ResultsLock());
  if (Results().kind != ByTypeResults::Kind::HTTPS) return BQ_ERROR_NOT_AVAILABLE;
  HTTPSRecordSelector selector(LookupHost(), FailedTargetsService());
  aRecords->clear();  // an out array: the collection appends to it
  selector.CollectRecordsWithEchConfig(aNoHttp2, aNoHttp3, aCname, Results().https, aEchOnly,
                                       aAllRecordsHaveEchConfig, aAllH3Excluded, *aRecords, true);
  return BQ_OK;
}

bqresult ByTypeRecordFaces::GetAllRecordsWithEchConfig(bool aNoHttp2, bool aNoHttp3,
                                                       const std::string& aCname,
                                                       bool* aAllRecordsHaveEchConfig,
                                                       bool* aAllH3Excluded,
                                                       std::vector<SVCBEntry>* aRecords) {
  if (!aAllRecordsHaveEchConfig || !aAllH3Excluded || !aRecords) return mNullOutCode;
  return CollectRecords(aNoHttp2, aNoHttp3, aCname, true, aAllRecordsHaveEchConfig, aAllH3Excluded,
                        aRecords);
}

bqresult ByTypeRecordFaces::GetAllRecords(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                          std::vector<SVCBEntry>* aRecords) {
  if (!aRecords) return mNullOutCode;
  // Only the records matter here: the two flags are not reported.
  bool allHaveEch = false;
  bool allH3Excluded = false;
  return CollectRecords(aNoHttp2, aNoHttp3, aCname, false, &allHaveEch, &allH3Excluded, aRecords);
}

}  // namespace halvane::net
