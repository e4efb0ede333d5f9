/*
 * Serves hlv-extension: URIs by turning each into the file: or jar: resource behind its host and
 * wrapping the resulting channel. SubstituteChannel is the centre: in a process that takes its
 * bytes from the parent it first swaps in a channel fed by a stream getter, then adds CSS
 * translation or a wait for the extension to be ready. NewStream and OpenJarFileDescriptor answer
 * requests for a child's URI with a file stream or an archive descriptor, the latter opened on a
 * separate thread. One handler exists per process, created on demand under a lock and not created
 * again after shutdown.
 */
#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqIFileStreams.h"
#include "vazazar/converters/bqIStreamConverter.h"
#include "vazazar/protocol/jar/bqJARChannel.h"
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/RemoteStreamGetters.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"

namespace halvane::net {
namespace {

halvane::LazyLogModuleHandle sExtProtocolLog("ExtProtocol");

// The flag passed when an archive's descriptor is opened; archives are only read here.
constexpr int32_t kReadOnly = 1;

// Serialises first creation; the pointer itself is read under it too.
halvane::detail::MutexImpl& SingletonLock() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // the lock is ready for whichever caller comes first.
  static halvane::detail::MutexImpl sLock;
  return sLock;
}
RefPtr<ExtensionProtocolHandler> gExtensionHandler;  // guarded by SingletonLock()
bool gShutDown = false;                              // guarded by SingletonLock()

// Drops the handler under its lock at the end of shutdown; the last reference goes outside it.
class ExtensionHandlerDropper final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
    // released before the last reference goes. The destructor shuts the opener thread down, which
    // should not happen under the singleton lock.
    RefPtr<ExtensionProtocolHandler> dropped;
    halvane::detail::MutexAutoLock lock(SingletonLock());
    dropped = std::move(gExtensionHandler);
    // From here on GetSingleton returns null instead of making a handler that nothing would drop.
    gShutDown = true;
  }
};

// Whether this process takes extension bytes from the parent: decided once per process.
bool UseRemoteStreams() {
  // The hooks are consulted on the first call only, so they must be in place before the first
  // handler is made. Both conditions are needed: outside a content process the second hook is not
  // even asked.
  static const bool sRemote = GetArchiveProtocolHooks().isContentProcess() &&
                              GetArchiveProtocolHooks().extensionRemoteStreams();
  return sRemote;
}

// Only A to Z change, independent of locale, and other bytes pass through. SubstituteChannel
// relies on this, so that "style.CSS" is treated as "css".
std::string LowerASCII(const bqACString& aText) {
  std::string out(aText.Data(), aText.Length());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

// Used for log text only, so a path that cannot be read or converted becomes an empty string
// rather than an error.
std::string PathOf(bqIFile* aFile) {
  bqAutoString path;
  if (BQ_FAILED(aFile->GetPath(path))) {
    return std::string();
  }
  bqAutoCString utf8;
  if (!AppendUtf16AsUtf8(utf8, path.Data(), path.Length(), 0)) {
    return std::string();
  }
  return std::string(utf8.Data(), utf8.Length());
}

// The file a resolved "file:" spec names.
bqresult FileOfSpec(const bqACString& aSpec, bqIFile** aResult) {
  // The query for bqIFileURL makes the restriction to files: a spec that parses but does not name
  // a file fails there with the query's own error.
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aSpec));
  bqCOMPtr<bqIFileURL> fileURL;
  BQ_TRY(CallQueryInterface(uri.get(), getter_AddRefs(fileURL)));
  return fileURL->GetFile(aResult);
}

// Normalises aFile and replaces it by the file its junctions and links lead to.
bqresult ResolveLinks(bqCOMPtr<bqIFile>& aFile) {
  // Normalising comes first, so the links are followed from a path without dot segments. The
  // lookup rewrites a copy of the path in place, and a failure there or in making the new file is
  // reported as denied access. aFile is replaced only at the end, though Normalize has already
  // changed it.
  BQ_TRY(aFile->Normalize());
  bqAutoString path;
  BQ_TRY(aFile->GetPath(path));
  bqString resolved(path);
  if (!halvane::io::ResolveJunctionPointsAndSymLinks(resolved)) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFile(resolved, getter_AddRefs(file)))) {
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  aFile = file;
  return BQ_OK;
}

