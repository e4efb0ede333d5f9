// The effective top-level-domain service's interface: public suffixes and registrable (base)
// domains of hosts and URIs. Callable from any thread.
#ifndef VAZAZAR_DNS_BQIEFFECTIVETLDSERVICE_H_
#define VAZAZAR_DNS_BQIEFFECTIVETLDSERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

// Answers questions about the domain part of a host: which ending is a public suffix, which
// registrable domain contains the host, and whether a host falls under a given domain. URIs and
// bare host names go through separate methods, so a caller that has only a host need not build a
// URI. Each method returns its status as a bqresult and writes the answer to its last parameter.
class bqIURI;

class bqIEffectiveTLDService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xcafbde71, 0xe5e8, 0x49bd, {0xba, 0x41, 0x1e, 0x6f, 0x5f, 0x37, 0xb9, 0x22}})

  virtual bqresult GetPublicSuffix(bqIURI* aURI, bqACString& aResult) = 0;
  // Empty when the host's last label is no rule.
  virtual bqresult GetKnownPublicSuffix(bqIURI* aURI, bqACString& aResult) = 0;
  // aAdditionalParts is the number of labels kept in front of the base domain: where com is the
  // suffix, a.b.example.com gives example.com for 0 and b.example.com for 1.
  virtual bqresult GetBaseDomain(bqIURI* aURI, int32_t aAdditionalParts, bqACString& aResult) = 0;
  virtual bqresult GetSchemelessSite(bqIURI* aURI, bqACString& aResult) = 0;
  virtual bqresult GetSchemelessSiteFromHost(const bqACString& aHost, bqACString& aResult) = 0;
  virtual bqresult GetSite(bqIURI* aURI, bqACString& aResult) = 0;
  virtual bqresult GetPublicSuffixFromHost(const bqACString& aHost, bqACString& aResult) = 0;
  virtual bqresult GetKnownPublicSuffixFromHost(const bqACString& aHost, bqACString& aResult) = 0;
  virtual bqresult GetBaseDomainFromHost(const bqACString& aHost, int32_t aAdditionalParts,
                                         bqACString& aResult) = 0;
  virtual bqresult GetNextSubDomain(const bqACString& aHost, bqACString& aResult) = 0;
  virtual bqresult HasRootDomain(const bqACString& aInput, const bqACString& aHost,
                                 bool* aResult) = 0;
  virtual bqresult HasKnownPublicSuffix(bqIURI* aURI, bool* aResult) = 0;
  virtual bqresult HasKnownPublicSuffixFromHost(const bqACString& aHost, bool* aResult) = 0;

 protected:
  // Protected, so a caller holding this interface cannot delete the service through it.
  ~bqIEffectiveTLDService() = default;
};

#endif  // VAZAZAR_DNS_BQIEFFECTIVETLDSERVICE_H_
