/*
 * Turns view-source text into nested URIs and such URIs into channels. NewURI makes the text after
 * the first colon into an inner URI, then wraps it under a spec rebuilt from that URI's normalized
 * form. NewChannel and NewSrcdocChannel give the caller a reference to an initialized channel,
 * while GetFlagsForURI unwraps a URI to ask the IO service about the inner scheme. The constructor
 * and destructor maintain the global pointer that GetInstance reads.
 */
#include "vazazar/protocol/view-source/bqViewSourceHandler.h"

#include "kelcom/containers/bqCOMPtr.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/protocol/view-source/bqViewSourceChannel.h"

namespace halvane::net {
namespace {

// kStaticFlags is 0x4083, which lacks this bit; it is tested on the inner scheme but not copied to
// the view-source URI.
constexpr uint32_t URI_LOADABLE_BY_ANYONE = 0x40;
constexpr uint32_t URI_LOADABLE_BY_EXTENSIONS = 0x200000;

// Main thread only, like the handler; holds no reference.
bqViewSourceHandler* gInstance = nullptr;

}  // namespace

BQ_IMPL_ISUPPORTS(bqViewSourceHandler, bqIProtocolHandlerWithDynamicFlags, bqIProtocolHandler)

bqViewSourceHandler::bqViewSourceHandler() { gInstance = this; }

bqViewSourceHandler::~bqViewSourceHandler() { gInstance = nullptr; }

bqViewSourceHandler* bqViewSourceHandler::GetInstance() { return gInstance; }

bqresult bqViewSourceHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("view-source");
  return BQ_OK;
}

bqresult bqViewSourceHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

// A null or non-nested URI is no error: it gets the static flags and BQ_OK.
bqresult bqViewSourceHandler::GetFlagsForURI(bqIURI* aURI, uint32_t* aFlags) {
  *aFlags = kStaticFlags;
  bqCOMPtr<bqINestedURI> nested;
  if (!aURI || BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(nested))) || !nested) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> inner;
  (void)nested->GetInnerURI(getter_AddRefs(inner));  // a missing inner URI gets no extra flag
  bqCOMPtr<bqIIOService> io = GetIOService();
  bqCOMPtr<bqINetUtil> util;
  if (!io || BQ_FAILED(CallQueryInterface(io.get(), getter_AddRefs(util)))) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bool loadableByAnyone = false;
  // For an inner scheme with the 0x40 bit the answer is 0x4083 | 0x200000 = 0x204083. On failure
  // the static flags stay in aFlags and the error is returned.
  const bqresult rv = util->ProtocolHasFlags(inner, URI_LOADABLE_BY_ANYONE, &loadableByAnyone);
  if (BQ_SUCCEEDED(rv) && loadableByAnyone) {
    *aFlags |= URI_LOADABLE_BY_EXTENSIONS;
  }
  return rv;
}

bqresult bqViewSourceHandler::NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                     bqIURI** aResult) {
  *aResult = nullptr;
  // The first colon is the split point, so "view-source:view-source:vsplain:x" leaves
  // "view-source:vsplain:x", which BQ_NewURI brings back here for another level.
  const uint32_t colon = aSpec.IndexOfChar(':');
  if (colon == bqCString::kNotFound) {
    return BQ_ERROR_MALFORMED_URI;
  }
  const bqDependentCString innerSpec(aSpec, colon + 1);
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(BQ_NewURI(getter_AddRefs(inner), innerSpec, aCharset, aBase));
  bqAutoCString spec("view-source:");
  bqAutoCString asciiSpec;
  BQ_TRY(inner->GetAsciiSpec(asciiSpec));
  spec.AppendString(asciiSpec);
  bqCOMPtr<bqINestedURIMutator> nested;
  BQ_TRY(CreateSimpleNestedURIMutator(bqINestedURIMutator::kIID,
                                      reinterpret_cast<void**>(getter_AddRefs(nested))));
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(nested->Init(inner, getter_AddRefs(mutator)));
  BQ_TRY(mutator->SetSpec(spec));
  return mutator->Finalize(aResult);
}

bqresult bqViewSourceHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                         bqIChannel** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The RefPtr releases the channel if Init fails; on success forget() passes its reference to the
  // caller.
  RefPtr<bqViewSourceChannel> channel = new bqViewSourceChannel();
  BQ_TRY(channel->Init(aURI, aLoadInfo));
  *aResult = static_cast<bqIChannel*>(static_cast<bqIViewSourceChannel*>(channel.forget()));
  return BQ_OK;
}

bqresult bqViewSourceHandler::NewSrcdocChannel(bqIURI* aURI, bqIURI* aBaseURI,
                                               const bqAString& aSrcdoc, bqILoadInfo* aLoadInfo,
                                               bqIChannel** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqViewSourceChannel> channel = new bqViewSourceChannel();
  BQ_TRY(channel->InitSrcdoc(aURI, aBaseURI, aSrcdoc, aLoadInfo));
  *aResult = static_cast<bqIChannel*>(static_cast<bqIViewSourceChannel*>(channel.forget()));
  return BQ_OK;
}

bqresult CreateViewSourceHandler(const bqIID& aIID, void** aResult) {
  // QueryInterface takes the caller's reference before the local one is dropped, which frees the
  // handler if aIID is refused.
  RefPtr<bqViewSourceHandler> handler = new bqViewSourceHandler();
  return handler->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
