/*
 * Serves three schemes from one substituting base: page thumbnails and wallpapers, which are image
 * files on disk, and sources kept below an archive's root. ResolveReservedURI turns a request into
 * a file or archive address. For the two image schemes SubstituteChannel then keeps the file
 * channel in the parent, while in a content process it swaps in one that asks the parent, whose
 * NewStream makes its own checks and opens the file. The image singletons belong to the main
 * thread; the source singleton is guarded by a lock because it may be asked for on other threads.
 */
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"

#include <string>
#include <string_view>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/protocol/file/bqFileProtocolHandler.h"
#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"
#include "vazazar/protocol/resource/RemoteStreamGetters.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"

namespace halvane::net {
namespace {

constexpr uint8_t kTypeImage = 3;
constexpr uint8_t kTypeImageSet = 21;

RefPtr<PageThumbnailProtocolHandler> gPageThumbnailHandler;      // main thread
RefPtr<NewTabWallpaperProtocolHandler> gNewTabWallpaperHandler;  // main thread

halvane::detail::MutexImpl& SourceLock() {
  static halvane::detail::MutexImpl sLock;
  return sLock;
}
RefPtr<HlvSrcProtocolHandler> gSourceHandler;  // guarded by SourceLock()

// Drops the source handler under its lock; the last reference goes outside it.
class SourceHandlerDropper final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    // Must stay declared above the lock: locals are destroyed in reverse order, so the lock is
    // released before this reference is.
    RefPtr<HlvSrcProtocolHandler> dropped;
    halvane::detail::MutexAutoLock lock(SourceLock());
    dropped = std::move(gSourceHandler);
  }
};

