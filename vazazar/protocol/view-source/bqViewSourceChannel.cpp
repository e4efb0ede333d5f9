/*
 * Wraps an inner channel so that a load delivers a page's source under a view-source address. Init
 * or InitSrcdoc builds the inner channel, AsyncOpen starts it with this object as its listener,
 * and the start, data and stop calls are passed on to the caller's listener with this channel as
 * the request. Most other calls go straight to the inner channel; URIs, content type, load flags
 * and response headers are altered on the way. mChannel is replaced when the load starts, because
 * a redirect may have produced a new inner channel, and the HTTP, ident and child pointers must be
 * refreshed with it.
 */
#include "vazazar/protocol/view-source/bqViewSourceChannel.h"

#include <string_view>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIIOService.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/bqNetUtil.h"

namespace halvane::net {
namespace {

constexpr char kViewSourceType[] = "application/x-view-source";
constexpr char kUnknownType[] = "application/x-unknown-content-type";

// Folds only A to Z in aText, so aLower must already be in lower case or nothing will match. For
// "X-Frame-Options", 'X' (88) becomes 'x' (120) by adding 32, and the hyphens are compared as they
// are. Lengths are compared first, which keeps the index within both strings.
bool EqualsIgnoringCase(const bqACString& aText, std::string_view aLower) {
  if (aText.Length() != aLower.size()) return false;
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    char c = aText.Data()[i];
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    if (c != aLower[i]) return false;
  }
  return true;
}

// Of the response headers a source view needs only these.
bool IsExposedResponseHeader(const bqACString& aHeader) {
  return EqualsIgnoringCase(aHeader, "content-type") ||
         EqualsIgnoringCase(aHeader, "content-security-policy") ||
         EqualsIgnoringCase(aHeader, "content-security-policy-report-only") ||
         EqualsIgnoringCase(aHeader, "x-frame-options");
}

// Returns true only when a handler was found and it implements bqIExternalProtocolHandler. A
// failed lookup also returns false, with the error left in *aResult, so callers must check that
// result after a false answer before going on.
bool IsExternalScheme(bqIIOService* aIO, const bqACString& aScheme, bqresult* aResult) {
  bqCOMPtr<bqIProtocolHandler> handler;
  bqAutoCString scheme;
  scheme.AssignString(aScheme);
  *aResult = aIO->GetProtocolHandler(scheme.get(), getter_AddRefs(handler));
  bqCOMPtr<bqIExternalProtocolHandler> external;
  return BQ_SUCCEEDED(*aResult) && handler &&
         BQ_SUCCEEDED(CallQueryInterface(handler.get(), getter_AddRefs(external)));
}

}  // namespace

// Puts the prefix in front of the whole spec, so "about:srcdoc" becomes
// "view-source:about:srcdoc". It doesn't look for an existing prefix: a URI that already has one
// would get a second. *aResult is null on the early failures.
bqresult BuildViewSourceURI(bqIURI* aURI, bqIURI** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqAutoCString spec;
  BQ_TRY(aURI->GetSpec(spec));
  bqAutoCString viewSource("view-source:");
  viewSource.AppendString(spec);
  return BQ_NewURI(aResult, viewSource);
}

uint32_t bqViewSourceChannel::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // The count is put back to 1 so that an AddRef and Release pair made while the destructor runs
    // cannot reach zero again and delete the object twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