// Opens one archive on the opener thread and hands the descriptor over on the main thread.
class ExtensionJarFileOpener final {
 public:
  ExtensionJarFileOpener(bqIFile* aFile, ExtensionFDResolver aResolve)
      : mFile(aFile), mResolve(std::move(aResolve)) {}

  // The count is atomic because references are taken and dropped on both the opener thread and the
  // main thread. It starts at zero, so the first RefPtr becomes the owner.
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }

  bqresult OpenFileOffMainThread() {
    bqCOMPtr<bqILocalFileWin> local;
    // A file that is not a local one, or cannot be opened, leaves mFD null and the work goes on.
    // The requester then gets a null descriptor as its answer instead of no answer.
    if (BQ_SUCCEEDED(CallQueryInterface(mFile.get(), getter_AddRefs(local)))) {
      KTFileDesc* fd = nullptr;
      if (BQ_SUCCEEDED(local->OpenKerntimeFileDesc(kReadOnly, 0, &fd))) {
        mFD = fd;
      }
    }
    // The runnable holds this reference, so the object outlives the opener thread's task until the
    // main thread has answered.
    RefPtr<ExtensionJarFileOpener> self(this);
    if (BQ_FAILED(DispatchToMainThread(
            NewRunnableFunction("ExtensionJarFileOpener::ReturnDescriptorOnMainThread",
                                [self] { self->ReturnDescriptorOnMainThread(); })))) {
      // No main thread to answer on: the request is dropped with its descriptor.
      CloseDescriptor();
    }
    return BQ_OK;
  }

  void ReturnDescriptorOnMainThread() {
    // Resolver and descriptor are moved out of the members before the call, so the answer is given
    // at most once and the destructor finds nothing left to close. Ownership of the descriptor
    // passes to the resolver.
    ExtensionFDResolver resolve = std::move(mResolve);
    mResolve = nullptr;
    KTFileDesc* fd = mFD;
    mFD = nullptr;
    if (resolve) {
      resolve(fd);
    } else if (fd) {
      (void)KT_Close(fd);  // nobody takes it; closing cannot be acted on
    }
  }

 private:
  ~ExtensionJarFileOpener() { CloseDescriptor(); }
  void CloseDescriptor() {
    if (mFD) {
      (void)KT_Close(mFD);  // an unsent descriptor; closing cannot be acted on
      mFD = nullptr;
    }
  }

  std::atomic<uint32_t> mRefCnt{0};
  bqCOMPtr<bqIFile> mFile;
  ExtensionFDResolver mResolve;
  KTFileDesc* mFD = nullptr;
};

// Opens the inner channel with aListener behind the unlocalised-CSS converter for aURI.
bqresult ConvertCSS(bqIStreamListener* aListener, bqIURI* aURI, bqIChannel* aInner) {
  // Data flows from the inner channel into the converter's listener and from there to aListener.
  // The converter must therefore exist before the inner channel is opened, and a failure in either
  // earlier step leaves that channel unopened.
  bqCOMPtr<bqIStreamConverterService> converters;
  BQ_TRY(CallGetServiceByContractID(BQ_STREAMCONVERTERSERVICE_CONTRACTID,
                                    bqIStreamConverterService::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(converters))));
  bqCOMPtr<bqIStreamListener> converted;
  BQ_TRY(converters->AsyncConvertData("application/vnd.halvane.webext.unlocalized", "text/css",
                                      aListener, aURI, getter_AddRefs(converted)));
  return aInner->AsyncOpen(converted);
}

