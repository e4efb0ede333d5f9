/*
 * Turns file: URIs into channels and opens what they name: the drive list, a directory listing, a
 * file, or an upload into a file. NewChannel checks the URI, sets the load info and runs Init,
 * which settles the final URI once; GetFile and OpenContentStream then work from that URI. For an
 * asynchronous open without a known length, ListenerBlockingPromise fetches the size on the pool
 * and stores it before the listener goes on. In a content process, file reads and uploads pass a
 * summary to a hook, and NotifyFileChannelOpenedInParent rebuilds a channel from such a summary
 * for observers.
 */
#include "vazazar/protocol/file/bqFileProtocolHandler.h"

#include <string>
#include <vector>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/TaskQueue.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_files.h"
#include "toolkit/vre/ProcessType.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/URLFileUtils.h"
#include "vazazar/base/bqDirectoryIndexStream.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqIFileStreams.h"
#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/bqStreamTransportService.h"

namespace halvane::net {
namespace {

constexpr char kUnknownType[] = "application/x-unknown-content-type";
constexpr int32_t kContentProcess = 2;
constexpr uint8_t kTypeDocument = 6;

// Guards the types chosen on opening, so that a type set on the channel beforehand is kept. If the
// type cannot be read, it counts as set and nothing is overwritten.
bool NoTypeSetYet(bqIChannel* aChannel) {
  bqAutoCString type;
  return BQ_SUCCEEDED(aChannel->GetContentType(type)) && type.EqualsLiteral(kUnknownType);
}

bool InContentProcess() {
  // The process type is asked for once, on first use, and kept for the life of the process.
  static const bool sContent = VRE_CurrentProcessType() == kContentProcess;
  return sContent;
}

}  // namespace

// ---- The handler ----------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqFileProtocolHandler, bqIProtocolHandler, bqIFileProtocolHandler,
                  bqISupportsWeakReference)

bqresult bqFileProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("file");
  return BQ_OK;
}

bqresult bqFileProtocolHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

bqresult bqFileProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                           bqIChannel** aResult) {
  *aResult = nullptr;
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqFileChannel> channel = new bqFileChannel(aURI);
  bqAutoCString host;
  // Has to precede Init, which asks the file whether it is a symbolic link and would so reach out
  // to the named host.
  BQ_TRY(aURI->GetHost(host));
  // UNC paths are refused before anything touches the file system.
  if (!host.IsEmpty()) {
    return BQ_ERROR_FAILURE;
  }
  if (!aLoadInfo) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Init reads the load info back from the channel and fails without it, so this order is fixed.
  // When either step fails, aResult stays null and the RefPtr drops the channel.
  BQ_TRY(channel->SetLoadInfo(aLoadInfo));
  BQ_TRY(channel->Init());
  *aResult = static_cast<bqIChannel*>(channel.forget());
  return BQ_OK;
}

bqresult bqFileProtocolHandler::NewFileURIMutator(bqIFile* aFile, bqIURIMutator** aResult) {
  return NewFileURIMutatorFor(aFile, aResult);
}

bqresult NewFileURIMutatorFor(bqIFile* aFile, bqIURIMutator** aResult) {
  *aResult = nullptr;
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIURIMutator> mutator;
  BQ_TRY(CreateStandardURLMutator(bqIURIMutator::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(mutator))));
  bqCOMPtr<bqIFileURLMutator> fileMutator;
  // This is the same mutator seen through another interface, so the file set here is what
  // finalising the returned mutator yields.
  BQ_TRY(CallQueryInterface(mutator.get(), getter_AddRefs(fileMutator)));
  BQ_TRY(fileMutator->SetFile(aFile));
  *aResult = mutator.forget();
  return BQ_OK;
}

bqresult bqFileProtocolHandler::NewFileURI(bqIFile* aFile, bqIURI** aResult) {
  *aResult = nullptr;
  bqCOMPtr<bqIURIMutator> mutator;
  // A null file is refused inside this call, with aResult already null.
  BQ_TRY(NewFileURIMutator(aFile, getter_AddRefs(mutator)));
  return mutator->Finalize(aResult);
}