// Resolution, path lookup and NewStream share this test, so they accept the same hosts.
bool IsThumbnailHost(const bqACString& aHost) {
  return aHost.EqualsLiteral("thumbnails") || aHost.EqualsLiteral("places-previews");
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Form decoding of one query name or value: "+" is a space, "%XX" a byte.
std::string DecodeQueryText(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
               HexValue(aText[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, the byte for a colon.
      out.push_back(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
      // Steps over the first digit and onto the second; the loop's own increment then passes that
      // one.
      i += 2;
    } else {
      // An incomplete or invalid escape is kept as text: "%4" and "%zz" come out unchanged.
      out.push_back(c);
    }
  }
  return out;
}

// The value of the first parameter named aName, or false when there is none.
bool FindQueryParameter(std::string_view aQuery, std::string_view aName, std::string& aValue) {
  while (!aQuery.empty()) {
    // The query is split before it is decoded, so an escaped separator stays inside its value:
    // "a=1&&url=x%26y" is cut into "a=1", an empty pair that is skipped, and "url=x%26y", whose
    // value decodes to "x&y".
    const size_t amp = aQuery.find('&');
    std::string_view pair = aQuery.substr(0, amp);
    aQuery = amp == std::string_view::npos ? std::string_view() : aQuery.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const size_t eq = pair.find('=');
    if (DecodeQueryText(pair.substr(0, eq)) == aName) {
      // A name without "=" counts as present with an empty value; aValue is left alone when
      // nothing matches.
      aValue = eq == std::string_view::npos ? std::string() : DecodeQueryText(pair.substr(eq + 1));
      return true;
    }
  }
  return false;
}

// Thumbnail and wallpaper channels: image loads of files only. The parent keeps the file
// channel; a content process has its channel replaced by the parent's stream before opening.
// Image loads only; in a content process the parent supplies the bytes through a getter.
bqresult SubstituteImageChannel(SubstitutingProtocolHandler& aHandler, RemoteStreamKind aKind,
                                bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel) {
  // A load without load info cannot show that it is for an image, so it is refused too.
  if (!aLoadInfo || !IsImageLoadType(aLoadInfo->InternalContentPolicyType())) {
    return BQ_ERROR_CONTENT_BLOCKED;
  }
  bqAutoCString resolved;
  BQ_TRY(aHandler.ResolveURI(aURI, resolved));
  bqAutoCString scheme;
  if (BQ_FAILED(ExtractSchemeText(resolved, scheme)) || !scheme.EqualsLiteral("file")) {
    return BQ_ERROR_NO_INTERFACE;
  }
  if (!GetArchiveProtocolHooks().isContentProcess()) {
    return BQ_OK;  // the base handler's file channel reads the file
  }
  // The content type arrives with the reply.
  RefPtr<RemoteStreamGetter> getter = new RemoteStreamGetter(aURI, aLoadInfo);
  bqCOMPtr<bqIChannel> channel =
      NewCallbackChannel(aURI, aLoadInfo, NewRemoteGetterCallbacks(getter, aKind));
  if (!channel) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  SubstitutingProtocolHandler::ReplaceChannelOut(aChannel, std::move(channel));
  return BQ_OK;
}

template <class Handler>
bqresult CreateFrom(RefPtr<Handler> aHandler, const bqIID& aIID, void** aResult) {
  // Only the source handler can be missing here, when its archive root could not be found; the two
  // image singletons are created on demand.
  if (!aHandler) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  return aHandler->QueryInterface(aIID, aResult);
}

}  // namespace

// --- the shared interface part ---

bqresult FixedTargetSubstitutingHandler::QueryInterface(const bqIID& aIID, void** aResult) {
  // The three interfaces are answered with the same pointer, so callers can compare handlers by
  // address.
  if (aIID.Equals(bqISubstitutingProtocolHandler::kIID) || aIID.Equals(bqIProtocolHandler::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqISubstitutingProtocolHandler*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t FixedTargetSubstitutingHandler::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // Puts the count back to one while the destructor runs, so a balanced AddRef and Release made
    // during destruction cannot reach zero again and delete the object twice.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

bqresult FixedTargetSubstitutingHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignString(Scheme());
  return BQ_OK;
}
// The forwarders here and below name the base class explicitly, which makes the calls non-virtual;
// unqualified, NewChannel would call itself without end.
bqresult FixedTargetSubstitutingHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                    bqIChannel** aResult) {
  return SubstitutingProtocolHandler::NewChannel(aURI, aLoadInfo, aResult);
}
// Refuses every port and reports that as a successful answer.
bqresult FixedTargetSubstitutingHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}
bqresult FixedTargetSubstitutingHandler::SetSubstitution(const bqACString& aRoot,
                                                         bqIURI* aBaseURI) {
  return SubstitutingProtocolHandler::SetSubstitutionWithFlags(aRoot, aBaseURI, 0);
}
bqresult FixedTargetSubstitutingHandler::SetSubstitutionWithFlags(const bqACString& aRoot,
                                                                  bqIURI* aBaseURI,
                                                                  uint32_t aFlags) {
  return SubstitutingProtocolHandler::SetSubstitutionWithFlags(aRoot, aBaseURI, aFlags);
}
bqresult FixedTargetSubstitutingHandler::GetSubstitution(const bqACString& aRoot,
                                                         bqIURI** aResult) {
  return SubstitutingProtocolHandler::GetSubstitution(aRoot, aResult);
}
bqresult FixedTargetSubstitutingHandler::HasSubstitution(const bqACString& aRoot, bool* aResult) {
  return SubstitutingProtocolHandler::HasSubstitution(aRoot, aResult);
}
bqresult FixedTargetSubstitutingHandler::ResolveURI(bqIURI* aURI, bqACString& aResult) {
  return SubstitutingProtocolHandler::ResolveURI(aURI, aResult);
}

bool IsImageLoadType(uint8_t aContentPolicyType) {
  return aContentPolicyType == kTypeImage || aContentPolicyType == kTypeImageSet;
}

// Finds the thumbnail's file from the "url" parameter: for "/?url=a%3Ab" the question mark is at
// 1, the query is "url=a%3Ab" and the hook is asked about "a:b". The error tells the cause:
// malformed without a query or with nothing before it, not available without the parameter,
// unexpected for a host that is not a thumbnail host. aFilePath is emptied first, so a failure
// before the hook leaves nothing stale in it.
bqresult LookupThumbnailFilePath(const bqACString& aPathWithQuery, const bqACString& aHost,
                                 bqAString& aFilePath) {
  aFilePath.Truncate();
  const std::string_view path(aPathWithQuery.Data(), aPathWithQuery.Length());
  const size_t question = path.find('?');
  if (question == std::string_view::npos || question < 1) {
    return BQ_ERROR_MALFORMED_URI;
  }
  std::string url;
  if (!FindQueryParameter(path.substr(question + 1), "url", url)) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!IsThumbnailHost(aHost)) {
    return BQ_ERROR_UNEXPECTED;
  }
  return GetArchiveProtocolHooks().thumbnailFilePathForURL(aHost, bqCString(url.data(), url.size()),
                                                           aFilePath);
}

