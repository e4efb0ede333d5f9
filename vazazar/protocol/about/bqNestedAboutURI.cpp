/*
 * Implements the about: URI that carries an inner URI and an optional base, together with its
 * mutator. The base is not part of the spec, so the constructor, the copy and the serialised form
 * have to pass it on. InitWithBase sets inner and base, SetSpec then parses the outer spec into
 * the same object, and Finalize hands it out and leaves the mutator empty. Mutate works on a copy,
 * so the URI it is called on stays unchanged. AboutModuleName gives the page name on which the
 * handler and the safe-page test agree.
 */
#include "vazazar/protocol/about/bqNestedAboutURI.h"

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "vazazar/base/URICreation.h"

namespace {

// Succeeds with an empty list, dropping what the caller's array held.
bqresult NoInterfaces(bqTArray<bqIID>& aArray) {
  aArray.Clear();
  return BQ_OK;
}

constexpr StaticClassInfoData kNestedAboutURIClassInfo = {
    NoInterfaces, nullptr, bqIClassInfo::THREADSAFE | bqIClassInfo::SINGLETON_CLASSINFO,
    kNestedAboutURICID};

constexpr char kSafeAboutPrefix[] = "hlv-safe-about:";

}  // namespace

// ---- The URI --------------------------------------------------------------------------------

bqresult bqNestedAboutURI::QueryInterface(const bqIID& aIID, void** aResult) {
  // This ID yields the concrete class, not an interface. The caller must cast the result back to
  // bqNestedAboutURI and release it.
  if (aIID.Equals(kNestedAboutURICID)) {
    AddRef();
    *aResult = this;
    return BQ_OK;
  }
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kNestedAboutURIClassInfo>(aResult);
  }
  if (aIID.Equals(bqISerializable::kIID)) {
    AddRef();
    *aResult = static_cast<bqISerializable*>(this);
    return BQ_OK;
  }
  return bqSimpleNestedURI::QueryInterface(aIID, aResult);
}

// The copy shares inner and base with this URI but has no spec yet. Without an inner URI there is
// nothing to nest, and Mutate reports a null copy as BQ_ERROR_NOT_INITIALIZED.
bqSimpleURI* bqNestedAboutURI::MakeEmptyCopy() {
  return Inner() ? new bqNestedAboutURI(Inner(), mBaseURI) : nullptr;
}

// Rebuilds the inner spec that belongs to this URI and compares it exactly: "about:blank?x" needs
// "hlv-safe-about:blank?x". Letter case counts in the path, though not in the page name.
bool bqNestedAboutURI::InnerMatchesOuter(bqIURI* aInner) {
  bool about = false;
  (void)SchemeIs("about", &about);  // never fails
  if (!about || !aInner || !halvane::net::IsSafeAboutModuleName(this)) {
    return false;
  }
  bqAutoCString expected(kSafeAboutPrefix);
  bqAutoCString path;
  bqAutoCString innerSpec;
  if (BQ_FAILED(GetPathQueryRef(path)) || BQ_FAILED(aInner->GetAsciiSpec(innerSpec))) {
    return false;
  }
  expected.AppendString(path);
  return innerSpec.EqualsString(expected);
}

