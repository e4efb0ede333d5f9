/*
 * Serves entries of zip archives as a channel, either as a stream from Open or through a listener
 * after AsyncOpen. Both resolve the URI to a local archive file and an entry with LookupFile, then
 * wrap the entry in an input thunk. AsyncOpen can open the archive on a worker, return to the main
 * thread to start a pump, and pass the pump's callbacks on to the listener under the channel's own
 * identity. Cancel and Suspend calls that come before the pump exists are recorded and replayed
 * onto it.
 */
#include "vazazar/protocol/jar/bqJARChannel.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/LocalNetworkAccess.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/URLHelpers.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/ZeroByteLoadTelemetry.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/zip/bqJAR.h"

namespace halvane::net {
namespace {

halvane::LazyLogModuleHandle sJarLog("bqJarProtocol");
#define JARLOG(...) HLV_LOG(sJarLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Stands in as the content type until the channel is opened, and afterwards when the entry's name
// gives no guess.
constexpr char kUnknownType[] = "application/x-unknown-content-type";
constexpr char kIndexType[] = "application/http-index-format";
constexpr uint8_t kTypeScript = 2;
constexpr uint8_t kTypeStylesheet = 4;

void ReportMissing(bqILoadInfo* aLoadInfo, bqIURI* aOriginalURI) {
  ReportMissingInternalResource(aLoadInfo ? aLoadInfo->InternalContentPolicyType() : 0,
                                aOriginalURI);
}

// Asks a requestor for the progress sink; null when it has none.
bqCOMPtr<bqIProgressEventSink> ProgressSinkOf(bqIInterfaceRequestor* aRequestor) {
  bqCOMPtr<bqIProgressEventSink> sink;
  if (aRequestor &&
      BQ_FAILED(aRequestor->GetInterface(bqIProgressEventSink::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(sink))))) {
    // A failed GetInterface may have left something in the out pointer, so it is cleared and
    // callers need only a null test.
    sink = nullptr;
  }
  return sink;
}

}  // namespace

// ---- The input thunk ------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqJARInputThunk, bqIInputStream)

bqJARInputThunk::~bqJARInputThunk() { (void)Close(); }  // nobody is left to hear the result

// Has to succeed before the thunk is of use: until mJarStream is set, Read, Available and
// StreamStatus answer BQ_BASE_STREAM_CLOSED. A failure while asking for the size fails the whole
// opening, although the entry's stream already exists.
bqresult bqJARInputThunk::Init() {
  if (!mJarReader) {
    return BQ_ERROR_INVALID_ARG;
  }
  BQ_TRY(mJarReader->GetInputStream(mJarEntry, getter_AddRefs(mJarStream)));
  uint64_t available = 0;
  BQ_TRY(mJarStream->Available(&available));
  // The length is signed and -1 means unknown, so a size of INT64_MAX or more becomes -1 and does
  // not turn negative in the cast.
  mContentLength = available < uint64_t(INT64_MAX) ? int64_t(available) : -1;
  return BQ_OK;
}

// May be called more than once, as the destructor calls it again after an explicit Close. The
// reader is dropped the first time, while mJarStream stays set, so later calls reach the stream
// itself.
bqresult bqJARInputThunk::Close() {
  bqresult rv = BQ_OK;
  if (mJarStream) {
    rv = mJarStream->Close();
  }
  // A reader that came with a cache is left open, because the cache can hand the same reader to
  // other loads; one opened just for this thunk is closed here.
  if (!mUsingJarCache && mJarReader) {
    (void)mJarReader->Close();  // the stream's result is the one reported
  }
  mJarReader = nullptr;
  return rv;
}

bqresult bqJARInputThunk::Available(uint64_t* aAvailable) {
  return mJarStream ? mJarStream->Available(aAvailable) : BQ_BASE_STREAM_CLOSED;
}
bqresult bqJARInputThunk::StreamStatus() {
  return mJarStream ? mJarStream->StreamStatus() : BQ_BASE_STREAM_CLOSED;
}
bqresult bqJARInputThunk::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  return mJarStream ? mJarStream->Read(aBuf, aCount, aReadCount) : BQ_BASE_STREAM_CLOSED;
}
// Direct access to a buffer is not offered; consumers have to copy the data out with Read.
bqresult bqJARInputThunk::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}
bqresult bqJARInputThunk::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  // False tells consumers that Read may block, so they should not expect a "would block" answer
  // from it.
  return BQ_OK;
}

// ---- The channel ----------------------------------------------------------------------------

bqJARChannel::bqJARChannel() { JARLOG("bqJARChannel::bqJARChannel [this=%p]\n", this); }

