/*
 * Stores variable-length profiler entries in chunks obtained from a chunk manager, giving each
 * entry a position in one ever-growing index range. A put takes the lock if the buffer uses one,
 * reserves room in the current chunk or across it and the next, and lets a callback fill the bytes
 * through a writer. A chunk that is full goes back to the manager, which reports chunks it
 * destroys through a callback that moves the range start. Spare chunks arrive through a
 * reference-counted holder shared with the manager's callback, so an answer may come at any time.
 * Readers undo what the writer encodes, and serialization copies out the data of a single chunk.
 */
#include "tools/profiler/core/ProfileChunkedBuffer.h"

#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

#include "platform/hlvglue/Assertions.h"

namespace halvane::baseprofiler {

namespace {

// The calling thread's profiler id, asked of the system once per thread.
ProfilerThreadId CurrentThreadId() {
  static thread_local const ProfilerThreadId tId = profiler_current_thread_id();
  return tId;
}

}  // namespace

// ---- Chunks ---------------------------------------------------------------------------------

void ChunkDeleter::operator()(ProfileBufferChunk* aChunk) const {
  // The chain is freed iteratively so that a long chain cannot exhaust the stack.
  while (aChunk) {
    // Detaching the successor first leaves mNext null, so the destructor on the next line has
    // nothing to recurse into. The chunk was built by placement new in malloc memory, hence the
    // explicit destructor call and free instead of delete.
    ProfileBufferChunk* next = aChunk->mNext.release();
    aChunk->~ProfileBufferChunk();
    free(aChunk);
    aChunk = next;
  }
}

// Adding 7 and clearing the low three bits rounds up: 100 becomes 104, and 104 stays 104. A size
// within 7 of the size_t maximum wraps to 0, which Create then refuses.
size_t ProfileBufferChunk::GoodAllocationSize(size_t aMinTotalBytes) {
  return (aMinTotalBytes + 7) & ~size_t(7);
}

ChunkPtr ProfileBufferChunk::Create(size_t aMinTotalBytes) {
  static_assert(sizeof(ProfileBufferChunk) <= kHeaderBytes);
  const size_t total = GoodAllocationSize(aMinTotalBytes);
  // At least one buffer byte must remain after the header, and the buffer size must fit the 32-bit
  // fields. A request for 4096 bytes gives 4040 buffer bytes.
  if (total <= kHeaderBytes || total - kHeaderBytes > UINT32_MAX) {
    return nullptr;
  }
  void* memory = malloc(total);
  if (!memory) {
    return nullptr;
  }
  return ChunkPtr(new (memory) ProfileBufferChunk(uint32_t(total - kHeaderBytes)));
}

// Equal offsets mean that no block starts in this chunk yet; SingleChunkReaderLocked relies on
// that to pass over chunks without data. aOffset is 0 for a fresh start, or the length of the tail
// of an entry spilled from the previous chunk.
void ProfileBufferChunk::SetRangeStartAndOffsets(ProfileBufferIndex aRangeStart, uint32_t aOffset) {
  HLV_RELEASE_ASSERT(aOffset <= mBufferBytes);
  mRangeStart = aRangeStart;
  mOffsetFirstBlock = aOffset;
  mOffsetPastLastBlock = aOffset;
}

void ProfileBufferChunk::AddBlock(uint32_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  mOffsetPastLastBlock += aBytes;
  ++mBlockCount;
}

// A spilled entry is counted here, in the chunk where it begins. The chunk that receives its tail
// gets only an offset from SetRangeStartAndOffsets, so the entry is not counted twice when cleared
// blocks are added up.
void ProfileBufferChunk::FillWithBlockStart() {
  mOffsetPastLastBlock = mBufferBytes;
  ++mBlockCount;
}

// Walks to the end of the chain, so chunks already linked are kept. A null aChunk leaves the chain
// as it was.
void ProfileBufferChunk::SetLast(ChunkPtr aChunk) {
  ProfileBufferChunk* last = this;
  while (last->mNext) {
    last = last->mNext.get();
  }
  last->mNext = std::move(aChunk);
}

// ---- Requested chunks -----------------------------------------------------------------------

RequestedChunkHolder::State RequestedChunkHolder::GetState() {
  detail::MutexAutoLock lock(mMutex);
  return mState;
}

void RequestedChunkHolder::StartRequest() {
  detail::MutexAutoLock lock(mMutex);
  mOwningThread = CurrentThreadId();
  mState = State::Requested;
  mOwningThread = 0;
}

void RequestedChunkHolder::AddRequestedChunk(ChunkPtr aChunk) {
  // Declared outside the locked scope so that a replaced chunk is freed only after the mutex has
  // been released.
  ChunkPtr earlier;
  {
    detail::MutexAutoLock lock(mMutex);
    mOwningThread = CurrentThreadId();
    earlier = std::move(mChunk);
    mChunk = std::move(aChunk);
    mState = State::Fulfilled;
    mOwningThread = 0;
  }
}

// A fulfilled request may carry a null chunk, when the manager had none to give. The state still
// returns to Unused, which is what allows RequestChunk to ask again.
ChunkPtr RequestedChunkHolder::GetChunkIfFulfilled() {
  detail::MutexAutoLock lock(mMutex);
  if (mState != State::Fulfilled) {
    return nullptr;
  }
  mState = State::Unused;
  return std::move(mChunk);
}

// ---- The single-chunk manager ---------------------------------------------------------------

SingleChunkManager::SingleChunkManager(size_t aTotalBytes)
    : SingleChunkManager(ProfileBufferChunk::Create(aTotalBytes)) {}

// mInitialChunk is declared before mBufferBytes and so is initialized first, which lets the size
// be read from it after the move. The size is kept on its own because the chunk leaves with the
// first GetChunk or RequestChunk.
SingleChunkManager::SingleChunkManager(ChunkPtr aChunk)
    : mInitialChunk(std::move(aChunk)),
      mBufferBytes(mInitialChunk ? mInitialChunk->BufferBytes() : 0) {}

SingleChunkManager::~SingleChunkManager() {
  mChunkDestroyedCallback = nullptr;
  mReleasedChunk.reset();
  mInitialChunk.reset();
}

// Answers before returning, on the caller's thread. Once the chunk has been handed out, the
// receiver gets null.
void SingleChunkManager::RequestChunk(ChunkReceiver&& aReceiver) {
  HLV_RELEASE_ASSERT(aReceiver);
  aReceiver(std::move(mInitialChunk));
}

// Keeps only the chain released last. The earlier one is reported chunk by chunk while still
// alive, then freed when this returns. If GetExtantReleasedChunks has just emptied the slot,
// giving the same chain back reports nothing.
void SingleChunkManager::ReleaseChunk(ChunkPtr aChunk) {
  ChunkPtr earlier = std::move(mReleasedChunk);
  mReleasedChunk = std::move(aChunk);
  if (earlier && mChunkDestroyedCallback) {
    for (const ProfileBufferChunk* chunk = earlier.get(); chunk; chunk = chunk->GetNext()) {
      mChunkDestroyedCallback(*chunk);
    }
  }
}

void SingleChunkManager::SetChunkDestroyedCallback(ChunkDestroyedCallback&& aCallback) {
  mChunkDestroyedCallback = std::move(aCallback);
}

// Counts just the chunks held here, not one the buffer is using. For each chunk the larger of the
// measured size and header plus buffer is taken, so a missing or zero measurement still yields the
// known size.
size_t SingleChunkManager::SizeOfExcludingThis(MallocSizeOf aMallocSizeOf) const {
  size_t size = 0;
  for (const ChunkPtr* chain : {&mInitialChunk, &mReleasedChunk}) {
    for (const ProfileBufferChunk* chunk = chain->get(); chunk; chunk = chunk->GetNext()) {
      size_t measured = aMallocSizeOf ? aMallocSizeOf(chunk) : 0;
      size_t own = ProfileBufferChunk::kHeaderBytes + chunk->BufferBytes();
      size += measured > own ? measured : own;
    }
  }
  return size;
}

size_t SingleChunkManager::SizeOfIncludingThis(MallocSizeOf aMallocSizeOf) const {
  return (aMallocSizeOf ? aMallocSizeOf(this) : 0) + SizeOfExcludingThis(aMallocSizeOf);
}

// ---- Readers and writers --------------------------------------------------------------------

size_t ULEB128Size(uint64_t aValue) {
  size_t size = 1;
  while (aValue >= 0x80) {
    aValue >>= 7;
    ++size;
  }
  return size;
}

namespace {

// Twice the length must fit the 32-bit length type of the entry's strings.
void CheckStringLength(std::string_view aText) {
  using Length = uint32_t;
  struct {
    uint64_t mLength;
    uint64_t Length() const { return mLength; }
  } aString{aText.size()};
  // The limit is 2147483647 and the comparison is strict, so the longest accepted text has
  // 2147483646 bytes. Doubled and with the flag bit added, that is 4294967293, which still fits 32
  // bits.
  HLV_RELEASE_ASSERT(aString.Length() < std::numeric_limits<Length>::max() / 2,
                     "Double the string length doesn't fit in Length type");
}

}  // namespace

// Must agree with WriteString, because an entry's size is fixed before it is written. The low bit
// of the length word tells whether characters follow: five inline characters give word 11 and 1 +
// 5 bytes, while a five-character literal gives word 10 and one byte plus a pointer.
size_t ProfilerStringView::SerializedBytes() const {
  CheckStringLength(mText);
  const uint64_t lengthWord = uint64_t(mText.size()) * 2 + (mIsLiteral ? 0 : 1);
  return ULEB128Size(lengthWord) + (mIsLiteral ? sizeof(const char*) : mText.size());
}

ProfileBufferEntryReader::ProfileBufferEntryReader(std::span<const uint8_t> aCurrent,
                                                   std::span<const uint8_t> aNext,
                                                   ProfileBufferIndex aRangeStart)
    : mCurrent(aCurrent), mNext(aNext), mIndex(aRangeStart) {
  // Keeps the rule that mCurrent is empty only when nothing is left to read. SkipBytes preserves
  // it.
  if (mCurrent.empty()) {
    mCurrent = mNext;
    mNext = {};
  }
}

void ProfileBufferEntryReader::ReadBytes(void* aDest, size_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  uint8_t* dest = static_cast<uint8_t*>(aDest);
  const size_t first = aBytes < mCurrent.size() ? aBytes : mCurrent.size();
  // An empty span may have a null data pointer, so memcpy is called only when there are bytes to
  // copy.
  if (first) memcpy(dest, mCurrent.data(), first);
  if (aBytes > first) memcpy(dest + first, mNext.data(), aBytes - first);
  SkipBytes(aBytes);
}

uint8_t ProfileBufferEntryReader::ReadByte() { return ReadObject<uint8_t>(); }

uint64_t ProfileBufferEntryReader::ReadVarUint() {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t byte = ReadByte();
    // The shift reaches 63 on the tenth byte, so an eleventh stops here before a shift of 70,
    // which would be undefined for a 64-bit value. As an example, bytes 0xAC 0x02 decode to 44 + 2
    // × 128 = 300.
    HLV_RELEASE_ASSERT(shift < 64);
    value |= uint64_t(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
}

std::string ProfileBufferEntryReader::ReadString() {
  const uint64_t lengthWord = ReadVarUint();
  const size_t length = size_t(lengthWord >> 1);
  if (lengthWord & 1) {
    std::string text(length, '\0');
    ReadBytes(text.data(), length);
    return text;
  }
  // Only the address was stored, so the literal must still exist in this process at that address.
  const char* literal = ReadObject<const char*>();
  return std::string(literal, length);
}

std::string ProfileBufferEntryReader::ReadLengthAndBytes() {
  const size_t length = size_t(ReadVarUint());
  std::string bytes(length, '\0');
  ReadBytes(bytes.data(), length);
  return bytes;
}

void ProfileBufferEntryReader::SkipBytes(size_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  mIndex += aBytes;
  if (aBytes < mCurrent.size()) {
    mCurrent = mCurrent.subspan(aBytes);
    return;
  }
  // With 3 bytes in mCurrent and 10 in mNext, skipping 5 leaves the last 8 bytes of mNext as
  // mCurrent. Skipping exactly 3 also moves on to mNext at once, so mCurrent is not left empty
  // while data remains.
  aBytes -= mCurrent.size();
  mCurrent = mNext.subspan(aBytes);
  mNext = {};
}

ChunkedEntryWriter::ChunkedEntryWriter(std::span<uint8_t> aCurrent, std::span<uint8_t> aNext)
    : mCurrentSpan(aCurrent), mNextSpanOrEmpty(aNext) {
  HLV_RELEASE_ASSERT(!mCurrentSpan.empty() || mNextSpanOrEmpty.empty());
}

// Moves on like the reader's SkipBytes, but checks nothing itself: callers must have asserted that
// aBytes fits in what remains.
void ChunkedEntryWriter::Advance(size_t aBytes) {
  if (aBytes < mCurrentSpan.size()) {
    mCurrentSpan = mCurrentSpan.subspan(aBytes);
    return;
  }
  aBytes -= mCurrentSpan.size();
  mCurrentSpan = mNextSpanOrEmpty.subspan(aBytes);
  mNextSpanOrEmpty = {};
}

void ChunkedEntryWriter::WriteBytes(const void* aSrc, size_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  const uint8_t* src = static_cast<const uint8_t*>(aSrc);
  const size_t first = aBytes < mCurrentSpan.size() ? aBytes : mCurrentSpan.size();
  if (first) memcpy(mCurrentSpan.data(), src, first);
  if (aBytes > first) memcpy(mNextSpanOrEmpty.data(), src + first, aBytes - first);
  Advance(aBytes);
}

// Emits the low seven bits first and sets the top bit on each byte but the last, so 300 becomes
// 0xAC 0x02. Going byte by byte through WriteByte lets the number straddle two chunks.
void ChunkedEntryWriter::WriteVarUint(uint64_t aValue) {
  for (;;) {
    HLV_RELEASE_ASSERT(RemainingBytes() >= 1);
    const uint8_t low = uint8_t(aValue & 0x7F);
    aValue >>= 7;
    WriteByte(aValue ? uint8_t(low | 0x80) : low);
    if (!aValue) return;
  }
}

void ChunkedEntryWriter::WriteString(const ProfilerStringView& aString) {
  CheckStringLength(aString.mText);
  WriteVarUint(uint64_t(aString.mText.size()) * 2 + (aString.mIsLiteral ? 0 : 1));
  if (aString.mIsLiteral) {
    WriteObject(aString.mText.data());
  } else {
    WriteBytes(aString.mText.data(), aString.mText.size());
  }
}

// The skipped bytes keep whatever the chunk's memory already held.
void ChunkedEntryWriter::SkipBytes(size_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  Advance(aBytes);
}

// The source and the destination may be split at different points. This splits at the reader's
// boundary and WriteBytes splits each piece again at the writer's. Both lengths are checked before
// anything is copied, and the reader advances only at the end.
void ChunkedEntryWriter::WriteFromReader(ProfileBufferEntryReader& aReader, size_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= RemainingBytes());
  HLV_RELEASE_ASSERT(aBytes <= aReader.RemainingBytes());
  std::span<const uint8_t> current = aReader.CurrentSpan();
  const size_t first = aBytes < current.size() ? aBytes : current.size();
  WriteBytes(current.data(), first);
  if (aBytes > first) WriteBytes(aReader.NextSpan().data(), aBytes - first);
  aReader.SkipBytes(aBytes);
}

// ---- The chunked buffer ---------------------------------------------------------------------

// Takes the buffer's mutex when it uses one, recording the owning thread while it is held.
class ProfileChunkedBuffer::MaybeLock {
 public:
  explicit MaybeLock(ProfileChunkedBuffer& aBuffer) : mBuffer(aBuffer) {
    if (mBuffer.IsThreadSafe()) {
      mBuffer.mMutex.lock();
      mBuffer.mOwningThread = CurrentThreadId();
    }
  }
  ~MaybeLock() {
    if (mBuffer.IsThreadSafe()) {
      // Cleared before unlocking; done afterwards, it could wipe the id just stored by the next
      // thread to take the mutex.
      mBuffer.mOwningThread = 0;
      mBuffer.mMutex.unlock();
    }
  }
  MaybeLock(const MaybeLock&) = delete;
  MaybeLock& operator=(const MaybeLock&) = delete;