// The answer depends on the current inner channel: the HTTP and ident interfaces are offered only
// while mHttpChannel is set, the child interface only while mChildChannel is. The same object may
// therefore answer differently after a redirect. The ident methods still check mIdentChannel
// themselves, as the test here is on mHttpChannel.
bqresult bqViewSourceChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqIViewSourceChannel::kIID)) {
    found = static_cast<bqIViewSourceChannel*>(this);
  } else if (aIID.Equals(bqIStreamListener::kIID) || aIID.Equals(bqIRequestObserver::kIID)) {
    found = static_cast<bqIStreamListener*>(this);
  } else if (aIID.Equals(bqIInterfaceRequestor::kIID)) {
    found = static_cast<bqIInterfaceRequestor*>(this);
  } else if (aIID.Equals(bqIChannelEventSink::kIID)) {
    found = static_cast<bqIChannelEventSink*>(this);
  } else if (aIID.Equals(bqIHttpChannel::kIID) && mHttpChannel) {
    found = static_cast<bqIHttpChannel*>(this);
  } else if (aIID.Equals(bqIIdentChannel::kIID) && mHttpChannel) {
    found = static_cast<bqIIdentChannel*>(this);
  } else if (aIID.Equals(bqIChildChannel::kIID) && mChildChannel) {
    found = static_cast<bqIChildChannel*>(this);
  } else if (aIID.Equals(bqIRequest::kIID) || aIID.Equals(bqIChannel::kIID) ||
             aIID.Equals(bqISupports::kIID)) {
    // These bases are all reached through bqIViewSourceChannel, so a query for bqISupports gives
    // the same pointer each time, which COM identity comparison relies on.
    found = static_cast<bqIViewSourceChannel*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

// ---- Creation -------------------------------------------------------------------------------

bqresult bqViewSourceChannel::Init(bqIURI* aURI, bqILoadInfo* aLoadInfo) {
  mOriginalURI = aURI;
  bqAutoCString path;
  // The path of a view-source URI is the complete inner address: for "view-source:about:blank" it
  // is "about:blank", from which the scheme "about" is then extracted.
  BQ_TRY(aURI->GetPathQueryRef(path));
  bqCOMPtr<bqIIOService> io = GetIOService();
  if (!io) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqAutoCString scheme;
  BQ_TRY(io->ExtractScheme(path, scheme));
  // Schemes are refused before the inner URI or channel is created. A javascript address has no
  // document to fetch the source of, and an external scheme is handed to another handler instead
  // of yielding content here.
  if (scheme.EqualsLiteral("javascript")) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = BQ_OK;
  if (IsExternalScheme(io, scheme, &rv)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // Reached when the scheme was not found to be external; rv still holds a failed handler lookup,
  // which must end the set-up here.
  BQ_TRY(rv);
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(io->NewURI(path, nullptr, nullptr, getter_AddRefs(inner)));
  BQ_TRY(io->NewChannelFromURIWithLoadInfo(inner, aLoadInfo, getter_AddRefs(mChannel)));
  mIsSrcdocChannel = false;
  // The inner channel reports the view-source address as its original URI, not the address it
  // fetches.
  BQ_TRY(mChannel->SetOriginalURI(mOriginalURI));
  UpdateChannelInterfaces();
  return BQ_OK;
}

// Builds the inner channel from the markup in aSrcdoc instead of fetching an address. aURI must be
// a nested URI whose inner URI is about:srcdoc: a URI that isn't nested returns an error, while a
// wrong inner URI is treated as a broken caller contract and crashes.
bqresult bqViewSourceChannel::InitSrcdoc(bqIURI* aURI, bqIURI* aBaseURI, const bqAString& aSrcdoc,
                                         bqILoadInfo* aLoadInfo) {
  bqCOMPtr<bqINestedURI> nested;
  if (BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(nested))) || !nested) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(nested->GetInnerURI(getter_AddRefs(inner)));
  if (!URIIsAboutSrcdoc(inner)) {
    CrashWithReason("HLV_RELEASE_ASSERT(BQ_IsAboutSrcdoc(innerURI))");
  }
  bqCOMPtr<bqIURI> srcdocURI;
  BQ_TRY(BQ_NewURIFromUTF16(getter_AddRefs(srcdocURI), bqAutoString(u"about:srcdoc")));
  bqCOMPtr<bqIInputStreamChannel> streamChannel;
  BQ_TRY(CreateInputStreamChannel(bqIInputStreamChannel::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(streamChannel))));
  BQ_TRY(streamChannel->SetURI(srcdocURI));
  BQ_TRY(streamChannel->SetSrcdocData(aSrcdoc));
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(CallQueryInterface(streamChannel.get(), getter_AddRefs(channel)));
  BQ_TRY(channel->SetContentType(bqDependentCString("text/html")));
  if (!aLoadInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  BQ_TRY(channel->SetLoadInfo(aLoadInfo));
  // Members are assigned only from here on, so a failure in the steps above leaves this object
  // without an inner channel.
  mChannel = channel;
  mOriginalURI = aURI;
  mIsSrcdocChannel = true;
  BQ_TRY(mChannel->SetOriginalURI(mOriginalURI));
  UpdateChannelInterfaces();
  // Needs mChannel and its load info, so it follows both assignments. A principal URI already
  // present in the load info is given the view-source form here, before the load is opened.
  BQ_TRY(UpdateLoadInfoResultPrincipalURI());
  return streamChannel->SetBaseURI(aBaseURI);
}