// A URI is not read in place; NestedAboutURIMutator::Read fills a new one through ReadPrivate.
bqresult bqNestedAboutURI::Read(bqIObjectInputStream*) { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqNestedAboutURI::Write(bqIObjectOutputStream* aStream) {
  BQ_TRY(bqSimpleNestedURI::Write(static_cast<bqIBinaryOutputStream*>(aStream)));
  // The flag tells ReadPrivate whether a base follows. The order of nested part, flag and base
  // must stay the same in both methods, or the stream is read out of step.
  BQ_TRY(aStream->WriteBoolean(mBaseURI != nullptr));
  if (mBaseURI) {
    BQ_TRY(aStream->WriteCompoundObject(mBaseURI, bqISupports::kIID, true));
  }
  return BQ_OK;
}

bqresult bqNestedAboutURI::ReadPrivate(bqIObjectInputStream* aStream) {
  BQ_TRY(bqSimpleNestedURI::ReadFromStream(aStream));
  bool hasBase = false;
  BQ_TRY(aStream->ReadBoolean(&hasBase));
  mBaseURI = nullptr;
  if (hasBase) {
    bqCOMPtr<bqISupports> object;
    BQ_TRY(aStream->ReadObject(true, getter_AddRefs(object)));
    bqCOMPtr<bqIURI> base;
    // An object that is no URI is dropped, and the read still succeeds without a base.
    if (object && BQ_SUCCEEDED(CallQueryInterface(object.get(), getter_AddRefs(base)))) {
      mBaseURI = base;
    }
  }
  return BQ_OK;
}

// ---- The mutator ----------------------------------------------------------------------------

namespace halvane::net {
namespace {

// Holds at most one URI under construction; setters other than SetSpec fail while there is none.
class NestedAboutURIMutator final : public bqIURIMutator,
                                    public bqISerializable,
                                    public bqINestedAboutURIMutator {
 public:
  NestedAboutURIMutator() = default;
  explicit NestedAboutURIMutator(bqNestedAboutURI* aURI) : mURI(aURI) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    void* found = nullptr;
    // Three bases lead to bqISupports, so it is answered through bqIURIMutator each time, which
    // gives the object one stable identity.
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
        aIID.Equals(bqIURIMutator::kIID)) {
      found = static_cast<bqIURIMutator*>(this);
    } else if (aIID.Equals(bqISerializable::kIID)) {
      found = static_cast<bqISerializable*>(this);
    } else if (aIID.Equals(bqINestedAboutURIMutator::kIID)) {
      found = static_cast<bqINestedAboutURIMutator*>(this);
    }
    if (found) {
      AddRef();
      *aResult = found;
      return BQ_OK;
    }
    *aResult = nullptr;
    // Class info is refused here, since passing the request on would return the URI's own and, on
    // success, end the mutation.
    if (aIID.Equals(bqIClassInfo::kIID) || !mURI) {
      return BQ_NOINTERFACE;
    }
    if (BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
      mURI = nullptr;  // handing the URI out ends the mutation
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      // Holds the count above zero during destruction, so a paired AddRef and Release in that time
      // cannot delete the object twice.
      mRefCnt = 1;
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  bqresult SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    // The URI is taken out of mURI and put back only after a successful parse, so a bad spec
    // leaves the mutator empty. With no URI held, a new one without inner or base is used.
    RefPtr<bqNestedAboutURI> uri = mURI ? std::move(mURI) : RefPtr<bqNestedAboutURI>(new bqNestedAboutURI());
    BQ_TRY(uri->ApplySpec(aSpec, bqSimpleURI::Whitespace::kKeep));
    mURI = std::move(uri);
    return BQ_OK;
  }
  bqresult SetScheme(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetScheme, aValue, aMutator);
  }
  bqresult SetUserPass(const bqACString&, bqIURIMutator** aMutator) override {
    return NoAuthority(aMutator);
  }
  bqresult SetUsername(const bqACString&, bqIURIMutator** aMutator) override {
    return NoAuthority(aMutator);
  }
  bqresult SetPassword(const bqACString&, bqIURIMutator** aMutator) override {
    return NoAuthority(aMutator);
  }
  bqresult SetHostPort(const bqACString&, bqIURIMutator** aMutator) override {
    return NoAuthority(aMutator);
  }
  bqresult SetHost(const bqACString&, bqIURIMutator** aMutator) override {
    return NoAuthority(aMutator);
  }
  bqresult SetPort(int32_t, bqIURIMutator** aMutator) override { return NoAuthority(aMutator); }
  bqresult SetPathQueryRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetPathQueryRef, aValue, aMutator);
  }
  bqresult SetRef(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetRef, aValue, aMutator);
  }
  bqresult SetFilePath(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetFilePath, aValue, aMutator);
  }
  bqresult SetQuery(const bqACString& aValue, bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetQuery, aValue, aMutator);
  }
  // The encoding is ignored: the query stays UTF-8.
  bqresult SetQueryWithEncoding(const bqACString& aValue, const char*,
                                bqIURIMutator** aMutator) override {
    return Forward(&bqSimpleURI::SetQuery, aValue, aMutator);
  }
  // Gives the reference away, so a second call succeeds with null.
  bqresult Finalize(bqIURI** aURI) override {
    *aURI = mURI ? static_cast<bqIURI*>(mURI.forget()) : nullptr;
    return BQ_OK;
  }

  bqresult Read(bqIObjectInputStream* aStream) override {
    // Reading into a new object keeps the URI held so far when the stream fails.
    RefPtr<bqNestedAboutURI> uri = new bqNestedAboutURI();
    BQ_TRY(uri->ReadPrivate(aStream));
    mURI = std::move(uri);
    return BQ_OK;
  }
  bqresult Write(bqIObjectOutputStream*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  // Replaces whatever was held, a spec included, so SetSpec has to follow.
  bqresult InitWithBase(bqIURI* aInnerURI, bqIURI* aBaseURI, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    mURI = new bqNestedAboutURI(aInnerURI, aBaseURI);
    return BQ_OK;
  }

 private:
  ~NestedAboutURIMutator() = default;

  // The pointer handed back for chaining carries its own reference. The setters call this first,
  // so it is filled even when they fail; null means it is not wanted.
  void Chain(bqIURIMutator** aMutator) {
    if (aMutator) {
      AddRef();
      *aMutator = static_cast<bqIURIMutator*>(this);
    }
  }
  // These URIs have no authority.
  bqresult NoAuthority(bqIURIMutator** aMutator) {
    Chain(aMutator);
    // The two errors tell a URI that refuses the change from a mutator that holds no URI.
    return mURI ? BQ_ERROR_FAILURE : BQ_ERROR_INVALID_ARG;
  }
  bqresult Forward(bqresult (bqSimpleURI::*aSetter)(const bqACString&), const bqACString& aValue,
                   bqIURIMutator** aMutator) {
    Chain(aMutator);
    if (!mURI) {
      return BQ_ERROR_INVALID_ARG;
    }
    return (static_cast<bqSimpleURI*>(mURI.get())->*aSetter)(aValue);
  }

  // Null at the start without a URI, and again after Finalize, a failed SetSpec or a query that
  // handed the URI out.
  RefPtr<bqNestedAboutURI> mURI;
  // A plain counter, so a mutator must not be shared between threads. It starts at 0, and the
  // first RefPtr raises it to 1.
  uint64_t mRefCnt = 0;
};

}  // namespace

