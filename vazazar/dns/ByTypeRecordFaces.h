// ByTypeRecordFaces: the TXT, by-type and HTTPS faces that every record of a TXT or HTTPS answer
// shows, over results the record keeps. The cached record's view reads them under the record's
// results lock; a record rebuilt from another process owns an immutable copy and has no lock.
#ifndef VAZAZAR_DNS_BYTYPERECORDFACES_H_
#define VAZAZAR_DNS_BYTYPERECORDFACES_H_

#include <string>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/bqIDNSService.h"

namespace halvane::net {

class ByTypeRecordFaces : public bqIDNSByTypeRecord,
                          public bqIDNSTXTRecord,
                          public bqIDNSHTTPSSVCRecord {
 public:
  bqresult GetType(uint32_t* aType) override;
  bqresult GetTypedResults(ByTypeResults* aResults) override;

  bqresult GetRecords(std::vector<std::string>* aRecords) override;
  bqresult GetRecordsAsOneString(std::string& aRecords) override;

  bqresult GetRecords(std::vector<SVCBEntry>* aRecords) override;
  bqresult GetServiceModeRecord(bool aNoHttp2, bool aNoHttp3, SVCBEntry* aRecord) override;
  bqresult GetServiceModeRecordWithCname(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                         SVCBEntry* aRecord) override;
  bqresult GetHasIPAddresses(bool* aResult) override;
  bqresult GetAllRecordsExcluded(bool* aResult) override;
  bqresult GetAllRecordsWithEchConfig(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                                      bool* aAllRecordsHaveEchConfig, bool* aAllH3Excluded,
                                      std::vector<SVCBEntry>* aRecords) override;
  bqresult GetAllRecords(bool aNoHttp2, bool aNoHttp3, const std::string& aCname,
                         std::vector<SVCBEntry>* aRecords) override;

 protected:
  // aNullOutCode is what a null out pointer of the two flag getters gives.
  explicit ByTypeRecordFaces(bqresult aNullOutCode) : mNullOutCode(aNullOutCode) {}
  ~ByTypeRecordFaces() = default;

  // The three faces and bqIDNSRecord/bqISupports for QueryInterface; false for other IIDs.
  bool QueryFaces(const bqIID& aIID, void** aResult);

  // The lock guarding the results and the excluded flag, or null when they never change.
  virtual halvane::detail::MutexImpl* ResultsLock() = 0;
  virtual const ByTypeResults& Results() = 0;
  virtual bool& AllRecordsExcluded() = 0;
  // The host the lookup was made for, and the DNS service that knows which targets failed
  // (null: none did).
  virtual const std::string& LookupHost() = 0;
  virtual bqIDNSService* FailedTargetsService() = 0;

 private:
  bqresult CollectRecords(bool aNoHttp2, bool aNoHttp3, const std::string& aCname, bool aEchOnly,
                          bool* aAllRecordsHaveEchConfig, bool* aAllH3Excluded,
                          std::vector<SVCBEntry>* aRecords);

  const bqresult mNullOutCode;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_BYTYPERECORDFACES_H_
