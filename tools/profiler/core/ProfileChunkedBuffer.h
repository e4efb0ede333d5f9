// The profiler's entry buffer: a chain of fixed-size chunks that a chunk manager hands out and
// takes back, with entries written across at most two chunks, and the readers and writers that
// walk an entry. Marker entries (MarkerEntry.h) are written through it.
//
//   ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex,
//                               std::make_unique<SingleChunkManager>(4096));
//   ProfileBufferBlockIndex index = buffer.ReserveAndPut(size, [&](ChunkedEntryWriter& w) {...});
#ifndef TOOLS_PROFILER_CORE_PROFILECHUNKEDBUFFER_H_
#define TOOLS_PROFILER_CORE_PROFILECHUNKEDBUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelcom/containers/bqCOMPtr.h"
#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane::baseprofiler {

// A position in a buffer's byte range; 0 is the null index (ranges start at 1).
using ProfileBufferIndex = uint64_t;
class ProfileBufferBlockIndex {
 public:
  constexpr ProfileBufferBlockIndex() = default;
  static constexpr ProfileBufferBlockIndex At(ProfileBufferIndex aIndex) {
    ProfileBufferBlockIndex index;
    index.mIndex = aIndex;
    return index;
  }
  constexpr ProfileBufferIndex ConvertToProfileBufferIndex() const { return mIndex; }
  constexpr explicit operator bool() const { return mIndex != 0; }

 private:
  ProfileBufferIndex mIndex = 0;
};

class ProfileBufferChunk;
struct ChunkDeleter {
  void operator()(ProfileBufferChunk* aChunk) const;
};
using ChunkPtr = std::unique_ptr<ProfileBufferChunk, ChunkDeleter>;

// One chunk: a 56-byte header followed by its buffer bytes, in one allocation.
class ProfileBufferChunk {
 public:
  static constexpr uint32_t kHeaderBytes = 56;
  // The allocation's size for a chunk of at least aMinTotalBytes (header included), rounded up
  // to a multiple of 8: the allocator's good size.
  static size_t GoodAllocationSize(size_t aMinTotalBytes);
  // A chunk whose whole allocation (header included) is the good size for aMinTotalBytes; null
  // when there is no memory.
  static ChunkPtr Create(size_t aMinTotalBytes);
  // Frees aChunk and every chunk chained after it.
  static void DestroyChain(ChunkPtr aChunk) { aChunk.reset(); }

  uint32_t BufferBytes() const { return mBufferBytes; }
  uint32_t OffsetFirstBlock() const { return mOffsetFirstBlock; }
  uint32_t OffsetPastLastBlock() const { return mOffsetPastLastBlock; }
  uint32_t RemainingBytes() const { return mBufferBytes - mOffsetPastLastBlock; }
  uint32_t BlockCount() const { return mBlockCount; }
  ProfileBufferIndex RangeStart() const { return mRangeStart; }
  TimeStamp StartTimeStamp() const { return mStartTime; }
  TimeStamp DoneTimeStamp() const { return mDoneTime; }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this) + kHeaderBytes; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this) + kHeaderBytes; }

  // The chunk starts receiving entries at byte aOffset (bytes before it belong to an entry that
  // began in the previous chunk).
  void SetRangeStartAndOffsets(ProfileBufferIndex aRangeStart, uint32_t aOffset);
  void SetRangeStart(ProfileBufferIndex aRangeStart) { mRangeStart = aRangeStart; }
  void MarkStarted(TimeStamp aTime) { mStartTime = aTime; }
  void MarkDone(TimeStamp aTime) { mDoneTime = aTime; }
  // Accounts aBytes of blocks and one more block; aBytes never exceeds the room left.
  void AddBlock(uint32_t aBytes);
  // Accounts the rest of the buffer as the start of one more block (it spills over).
  void FillWithBlockStart();

  ProfileBufferChunk* GetNext() const { return mNext.get(); }
  ChunkPtr ReleaseNext() { return std::move(mNext); }
  void SetLast(ChunkPtr aChunk);

 private:
  friend struct ChunkDeleter;
  explicit ProfileBufferChunk(uint32_t aBufferBytes) : mBufferBytes(aBufferBytes) {}
  ~ProfileBufferChunk() = default;

  ChunkPtr mNext;
  ProfileBufferIndex mRangeStart = 0;
  TimeStamp mStartTime;
  TimeStamp mDoneTime;
  uint32_t mBufferBytes;
  uint32_t mOffsetFirstBlock = 0;
  uint32_t mOffsetPastLastBlock = 0;
  uint32_t mBlockCount = 0;
};