// The CSS of an extension: translated by the converter, once the extension is ready.
class CSSCallbacks final : public CallbackChannelCallbacks {
 public:
  // aReady may be null: CSS needs translating even when there is no readiness to wait for.
  CSSCallbacks(bqIExtensionReadyPromise* aReady, bqIChannel* aInner)
      : mReady(aReady), mInner(aInner) {}
  bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel* aChannel,
                          bqIRequest** aRequest, bqICancelable**) override {
    // The converter is told the outer channel's URI; holding the URI rather than the channel
    // keeps the waiting reaction from owning the channel that owns it.
    bqCOMPtr<bqIURI> uri;
    BQ_TRY(aChannel->GetURI(getter_AddRefs(uri)));
    if (mReady) {
      // The open happens later, so its failure cannot be returned from here;
      // OpenWhenExtensionReady passes it on. In the other branch the stylesheet opens at once and
      // an error goes straight back to the caller.
      ExtensionProtocolHandler::OpenWhenExtensionReady(
          mReady, aListener, mInner, [uri](bqIStreamListener* aL, bqIChannel* aInner) {
            return ConvertCSS(aL, uri, aInner);
          });
    } else {
      BQ_TRY(ConvertCSS(aListener, uri, mInner));
    }
    // The inner channel is given out as the request even if it is still waiting to be opened, so
    // the outer channel has something to act on from the start.
    bqCOMPtr<bqIRequest> request(static_cast<bqIRequest*>(mInner.get()));
    *aRequest = request.forget();
    return BQ_OK;
  }

 private:
  bqCOMPtr<bqIExtensionReadyPromise> mReady;
  bqCOMPtr<bqIChannel> mInner;
};

// Any other file of a starting extension: opened once the extension is ready.
class WaitingCallbacks final : public CallbackChannelCallbacks {
 public:
  // Unlike the CSS callbacks, this class uses aReady without a test, so it must not be null.
  // SubstituteChannel creates it only when the policy has a promise.
  WaitingCallbacks(bqIExtensionReadyPromise* aReady, bqIChannel* aInner)
      : mReady(aReady), mInner(aInner) {}
  bqresult StartAsyncRead(bqIStreamListener* aListener, bqIChannel*, bqIRequest** aRequest,
                          bqICancelable**) override {
    ExtensionProtocolHandler::OpenWhenExtensionReady(
        mReady, aListener, mInner,
        [](bqIStreamListener* aL, bqIChannel* aInner) { return aInner->AsyncOpen(aL); });
    bqCOMPtr<bqIRequest> request(static_cast<bqIRequest*>(mInner.get()));
    *aRequest = request.forget();
    return BQ_OK;
  }

 private:
  bqCOMPtr<bqIExtensionReadyPromise> mReady;
  bqCOMPtr<bqIChannel> mInner;
};

// The local archive file a jar URI reads from.
bqresult ArchiveFileOf(bqIJARURI* aJarURI, bqIFile** aResult) {
  bqCOMPtr<bqIURI> archiveURI;
  BQ_TRY(aJarURI->GetJARFile(getter_AddRefs(archiveURI)));
  bqCOMPtr<bqIFileURL> archiveURL;
  BQ_TRY(CallQueryInterface(archiveURI.get(), getter_AddRefs(archiveURL)));
  return archiveURL->GetFile(aResult);
}

// "[JARChannel %p] Cache hit|miss: <jar URI> (<archive URL>)"; nothing when the archive is not
// a local file.
void LogCacheCheck(bqIJARChannel* aJarChannel, bqIJARURI* aJarURI, bool aCached) {
  bqCOMPtr<bqIFile> archive;
  bqCOMPtr<bqIURI> archiveURI;
  // The file itself is not printed. Fetching it is the test that the archive is local, and a
  // failure simply means no log line, never a failed load.
  if (BQ_FAILED(ArchiveFileOf(aJarURI, getter_AddRefs(archive))) ||
      BQ_FAILED(aJarURI->GetJARFile(getter_AddRefs(archiveURI)))) {
    return;
  }
  bqAutoCString jarSpec, archiveSpec;
  if (BQ_FAILED(aJarURI->GetSpec(jarSpec)) || BQ_FAILED(archiveURI->GetSpec(archiveSpec))) {
    return;
  }
  HLV_LOG(sExtProtocolLog, halvane::LogLevel::Debug, "[JARChannel %p] Cache %s: %s (%s)",
          static_cast<void*>(aJarChannel), aCached ? "hit" : "miss", jarSpec.get(),
          archiveSpec.get());
}

}  // namespace

ExtensionProtocolHandler::ExtensionProtocolHandler(bool aUseRemoteStreams)
    : FixedTargetSubstitutingHandler("hlv-extension"), mUseRemoteStreams(aUseRemoteStreams) {}

ExtensionProtocolHandler::~ExtensionProtocolHandler() {
  // The thread exists only if a descriptor was ever requested, so most of the time there may be
  // nothing to shut down.
  if (mFileOpenerThread) {
    mFileOpenerThread->Shutdown();
  }
}