// Must run each time mChannel changes. All three pointers are cleared first, so a redirect from an
// HTTP channel to one of another kind doesn't leave mHttpChannel pointing at the old channel.
void bqViewSourceChannel::UpdateChannelInterfaces() {
  mHttpChannel = nullptr;
  mIdentChannel = nullptr;
  mChildChannel = nullptr;
  if (!mChannel) {
    return;
  }
  bqCOMPtr<bqIHttpChannel> http;
  if (BQ_SUCCEEDED(CallQueryInterface(mChannel.get(), getter_AddRefs(http)))) {
    mHttpChannel = http;
  }
  bqCOMPtr<bqIIdentChannel> ident;
  if (BQ_SUCCEEDED(CallQueryInterface(mChannel.get(), getter_AddRefs(ident)))) {
    mIdentChannel = ident;
  }
  bqCOMPtr<bqIChildChannel> child;
  if (BQ_SUCCEEDED(CallQueryInterface(mChannel.get(), getter_AddRefs(child)))) {
    mChildChannel = child;
  }
}

// Rewrites the result principal URI in the load info to its view-source form. Missing load info or
// a missing principal URI counts as success, since there is nothing to rewrite.
bqresult bqViewSourceChannel::UpdateLoadInfoResultPrincipalURI() {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqILoadInfo> loadInfo;
  BQ_TRY(mChannel->GetLoadInfo(getter_AddRefs(loadInfo)));
  if (!loadInfo) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> principalURI;
  BQ_TRY(loadInfo->GetResultPrincipalURI(getter_AddRefs(principalURI)));
  if (!principalURI) {
    return BQ_OK;
  }
  bool viewSource = false;
  BQ_TRY(principalURI->SchemeIs("view-source", &viewSource));
  // Makes the method repeatable: InitSrcdoc and OnStartRequest may both run it on the same load
  // info, and without this test the second run would add a second prefix.
  if (viewSource) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> updated;
  BQ_TRY(BuildViewSourceURI(principalURI, getter_AddRefs(updated)));
  return loadInfo->SetResultPrincipalURI(updated);
}

// ---- bqIRequest -----------------------------------------------------------------------------

bqresult bqViewSourceChannel::GetName(bqACString& aName) {
  // The name is the view-source form of the inner channel's current URI, so it follows redirects,
  // unlike mOriginalURI.
  if (!mChannel) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(mChannel->GetURI(getter_AddRefs(inner)));
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BuildViewSourceURI(inner, getter_AddRefs(uri)));
  if (!uri) {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  return uri->GetSpec(aName);
}

// Expands to a null check followed by a return, so it must be the last statement of a method, with
// the semicolon supplied at the place of use.
#define FORWARD_TO_CHANNEL(call)  \
  if (!mChannel) {                \
    return BQ_ERROR_FAILURE;      \
  }                               \
  return mChannel->call