// The shared state of one asynchronous chunk request: the buffer keeps one reference, every copy
// of the manager's callback another.
class RequestedChunkHolder {
 public:
  enum class State : uint8_t { Unused = 0, Requested = 1, Fulfilled = 2 };

  void AddRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  State GetState();
  // State 1; the request is pending.
  void StartRequest();
  // The manager's answer: state 2 with aChunk (a chunk stored earlier is destroyed).
  void AddRequestedChunk(ChunkPtr aChunk);
  // The fulfilled chunk, resetting the state to 0; null unless state 2.
  ChunkPtr GetChunkIfFulfilled();

 private:
  ~RequestedChunkHolder() = default;
  std::atomic<uint32_t> mRefCount{0};
  detail::MutexImpl mMutex;
  std::atomic<ProfilerThreadId> mOwningThread{0};
  State mState = State::Unused;
  ChunkPtr mChunk;
};

// The manager's callback for a requested chunk, holding a reference to the request's holder.
using ChunkReceiver = std::function<void(ChunkPtr)>;
using ChunkDestroyedCallback = std::function<void(const ProfileBufferChunk&)>;
using MallocSizeOf = size_t (*)(const void*);

class ProfileBufferChunkManager {
 public:
  virtual ~ProfileBufferChunkManager() = default;
  virtual size_t MaxTotalSize() const = 0;
  virtual ChunkPtr GetChunk() = 0;
  virtual void RequestChunk(ChunkReceiver&& aReceiver) = 0;
  virtual void FulfillChunkRequests() = 0;
  virtual void ReleaseChunk(ChunkPtr aChunk) = 0;
  virtual void SetChunkDestroyedCallback(ChunkDestroyedCallback&& aCallback) = 0;
  virtual ChunkPtr GetExtantReleasedChunks() = 0;
  virtual void ForgetUnreleasedChunks() = 0;
  virtual size_t SizeOfExcludingThis(MallocSizeOf aMallocSizeOf) const = 0;
  virtual size_t SizeOfIncludingThis(MallocSizeOf aMallocSizeOf) const = 0;
};

// The manager of a temporary buffer: exactly one chunk, handed out once.
class SingleChunkManager final : public ProfileBufferChunkManager {
 public:
  // A chunk of the good size for aTotalBytes (header included); null chunk without memory.
  explicit SingleChunkManager(size_t aTotalBytes);
  explicit SingleChunkManager(ChunkPtr aChunk);
  ~SingleChunkManager() override;
  size_t MaxTotalSize() const override { return mBufferBytes; }
  ChunkPtr GetChunk() override { return std::move(mInitialChunk); }
  void RequestChunk(ChunkReceiver&& aReceiver) override;
  void FulfillChunkRequests() override {}
  void ReleaseChunk(ChunkPtr aChunk) override;
  void SetChunkDestroyedCallback(ChunkDestroyedCallback&& aCallback) override;
  ChunkPtr GetExtantReleasedChunks() override { return std::move(mReleasedChunk); }
  void ForgetUnreleasedChunks() override {}
  size_t SizeOfExcludingThis(MallocSizeOf aMallocSizeOf) const override;
  size_t SizeOfIncludingThis(MallocSizeOf aMallocSizeOf) const override;

 private:
  ChunkPtr mInitialChunk;
  ChunkPtr mReleasedChunk;
  ChunkDestroyedCallback mChunkDestroyedCallback;
  uint32_t mBufferBytes = 0;
};

// Reads bytes across the end of one span and the start of a second.
class ProfileBufferEntryReader {
 public:
  ProfileBufferEntryReader() = default;
  ProfileBufferEntryReader(std::span<const uint8_t> aCurrent, std::span<const uint8_t> aNext,
                           ProfileBufferIndex aRangeStart = 0);
  size_t RemainingBytes() const { return mCurrent.size() + mNext.size(); }
  ProfileBufferIndex CurrentIndex() const { return mIndex; }
  std::span<const uint8_t> CurrentSpan() const { return mCurrent; }
  std::span<const uint8_t> NextSpan() const { return mNext; }
  void ReadBytes(void* aDest, size_t aBytes);
  uint8_t ReadByte();
  uint64_t ReadVarUint();
  // A string as written by ChunkedEntryWriter::WriteString: its characters, or for a literal
  // the characters its pointer names.
  std::string ReadString();
  // A varint length and that many bytes.
  std::string ReadLengthAndBytes();
  template <class T>
  T ReadObject() {
    T value;
    ReadBytes(&value, sizeof(value));
    return value;
  }
  void SkipBytes(size_t aBytes);

 private:
  std::span<const uint8_t> mCurrent;
  std::span<const uint8_t> mNext;
  ProfileBufferIndex mIndex = 0;
};

