/*
 * Turns input streams into values that can cross a process boundary and back, and defines how
 * those values are laid out in a message. On the sending side a stream that can serialize itself
 * fills an InputStreamParams, and one that can't is copied into a data pipe whose receiving end is
 * sent instead. WriteParams then writes a tag and the fields of that variant, recursing into
 * nested streams, and ReadParams takes them back in the same order under a depth limit.
 * InstallIPCStreamServices plugs the pipe fallback and the file, buffered and encrypted stream
 * makers into the streams family's services.
 */
#include "ipc/glue/IPCStreamUtils.h"

#include <string.h>

#include <utility>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/DataPipe.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/streams/InputStreamLengthHelper.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

// Gives null both for a null stream and for one without the serializable interface, so callers
// need a single test to choose between serializing and the pipe fallback.
RefPtr<bqISerializableInputStream> AsSerializable(bqIInputStream* aStream) {
  RefPtr<bqISerializableInputStream> serializable;
  if (!aStream || BQ_FAILED(CallQueryInterface(aStream, getter_AddRefs(serializable)))) {
    return nullptr;
  }
  return serializable;
}

// The lazy form belongs to the remote lazy streams' owner; until it exists this refuses, and
// the caller sends the stream eagerly.
bool SerializeLazyInputStream(bqIInputStream*, IPCStream*) { return false; }

// As the streams family's own measure, with the pipe fallback of this layer.
void MeasureWithPipes(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                      uint32_t* aPipes, uint32_t* aTransferables) {
  *aSizeUsed = *aPipes = *aTransferables = 0;
  // Must choose the same way as WriteWithPipes: a stream that isn't serializable is measured as
  // one pipe and no inline bytes, because that is how it will be written.
  if (RefPtr<bqISerializableInputStream> serializable = AsSerializable(aStream)) {
    serializable->MeasureSerialization(aMaxSize, aSizeUsed, aPipes, aTransferables);
    return;
  }
  *aPipes = 1;
}

void WriteWithPipes(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                    uint32_t* aSizeUsed) {
  if (RefPtr<bqISerializableInputStream> serializable = AsSerializable(aStream)) {
    serializable->Serialize(aParams, aMaxSize, aSizeUsed);
    // A stream that offers the interface has to produce a value. An Empty result can't be reported
    // through this void signature, so it stops the process here.
    if (aParams.type() == InputStreamParams::Type::Empty) HLV_CRASH("Serialize failed!");
    return;
  }
  SerializeInputStreamAsPipe(aStream, aParams);
}

// This default maker and the two after it return null, which DeserializeWithIPC turns into
// BQ_ERROR_FAILURE, so a missing stream class fails that one deserialization.
RefPtr<bqIInputStream> NoDecryptingFileInputStream() {
  HLV_NOTE_MISSING_NEIGHBOUR("the decrypting file input stream");
  return nullptr;
}

RefPtr<bqIInputStream> NoFileInputStream() {
  HLV_NOTE_MISSING_NEIGHBOUR("the networking base's file input stream");
  return nullptr;
}

RefPtr<bqIInputStream> NoBufferedInputStream() {
  HLV_NOTE_MISSING_NEIGHBOUR("the networking base's buffered input stream");
  return nullptr;
}

// With constinit the defaults are in place before any dynamic initializer runs, so the seam can be
// used during static initialization.
constinit halvane::Seam<IPCStreamHooks> sIPCStreamSeam(
    {.newDecryptingFileInputStream = NoDecryptingFileInputStream,
     .newFileInputStream = NoFileInputStream,
     .newBufferedInputStream = NoBufferedInputStream});