// Can be called from any thread, since the check and the creation happen under one lock and two
// callers cannot both create a handler. After shutdown it returns null, which callers must test.
RefPtr<ExtensionProtocolHandler> ExtensionProtocolHandler::GetSingleton() {
  halvane::detail::MutexAutoLock lock(SingletonLock());
  if (gExtensionHandler || gShutDown) {
    return gExtensionHandler;
  }
  gExtensionHandler = new ExtensionProtocolHandler(UseRemoteStreams());
  // Installed together with the first handler, so substituting URLs can find their handler from
  // then on.
  SubstitutingURL::SetHandlerLookup(FindSubstitutingHandler);
  // The shutdown lists are main-thread only: a handler made elsewhere registers from there.
  (void)CallOnMainThread("ExtensionProtocolHandler::GetSingleton", [] {
    AddToShutdownPhaseList(new ExtensionHandlerDropper(), ShutdownPhase::KelcomShutdownFinal);
  });  // without a main thread there is no shutdown to drop the handler at
  return gExtensionHandler;
}

void ExtensionProtocolHandler::ShutdownForTesting() {
  RefPtr<ExtensionProtocolHandler> dropped;
  {
    halvane::detail::MutexAutoLock lock(SingletonLock());
    // The inner scope ends the lock before dropped is destroyed, so the handler's destructor runs
    // outside it. Clearing gShutDown lets the next GetSingleton call build a fresh handler, even
    // after a shutdown.
    dropped = std::move(gExtensionHandler);
    gShutDown = false;
  }
}

bqresult ExtensionProtocolHandler::NewURIForFactory(const bqACString& aSpec, const char* aCharset,
                                                    bqIURI* aBase, bqIURI** aResult) {
  // The local reference keeps the handler alive during NewURI even if shutdown drops the global
  // one meanwhile.
  RefPtr<ExtensionProtocolHandler> handler = GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return handler->NewURI(aSpec, aCharset, aBase, aResult);
}

// These types open at once even while the extension is still starting. The argument must already
// be lower-case: "png" is found, "PNG" is not.
bool ExtensionProtocolHandler::LoadsWithoutWaiting(std::string_view aExtension) {
  // Keep the list sorted, because the binary search depends on it: "jpeg" stands before "jpg"
  // since 'e' sorts before 'g'.
  static constexpr std::string_view kTypes[] = {"bmp", "gif", "ico", "jpeg", "jpg", "png", "svg"};
  return std::binary_search(std::begin(kTypes), std::end(kTypes), aExtension);
}

bool ExtensionProtocolHandler::ResolveReservedURI(const bqACString& aHost, const bqACString&,
                                                  const bqACString& aFilePath,
                                                  bqACString& aResult) {
  // The host is looked up as given: extension hosts are made lower-case.
  bool known = false;
  // Only this exact path on a host that has a substitution is reserved. False is not an error; it
  // means that this method has no answer and aResult is untouched.
  if (!aFilePath.EqualsLiteral("/_generated_background_page.html") ||
      BQ_FAILED(HasSubstitution(aHost, &known)) || !known) {
    return false;
  }
  bqAutoCString spec;
  // Only the answer counts: an extension without a page leaves the URI spec empty.
  (void)GetArchiveProtocolHooks().generatedBackgroundPageURL(aHost, spec);
  if (spec.IsEmpty()) {
    return false;
  }
  aResult.AssignString(spec);
  return true;
}

