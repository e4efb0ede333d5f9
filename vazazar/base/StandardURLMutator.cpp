/*
 * Edits a bqStandardURL held in mURI and hands it out once finished. The URL arrives through a
 * spec, Init, a file, a serialized record or Adopt; after that the setters forward to it, and with
 * no URL held they fail with BQ_ERROR_NULL_POINTER. Finalize, or a successful query for an
 * interface that only the URL has, moves the URL out and leaves the mutator empty.
 */
#include "vazazar/base/StandardURLMutator.h"

namespace halvane::net {

uint32_t StandardURLMutator::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // The count is set back to 1 so that a balanced AddRef and Release during destruction goes 2,
    // 1 and does not reach 0 and delete a second time.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqresult StandardURLMutator::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  // Each cast picks the base subobject whose vtable matches the requested interface, and the void
  // pointer must hold exactly that address. bqISupports shares the bqIURIMutator pointer, so
  // identity comparisons stay stable.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIURISetters::kIID) ||
      aIID.Equals(bqIURIMutator::kIID)) {
    found = static_cast<bqIURIMutator*>(this);
  } else if (aIID.Equals(bqIStandardURLMutator::kIID)) {
    found = static_cast<bqIStandardURLMutator*>(this);
  } else if (aIID.Equals(bqIURLMutator::kIID)) {
    found = static_cast<bqIURLMutator*>(this);
  } else if (aIID.Equals(bqIFileURLMutator::kIID)) {
    found = static_cast<bqIFileURLMutator*>(this);
  }
  if (found) {
    AddRef();
    *aResult = found;
    return BQ_OK;
  }
  *aResult = nullptr;
  if (mURI && BQ_SUCCEEDED(mURI->QueryInterface(aIID, aResult))) {
    // Asking for a URI interface finalizes the mutation.
    mURI = nullptr;
    return BQ_OK;
  }
  return BQ_NOINTERFACE;
}

// Gives the caller a counted reference for call chaining. The setters call it before doing any
// work, so the reference is handed out, and must be released, even when the setter then fails.
void StandardURLMutator::Chain(bqIURIMutator** aMutator) {
  if (aMutator) {
    AddRef();
    *aMutator = static_cast<bqIURIMutator*>(this);
  }
}

void StandardURLMutator::Adopt(bqStandardURL* aURL) {
  // mURI takes its own reference before the caller's is dropped; the other order could destroy the
  // URL in between.
  mURI = aURL;
  if (aURL) {
    aURL->Release();  // the caller's reference moves into mURI
  }
}

bqresult StandardURLMutator::SetSpec(const bqACString& aSpec, bqIURIMutator** aMutator) {
  Chain(aMutator);
  // The held URL is moved out first, so a spec that fails to parse leaves the mutator empty and
  // later setters fail, rather than go on with a half-changed URL.
  RefPtr<bqStandardURL> uri = mURI ? std::move(mURI) : RefPtr<bqStandardURL>(CreateURL());
  const bqresult rv = uri->SetSpec(aSpec);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mURI = std::move(uri);
  return BQ_OK;
}

// Call names the bqStandardURL method, which differs from the setter's own name for the default
// port and the three file name setters.
#define FORWARD_SETTER(Name, Type, Call)                                     \
  bqresult StandardURLMutator::Name(Type aValue, bqIURIMutator** aMutator) { \
    Chain(aMutator);                                                         \
    if (!mURI) {                                                             \
      return BQ_ERROR_NULL_POINTER;                                          \
    }                                                                        \
    return mURI->Call(aValue);                                               \
  }

