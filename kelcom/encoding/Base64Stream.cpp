// Base64 of an input stream, converted segment by segment as the stream lends them out.
#include "kelcom/encoding/Base64.h"
#include "kelcom/encoding/Base64Internal.h"
#include "kelcom/streams/bqIInputStream.h"

namespace {

using halvane::detail::Base64EncodeInto;
using halvane::detail::Base64Padding;
using halvane::detail::kBase64Alphabet;

// Carries the output position and a partial group from one EncodeSegment call to the next, because
// segment boundaries need not fall on multiples of three.
template <typename T>
struct EncodeState {
  T* mOut;
  // Bytes the output was sized for and not yet consumed.
  uint32_t mBytesLeft;
  // At most two bytes wait here; a third completes the group, which is encoded at once.
  uint8_t mCarry[2];
  uint32_t mCarried = 0;
};

template <typename T>
bqresult EncodeSegment(bqIInputStream*, void* aClosure, const char* aSegment, uint32_t,
                       uint32_t aCount, uint32_t* aWriteCount) {
  auto* state = static_cast<EncodeState<T>*>(aClosure);
  // The output was sized from the byte count requested, so extra bytes would run past its end.
  HLV_RELEASE_ASSERT(aCount <= state->mBytesLeft, "stream handed out more than it was asked");
  state->mBytesLeft -= aCount;
  *aWriteCount = aCount;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(aSegment);
  uint32_t count = aCount;
  // Complete the group begun by the previous segment.
  while (state->mCarried && count) {
    if (state->mCarried < 2) {
      state->mCarry[state->mCarried++] = *in++;
      --count;
      continue;
    }
    const uint8_t group[3] = {state->mCarry[0], state->mCarry[1], *in++};
    --count;
    state->mOut += Base64EncodeInto(group, 3, state->mOut, kBase64Alphabet, Base64Padding::kPad);
    state->mCarried = 0;
  }
  // Only whole groups are encoded here, so no '=' lands inside the text. Segments of 4 and 5 bytes
  // give one group and a carry of 1, then 2 bytes to complete that group and one more group.
  const uint32_t whole = count - count % 3;
  state->mOut += Base64EncodeInto(in, whole, state->mOut, kBase64Alphabet, Base64Padding::kPad);
  for (uint32_t i = whole; i < count; ++i) {
    state->mCarry[state->mCarried++] = in[i];
  }
  return BQ_OK;
}

template <typename T>
bqresult EncodeInputStream(bqIInputStream* aStream, bqTSubstring<T>& aDest, uint32_t aCount,
                           uint32_t aOffset) {
  if (aCount == 0) {
    uint64_t available = 0;
    bqresult rv = aStream->Available(&available);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (available > UINT32_MAX) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    aCount = uint32_t(available);
  }
  // The text is sized once before reading, so mOut stays valid across segments. 4 bytes at offset
  // 0 reserve 6 / 3 * 4 = 8 characters.
  const uint64_t total = uint64_t(aOffset) + (uint64_t(aCount) + 2) / 3 * 4;
  if (total > UINT32_MAX) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (aOffset > aDest.Length()) {
    return BQ_ERROR_INVALID_ARG;  // there are no such characters to keep
  }
  bqresult rv;
  aDest.OpenBulkWrite(total, aOffset, ShrinkPolicy::kKeepCapacity, &rv);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  T* const start = aDest.BulkWriteData() + aOffset;
  EncodeState<T> state{start, aCount, {0, 0}};
  uint32_t remaining = aCount;
  while (remaining) {
    uint32_t read = 0;
    rv = aStream->ReadSegments(EncodeSegment<T>, &state, remaining, &read);
    if (rv == BQ_ERROR_NOT_IMPLEMENTED) {
      HLV_CRASH("Requires a stream that implements ReadSegments!");
    }
    if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
      HLV_CRASH("Not implemented for async streams!");
    }
    // The whole groups encoded so far stay in aDest, and carried bytes are dropped.
    if (BQ_FAILED(rv)) {
      aDest.CloseBulkWrite(aOffset + uint32_t(state.mOut - start));
      return rv;
    }
    // The stream ended early; the text then covers just the bytes received.
    if (read == 0) {
      break;
    }
    remaining -= read;
  }
  // Only now is it known that no byte will follow, so the last 1 or 2 are encoded with padding.
  if (state.mCarried) {
    state.mOut += Base64EncodeInto(state.mCarry, state.mCarried, state.mOut, kBase64Alphabet,
                                   Base64Padding::kPad);
  }
  // Closes at the real end of the text, which can be short of total after an early end.
  aDest.CloseBulkWrite(aOffset + uint32_t(state.mOut - start));
  return BQ_OK;
}

}  // namespace

bqresult Base64EncodeInputStream(bqIInputStream* aStream, bqACString& aDest, uint32_t aCount,
                                 uint32_t aOffset) {
  return EncodeInputStream(aStream, aDest, aCount, aOffset);
}

bqresult Base64EncodeInputStream(bqIInputStream* aStream, bqAString& aDest, uint32_t aCount,
                                 uint32_t aOffset) {
  return EncodeInputStream(aStream, aDest, aCount, aOffset);
}
