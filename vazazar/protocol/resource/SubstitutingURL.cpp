/*
 * Creates URLs of the substituting schemes, writes them to and rebuilds them from IPC records, and
 * turns one into a local file by asking its scheme's handler what the URL stands for. The handler
 * is found through one process-wide function pointer, shared by all these URLs. Until
 * SetHandlerLookup stores one, URLs can still be created and sent, but a request for their file
 * ends in BQ_NOINTERFACE.
 */
#include "vazazar/protocol/resource/SubstitutingURL.h"

#include <atomic>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/containers/bqIClassInfo.h"

#include "vazazar/base/StandardURLMutator.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/protocol/resource/SubstitutingProtocolHandler.h"

namespace halvane::net {
namespace {
// Atomic because a URL may be asked for its file on one thread while another stores the pointer.
std::atomic<SubstitutingURL::HandlerLookup> sLookup{nullptr};

bqresult NoInterfaces(bqTArray<bqIID>& aArray) { return StaticClassInfo::FillInterfaces(aArray, {}); }

constexpr StaticClassInfoData kSubstitutingURLClassInfo = {
    NoInterfaces, nullptr, bqIClassInfo::THREADSAFE | bqIClassInfo::SINGLETON_CLASSINFO,
    kSubstitutingURLCID};
}  // namespace

bqresult SubstitutingURL::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kSubstitutingURLClassInfo>(aResult);
  }
  return bqStandardURL::QueryInterface(aIID, aResult);
}

void SubstitutingURL::SerializeToParams(StandardURLParams& aParams) {
  bqStandardURL::SerializeToParams(aParams);
  aParams.mIsSubstituting = true;
}

bqresult SubstitutingURL::FromParams(const StandardURLParams& aParams, bqIURI** aResult) {
  RefPtr<bqStandardURL> url;
  if (aParams.mIsSubstituting) {
    url = new SubstitutingURL();
  } else {
    // A plain record says itself whether its URL supports files; the substituting class fixes that
    // to true in its constructor, so the flag is not passed above.
    url = new bqStandardURL(aParams.mSupportsFileURL);
  }
  if (!url->InitFromParams(aParams)) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = static_cast<bqIURI*>(url.forget());
  return BQ_OK;
}

void SubstitutingURL::SetHandlerLookup(HandlerLookup aLookup) { sLookup.store(aLookup); }

bqStandardURL* SubstitutingURL::CreateEmptyInstance() { return new SubstitutingURL(); }

bqresult SubstitutingURL::Create(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                 bqIURL** aResult) {
  RefPtr<StandardURLMutator> mutator = new StandardURLMutator();
  SubstitutingURL* url = new SubstitutingURL();
  url->AddRef();
  mutator->Adopt(url);  // takes the reference
  BQ_TRY(mutator->Init(bqIStandardURL::URLTYPE_STANDARD, -1, aSpec, aCharset, aBase));
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(mutator->Finalize(getter_AddRefs(uri)));
  return CallQueryInterface(uri.get(), aResult);
}

bqresult SubstitutingURL::MakeFileObject(bqIFile** aFile) {
  bqAutoCString scheme;
  BQ_TRY(GetScheme(scheme));
  // Loaded once, so the null test and the call use the same pointer even if SetHandlerLookup runs
  // in between.
  const HandlerLookup lookup = sLookup.load();
  SubstitutingProtocolHandler* handler = lookup ? lookup(scheme) : nullptr;
  if (!handler) {
    return BQ_NOINTERFACE;
  }
  bqAutoCString spec;
  BQ_TRY(handler->ResolveURI(this, spec));
  bqAutoCString targetScheme;
  BQ_TRY(ExtractSchemeText(spec, targetScheme));
  if (!targetScheme.EqualsLiteral("file")) {
    return BQ_NOINTERFACE;  // a URL that resolves into an archive has no file
  }
  return FileFromURLSpec(spec, aFile);
}

}  // namespace halvane::net