// Asking creates the handler when it does not exist yet. A null result means an unknown scheme, a
// handler that could not be had, or an image scheme asked for off the main thread.
SubstitutingProtocolHandler* FindImageOrSourceHandler(const bqACString& aScheme) {
  // Each singleton outlives the call: it is dropped only at the end of shutdown.
  if (aScheme.EqualsLiteral("hlv-src")) {
    return HlvSrcProtocolHandler::GetSingleton().get();
  }
  if (aScheme.EqualsLiteral("hlv-extension")) {
    return ExtensionProtocolHandler::GetSingleton().get();
  }
  // The two handlers above may be fetched on other threads; the image singletons are plain
  // unguarded globals, so off the main thread the lookup must stop here.
  if (!BQ_IsMainThread()) {
    return nullptr;
  }
  if (aScheme.EqualsLiteral("hlv-page-thumb")) {
    return PageThumbnailProtocolHandler::GetSingleton().get();
  }
  if (aScheme.EqualsLiteral("hlv-newtab-wallpaper")) {
    return NewTabWallpaperProtocolHandler::GetSingleton().get();
  }
  return nullptr;
}

// Turns a resolved file address into an open stream with its content type. aInfo is filled only
// after the stream has opened, so a failure leaves it unchanged.
bqresult CreateRemoteStreamForResolvedURI(const bqACString& aResolvedSpec, const char* aDefaultType,
                                          RemoteStreamInfo& aInfo) {
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aResolvedSpec));
  bqCOMPtr<bqIFileURL> fileURL;
  if (BQ_FAILED(CallQueryInterface(uri.get(), getter_AddRefs(fileURL))) || !fileURL) {
    return BQ_ERROR_NO_INTERFACE;
  }
  bqCOMPtr<bqIFile> file;
  BQ_TRY(fileURL->GetFile(getter_AddRefs(file)));
  bqAutoCString extension, type;
  const bqresult typed = BQ_SUCCEEDED(fileURL->GetFileExtension(extension))
                             ? GetArchiveProtocolHooks().typeFromExtension(extension, type)
                             : BQ_ERROR_NOT_AVAILABLE;
  // The default type covers both a URL whose extension cannot be read and an extension that
  // typeFromExtension does not know. With an empty default the lookup's error is returned before
  // the file is opened.
  if (BQ_FAILED(typed)) {
    if (!*aDefaultType) {
      return typed;
    }
    type.AssignChars(aDefaultType);
  }
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  BQ_TRY(stream->Init(file, -1, -1, 0));
  aInfo.mInputStream = stream.get();
  aInfo.mContentType.AssignString(type);
  aInfo.mContentLength = -1;
  return BQ_OK;
}

