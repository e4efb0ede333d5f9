/*
 * Builds, stores and reads back a message as a chain of heap blocks: a fixed header at the start
 * of the first block, then a payload in which each item is padded to four bytes. Writers append
 * through the segmented buffer and keep the header's payload_size in step; readers walk the same
 * blocks with an iterator that starts just past the header. Received bytes go in unchanged, with
 * payload_size as the peer wrote it. A footer is the last payload item and can be cut off again.
 * Handles stay in a side array, and the payload carries their indexes.
 */
#include "ipc/duvurova/src/common/Message.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

namespace IPC {

namespace {

// Rounds up by adding and masking, so the alignment must be a power of two: 5 with alignment 4
// gives (5 + 3) & ~3 = 8. The assertion stops the addition from wrapping to a small size.
uint32_t AlignInt(uint32_t aBytes, uint32_t aAlignment) {
  HLV_RELEASE_ASSERT(aBytes <= 0xffffffffu - (aAlignment - 1),
                     "bytes <= 0xffffffffui32 - (alignment - 1)");
  return (aBytes + aAlignment - 1) & ~(aAlignment - 1);
}

// WritePadding copies straight from this array, so its length is the limit for one padding run.
const char kPaddingBytes[4] = {'\xBF', '\xBF', '\xBF', '\xBF'};

}  // namespace

// ---- SegmentedBufferIterator ------------------------------------------------------------------

SegmentedBufferIterator::SegmentedBufferIterator(const SegmentedBuffer& aBuffer) {
  if (aBuffer.SegmentCount() > 0) {
    const auto& first = aBuffer.SegmentAt(0);
    mData = first.Start();
    mDataEnd = first.End();
  }
}

// Crosses at most one block boundary, so callers split longer moves. A position that reaches a
// block's end moves to the start of the next block; only in the last block does it stay at the
// end.
void SegmentedBufferIterator::Advance(const SegmentedBuffer& aBuffer, size_t aBytes) {
  HLV_RELEASE_ASSERT(mSegment < aBuffer.SegmentCount());
  const auto& segment = aBuffer.SegmentAt(mSegment);
  HLV_RELEASE_ASSERT(segment.Start() <= mData);
  HLV_RELEASE_ASSERT(mData <= mDataEnd);
  // Fails if the block has grown or been cut since the iterator was set up, as its stored end is
  // then stale.
  HLV_RELEASE_ASSERT(mDataEnd == segment.End());
  HLV_RELEASE_ASSERT(HasRoomFor(aBytes));
  mData += aBytes;
  mAbsoluteOffset += aBytes;
  if (mData == mDataEnd && mSegment + 1 < aBuffer.SegmentCount()) {
    ++mSegment;
    const auto& next = aBuffer.SegmentAt(mSegment);
    mData = next.Start();
    mDataEnd = next.End();
    // Holds because the chain must contain no empty blocks after the first; DropAfter removes a
    // block it empties for this reason.
    HLV_RELEASE_ASSERT(mData < mDataEnd);
  }
}

// Returns false and leaves the position alone when fewer than aBytes remain. Longer moves go from
// whichever end is nearer, to touch fewer blocks.
bool SegmentedBufferIterator::Skip(const SegmentedBuffer& aBuffer, uint64_t aBytes) {
  if (aBytes <= BytesLeftInSegment()) {
    Advance(aBuffer, size_t(aBytes));
    return true;
  }
  // Subtracting from the size, rather than adding to the offset, keeps a huge aBytes from
  // overflowing.
  if (aBuffer.Size() - mAbsoluteOffset < aBytes) {
    return false;
  }
  const uint64_t target = mAbsoluteOffset + aBytes;
  uint64_t toEnd = aBuffer.Size() - target;
  if (aBytes - BytesLeftInSegment() < toEnd) {
    uint64_t left = aBytes;
    while (left > 0) {
      size_t step = size_t(std::min<uint64_t>(left, BytesLeftInSegment()));
      Advance(aBuffer, step);
      left -= step;
    }
    return true;
  }
  // Nearer the end: walk back from the last segment.
  size_t index = aBuffer.SegmentCount();
  while (true) {
    HLV_RELEASE_ASSERT(index > 0);
    --index;
    const auto& segment = aBuffer.SegmentAt(index);
    // With three blocks of 100 and a skip of 250 from the start, toEnd is 50 and the position
    // lands 50 before the end of the third. For a skip of 200, toEnd is 100, so the walk goes on
    // to the second block with 0 left.
    if (toEnd < segment.mSize || index == 0) {
      mSegment = index;
      mDataEnd = segment.End();
      mData = mDataEnd - toEnd;
      mAbsoluteOffset = target;
      // A target on a block boundary was found as the end of the earlier block; advancing by zero
      // moves it to the start of the next, as a forward walk would.
      if (mData == mDataEnd && mSegment + 1 < aBuffer.SegmentCount()) {
        Advance(aBuffer, 0);
      }
      return true;
    }
    toEnd -= segment.mSize;
  }
}

// ---- SegmentedBuffer --------------------------------------------------------------------------

SegmentedBuffer::~SegmentedBuffer() {
  if (mOwning) {
    for (auto& segment : mSegments) {
      free(segment.mData);
    }
  }
}

// Takes ownership of aData, which must come from the malloc family because the buffer releases it
// with free.
void SegmentedBuffer::AddSegment(char* aData, size_t aSize, size_t aCapacity) {
  HLV_RELEASE_ASSERT(mOwning);
  mSegments.AppendElement(Segment{aData, aSize, aCapacity});
  mSize += aSize;
}

// May grant less than wanted, so callers loop: with 10 bytes spare in the last block and 100
// wanted, it grants 10, and the next call opens a new block. The granted bytes already count in
// the size but are uninitialised until the caller fills them.
char* SegmentedBuffer::ReserveTail(size_t aWanted, size_t* aGranted) {
  HLV_RELEASE_ASSERT(mOwning);
  HLV_RELEASE_ASSERT(mStandardCapacity);
  char* tail;
  size_t granted;
  if (!mSegments.IsEmpty() && mSegments.LastElement().mCapacity != mSegments.LastElement().mSize) {
    Segment& last = mSegments.LastElement();
    HLV_RELEASE_ASSERT(last.mCapacity >= last.mSize);
    granted = std::min(last.mCapacity - last.mSize, aWanted);
    tail = last.End();
    last.mSize += granted;
  } else {
    char* data = static_cast<char*>(hlv_xmalloc(mStandardCapacity));
    granted = std::min(mStandardCapacity, aWanted);
    mSegments.AppendElement(Segment{data, granted, mStandardCapacity});
    tail = data;
  }
  mSize += granted;
  *aGranted = granted;
  return tail;
}

void SegmentedBuffer::Append(const char* aData, size_t aBytes) {
  while (aBytes > 0) {
    size_t granted = 0;
    char* tail = ReserveTail(aBytes, &granted);
    memcpy(tail, aData, granted);
    aData += granted;
    aBytes -= granted;
  }
}

// Truncates the buffer at the position and returns the number of bytes removed. The position ends
// up at the new end of the buffer; other iterators into the removed part become invalid.
uint64_t SegmentedBuffer::DropAfter(SegmentedBufferIterator& aPosition) {
  if (aPosition.Done() && aPosition.mSegment + 1 >= mSegments.Length()) {
    return 0;
  }
  uint64_t removed = 0;
  size_t keep = aPosition.mSegment + 1;
  for (size_t i = keep; i < mSegments.Length(); ++i) {
    removed += mSegments[i].mSize;
    if (mOwning) free(mSegments[i].mData);
  }
  mSegments.RemoveElementsAt(keep, mSegments.Length() - keep);
  Segment& current = mSegments[aPosition.mSegment];
  size_t cut = size_t(current.End() - aPosition.mData);
  removed += cut;
  // Only the size shrinks, so the freed room is spare capacity that ReserveTail can hand out
  // again.
  current.mSize -= cut;
  if (current.mSize == 0) {
    if (mOwning) free(current.mData);
    mSegments.RemoveElementAt(aPosition.mSegment);
  }
  mSize -= removed;
  if (mSegments.IsEmpty()) {
    aPosition.mSegment = 0;
    aPosition.mData = aPosition.mDataEnd = nullptr;
  } else {
    aPosition.mSegment = mSegments.Length() - 1;
    aPosition.mData = aPosition.mDataEnd = mSegments.LastElement().End();
  }
  return removed;
}

// ---- Message ----------------------------------------------------------------------------------

Message::Message(int64_t aRoutingId, uint32_t aType, uint32_t aSegmentCapacity, uint32_t aFlags)
    : mBuffers(aSegmentCapacity ? aSegmentCapacity : kDefaultStandardCapacity) {
  mHeaderSize = AlignInt(kHeaderSize, 4);
  size_t initial = aSegmentCapacity ? aSegmentCapacity : kDefaultInitialCapacity;
  // The header must lie in one piece in the first block, since mHeader points straight at it; a
  // smaller requested capacity is raised for this block alone.
  if (initial < mHeaderSize) initial = mHeaderSize;
  char* first = static_cast<char*>(hlv_xmalloc(initial));
  // Only the header counts as used; the rest of the block takes the first payload bytes.
  mBuffers.AddSegment(first, mHeaderSize, initial);
  mHeader = reinterpret_cast<Header*>(first);
  memset(mHeader, 0, mHeaderSize);
  mHeader->payload_size = 0;
  mHeader->type = aType;
  mHeader->flags = aFlags;
  mHeader->routing = aRoutingId;
  mHeader->event_footer_size = 0;
  mHeader->num_handles = 0;
  mHeader->txid = -1;
  mHeader->seqno = 0;
  mHeader->reserved = 0;
}

Message::Message(ReceivedTag, const char* aData, uint32_t aLength)
    : mBuffers(kDefaultStandardCapacity) {
  // Rounding up leaves up to seven spare bytes, which later appended bytes fill first.
  uint32_t capacity = AlignInt(aLength, 8);
  if (capacity != 0) {
    char* data = static_cast<char*>(hlv_xmalloc(capacity));
    memcpy(data, aData, aLength);
    mBuffers.AddSegment(data, aLength, capacity);
  }
  // Too short an input, including an empty one, aborts here, before mHeader is pointed at a
  // partial header.
  HLV_RELEASE_ASSERT(mHeaderSize <= aLength, "header_size <= length");
  HLV_RELEASE_ASSERT(mBuffers.SegmentCount() > 0, "!mSegments.empty()");
  mHeader = reinterpret_cast<Header*>(mBuffers.SegmentAt(0).Start());
}

Message::~Message() = default;

Message* Message::FromReceivedBytes(const char* aData, uint32_t aLength) {
  return new Message(ReceivedTag{}, aData, aLength);
}

Message* Message::NewSyncDispatchErrorReply(uint32_t aNestedLevel) {
  // The nested level is ORed in unshifted, so it must already be in the form the flags use.
  return new Message(0, 0, 0, aNestedLevel | SYNC_BIT | REPLY_BIT | REPLY_ERROR_BIT);
}

// Returns header plus payload size, which may exceed the bytes at hand; 140 for a header of 40 and
// a payload of 100. Zero means either that the header is not complete yet or that the total does
// not fit 32 bits.
uint32_t Message::TotalSizeFromBytes(uint32_t aHeaderSize, const char* aStart, const char* aEnd) {
  if (aEnd < aStart) return 0;
  size_t length = size_t(aEnd - aStart);
  if (length < sizeof(uint32_t) || length < aHeaderSize) return 0;
  uint32_t payload;
  // Relies on payload_size being the header's first field; memcpy is used because aStart may be
  // unaligned.
  memcpy(&payload, aStart, sizeof(payload));
  uint64_t total = uint64_t(aHeaderSize) + payload;
  if (total > UINT32_MAX) return 0;
  return uint32_t(total);
}

void Message::WritePadding(uint32_t aBytes) {
  HLV_RELEASE_ASSERT(aBytes <= 4, "padding <= 4");
  mBuffers.Append(kPaddingBytes, aBytes);
}

// Writing 5 bytes at payload size 8 gives a new size of 13, stored as 16, and three padding bytes
// follow the data.
void Message::WriteBytes(const void* aData, uint32_t aLength) {
  uint32_t offset = AlignInt(mHeader->payload_size, 4);
  uint32_t padding = (mHeaderSize + offset) % 4;
  uint64_t newSize = uint64_t(offset) + padding + aLength;
  // The margin of 3 leaves room for rounding the new size up to four.
  HLV_RELEASE_ASSERT(newSize <= 0xffffffffu - 3, "new_size.isValid()");
  // Padding of a previous unaligned write (never left by the writers here).
  WritePadding(offset - mHeader->payload_size + padding);
  // Must come after the leading padding, which is computed from the old payload size.
  mHeader->payload_size = AlignInt(uint32_t(newSize), 4);
  mBuffers.Append(static_cast<const char*>(aData), aLength);
  WritePadding(AlignInt(aLength, 4) - aLength);
}

// Links a caller's malloc block into the chain without copying it. Ownership passes in every case:
// an empty block is freed at once, and the block may move when it is resized, so the caller must
// drop its pointer.
void Message::WriteAdoptedBlock(char* aBlock, uint32_t aSize, uint32_t aCapacity) {
  uint32_t offset = AlignInt(mHeader->payload_size, 4);
  uint64_t newSize = uint64_t(offset) + aSize;
  HLV_RELEASE_ASSERT(newSize <= 0xffffffffu - 3, "new_size.isValid()");
  // Goes before the block is linked, so that it fills the tail of the preceding data.
  WritePadding(offset - mHeader->payload_size);
  mHeader->payload_size = AlignInt(uint32_t(newSize), 4);
  // A capacity that is a multiple of four lets the trailing padding fit in the adopted block: size
  // and capacity 5 become capacity 8, with room for three more bytes.
  uint32_t capacity = AlignInt(aCapacity, 4);
  HLV_RELEASE_ASSERT(aSize <= aCapacity, "aSize <= aCapacity");
  if (aSize == 0) {
    free(aBlock);
  } else {
    if (capacity != aCapacity) aBlock = static_cast<char*>(hlv_xrealloc(aBlock, capacity));
    mBuffers.AddSegment(aBlock, aSize, capacity);
  }
  WritePadding(AlignInt(aSize, 4) - aSize);
}

// Leaves payload_size alone, because the received header already states the full payload.
void Message::AppendReceivedBytes(const char* aData, uint32_t aLength) {
  mBuffers.Append(aData, aLength);
  // The first segment may have been full; the header stays where it is.
}

SegmentedBufferIterator Message::ReadPosition() const {
  SegmentedBufferIterator iter(mBuffers);
  HLV_RELEASE_ASSERT(iter.Skip(mBuffers, mHeaderSize));
  return iter;
}

// Counts what the buffer really holds, not what payload_size claims, and includes a footer not yet
// cut off.
uint64_t Message::BytesAvailable(const SegmentedBufferIterator& aIter) const {
  return mBuffers.Size() - aIter.Offset();
}

bool Message::HasBytesAvailable(const SegmentedBufferIterator& aIter, uint64_t aBytes) const {
  return BytesAvailable(aIter) >= aBytes;
}

// Copies piecewise across blocks, then skips the padding WriteBytes added. On false, aData may be
// partly filled and the iterator moved.
bool Message::ReadBytesInto(SegmentedBufferIterator& aIter, void* aData, uint32_t aLength) const {
  uint32_t padding = AlignInt(aLength, 4) - aLength;
  char* out = static_cast<char*>(aData);
  uint32_t left = aLength;
  while (left > 0) {
    if (aIter.Done()) return false;
    size_t step = std::min<size_t>(left, aIter.BytesLeftInSegment());
    memcpy(out, aIter.Data(), step);
    aIter.Advance(mBuffers, step);
    out += step;
    left -= uint32_t(step);
  }
  return aIter.Skip(mBuffers, padding);
}

bool Message::ReadScalar(SegmentedBufferIterator& aIter, void* aValue, size_t aSize) const {
  // A value under four bytes still occupies a four-byte slot; larger sizes must be multiples of
  // four to match the writer's rounding.
  size_t aligned = aSize < 4 ? 4 : aSize;
  if (aIter.HasRoomFor(aligned)) {
    HLV_RELEASE_ASSERT(!aIter.Done());
    memcpy(aValue, aIter.Data(), aSize);
    aIter.Advance(mBuffers, aligned);
    return true;
  }
  // Checked before copying, so a short message leaves both the value and the iterator untouched.
  if (!HasBytesAvailable(aIter, aligned)) return false;
  char* out = static_cast<char*>(aValue);
  size_t left = aSize;
  while (left > 0) {
    size_t step = std::min(left, aIter.BytesLeftInSegment());
    memcpy(out, aIter.Data(), step);
    aIter.Advance(mBuffers, step);
    out += step;
    left -= step;
  }
  return aIter.Skip(mBuffers, aligned - aSize);
}

void Message::AppendFooter(const void* aData, uint32_t aLength) {
  if (aLength == 0) return;
  WriteBytes(aData, aLength);
}

// Copies out the last aLength bytes as AppendFooter padded them, so the length must match the one
// written. With payload 40 and length 6, the footer takes 8 bytes and starts at payload offset 32.
bool Message::ExtractFooter(void* aBuffer, uint32_t aLength, bool aCut) {
  if (aLength == 0) return true;
  uint32_t payload = mHeader->payload_size;
  // The writers here keep the size a multiple of four, but a received header holds whatever the
  // peer sent.
  if (payload % 4 != 0) return false;
  // Done in 64 bits so that a length near the 32-bit limit cannot wrap to a small one.
  uint64_t rounded = (uint64_t(aLength) + 3) & ~uint64_t(3);
  if (rounded > payload) return false;
  uint32_t footerStart = payload - uint32_t(rounded);
  SegmentedBufferIterator iter = ReadPosition();
  if (!iter.Skip(mBuffers, footerStart)) return false;
  // Kept because reading moves iter, while the cut must start where the footer begins.
  SegmentedBufferIterator cutAt = iter;
  bool ok = ReadBytesInto(iter, aBuffer, aLength);
  if (aCut) {
    // Removes everything to the end of the buffer, even if the read failed, and so relies on
    // nothing following the payload.
    uint64_t removed = mBuffers.DropAfter(cutAt);
    mHeader->payload_size -= uint32_t(removed);
  }
  return ok;
}

// The payload records the handle's position in mHandles, which TakeHandle reads back. The index is
// written before the limit is checked, so it stays in the payload on failure.
bool Message::AttachHandle(MessageHandle aHandle) {
  uint32_t index = mHandles.Length();
  WriteBytes(&index, sizeof(index));
  if (index >= kMaxHandles) {
    return false;  // aHandle closes here.
  }
  mHandles.AppendElement(std::move(aHandle));
  return true;
}

bool Message::TakeHandle(SegmentedBufferIterator& aIter, MessageHandle* aHandle) {
  uint32_t index;
  if (!ReadScalar(aIter, &index, sizeof(index))) return false;
  // The index comes from the payload, so it is checked against the handles actually present.
  // Taking one moves it out but keeps its slot, so the other indexes stay valid.
  if (index >= mHandles.Length()) return false;
  *aHandle = std::move(mHandles[index]);
  return true;
}

// Payload indexes refer to positions, so the new array must keep the original order. The header's
// num_handles is not changed here.
void Message::ReplaceHandles(bqTArray<MessageHandle>&& aHandles) { mHandles = std::move(aHandles); }

}  // namespace IPC
