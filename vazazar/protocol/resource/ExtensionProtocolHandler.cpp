#include "vazazar/protocol/resource/ExtensionProtocolHandler.h"

#include <algorithm>
#include <atomic>
#include <string>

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
#include "vazazar/protocol/jar/bqJARURI.h"
#include "vazazar/protocol/resource/SubstitutingURL.h"

namespace halvane::net {
namespace {

halvane::LazyLogModuleHandle sExtProtocolLog("ExtProtocol");

constexpr int32_t kReadOnly = 1;

// Serialises first creation; the pointer itself is read under it too.
halvane::detail::MutexImpl& SingletonLock() {
  static halvane::detail::MutexImpl sLock;
  return sLock;
}
RefPtr<ExtensionProtocolHandler> gExtensionHandler;  // guarded by SingletonLock()
bool gShutDown = false;                              // guarded by SingletonLock()

// Drops the handler under its lock at the end of shutdown; the last reference goes outside it.
class ExtensionHandlerDropper final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    RefPtr<ExtensionProtocolHandler> dropped;
    halvane::detail::MutexAutoLock lock(SingletonLock());
    dropped = std::move(gExtensionHandler);
    gShutDown = true;
  }
};

// Whether this process takes extension bytes from the parent: decided once per process.
bool UseRemoteStreams() {
  static const bool sRemote = GetArchiveProtocolHooks().isContentProcess() &&
                              GetArchiveProtocolHooks().extensionRemoteStreams();
  return sRemote;
}

std::string LowerASCII(const bqACString& aText) {
  std::string out(aText.Data(), aText.Length());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return out;
}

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
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(BQ_NewURI(getter_AddRefs(uri), aSpec));
  bqCOMPtr<bqIFileURL> fileURL;
  BQ_TRY(CallQueryInterface(uri.get(), getter_AddRefs(fileURL)));
  return fileURL->GetFile(aResult);
}

// Normalises aFile and replaces it by the file its junctions and links lead to.
bqresult ResolveLinks(bqCOMPtr<bqIFile>& aFile) {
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

  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }

  bqresult OpenFileOffMainThread() {
    bqCOMPtr<bqILocalFileWin> local;
    if (BQ_SUCCEEDED(CallQueryInterface(mFile.get(), getter_AddRefs(local)))) {
      KTFileDesc* fd = nullptr;
      if (BQ_SUCCEEDED(local->OpenKerntimeFileDesc(kReadOnly, 0, &fd))) {
        mFD = fd;
      }
    }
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

}  // namespace

ExtensionProtocolHandler::ExtensionProtocolHandler(bool aUseRemoteStreams)
    : FixedTargetSubstitutingHandler("hlv-extension"), mUseRemoteStreams(aUseRemoteStreams) {}

ExtensionProtocolHandler::~ExtensionProtocolHandler() {
  if (mFileOpenerThread) {
    mFileOpenerThread->Shutdown();
  }
}

RefPtr<ExtensionProtocolHandler> ExtensionProtocolHandler::GetSingleton() {
  halvane::detail::MutexAutoLock lock(SingletonLock());
  if (gExtensionHandler || gShutDown) {
    return gExtensionHandler;
  }
  gExtensionHandler = new ExtensionProtocolHandler(UseRemoteStreams());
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
    dropped = std::move(gExtensionHandler);
    gShutDown = false;
  }
}

bqresult ExtensionProtocolHandler::NewURIForFactory(const bqACString& aSpec, const char* aCharset,
                                                    bqIURI* aBase, bqIURI** aResult) {
  RefPtr<ExtensionProtocolHandler> handler = GetSingleton();
  if (!handler) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return handler->NewURI(aSpec, aCharset, aBase, aResult);
}

bool ExtensionProtocolHandler::LoadsWithoutWaiting(std::string_view aExtension) {
  static constexpr std::string_view kTypes[] = {"bmp", "gif", "ico", "jpeg", "jpg", "png", "svg"};
  return std::binary_search(std::begin(kTypes), std::end(kTypes), aExtension);
}