// There are three outcomes. CSS is always wrapped for translation; another type is wrapped only if
// the extension has a ready promise and the type may not load early; the rest keep their channel.
// With a promise present, "app.js" waits while "logo.png" opens directly.
bqresult ExtensionProtocolHandler::SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                     bqIChannel** aChannel) {
  // This runs first because it may replace *aChannel. The inner channel taken below is then the
  // remote one, so translation and waiting work the same for local and remote bytes.
  if (mUseRemoteStreams) {
    BQ_TRY(SubstituteChildChannel(aURI, aLoadInfo, aChannel));
  }
  bqAutoCString host;
  BQ_TRY(aURI->GetAsciiHost(host));
  ExtensionPolicyInfo policy;
  // A failed lookup and a host without a policy both end the load, so no channel is served for a
  // host that is not a known extension.
  if (BQ_FAILED(GetArchiveProtocolHooks().extensionPolicyForHost(host, policy)) || !policy.mFound) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIURL> url;
  BQ_TRY(CallQueryInterface(aURI, getter_AddRefs(url)));
  bqAutoCString extension;
  BQ_TRY(url->GetFileExtension(extension));
  const std::string ext = LowerASCII(extension);
  bqCOMPtr<bqIChannel> inner = *aChannel;
  bqCOMPtr<bqIChannel> outer;
  if (ext == "css") {
    outer = NewCallbackChannel(aURI, aLoadInfo,
                               std::make_unique<CSSCallbacks>(policy.mReadyPromise, inner));
    if (outer) {
      (void)outer->SetContentType(bqDependentCString("text/css"));  // a fixed, valid type
    }
  } else if (policy.mReadyPromise && !LoadsWithoutWaiting(ext)) {
    outer = NewCallbackChannel(aURI, aLoadInfo,
                               std::make_unique<WaitingCallbacks>(policy.mReadyPromise, inner));
    if (outer) {
      SetContentTypeFromMIME(aURI, outer);
    }
  } else {
    // No wrapper is needed, and *aChannel already holds the right channel, either the one passed
    // in or its remote replacement.
    return BQ_OK;
  }
  if (!outer) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aLoadInfo) {
    // The inner channel's load is a load of its own; the caller's info stays with the outer one.
    bqCOMPtr<bqILoadInfo> copy;
    // Cloning comes before the swap, so an error here leaves *aChannel as it was.
    BQ_TRY(aLoadInfo->CloneForNewLoad(getter_AddRefs(copy)));
    BQ_TRY(inner->SetLoadInfo(copy));
  }
  // The swap is the last step. The callbacks inside outer hold their own reference to the inner
  // channel, which keeps it alive once the out pointer names the outer one.
  ReplaceChannelOut(aChannel, std::move(outer));
  return BQ_OK;
}

void ExtensionProtocolHandler::OpenWhenExtensionReady(bqIExtensionReadyPromise* aPromise,
                                                      bqIStreamListener* aListener,
                                                      bqIChannel* aInner, OpenStep aStep) {
  // The raw arguments are taken into strong references, because the reaction may run long after
  // the caller has returned.
  bqCOMPtr<bqIStreamListener> listener(aListener);
  bqCOMPtr<bqIChannel> inner(aInner);
  aPromise->AddNativeReactions([listener, inner, step = std::move(aStep)] {
    const bqresult rv = step(listener, inner);
    // By now no caller is left to take the error, so it goes to the listener and the inner channel
    // through CancelRequest.
    if (BQ_FAILED(rv)) {
      ExtensionStreamGetter::CancelRequest(listener, inner, rv);
    }
  });
}

void ExtensionProtocolHandler::SetContentTypeFromMIME(bqIURI* aURI, bqIChannel* aChannel) {
  bqCOMPtr<bqIURL> url;
  bqAutoCString extension, type;
  // Any failure, such as a URI that is not a URL or an extension without a known type, leaves the
  // channel's type as it was. The type is a help for the consumer, not a condition for loading.
  if (BQ_FAILED(CallQueryInterface(aURI, getter_AddRefs(url))) ||
      BQ_FAILED(url->GetFileExtension(extension)) ||
      BQ_FAILED(GetArchiveProtocolHooks().typeFromExtension(extension, type))) {
    return;
  }
  (void)aChannel->SetContentType(type);  // a type the channel refuses leaves it unchanged
}

