// Input streams across processes. A stream that can describe itself travels inline as its
// InputStreamParams; any other is copied through a data pipe of 64 KiB on the stream transport
// service while the message carries only the pipe's receiver. The IPC layer's start-up installs
// these as the streams' serialisation services (InstallIPCStreamServices). Serialisation runs on
// the sending actor's thread; writing params moves what they hold (handles, pipe ends).
#ifndef IPC_GLUE_IPCSTREAMUTILS_H_
#define IPC_GLUE_IPCSTREAMUTILS_H_

#include <stdint.h>

#include <optional>

#include "ipc/glue/ParamTraits.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/InputStreamParams.h"
#include "kelcom/streams/bqIInputStream.h"

namespace halvane::ipc {

// What protocol messages carry for a stream.
struct IPCStream {
  InputStreamParams stream;
};

// A stream that is never sent lazily, by reference.
struct EagerIPCStream {
  RefPtr<bqIInputStream> stream;
};

constexpr uint32_t kMaxInlineStreamSize = 1048576;
constexpr uint32_t kStreamPipeCapacity = 65536;

// False for a null stream. In the parent, aAllowLazy asks for a remote lazy stream first; that
// path refuses until its owner exists, and the stream is then sent eagerly.
bool SerializeIPCStream(bqIInputStream* aStream, IPCStream* aValue, bool aAllowLazy);
// A null stream clears the value and succeeds.
bool SerializeIPCStream(bqIInputStream* aStream, std::optional<IPCStream>* aValue, bool aAllowLazy);
RefPtr<bqIInputStream> DeserializeIPCStream(const IPCStream& aValue);
RefPtr<bqIInputStream> DeserializeIPCStream(const std::optional<IPCStream>& aValue);

// The whole stream through a new data pipe, with its length around it when that is known at
// once; the params stay empty when the pipe or the copy cannot be made.
void SerializeInputStreamAsPipe(bqIInputStream* aStream, InputStreamParams& aParams);
// Composite streams' inner streams: the stream must describe itself.
void SerializeInputStream(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                          uint32_t* aSizeUsed);
void SerializedComplexity(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                          uint32_t* aPipes, uint32_t* aTransferables);

// The stream classes above this layer that a received value names.
// Each makes a new, empty stream that the received params fill. Defaults: none (noted as a
// missing neighbour); the value then rebuilds to no stream.
struct IPCStreamHooks {
  // For EncryptedFileInputStreamParams.
  RefPtr<bqIInputStream> (*newDecryptingFileInputStream)();
  // For FileInputStreamParams: the networking base's file input stream.
  RefPtr<bqIInputStream> (*newFileInputStream)();
  // For BufferedInputStreamParams: the networking base's buffered input stream.
  RefPtr<bqIInputStream> (*newBufferedInputStream)();
};
halvane::Seam<IPCStreamHooks>& IPCStreamSeam();
inline const IPCStreamHooks& GetIPCStreamHooks() { return IPCStreamSeam().Get(); }

// The streams' serialisation services while the IPC layer runs; uninstalling restores the
// defaults of the streams family.
void InstallIPCStreamServices();
void UninstallIPCStreamServices();

// The message parameter of a plain input stream: a present flag, then the IPCStream.
void WriteInputStreamParam(IPC::MessageWriter* aWriter, bqIInputStream* aStream);
[[nodiscard]] bool ReadInputStreamParam(IPC::MessageReader* aReader,
                                        RefPtr<bqIInputStream>* aStream);

}  // namespace halvane::ipc

namespace IPC {

template <>
struct ParamTraits<halvane::InputStreamParams> {
  static void Write(MessageWriter* aWriter, halvane::InputStreamParams&& aValue);
  static bool Read(MessageReader* aReader, halvane::InputStreamParams* aResult);
};

template <>
struct ParamTraits<halvane::ipc::IPCStream> {
  static void Write(MessageWriter* aWriter, halvane::ipc::IPCStream&& aValue);
  static bool Read(MessageReader* aReader, halvane::ipc::IPCStream* aResult);
};

template <>
struct ParamTraits<halvane::ipc::EagerIPCStream> {
  static void Write(MessageWriter* aWriter, const halvane::ipc::EagerIPCStream& aValue);
  static bool Read(MessageReader* aReader, halvane::ipc::EagerIPCStream* aResult);
};

}  // namespace IPC

#endif  // IPC_GLUE_IPCSTREAMUTILS_H_