// A string to write into an entry: a static literal is written as its 8-byte address.
struct ProfilerStringView {
  std::string_view mText;
  bool mIsLiteral = false;
  // Varint of 2 × length + (characters follow), then the characters or the pointer.
  size_t SerializedBytes() const;
};

size_t ULEB128Size(uint64_t aValue);

// Writes an entry across the end of the current chunk and the start of the next.
class ChunkedEntryWriter {
 public:
  ChunkedEntryWriter(std::span<uint8_t> aCurrent, std::span<uint8_t> aNext);
  size_t RemainingBytes() const { return mCurrentSpan.size() + mNextSpanOrEmpty.size(); }
  void WriteBytes(const void* aSrc, size_t aBytes);
  void WriteByte(uint8_t aByte) { WriteBytes(&aByte, 1); }
  void WriteVarUint(uint64_t aValue);
  void WriteString(const ProfilerStringView& aString);
  template <class T>
  void WriteObject(const T& aValue) {
    WriteBytes(&aValue, sizeof(aValue));
  }
  void SkipBytes(size_t aBytes);
  void WriteFromReader(ProfileBufferEntryReader& aReader, size_t aBytes);

 private:
  void Advance(size_t aBytes);
  std::span<uint8_t> mCurrentSpan;
  std::span<uint8_t> mNextSpanOrEmpty;
};

class ProfileChunkedBuffer {
 public:
  enum class ThreadSafety { WithoutMutex, WithMutex };

  explicit ProfileChunkedBuffer(ThreadSafety aThreadSafety);
  ProfileChunkedBuffer(ThreadSafety aThreadSafety,
                       std::unique_ptr<ProfileBufferChunkManager> aManager);
  ~ProfileChunkedBuffer();
  ProfileChunkedBuffer(const ProfileChunkedBuffer&) = delete;
  ProfileChunkedBuffer& operator=(const ProfileChunkedBuffer&) = delete;

  // Drops the current manager and its chunks, takes aManager's first chunk as the current one and
  // requests the next.
  void SetChunkManager(std::unique_ptr<ProfileBufferChunkManager> aManager);
  bool IsThreadSafe() const { return mThreadSafety == ThreadSafety::WithMutex; }
  bool HasChunkManager() const { return mManager != nullptr; }

  // Reserves aEntryBytes (its size varint added in front), then hands a writer over the entry's
  // bytes to aWrite; a null index when no chunk can take it.
  ProfileBufferBlockIndex ReserveAndPut(size_t aEntryBytes,
                                        const std::function<void(ChunkedEntryWriter&)>& aWrite);
  // Takes an arrived requested chunk; tells whether a request is still pending.
  bool TakeRequestedChunk();

  ProfileBufferIndex RangeStart() const { return mRangeStart.load(); }
  ProfileBufferIndex RangeEnd();
  uint64_t PushedBlockCount();
  uint64_t ClearedBlockCount() const { return mClearedBlockCount.load(); }
  uint64_t FailedPutBytes();
  // The number of bytes that Serialize writes.
  size_t SerializationBytes();
  // Varint of the data's length, then (when there is data) the range start and the bytes.
  void Serialize(ChunkedEntryWriter& aWriter);
  // A reader over the only chunk that holds data; empty with no such chunk or more than one.
  ProfileBufferEntryReader SingleChunkReader();
  // The current chunk (for tests of the chunk switch); null when there is none.
  const ProfileBufferChunk* CurrentChunkForTest() const { return mCurrentChunk.get(); }
  const ProfileBufferChunk* NextChunksForTest() const { return mNextChunks.get(); }

 private:
  class MaybeLock;
  void RequestChunk();
  void ReleaseChunksLocked();
  ProfileBufferChunk* GetOrCreateCurrentChunk();
  ChunkPtr GetOrCreateNextChunk();
  void HandleRequestedChunk();
  ProfileBufferEntryReader SingleChunkReaderLocked();

  const ThreadSafety mThreadSafety;
  detail::MutexImpl mMutex;
  std::atomic<ProfilerThreadId> mOwningThread{0};
  std::unique_ptr<ProfileBufferChunkManager> mManager;
  ChunkPtr mCurrentChunk;
  ChunkPtr mNextChunks;
  RefPtr<RequestedChunkHolder> mRequestedChunkHolder;
  ProfileBufferIndex mNextChunkRangeStart = 1;
  std::atomic<ProfileBufferIndex> mRangeStart{1};
  uint64_t mPushedBlockCount = 0;
  std::atomic<uint64_t> mClearedBlockCount{0};
  uint64_t mFailedPutBytes = 0;
};

}  // namespace halvane::baseprofiler

#endif  // TOOLS_PROFILER_CORE_PROFILECHUNKEDBUFFER_H_
