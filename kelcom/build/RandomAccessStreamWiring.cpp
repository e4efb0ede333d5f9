/*
 * Lets file random-access streams travel between processes by wrapping them in the interfaces that
 * the ipc code expects. Two adapters share SerializeFile and DeserializeFile: one for a plain file
 * stream, one for the file inside a quota-limited stream. WireRandomAccessStreams installs
 * factories that create them around fresh streams, while AsIPCRandomAccessStream wraps a stream
 * that already exists.
 */
#include "kelcom/build/RandomAccessStreamWiring.h"

#include <atomic>
#include <memory>
#include <utility>

#include "vazazar/base/bqFileStreams.h"

namespace halvane {

namespace {

using ipc::FileRandomAccessStreamParams;
using ipc::RandomAccessStreamParams;
using ipc::RandomAccessStreamParamsType;

// The stream's parameters as the plain file variant.
void SerializeFile(bqIFileRandomAccessStream* aStream, RandomAccessStreamParams* aParams) {
  // The stream fills a local Params, and its descriptor is then moved into the message, which
  // becomes the owner of that handle.
  bqIFileRandomAccessStream::Params params;
  aStream->Serialize(params);
  *aParams = RandomAccessStreamParams(
      FileRandomAccessStreamParams{std::move(params.fileDescriptor), params.behaviorFlags});
}

// A message without a descriptor is not refused here: the empty handle is passed on and the
// stream's own Deserialize decides. A failed duplication returns before the stream is touched.
bool DeserializeFile(bqIFileRandomAccessStream* aStream,
                     const FileRandomAccessStreamParams& aFile) {
  bqIFileRandomAccessStream::Params params;
  if (aFile.fileDescriptor) {
    // Params own their handle and the union keeps its own, so they carry a duplicate.
    params.fileDescriptor = DuplicateFileHandle(aFile.fileDescriptor.get());
    if (!params.fileDescriptor) return false;
  }
  params.behaviorFlags = aFile.streamFlags;
  return aStream->Deserialize(params);
}

// The count is atomic and starts at 0, so whoever creates the adapter must take the first
// reference. The private destructor leaves Release as the way to destroy it.
class IPCFileRandomAccessStream final : public ipc::RandomAccessStream {
 public:
  explicit IPCFileRandomAccessStream(bqIFileRandomAccessStream* aStream) : mStream(aStream) {}
  uint32_t AddRef() override { return mRefCnt.fetch_add(1) + 1; }
  uint32_t Release() override {
    const uint32_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return count;
  }
  bool Deserialize(const RandomAccessStreamParams& aParams) override {
    // The type check has to come first, because the union's getter may be used only for the
    // variant it holds. Other variants give false and leave the stream alone.
    return aParams.type() == RandomAccessStreamParamsType::TFileRandomAccessStreamParams &&
           DeserializeFile(mStream, aParams.get_FileRandomAccessStreamParams());
  }
  void Serialize(RandomAccessStreamParams* aParams) override { SerializeFile(mStream, aParams); }
  bqISupports* Stream() override { return mStream.get(); }

 private:
  ~IPCFileRandomAccessStream() override = default;
  std::atomic<uint32_t> mRefCnt{0};
  RefPtr<bqIFileRandomAccessStream> mStream;
};

// The file inside a quota-limited stream: the limiting variant carries the file's parameters.
class FileStreamPartOfQuotaStream final : public ipc::FileStreamPart {
 public:
  FileStreamPartOfQuotaStream() : mStream(new bqFileRandomAccessStream()) {}
  bqresult Close() override { return mStream->Close(); }
  bool Deserialize(const RandomAccessStreamParams& aParams) override {
    return aParams.type() == RandomAccessStreamParamsType::TLimitingFileRandomAccessStreamParams &&
           DeserializeFile(
               mStream,
               aParams.get_LimitingFileRandomAccessStreamParams().fileRandomAccessStreamParams);
  }
  // Writes the plain file variant, although Deserialize above accepts only the limiting one. The
  // result must be placed inside limiting parameters before this class can read it back.
  void Serialize(RandomAccessStreamParams* aParams) override { SerializeFile(mStream, aParams); }
  bqISupports* Stream() override { return static_cast<bqIFileRandomAccessStream*>(mStream.get()); }

 private:
  RefPtr<bqFileRandomAccessStream> mStream;
};

// Made with the count at 1, as the hook promises.
ipc::RandomAccessStream* NewFileRandomAccessStream() {
  // The local reference ends with the function; the adapter's mStream keeps the file stream alive
  // from then on.
  RefPtr<bqFileRandomAccessStream> file = new bqFileRandomAccessStream();
  ipc::RandomAccessStream* stream = new IPCFileRandomAccessStream(file);
  // The raw pointer carries this reference to the caller, who must release it once.
  stream->AddRef();
  return stream;
}

std::unique_ptr<ipc::FileStreamPart> NewFileStreamPart() {
  return std::make_unique<FileStreamPartOfQuotaStream>();
}

}  // namespace

RefPtr<ipc::RandomAccessStream> AsIPCRandomAccessStream(bqIFileRandomAccessStream* aStream) {
  if (!aStream) return nullptr;
  // The RefPtr takes the first reference, so no explicit AddRef is needed as in
  // NewFileRandomAccessStream; one here would leak the adapter.
  return RefPtr<ipc::RandomAccessStream>(new IPCFileRandomAccessStream(aStream));
}

namespace detail {

// Changes two hooks in a copy of the current table and installs the copy, so other hooks keep
// their values in both directions.
void WireRandomAccessStreams(bool aWire) {
  ipc::RandomAccessStreamHooks hooks = ipc::GetRandomAccessStreamHooks();
  const ipc::RandomAccessStreamHooks& defaults = ipc::RandomAccessStreamSeam().Defaults();
  hooks.newFileRandomAccessStream =
      aWire ? NewFileRandomAccessStream : defaults.newFileRandomAccessStream;
  hooks.newFileStreamPart = aWire ? NewFileStreamPart : defaults.newFileStreamPart;
  ipc::RandomAccessStreamSeam().Install(hooks);
}

}  // namespace detail

}  // namespace halvane