namespace {

// The checks and resolution both schemes' NewStream share; aCheckHostFirst orders the host
// check before the image check (wallpapers).
template <class Handler>
bqresult NewStreamFor(Handler& aHandler, const char* aScheme, bool (*aHostOK)(const bqACString&),
                      bool aCheckHostFirst, const char* aDefaultType, bqIURI* aChildURI,
                      bqILoadInfo* aLoadInfo, bool* aTerminateSender, RemoteStreamInfo& aInfo) {
  if (!aChildURI || !aTerminateSender) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aTerminateSender = true;
  bool isScheme = false;
  // The flag is already true, so a refusal by this check or by the host and image tests blames the
  // sender. It is cleared once they pass; a failure to resolve or open the file is then an
  // ordinary error.
  if (BQ_FAILED(aChildURI->SchemeIs(aScheme, &isScheme)) || !isScheme) {
    return BQ_ERROR_UNKNOWN_PROTOCOL;
  }
  const auto imageOK = [&] {
    return aLoadInfo && IsImageLoadType(aLoadInfo->InternalContentPolicyType());
  };
  const auto hostOK = [&] {
    bqAutoCString host;
    return BQ_SUCCEEDED(aChildURI->GetAsciiHost(host)) && aHostOK(host);
  };
  // Both orders refuse the same requests; only the error differs when both tests fail: with the
  // host first it is the host's, otherwise the load type's.
  if (aCheckHostFirst) {
    if (!hostOK()) return BQ_ERROR_UNEXPECTED;
    if (!imageOK()) return BQ_ERROR_CONTENT_BLOCKED;
  } else {
    if (!imageOK()) return BQ_ERROR_CONTENT_BLOCKED;
    if (!hostOK()) return BQ_ERROR_UNEXPECTED;
  }
  *aTerminateSender = false;
  bqAutoCString resolved;
  BQ_TRY(aHandler.ResolveURI(aChildURI, resolved));
  return CreateRemoteStreamForResolvedURI(resolved, aDefaultType, aInfo);
}

// A wallpaper's host is its file name, so there is no fixed list to compare it with;
// ResolveReservedURI refuses an empty one as well.
bool NonEmptyHost(const bqACString& aHost) { return !aHost.IsEmpty(); }

}  // namespace

// --- "hlv-page-thumb" ---

bqresult PageThumbnailProtocolHandler::NewStream(bqIURI* aChildURI, bqILoadInfo* aLoadInfo,
                                                 bool* aTerminateSender, RemoteStreamInfo& aInfo) {
  return NewStreamFor(*this, "hlv-page-thumb", IsThumbnailHost, false, "", aChildURI, aLoadInfo,
                      aTerminateSender, aInfo);
}

RefPtr<PageThumbnailProtocolHandler> PageThumbnailProtocolHandler::GetSingleton() {
  // There is no lock, so the check and the creation must both happen on the main thread, or two
  // handlers could be made.
  if (!gPageThumbnailHandler) {
    gPageThumbnailHandler = new PageThumbnailProtocolHandler();
    ClearOnShutdown(&gPageThumbnailHandler, ShutdownPhase::KelcomShutdownFinal);
    SubstitutingURL::SetHandlerLookup(FindSubstitutingHandler);
  }
  return gPageThumbnailHandler;
}
void PageThumbnailProtocolHandler::ShutdownForTesting() { gPageThumbnailHandler = nullptr; }

bqresult PageThumbnailProtocolHandler::NewURIForFactory(const bqACString& aSpec,
                                                        const char* aCharset, bqIURI* aBase,
                                                        bqIURI** aResult) {
  return GetSingleton()->NewURI(aSpec, aCharset, aBase, aResult);
}

