/*
 * Shows an entry of a local archive under its substituting URL: questions about the URL go to
 * mSource, those about the archive file and entry to mResolved. Both pointers are set together, by
 * the constructor or by TakeFromSpec, which has BQ_NewURI make a new URI and takes over its parts.
 * Reading from a stream and unpacking an IPC record both end there, so the target follows the
 * substitutions in force at that moment. A Mutator wraps an empty object while it is filled by
 * Read or Deserialize, then gives the URI away through Finalize or QueryInterface and holds none
 * afterwards.
 */
#include "vazazar/protocol/resource/SubstitutingJARURI.h"

#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "vazazar/base/URICreation.h"

namespace halvane::net {
namespace {

bqresult ClassInterfaces(bqTArray<bqIID>& aArray) {
  aArray.Clear();
  aArray.AppendElement(bqIURI::kIID);
  aArray.AppendElement(bqIJARURI::kIID);
  aArray.AppendElement(bqIURL::kIID);
  aArray.AppendElement(bqIStandardURL::kIID);
  aArray.AppendElement(bqISerializable::kIID);
  return BQ_OK;
}

// The class ID is what leads an object stream back to CreateSubstitutingJARURIMutator: the object
// restored first is an empty mutator, whose Read then builds the URI.
constexpr StaticClassInfoData kSubstitutingJARURIClassInfo = {
    ClassInterfaces, nullptr, bqIClassInfo::SINGLETON_CLASSINFO, kSubstitutingJARURICID};

// Recognises this class by its private identity key and gives null for a null URI or one of
// another class. QueryInterface has already added a reference, so dont_AddRef adopts it; a plain
// RefPtr would count it twice and leak the object.
RefPtr<SubstitutingJARURI> AsSubstitutingJARURI(bqIURI* aURI) {
  void* raw = nullptr;
  if (aURI && BQ_SUCCEEDED(aURI->QueryInterface(kSubstitutingJARURIIdentity, &raw)) && raw) {
    return RefPtr<SubstitutingJARURI>::dont_AddRef(static_cast<SubstitutingJARURI*>(raw));
  }
  return nullptr;
}

}  // namespace

uint32_t SubstitutingJARURI::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // A count of 1 during destruction keeps a reference taken and dropped on the way from reaching
    // 0 again and deleting the object twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqresult SubstitutingJARURI::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURI::kIID) || aIID.Equals(bqIURL::kIID) ||
      aIID.Equals(bqIJARURI::kIID) || aIID.Equals(kSubstitutingJARURIIdentity)) {
    // The identity key shares this cast, and AsSubstitutingJARURI turns the untyped pointer
    // straight back into a SubstitutingJARURI. That needs bqIJARURI to stay the first base, so
    // that both pointers hold the same address.
    found = static_cast<bqIJARURI*>(this);
  } else if (aIID.Equals(bqISerializable::kIID)) {
    found = static_cast<bqISerializable*>(this);
  } else if (aIID.Equals(bqIClassInfo::kIID)) {
    // Class info is static data of the class, not this object, so this returns before the AddRef
    // below.
    return QueryStaticClassInfo<kSubstitutingJARURIClassInfo>(aResult);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

// Every URL question goes to the substituting URL; an empty object (a mutator's, before it was
// read) has none and refuses.
#define FORWARD_TO_SOURCE(call)  \
  if (!mSource) {                \
    return BQ_ERROR_INVALID_ARG; \
  }                              \
  return mSource->call

// The macro ends in a return, so it has to be the last statement of a method. The source's own
// result code is passed on unchanged.
bqresult SubstitutingJARURI::GetSpec(bqACString& aSpec) { FORWARD_TO_SOURCE(GetSpec(aSpec)); }
bqresult SubstitutingJARURI::GetPrePath(bqACString& aPrePath) {
  FORWARD_TO_SOURCE(GetPrePath(aPrePath));
}
bqresult SubstitutingJARURI::GetScheme(bqACString& aScheme) {
  FORWARD_TO_SOURCE(GetScheme(aScheme));
}
bqresult SubstitutingJARURI::GetUserPass(bqACString& aUserPass) {
  FORWARD_TO_SOURCE(GetUserPass(aUserPass));
}
bqresult SubstitutingJARURI::GetUsername(bqACString& aUsername) {
  FORWARD_TO_SOURCE(GetUsername(aUsername));
}
bqresult SubstitutingJARURI::GetPassword(bqACString& aPassword) {
  FORWARD_TO_SOURCE(GetPassword(aPassword));
}
bqresult SubstitutingJARURI::GetHostPort(bqACString& aHostPort) {
  FORWARD_TO_SOURCE(GetHostPort(aHostPort));
}
bqresult SubstitutingJARURI::GetHost(bqACString& aHost) { FORWARD_TO_SOURCE(GetHost(aHost)); }
bqresult SubstitutingJARURI::GetPort(int32_t* aPort) { FORWARD_TO_SOURCE(GetPort(aPort)); }
bqresult SubstitutingJARURI::GetPathQueryRef(bqACString& aPathQueryRef) {
  FORWARD_TO_SOURCE(GetPathQueryRef(aPathQueryRef));
}
bqresult SubstitutingJARURI::SchemeIs(const char* aScheme, bool* aResult) {
  FORWARD_TO_SOURCE(SchemeIs(aScheme, aResult));
}
// Relative text is resolved against the URL the user sees, not against the archive entry it maps
// to.
bqresult SubstitutingJARURI::Resolve(const bqACString& aRelative, bqACString& aResult) {
  FORWARD_TO_SOURCE(Resolve(aRelative, aResult));
}
bqresult SubstitutingJARURI::GetAsciiSpec(bqACString& aSpec) {
  FORWARD_TO_SOURCE(GetAsciiSpec(aSpec));
}
bqresult SubstitutingJARURI::GetAsciiHostPort(bqACString& aHostPort) {
  FORWARD_TO_SOURCE(GetAsciiHostPort(aHostPort));
}
bqresult SubstitutingJARURI::GetAsciiHost(bqACString& aHost) {
  FORWARD_TO_SOURCE(GetAsciiHost(aHost));
}
bqresult SubstitutingJARURI::GetRef(bqACString& aRef) { FORWARD_TO_SOURCE(GetRef(aRef)); }
bqresult SubstitutingJARURI::GetSpecIgnoringRef(bqACString& aSpec) {
  FORWARD_TO_SOURCE(GetSpecIgnoringRef(aSpec));
}
bqresult SubstitutingJARURI::GetHasRef(bool* aResult) { FORWARD_TO_SOURCE(GetHasRef(aResult)); }
bqresult SubstitutingJARURI::GetHasUserPass(bool* aResult) {
  FORWARD_TO_SOURCE(GetHasUserPass(aResult));
}
bqresult SubstitutingJARURI::GetFilePath(bqACString& aFilePath) {
  FORWARD_TO_SOURCE(GetFilePath(aFilePath));
}
bqresult SubstitutingJARURI::GetQuery(bqACString& aQuery) { FORWARD_TO_SOURCE(GetQuery(aQuery)); }
bqresult SubstitutingJARURI::GetHasQuery(bool* aResult) { FORWARD_TO_SOURCE(GetHasQuery(aResult)); }
bqresult SubstitutingJARURI::GetDisplayHost(bqACString& aHost) {
  FORWARD_TO_SOURCE(GetDisplayHost(aHost));
}
bqresult SubstitutingJARURI::GetDisplayHostPort(bqACString& aHostPort) {
  FORWARD_TO_SOURCE(GetDisplayHostPort(aHostPort));
}
bqresult SubstitutingJARURI::GetDisplaySpec(bqACString& aSpec) {
  FORWARD_TO_SOURCE(GetDisplaySpec(aSpec));
}
bqresult SubstitutingJARURI::GetDisplayPrePath(bqACString& aPrePath) {
  FORWARD_TO_SOURCE(GetDisplayPrePath(aPrePath));
}
bqresult SubstitutingJARURI::GetDirectory(bqACString& aDirectory) {
  FORWARD_TO_SOURCE(GetDirectory(aDirectory));
}
bqresult SubstitutingJARURI::GetFileName(bqACString& aFileName) {
  FORWARD_TO_SOURCE(GetFileName(aFileName));
}
bqresult SubstitutingJARURI::GetFileBaseName(bqACString& aBaseName) {
  FORWARD_TO_SOURCE(GetFileBaseName(aBaseName));
}
bqresult SubstitutingJARURI::GetFileExtension(bqACString& aExtension) {
  FORWARD_TO_SOURCE(GetFileExtension(aExtension));
}
bqresult SubstitutingJARURI::GetCommonBaseSpec(bqIURI* aOther, bqACString& aResult) {
  FORWARD_TO_SOURCE(GetCommonBaseSpec(aOther, aResult));
}
bqresult SubstitutingJARURI::GetRelativeSpec(bqIURI* aOther, bqACString& aResult) {
  FORWARD_TO_SOURCE(GetRelativeSpec(aOther, aResult));
}

#undef FORWARD_TO_SOURCE

// Answered by the resolved jar URI, so the file named here is the real archive and not the
// substituting URL. An object not yet filled by Read or Deserialize has no target and refuses.
bqresult SubstitutingJARURI::GetJARFile(bqIURI** aFile) {
  if (!mResolved) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mResolved->GetJARFile(aFile);
}

bqresult SubstitutingJARURI::GetJAREntry(bqACString& aEntry) {
  if (!mResolved) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mResolved->GetJAREntry(aEntry);
}

bqresult SubstitutingJARURI::Equals(bqIURI* aOther, bool* aResult) {
  return CompareSources(aOther, true, aResult);
}

// Two URLs that differ only in their reference, such as "#x" and "#y", are equal here but not
// under Equals.
bqresult SubstitutingJARURI::EqualsExceptRef(bqIURI* aOther, bool* aResult) {
  return CompareSources(aOther, false, aResult);
}

bqresult SubstitutingJARURI::CompareSources(bqIURI* aOther, bool aHonorRef, bool* aResult) {
  *aResult = false;
  RefPtr<SubstitutingJARURI> other = AsSubstitutingJARURI(aOther);
  // A null URI, one of another class or an empty object is a plain "not equal" and not an error,
  // so the call succeeds with false. An empty object is therefore unequal even to itself.
  if (!other || !mSource || !other->mSource) {
    return BQ_OK;
  }
  // The resolved targets are left out: the same URL is the same resource whatever it maps to.
  return aHonorRef ? mSource->Equals(other->mSource, aResult)
                   : mSource->EqualsExceptRef(other->mSource, aResult);
}

bqresult SubstitutingJARURI::TakeFromSpec(const bqACString& aSpec) {
  bqCOMPtr<bqIURI> fresh;
  // Going through BQ_NewURI sends the text to the scheme's handler, which resolves it with the
  // current table and wraps it again if the target is still an archive entry.
  BQ_TRY(BQ_NewURI(getter_AddRefs(fresh), aSpec));
  RefPtr<SubstitutingJARURI> made = AsSubstitutingJARURI(fresh);
  if (!made) {
    return BQ_NOINTERFACE;  // the URL no longer resolves into a local archive
  }
  // Both members are replaced only after all checks have passed, so a failure leaves the object as
  // it was. They come from the same new URI and therefore belong together.
  mSource = made->mSource;
  mResolved = made->mResolved;
  return BQ_OK;
}

// The order, source first and then target, is the stream's format; Read depends on it.
bqresult SubstitutingJARURI::Write(bqIObjectOutputStream* aStream) {
  BQ_TRY(aStream->WriteCompoundObject(mSource, bqISupports::kIID, true));
  return aStream->WriteCompoundObject(mResolved, bqISupports::kIID, true);
}

bqresult SubstitutingJARURI::Read(bqIObjectInputStream* aStream) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqISupports> source;
  BQ_TRY(aStream->ReadObject(true, getter_AddRefs(source)));
  bqCOMPtr<bqISupports> resolved;
  // The target has to be read even though it is not used: it lies in the stream behind the source,
  // and skipping it would leave the next reader in the middle of this record.
  BQ_TRY(aStream->ReadObject(true, getter_AddRefs(resolved)));
  bqCOMPtr<bqIURI> sourceURI;
  BQ_TRY(CallQueryInterface(source.get(), getter_AddRefs(sourceURI)));
  bqAutoCString spec;
  BQ_TRY(sourceURI->GetSpec(spec));
  // The stored target is dropped: the substitutions of this run decide it.
  return TakeFromSpec(spec);
}