 private:
  ProfileChunkedBuffer& mBuffer;
};

ProfileChunkedBuffer::ProfileChunkedBuffer(ThreadSafety aThreadSafety)
    : mThreadSafety(aThreadSafety) {}

ProfileChunkedBuffer::ProfileChunkedBuffer(ThreadSafety aThreadSafety,
                                           std::unique_ptr<ProfileBufferChunkManager> aManager)
    : mThreadSafety(aThreadSafety) {
  SetChunkManager(std::move(aManager));
}

ProfileChunkedBuffer::~ProfileChunkedBuffer() {
  MaybeLock lock(*this);
  ReleaseChunksLocked();
  // Callbacks held by the manager may keep the holder alive beyond this point. A late answer then
  // lands in the holder and is freed with it, without touching the buffer.
  mRequestedChunkHolder = nullptr;
}

// Call with the lock held. The callback captures the buffer, so it is removed before the manager
// goes. Chunks dropped this way therefore do not move the range start or add to the cleared block
// count.
void ProfileChunkedBuffer::ReleaseChunksLocked() {
  if (mManager) {
    mManager->SetChunkDestroyedCallback(nullptr);
  }
  mCurrentChunk.reset();
  mNextChunks.reset();
  mManager.reset();
}

void ProfileChunkedBuffer::SetChunkManager(std::unique_ptr<ProfileBufferChunkManager> aManager) {
  MaybeLock lock(*this);
  ReleaseChunksLocked();
  // Each manager gets a holder of its own, so a late answer from the old manager cannot reach the
  // new setup. mNextChunkRangeStart is not reset, so indices keep growing across managers.
  mRequestedChunkHolder = nullptr;
  mManager = std::move(aManager);
  if (!mManager) {
    return;
  }
  mRequestedChunkHolder = new RequestedChunkHolder();
  mManager->SetChunkDestroyedCallback([this](const ProfileBufferChunk& aChunk) {
    // Chunks are destroyed in range order, so the start only ever moves forward to this one's
    // end; another thread may be moving it at the same time.
    const ProfileBufferIndex end = aChunk.RangeStart() + aChunk.BufferBytes();
    // A failed exchange reloads start, so the loop ends once this end is stored or another thread
    // has stored one at least as far. Destroying a first chunk of 4040 bytes moves the start from
    // 1 to 4041. Atomics are needed because RangeStart and ClearedBlockCount read without the
    // lock.
    ProfileBufferIndex start = mRangeStart.load();
    while (start < end && !mRangeStart.compare_exchange_weak(start, end)) {
    }
    mClearedBlockCount.fetch_add(aChunk.BlockCount());
  });
  mCurrentChunk = mManager->GetChunk();
  if (mCurrentChunk) {
    mCurrentChunk->SetRangeStartAndOffsets(mNextChunkRangeStart, 0);
    mNextChunkRangeStart += mCurrentChunk->BufferBytes();
    mCurrentChunk->MarkStarted(TimeStamp::Now());
  }
  RequestChunk();
}

// Allows one request at a time: while one is pending, or answered but not yet collected by
// HandleRequestedChunk, this does nothing.
void ProfileChunkedBuffer::RequestChunk() {
  if (!mManager || !mRequestedChunkHolder ||
      mRequestedChunkHolder->GetState() != RequestedChunkHolder::State::Unused) {
    return;
  }
  // Must come before the manager is asked, since the manager may answer inside its RequestChunk,
  // as SingleChunkManager does. In the other order, Requested would overwrite Fulfilled and the
  // answer would not be collected.
  mRequestedChunkHolder->StartRequest();
  RefPtr<RequestedChunkHolder> holder = mRequestedChunkHolder;
  mManager->RequestChunk(
      [holder](ChunkPtr aChunk) { holder->AddRequestedChunk(std::move(aChunk)); });
}

// An arrived chunk becomes the current one if there is none, and otherwise joins the end of the
// spares. Spares get no index range until they are put to use, so ranges follow the order of use
// rather than of arrival.
void ProfileChunkedBuffer::HandleRequestedChunk() {
  if (!mRequestedChunkHolder) return;
  ChunkPtr chunk = mRequestedChunkHolder->GetChunkIfFulfilled();
  if (!chunk) return;
  if (!mCurrentChunk) {
    mCurrentChunk = std::move(chunk);
    mCurrentChunk->SetRangeStartAndOffsets(mNextChunkRangeStart, 0);
    mNextChunkRangeStart += mCurrentChunk->BufferBytes();
    mCurrentChunk->MarkStarted(TimeStamp::Now());
  } else if (!mNextChunks) {
    mNextChunks = std::move(chunk);
  } else {
    mNextChunks->SetLast(std::move(chunk));
  }
}

bool ProfileChunkedBuffer::TakeRequestedChunk() {
  MaybeLock lock(*this);
  HandleRequestedChunk();
  return mRequestedChunkHolder &&
         mRequestedChunkHolder->GetState() == RequestedChunkHolder::State::Requested;
}

// Needs a manager, which ReserveAndPut checks first. An already delivered chunk is preferred over
// asking the manager for one directly; null means neither source had any.
ProfileBufferChunk* ProfileChunkedBuffer::GetOrCreateCurrentChunk() {
  if (!mCurrentChunk) {
    HandleRequestedChunk();
  }
  if (!mCurrentChunk) {
    mCurrentChunk = mManager->GetChunk();
    if (mCurrentChunk) {
      mCurrentChunk->SetRangeStartAndOffsets(mNextChunkRangeStart, 0);
      mNextChunkRangeStart += mCurrentChunk->BufferBytes();
      mCurrentChunk->MarkStarted(TimeStamp::Now());
    }
  }
  return mCurrentChunk.get();
}

// Call this only while mCurrentChunk is set, or HandleRequestedChunk would install the arrived
// chunk as current instead of adding it to the spares. The returned chunk is detached from the
// chain, has no range yet, and belongs to the caller.
ChunkPtr ProfileChunkedBuffer::GetOrCreateNextChunk() {
  if (!mNextChunks) {
    HandleRequestedChunk();
  }
  if (!mNextChunks) {
    mNextChunks = mManager->GetChunk();
  }
  if (!mNextChunks) {
    return nullptr;
  }
  ChunkPtr next = std::move(mNextChunks);
  mNextChunks = next->ReleaseNext();
  return next;
}

ProfileBufferBlockIndex ProfileChunkedBuffer::ReserveAndPut(
    size_t aEntryBytes, const std::function<void(ChunkedEntryWriter&)>& aWrite) {
  MaybeLock lock(*this);
  if (!mManager) {
    return {};
  }
  // The size prefix counts towards the room needed and towards the failed bytes: a 200-byte entry
  // takes 2 + 200 = 202.
  const size_t total = ULEB128Size(aEntryBytes) + aEntryBytes;
  ProfileBufferChunk* current = GetOrCreateCurrentChunk();
  if (!current) {
    mFailedPutBytes += total;
    return {};
  }

  // Taken before AddBlock or FillWithBlockStart moves the offset, so it names the entry's first
  // byte, where the size prefix starts.
  const ProfileBufferBlockIndex index =
      ProfileBufferBlockIndex::At(current->RangeStart() + current->OffsetPastLastBlock());
  std::span<uint8_t> currentSpan;
  std::span<uint8_t> nextSpan;
  bool currentFull = false;
  ChunkPtr spilled;
  if (total <= current->RemainingBytes()) {
    currentSpan = std::span<uint8_t>(current->Bytes() + current->OffsetPastLastBlock(), total);
    current->AddBlock(uint32_t(total));
    currentFull = current->RemainingBytes() == 0;
  } else if (total >= current->BufferBytes()) {
    mFailedPutBytes += total;
    return {};
  } else {
    spilled = GetOrCreateNextChunk();
    if (!spilled) {
      // The current chunk stays in place, so a smaller entry can still use its remaining room, and
      // a later put may find the chunk requested here.
      RequestChunk();
      mFailedPutBytes += total;
      return {};
    }
    // At least 1, because a chunk that becomes full is replaced at the end of the same put. For
    // example, with 4040-byte chunks, 4000 bytes used and a total of 100, 40 bytes go here and 60
    // into the next chunk, whose first block then starts at offset 60.
    const uint32_t inCurrent = current->RemainingBytes();
    const uint32_t inNext = uint32_t(total) - inCurrent;
    if (inNext >= spilled->BufferBytes()) {
      // Its chunk is smaller than the current one's spill; the entry can't be placed.
      ChunkPtr rest = std::move(mNextChunks);
      // The chunk returns to the front of the spares. The rest was moved out first because
      // assigning over mNextChunks would free it.
      mNextChunks = std::move(spilled);
      mNextChunks->SetLast(std::move(rest));
      mFailedPutBytes += total;
      return {};
    }
    currentSpan = std::span<uint8_t>(current->Bytes() + current->OffsetPastLastBlock(), inCurrent);
    current->FillWithBlockStart();
    spilled->SetRangeStartAndOffsets(mNextChunkRangeStart, inNext);
    mNextChunkRangeStart += spilled->BufferBytes();
    spilled->MarkStarted(TimeStamp::Now());
    nextSpan = std::span<uint8_t>(spilled->Bytes(), inNext);
    currentFull = true;
  }
  ++mPushedBlockCount;

  ChunkedEntryWriter writer(currentSpan, nextSpan);
  // Uses up the prefix bytes included in total, leaving the writer exactly aEntryBytes for aWrite.
  // The callback runs with the lock held, so other threads using a locked buffer wait for it.
  writer.WriteVarUint(aEntryBytes);
  aWrite(writer);

  // The switch waits until aWrite has finished, since the writer points into this chunk and the
  // manager may free it once it is released.
  if (currentFull) {
    mCurrentChunk->MarkDone(TimeStamp::Now());
    ChunkPtr next = std::move(spilled);
    if (!next) {
      // Has to run while mCurrentChunk still holds the full chunk, as GetOrCreateNextChunk
      // requires. If it returns null, the buffer is left without a current chunk and the next put
      // tries again.
      next = GetOrCreateNextChunk();
      if (next) {
        next->SetRangeStartAndOffsets(mNextChunkRangeStart, 0);
        mNextChunkRangeStart += next->BufferBytes();
        next->MarkStarted(TimeStamp::Now());
      }
    }
    ChunkPtr done = std::move(mCurrentChunk);
    mCurrentChunk = std::move(next);
    mManager->ReleaseChunk(std::move(done));
    if (!mCurrentChunk || !mNextChunks) {
      RequestChunk();
    }
  }
  return index;
}

// The end is exclusive. Without a current chunk it is where the next chunk's range would begin,
// which is 1 for a buffer that never had one.
ProfileBufferIndex ProfileChunkedBuffer::RangeEnd() {
  MaybeLock lock(*this);
  if (!mCurrentChunk) {
    return mNextChunkRangeStart;
  }
  return mCurrentChunk->RangeStart() + mCurrentChunk->OffsetPastLastBlock();
}

uint64_t ProfileChunkedBuffer::PushedBlockCount() {
  MaybeLock lock(*this);
  return mPushedBlockCount;
}

uint64_t ProfileChunkedBuffer::FailedPutBytes() {
  MaybeLock lock(*this);
  return mFailedPutBytes;
}

// Call with the lock held. Spare chunks are not scanned, as they hold no entries yet. The result
// is a view into the chunk, not a copy, so it is usable only while that chunk exists.
ProfileBufferEntryReader ProfileChunkedBuffer::SingleChunkReaderLocked() {
  const ProfileBufferChunk* found = nullptr;
  auto scan = [&](const ProfileBufferChunk* aChain) {
    for (const ProfileBufferChunk* chunk = aChain; chunk; chunk = chunk->GetNext()) {
      if (chunk->OffsetFirstBlock() == chunk->OffsetPastLastBlock()) continue;
      if (found) return false;
      found = chunk;
    }
    return true;
  };
  // The manager's released chunks are looked at without taking them over.
  ChunkPtr released = mManager ? mManager->GetExtantReleasedChunks() : nullptr;
  bool single = scan(released.get()) && scan(mCurrentChunk.get());
  // Given back before the early return below, so the manager regains its chunks whatever the scan
  // found.
  if (released) {
    mManager->ReleaseChunk(std::move(released));
  }
  if (!single || !found) {
    return {};
  }
  const uint32_t length = found->OffsetPastLastBlock() - found->OffsetFirstBlock();
  return ProfileBufferEntryReader(
      std::span<const uint8_t>(found->Bytes() + found->OffsetFirstBlock(), length), {},
      found->RangeStart() + found->OffsetFirstBlock());
}

ProfileBufferEntryReader ProfileChunkedBuffer::SingleChunkReader() {
  MaybeLock lock(*this);
  return SingleChunkReaderLocked();
}

// Without data the result is 1, the varint for zero; with 300 bytes it is 2 + 8 + 300 = 310. The
// lock is taken separately here and in Serialize, so the size holds only while no entry is added
// in between.
size_t ProfileChunkedBuffer::SerializationBytes() {
  MaybeLock lock(*this);
  if (!mManager) {
    return 1;
  }
  const size_t length = SingleChunkReaderLocked().RemainingBytes();
  return ULEB128Size(length) + (length ? sizeof(ProfileBufferIndex) + length : 0);
}

void ProfileChunkedBuffer::Serialize(ChunkedEntryWriter& aWriter) {
  MaybeLock lock(*this);
  if (!mManager) {
    aWriter.WriteVarUint(0);
    return;
  }
  ProfileBufferEntryReader reader = SingleChunkReaderLocked();
  const size_t length = reader.RemainingBytes();
  aWriter.WriteVarUint(length);
  if (length) {
    // Written before the copy, because WriteFromReader advances the reader and with it
    // CurrentIndex.
    aWriter.WriteObject(reader.CurrentIndex());
    aWriter.WriteFromReader(reader, length);
  }
}

}  // namespace halvane::baseprofiler
