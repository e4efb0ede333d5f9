/*
 * Hands out name copies by moving a fill pointer through malloc'ed chunks. Every chunk is linked
 * from mHead, newest first, for Clear and the canary walk, while mCurrent is the latest standard
 * chunk, the one that still takes names.
 */
#include "modules/libpref/store/PrefNameArena.h"

#include <stdlib.h>
#include <string.h>

#include "platform/hlvglue/Assertions.h"

const char* PrefNameArena::CopyString(const char* aChars, size_t aLength) {
  size_t size = aLength + 1;
  // aLength + 1 wraps to 0 when aLength is the largest size_t.
  if (size < aLength) {
    return nullptr;
  }
  char* copy = nullptr;
  if (mCurrent && size_t(mCurrent->mEnd - mCurrent->mFill) >= size) {
    if (mCurrent->mCanary != kCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
    copy = mCurrent->mFill;
    mCurrent->mFill += size;
  } else {
    // With the terminator counted, 4064 bytes still fit a standard chunk; a name of 4064
    // characters needs 4065 and gets a 4097-byte chunk.
    bool standard = size < kChunkSize - kChunkHeaderSize + 1;
    size_t chunkSize = standard ? kChunkSize : size + kChunkHeaderSize;
    if (chunkSize < size) {
      return nullptr;
    }
    auto* chunk = static_cast<Chunk*>(malloc(chunkSize));
    if (!chunk) {
      return nullptr;
    }
    chunk->mCanary = kCanary;
    chunk->mPadding = 0;
    chunk->mEnd = reinterpret_cast<char*>(chunk) + chunkSize;
    chunk->mFill = chunk->Bytes() + size;
    chunk->mNext = mHead;
    mHead = chunk;
    // A chunk of its own is full at once; the current chunk keeps its room for later names.
    if (standard) {
      mCurrent = chunk;
    }
    copy = chunk->Bytes();
  }
  memcpy(copy, aChars, aLength);
  copy[aLength] = '\0';
  return copy;
}

void PrefNameArena::Clear() {
  Chunk* chunk = mHead;
  while (chunk) {
    // The link lives inside the chunk, so it is read before the free.
    Chunk* next = chunk->mNext;
    free(chunk);
    chunk = next;
  }
  mHead = nullptr;
  mCurrent = nullptr;
}

void PrefNameArena::CheckCanaries() const {
  for (Chunk* chunk = mHead; chunk; chunk = chunk->mNext) {
    if (chunk->mCanary != kCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
  }
}

size_t PrefNameArena::ChunkCountForTesting() const {
  size_t count = 0;
  for (Chunk* chunk = mHead; chunk; chunk = chunk->mNext) {
    ++count;
  }
  return count;
}

bool PrefNameArena::IsInCurrentChunkForTesting(const char* aCopy) const {
  return mCurrent && aCopy >= mCurrent->Bytes() && aCopy < mCurrent->mEnd;
}