// The streams family's classes, and those above it that the seam makes.
bqresult DeserializeWithIPC(const InputStreamParams& aParams, bqIInputStream** aResult) {
  *aResult = nullptr;
  // The hooks only make a blank stream object; its state comes from Deserialize below. *aResult
  // stays null until that has succeeded.
  RefPtr<bqIInputStream> stream;
  switch (aParams.type()) {
    case InputStreamParams::Type::FileInputStreamParams:
      stream = GetIPCStreamHooks().newFileInputStream();
      break;
    case InputStreamParams::Type::BufferedInputStreamParams:
      stream = GetIPCStreamHooks().newBufferedInputStream();
      break;
    case InputStreamParams::Type::EncryptedFileInputStreamParams:
      stream = GetIPCStreamHooks().newDecryptingFileInputStream();
      break;
    default:
      // Asks the defaults and not GetStreamServices(): once installed, this function is itself the
      // current streamFromParams, and going through the current services would call it again
      // without end.
      return DefaultStreamServices().streamFromParams(aParams, aResult);
  }
  // A null stream from a hook ends here too, since AsSerializable passes null through.
  RefPtr<bqISerializableInputStream> serializable = AsSerializable(stream);
  if (!serializable || !serializable->Deserialize(aParams)) return BQ_ERROR_FAILURE;
  *aResult = stream.forget();
  return BQ_OK;
}

}  // namespace

halvane::Seam<IPCStreamHooks>& IPCStreamSeam() { return sIPCStreamSeam; }

// Fills aValue in order of preference: lazily, where allowed and in the parent process; then by
// the stream's own Serialize, with kMaxInlineStreamSize as its size limit; then through a pipe.
// aValue has to come in empty, because the pipe path recognises failure by the type still being
// Empty.
bool SerializeIPCStream(bqIInputStream* aStream, IPCStream* aValue, bool aAllowLazy) {
  if (!aStream) return false;
  if (aAllowLazy && IsParentProcessType() && SerializeLazyInputStream(aStream, aValue)) {
    return true;
  }
  if (RefPtr<bqISerializableInputStream> serializable = AsSerializable(aStream)) {
    uint32_t sizeUsed = 0;
    serializable->Serialize(aValue->stream, kMaxInlineStreamSize, &sizeUsed);
    if (aValue->stream.type() == InputStreamParams::Type::Empty) HLV_CRASH("Serialize failed!");
    return true;
  }
  SerializeInputStreamAsPipe(aStream, aValue->stream);
  // SerializeInputStreamAsPipe returns nothing and assigns its result only at the very end, so an
  // unchanged Empty type means that one of its steps failed.
  return aValue->stream.type() != InputStreamParams::Type::Empty;
}

// Here a null stream is a legitimate value: it becomes an absent optional and counts as success,
// where the overload above returns false.
bool SerializeIPCStream(bqIInputStream* aStream, std::optional<IPCStream>* aValue,
                        bool aAllowLazy) {
  if (!aStream) {
    aValue->reset();
    return true;
  }
  // Built in a local so that a failed serialization leaves *aValue as it was.
  IPCStream value;
  if (!SerializeIPCStream(aStream, &value, aAllowLazy)) return false;
  *aValue = std::move(value);
  return true;
}

RefPtr<bqIInputStream> DeserializeIPCStream(const IPCStream& aValue) {
  return StreamFromParams(aValue.stream);
}

// An absent optional gives a null stream, mirroring the null case of the optional
// SerializeIPCStream.
RefPtr<bqIInputStream> DeserializeIPCStream(const std::optional<IPCStream>& aValue) {
  return aValue ? DeserializeIPCStream(*aValue) : nullptr;
}

// Starts an asynchronous copy of aStream into a new pipe and puts the pipe's receiver into
// aParams. Each early return leaves aParams untouched, which is the only sign of failure a caller
// gets.
void SerializeInputStreamAsPipe(bqIInputStream* aStream, InputStreamParams& aParams) {
  int64_t length = -1;
  // A length of -1 stands for unknown. It is set again on failure so that nothing the call may
  // have written to it is taken for a length.
  if (!InputStreamLengthHelper::GetSyncLength(aStream, &length)) length = -1;
  RefPtr<DataPipeSender> sender;
  RefPtr<DataPipeReceiver> receiver;
  if (BQ_FAILED(
          CreateDataPipe(kStreamPipeCapacity, getter_AddRefs(sender), getter_AddRefs(receiver)))) {
    return;
  }
  // The copier needs a target; without the transport service the copy runs on this thread's
  // event loop.
  RefPtr<bqIEventTarget> target;
  // Success with a null target is treated like failure, since the copy below needs somewhere to
  // run.
  if (BQ_FAILED(GetStreamServices().getStreamTransportService(getter_AddRefs(target))) || !target) {
    RefPtr<bqIThread> current;
    if (BQ_FAILED(GetCurrentThreadInto(getter_AddRefs(current)))) return;
    target = current;
  }
  // The copy is started before aParams is filled, so a receiver is handed out only when something
  // is feeding its sender.
  if (BQ_FAILED(BQ_AsyncCopy(aStream, sender, target, BQ_ASYNCCOPY_VIA_WRITESEGMENTS,
                             kStreamPipeCapacity))) {
    return;
  }
  DataPipeReceiverStreamParams pipe{
      RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(receiver.get()))};
  // With no known length the bare pipe is sent. A known length, even 0, is sent along: a 500-byte
  // stream becomes a length wrapper with length 500 around the pipe params, so the receiver learns
  // the size without draining the pipe.
  if (length == -1) {
    aParams = std::move(pipe);
    return;
  }
  InputStreamLengthWrapperParams wrapper;
  wrapper.stream = std::make_unique<InputStreamParams>();
  *wrapper.stream = std::move(pipe);
  wrapper.length = length;
  wrapper.consumed = false;
  aParams = std::move(wrapper);
}

