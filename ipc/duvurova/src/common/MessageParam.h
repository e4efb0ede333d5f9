// The parameter encoding every protocol builds on: IPC::MessageWriter appends typed fields to a
// message's payload and IPC::MessageReader reads them back in the same order. Booleans are 32-bit
// words, 16-bit values take 4 bytes, long integers are widened to 64 bits; strings and byte
// sequences carry a count and then one large buffer (MessageBufferWriter, which moves runs above
// 64 KiB through shared memory). Readers treat the payload as outside input: they answer false on
// short or malformed data and never size an allocation from a count the bytes cannot back.
#ifndef IPC_DUVUROVA_SRC_COMMON_MESSAGEPARAM_H_
#define IPC_DUVUROVA_SRC_COMMON_MESSAGEPARAM_H_

#include <stdint.h>

#include <memory>
#include <utility>

#include "ipc/duvurova/src/common/Message.h"
#include "kelcom/base/Seam.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ipc {
class IProtocol;
class SharedMemoryCursor;
}  // namespace halvane::ipc

namespace IPC {

// The actor layer: where the failure reports of readers and writers go.
struct MessageActorHooks {
  // Hands aText to the actor's fatal-error operation; without the actor layer it stops the
  // process as a report without an actor does.
  void (*fatalError)(halvane::ipc::IProtocol* aActor, const char* aText);
};
halvane::Seam<MessageActorHooks>& MessageActorSeam();

// With an actor: the actor's fatal-error operation. Without: prints the text and stops with
// "Roruri error: \"<text>\". abort()ing as a result.".
void ReportFatalError(const char* aText, halvane::ipc::IProtocol* aActor);

class MessageWriter {
 public:
  explicit MessageWriter(Message& aMessage, halvane::ipc::IProtocol* aActor = nullptr)
      : mMessage(aMessage), mActor(aActor) {}

  Message* GetMessage() const { return &mMessage; }
  halvane::ipc::IProtocol* GetActor() const { return mActor; }
  void FatalError(const char* aText) const { ReportFatalError(aText, mActor); }

  bool WriteBool(bool aValue);
  bool WriteInt16(int16_t aValue);
  bool WriteUInt16(uint16_t aValue);
  bool WriteInt32(int32_t aValue);
  bool WriteUInt32(uint32_t aValue);
  bool WriteLongWidened(int32_t aValue);
  bool WriteULongWidened(uint32_t aValue);
  bool WriteInt64(int64_t aValue);
  bool WriteUInt64(uint64_t aValue);
  bool WriteDouble(double aValue);
  bool AppendRawBytes(const void* aData, uint32_t aLength);

 private:
  Message& mMessage;
  halvane::ipc::IProtocol* mActor;
};

class MessageReader {
 public:
  explicit MessageReader(const Message& aMessage, halvane::ipc::IProtocol* aActor = nullptr)
      : mMessage(aMessage), mIter(aMessage.ReadPosition()), mActor(aActor) {}

  const Message* GetMessage() const { return &mMessage; }
  halvane::ipc::IProtocol* GetActor() const { return mActor; }
  void FatalError(const char* aText) const { ReportFatalError(aText, mActor); }

  [[nodiscard]] bool ReadBool(bool* aValue);
  [[nodiscard]] bool ReadInt16(int16_t* aValue);
  [[nodiscard]] bool ReadUInt16(uint16_t* aValue);
  [[nodiscard]] bool ReadInt32(int32_t* aValue);
  [[nodiscard]] bool ReadUInt32(uint32_t* aValue);
  // 64 bits on the wire, the low 32 kept.
  [[nodiscard]] bool ReadLongWidened(uint32_t* aValue);
  [[nodiscard]] bool ReadInt64(int64_t* aValue);
  [[nodiscard]] bool ReadUInt64(uint64_t* aValue);
  [[nodiscard]] bool ReadDouble(double* aValue);
  [[nodiscard]] bool ReadRawBytes(void* aData, uint32_t aLength);
  bool HasBytesAvailable(uint64_t aBytes) const { return mMessage.HasBytesAvailable(mIter, aBytes); }
  uint64_t BytesAvailable() const { return mMessage.BytesAvailable(mIter); }

  // Moves the attached handle whose index is next in the payload out of the message.
  [[nodiscard]] bool ConsumeHandle(MessageHandle* aHandle);

 private:
  template <class T>
  bool ReadScalar(T* aValue);