// Chooses by the scheme the URI resolves to. A file: target gets a getter alone, a jar: target
// uses the cache or a getter for its archive, and any other scheme keeps its channel.
bqresult ExtensionProtocolHandler::SubstituteChildChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                          bqIChannel** aChannel) {
  if (!aURI || !aLoadInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString spec;
  BQ_TRY(aURI->GetSpec(spec));
  bqAutoCString resolved;
  BQ_TRY(ResolveURI(aURI, resolved));
  bqAutoCString scheme;
  BQ_TRY(ExtractSchemeText(resolved, scheme));
  if (scheme.EqualsLiteral("file")) {
    // An unpacked file needs no channel of its own here, so the getter is given just the URI and
    // the load info.
    RefPtr<ExtensionStreamGetter> getter = new ExtensionStreamGetter(aURI, aLoadInfo);
    return ReplaceChannel(aURI, aLoadInfo, NewExtensionGetterCallbacks(getter), aChannel);
  }
  if (!scheme.EqualsLiteral("jar")) {
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> resolvedURI;
  BQ_TRY(BQ_NewURI(getter_AddRefs(resolvedURI), resolved));
  bqCOMPtr<bqIJARURI> jarURI;
  BQ_TRY(CallQueryInterface(resolvedURI.get(), getter_AddRefs(jarURI)));
  bqCOMPtr<bqIJARChannel> jarChannel;
  // *aChannel must already be the jar channel for the resolved URI. It is reused, not rebuilt, and
  // ends up inside the callbacks that replace it.
  BQ_TRY(CallQueryInterface(*aChannel, getter_AddRefs(jarChannel)));
  bool cached = false;
  // If the archive's reader is already cached, the jar channel can read without a descriptor for
  // the file. Otherwise the getter is given the channel and the archive it needs.
  BQ_TRY(jarChannel->EnsureCached(&cached));
  if (HLV_LOG_TEST(sExtProtocolLog, halvane::LogLevel::Debug)) {
    LogCacheCheck(jarChannel, jarURI, cached);
  }
  if (cached) {
    // No request to the parent is needed, but the load keeps the shape of a remote one.
    return ReplaceChannel(aURI, aLoadInfo, NewCachedArchiveCallbacks(jarChannel), aChannel);
  }
  bqCOMPtr<bqIFile> archive;
  BQ_TRY(ArchiveFileOf(jarURI, getter_AddRefs(archive)));
  RefPtr<ExtensionStreamGetter> getter =
      new ExtensionStreamGetter(aURI, aLoadInfo, jarChannel, archive);
  return ReplaceChannel(aURI, aLoadInfo, NewExtensionGetterCallbacks(getter), aChannel);
}

bqresult ExtensionProtocolHandler::ReplaceChannel(
    bqIURI* aURI, bqILoadInfo* aLoadInfo, std::unique_ptr<CallbackChannelCallbacks> aCallbacks,
    bqIChannel** aChannel) {
  // aCallbacks is consumed even when this fails, but *aChannel is changed only after the new
  // channel exists and has its type.
  bqCOMPtr<bqIChannel> channel = NewCallbackChannel(aURI, aLoadInfo, std::move(aCallbacks));
  if (!channel) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  SetContentTypeFromMIME(aURI, channel);
  ReplaceChannelOut(aChannel, std::move(channel));
  return BQ_OK;
}

// Shared first step of both request methods. It tells two kinds of failure apart: a URI of another
// scheme sets aTerminateSender, as the sender should never have asked, while an unknown host later
// on fails only this request.
bqresult ExtensionProtocolHandler::FileBaseForHost(bqIURI* aChildURI, bool* aTerminateSender,
                                                   bqIURI** aBase) {
  if (!aChildURI || !aTerminateSender) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aTerminateSender = true;
  bool isExtension = false;
  if (BQ_FAILED(aChildURI->SchemeIs("hlv-extension", &isExtension)) || !isExtension) {
    return BQ_ERROR_UNKNOWN_PROTOCOL;
  }
  *aTerminateSender = false;
  bqAutoCString host;
  BQ_TRY(aChildURI->GetAsciiHost(host));
  // For an unpacked extension the base is a file: directory and for a packed one a jar: URI, and
  // each caller accepts only its own kind.
  return GetSubstitution(host, aBase);
}

bqresult ExtensionProtocolHandler::NewStream(bqIURI* aChildURI, bool* aTerminateSender,
                                             bqIInputStream** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bqCOMPtr<bqIURI> base;
  BQ_TRY(FileBaseForHost(aChildURI, aTerminateSender, getter_AddRefs(base)));
  // A packed extension's jar: base fails this query, so streams are given only for extensions that
  // live in a directory. The check on the directory itself follows.
  bqCOMPtr<bqIFileURL> baseURL;
  BQ_TRY(CallQueryInterface(base.get(), getter_AddRefs(baseURL)));
  bqCOMPtr<bqIFile> directory;
  BQ_TRY(baseURL->GetFile(getter_AddRefs(directory)));
  bool isDirectory = false;
  if (BQ_FAILED(directory->IsDirectory(&isDirectory)) || !isDirectory) {
    return BQ_ERROR_FILE_NOT_DIRECTORY;
  }
  bqAutoCString resolved;
  // The child's URI is resolved again in this process, so the path comes from the substitutions
  // held here and not from the sender.
  BQ_TRY(ResolveURI(aChildURI, resolved));
  bqAutoCString scheme;
  if (BQ_FAILED(ExtractSchemeText(resolved, scheme)) || !scheme.EqualsLiteral("file")) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIFile> requested;
  BQ_TRY(FileOfSpec(resolved, getter_AddRefs(requested)));
  // Both sides must have their links followed before they are compared. If C:/ext/a.txt were a
  // link to C:/other/a.txt, the plain path would look contained although the bytes lie elsewhere;
  // after resolving, it is refused.
  BQ_TRY(ResolveLinks(directory));
  BQ_TRY(ResolveLinks(requested));
  bool inside = false;
  // A comparison that fails counts as outside, so access needs a definite yes.
  if (BQ_FAILED(directory->Contains(requested, &inside)) || !inside) {
    HLV_LOG(sExtProtocolLog, halvane::LogLevel::Debug,
            "Rejecting external unpacked extension resource [%s] from extension directory [%s]",
            PathOf(requested).c_str(), PathOf(directory).c_str());
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  // DEFER_OPEN puts off opening the file until the stream is used, so success here does not prove
  // that the file exists or can be read.
  BQ_TRY(stream->Init(requested, -1, -1, bqIFileInputStream::DEFER_OPEN));
  *aResult = static_cast<bqIInputStream*>(stream.forget());
  return BQ_OK;
}

// Up to the dispatch, errors are returned and aResolve is not called. After a successful dispatch
// the outcome comes through aResolve on the main thread, where a null descriptor means that the
// archive could not be opened.
bqresult ExtensionProtocolHandler::OpenJarFileDescriptor(bqIURI* aChildURI, bool* aTerminateSender,
                                                         ExtensionFDResolver aResolve) {
  bqCOMPtr<bqIURI> base;
  BQ_TRY(FileBaseForHost(aChildURI, aTerminateSender, getter_AddRefs(base)));
  bqCOMPtr<bqIJARURI> jarURI;
  BQ_TRY(CallQueryInterface(base.get(), getter_AddRefs(jarURI)));
  bqCOMPtr<bqIFile> archive;
  BQ_TRY(ArchiveFileOf(jarURI, getter_AddRefs(archive)));
  // Created at the first request and reused by later ones. Nothing locks this member, so calls to
  // this method must not overlap on different threads.
  if (!mFileOpenerThread) {
    mFileOpenerThread =
        new IdleShutdownThread("ExtensionProtocolHandler", kFileOpenerIdleTimeoutMs);
  }
  // The reply is handed over on the main thread, where the opener thread's idle clock restarts.
  RefPtr<IdleShutdownThread> thread = mFileOpenerThread;
  // Wraps the caller's resolver so that TaskDone follows every answer, with or without a
  // descriptor. The lambda holds its own reference to the thread object, which stays valid even if
  // the handler is gone by the time of the reply.
  ExtensionFDResolver reply = [thread, resolve = std::move(aResolve)](KTFileDesc* aFD) {
    if (resolve) {
      resolve(aFD);
    } else if (aFD) {
      (void)KT_Close(aFD);  // nobody takes it; closing cannot be acted on
    }
    thread->TaskDone();
  };
  RefPtr<ExtensionJarFileOpener> opener = new ExtensionJarFileOpener(archive, std::move(reply));
  // The runnable keeps the opener alive until it has run, and OpenFileOffMainThread then takes its
  // own reference for the way back.
  return mFileOpenerThread->Dispatch(NewRunnableFunction(
      "ExtensionJarFileOpener", [opener] { (void)opener->OpenFileOffMainThread(); }));
}

// The query adds the caller's reference, so the local one can go at the end. After shutdown there
// is no handler, and the result is null with a failure code.
bqresult CreateExtensionProtocolHandler(const bqIID& aIID, void** aResult) {
  RefPtr<ExtensionProtocolHandler> handler = ExtensionProtocolHandler::GetSingleton();
  if (!handler) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  return handler->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