bqresult bqFileProtocolHandler::GetURLSpecFromActualFile(bqIFile* aFile, bqACString& aSpec) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  return URLSpecFromActualFile(aFile, aSpec);
}

bqresult bqFileProtocolHandler::GetURLSpecFromDir(bqIFile* aFile, bqACString& aSpec) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  return DirectoryURLSpec(aFile, aSpec);
}

bqresult bqFileProtocolHandler::GetFileFromURLSpec(const bqACString& aSpec, bqIFile** aResult) {
  return FileFromURLSpec(aSpec, aResult);
}

bqresult CreateFileProtocolHandler(const bqIID& aIID, void** aResult) {
  // The local reference keeps the handler alive during the query. The caller gets a reference of
  // its own, and if the interface is not supported the handler goes away on return.
  RefPtr<bqFileProtocolHandler> handler = new bqFileProtocolHandler();
  return handler->QueryInterface(aIID, aResult);
}

// ---- The channel ----------------------------------------------------------------------------

bqFileChannel::bqFileChannel(bqIURI* aURI) : mFileURI(aURI) {}

// Answers for the interfaces that the base channel does not know. Each cast selects a different
// subobject of this channel, but AddRef and Release forward to the base, so they all share one
// reference count.
bqresult bqFileChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIFileChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIFileChannel*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIIdentChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIIdentChannel*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIUploadChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIUploadChannel*>(this);
    return BQ_OK;
  }
  if (aIID.Equals(bqIChildChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIChildChannel*>(this);
    return BQ_OK;
  }
  return bqBaseChannel::QueryInterface(aIID, aResult);
}

bqresult bqFileChannel::GetChannelId(uint64_t* aChannelId) {
  *aChannelId = mChannelId;
  return BQ_OK;
}

bqresult bqFileChannel::SetChannelId(uint64_t aChannelId) {
  mChannelId = aChannelId;
  return BQ_OK;
}

// Turns the channel from reading its file to writing it; a null stream turns it back. The change
// is refused while the channel is pending, because OpenContentStream has already chosen its path
// by then. The content type argument is ignored.
bqresult bqFileChannel::SetUploadStream(bqIInputStream* aStream, const bqACString&,
                                        int64_t aContentLength) {
  bool pending = false;
  if (BQ_SUCCEEDED(IsPending(&pending)) && pending) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mUploadStream = aStream;
  if (!aStream) {
    mUploadLength = -1;
    return BQ_OK;
  }
  mUploadLength = aContentLength;
  // A negative length means the caller does not know it, so the stream is asked: with -1 given and
  // 5000 bytes available, 5000 is stored.
  if (mUploadLength < 0) {
    uint64_t available = 0;
    BQ_TRY(aStream->Available(&available));
    // Beyond 2^53 - 1 the length cannot be told to script.
    mUploadLength = available <= 0x1FFFFFFFFFFFFFull ? int64_t(available) : -1;
  }
  return BQ_OK;
}

// Copying the pointer first adds a reference for the caller, so the channel keeps its own.
bqresult bqFileChannel::GetUploadStream(bqIInputStream** aStream) {
  *aStream = bqCOMPtr<bqIInputStream>(mUploadStream).forget();
  return BQ_OK;
}

void bqFileChannel::OnUploadProgress(bqresult, int64_t aProgress, int64_t) {
  mUploadProgress = aProgress;
}