bool ExtensionProtocolHandler::ResolveReservedURI(const bqACString& aHost, const bqACString&,
                                                  const bqACString& aFilePath,
                                                  bqACString& aResult) {
  // The host is looked up as given: extension hosts are made lower-case.
  bool known = false;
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

bqresult ExtensionProtocolHandler::SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                     bqIChannel** aChannel) {
  if (mUseRemoteStreams) {
    BQ_TRY(SubstituteChildChannel(aURI, aLoadInfo, aChannel));
  }
  bqAutoCString host;
  BQ_TRY(aURI->GetAsciiHost(host));
  ExtensionPolicyInfo policy;
  if (BQ_FAILED(GetArchiveProtocolHooks().extensionPolicyForHost(host, policy)) || !policy.mFound) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIURL> url;
  BQ_TRY(CallQueryInterface(aURI, getter_AddRefs(url)));
  bqAutoCString extension;
  BQ_TRY(url->GetFileExtension(extension));
  const std::string ext = LowerASCII(extension);
  if (ext == "css") {
    // CSS reaches the listener through the unlocalised-CSS converter, inside a callback
    // channel; neither exists yet, and the plain file would hand out untranslated text.
    HLV_NOTE_MISSING_NEIGHBOUR("the callback channel and the unlocalised-CSS stream converter");
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  if (!policy.mStarting || LoadsWithoutWaiting(ext)) {
    return BQ_OK;
  }
  // Waiting for the ready promise needs a callback channel around the file's channel.
  HLV_NOTE_MISSING_NEIGHBOUR("the callback channel waiting for an extension's ready promise");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult ExtensionProtocolHandler::SubstituteChildChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                                          bqIChannel**) {
  if (!aURI || !aLoadInfo) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqAutoCString resolved;
  BQ_TRY(ResolveURI(aURI, resolved));
  bqAutoCString scheme;
  BQ_TRY(ExtractSchemeText(resolved, scheme));
  if (!scheme.EqualsLiteral("file") && !scheme.EqualsLiteral("jar")) {
    return BQ_OK;
  }
  // The parent's bytes arrive through a callback channel and the networking actor's messages.
  HLV_NOTE_MISSING_NEIGHBOUR("the callback channel and the content process's networking actor");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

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
  bqCOMPtr<bqIFileURL> baseURL;
  BQ_TRY(CallQueryInterface(base.get(), getter_AddRefs(baseURL)));
  bqCOMPtr<bqIFile> directory;
  BQ_TRY(baseURL->GetFile(getter_AddRefs(directory)));
  bool isDirectory = false;
  if (BQ_FAILED(directory->IsDirectory(&isDirectory)) || !isDirectory) {
    return BQ_ERROR_FILE_NOT_DIRECTORY;
  }
  bqAutoCString resolved;
  BQ_TRY(ResolveURI(aChildURI, resolved));
  bqAutoCString scheme;
  if (BQ_FAILED(ExtractSchemeText(resolved, scheme)) || !scheme.EqualsLiteral("file")) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIFile> requested;
  BQ_TRY(FileOfSpec(resolved, getter_AddRefs(requested)));
  BQ_TRY(ResolveLinks(directory));
  BQ_TRY(ResolveLinks(requested));
  bool inside = false;
  if (BQ_FAILED(directory->Contains(requested, &inside)) || !inside) {
    HLV_LOG(sExtProtocolLog, halvane::LogLevel::Debug,
            "Rejecting external unpacked extension resource [%s] from extension directory [%s]",
            PathOf(requested).c_str(), PathOf(directory).c_str());
    return BQ_ERROR_FILE_ACCESS_DENIED;
  }
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  BQ_TRY(stream->Init(requested, -1, -1, bqIFileInputStream::DEFER_OPEN));
  *aResult = static_cast<bqIInputStream*>(stream.forget());
  return BQ_OK;
}

bqresult ExtensionProtocolHandler::OpenJarFileDescriptor(bqIURI* aChildURI, bool* aTerminateSender,
                                                         ExtensionFDResolver aResolve) {
  bqCOMPtr<bqIURI> base;
  BQ_TRY(FileBaseForHost(aChildURI, aTerminateSender, getter_AddRefs(base)));
  bqCOMPtr<bqIJARURI> jarURI;
  BQ_TRY(CallQueryInterface(base.get(), getter_AddRefs(jarURI)));
  bqCOMPtr<bqIURI> archiveURI;
  BQ_TRY(jarURI->GetJARFile(getter_AddRefs(archiveURI)));
  bqCOMPtr<bqIFileURL> archiveURL;
  BQ_TRY(CallQueryInterface(archiveURI.get(), getter_AddRefs(archiveURL)));
  bqCOMPtr<bqIFile> archive;
  BQ_TRY(archiveURL->GetFile(getter_AddRefs(archive)));
  if (!mFileOpenerThread) {
    mFileOpenerThread =
        new IdleShutdownThread("ExtensionProtocolHandler", kFileOpenerIdleTimeoutMs);
  }
  // The reply is handed over on the main thread, where the opener thread's idle clock restarts.
  RefPtr<IdleShutdownThread> thread = mFileOpenerThread;
  ExtensionFDResolver reply = [thread, resolve = std::move(aResolve)](KTFileDesc* aFD) {
    if (resolve) {
      resolve(aFD);
    } else if (aFD) {
      (void)KT_Close(aFD);  // nobody takes it; closing cannot be acted on
    }
    thread->TaskDone();
  };
  RefPtr<ExtensionJarFileOpener> opener = new ExtensionJarFileOpener(archive, std::move(reply));
  return mFileOpenerThread->Dispatch(NewRunnableFunction(
      "ExtensionJarFileOpener", [opener] { (void)opener->OpenFileOffMainThread(); }));
}

bqresult CreateExtensionProtocolHandler(const bqIID& aIID, void** aResult) {
  RefPtr<ExtensionProtocolHandler> handler = ExtensionProtocolHandler::GetSingleton();
  if (!handler) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  return handler->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