void SubstitutingJARURI::Serialize(SubstitutingJARURIParams& aParams) {
  if (!mSource || BQ_FAILED(mSource->GetSpec(aParams.mSourceSpec))) {
    aParams.mSourceSpec.Truncate();  // travels empty and is refused by the receiver
  }
  void* raw = nullptr;
  const bool isJar =
      mResolved && BQ_SUCCEEDED(mResolved->QueryInterface(kJARURIIdentity, &raw)) && raw;
  // An empty object ends here too, since its mResolved is null. Only URIs with both parts may be
  // sent.
  HLV_RELEASE_ASSERT(isJar, "unexpected type tag");
  // Adopts the reference that QueryInterface added, so it is dropped when this method returns.
  RefPtr<bqJARURI> jar = RefPtr<bqJARURI>::dont_AddRef(static_cast<bqJARURI*>(raw));
  jar->Serialize(aParams.mResolved);
}

// Only the spec is used; the record's resolved part is not looked at. An empty spec, which
// Serialize sends when it could not get one, is refused before any parsing.
bool SubstitutingJARURI::Deserialize(const SubstitutingJARURIParams& aParams) {
  return !aParams.mSourceSpec.IsEmpty() && BQ_SUCCEEDED(TakeFromSpec(aParams.mSourceSpec));
}