// Decides the URI the channel works with. Every later step, from GetFile to the report to the
// parent, relies on the URI set here, so Init has to run before the channel is opened.
bqresult bqFileChannel::Init() {
  bqCOMPtr<bqILoadInfo> loadInfo;
  BQ_TRY(GetLoadInfo(getter_AddRefs(loadInfo)));
  if (!loadInfo) {
    return BQ_ERROR_UNEXPECTED;
  }
  mChannelId = NewChannelId();
  // A symbolic link opens its target; the link stays the original URI.
  auto resolveLink = [&](bqIURI** aTarget) -> bqresult {
    // Any failure in this lambda, including the one returned for an ordinary file, only means that
    // there is no target to use. The caller then falls back to the URI it was given, so a link
    // whose target cannot be read does not make Init fail.
    bqCOMPtr<bqIFileURL> fileURL;
    BQ_TRY(CallQueryInterface(mFileURI.get(), getter_AddRefs(fileURL)));
    bqCOMPtr<bqIFile> file;
    BQ_TRY(fileURL->GetFile(getter_AddRefs(file)));
    bool symlink = false;
    BQ_TRY(file->IsSymlink(&symlink));
    if (!symlink) {
      return BQ_ERROR_FAILURE;
    }
    bqAutoString targetPath;
    BQ_TRY(file->GetTarget(targetPath));
    bqCOMPtr<bqIFile> target;
    BQ_TRY(BQ_NewLocalFile(targetPath, getter_AddRefs(target)));
    bqCOMPtr<bqIURIMutator> mutator;
    bqresult rv = NewFileURIMutatorFor(target, getter_AddRefs(mutator));
    bqCOMPtr<bqIURI> targetURI;
    if (BQ_SUCCEEDED(rv)) {
      rv = mutator->Finalize(getter_AddRefs(targetURI));
    }
    BQ_TRY(rv);
    bqCOMPtr<bqIURL> linkURL;
    bqCOMPtr<bqIURL> targetURL;
    bqAutoCString query;
    if (BQ_SUCCEEDED(CallQueryInterface(mFileURI.get(), getter_AddRefs(linkURL))) &&
        BQ_SUCCEEDED(CallQueryInterface(targetURI.get(), getter_AddRefs(targetURL))) &&
        BQ_SUCCEEDED(mFileURI->GetQuery(query))) {
      bqCOMPtr<bqIURIMutator> withQuery;
      bqCOMPtr<bqIURI> rebuilt;
      if (BQ_SUCCEEDED(targetURI->Mutate(getter_AddRefs(withQuery))) &&
          BQ_SUCCEEDED(withQuery->SetQuery(query)) &&
          BQ_SUCCEEDED(withQuery->Finalize(getter_AddRefs(rebuilt))) && rebuilt) {
        targetURI = rebuilt;
      }
    }
    *aTarget = targetURI.forget();
    return BQ_OK;
  };
  bqCOMPtr<bqIURI> target;
  if (BQ_SUCCEEDED(resolveLink(getter_AddRefs(target))) && target) {
    SetURI(target);
    BQ_TRY(SetOriginalURI(mFileURI));
    // The load info has to name the file that is really read, while the original URI goes on
    // naming the link.
    BQ_TRY(loadInfo->SetResultPrincipalURI(target));
  } else {
    SetURI(mFileURI);
    BQ_TRY(SetOriginalURI(mFileURI));
  }
  return BQ_OK;
}

// Works from the current URI and not from mFileURI, so after Init a symbolic link yields its
// target's file.
bqresult bqFileChannel::GetFile(bqIFile** aFile) {
  *aFile = nullptr;
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(GetURI(getter_AddRefs(uri)));
  bqCOMPtr<bqIFileURL> fileURL;
  if (!uri || BQ_FAILED(CallQueryInterface(uri.get(), getter_AddRefs(fileURL)))) {
    return BQ_ERROR_UNEXPECTED;
  }
  return fileURL->GetFile(aFile);
}

