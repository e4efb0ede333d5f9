// IPC::Message: the unit every IPC layer carries. A fixed 48-byte header followed by a payload of
// 4-byte aligned fields (padded with 0xBF), held in a SegmentedBuffer whose segments never move
// once written, plus the OS handles that travel beside the bytes and are referenced by index.
// Parameters are written with IPC::MessageWriter and read back with IPC::MessageReader
// (MessageParam.h).
#ifndef IPC_DUVUROVA_SRC_COMMON_MESSAGE_H_
#define IPC_DUVUROVA_SRC_COMMON_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "kelcom/containers/bqTArray.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace IPC {

class SegmentedBuffer;

// A read position inside a SegmentedBuffer.
class SegmentedBufferIterator {
 public:
  SegmentedBufferIterator() = default;
  explicit SegmentedBufferIterator(const SegmentedBuffer& aBuffer);

  bool Done() const { return mData == mDataEnd; }
  const char* Data() const { return mData; }
  size_t BytesLeftInSegment() const { return size_t(mDataEnd - mData); }
  bool HasRoomFor(size_t aBytes) const { return BytesLeftInSegment() >= aBytes; }
  uint64_t Offset() const { return mAbsoluteOffset; }
  size_t SegmentIndex() const { return mSegment; }

  // Moves by aBytes inside the current segment (the bytes must be there).
  void Advance(const SegmentedBuffer& aBuffer, size_t aBytes);
  // Moves by aBytes across segments; false without moving when fewer bytes remain.
  [[nodiscard]] bool Skip(const SegmentedBuffer& aBuffer, uint64_t aBytes);

 private:
  friend class SegmentedBuffer;
  size_t mSegment = 0;
  const char* mData = nullptr;
  const char* mDataEnd = nullptr;
  uint64_t mAbsoluteOffset = 0;
};

// Bytes in separately allocated segments: appending fills the last segment, then adds segments of
// the standard capacity, so bytes already written never move.
class SegmentedBuffer {
 public:
  struct Segment {
    char* mData;
    size_t mSize;
    size_t mCapacity;
    char* Start() const { return mData; }
    char* End() const { return mData + mSize; }
  };

  SegmentedBuffer(size_t aStandardCapacity) : mStandardCapacity(aStandardCapacity) {}
  ~SegmentedBuffer();
  SegmentedBuffer(const SegmentedBuffer&) = delete;
  SegmentedBuffer& operator=(const SegmentedBuffer&) = delete;

  uint64_t Size() const { return mSize; }
  size_t SegmentCount() const { return mSegments.Length(); }
  const Segment& SegmentAt(size_t aIndex) const { return mSegments[aIndex]; }
  size_t StandardCapacity() const { return mStandardCapacity; }

  // Adds an owned block as a new segment holding aSize used bytes of aCapacity.
  void AddSegment(char* aData, size_t aSize, size_t aCapacity);
  // Room for up to aWanted bytes at the end; *aGranted says how many (null when the segment table
  // cannot grow).
  char* ReserveTail(size_t aWanted, size_t* aGranted);
  void Append(const char* aData, size_t aBytes);
  // Removes everything after the position and moves the position to the new end; returns the
  // number of bytes removed.
  uint64_t DropAfter(SegmentedBufferIterator& aPosition);

 private:
  bool mOwning = true;
  AutoTArray<Segment, 1> mSegments;
  uint64_t mSize = 0;
  size_t mStandardCapacity;
};

using MessageHandle = halvane::UniqueFileHandle;

class Message {
 public:
  static constexpr int64_t MSG_ROUTING_NONE = INT64_MIN;
  static constexpr int64_t MSG_ROUTING_CONTROL = INT64_MAX;
  static constexpr uint32_t kHeaderSize = 48;
  static constexpr uint32_t kMaxHandles = 0x7FFF;
  static constexpr size_t kDefaultInitialCapacity = 64;
  static constexpr size_t kDefaultStandardCapacity = 4096;
  static constexpr uint8_t kPadding = 0xBF;

  enum NestedLevel : uint32_t { NOT_NESTED = 1, NESTED_INSIDE_SYNC = 2, NESTED_INSIDE_CPOW = 3 };
  enum Flags : uint32_t {
    NESTED_MASK = 0x3,
    PRIO_MASK = 0x1C,
    SYNC_BIT = 0x20,
    REPLY_BIT = 0x40,
    REPLY_ERROR_BIT = 0x80,
    LAZY_SEND_BIT = 0x100,
    COMPRESSION_MASK = 0x600,
    CONSTRUCTOR_BIT = 0x800,
    RELAY_BIT = 0x1000,
  };

  // Little-endian on the wire, exactly as stored.
  struct Header {
    uint32_t payload_size;
    uint32_t type;
    uint32_t flags;
    uint32_t event_footer_size;
    int64_t routing;
    int64_t txid;
    int64_t seqno;
    uint32_t num_handles;
    uint32_t reserved;
  };
  static_assert(sizeof(Header) == kHeaderSize);