bqresult bqViewSourceChannel::IsPending(bool* aPending) { FORWARD_TO_CHANNEL(IsPending(aPending)); }
bqresult bqViewSourceChannel::GetStatus(bqresult* aStatus) { FORWARD_TO_CHANNEL(GetStatus(aStatus)); }
bqresult bqViewSourceChannel::Cancel(bqresult aStatus) { FORWARD_TO_CHANNEL(Cancel(aStatus)); }
bqresult bqViewSourceChannel::Suspend() { FORWARD_TO_CHANNEL(Suspend()); }
bqresult bqViewSourceChannel::Resume() { FORWARD_TO_CHANNEL(Resume()); }
bqresult bqViewSourceChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  FORWARD_TO_CHANNEL(GetLoadGroup(aLoadGroup));
}
bqresult bqViewSourceChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  FORWARD_TO_CHANNEL(SetLoadGroup(aLoadGroup));
}
bqresult bqViewSourceChannel::GetOwner(bqISupports** aOwner) { FORWARD_TO_CHANNEL(GetOwner(aOwner)); }
bqresult bqViewSourceChannel::SetOwner(bqISupports* aOwner) { FORWARD_TO_CHANNEL(SetOwner(aOwner)); }
bqresult bqViewSourceChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  FORWARD_TO_CHANNEL(GetNotificationCallbacks(aCallbacks));
}
bqresult bqViewSourceChannel::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  FORWARD_TO_CHANNEL(SetNotificationCallbacks(aCallbacks));
}
bqresult bqViewSourceChannel::GetContentCharset(bqACString& aCharset) {
  FORWARD_TO_CHANNEL(GetContentCharset(aCharset));
}
bqresult bqViewSourceChannel::SetContentCharset(const bqACString& aCharset) {
  FORWARD_TO_CHANNEL(SetContentCharset(aCharset));
}
bqresult bqViewSourceChannel::GetContentLength(int64_t* aLength) {
  FORWARD_TO_CHANNEL(GetContentLength(aLength));
}
bqresult bqViewSourceChannel::SetContentLength(int64_t aLength) {
  FORWARD_TO_CHANNEL(SetContentLength(aLength));
}
bqresult bqViewSourceChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  FORWARD_TO_CHANNEL(GetLoadInfo(aLoadInfo));
}

#undef FORWARD_TO_CHANNEL

// Adds back the document flag that SetLoadFlags keeps from the inner channel, so callers read the
// flag they set.
bqresult bqViewSourceChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  BQ_TRY(mChannel->GetLoadFlags(aLoadFlags));
  if (mIsDocument) {
    *aLoadFlags |= bqIChannel::LOAD_DOCUMENT_URI;
  }
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetLoadFlags(uint32_t aLoadFlags) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  // Example: setting only LOAD_DOCUMENT_URI sends the inner channel LOAD_FROM_CACHE alone, and
  // GetLoadFlags then reports both flags.
  mIsDocument = (aLoadFlags & bqIChannel::LOAD_DOCUMENT_URI) != 0;
  // The source is always what is cached; the document flag stays with this channel.
  BQ_TRY(mChannel->SetLoadFlags((aLoadFlags | bqIRequest::LOAD_FROM_CACHE) &
                                ~bqIChannel::LOAD_DOCUMENT_URI));
  if (mHttpChannel) {
    (void)mHttpChannel->SetIsMainDocumentChannel(mIsDocument);  // a hint only
  }
  return BQ_OK;
}