bool PageThumbnailProtocolHandler::ResolveReservedURI(const bqACString& aHost,
                                                      const bqACString& aPath, const bqACString&,
                                                      bqACString& aResult) {
  if (!IsThumbnailHost(aHost)) {
    return false;
  }
  aResult.AssignLiteral("file://");
  if (GetArchiveProtocolHooks().isContentProcess()) {
    // A placeholder: the content process's channel is replaced before it is opened.
    aResult.AppendString(aHost);
    aResult.AppendString(aPath);
    return true;
  }
  bqAutoString filePath;
  // aPath still carries the query, which is where the lookup finds the address of the pictured
  // page.
  if (BQ_FAILED(LookupThumbnailFilePath(aPath, aHost, filePath))) {
    return false;
  }
  // A failed conversion is treated as running out of memory and aborts, so a half-written address
  // is not returned.
  if (!AppendUtf16AsUtf8(aResult, filePath.Data(), filePath.Length(), aResult.Length())) {
    AbortOnOutOfMemory(SIZE_MAX);
  }
  return true;
}

bqresult PageThumbnailProtocolHandler::SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                         bqIChannel** aChannel) {
  return SubstituteImageChannel(*this, RemoteStreamKind::kPageThumb, aURI, aLoadInfo, aChannel);
}

// --- "hlv-newtab-wallpaper" ---

RefPtr<NewTabWallpaperProtocolHandler> NewTabWallpaperProtocolHandler::GetSingleton() {
  if (!gNewTabWallpaperHandler) {
    gNewTabWallpaperHandler = new NewTabWallpaperProtocolHandler();
    ClearOnShutdown(&gNewTabWallpaperHandler, ShutdownPhase::KelcomShutdownFinal);
    SubstitutingURL::SetHandlerLookup(FindSubstitutingHandler);
  }
  return gNewTabWallpaperHandler;
}
void NewTabWallpaperProtocolHandler::ShutdownForTesting() { gNewTabWallpaperHandler = nullptr; }

bqresult NewTabWallpaperProtocolHandler::NewURIForFactory(const bqACString& aSpec,
                                                          const char* aCharset, bqIURI* aBase,
                                                          bqIURI** aResult) {
  return GetSingleton()->NewURI(aSpec, aCharset, aBase, aResult);
}

bqresult NewTabWallpaperProtocolHandler::NewStream(bqIURI* aChildURI, bqILoadInfo* aLoadInfo,
                                                   bool* aTerminateSender,
                                                   RemoteStreamInfo& aInfo) {
  // A wallpaper whose extension is missing or unknown is sent as JPEG instead of failing.
  return NewStreamFor(*this, "hlv-newtab-wallpaper", NonEmptyHost, true, "image/jpeg", aChildURI,
                      aLoadInfo, aTerminateSender, aInfo);
}

// Maps the host to a file of that name in the profile's "wallpaper" folder, so host "a.jpg"
// becomes wallpaper/a.jpg there; the path is ignored. A content process does not ask for the
// profile directory and gets a placeholder that only has to carry the "file" scheme.
bool NewTabWallpaperProtocolHandler::ResolveReservedURI(const bqACString& aHost, const bqACString&,
                                                        const bqACString&, bqACString& aResult) {
  if (aHost.IsEmpty()) {
    return false;
  }
  if (GetArchiveProtocolHooks().isContentProcess()) {
    aResult.AssignLiteral("file://");
    aResult.AppendString(aHost);
    return true;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(GetArchiveProtocolHooks().profileDirectory(getter_AddRefs(file))) || !file) {
    return false;
  }
  bqAutoString host;
  AssignUtf8AsUtf16(host, std::span<const char>(aHost.Data(), aHost.Length()));
  bqCOMPtr<bqIURIMutator> mutator;
  bqCOMPtr<bqIURI> url;
  bqAutoCString spec;
  // The steps run left to right and stop at the first failure, since each builds on the one
  // before; aResult is written only after the whole chain has succeeded.
  if (BQ_FAILED(file->Append(bqString(u"wallpaper"))) || BQ_FAILED(file->Append(host)) ||
      BQ_FAILED(NewFileURIMutatorFor(file, getter_AddRefs(mutator))) ||
      BQ_FAILED(mutator->Finalize(getter_AddRefs(url))) || BQ_FAILED(url->GetSpec(spec))) {
    return false;
  }
  aResult.AssignString(spec);
  return true;
}