// Builds the listing for the root as text in the http-index format, one "201:" line for each
// drive, and serves it from memory.
bqresult bqFileChannel::OpenDriveList(bqIInputStream** aStream) {
  // With no buffer the call returns the room needed, final null included: for drives C and D that
  // is 9, two strings of three characters with a null each, plus the closing null. The second call
  // then returns 8, without the closing null.
  DWORD length = GetLogicalDriveStringsW(0, nullptr);
  if (length == 0) {
    return BQ_ERROR_FAILURE;
  }
  std::vector<char16_t> buffer;
  // Bounded: the drive set can only grow a few times between the two calls.
  for (int attempt = 0;; ++attempt) {
    buffer.assign(length, u'\0');
    const DWORD written = GetLogicalDriveStringsW(length, buffer.data());
    if (written == 0 || attempt == 8) {
      return BQ_ERROR_FAILURE;
    }
    // A result larger than the buffer means that drives were added in between; it is the new size
    // needed, and the loop tries again with it.
    if (written <= length) {
      break;
    }
    length = written;
  }
  bqCString text("200: filename content-length last-modified file-type\n");
  // Steps from string to string until it meets an empty one. For C and D the strings start at 0
  // and 4, and the null at 8 ends the walk.
  for (size_t i = 0; i < buffer.size() && buffer[i] != u'\0';) {
    text.AppendChars("201: ");
    // Only the drive letter is taken from "C:\"; the rest of the line is fixed, with size 0 and
    // the epoch as date. The spaces in the date are escaped because spaces separate the fields.
    text.AppendChar(char(buffer[i] & 0xFF));
    text.AppendChars(":/ 0 Thu,%2001%20Jan%201970%2000:00:00%20GMT DIRECTORY\n");
    while (i < buffer.size() && buffer[i] != u'\0') ++i;
    ++i;  // past the terminator of this drive string
  }
  // Read before the text is moved into the stream, after which its length can no longer be relied
  // on.
  const int64_t textLength = text.Length();
  bqCOMPtr<bqIInputStream> stream;
  BQ_TRY(BQ_NewCStringInputStreamMoved(getter_AddRefs(stream), std::move(text)));
  BQ_TRY(SetContentLength(textLength));
  if (NoTypeSetYet(this)) {
    SetRawContentType(bqDependentCString("application/http-index-format"));
  }
  SetSynthProgressEvents(true);
  *aStream = stream.forget();
  return BQ_OK;
}

// Opens a directory as a listing and anything else as a file. The type is handed back in
// aContentType and not set on the channel here; it stays empty when the channel already has one,
// and the caller then leaves the channel's type alone.
bqresult bqFileChannel::MakeFileInputStream(bqIFile* aFile, bool aAsync, bqIInputStream** aStream,
                                            bqACString& aContentType) {
  bool directory = false;
  const bqresult rv = aFile->IsDirectory(&directory);
  if (BQ_FAILED(rv)) {
    // A missing file opens lazily when asynchronous; its length becomes 0.
    if (!(aAsync && rv == BQ_ERROR_FILE_NOT_FOUND)) {
      return rv;
    }
    directory = false;
  }
  if (directory) {
    BQ_TRY(bqDirectoryIndexStream::Create(aFile, aStream));
    if (NoTypeSetYet(this)) {
      aContentType.AssignLiteral("application/http-index-format");
    }
    return BQ_OK;
  }
  bqCOMPtr<bqIInputStream> stream;
  // An asynchronous open defers opening the file until the stream is used, which keeps that work
  // off the calling thread.
  BQ_TRY(BQ_OpenFileInputStream(getter_AddRefs(stream), aFile, -1, -1,
                                aAsync ? bqIFileInputStream::DEFER_OPEN : 0));
  if (NoTypeSetYet(this)) {
    // The type stays unknown for an extension the MIME service does not know.
    (void)GetFileHooks().typeFromFile(aFile, aContentType);
  }
  *aStream = stream.forget();
  return BQ_OK;
}

// Reads the size on the calling thread. It serves synchronous opens and is the fallback when the
// pool cannot be used. A missing file counts as empty only for asynchronous opens, the same
// allowance that MakeFileInputStream makes.
bqresult bqFileChannel::FixupContentLength(bool aAsync) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(GetFile(getter_AddRefs(file)));
  int64_t size = 0;
  const bqresult rv = file->GetFileSize(&size);
  if (BQ_SUCCEEDED(rv)) {
    return SetContentLength(size);
  }
  if (aAsync && rv == BQ_ERROR_FILE_NOT_FOUND) {
    return SetContentLength(0);
  }
  return rv;
}

