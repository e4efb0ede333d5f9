// bqIStringBundle: the localized texts of one ".properties" file, looked up by key; usable from
// any thread. bqIStringBundleService ("@halvane/intl/stringbundle;1"): hands bundles out by URL
// on the main thread and keeps the recently used ones.
#ifndef INTL_STRRES_BQISTRINGBUNDLE_H_
#define INTL_STRRES_BQISTRINGBUNDLE_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqISimpleEnumerator;

class bqIStringBundle : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xD85A17C2, 0xAA7C, 0x11D2, {0x9B, 0x8C, 0x00, 0x80, 0x5F, 0x8A, 0x16, 0xD9}})

  // The key is the ID in decimal, as a signed 32-bit number.
  virtual bqresult GetStringFromID(int32_t aID, bqAString& aResult) = 0;
  virtual bqresult GetStringFromUtf8Name(const bqACString& aName, bqAString& aResult) = 0;
  // BQ_ERROR_INVALID_ARG for a null key; BQ_ERROR_FAILURE (aResult untouched) for an unknown one.
  virtual bqresult GetStringFromName(const char* aName, bqAString& aResult) = 0;
  virtual bqresult FormatStringFromUtf8Name(const bqACString& aName,
                                            const bqTArray<bqString>& aParams,
                                            bqAString& aResult) = 0;
  // "%S" and "%1$S" take the parameters; at most 10.
  virtual bqresult FormatStringFromName(const char* aName, const bqTArray<bqString>& aParams,
                                        bqAString& aResult) = 0;
  // bqIPropertyElement items.
  virtual bqresult GetSimpleEnumeration(bqISimpleEnumerator** aResult) = 0;
  // Loads the bundle at idle time on the current thread.
  virtual bqresult AsyncPreload() = 0;
  virtual size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) = 0;
  virtual size_t SizeOfIncludingThisIfUnshared(size_t (*aMallocSizeOf)(const void*)) = 0;

 protected:
  ~bqIStringBundle() = default;
};

class bqIStringBundleService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xD85A17C0, 0xAA7C, 0x11D2, {0x9B, 0x8C, 0x00, 0x80, 0x5F, 0x8A, 0x16, 0xD9}})

  // Always succeeds; the bundle loads on first use.
  virtual bqresult CreateBundle(const char* aURLSpec, bqIStringBundle** aResult) = 0;
  virtual bqresult FlushBundles() = 0;

 protected:
  ~bqIStringBundleService() = default;
};

#endif  // INTL_STRRES_BQISTRINGBUNDLE_H_
