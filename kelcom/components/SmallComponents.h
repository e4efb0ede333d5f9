// Three small stateless-or-nearly components of the static table: the version comparator (over
// CompareVersionStrings), the UUID generator (random version-4 identifiers) and the security
// message record (a tag and a category that networking hands to the console). The comparator
// and the generator are thread-safe; a message record belongs to one thread.
#ifndef KELCOM_COMPONENTS_SMALLCOMPONENTS_H_
#define KELCOM_COMPONENTS_SMALLCOMPONENTS_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

class bqIVersionComparator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x93cc7d29, 0x7a63, 0x4a6e, {0x9f, 0x55, 0xe5, 0x82, 0xac, 0x33, 0x1d, 0x1f}})
  // Negative when aA is older than aB, 0 when equal, positive when newer.
  virtual bqresult Compare(const bqACString& aA, const bqACString& aB, int32_t* aResult) = 0;

 protected:
  ~bqIVersionComparator() = default;
};

class bqIUUIDGenerator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6b03a342, 0x4abb, 0x46e7, {0xb2, 0xf7, 0x4d, 0x1b, 0x5f, 0x92, 0x21, 0xa4}})
  // *aResult is a new heap identifier (freed with free()).
  virtual bqresult GenerateUUID(bqID** aResult) = 0;
  virtual bqresult GenerateUUIDInPlace(bqID* aID) = 0;

 protected:
  ~bqIUUIDGenerator() = default;
};

class bqISecurityConsoleMessage : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe655c974, 0x1be0, 0x4697, {0xb3, 0xe3, 0xf5, 0x85, 0xa6, 0xa9, 0x92, 0x1d}})
  virtual bqresult GetTag(bqAString& aTag) = 0;
  virtual bqresult SetTag(const bqAString& aTag) = 0;
  virtual bqresult GetCategory(bqAString& aCategory) = 0;
  virtual bqresult SetCategory(const bqAString& aCategory) = 0;

 protected:
  ~bqISecurityConsoleMessage() = default;
};

class bqVersionComparatorImpl final : public bqIVersionComparator {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Compare(const bqACString& aA, const bqACString& aB, int32_t* aResult) override;

 private:
  ~bqVersionComparatorImpl() = default;
};

class bqUUIDGenerator final : public bqIUUIDGenerator {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult GenerateUUID(bqID** aResult) override;
  bqresult GenerateUUIDInPlace(bqID* aID) override;

 private:
  ~bqUUIDGenerator() = default;
};

class bqSecurityConsoleMessage final : public bqISecurityConsoleMessage {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetTag(bqAString& aTag) override;
  bqresult SetTag(const bqAString& aTag) override;
  bqresult GetCategory(bqAString& aCategory) override;
  bqresult SetCategory(const bqAString& aCategory) override;

 private:
  ~bqSecurityConsoleMessage() = default;
  bqString mTag;
  bqString mCategory;
};

#define BQ_VERSIONCOMPARATOR_CONTRACTID "@halvane/kelcom/version-comparator;1"
#define BQ_UUIDGENERATOR_CONTRACTID "@halvane/uuid-generator;1"
#define BQ_SECURITYCONSOLEMESSAGE_CONTRACTID "@halvane/securityconsole/message;1"

#endif  // KELCOM_COMPONENTS_SMALLCOMPONENTS_H_