// Turns "about:Blank?x#y" into "blank": the path is cut at the first "#" or "?", then A to Z are
// lowered, while other bytes stay as they are. aURI must not be null.
bqresult AboutModuleName(bqIURI* aURI, bqACString& aModule) {
  bqAutoCString path;
  BQ_TRY(aURI->GetPathQueryRef(path));
  const uint32_t cut = path.IndexOfCharInSet("#?", 2);
  if (cut != bqCString::kNotFound) {
    path.Truncate(cut);
  }
  char* chars = path.BeginWriting();
  for (uint32_t i = 0; i < path.Length(); ++i) {
    if (chars[i] >= 'A' && chars[i] <= 'Z') {
      chars[i] = char(chars[i] + ('a' - 'A'));
    }
  }
  aModule.AssignString(path);
  return BQ_OK;
}

bool IsSafeAboutModuleName(bqIURI* aURI) {
  bqAutoCString name;
  if (BQ_FAILED(AboutModuleName(aURI, name))) {
    return false;  // a page that cannot be named does not get the safe inner URI
  }
  return name.EqualsLiteral("blank") || name.EqualsLiteral("srcdoc");
}

bqresult CreateNestedAboutURIMutator(const bqIID& aIID, void** aResult) {
  RefPtr<NestedAboutURIMutator> mutator = new NestedAboutURIMutator();
  return mutator->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net

// Edits go to a copy, so holders of this URI do not see them.
bqresult bqNestedAboutURI::Mutate(bqIURIMutator** aMutator) {
  RefPtr<bqSimpleURI> copy;
  BQ_TRY(CopyURI(getter_AddRefs(copy)));
  if (!copy) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // The cast relies on MakeEmptyCopy, which creates this same class.
  RefPtr<halvane::net::NestedAboutURIMutator> mutator =
      new halvane::net::NestedAboutURIMutator(static_cast<bqNestedAboutURI*>(copy.get()));
  *aMutator = static_cast<bqIURIMutator*>(mutator.forget());
  return BQ_OK;
}