// The mode is stored inside the load flags, shifted left by three bits: mode 2 is held as 16, and
// 16 >> 3 gives 2 again.
bqresult bqViewSourceChannel::GetTRRMode(uint32_t* aMode) {
  if (!aMode) {
    return BQ_ERROR_INVALID_ARG;
  }
  uint32_t flags = 0;
  BQ_TRY(GetLoadFlags(&flags));
  *aMode = (flags & bqIRequest::LOAD_TRR_MASK) >> 3;
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetTRRMode(uint32_t aMode) {
  uint32_t flags = 0;
  BQ_TRY(GetLoadFlags(&flags));
  // Clears the old mode before merging in the new one, and the mask drops bits of aMode that don't
  // fit the field. The flags go through this class's own getter and setter: read directly from the
  // inner channel they would lack the document flag, and SetLoadFlags would then clear
  // mIsDocument.
  flags = (flags & ~bqIRequest::LOAD_TRR_MASK) | ((aMode << 3) & bqIRequest::LOAD_TRR_MASK);
  return SetLoadFlags(flags);
}

bqresult bqViewSourceChannel::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetCanceledReason(const bqACString& aReason) {
  // The first non-empty reason is kept; later ones are ignored without an error.
  if (mCanceledReason.IsEmpty()) {
    mCanceledReason.AssignString(aReason);
  }
  return BQ_OK;
}

bqresult bqViewSourceChannel::CancelWithReason(bqresult aStatus, const bqACString& aReason) {
  (void)SetCanceledReason(aReason);  // cannot fail
  // The inner channel receives only the status. The reason stays in this object, where
  // GetCanceledReason reads it.
  return Cancel(aStatus);
}

// ---- bqIChannel -----------------------------------------------------------------------------

bqresult bqViewSourceChannel::GetOriginalURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mOriginalURI).forget();
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetOriginalURI(bqIURI* aURI) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Changes only this channel's copy; the inner channel keeps the original URI it was given at
  // creation or on redirect.
  mOriginalURI = aURI;
  return BQ_OK;
}

bqresult bqViewSourceChannel::GetURI(bqIURI** aURI) {
  *aURI = nullptr;
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(mChannel->GetURI(getter_AddRefs(inner)));
  // The inner URI is wrapped anew on each call, so the result follows redirects but isn't the same
  // object from one call to the next.
  return BuildViewSourceURI(inner, aURI);
}

bqresult bqViewSourceChannel::GetContentType(bqACString& aContentType) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  aContentType.Truncate();
  // The type is worked out once and then cached in mContentType. An inner "text/html" is reported
  // as "application/x-view-source", while the unknown type is passed through unchanged so that
  // callers can still see that it is undetermined. An empty inner type leaves the cache empty, so
  // the next call asks again.
  if (mContentType.IsEmpty()) {
    bqAutoCString inner;
    BQ_TRY(mChannel->GetContentType(inner));
    if (!inner.IsEmpty() && !inner.EqualsLiteral(kUnknownType)) {
      inner.AssignLiteral(kViewSourceType);
    }
    mContentType.AssignString(inner);
  }
  aContentType.AssignString(mContentType);
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetContentType(const bqACString& aContentType) {
  // Only the viewer, once the load runs, says which type the source is to be parsed as.
  if (!mOpened) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Replaces the cached type that GetContentType returns; the inner channel's own type is
  // untouched.
  mContentType.AssignString(aContentType);
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  if (!aLoadInfo) {
    CrashWithReason("HLV_RELEASE_ASSERT(aLoadInfo) (loadinfo can't be null)");
  }
  return mChannel->SetLoadInfo(aLoadInfo);
}

// Synchronous opening is not supported: the caller gets a null stream and a failure.
bqresult bqViewSourceChannel::Open(bqIInputStream** aStream) {
  *aStream = nullptr;
  return BQ_ERROR_FAILURE;
}

bqresult bqViewSourceChannel::AsyncOpen(bqIStreamListener* aListener) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  // Set before the open because OnStartRequest, OnDataAvailable and OnStopRequest refuse to run
  // without a listener. A failed open clears it again.
  mListener = aListener;
  const bqresult rv = OpenInLoadGroup([&] { return mChannel->AsyncOpen(AsListener()); });
  if (BQ_FAILED(rv)) {
    mListener = nullptr;
    mCallbacks = nullptr;
    return rv;
  }
  bqCOMPtr<bqIInterfaceRequestor> callbacks;
  (void)mChannel->GetNotificationCallbacks(getter_AddRefs(callbacks));  // may have none
  // The inner channel's callbacks are saved before this object takes their place. In the reverse
  // order mCallbacks would refer to this object, and GetInterface would call itself without end
  // for any interface but the event sink.
  mCallbacks = callbacks;
  // The inner channel's redirects come through this channel's sink.
  (void)mChannel->SetNotificationCallbacks(static_cast<bqIInterfaceRequestor*>(this));
  mOpened = true;
  return BQ_OK;
}

