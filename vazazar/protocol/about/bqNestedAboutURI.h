// about: URIs of the two pages that are safe for untrusted content ("blank" and "srcdoc") are
// bqNestedAboutURIs: nested URIs whose hidden inner URI is "hlv-safe-about:" plus the outer
// path, query and reference, so that security checks reach the safe scheme's flags. They may
// carry the base URI that the page's channel receives as its "baseURI" property; it travels
// through cloning and stream serialisation. Immutable once finalised and readable from any
// thread; their mutators work on private copies on one thread.
//
// AboutModuleName and IsSafeAboutModuleName name the about module a URI asks for.
#ifndef VAZAZAR_PROTOCOL_ABOUT_BQNESTEDABOUTURI_H_
#define VAZAZAR_PROTOCOL_ABOUT_BQNESTEDABOUTURI_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqSimpleURI.h"

// Asking a URI for this class ID answers the nested about URI itself (a plain pointer with a
// reference); other URI classes refuse it.
inline constexpr bqCID kNestedAboutURICID = {
    0x2f277c00, 0x0eaf, 0x4ddb, {0xb9, 0x36, 0x41, 0x32, 0x6b, 0xa4, 0x8a, 0xae}};

// The mutator operation of nested about URIs that sets both the inner URI and the base URI.
class bqINestedAboutURIMutator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x7f2e6c1a, 0x94b3, 0x4d58, {0xa1, 0x0e, 0x3c, 0x62, 0x85, 0xd9, 0x4b, 0x17}})
  // Either may be null.
  virtual bqresult InitWithBase(bqIURI* aInnerURI, bqIURI* aBaseURI,
                                bqIURIMutator** aMutator = nullptr) = 0;

 protected:
  ~bqINestedAboutURIMutator() = default;
};

class bqNestedAboutURI final : public bqSimpleNestedURI, public bqISerializable {
 public:
  // Empty: an object to be read or deserialised into.
  bqNestedAboutURI() : bqSimpleNestedURI(nullptr) {}
  bqNestedAboutURI(bqIURI* aInnerURI, bqIURI* aBaseURI)
      : bqSimpleNestedURI(aInnerURI), mBaseURI(aBaseURI) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqSimpleURI::AddRef(); }
  uint32_t Release() override { return bqSimpleURI::Release(); }

  bqresult Mutate(bqIURIMutator** aMutator) override;

  bqIURI* GetBaseURI() const { return mBaseURI; }

  // The same inner URI and base URI objects (shared, not copied); null without an inner URI.
  bqSimpleURI* MakeEmptyCopy() override;
  // The consistency check of a restored inner URI.
  bool InnerMatchesOuter(bqIURI* aInner) override;

  // bqISerializable. Read answers BQ_ERROR_NOT_IMPLEMENTED: reading goes through the mutator.
  bqresult Read(bqIObjectInputStream* aStream) override;
  bqresult Write(bqIObjectOutputStream* aStream) override;
  using bqSimpleNestedURI::Write;

  // Reads the stream form into this empty object (the mutator's Read).
  bqresult ReadPrivate(bqIObjectInputStream* aStream);

 private:
  ~bqNestedAboutURI() override = default;

  bqCOMPtr<bqIURI> mBaseURI;
};

namespace halvane::net {

// The module name of an about: URI: its path-query-ref cut at the first "#" or "?", ASCII
// lower-cased. A failure to read the path-query-ref is returned.
bqresult AboutModuleName(bqIURI* aURI, bqACString& aModule);

// Whether the module name is exactly "blank" or "srcdoc". The caller checks the scheme. A URI
// whose name cannot be read is not safe.
bool IsSafeAboutModuleName(bqIURI* aURI);

// A new, empty mutator of nested about URIs: the component constructor of kNestedAboutURICID,
// through which object streams restore these URIs (its Read fills it, asking it for bqIURI
// hands the URI out).
bqresult CreateNestedAboutURIMutator(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_ABOUT_BQNESTEDABOUTURI_H_
