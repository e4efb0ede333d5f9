// The test harness's control over what the operating-system lookups of this process return.
#ifndef VAZAZAR_DNS_BQINATIVEDNSRESOLVEROVERRIDE_H_
#define VAZAZAR_DNS_BQINATIVEDNSRESOLVEROVERRIDE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqINativeDNSResolverOverride : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x141084d2, 0x03ed, 0x4a6e, {0xa8, 0xf5, 0xe3, 0xab, 0x27, 0x0f, 0x76, 0x84}})

  // Adds an address for aHost ("N/A": the host resolves to nothing).
  virtual bqresult AddIPOverride(const bqACString& aHost, const bqACString& aIPLiteral) = 0;
  // Stores one complete DNS response message as aHost's HTTPS records.
  virtual bqresult AddHTTPSRecordOverride(const bqACString& aHost, const uint8_t* aData,
                                          uint32_t aLength) = 0;
  virtual bqresult SetCnameOverride(const bqACString& aHost, const bqACString& aCname) = 0;
  virtual bqresult ClearHostOverride(const bqACString& aHost) = 0;
  virtual bqresult ClearOverrides() = 0;

 protected:
  ~bqINativeDNSResolverOverride() = default;
};

#endif  // VAZAZAR_DNS_BQINATIVEDNSRESOLVEROVERRIDE_H_