// BQ_OK with a null promise means that the listener need not wait. Otherwise the promise settles
// once the size is known or reading it has failed.
bqresult bqFileChannel::ListenerBlockingPromise(RefPtr<GenericPromise>* aPromise) {
  if (!aPromise) return BQ_ERROR_INVALID_ARG;
  *aPromise = nullptr;
  int64_t length = -1;
  BQ_TRY(GetContentLength(&length));
  // A drive list has already set its text length and an upload 0, so neither asks the pool.
  if (length >= 0) return BQ_OK;
  RefPtr<bqStreamTransportService> pool = bqStreamTransportService::GetOrCreate();
  if (!pool) return FixupContentLength(true);
  // The pool only asks the file for its size; the length is stored on this channel's thread
  // before the listener is let go, so nothing else reads it while it changes.
  bqCOMPtr<bqIFile> file;
  BQ_TRY(GetFile(getter_AddRefs(file)));
  using SizePromise = HlvPromise<int64_t, bqresult, true>;
  RefPtr<SizePromise::Private> sized = new SizePromise::Private("ListenerBlockingPromise");
  RefPtr<TaskQueue> queue = TaskQueue::Create(RefPtr<bqIEventTarget>(pool.get()), "FileChannel");
  const bqresult dispatched = queue->Dispatch(NewRunnableFunction("ListenerBlockingPromise",
                                             [file, sized] {
                                               int64_t size = 0;
                                               bqresult rv = file->GetFileSize(&size);
                                               // Gives a missing file length 0, the same answer as
                                               // FixupContentLength(true), so that the pool and the
                                               // fallback agree.
                                               if (rv == BQ_ERROR_FILE_NOT_FOUND) {
                                                 size = 0;
                                                 rv = BQ_OK;
                                               }
                                               if (BQ_SUCCEEDED(rv)) {
                                                 sized->Resolve(size, "operator()");
                                               } else {
                                                 sized->Reject(rv, "operator()");
                                               }
                                             }),
                         bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(dispatched)) {
    // A pool that has shut down takes no task: the size is read here.
    return FixupContentLength(true);
  }
  RefPtr<GenericPromise::Private> blocking = new GenericPromise::Private("ListenerBlockingPromise");
  // Keeps the channel alive until the size has come back. A failure is passed on through the
  // second promise and leaves the length unset.
  RefPtr<bqFileChannel> self = this;
  sized->Then(
      BQ_GetCurrentThread(), "ListenerBlockingPromise",
      [self, blocking](int64_t aSize) {
        (void)self->SetContentLength(aSize);
        blocking->Resolve(true, "operator()");
      },
      [blocking](bqresult aStatus) { blocking->Reject(aStatus, "operator()"); });
  *aPromise = blocking;
  return BQ_OK;
}

// Chooses by order: the drive list for the bare root, then the upload if a stream is set, then
// reading. Both results stay null on failure.
bqresult bqFileChannel::OpenContentStream(bool aAsync, bqIInputStream** aStream,
                                          bqIChannel** aChannel) {
  *aStream = nullptr;
  *aChannel = nullptr;
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(GetURI(getter_AddRefs(uri)));
  bqAutoCString filePath;
  if (uri && BQ_SUCCEEDED(uri->GetFilePath(filePath)) && filePath.EqualsLiteral("/")) {
    return OpenDriveList(aStream);
  }
  bqCOMPtr<bqIFile> file;
  BQ_TRY(GetFile(getter_AddRefs(file)));
  if (mUploadStream) {
    bqCOMPtr<bqIOutputStream> out;
    // Write only, create, truncate; opened at once.
    BQ_TRY(BQ_OpenFileOutputStream(getter_AddRefs(out), file, 0x2A, 0600, 0));
    // The channel passes itself as the sink, so the figures of the copy end up in mUploadProgress.
    RefPtr<bqFileUploadContentStream> upload = new bqFileUploadContentStream(
        aAsync, out, mUploadStream, mUploadLength, static_cast<FileUploadProgressSink*>(this));
    if (!upload->IsInitialized()) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    // The upload stream never hands any bytes to its reader, so the length is known to be 0.
    BQ_TRY(SetContentLength(0));
    if (NoTypeSetYet(this)) {
      SetRawContentType(bqDependentCString("application/octet-stream"));
    }
    ReportOpenToParent();
    *aStream = static_cast<bqIInputStream*>(upload.forget());
    return BQ_OK;
  }
  bqCOMPtr<bqIInputStream> stream;
  bqAutoCString contentType;
  BQ_TRY(MakeFileInputStream(file, aAsync, getter_AddRefs(stream), contentType));
  SetSynthProgressEvents(true);
  int64_t length = -1;
  BQ_TRY(GetContentLength(&length));
  if (length < 0 && !aAsync) {
    // Asynchronous opens read the size on the pool while the listener waits.
    BQ_TRY(FixupContentLength(aAsync));
  }
  // Empty when the channel already had a type or when the hook supplied none.
  if (!contentType.IsEmpty()) {
    SetRawContentType(contentType);
  }
  // Comes after the type is set, because the report carries the content type.
  ReportOpenToParent();
  *aStream = stream.forget();
  return BQ_OK;
}