bqJARChannel::~bqJARChannel() {
  JARLOG("bqJARChannel::~bqJARChannel [this=%p]\n", this);
  // On the main thread the members can simply be released by their own destructors. The hand-over
  // below is for a last reference that goes away on another thread.
  if (BQ_IsMainThread()) {
    return;
  }
  // These were made for the main thread and must die there; a refused dispatch (no main
  // thread left) releases them here.
  (void)ReleaseOnMainThread("bqJARChannel::mLoadInfo", RefPtr<bqILoadInfo>(mLoadInfo.forget()));
  (void)ReleaseOnMainThread("bqJARChannel::mCallbacks",
                            RefPtr<bqIInterfaceRequestor>(mCallbacks.forget()));
  (void)ReleaseOnMainThread("bqJARChannel::mProgressSink",
                            RefPtr<bqIProgressEventSink>(mProgressSink.forget()));
  (void)ReleaseOnMainThread("bqJARChannel::mLoadGroup", RefPtr<bqILoadGroup>(mLoadGroup.forget()));
  (void)ReleaseOnMainThread("bqJARChannel::mListener",
                            RefPtr<bqIStreamListener>(mListener.forget()));
}

uint32_t bqJARChannel::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // Holding the count at one while the destructor runs keeps a nested AddRef and Release pair
    // from reaching zero and deleting the object a second time.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

