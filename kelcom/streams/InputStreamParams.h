// InputStreamParams: the serialised form of an input stream sent to another process. Each
// variant names the stream class that rebuilds itself from it on the receiving side; Empty is
// what a stream that could not be serialised leaves behind. The variants stand in the order of
// their wire tags (1 to 10, Empty is 0); the wire encoding belongs to the IPC layer.
#ifndef KELCOM_STREAMS_INPUTSTREAMPARAMS_H_
#define KELCOM_STREAMS_INPUTSTREAMPARAMS_H_

#include <stdint.h>

#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace halvane {

class InputStreamParams;

// An inner params value owned by its variant. Copying copies the value itself, so a copied union
// owns everything it holds (its own duplicates of file handles included).
class OwnedParams {
 public:
  OwnedParams() = default;
  OwnedParams(std::unique_ptr<InputStreamParams> aValue) : mValue(std::move(aValue)) {}
  OwnedParams& operator=(std::unique_ptr<InputStreamParams> aValue) {
    mValue = std::move(aValue);
    return *this;
  }
  OwnedParams(OwnedParams&&) = default;
  OwnedParams& operator=(OwnedParams&&) = default;
  inline OwnedParams(const OwnedParams& aOther);
  inline OwnedParams& operator=(const OwnedParams& aOther);

  explicit operator bool() const { return bool(mValue); }
  InputStreamParams& operator*() const { return *mValue; }
  InputStreamParams* operator->() const { return mValue.get(); }
  InputStreamParams* get() const { return mValue.get(); }

 private:
  std::unique_ptr<InputStreamParams> mValue;
};

struct StringInputStreamParams {
  bqCString data;
};

struct BufferedInputStreamParams {
  OwnedParams optionalStream;  // null when the buffer wraps nothing
  uint32_t bufferSize = 0;
};

struct HeaderEntry {
  bqCString name;
  bqCString value;
};

struct MIMEInputStreamParams {
  OwnedParams optionalStream;  // null without a data stream
  std::vector<HeaderEntry> headers;
  bool startedReading = false;
};

// A stream sent by reference from the parent; its owner makes and resolves it.
struct RemoteLazyInputStreamParams {
  RefPtr<bqIInputStream> stream;
};

// A file of encrypted blocks: the underlying file stream's params, the key and the block size.
struct EncryptedFileInputStreamParams {
  OwnedParams inputStreamParams;
  std::vector<uint8_t> key;
  uint32_t blockSize = 0;
};

struct MultiplexInputStreamParams {
  std::vector<InputStreamParams> streams;
  uint32_t currentStream = 0;
  bqresult status = BQ_OK;
  bool startedReadingCurrent = false;
};

struct SlicedInputStreamParams {
  OwnedParams stream;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t curPos = 0;
  bool closed = false;
};

struct InputStreamLengthWrapperParams {
  OwnedParams stream;
  int64_t length = -1;
  bool consumed = false;
};

// The receiving end of a data pipe (the IPC layer's receiver, as a stream); it travels itself.
struct DataPipeReceiverStreamParams {
  RefPtr<bqIInputStream> pipe;
};

// A file stream travels as a duplicate of its open handle (empty when the file could not be
// opened) with its behaviour and open flags.
struct FileInputStreamParams {
  FileInputStreamParams() = default;
  FileInputStreamParams(FileInputStreamParams&&) = default;
  FileInputStreamParams& operator=(FileInputStreamParams&&) = default;
  // A copy holds its own duplicate of the handle.
  FileInputStreamParams(const FileInputStreamParams& aOther)
      : fileDescriptor(aOther.fileDescriptor ? DuplicateFileHandle(aOther.fileDescriptor.get())
                                             : UniqueFileHandle()),
        behaviorFlags(aOther.behaviorFlags),
        ioFlags(aOther.ioFlags) {}
  FileInputStreamParams& operator=(const FileInputStreamParams& aOther) {
    if (this != &aOther) *this = FileInputStreamParams(aOther);
    return *this;
  }

  UniqueFileHandle fileDescriptor;
  int32_t behaviorFlags = 0;
  int32_t ioFlags = 0;
};

class InputStreamParams {
 public:
  enum class Type {
    Empty,
    StringInputStreamParams,
    FileInputStreamParams,
    BufferedInputStreamParams,
    MIMEInputStreamParams,
    MultiplexInputStreamParams,
    SlicedInputStreamParams,
    RemoteLazyInputStreamParams,
    InputStreamLengthWrapperParams,
    EncryptedFileInputStreamParams,
    DataPipeReceiverStreamParams,
  };

  InputStreamParams() = default;
  InputStreamParams(InputStreamParams&&) = default;
  InputStreamParams& operator=(InputStreamParams&&) = default;
  InputStreamParams(const InputStreamParams&) = default;
  InputStreamParams& operator=(const InputStreamParams&) = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, InputStreamParams>) InputStreamParams& operator=(
      T&& aValue) {
    mValue = std::forward<T>(aValue);
    return *this;
  }

  Type type() const { return static_cast<Type>(mValue.index()); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&mValue);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&mValue);
  }

 private:
  std::variant<std::monostate, StringInputStreamParams, FileInputStreamParams,
               BufferedInputStreamParams, MIMEInputStreamParams, MultiplexInputStreamParams,
               SlicedInputStreamParams, RemoteLazyInputStreamParams, InputStreamLengthWrapperParams,
               EncryptedFileInputStreamParams, DataPipeReceiverStreamParams>
      mValue;
};

OwnedParams::OwnedParams(const OwnedParams& aOther)
    : mValue(aOther.mValue ? std::make_unique<InputStreamParams>(*aOther.mValue) : nullptr) {}

OwnedParams& OwnedParams::operator=(const OwnedParams& aOther) {
  if (this != &aOther) *this = OwnedParams(aOther);
  return *this;
}

}  // namespace halvane

#endif  // KELCOM_STREAMS_INPUTSTREAMPARAMS_H_