  // aSegmentCapacity 0 means 64 bytes for the first segment and 4096 for the later ones.
  Message(int64_t aRoutingId, uint32_t aType, uint32_t aSegmentCapacity = 0, uint32_t aFlags = 1);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // One segment holding a copy of the bytes; the header is whatever was received.
  static Message* FromReceivedBytes(const char* aData, uint32_t aLength);
  static Message* NewSyncDispatchErrorReply(uint32_t aNestedLevel);
  // The size of the whole message the bytes so far announce, or 0 when it cannot be told yet.
  static uint32_t TotalSizeFromBytes(uint32_t aHeaderSize, const char* aStart, const char* aEnd);

  const Header* header() const { return mHeader; }
  Header* header() { return mHeader; }
  uint32_t type() const { return mHeader->type; }
  int64_t routing_id() const { return mHeader->routing; }
  uint32_t flags() const { return mHeader->flags; }
  uint32_t payload_size() const { return mHeader->payload_size; }
  uint32_t header_size() const { return mHeaderSize; }
  int64_t seqno() const { return mHeader->seqno; }
  void set_seqno(int64_t aSeqno) { mHeader->seqno = aSeqno; }
  int64_t transaction_id() const { return mHeader->txid; }
  void set_transaction_id(int64_t aTxid) { mHeader->txid = aTxid; }
  bool is_sync() const { return mHeader->flags & SYNC_BIT; }
  bool is_reply() const { return mHeader->flags & REPLY_BIT; }
  uint32_t nested_level() const { return mHeader->flags & NESTED_MASK; }

  const SegmentedBuffer& Buffers() const { return mBuffers; }
  // Payload size plus header size, as the port layer counts it.
  uint32_t size() const { return mHeaderSize + mHeader->payload_size; }

  // Appends aLength payload bytes with the alignment and 0xBF padding of every field.
  void WriteBytes(const void* aData, uint32_t aLength);
  // Appends a heap block (from malloc, aCapacity bytes, aSize used) as a segment of its own.
  void WriteAdoptedBlock(char* aBlock, uint32_t aSize, uint32_t aCapacity);
  // Raw bytes of a message that arrives in several reads; the header already announces them.
  void AppendReceivedBytes(const char* aData, uint32_t aLength);

  // A read position just after the header.
  SegmentedBufferIterator ReadPosition() const;
  // Reads aLength bytes and their padding; false when the payload runs out.
  [[nodiscard]] bool ReadBytesInto(SegmentedBufferIterator& aIter, void* aData,
                                   uint32_t aLength) const;
  // Scalars of 2, 4 or 8 bytes (each occupies 4 or 8 bytes on the wire).
  [[nodiscard]] bool ReadScalar(SegmentedBufferIterator& aIter, void* aValue, size_t aSize) const;
  bool HasBytesAvailable(const SegmentedBufferIterator& aIter, uint64_t aBytes) const;
  uint64_t BytesAvailable(const SegmentedBufferIterator& aIter) const;

  void AppendFooter(const void* aData, uint32_t aLength);
  [[nodiscard]] bool ExtractFooter(void* aBuffer, uint32_t aLength, bool aCut);

  // Writes the handle's index; false (the handle closed) at the 32,767th.
  [[nodiscard]] bool AttachHandle(MessageHandle aHandle);
  [[nodiscard]] bool TakeHandle(SegmentedBufferIterator& aIter, MessageHandle* aHandle);
  void ReplaceHandles(bqTArray<MessageHandle>&& aHandles);
  // Hands the attached handles to the caller, leaving none.
  bqTArray<MessageHandle> TakeHandles() { return std::move(mHandles); }
  uint32_t NumHandles() const { return mHandles.Length(); }
  bool HoldsAttachments() const { return !mHandles.IsEmpty() || !mPorts.empty(); }

  // Messaging ports travel beside the payload, taken by readers in the order they were attached.
  class AttachedPort {
   public:
    virtual ~AttachedPort() = default;
  };
  void AttachPort(std::unique_ptr<AttachedPort> aPort) { mPorts.push_back(std::move(aPort)); }
  // The next port not taken yet; null when there is none.
  std::unique_ptr<AttachedPort> ConsumePort() {
    return mNextPort < mPorts.size() ? std::move(mPorts[mNextPort++]) : nullptr;
  }
  std::vector<std::unique_ptr<AttachedPort>> TakePorts() {
    mNextPort = 0;
    return std::move(mPorts);
  }
  void SetPorts(std::vector<std::unique_ptr<AttachedPort>> aPorts) {
    mPorts = std::move(aPorts);
    mNextPort = 0;
  }
  size_t NumPorts() const { return mPorts.size(); }

  // Large-buffer bytes written inline because no shared memory could be made.
  uint32_t LargeBufferShmemFailureSize() const { return mLargeBufferShmemFailureSize; }
  void IncrementLargeBufferShmemFailureSize(uint32_t aBytes) {
    mLargeBufferShmemFailureSize += aBytes;
  }

 private:
  struct ReceivedTag {};
  Message(ReceivedTag, const char* aData, uint32_t aLength);
  void WritePadding(uint32_t aBytes);

  SegmentedBuffer mBuffers;
  Header* mHeader;
  uint32_t mHeaderSize = kHeaderSize;
  bqTArray<MessageHandle> mHandles;
  std::vector<std::unique_ptr<AttachedPort>> mPorts;
  size_t mNextPort = 0;
  uint32_t mLargeBufferShmemFailureSize = 0;
};

}  // namespace IPC

#endif  // IPC_DUVUROVA_SRC_COMMON_MESSAGE_H_