bqresult NewTabWallpaperProtocolHandler::SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                           bqIChannel** aChannel) {
  return SubstituteImageChannel(*this, RemoteStreamKind::kNewTabWallpaper, aURI, aLoadInfo,
                                aChannel);
}

// --- "hlv-src" ---

RefPtr<HlvSrcProtocolHandler> HlvSrcProtocolHandler::GetSingleton() {
  halvane::detail::MutexAutoLock lock(SourceLock());
  if (gSourceHandler) {
    return gSourceHandler;
  }
  RefPtr<HlvSrcProtocolHandler> handler = new HlvSrcProtocolHandler();
  // A failure is not remembered: gSourceHandler stays null and the next call tries again.
  if (BQ_FAILED(GetArchiveProtocolHooks().archiveURIString(0, handler->mSourceRootURI)) ||
      handler->mSourceRootURI.IsEmpty()) {
    return nullptr;
  }
  // Completed before the handler is published below, so another thread cannot get a handler with a
  // half-built root.
  handler->mSourceRootURI.AppendChars("hlv-src");
  gSourceHandler = handler;
  SubstitutingURL::SetHandlerLookup(FindSubstitutingHandler);
  // The shutdown lists are main-thread only: a handler made elsewhere registers from there.
  (void)CallOnMainThread("HlvSrcProtocolHandler::GetSingleton", [] {
    AddToShutdownPhaseList(new SourceHandlerDropper(), ShutdownPhase::KelcomShutdownFinal);
  });  // without a main thread there is no shutdown to drop the handler at
  return handler;
}

void HlvSrcProtocolHandler::ShutdownForTesting() {
  RefPtr<HlvSrcProtocolHandler> dropped;
  halvane::detail::MutexAutoLock lock(SourceLock());
  dropped = std::move(gSourceHandler);
}

bqresult HlvSrcProtocolHandler::NewURIForFactory(const bqACString& aSpec, const char* aCharset,
                                                 bqIURI* aBase, bqIURI** aResult) {
  // Unlike the image handlers' factories, this one must allow for a null singleton.
  RefPtr<HlvSrcProtocolHandler> handler = GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return handler->NewURI(aSpec, aCharset, aBase, aResult);
}

// Gives every root the same base. The added slash makes the last segment a directory: against
// "R/hlv-src/" the relative name "a.js" resolves to "R/hlv-src/a.js", while without the slash it
// would replace "hlv-src".
bqresult HlvSrcProtocolHandler::LookupBuiltInSubstitution(const bqACString&, bqIURI** aResult) {
  bqCString spec(mSourceRootURI);
  spec.AppendChar('/');
  return BQ_NewURI(aResult, spec);
}

// Every address counts as reserved here, whatever its host. The two parts are joined without a
// separator, so the slash has to come from aFilePath: "/a.js" gives "R/hlv-src/a.js" for a root of
// "R/hlv-src".
bool HlvSrcProtocolHandler::ResolveReservedURI(const bqACString&, const bqACString&,
                                               const bqACString& aFilePath, bqACString& aResult) {
  aResult.AssignString(mSourceRootURI);
  aResult.AppendString(aFilePath);
  return true;
}

// This constructor and the two below hand out the shared singleton, so repeated calls yield the
// same object for as long as it is kept.
bqresult CreatePageThumbnailProtocolHandler(const bqIID& aIID, void** aResult) {
  return CreateFrom(PageThumbnailProtocolHandler::GetSingleton(), aIID, aResult);
}
bqresult CreateNewTabWallpaperProtocolHandler(const bqIID& aIID, void** aResult) {
  return CreateFrom(NewTabWallpaperProtocolHandler::GetSingleton(), aIID, aResult);
}
bqresult CreateHlvSrcProtocolHandler(const bqIID& aIID, void** aResult) {
  return CreateFrom(HlvSrcProtocolHandler::GetSingleton(), aIID, aResult);
}

}  // namespace halvane::net