// For callers that require a serializable stream: there is no pipe fallback, and both a stream
// without the interface and an Empty result crash.
void SerializeInputStream(bqIInputStream* aStream, InputStreamParams& aParams, uint32_t aMaxSize,
                          uint32_t* aSizeUsed) {
  RefPtr<bqISerializableInputStream> serializable = AsSerializable(aStream);
  if (!serializable) HLV_CRASH("Input stream is not serializable!");
  serializable->Serialize(aParams, aMaxSize, aSizeUsed);
  if (aParams.type() == InputStreamParams::Type::Empty) HLV_CRASH("Serialize failed!");
}

// The measuring counterpart of SerializeInputStream, with the same demand that the stream be
// serializable; MeasureWithPipes is the variant that tolerates others.
void SerializedComplexity(bqIInputStream* aStream, uint32_t aMaxSize, uint32_t* aSizeUsed,
                          uint32_t* aPipes, uint32_t* aTransferables) {
  RefPtr<bqISerializableInputStream> serializable = AsSerializable(aStream);
  if (!serializable) HLV_CRASH("Input stream is not serializable!");
  serializable->MeasureSerialization(aMaxSize, aSizeUsed, aPipes, aTransferables);
}

// Changes a copy of the current services and sets it back, so the entries not named here, such as
// the transport service getter, stay as they were.
void InstallIPCStreamServices() {
  StreamServices services = GetStreamServices();
  services.measureStreamParams = MeasureWithPipes;
  services.writeStreamParams = WriteWithPipes;
  services.writeStreamParamsAsPipe = SerializeInputStreamAsPipe;
  services.streamFromParams = DeserializeWithIPC;
  SetStreamServices(services);
}

// Puts back the defaults for exactly the four entries that InstallIPCStreamServices replaces. They
// return to the defaults and not to whatever was set before the install; other entries are kept.
void UninstallIPCStreamServices() {
  StreamServices services = GetStreamServices();
  const StreamServices& defaults = DefaultStreamServices();
  services.measureStreamParams = defaults.measureStreamParams;
  services.writeStreamParams = defaults.writeStreamParams;
  services.writeStreamParamsAsPipe = defaults.writeStreamParamsAsPipe;
  services.streamFromParams = defaults.streamFromParams;
  SetStreamServices(services);
}

// A null stream is written as an absent optional and isn't an error; the crash is for a real
// stream that could be neither serialized nor piped.
void WriteInputStreamParam(IPC::MessageWriter* aWriter, bqIInputStream* aStream) {
  std::optional<IPCStream> value;
  if (!SerializeIPCStream(aStream, &value, true)) HLV_CRASH("Failed to serialize bqIInputStream");
  IPC::WriteParam(aWriter, std::move(value));
}

// Returns false only when the message can't be read. An absent optional sets *aStream to null and
// still succeeds.
bool ReadInputStreamParam(IPC::MessageReader* aReader, RefPtr<bqIInputStream>* aStream) {
  std::optional<IPCStream> value;
  if (!IPC::ReadParam(aReader, &value)) return false;
  *aStream = DeserializeIPCStream(value);
  return true;
}

}  // namespace halvane::ipc