// ---- The mutator ----------------------------------------------------------------------------

class SubstitutingJARURI::Mutator final : public bqIURIMutator, public bqISerializable {
 public:
  // Starts without a URI, for Read or Deserialize to supply one. Until then the setters answer
  // BQ_ERROR_INVALID_ARG.
  Mutator() = default;
  explicit Mutator(SubstitutingJARURI* aURI) : mURI(aURI) {}

  // Answers for the mutator's own interfaces first and passes other requests to the URI being
  // changed. A caller can thus ask for bqIURI directly and skip Finalize; a second such request
  // gets BQ_NOINTERFACE, because the URI has gone.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    void* found = nullptr;
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
        aIID.Equals(bqIURIMutator::kIID)) {
      found = static_cast<bqIURIMutator*>(this);
    } else if (aIID.Equals(bqISerializable::kIID)) {
      found = static_cast<bqISerializable*>(this);
    }
    if (found) {
      AddRef();
      *aResult = found;
      return BQ_OK;
    }
    *aResult = nullptr;
    // Class info is refused here because the URI would answer it, and the caller would take the
    // URI's description for the mutator's.
    if (aIID.Equals(bqIClassInfo::kIID) || !mURI) {
      return BQ_NOINTERFACE;
    }
    if (BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
      // The caller keeps the reference added by the URI's QueryInterface; this drops only the
      // mutator's own.
      mURI = nullptr;  // handing the URI out ends the mutation
      return BQ_OK;
    }
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override {
    const uint64_t count = --mRefCnt;
    if (count == 0) {
      mRefCnt = 1;
      delete this;
      return 0;
    }
    return uint32_t(count);
  }

  // Besides failing, this discards the URI: later setters answer BQ_ERROR_INVALID_ARG, and
  // Finalize gives null.
  bqresult SetSpec(const bqACString&, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    mURI = nullptr;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // The user, password and port may only be "set" to what the URL already has.
  bqresult SetUserPass(const bqACString& aUserPass, bqIURIMutator** aMutator) override {
    // Chaining comes before the checks, so aMutator receives a counted reference even when the
    // setter fails, and the caller has to release it.
    Chain(aMutator);
    if (!mURI) {
      return BQ_ERROR_INVALID_ARG;
    }
    bqAutoCString current;
    BQ_TRY(mURI->GetUserPass(current));
    return current.EqualsString(aUserPass) ? BQ_OK : BQ_ERROR_FAILURE;
  }
  bqresult SetPort(int32_t aPort, bqIURIMutator** aMutator) override {
    Chain(aMutator);
    if (!mURI) {
      return BQ_ERROR_INVALID_ARG;
    }
    int32_t current = -1;
    BQ_TRY(mURI->GetPort(&current));
    // With a current port of 80, setting 80 succeeds and changes nothing, while 81 fails.
    return current == aPort ? BQ_OK : BQ_ERROR_FAILURE;
  }
  // This and the setters below it ignore their value and leave the URI untouched; the result tells
  // only whether there is a URI.
  bqresult SetScheme(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetUsername(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetPassword(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetHostPort(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetHost(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetPathQueryRef(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetRef(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetFilePath(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetQuery(const bqACString&, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  bqresult SetQueryWithEncoding(const bqACString&, const char*, bqIURIMutator** aMutator) override {
    return Unsupported(aMutator);
  }
  // Moves the mutator's reference to the caller. A second call, or one on an empty mutator, still
  // returns BQ_OK but gives null, so callers have to check the pointer.
  bqresult Finalize(bqIURI** aURI) override {
    *aURI = mURI ? static_cast<bqIJARURI*>(mURI.forget()) : nullptr;
    return BQ_OK;
  }

  bqresult Read(bqIObjectInputStream* aStream) override {
    // Reads into a new object and installs it only on success, so a failed read keeps whatever URI
    // the mutator held.
    RefPtr<SubstitutingJARURI> uri = new SubstitutingJARURI();
    BQ_TRY(uri->Read(aStream));
    mURI = std::move(uri);
    return BQ_OK;
  }
  // The mutator is serialisable only for the sake of Read; the writing is done by the URI itself.
  bqresult Write(bqIObjectOutputStream*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  bqresult Deserialize(const SubstitutingJARURIParams& aParams) {
    RefPtr<SubstitutingJARURI> uri = new SubstitutingJARURI();
    if (!uri->Deserialize(aParams)) {
      return BQ_ERROR_FAILURE;
    }
    mURI = std::move(uri);
    return BQ_OK;
  }

 private:
  ~Mutator() = default;

  // Hands out the mutator with a reference added for the caller, so that setters can be strung
  // together; a null aMutator means the caller does not want it.
  void Chain(bqIURIMutator** aMutator) {
    if (aMutator) {
      AddRef();
      *aMutator = static_cast<bqIURIMutator*>(this);
    }
  }
  bqresult Unsupported(bqIURIMutator** aMutator) {
    Chain(aMutator);
    return mURI ? BQ_ERROR_NOT_IMPLEMENTED : BQ_ERROR_INVALID_ARG;
  }

  RefPtr<SubstitutingJARURI> mURI;
  // A plain counter, unlike the URI's atomic one: a mutator must not be shared between threads.
  uint64_t mRefCnt = 0;
};

// The mutator gets a new object that shares this URI's source and target, so giving it away or
// dropping it never touches this one.
bqresult SubstitutingJARURI::Mutate(bqIURIMutator** aMutator) {
  RefPtr<Mutator> mutator = new Mutator(new SubstitutingJARURI(mSource, mResolved));
  *aMutator = static_cast<bqIURIMutator*>(mutator.forget());
  return BQ_OK;
}

bqresult CreateSubstitutingJARURIMutator(const bqIID& aIID, void** aResult) {
  RefPtr<SubstitutingJARURI::Mutator> mutator = new SubstitutingJARURI::Mutator();
  // QueryInterface adds the caller's reference. If it fails, the local one is the last and the
  // mutator is deleted on return.
  return mutator->QueryInterface(aIID, aResult);
}

bqCOMPtr<bqIURI> DeserializeSubstitutingJARURI(const SubstitutingJARURIParams& aParams) {
  RefPtr<SubstitutingJARURI::Mutator> mutator = new SubstitutingJARURI::Mutator();
  bqCOMPtr<bqIURI> uri;
  // Finalize runs only after a successful Deserialize, so the mutator holds a URI by then.
  if (BQ_FAILED(mutator->Deserialize(aParams)) ||
      BQ_FAILED(mutator->Finalize(getter_AddRefs(uri)))) {
    return nullptr;
  }
  return uri;
}

}  // namespace halvane::net