// ---- Child channel --------------------------------------------------------------------------

bqresult bqViewSourceChannel::ConnectParent(uint32_t aRegistrarId) {
  if (!mChildChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mChildChannel->ConnectParent(aRegistrarId);
}

bqresult bqViewSourceChannel::CompleteRedirectSetup(bqIStreamListener* aListener) {
  if (!mChildChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Takes the place of AsyncOpen for a child channel set up through a redirect: the listener is
  // stored first here too, and mOpened lets SetContentType be accepted afterwards.
  mListener = aListener;
  BQ_TRY(OpenInLoadGroup([&] { return mChildChannel->CompleteRedirectSetup(AsListener()); }));
  mOpened = true;
  return BQ_OK;
}

// Adds this channel, not the inner one, to the load group before running aOpen, and takes it out
// again if aOpen fails. After a successful open, OnStopRequest does the removal. mChannel must be
// set: AsyncOpen checks it directly, and CompleteRedirectSetup checks mChildChannel, which is set
// only from a non-null mChannel.
bqresult bqViewSourceChannel::OpenInLoadGroup(const std::function<bqresult()>& aOpen) {
  bqCOMPtr<bqILoadGroup> group;
  (void)mChannel->GetLoadGroup(getter_AddRefs(group));  // no group: nothing to join
  if (group) {
    (void)group->AddRequest(AsRequest(), nullptr);  // the load goes on outside the group
  }
  const bqresult rv = aOpen();
  if (BQ_FAILED(rv) && group) {
    (void)group->RemoveRequest(AsRequest(), nullptr, rv);  // the failure is what counts
  }
  return rv;
}

// ---- View-source operations -----------------------------------------------------------------

bqresult bqViewSourceChannel::GetOriginalContentType(bqACString& aType) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  return mChannel->GetContentType(aType);
}

bqresult bqViewSourceChannel::SetOriginalContentType(const bqACString& aType) {
  if (!mChannel) {
    return BQ_ERROR_FAILURE;
  }
  // Drops the cached type so that the next GetContentType derives it from the new inner type.
  mContentType.Truncate();
  return mChannel->SetContentType(aType);
}

bqresult bqViewSourceChannel::GetIsSrcdocChannel(bool* aIsSrcdoc) {
  *aIsSrcdoc = mIsSrcdocChannel;
  return BQ_OK;
}

bqresult bqViewSourceChannel::GetBaseURI(bqIURI** aURI) {
  // For srcdoc the base URI lives in the inner stream channel, where InitSrcdoc put it. mBaseURI
  // answers for other loads, and when the inner channel has no stream interface.
  if (mIsSrcdocChannel && mChannel) {
    bqCOMPtr<bqIInputStreamChannel> stream;
    if (BQ_SUCCEEDED(CallQueryInterface(mChannel.get(), getter_AddRefs(stream)))) {
      return stream->GetBaseURI(aURI);
    }
  }
  *aURI = bqCOMPtr<bqIURI>(mBaseURI).forget();
  return BQ_OK;
}

bqresult bqViewSourceChannel::SetBaseURI(bqIURI* aURI) {
  mBaseURI = aURI;
  return BQ_OK;
}

// ---- Listener -------------------------------------------------------------------------------

bqresult bqViewSourceChannel::OnStartRequest(bqIRequest* aRequest) {
  if (!mListener) {
    return BQ_ERROR_FAILURE;
  }
  // After a redirect the request is the new inner channel. A request that is not a channel
  // cannot become one: the load is not available then.
  bqCOMPtr<bqIChannel> channel;
  if (!aRequest || BQ_FAILED(CallQueryInterface(aRequest, getter_AddRefs(channel))) || !channel) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The order matters: the interface pointers and the load info must come from the channel that
  // really started, and both must be settled before the listener is called and starts asking this
  // object questions.
  mChannel = channel;
  UpdateChannelInterfaces();
  const bqresult rv = UpdateLoadInfoResultPrincipalURI();
  if (BQ_FAILED(rv)) {
    (void)mChannel->Cancel(rv);  // the listener still hears of the start
  }
  // A local reference keeps the listener alive through the call, even if the call leads to
  // mListener being cleared.
  bqCOMPtr<bqIStreamListener> listener = mListener;
  return listener->OnStartRequest(AsRequest());
}

bqresult bqViewSourceChannel::OnStopRequest(bqIRequest*, bqresult aStatus) {
  if (!mListener) {
    return BQ_ERROR_FAILURE;
  }
  if (mChannel) {
    // The group is left before the listener is told of the stop, so a listener that inspects the
    // group no longer finds this channel's request there.
    bqCOMPtr<bqILoadGroup> group;
    (void)mChannel->GetLoadGroup(getter_AddRefs(group));  // no group: nothing to leave
    if (group) {
      (void)group->RemoveRequest(AsRequest(), nullptr, aStatus);  // the stop goes on regardless
    }
  }
  // Moving the listener out first means that a further notification, even one arriving during the
  // call below, finds none and returns BQ_ERROR_FAILURE. The callbacks are dropped only after the
  // listener has returned, so GetInterface can still use them during the stop.
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  const bqresult rv = listener->OnStopRequest(AsRequest(), aStatus);
  mCallbacks = nullptr;
  return rv;
}

bqresult bqViewSourceChannel::OnDataAvailable(bqIRequest*, bqIInputStream* aStream,
                                              uint64_t aOffset, uint32_t aCount) {
  if (!mListener) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIStreamListener> listener = mListener;
  // Stream, offset and count pass through unchanged; only the request is swapped for this channel,
  // as the listener knows no other.
  return listener->OnDataAvailable(AsRequest(), aStream, aOffset, aCount);
}

// ---- HTTP face ------------------------------------------------------------------------------

#define FORWARD_TO_HTTP(call)      \
  if (!mHttpChannel) {             \
    return BQ_ERROR_INVALID_ARG;   \
  }                                \
  return mHttpChannel->call

bqresult bqViewSourceChannel::GetRequestMethod(bqACString& aMethod) {
  FORWARD_TO_HTTP(GetRequestMethod(aMethod));
}
bqresult bqViewSourceChannel::GetResponseStatus(uint32_t* aStatus) {
  FORWARD_TO_HTTP(GetResponseStatus(aStatus));
}
bqresult bqViewSourceChannel::GetIsMainDocumentChannel(bool* aValue) {
  FORWARD_TO_HTTP(GetIsMainDocumentChannel(aValue));
}
bqresult bqViewSourceChannel::SetIsMainDocumentChannel(bool aValue) {
  FORWARD_TO_HTTP(SetIsMainDocumentChannel(aValue));
}
bqresult bqViewSourceChannel::SetResponseHeader(const bqACString& aHeader,
                                                const bqACString& aValue, bool aMerge) {
  // Writing a header is not limited by name, whereas GetResponseHeader lets only four names be
  // read.
  FORWARD_TO_HTTP(SetResponseHeader(aHeader, aValue, aMerge));
}

#undef FORWARD_TO_HTTP

bqresult bqViewSourceChannel::GetResponseHeader(const bqACString& aHeader, bqACString& aValue) {
  aValue.Truncate();
  if (!mHttpChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  // A header outside the list gives BQ_ERROR_NOT_AVAILABLE and an empty value, whether or not the
  // response carried it.
  if (!IsExposedResponseHeader(aHeader)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return mHttpChannel->GetResponseHeader(aHeader, aValue);
}

// Both visiting methods end here, so a visitor sees Content-Type at most once. The other three
// readable headers must be asked for by name.
bqresult bqViewSourceChannel::VisitContentType(bqIHttpHeaderVisitor* aVisitor) {
  if (!mHttpChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  const bqDependentCString name("Content-Type");
  bqAutoCString value;
  if (BQ_FAILED(mHttpChannel->GetResponseHeader(name, value))) {
    return BQ_OK;  // nothing to visit
  }
  return aVisitor->VisitHeader(name, value);
}

bqresult bqViewSourceChannel::VisitResponseHeaders(bqIHttpHeaderVisitor* aVisitor) {
  return VisitContentType(aVisitor);
}

bqresult bqViewSourceChannel::VisitOriginalResponseHeaders(bqIHttpHeaderVisitor* aVisitor) {
  return VisitContentType(aVisitor);
}

bqresult bqViewSourceChannel::GetOriginalResponseHeader(const bqACString& aHeader,
                                                        bqIHttpHeaderVisitor* aVisitor) {
  bqAutoCString value;
  // Goes through the filtered getter, so the same name list applies, and the visitor is called
  // once with the name as the caller spelled it.
  BQ_TRY(GetResponseHeader(aHeader, value));
  return aVisitor->VisitHeader(aHeader, value);
}

bqresult bqViewSourceChannel::GetChannelId(uint64_t* aChannelId) {
  if (!aChannelId || !mIdentChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mIdentChannel->GetChannelId(aChannelId);
}

bqresult bqViewSourceChannel::SetChannelId(uint64_t aChannelId) {
  if (!mIdentChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  return mIdentChannel->SetChannelId(aChannelId);
}

// ---- Requestor and redirects ----------------------------------------------------------------

bqresult bqViewSourceChannel::GetInterface(const bqIID& aIID, void** aResult) {
  // This channel answers for the event sink itself, even when the saved callbacks offer one,
  // because redirects must be rewritten first. Other interfaces come from the saved callbacks.
  if (aIID.Equals(bqIChannelEventSink::kIID)) {
    AddRef();
    *aResult = static_cast<bqIChannelEventSink*>(this);
    return BQ_OK;
  }
  if (mCallbacks) {
    return mCallbacks->GetInterface(aIID, aResult);
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

bqresult bqViewSourceChannel::AsyncOnChannelRedirect(bqIChannel* aOldChannel,
                                                     bqIChannel* aNewChannel, uint32_t aFlags,
                                                     bqIAsyncVerifyRedirectCallback* aCallback) {
  // Applies Init's external-scheme check to the redirect target and gives the new channel a
  // view-source original URI before anyone else sees it. Returning an error refuses the redirect.
  // mChannel isn't changed here; OnStartRequest takes over the new channel once it starts.
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(aNewChannel->GetOriginalURI(getter_AddRefs(uri)));
  if (!uri) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqAutoCString scheme;
  BQ_TRY(uri->GetScheme(scheme));
  bqCOMPtr<bqIIOService> io = GetIOService();
  if (!io) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult rv = BQ_OK;
  if (IsExternalScheme(io, scheme, &rv)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  BQ_TRY(rv);
  bqCOMPtr<bqIURI> viewSource;
  BQ_TRY(BuildViewSourceURI(uri, getter_AddRefs(viewSource)));
  BQ_TRY(aNewChannel->SetOriginalURI(viewSource));
  bqCOMPtr<bqIChannelEventSink> sink;
  if (mCallbacks && BQ_SUCCEEDED(mCallbacks->GetInterface(
                        bqIChannelEventSink::kIID, reinterpret_cast<void**>(getter_AddRefs(sink)))) &&
      sink) {
    // The caller's own sink, if there is one, now decides and becomes responsible for answering
    // aCallback.
    return sink->AsyncOnChannelRedirect(aOldChannel, aNewChannel, aFlags, aCallback);
  }
  // With no other sink to ask, the redirect must be approved here, since it waits until the
  // callback is answered.
  return aCallback->OnRedirectVerifyCallback(BQ_OK);
}

}  // namespace halvane::net