// Does nothing outside a content process. Without a load info there is nothing to judge or
// describe the load by, so no report is made.
void bqFileChannel::ReportOpenToParent() {
  if (!InContentProcess()) {
    return;
  }
  bqCOMPtr<bqILoadInfo> loadInfo;
  if (BQ_FAILED(GetLoadInfo(getter_AddRefs(loadInfo))) || !loadInfo) {
    return;
  }
  bqILoadInfo::Principal* triggering = loadInfo->TriggeringPrincipal();
  // Loads triggered by the system principal are left out unless they are documents: an image
  // loaded that way is not reported, a document is. A load with no triggering principal is
  // reported.
  if (triggering && triggering->IsSystemPrincipal() &&
      loadInfo->InternalContentPolicyType() != kTypeDocument) {
    return;
  }
  FileChannelInfo info;
  // These five values are what the receiving side builds its own load info from.
  info.mLoadInfo.mSecurityFlags = loadInfo->SecurityFlags();
  info.mLoadInfo.mContentPolicyType = loadInfo->InternalContentPolicyType();
  info.mLoadInfo.mSandboxFlags = loadInfo->SandboxFlags();
  info.mLoadInfo.mInnerWindowID = loadInfo->InnerWindowID();
  info.mLoadInfo.mPrivateBrowsingId = loadInfo->PrivateBrowsingId();
  (void)GetURI(getter_AddRefs(info.mURI));                  // cannot fail
  (void)GetOriginalURI(getter_AddRefs(info.mOriginalURI));  // cannot fail
  (void)GetContentType(info.mContentType);                  // cannot fail
  info.mChannelId = mChannelId;
  (void)GetLoadFlags(&info.mLoadFlags);  // cannot fail
  GetFileHooks().notifyFileChannelOpened(info);
}

bqresult NotifyFileChannelOpenedInParent(const FileChannelInfo& aInfo) {
  bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
  // Checked first, so without an observer service even a report lacking a URI returns BQ_OK.
  if (!observers) {
    return BQ_OK;
  }
  if (!aInfo.mURI) {
    return BQ_ERROR_INVALID_ARG;  // a report from another process is checked before use
  }
  bqCOMPtr<bqILoadInfo> loadInfo;
  BQ_TRY(GetNetworkHooks().newLoadInfo(aInfo.mLoadInfo, getter_AddRefs(loadInfo)));
  // Made directly and not through NewChannel. Init would assign a fresh channel ID and look at the
  // file for a link, whereas the reported URI is already the resolved one and the ID has to match
  // the content process's channel.
  RefPtr<bqFileChannel> channel = new bqFileChannel(aInfo.mURI);
  channel->SetReportedURI(aInfo.mURI);
  if (aInfo.mOriginalURI) {
    BQ_TRY(channel->SetOriginalURI(aInfo.mOriginalURI));
  }
  BQ_TRY(channel->SetLoadFlags(aInfo.mLoadFlags));
  BQ_TRY(channel->SetLoadInfo(loadInfo));
  BQ_TRY(channel->SetContentType(aInfo.mContentType));
  BQ_TRY(channel->SetChannelId(aInfo.mChannelId));
  // Observers cannot refuse what already happened in the content process.
  (void)observers->NotifyObservers(static_cast<bqIIdentChannel*>(channel.get()),
                                   "file-channel-opened", nullptr);
  return BQ_OK;
}

}  // namespace halvane::net