FORWARD_SETTER(SetScheme, const bqACString&, SetScheme)
FORWARD_SETTER(SetUserPass, const bqACString&, SetUserPass)
FORWARD_SETTER(SetUsername, const bqACString&, SetUsername)
FORWARD_SETTER(SetPassword, const bqACString&, SetPassword)
FORWARD_SETTER(SetHostPort, const bqACString&, SetHostPort)
FORWARD_SETTER(SetHost, const bqACString&, SetHost)
FORWARD_SETTER(SetPort, int32_t, SetPort)
FORWARD_SETTER(SetPathQueryRef, const bqACString&, SetPathQueryRef)
FORWARD_SETTER(SetRef, const bqACString&, SetRef)
FORWARD_SETTER(SetFilePath, const bqACString&, SetFilePath)
FORWARD_SETTER(SetQuery, const bqACString&, SetQuery)
FORWARD_SETTER(SetDefaultPort, int32_t, SetDefaultPortValue)
FORWARD_SETTER(SetFileName, const bqACString&, SetFileNameInternal)
FORWARD_SETTER(SetFileBaseName, const bqACString&, SetFileBaseNameKeepingExtension)
FORWARD_SETTER(SetFileExtension, const bqACString&, SetFileExtensionKeepingBaseName)

#undef FORWARD_SETTER

bqresult StandardURLMutator::SetQueryWithEncoding(const bqACString& aQuery, const char* aEncoding,
                                                  bqIURIMutator** aMutator) {
  // Written by hand because the macro passes a single value, while this setter has two.
  Chain(aMutator);
  if (!mURI) {
    return BQ_ERROR_NULL_POINTER;
  }
  return mURI->SetQuery(aQuery, aEncoding);
}

// Ownership passes to the caller through forget(), so a second call without a new URL fails. The
// cast goes by way of bqIFileURL to settle which bqIURI base is returned.
bqresult StandardURLMutator::Finalize(bqIURI** aURI) {
  if (!mURI) {
    return BQ_ERROR_NULL_POINTER;
  }
  *aURI = static_cast<bqIURI*>(static_cast<bqIFileURL*>(mURI.forget()));
  return BQ_OK;
}

bqresult StandardURLMutator::Init(uint32_t aURLType, int32_t aDefaultPort, const bqACString& aSpec,
                                  const char* aCharset, bqIURI* aBase, bqIURIMutator** aMutator) {
  Chain(aMutator);
  RefPtr<bqStandardURL> uri = mURI ? mURI : RefPtr<bqStandardURL>(CreateURL());
  const bqresult rv = uri->InitStandardURL(aURLType, aDefaultPort, aSpec, aCharset, aBase);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mURI = std::move(uri);
  return BQ_OK;
}

bqresult StandardURLMutator::MarkFileURL(bqIURIMutator** aMutator) {
  Chain(aMutator);
  // The flag is read only by CreateURL, so it has to be set before a URL is created; one already
  // held is not changed.
  mMarkedFileURL = true;
  return BQ_OK;
}

bqresult StandardURLMutator::SetFile(bqIFile* aFile, bqIURIMutator** aMutator) {
  Chain(aMutator);
  // Passes true whatever mMarkedFileURL says, since a URL made from a file has to be a file URL.
  RefPtr<bqStandardURL> uri = mURI ? mURI : RefPtr<bqStandardURL>(new bqStandardURL(true));
  const bqresult rv = uri->AdoptFile(aFile);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mURI = std::move(uri);
  return BQ_OK;
}

bqresult StandardURLMutator::InitFromParams(const StandardURLParams& aParams) {
  // Works on a fresh URL, so a refused record leaves the one already in mURI untouched.
  // ReadFromStream follows the same pattern.
  RefPtr<bqStandardURL> uri = CreateURL();
  if (!uri->InitFromParams(aParams)) {
    return BQ_ERROR_FAILURE;
  }
  mURI = std::move(uri);
  return BQ_OK;
}

bqresult StandardURLMutator::ReadFromStream(bqIBinaryInputStream* aStream) {
  RefPtr<bqStandardURL> uri = CreateURL();
  const bqresult rv = uri->ReadFromStream(aStream);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mURI = std::move(uri);
  return BQ_OK;
}

bqresult CreateStandardURLMutator(const bqIID& aIID, void** aResult) {
  // A new mutator starts at count 0, so the RefPtr is what keeps it alive here. A successful query
  // adds the caller's reference; after a failed one the mutator is deleted on return.
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  return mutator->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