namespace IPC {

namespace {

using namespace halvane;

// Nesting beyond this is refused: every level of a hostile message would cost stack.
constexpr uint32_t kMaxParamsDepth = 64;

// Declared ahead because WriteOptionalParams and WriteParams call each other for nested streams.
void WriteParams(MessageWriter* aWriter, InputStreamParams&& aValue);

// Writes the bytes with no length in front, so the reader has to ask for exactly the same number.
void WriteBlock(MessageWriter* aWriter, const void* aBytes, uint32_t aLength) {
  (void)aWriter->AppendRawBytes(aBytes, aLength);  // a growing message has room
}

// Writes a presence flag, then the nested params if there are some. ReadOptionalParams is the
// matching reader; a missing stream costs just the flag.
void WriteOptionalParams(MessageWriter* aWriter, OwnedParams& aParams) {
  (void)aWriter->WriteBool(bool(aParams));
  if (aParams) WriteParams(aWriter, std::move(*aParams));
}

// Writes the tag, then the variant's fields in the order in which ReadParams takes them; changing
// either side alone breaks the format. A buffered stream without an inner one, for example, is the
// tag, a false flag and 4 bytes of buffer size. The value is consumed: nested params are moved out
// as they are written.
void WriteParams(MessageWriter* aWriter, InputStreamParams&& aValue) {
  const uint32_t tag = uint32_t(aValue.type());
  if (tag == 0) {
    (void)aWriter->WriteUInt32(tag);
    aWriter->FatalError("unknown variant of union InputStreamParams");
    return;
  }
  if (auto* p = aValue.get_if<RemoteLazyInputStreamParams>()) {
    // Only the remote lazy streams' owner can send one; without it there is nothing to send.
    (void)p;
    (void)aWriter->WriteUInt32(tag);
    aWriter->FatalError("unknown variant of union InputStreamParams");
    return;
  }
  (void)aWriter->WriteUInt32(tag);
  if (auto* p = aValue.get_if<StringInputStreamParams>()) {
    WriteParam(aWriter, p->data);
  } else if (auto* p = aValue.get_if<FileInputStreamParams>()) {
    // The handle is lent to a FileDescriptor for the write and then taken back, so p owns it again
    // afterwards and its fate still follows the params.
    ipc::FileDescriptor descriptor(std::move(p->fileDescriptor));
    WriteParam(aWriter, descriptor);
    p->fileDescriptor = descriptor.TakePlatformHandle();
    // Both flags go out as one 8-byte block, behaviorFlags first; the reader picks them out by
    // index.
    int32_t block[2] = {p->behaviorFlags, p->ioFlags};
    WriteBlock(aWriter, block, sizeof(block));
  } else if (auto* p = aValue.get_if<BufferedInputStreamParams>()) {
    WriteOptionalParams(aWriter, p->optionalStream);
    WriteBlock(aWriter, &p->bufferSize, 4);
  } else if (auto* p = aValue.get_if<MIMEInputStreamParams>()) {
    WriteOptionalParams(aWriter, p->optionalStream);
    (void)aWriter->WriteUInt32(uint32_t(p->headers.size()));
    for (HeaderEntry& header : p->headers) {
      WriteParam(aWriter, header.name);
      WriteParam(aWriter, header.value);
    }
    (void)aWriter->WriteBool(p->startedReading);
  } else if (auto* p = aValue.get_if<MultiplexInputStreamParams>()) {
    (void)aWriter->WriteUInt32(uint32_t(p->streams.size()));
    // The count written above is what tells the reader how many nested values follow, each one
    // starting with its own tag.
    for (InputStreamParams& stream : p->streams) WriteParams(aWriter, std::move(stream));
    WriteParam(aWriter, p->status);
    (void)aWriter->WriteBool(p->startedReadingCurrent);
    WriteBlock(aWriter, &p->currentStream, 4);
  } else if (auto* p = aValue.get_if<SlicedInputStreamParams>()) {
    // The inner stream is required here, so there is no presence flag. A missing one goes out as
    // default-constructed params, which end in the tag 0 branch above: the writer reports a fatal
    // error, and ReadParams refuses that tag.
    if (p->stream) {
      WriteParams(aWriter, std::move(*p->stream));
    } else {
      WriteParams(aWriter, InputStreamParams());
    }
    (void)aWriter->WriteBool(p->closed);
    // The three positions travel as one 24-byte block in the order start, length, curPos, after
    // the closed flag.
    uint64_t block[3] = {p->start, p->length, p->curPos};
    WriteBlock(aWriter, block, sizeof(block));
  } else if (auto* p = aValue.get_if<InputStreamLengthWrapperParams>()) {
    if (p->stream) {
      WriteParams(aWriter, std::move(*p->stream));
    } else {
      WriteParams(aWriter, InputStreamParams());
    }
    (void)aWriter->WriteBool(p->consumed);
    WriteBlock(aWriter, &p->length, 8);
  } else if (auto* p = aValue.get_if<EncryptedFileInputStreamParams>()) {
    if (p->inputStreamParams) {
      WriteParams(aWriter, std::move(*p->inputStreamParams));
    } else {
      WriteParams(aWriter, InputStreamParams());
    }
    // The key carries its own length, so it can vary in size; the block size after it is a fixed 4
    // bytes.
    WriteByteSequenceParam(aWriter, p->key.data(), uint32_t(p->key.size()));
    WriteBlock(aWriter, &p->blockSize, 4);
  } else if (auto* p = aValue.get_if<DataPipeReceiverStreamParams>()) {
    RefPtr<ipc::DataPipeReceiver> receiver;
    // The params hold the pipe as a general input stream, but only a DataPipeReceiver can be sent.
    // A null pipe and a stream of another class both leave receiver null and are reported as a
    // null value.
    if (p->pipe) (void)CallQueryInterface(p->pipe.get(), getter_AddRefs(receiver));
    if (!receiver) {
      aWriter->FatalError("unexpected null value");
      return;
    }
    ipc::WriteDataPipeReceiver(aWriter, receiver);
  }
}

// Declared ahead because the two helpers for nested streams call it and it calls them.
bool ReadParams(MessageReader* aReader, InputStreamParams* aResult, uint32_t aDepth);

// A member failure: its own text, then the variant's.
bool Fail(MessageReader* aReader, const char* aMember, const char* aVariant) {
  if (aMember) aReader->FatalError(aMember);
  aReader->FatalError(aVariant);
  return false;
}

// An absent stream is a success that leaves *aResult as it was, null in a fresh params struct.
// False means that the flag or the nested value couldn't be read.
bool ReadOptionalParams(MessageReader* aReader, OwnedParams* aResult, uint32_t aDepth) {
  bool present = false;
  if (!aReader->ReadBool(&present)) return false;
  if (!present) return true;
  auto params = std::make_unique<InputStreamParams>();
  if (!ReadParams(aReader, params.get(), aDepth)) return false;
  *aResult = std::move(params);
  return true;
}

// For members that must be there: no flag is read, and the nested value starts at once with its
// tag.
bool ReadNested(MessageReader* aReader, OwnedParams* aResult, uint32_t aDepth) {
  auto params = std::make_unique<InputStreamParams>();
  if (!ReadParams(aReader, params.get(), aDepth)) return false;
  *aResult = std::move(params);
  return true;
}

// Reads one value whose nesting level is aDepth, 0 for the outermost. Each variant is built in a
// local and moved into *aResult only when its last field has been read, so a failure never leaves
// a half-filled result. Failures are reported from the inside out: the member's text, then the
// variant's, then those of the enclosing values.
bool ReadParams(MessageReader* aReader, InputStreamParams* aResult, uint32_t aDepth) {
  uint32_t tag = 0;
  if (!aReader->ReadUInt32(&tag)) {
    aReader->FatalError("Error deserializing type of union InputStreamParams");
    return false;
  }
  // Runs before the tag is cast to the enum. Levels 0 to 63 are accepted, so a string inside 63
  // wrappers is read, and one wrapper more is refused when the innermost value is reached at depth
  // 64.
  if (tag == 0 || tag > 10 || aDepth >= kMaxParamsDepth) {
    aReader->FatalError("unknown variant of union InputStreamParams");
    return false;
  }
  // Handed to every nested read below, so siblings in a multiplex stream share one level and only
  // real nesting uses up the limit.
  const uint32_t depth = aDepth + 1;
  switch (InputStreamParams::Type(tag)) {
    case InputStreamParams::Type::StringInputStreamParams: {
      const char* variant =
          "Error deserializing variant TStringInputStreamParams of union InputStreamParams";
      StringInputStreamParams p;
      if (!ReadParam(aReader, &p.data)) {
        return Fail(aReader,
                    "Error deserializing 'data' (bqCString) member of 'StringInputStreamParams'",
                    variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::FileInputStreamParams: {
      const char* variant =
          "Error deserializing variant TFileInputStreamParams of union InputStreamParams";
      ipc::FileDescriptor descriptor;
      if (!ReadParam(aReader, &descriptor)) {
        return Fail(aReader,
                    "Error deserializing 'fileDescriptor' (FileDescriptor) member of "
                    "'FileInputStreamParams'",
                    variant);
      }
      int32_t block[2];
      if (!aReader->ReadRawBytes(block, sizeof(block))) {
        return Fail(aReader, "Error bulk reading fields from int32_t", variant);
      }
      FileInputStreamParams p;
      // Ownership of the handle passes from the descriptor to the params, and only after the flags
      // have been read.
      p.fileDescriptor = descriptor.TakePlatformHandle();
      p.behaviorFlags = block[0];
      p.ioFlags = block[1];
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::BufferedInputStreamParams: {
      const char* variant =
          "Error deserializing variant TBufferedInputStreamParams of union InputStreamParams";
      BufferedInputStreamParams p;
      // Read in the writer's order: the optional inner stream, then the buffer size.
      if (!ReadOptionalParams(aReader, &p.optionalStream, depth)) {
        return Fail(aReader,
                    "Error deserializing 'optionalStream' (InputStreamParams?) member of "
                    "'BufferedInputStreamParams'",
                    variant);
      }
      if (!aReader->ReadRawBytes(&p.bufferSize, 4)) {
        return Fail(aReader, "Error bulk reading fields from uint32_t", variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::MIMEInputStreamParams: {
      const char* variant =
          "Error deserializing variant TMIMEInputStreamParams of union InputStreamParams";
      MIMEInputStreamParams p;
      if (!ReadOptionalParams(aReader, &p.optionalStream, depth)) {
        return Fail(aReader,
                    "Error deserializing 'optionalStream' (InputStreamParams?) member of "
                    "'MIMEInputStreamParams'",
                    variant);
      }
      const char* headersError =
          "Error deserializing 'headers' (HeaderEntry[]) member of 'MIMEInputStreamParams'";
      uint32_t count = 0;
      if (!aReader->ReadUInt32(&count)) {
        aReader->FatalError("failed to read byte length in ReadSequenceParam");
        return Fail(aReader, headersError, variant);
      }
      // Each entry takes at least two 4-byte lengths.
      p.headers.reserve(std::min<uint64_t>(count, aReader->BytesAvailable() / 8));
      // The count comes from the message and is used only as a loop bound. The reservation above
      // is capped by the bytes left: a count of 1000000 with 80 bytes remaining reserves 10
      // entries, and the loop ends at the first entry that can't be read.
      for (uint32_t i = 0; i < count; ++i) {
        HeaderEntry header;
        if (!ReadParam(aReader, &header.name)) {
          // A bad entry is reported in three steps: the entry's field, the headers member, then
          // the variant.
          aReader->FatalError("Error deserializing 'name' (bqCString) member of 'HeaderEntry'");
          return Fail(aReader, headersError, variant);
        }
        if (!ReadParam(aReader, &header.value)) {
          aReader->FatalError("Error deserializing 'value' (bqCString) member of 'HeaderEntry'");
          return Fail(aReader, headersError, variant);
        }
        p.headers.push_back(std::move(header));
      }
      if (!aReader->ReadBool(&p.startedReading)) {
        return Fail(aReader,
                    "Error deserializing 'startedReading' (bool) member of "
                    "'MIMEInputStreamParams'",
                    variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::MultiplexInputStreamParams: {
      const char* variant =
          "Error deserializing variant TMultiplexInputStreamParams of union InputStreamParams";
      const char* streamsError =
          "Error deserializing 'streams' (InputStreamParams[]) member of "
          "'MultiplexInputStreamParams'";
      MultiplexInputStreamParams p;
      uint32_t count = 0;
      if (!aReader->ReadUInt32(&count)) {
        aReader->FatalError("failed to read byte length in ReadSequenceParam");
        return Fail(aReader, streamsError, variant);
      }
      // Each nested value takes at least its 4-byte tag, so the bytes left divided by 4 bound how
      // many can follow. With 400 bytes remaining, a count of 1000000 reserves room for 100.
      p.streams.reserve(std::min<uint64_t>(count, aReader->BytesAvailable() / 4));
      for (uint32_t i = 0; i < count; ++i) {
        InputStreamParams stream;
        // Every element is read at the same depth, so a long flat list is fine while deep nesting
        // isn't.
        if (!ReadParams(aReader, &stream, depth)) return Fail(aReader, streamsError, variant);
        p.streams.push_back(std::move(stream));
      }
      if (!ReadParam(aReader, &p.status)) {
        return Fail(aReader,
                    "Error deserializing 'status' (bqresult) member of "
                    "'MultiplexInputStreamParams'",
                    variant);
      }
      if (!aReader->ReadBool(&p.startedReadingCurrent)) {
        return Fail(aReader,
                    "Error deserializing 'startedReadingCurrent' (bool) member of "
                    "'MultiplexInputStreamParams'",
                    variant);
      }
      // currentStream is taken as sent; nothing here compares it with the number of streams.
      if (!aReader->ReadRawBytes(&p.currentStream, 4)) {
        return Fail(aReader, "Error bulk reading fields from uint32_t", variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::SlicedInputStreamParams: {
      const char* variant =
          "Error deserializing variant TSlicedInputStreamParams of union InputStreamParams";
      SlicedInputStreamParams p;
      // The inner stream comes first and is required: a tag of 0 in its place fails the whole
      // value.
      if (!ReadNested(aReader, &p.stream, depth)) {
        return Fail(aReader,
                    "Error deserializing 'stream' (InputStreamParams) member of "
                    "'SlicedInputStreamParams'",
                    variant);
      }
      if (!aReader->ReadBool(&p.closed)) {
        return Fail(aReader,
                    "Error deserializing 'closed' (bool) member of 'SlicedInputStreamParams'",
                    variant);
      }
      uint64_t block[3];
      if (!aReader->ReadRawBytes(block, sizeof(block))) {
        return Fail(aReader, "Error bulk reading fields from uint64_t", variant);
      }
      // Same order as the block in WriteParams: start, length, curPos.
      p.start = block[0];
      p.length = block[1];
      p.curPos = block[2];
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::RemoteLazyInputStreamParams:
      // No process here resolves a remote lazy stream: its reference reads as null.
      aReader->FatalError("unexpected null value");
      return Fail(aReader,
                  "Error deserializing 'stream' (NotNull<RemoteLazyInputStream>) member of "
                  "'RemoteLazyInputStreamParams'",
                  "Error deserializing variant TRemoteLazyInputStreamParams of union "
                  "InputStreamParams");
    case InputStreamParams::Type::InputStreamLengthWrapperParams: {
      const char* variant =
          "Error deserializing variant TInputStreamLengthWrapperParams of union "
          "InputStreamParams";
      InputStreamLengthWrapperParams p;
      // Mirrors the writer: the wrapped stream, the consumed flag, then the 8-byte length. For a
      // piped stream of known size the nested value is the pipe's receiver.
      if (!ReadNested(aReader, &p.stream, depth)) {
        return Fail(aReader,
                    "Error deserializing 'stream' (InputStreamParams) member of "
                    "'InputStreamLengthWrapperParams'",
                    variant);
      }
      if (!aReader->ReadBool(&p.consumed)) {
        return Fail(aReader,
                    "Error deserializing 'consumed' (bool) member of "
                    "'InputStreamLengthWrapperParams'",
                    variant);
      }
      if (!aReader->ReadRawBytes(&p.length, 8)) {
        return Fail(aReader, "Error bulk reading fields from int64_t", variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::EncryptedFileInputStreamParams: {
      const char* variant =
          "Error deserializing variant TEncryptedFileInputStreamParams of union "
          "InputStreamParams";
      EncryptedFileInputStreamParams p;
      if (!ReadNested(aReader, &p.inputStreamParams, depth)) {
        return Fail(aReader,
                    "Error deserializing 'inputStreamParams' (InputStreamParams) member of "
                    "'EncryptedFileInputStreamParams'",
                    variant);
      }
      // The key brings its own length from WriteByteSequenceParam, unlike the raw 4 bytes of
      // blockSize after it.
      if (!ReadParam(aReader, &p.key)) {
        return Fail(aReader,
                    "Error deserializing 'key' (uint8_t[]) member of "
                    "'EncryptedFileInputStreamParams'",
                    variant);
      }
      if (!aReader->ReadRawBytes(&p.blockSize, 4)) {
        return Fail(aReader, "Error bulk reading fields from uint32_t", variant);
      }
      *aResult = std::move(p);
      return true;
    }
    case InputStreamParams::Type::DataPipeReceiverStreamParams: {
      RefPtr<ipc::DataPipeReceiver> receiver;
      // The receiver must not be null, so a read that succeeds but yields null is refused just
      // like a failed one.
      if (!ipc::ReadDataPipeReceiver(aReader, &receiver) || !receiver) {
        if (receiver == nullptr) aReader->FatalError("unexpected null value");
        return Fail(aReader,
                    "Error deserializing 'pipe' (NotNull<DataPipeReceiver>) member of "
                    "'DataPipeReceiverStreamParams'",
                    "Error deserializing variant TDataPipeReceiverStreamParams of union "
                    "InputStreamParams");
      }
      *aResult = DataPipeReceiverStreamParams{
          RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(receiver.get()))};
      return true;
    }
    default:
      break;
  }
  aReader->FatalError("unknown variant of union InputStreamParams");
  return false;
}

}  // namespace

// Consumes aValue: the params are moved from as they are written, so the caller can't send the
// same value twice.
void ParamTraits<halvane::InputStreamParams>::Write(MessageWriter* aWriter,
                                                    halvane::InputStreamParams&& aValue) {
  WriteParams(aWriter, std::move(aValue));
}

// Starts the nesting count at 0 and leaves *aResult alone unless the whole value was read.
bool ParamTraits<halvane::InputStreamParams>::Read(MessageReader* aReader,
                                                   halvane::InputStreamParams* aResult) {
  halvane::InputStreamParams params;
  if (!ReadParams(aReader, &params, 0)) return false;
  *aResult = std::move(params);
  return true;
}

// An IPCStream adds nothing of its own to the message; its bytes are those of the
// InputStreamParams inside.
void ParamTraits<halvane::ipc::IPCStream>::Write(MessageWriter* aWriter,
                                                 halvane::ipc::IPCStream&& aValue) {
  WriteParams(aWriter, std::move(aValue.stream));
}

bool ParamTraits<halvane::ipc::IPCStream>::Read(MessageReader* aReader,
                                                halvane::ipc::IPCStream* aResult) {
  halvane::InputStreamParams params;
  // Calls ReadParams directly and adds one more error text that names the member of the outer
  // struct.
  if (!ReadParams(aReader, &params, 0)) {
    aReader->FatalError("Error deserializing 'stream' (InputStreamParams) member of 'IPCStream'");
    return false;
  }
  aResult->stream = std::move(params);
  return true;
}

// Serializes at the moment of writing, with the lazy form ruled out. A null stream makes
// SerializeIPCStream return false and so crashes here; an eager stream can't be absent.
void ParamTraits<halvane::ipc::EagerIPCStream>::Write(MessageWriter* aWriter,
                                                      const halvane::ipc::EagerIPCStream& aValue) {
  halvane::ipc::IPCStream value;
  if (!halvane::ipc::SerializeIPCStream(aValue.stream, &value, false)) {
    HLV_CRASH("Failed to serialize EagerIPCStream");
  }
  WriteParam(aWriter, std::move(value));
}

bool ParamTraits<halvane::ipc::EagerIPCStream>::Read(MessageReader* aReader,
                                                     halvane::ipc::EagerIPCStream* aResult) {
  halvane::ipc::IPCStream value;
  if (!ReadParam(aReader, &value)) return false;
  aResult->stream = halvane::ipc::DeserializeIPCStream(value);
  // A value that was read correctly but from which no stream could be made also fails the read, so
  // a successful read never hands over a null stream.
  return bool(aResult->stream);
}

}  // namespace IPC
