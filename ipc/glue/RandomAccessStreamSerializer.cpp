/*
 * Turns random-access file streams into message parameters and back. Reading picks a stream class
 * by the union's kind, lets that stream read the parameters, and hands it out only if the read
 * succeeded. Writing is left to the stream; a quota-limited one puts its file part's parameters
 * together with an endpoint for a remote quota object. Networking and quota code is reached
 * through a seam of hooks, whose defaults note the missing neighbour and refuse, so with them
 * reading yields null.
 */
#include "ipc/glue/RandomAccessStreamSerializer.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc {

namespace {

RandomAccessStream* NoFileStream() {
  HLV_NOTE_MISSING_NEIGHBOUR("the networking base's file random-access stream");
  return nullptr;
}
std::unique_ptr<FileStreamPart> NoFileStreamPart() {
  HLV_NOTE_MISSING_NEIGHBOUR("the networking base's file random-access stream");
  return nullptr;
}
RemoteQuotaObject* NoQuotaManager(const RandomAccessStreamParams&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the quota manager's remote quota objects");
  return nullptr;
}
void NoQuotaErrorReporter(bqresult) { HLV_NOTE_MISSING_NEIGHBOUR("the quota error reporter"); }
bool NoRemoteQuotaProtocol(QuotaFileRandomAccessStream*, UntypedEndpoint*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the quota manager's remote quota object protocol");
  return false;
}

constinit halvane::Seam<RandomAccessStreamHooks> sRandomAccessStreamSeam(
    {.newFileRandomAccessStream = NoFileStream,
     .newFileStreamPart = NoFileStreamPart,
     .bindRemoteQuotaObject = NoQuotaManager,
     .reportQuotaError = NoQuotaErrorReporter,
     .newRemoteQuotaObjectEndpoint = NoRemoteQuotaProtocol});

// The process-type test of the launcher's start-up state.
bool VRE_IsParentProcess() { return halvane::startup::sChildProcessType == 0; }

}  // namespace

halvane::Seam<RandomAccessStreamHooks>& RandomAccessStreamSeam() { return sRandomAccessStreamSeam; }

uint32_t QuotaFileRandomAccessStream::Release() {
  // fetch_sub returns the count from before the call, so the last reference gives 1 - 1 = 0 and
  // goes on to the teardown.
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count != 0) return uint32_t(count);
  mRefCnt = 1;    // a reference taken while closing must not free it twice
  (void)Close();  // a failure went to the quota error reporter
  (void)Close();  // finishes a quota object the first close kept
  mQuotaObject = nullptr;
  mStorageOrigin.Truncate();
  mOrigin.Truncate();
  mGroup.Truncate();
  mSuffix.Truncate();
  mFile = nullptr;
  delete this;
  return 0;
}

bqresult QuotaFileRandomAccessStream::Close() {
  // The file goes first: if closing it fails, the quota object stays in mQuotaObject and a later
  // call can still finish it. After a full success a further call has no quota object left to
  // close.
  const bqresult rv = mFile ? mFile->Close() : BQ_OK;
  if (BQ_FAILED(rv)) {
    GetRandomAccessStreamHooks().reportQuotaError(rv);
    return rv;
  }
  // Moving the pointer out empties the member before the actor closes, so a nested Close finds no
  // quota object to close again.
  if (RefPtr<RemoteQuotaObject> quota = std::move(mQuotaObject)) {
    if (ToplevelProtocolBase* actor = quota->RemoteQuotaObjectChild()) actor->Close();
  }
  return BQ_OK;
}

bool QuotaFileRandomAccessStream::Deserialize(const RandomAccessStreamParams& aParams) {
  if (!mFile || !mFile->Deserialize(aParams)) {
    GetRandomAccessStreamHooks().reportQuotaError(BQ_ERROR_FAILURE);
    return false;
  }
  // The file part has read its parameters by now. If the bind fails, the false return makes
  // DeserializeRandomAccessStream release the stream, which closes the file.
  RefPtr<RemoteQuotaObject> quota = GetRandomAccessStreamHooks().bindRemoteQuotaObject(aParams);
  if (!quota) return false;
  mQuotaObject = std::move(quota);
  return true;
}

void QuotaFileRandomAccessStream::Serialize(RandomAccessStreamParams* aParams) {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_RELEASE_ASSERT(!mDeserialized);
  // The file part writes into a local union so that its parameters can be moved into the limiting
  // form; aParams is cleared first and stays empty on both early returns.
  RandomAccessStreamParams file;
  mFile->Serialize(&file);
  *aParams = RandomAccessStreamParams();
  if (file.type() != RandomAccessStreamParamsType::TFileRandomAccessStreamParams) return;
  // Without an endpoint the params stay empty, and writing them fails the message.
  LimitingFileRandomAccessStreamParams limiting;
  if (!GetRandomAccessStreamHooks().newRemoteQuotaObjectEndpoint(
          this, &limiting.quotaObject.childEndpoint)) {
    return;
  }
  limiting.fileRandomAccessStreamParams = std::move(file.get_FileRandomAccessStreamParams());
  *aParams = RandomAccessStreamParams(std::move(limiting));
}

void SerializeRandomAccessStream(RefPtr<RandomAccessStream>&& aStream,
                                 RandomAccessStreamParams* aParams) {
  // Moving into a local empties the caller's pointer and drops the reference on return.
  RefPtr<RandomAccessStream> stream = std::move(aStream);
  stream->Serialize(aParams);
}

RefPtr<RandomAccessStream> DeserializeRandomAccessStream(const RandomAccessStreamParams& aParams) {
  RandomAccessStream* created = nullptr;  // holds the creation's reference
  switch (aParams.type()) {
    case RandomAccessStreamParamsType::TLimitingFileRandomAccessStreamParams:
      if (std::unique_ptr<FileStreamPart> file = GetRandomAccessStreamHooks().newFileStreamPart()) {
        created = new QuotaFileRandomAccessStream(std::move(file));
      }
      break;
    case RandomAccessStreamParamsType::TFileRandomAccessStreamParams:
      created = GetRandomAccessStreamHooks().newFileRandomAccessStream();
      break;
    default:
      break;
  }
  if (!created) return nullptr;
  if (!created->Deserialize(aParams)) {
    created->Release();
    return nullptr;
  }
  RefPtr<RandomAccessStream> stream = created;
  // The RefPtr took its own reference, so the creation's is given back: the count goes 1, 2, 1.
  created->Release();
  return stream;
}

}  // namespace halvane::ipc