// The object has several interface bases at different addresses, so each branch casts to the
// matching one before the pointer loses its type in void*. bqISupports always goes through
// bqIJARChannel, which gives the object a single identity pointer.
bqresult bqJARChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIRequest::kIID) ||
      aIID.Equals(bqIChannel::kIID) || aIID.Equals(bqIJARChannel::kIID)) {
    found = static_cast<bqIJARChannel*>(this);
  } else if (aIID.Equals(bqIStreamListener::kIID) || aIID.Equals(bqIRequestObserver::kIID) ||
             aIID.Equals(bqIThreadRetargetableStreamListener::kIID)) {
    found = static_cast<bqIThreadRetargetableStreamListener*>(this);
  } else if (aIID.Equals(bqIThreadRetargetableRequest::kIID)) {
    found = static_cast<bqIThreadRetargetableRequest*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

// Has to succeed before the channel is opened: it supplies mWorker, mJarURI and mSpec, which the
// opening methods use without testing them. A URI that is not a jar URI fails in the interface
// query.
bqresult bqJARChannel::Init(bqIURI* aURI) {
  JARLOG("bqJARChannel::Init [this=%p]\n", this);
  BQ_TRY(halvane::GetStreamServices().getStreamTransportService(getter_AddRefs(mWorker)));
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  BQ_TRY(CallQueryInterface(aURI, getter_AddRefs(mJarURI)));
  // Until SetOriginalURI is called, the original URI is the jar URI itself.
  mOriginalURI = mJarURI;
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(mJarURI->GetJARFile(getter_AddRefs(inner)));
  bool script = false;
  if (inner && BQ_SUCCEEDED(inner->SchemeIs("javascript", &script)) && script) {
    return BQ_ERROR_INVALID_ARG;  // a jar URI must not wrap script
  }
  return mJarURI->GetSpec(mSpec);
}

// ---- Opening --------------------------------------------------------------------------------

bqresult bqJARChannel::LookupFile() {
  JARLOG("bqJARChannel::LookupFile [this=%p %s]\n", this, mSpec.get());
  // An earlier result is reused. Open and AsyncOpen clear mJarFile first, so that an override set
  // after a GetZipEntry call still takes effect.
  if (mJarFile) {
    return BQ_OK;
  }
  mJarBaseURI = nullptr;
  BQ_TRY(mJarURI->GetJARFile(getter_AddRefs(mJarBaseURI)));
  BQ_TRY(mJarURI->GetJAREntry(mJarEntry));
  // The entry is unescaped before use; an escaped NUL would cut the name short in the reader.
  const int32_t length = UnescapeInPlace(mJarEntry.BeginWriting());
  // The text was unescaped in its own buffer, so the string's length has to follow the returned
  // one; otherwise the tail of the escaped form would remain in the name.
  mJarEntry.Truncate(uint32_t(length));
  if (mJarEntry.IndexOfChar('\0') != bqCString::kNotFound) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // The override replaces only the archive file. The entry was already taken from the URI above,
  // and the URI's own file is not looked up at all.
  if (mJarFileOverride) {
    mJarFile = mJarFileOverride;
    JARLOG("bqJARChannel::LookupFile [this=%p] Overriding mJarFile\n", this);
    return BQ_OK;
  }
  bqCOMPtr<bqIFileURL> fileURL;
  if (BQ_SUCCEEDED(CallQueryInterface(mJarBaseURI.get(), getter_AddRefs(fileURL))) && fileURL) {
    (void)fileURL->GetFile(getter_AddRefs(mJarFile));  // no file leaves mJarFile null
  }
  bqresult rv = BQ_OK;
  bqCOMPtr<bqIJARURI> middle;
  if (!mJarFile && BQ_SUCCEEDED(CallQueryInterface(mJarBaseURI.get(), getter_AddRefs(middle))) &&
      middle) {
    // One archive stored as an entry of a local archive; deeper nesting is not served.
    bqCOMPtr<bqIURI> innerMost;
    rv = middle->GetJARFile(getter_AddRefs(innerMost));
    bqCOMPtr<bqIFileURL> innerFileURL;
    if (BQ_SUCCEEDED(rv) &&
        BQ_SUCCEEDED(CallQueryInterface(innerMost.get(), getter_AddRefs(innerFileURL))) &&
        innerFileURL) {
      (void)innerFileURL->GetFile(getter_AddRefs(mJarFile));  // no file leaves mJarFile null
      rv = middle->GetJAREntry(mInnerJarEntry);
    }
  }
  // Success does not promise a file: a base that is neither a local file nor a nested jar ends
  // here with BQ_OK and a null mJarFile. Callers therefore test both.
  return rv;
}

// Works on mJarEntry, so LookupFile has to run first. An empty entry or one ending in a slash is a
// directory and gets the index type. For "chrome/x.ftl" the extension "ftl" goes to the handler's
// table, and false means that there is no guess.
bool bqJARChannel::GetContentTypeGuess(bqACString& aType) {
  if (mJarEntry.IsEmpty() || mJarEntry.Data()[mJarEntry.Length() - 1] == '/') {
    aType.AssignLiteral(kIndexType);
    return true;
  }
  const uint32_t dot = mJarEntry.LastIndexOfChar('.');
  if (dot == bqCString::kNotFound) {
    return false;
  }
  bqAutoCString extension;
  extension.AssignChars(mJarEntry.Data() + dot + 1, mJarEntry.Length() - dot - 1);
  return bqJARProtocolHandler::MimeType(extension, aType);
}

// Picks the reader in order of preference: the one EnsureCached stored, then one from the cache,
// then an archive opened just for this load. On success it also sets mContentLength, which Open's
// telemetry test reads afterwards.
bqresult bqJARChannel::CreateJarInput(bqIZipReaderCache* aJarCache, bqJARInputThunk** aResult) {
  JARLOG("bqJARChannel::CreateJarInput [this=%p]\n", this);
  bqCOMPtr<bqIFile> file;
  if (mJarFile) {
    // The reader gets a file object of its own, so it shares no state with mJarFile.
    BQ_TRY(mJarFile->Clone(getter_AddRefs(file)));
  }
  bqCOMPtr<bqIZipReader> reader;
  if (mPreCachedJarReader) {
    reader = mPreCachedJarReader;
  } else if (aJarCache) {
    if (!mInnerJarEntry.IsEmpty()) {
      BQ_TRY(aJarCache->GetInnerZip(file, mInnerJarEntry, getter_AddRefs(reader)));
    } else {
      BQ_TRY(aJarCache->GetZip(file, getter_AddRefs(reader)));
    }
  } else {
    RefPtr<bqJAR> outer = new bqJAR();
    BQ_TRY(outer->Open(file));
    reader = outer;
    if (!mInnerJarEntry.IsEmpty()) {
      RefPtr<bqJAR> inner = new bqJAR();
      BQ_TRY(inner->OpenInner(outer, mInnerJarEntry));
      reader = inner;
    }
  }
  RefPtr<bqJARInputThunk> input = new bqJARInputThunk(reader, mJarEntry, aJarCache != nullptr);
  const bqresult rv = input->Init();
  if (BQ_FAILED(rv)) {
    // A missing entry is reported here as well as returned, because Open has no later step that
    // would report it.
    if (rv == BQ_ERROR_FILE_NOT_FOUND) {
      ReportMissing(mLoadInfo, mOriginalURI);
    }
    return rv;
  }
  mContentLength = input->GetContentLength();
  *aResult = input.forget();
  return BQ_OK;
}

// The worker's counterpart of CreateJarInput. It works only from its arguments and touches no
// channel member, which lets it run while the main thread goes on using the channel. It needs a
// cache, and it leaves reporting a missing entry to OnOpenLocalFileComplete.
bqresult bqJARChannel::CreateLocalJarInput(bqIZipReaderCache* aJarCache, bqIFile* aFile,
                                           const bqACString& aInnerJarEntry,
                                           const bqACString& aJarEntry, bqJARInputThunk** aResult) {
  JARLOG("bqJARChannel::CreateLocalJarInput [aJarCache=%p, %s, %s]\n", aJarCache,
         bqCString(aInnerJarEntry).get(), bqCString(aJarEntry).get());
  bqCOMPtr<bqIZipReader> reader;
  if (!aInnerJarEntry.IsEmpty()) {
    BQ_TRY(aJarCache->GetInnerZip(aFile, aInnerJarEntry, getter_AddRefs(reader)));
  } else {
    BQ_TRY(aJarCache->GetZip(aFile, getter_AddRefs(reader)));
  }
  RefPtr<bqJARInputThunk> input = new bqJARInputThunk(reader, aJarEntry, true);
  BQ_TRY(input->Init());
  *aResult = input.forget();
  return BQ_OK;
}

bqresult bqJARChannel::OpenLocalFile() {
  JARLOG("bqJARChannel::OpenLocalFile [this=%p]\n", this);
  bqCOMPtr<bqIZipReaderCache> jarCache = bqJARProtocolHandler::JarCache();
  if (!jarCache) {
    // Returned before the channel joins its group or sets mOpened, so there is nothing to undo at
    // this point.
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  if (mLoadGroup) {
    (void)mLoadGroup->AddRequest(this, nullptr);  // a refusing group does not stop the load
  }
  // Set before the type is guessed and before any notification, because GetContentType gives the
  // stored type only on an opened channel.
  mOpened = true;
  if (!GetContentTypeGuess(mContentType)) {
    mContentType.AssignLiteral(kUnknownType);
  }
  // A precached reader is a member that CreateLocalJarInput does not see, so such a load is opened
  // on the calling thread, as is one with off-thread opening disabled.
  if (mPreCachedJarReader || !mEnableOMT) {
    RefPtr<bqJARInputThunk> input;
    const bqresult rv = CreateJarInput(jarCache, getter_AddRefs(input));
    if (BQ_FAILED(rv)) {
      // True marks a failure that AsyncOpen can still return to its caller. The listener is then
      // not called, so it does not hear of the same failure twice.
      return OnOpenLocalFileComplete(rv, true);
    }
    return ContinueOpenLocalFile(input, true);
  }

  // Copying the file or handing the opener over can fail after the channel joined its group;
  // it leaves the group and its opened state the way every other opening failure does.
  bqCOMPtr<bqIFile> clonedFile;
  bqresult rv = mJarFile->Clone(getter_AddRefs(clonedFile));
  if (BQ_FAILED(rv)) {
    return OnOpenLocalFileComplete(rv, true);
  }
  RefPtr<bqJARChannel> self = this;
  // The task gets copies of both names, so the worker does not read the channel's strings.
  bqCString jarEntry(mJarEntry);
  bqCString innerJarEntry(mInnerJarEntry);
  rv = mWorker->Dispatch(
      NewRunnableFunction(
          "bqJARChannel::OpenLocalFile",
          [self, jarCache, clonedFile, jarEntry, innerJarEntry]() mutable {
            RefPtr<bqJARInputThunk> input;
            const bqresult rv = CreateLocalJarInput(jarCache, clonedFile, innerJarEntry, jarEntry,
                                                    getter_AddRefs(input));
            // The posted task drops the channel when it has run, so that the channel's last
            // reference never goes on this thread with the task.
            RefPtr<bqJARChannel> channel = std::move(self);
            if (BQ_FAILED(rv)) {
              (void)DispatchToMainThread(NewRunnableFunction(
                  "bqJARChannel::OnOpenLocalFileComplete",
                  [channel = std::move(channel), rv]() mutable {
                    (void)channel->OnOpenLocalFileComplete(rv, false);  // reported to the listener
                    channel = nullptr;
                  }));
              return;
            }
            (void)DispatchToMainThread(NewRunnableFunction(
                "bqJARChannel::ContinueOpenLocalFile",
                [channel = std::move(channel), input = std::move(input)]() mutable {
                  (void)channel->ContinueOpenLocalFile(input, false);  // reported to the listener
                  channel = nullptr;
                  input = nullptr;
                }));
          }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    return OnOpenLocalFileComplete(rv, true);
  }
  return BQ_OK;
}

// Drops what the load borrowed, which also breaks reference cycles through the listener and
// callbacks. It only assigns, so AsyncOpen may repeat it after OnOpenLocalFileComplete. It leaves
// mOpened to the caller.
void bqJARChannel::ResetAfterFailedOpen() {
  mIsPending = false;
  mListener = nullptr;
  mCallbacks = nullptr;
  mProgressSink = nullptr;
}

// The common end of opening, for both threads' paths. Success changes nothing, so
// ContinueOpenLocalFile can pass any result through. On failure the order matters: the listener is
// notified first, then the group is left, and the state is reset last.
bqresult bqJARChannel::OnOpenLocalFileComplete(bqresult aResult, bool aIsSyncCall) {
  JARLOG("bqJARChannel::OnOpenLocalFileComplete [this=%p %08x]\n", this, unsigned(aResult));
  if (BQ_SUCCEEDED(aResult)) {
    return BQ_OK;
  }
  if (aResult == BQ_ERROR_FILE_NOT_FOUND) {
    ReportMissing(mLoadInfo, mOriginalURI);
  }
  // AsyncOpen has already returned BQ_OK by now, so the listener is the only one left to tell.
  // This must happen before the reset clears mListener.
  if (!aIsSyncCall) {
    NotifyError(aResult);
  }
  if (mLoadGroup) {
    (void)mLoadGroup->RemoveRequest(this, nullptr, aResult);  // leaving cannot be refused
  }
  // Cleared only after NotifyError, so a listener that asks for the content type while being
  // notified still gets the guessed one.
  mOpened = false;
  ResetAfterFailedOpen();
  return aResult;
}

// Gives the listener the full start and stop pair for a load that never got a pump. The status is
// stored first, so that GetStatus already shows the failure inside OnStartRequest. The null
// request leaves mRequest empty, so retargeting is refused.
void bqJARChannel::NotifyError(bqresult aError) {
  mStatus.store(aError);
  (void)OnStartRequest(nullptr);  // the stop follows whatever the listener answered
  (void)OnStopRequest(nullptr, aError);
}

bqresult bqJARChannel::ContinueOpenLocalFile(bqJARInputThunk* aInput, bool aIsSyncCall) {
  JARLOG("bqJARChannel::ContinueOpenLocalFile [this=%p %p]\n", this, aInput);
  // The worker path has not set the length on the channel, since CreateLocalJarInput cannot reach
  // it.
  mContentLength = aInput->GetContentLength();
  bqresult rv = BQ_CreateInputStreamPump(getter_AddRefs(mPump), aInput);
  if (BQ_SUCCEEDED(rv)) {
    rv = mPump->AsyncRead(static_cast<bqIThreadRetargetableStreamListener*>(this));
  }
  if (BQ_SUCCEEDED(rv)) {
    // Suspend calls made before the pump existed were only counted. With a count of 2 the pump is
    // suspended twice here, so that two Resume calls are needed to start delivery.
    const uint32_t suspends = mSuspendCount.load();
    for (uint32_t i = 0; i < suspends && BQ_SUCCEEDED(rv); ++i) {
      rv = mPump->Suspend();
    }
    // A Cancel during opening left its status in mStatus. It is applied now and the flag is
    // cleared, so that it is not replayed again.
    if (BQ_SUCCEEDED(rv) && mPendingCancel) {
      rv = mPump->Cancel(mStatus.load());
      mPendingCancel = false;
    }
  }
  return OnOpenLocalFileComplete(rv, aIsSyncCall);
}

bqresult bqJARChannel::AsyncOpen(bqIStreamListener* aListener) {
  JARLOG("bqJARChannel::AsyncOpen [this=%p]\n", this);
  bqCOMPtr<bqIStreamListener> listener = aListener;
  bqresult rv = GetRequestHooks().checkChannelSecurity(this, listener);
  if (BQ_FAILED(rv)) {
    ResetAfterFailedOpen();
    return rv;
  }
  JARLOG("bqJARChannel::AsyncOpen [this=%p]\n", this);
  if (!listener) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Both refusals come before the load's members are touched, so a second AsyncOpen on a running
  // load leaves its listener and callbacks in place.
  if (mOpened || mIsPending) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mJarFile = nullptr;
  mProgressSink = ProgressSinkOf(mCallbacks);
  // The channel's own callbacks take precedence; the load group's are asked only when those offer
  // no sink.
  if (!mProgressSink && mLoadGroup) {
    bqCOMPtr<bqIInterfaceRequestor> groupCallbacks;
    if (BQ_SUCCEEDED(mLoadGroup->GetNotificationCallbacks(getter_AddRefs(groupCallbacks)))) {
      mProgressSink = ProgressSinkOf(groupCallbacks);
    }
  }
  // The listener and the pending flag are set before opening starts: the pump calls back into
  // mListener, and Cancel records a pending cancel only while mIsPending is true.
  mListener = listener;
  mIsPending = true;
  rv = LookupFile();
  if (BQ_FAILED(rv) || !mJarFile) {
    const bool hadFile = mJarFile != nullptr;
    ResetAfterFailedOpen();
    // Without a file the answer is BQ_ERROR_UNSAFE_CONTENT_TYPE, whatever LookupFile returned. An
    // entry with an escaped NUL, for example, fails there with BQ_ERROR_MALFORMED_URI before
    // mJarFile is set.
    return hadFile ? rv : BQ_ERROR_UNSAFE_CONTENT_TYPE;
  }
  rv = OpenLocalFile();
  if (BQ_FAILED(rv)) {
    ResetAfterFailedOpen();
    return rv;
  }
  return BQ_OK;
}

// Opens on the calling thread and gives the stream to the caller. It uses neither the listener nor
// the pump, and does not join the load group. Most exits go through the result lambda, so that a
// failed or empty load is recorded once.
bqresult bqJARChannel::Open(bqIInputStream** aStream) {
  JARLOG("bqJARChannel::Open [this=%p]\n", this);
  BQ_TRY(GetRequestHooks().checkChannelSecurity(this, nullptr));
  JARLOG("bqJARChannel::Open [this=%p]\n", this);
  // Kept apart from the returned code: a refusal such as BQ_ERROR_IN_PROGRESS leaves it at BQ_OK,
  // and an event is then recorded only if mContentLength is zero or negative.
  bqresult status = BQ_OK;  // the status the telemetry reports
  auto result = [&](bqresult aReturned) {
    if (BQ_FAILED(status) || mContentLength <= 0) {
      RecordZeroLengthEvent(true, mSpec, status, GetCanceled(), mCanceledReason, mLoadInfo);
    }
    return aReturned;
  };
  if (mOpened || mIsPending) {
    return result(BQ_ERROR_IN_PROGRESS);
  }
  mJarFile = nullptr;
  status = LookupFile();
  if (BQ_FAILED(status)) {
    return result(status);
  }
  if (!mJarFile) {
    return result(BQ_ERROR_NOT_IMPLEMENTED);
  }
  bqCOMPtr<bqIZipReaderCache> jarCache = bqJARProtocolHandler::JarCache();
  if (!jarCache) {
    status = BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
    return result(status);
  }
  RefPtr<bqJARInputThunk> input;
  status = CreateJarInput(jarCache, getter_AddRefs(input));
  if (BQ_FAILED(status)) {
    return result(status);
  }
  *aStream = input.forget();
  mOpened = true;
  if (!GetContentTypeGuess(mContentType)) {
    mContentType.AssignLiteral(kUnknownType);
  }
  return result(BQ_OK);
}

// Asks whether the archive is already in the cache without opening it, and must be called before
// the channel is opened. An archive URI that is not a file URL, such as a nested one, fails in the
// query below.
bqresult bqJARChannel::EnsureCached(bool* aCached) {
  *aCached = false;
  if (mOpened) {
    return BQ_ERROR_ALREADY_OPENED;
  }
  if (mPreCachedJarReader) {
    *aCached = true;
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> inner;
  BQ_TRY(mJarURI->GetJARFile(getter_AddRefs(inner)));
  bqCOMPtr<bqIFileURL> fileURL;
  BQ_TRY(CallQueryInterface(inner.get(), getter_AddRefs(fileURL)));
  bqCOMPtr<bqIFile> file;
  BQ_TRY(fileURL->GetFile(getter_AddRefs(file)));
  bqCOMPtr<bqIZipReaderCache> jarCache = bqJARProtocolHandler::JarCache();
  if (!jarCache) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  // A hit is kept in the member, so that the later open uses this very reader even if the cache
  // has dropped it in the meantime.
  const bqresult rv = jarCache->GetZipIfCached(file, getter_AddRefs(mPreCachedJarReader));
  // A miss is an answer, not a failure: the caller gets BQ_OK with *aCached false.
  if (rv == BQ_ERROR_CACHE_KEY_NOT_FOUND) {
    return BQ_OK;
  }
  BQ_TRY(rv);
  *aCached = true;
  return BQ_OK;
}

bqresult bqJARChannel::GetZipEntry(bqIZipEntry** aEntry) {
  BQ_TRY(LookupFile());
  if (!mJarFile) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqIZipReaderCache> jarCache = bqJARProtocolHandler::JarCache();
  if (!jarCache) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  bqCOMPtr<bqIZipReader> reader;
  BQ_TRY(jarCache->GetZip(mJarFile, getter_AddRefs(reader)));
  return reader->GetEntry(mJarEntry, aEntry);
}

// ---- The listener side ----------------------------------------------------------------------

bqresult bqJARChannel::OnStartRequest(bqIRequest* aRequest) {
  JARLOG("bqJARChannel::OnStartRequest [this=%p %s]\n", this, mSpec.get());
  // Stored before the listener is called, because a listener may ask for retargeting from within
  // its OnStartRequest, and RetargetDeliveryTo needs mRequest.
  mRequest = aRequest;
  bqresult rv = mListener->OnStartRequest(static_cast<bqIJARChannel*>(this));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqAutoCString type;
  (void)GetContentType(type);  // never fails
  // Without a load info the load counts as TYPE_OTHER, so the script and stylesheet checks do not
  // apply.
  const uint8_t policyType =
      mLoadInfo ? mLoadInfo->InternalContentPolicyType() : bqILoadInfo::TYPE_OTHER;
  // A directory listing is accepted only for documents and fetches. Like the checks below, this
  // comes after the listener's own start, so a mismatch is reported as this method's failure.
  if (type.EqualsLiteral(kIndexType)) {
    if (policyType != bqILoadInfo::TYPE_DOCUMENT && policyType != kTypeFetch) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
  } else if (policyType == kTypeScript) {
    if (!GetArchiveProtocolHooks().isJavascriptMIMEType(type)) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
  } else if (policyType == kTypeStylesheet) {
    if (!type.EqualsLiteral("text/css")) {
      return BQ_ERROR_CORRUPTED_CONTENT;
    }
  }
  return rv;
}

bqresult bqJARChannel::OnStopRequest(bqIRequest*, bqresult aStatus) {
  JARLOG("bqJARChannel::OnStopRequest [this=%p %s status=%x]\n", this, mSpec.get(),
         unsigned(aStatus));
  // The first failure wins: a status set by Cancel or NotifyError is not replaced by the one that
  // the pump reports.
  if (BQ_SUCCEEDED(mStatus.load())) {
    mStatus.store(aStatus);
  }
  // Clearing mListener below makes this block run once per load, so neither the event nor the
  // listener's stop is repeated.
  if (mListener) {
    // An empty entry ends with success but without any OnDataAvailable call, so the flag is what
    // marks it as a load that delivered nothing.
    if (BQ_FAILED(aStatus) || !mOnDataCalled) {
      RecordZeroLengthEvent(false, mSpec, aStatus, GetCanceled(), mCanceledReason, mLoadInfo);
    }
    (void)mListener->OnStopRequest(static_cast<bqIJARChannel*>(this), aStatus);  // the end
    mListener = nullptr;
  }
  if (mLoadGroup) {
    (void)mLoadGroup->RemoveRequest(this, nullptr, aStatus);  // leaving cannot be refused
  }
  // With the pump and request gone, GetStatus falls back to mStatus, and the retargeting methods
  // answer BQ_NOINTERFACE.
  mRequest = nullptr;
  mPump = nullptr;
  mIsPending = false;
  mCallbacks = nullptr;
  mProgressSink = nullptr;
  return BQ_OK;
}

bqresult bqJARChannel::OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t aOffset,
                                       uint32_t aCount) {
  JARLOG("bqJARChannel::OnDataAvailable [this=%p %s]\n", this, mSpec.get());
  if (GetCanceled()) {
    return mStatus.load();
  }
  // Set only past the cancel test, so data that arrives after a cancel does not count as
  // delivered.
  mOnDataCalled = true;
  const bqresult rv =
      mListener->OnDataAvailable(static_cast<bqIJARChannel*>(this), aStream, aOffset, aCount);
  if (BQ_SUCCEEDED(rv) && mProgressSink) {
    // Progress is the end of this chunk: offset 4096 with 1024 bytes reports 5120. The total may
    // be -1 when the length is unknown.
    const uint64_t progress = aOffset + aCount;
    if (BQ_IsMainThread()) {
      (void)mProgressSink->OnProgress(static_cast<bqIJARChannel*>(this), int64_t(progress),
                                      mContentLength);  // progress is advice
    } else {
      RefPtr<bqJARChannel> self = this;
      (void)DispatchToMainThread(
          NewRunnableFunction("bqJARChannel::FireOnProgress", [self, progress]() mutable {
            self->FireOnProgress(progress);
            self = nullptr;  // released on the main thread, not with the task
          }));
    }
  }
  return rv;
}

void bqJARChannel::FireOnProgress(uint64_t aProgress) {
  // Tested again because OnStopRequest may have cleared the sink between the dispatch and this
  // call.
  if (mProgressSink) {
    (void)mProgressSink->OnProgress(static_cast<bqIJARChannel*>(this), int64_t(aProgress),
                                    mContentLength);  // progress is advice
  }
}

bqresult bqJARChannel::CheckListenerChain() {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener;
  if (!mListener || BQ_FAILED(CallQueryInterface(mListener.get(), getter_AddRefs(listener)))) {
    return BQ_NOINTERFACE;
  }
  return listener->CheckListenerChain();
}

// A listener without the retargeting interface cannot take this notice, and that is no error here.
// CheckListenerChain answers BQ_NOINTERFACE in the same case, since delivery off the main thread
// does depend on the interface.
bqresult bqJARChannel::OnDataFinished(bqresult aStatus) {
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener;
  if (!mListener || BQ_FAILED(CallQueryInterface(mListener.get(), getter_AddRefs(listener)))) {
    return BQ_OK;
  }
  return listener->OnDataFinished(aStatus);
}

// Delivery is moved by the request that drives the load, normally the pump. This works only from
// OnStartRequest until OnStopRequest, while mRequest is set.
bqresult bqJARChannel::RetargetDeliveryTo(bqISerialEventTarget* aTarget) {
  bqCOMPtr<bqIThreadRetargetableRequest> request;
  if (!mRequest || BQ_FAILED(CallQueryInterface(mRequest.get(), getter_AddRefs(request)))) {
    return BQ_NOINTERFACE;
  }
  return request->RetargetDeliveryTo(aTarget);
}

bqresult bqJARChannel::GetDeliveryTarget(bqISerialEventTarget** aTarget) {
  bqCOMPtr<bqIThreadRetargetableRequest> request;
  if (!mRequest || BQ_FAILED(CallQueryInterface(mRequest.get(), getter_AddRefs(request)))) {
    return BQ_NOINTERFACE;
  }
  return request->GetDeliveryTarget(aTarget);
}

// ---- Request and channel attributes ---------------------------------------------------------

bqresult bqJARChannel::GetName(bqACString& aName) { return mJarURI->GetSpec(aName); }
bqresult bqJARChannel::IsPending(bool* aPending) {
  *aPending = mIsPending;
  return BQ_OK;
}
bqresult bqJARChannel::GetStatus(bqresult* aStatus) {
  // A failure stored on the channel takes precedence; the pump is asked only while mStatus is
  // still a success.
  if (mPump && BQ_SUCCEEDED(mStatus.load())) {
    return mPump->GetStatus(aStatus);
  }
  *aStatus = mStatus.load();
  return BQ_OK;
}
bqresult bqJARChannel::Cancel(bqresult aStatus) {
  mCanceled = 1;
  mStatus.store(aStatus);
  if (mPump) {
    return mPump->Cancel(aStatus);
  }
  // The archive is still being opened and there is no pump yet. ContinueOpenLocalFile passes the
  // stored status on once it has made one.
  if (mIsPending) {
    mPendingCancel = true;
  }
  return BQ_OK;
}
bqresult bqJARChannel::Suspend() {
  // Counted even when a pump exists, so that Resume can refuse a call that has no matching
  // Suspend.
  ++mSuspendCount;
  return mPump ? mPump->Suspend() : BQ_OK;
}
bqresult bqJARChannel::Resume() {
  uint32_t count = mSuspendCount.load();
  do {
    if (count == 0) {
      return BQ_ERROR_UNEXPECTED;
    }
  } while (!mSuspendCount.compare_exchange_weak(count, count - 1));
  return mPump ? mPump->Resume() : BQ_OK;
}
bqresult bqJARChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  bqCOMPtr<bqILoadGroup> group = mLoadGroup;
  *aLoadGroup = group.forget();
  return BQ_OK;
}
bqresult bqJARChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}
bqresult bqJARChannel::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}
bqresult bqJARChannel::SetLoadFlags(uint32_t aLoadFlags) {
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}
bqresult bqJARChannel::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}
bqresult bqJARChannel::SetCanceledReason(const bqACString& aReason) {
  // The first reason is kept; later ones are ignored. The telemetry reports this string as
  // "cancel_reason".
  if (mCanceledReason.IsEmpty()) {
    mCanceledReason.AssignString(aReason);
  }
  return BQ_OK;
}
bqresult bqJARChannel::GetOriginalURI(bqIURI** aURI) {
  bqCOMPtr<bqIURI> uri = mOriginalURI;
  *aURI = uri.forget();
  return BQ_OK;
}
bqresult bqJARChannel::SetOriginalURI(bqIURI* aURI) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  mOriginalURI = aURI;
  return BQ_OK;
}
bqresult bqJARChannel::GetURI(bqIURI** aURI) {
  bqCOMPtr<bqIURI> uri = mJarURI.get();
  *aURI = uri.forget();
  return BQ_OK;
}
bqresult bqJARChannel::GetOwner(bqISupports** aOwner) {
  bqCOMPtr<bqISupports> owner = mOwner;
  *aOwner = owner.forget();
  return BQ_OK;
}
bqresult bqJARChannel::SetOwner(bqISupports* aOwner) {
  mOwner = aOwner;
  return BQ_OK;
}
bqresult bqJARChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  bqCOMPtr<bqIInterfaceRequestor> callbacks = mCallbacks;
  *aCallbacks = callbacks.forget();
  return BQ_OK;
}
bqresult bqJARChannel::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  mCallbacks = aCallbacks;
  return BQ_OK;
}
bqresult bqJARChannel::GetContentType(bqACString& aContentType) {
  if (mOpened) {
    aContentType.AssignString(mContentType);
  } else {
    aContentType.AssignLiteral(kUnknownType);
  }
  return BQ_OK;
}
bqresult bqJARChannel::SetContentType(const bqACString& aContentType) {
  bqCString type, charset;
  bool hadCharset = false;
  ParseContentTypeHeader(aContentType, type, charset, &hadCharset);
  mContentType.AssignString(type);
  // A value without a charset, such as "text/css", leaves an earlier charset in place.
  if (hadCharset) {
    mContentCharset.AssignString(charset);
  }
  return BQ_OK;
}
bqresult bqJARChannel::GetContentCharset(bqACString& aCharset) {
  aCharset.AssignString(mContentCharset);
  if (aCharset.IsEmpty() && mOriginalURI) {
    bool chrome = false, resource = false;
    // The original URI decides, because the channel's own URI has the jar scheme even when the
    // load began as a chrome or resource one. An explicitly set charset takes precedence.
    if ((BQ_SUCCEEDED(mOriginalURI->SchemeIs("chrome", &chrome)) && chrome) ||
        (BQ_SUCCEEDED(mOriginalURI->SchemeIs("resource", &resource)) && resource)) {
      aCharset.AssignLiteral("UTF-8");
    }
  }
  return BQ_OK;
}
bqresult bqJARChannel::SetContentCharset(const bqACString& aCharset) {
  mContentCharset.AssignString(aCharset);
  return BQ_OK;
}
bqresult bqJARChannel::GetContentLength(int64_t* aLength) {
  *aLength = mContentLength;
  return BQ_OK;
}
bqresult bqJARChannel::SetContentLength(int64_t aLength) {
  mContentLength = aLength;
  return BQ_OK;
}
bqresult bqJARChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  bqCOMPtr<bqILoadInfo> loadInfo = mLoadInfo;
  *aLoadInfo = loadInfo.forget();
  return BQ_OK;
}
bqresult bqJARChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  // Later code tolerates a channel that never got a load info, but passing null here stops the
  // program.
  HLV_RELEASE_ASSERT(aLoadInfo, "loadinfo can't be null");
  mLoadInfo = aLoadInfo;
  return BQ_OK;
}
bqresult bqJARChannel::GetJarFile(bqIFile** aFile) {
  bqCOMPtr<bqIFile> file = mJarFile;
  *aFile = file.forget();
  return BQ_OK;
}
// Takes effect at the next LookupFile that finds mJarFile empty, hence the refusal once the
// channel is opened. Null removes the override.
bqresult bqJARChannel::SetJarFile(bqIFile* aFile) {
  if (mOpened) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mJarFileOverride = aFile;
  return BQ_OK;
}

}  // namespace halvane::net
