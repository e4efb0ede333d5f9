// bqProperties, the plain property table: 8-bit keys to interface pointers (a key may hold
// null). One thread; its count is not atomic.
#ifndef KELCOM_DS_BQPROPERTIES_H_
#define KELCOM_DS_BQPROPERTIES_H_

#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIDirectoryService.h"

class bqProperties final : public bqIProperties {
  BQ_DECL_ISUPPORTS

 public:
  bqProperties();

  // Asks the stored object for aIID: BQ_ERROR_FAILURE for an absent key, BQ_NOINTERFACE for a
  // key that holds null.
  bqresult Get(const char* aKey, const bqIID& aIID, void** aResult) override;
  bqresult Set(const char* aKey, bqISupports* aValue) override;
  bqresult Has(const char* aKey, bool* aResult) override;
  bqresult Undefine(const char* aKey) override;
  // Copies of every key (each and the array from malloc; the caller frees them), in table order.
  bqresult GetKeys(uint32_t* aCount, char*** aKeys) override;

 private:
  ~bqProperties() = default;

  bqEntryHashTable mTable;
};

#endif  // KELCOM_DS_BQPROPERTIES_H_