  const Message& mMessage;
  SegmentedBufferIterator mIter;
  halvane::ipc::IProtocol* mActor;
};

// One run of bytes of a known length: inline up to 65,536 bytes, otherwise behind a flag and, when
// a region could be made, in shared memory. Pieces add up to the length; all but the last are
// multiples of 4 bytes.
class MessageBufferWriter {
 public:
  static constexpr uint32_t kInlineThreshold = 65536;
  MessageBufferWriter(MessageWriter* aWriter, uint32_t aFullLength);
  ~MessageBufferWriter();
  MessageBufferWriter(const MessageBufferWriter&) = delete;
  MessageBufferWriter& operator=(const MessageBufferWriter&) = delete;
  [[nodiscard]] bool WritePiece(const void* aData, uint32_t aLength);

 private:
  MessageWriter* mWriter;
  std::unique_ptr<halvane::ipc::SharedMemoryCursor> mShmemCursor;
  uint32_t remaining_ = 0;
};

class MessageBufferReader {
 public:
  MessageBufferReader(MessageReader* aReader, uint32_t aFullLength);
  ~MessageBufferReader();
  MessageBufferReader(const MessageBufferReader&) = delete;
  MessageBufferReader& operator=(const MessageBufferReader&) = delete;
  [[nodiscard]] bool ReadPiece(void* aData, uint32_t aLength);
  // Bytes still to come; 0 after a failed flag or handle.
  uint32_t Remaining() const { return remaining_; }
  // True when the bytes are in a region (whose size was checked against the length).
  bool InSharedMemory() const { return bool(mShmemCursor); }
  // Gives the rest up after a failure the caller has reported already.
  void Abandon() { remaining_ = 0; }

 private:
  MessageReader* mReader;
  std::unique_ptr<halvane::ipc::SharedMemoryCursor> mShmemCursor;
  uint32_t remaining_ = 0;
};

void WriteCStringParam(MessageWriter* aWriter, const bqACString& aString);
void WriteString16Param(MessageWriter* aWriter, const bqAString& aString);
template <class S>
struct ReadResult {
  bool mOk = false;
  S mValue;
};
ReadResult<bqCString> ReadCStringParam(MessageReader* aReader);
ReadResult<bqString> ReadString16Param(MessageReader* aReader);

// Reads a count and then the elements as one buffer. The destination grows as bytes arrive, so a
// count from the peer never reserves more than the payload (or a region whose size was checked)
// can fill; a count above mMaxCount fails before anything is allocated.
template <class T>
struct SequenceAllocator {
  // Storage for aCount elements, the earlier ones kept; null when it cannot be had.
  T* (*mResize)(void* aClosure, uint32_t aCount);
  void* mClosure;
  uint32_t mMaxCount = UINT32_MAX;
};
[[nodiscard]] bool ReadSequenceParam(MessageReader* aReader, SequenceAllocator<char> aAllocator);
[[nodiscard]] bool ReadSequenceParam(MessageReader* aReader,
                                     SequenceAllocator<char16_t> aAllocator);
// A byte sequence: 32-bit count, then one buffer.
void WriteByteSequenceParam(MessageWriter* aWriter, const void* aData, uint32_t aLength);
[[nodiscard]] bool ReadByteSequenceParam(MessageReader* aReader, bqTArray<uint8_t>* aOut);

// Sequences of other elements: the count, then each element written and read by the callback.
// A count is never used to reserve more than the bytes left in the payload could hold at
// aMinElementBytes each.
template <class E, class WriteElement>
bool WriteSequenceParam(MessageWriter* aWriter, const E* aElements, uint64_t aCount,
                        WriteElement aWrite) {
  if (aCount > UINT32_MAX) {
    aWriter->FatalError("invalid length passed to WriteSequenceParam");
    return false;
  }
  aWriter->WriteUInt32(uint32_t(aCount));
  for (uint64_t i = 0; i < aCount; ++i) {
    aWrite(aWriter, aElements[i]);
  }
  return true;
}
template <class E, class ReadElement>
bool ReadSequenceParam(MessageReader* aReader, bqTArray<E>* aOut, uint32_t aMinElementBytes,
                       ReadElement aRead) {
  uint32_t count;
  if (!aReader->ReadUInt32(&count)) {
    aReader->FatalError("failed to read byte length in ReadSequenceParam");
    return false;
  }
  const uint64_t backed = aReader->BytesAvailable() / (aMinElementBytes ? aMinElementBytes : 1);
  aOut->SetCapacity(size_t(std::min<uint64_t>(count, backed)));
  for (uint32_t i = 0; i < count; ++i) {
    E element{};
    if (!aRead(aReader, &element)) return false;
    aOut->AppendElement(std::move(element));
  }
  return true;
}

}  // namespace IPC

#endif  // IPC_DUVUROVA_SRC_COMMON_MESSAGEPARAM_H_
