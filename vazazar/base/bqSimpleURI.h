// bqSimpleURI: the URI of schemes without a hierarchical authority ("javascript:", "hlv:", and
// every scheme BQ_NewURI gives no other class). It keeps the whole spec and marks where the
// scheme ends and where the query and the reference begin. bqSimpleNestedURI wraps another URI
// ("view-source:" ...) and keeps the two consistent. Both are immutable once handed out and
// readable from any thread; their mutators ("@halvane/network/simple-uri-mutator;1") build and
// change private copies on one thread.
#ifndef VAZAZAR_BASE_BQSIMPLEURI_H_
#define VAZAZAR_BASE_BQSIMPLEURI_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

class bqIBinaryInputStream;
class bqIBinaryOutputStream;

class bqSimpleURI : public bqIURI {
 public:
  // Simple URIs answer this class ID with the object itself.
  BQ_DECLARE_STATIC_IID(
      {0x0b9bb0c2, 0xfee6, 0x470b, {0xb9, 0xb9, 0x9f, 0xd9, 0x46, 0x2b, 0x5e, 0x19}})
  static constexpr bqCID kClassID = {
      0xe0da1d70, 0x2f7b, 0x11d3, {0x8c, 0xd0, 0x00, 0x60, 0xb0, 0xfc, 0x14, 0xa3}};

  enum class RefHandling { kIgnore = 0, kHonor = 1 };
  enum class Whitespace { kKeep, kFilter };

  bqSimpleURI() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult GetSpec(bqACString& aSpec) override;
  bqresult GetPrePath(bqACString& aPrePath) override;
  bqresult GetScheme(bqACString& aScheme) override;
  bqresult GetUserPass(bqACString& aUserPass) override;
  bqresult GetUsername(bqACString& aUsername) override;
  bqresult GetPassword(bqACString& aPassword) override;
  bqresult GetHostPort(bqACString& aHostPort) override;
  bqresult GetHost(bqACString& aHost) override;
  bqresult GetPort(int32_t* aPort) override;
  bqresult GetPathQueryRef(bqACString& aPathQueryRef) override;
  bqresult Equals(bqIURI* aOther, bool* aResult) override;
  bqresult SchemeIs(const char* aScheme, bool* aResult) override;
  bqresult Resolve(const bqACString& aRelative, bqACString& aResult) override;
  bqresult GetAsciiSpec(bqACString& aSpec) override;
  bqresult GetAsciiHostPort(bqACString& aHostPort) override;
  bqresult GetAsciiHost(bqACString& aHost) override;
  bqresult GetRef(bqACString& aRef) override;
  bqresult EqualsExceptRef(bqIURI* aOther, bool* aResult) override;
  bqresult GetSpecIgnoringRef(bqACString& aSpec) override;
  bqresult GetHasRef(bool* aResult) override;
  bqresult GetHasUserPass(bool* aResult) override;
  bqresult GetFilePath(bqACString& aFilePath) override;
  bqresult GetQuery(bqACString& aQuery) override;
  bqresult GetHasQuery(bool* aResult) override;
  bqresult GetDisplayHost(bqACString& aHost) override;
  bqresult GetDisplayHostPort(bqACString& aHostPort) override;
  bqresult GetDisplaySpec(bqACString& aSpec) override;
  bqresult GetDisplayPrePath(bqACString& aPrePath) override;
  bqresult Mutate(bqIURIMutator** aMutator) override;

  // The building operations; only mutators (and tests) call them, on unshared objects.
  virtual bqresult CopyURI(bqSimpleURI** aResult);
  virtual bqresult ApplySpec(const bqACString& aSpec, Whitespace aWhitespace);
  virtual bqresult SetScheme(const bqACString& aScheme);
  virtual bqresult SetPathQueryRef(const bqACString& aPath);
  virtual bqresult SetRef(const bqACString& aRef);
  virtual bqresult SetFilePath(const bqACString& aPath);
  virtual bqresult SetQuery(const bqACString& aQuery);
  virtual bqresult CompareSpecs(bqIURI* aOther, RefHandling aRefs, bool* aResult);
  virtual bqSimpleURI* MakeEmptyCopy();

  // The object-stream record.
  virtual bqresult Write(bqIBinaryOutputStream* aStream);
  virtual bqresult ReadFromStream(bqIBinaryInputStream* aStream);
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 protected:
  virtual ~bqSimpleURI() = default;
  // Marks query and reference after the scheme, escapes the reference and applies the
  // trailing-space rule.
  bqresult ParseAfterScheme();
  void TrimTrailingSpaces();
  bool IsJavascript() const;
  virtual bqresult MakeMutator(bqIURIMutator** aMutator);

  bqCString mSpec;
  int32_t mSchemeEnd = -1;
  int32_t mQueryStart = -1;
  int32_t mRefStart = -1;

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

class bqSimpleNestedURI : public bqSimpleURI, public bqINestedURI {
 public:
  static constexpr bqCID kClassID = {
      0x56388dad, 0x287b, 0x4240, {0xa7, 0x85, 0x85, 0xc3, 0x94, 0x01, 0x25, 0x03}};

  // Null only for an object made to be read into.
  explicit bqSimpleNestedURI(bqIURI* aInner) : mInner(aInner) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return bqSimpleURI::AddRef(); }
  uint32_t Release() override { return bqSimpleURI::Release(); }

  bqresult GetInnerURI(bqIURI** aURI) override;
  bqresult GetInnermostURI(bqIURI** aURI) override;

  bqresult SetPathQueryRef(const bqACString& aPath) override;
  bqresult SetQuery(const bqACString& aQuery) override;
  bqresult SetRef(const bqACString& aRef) override;
  bqresult CompareSpecs(bqIURI* aOther, RefHandling aRefs, bool* aResult) override;
  bqSimpleURI* MakeEmptyCopy() override;
  bqresult Write(bqIBinaryOutputStream* aStream) override;
  // The outer record, then the inner URI's spec, which must match the outer path.
  bqresult ReadFromStream(bqIBinaryInputStream* aStream) override;

  virtual bool InnerMatchesOuter(bqIURI* aInner);

 protected:
  ~bqSimpleNestedURI() override = default;
  bqresult MakeMutator(bqIURIMutator** aMutator) override;
  // The inner URI without a reference; null only for an object made to be read into.
  bqIURI* Inner() const { return mInner; }

 private:
  using Setter = bqresult (bqIURISetters::*)(const bqACString&, bqIURIMutator**);
  // Calls the base class setter itself, not its override here.
  using BaseSetter = bqresult (*)(bqSimpleURI*, const bqACString&);
  bqresult SetNested(Setter aInnerSetter, BaseSetter aOuterSetter, const bqACString& aValue);

  bqCOMPtr<bqIURI> mInner;
};

namespace halvane::net {

bqresult CreateSimpleURIMutator(const bqIID& aIID, void** aResult);
bqresult CreateSimpleNestedURIMutator(const bqIID& aIID, void** aResult);

// Resolves aRelative against aBase by the URL Standard's rules for non-special URLs; false when
// either does not parse. Filled by the default URI.
bool ResolveNonSpecial(const bqACString& aBase, const bqACString& aRelative, bqACString& aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSIMPLEURI_H_
