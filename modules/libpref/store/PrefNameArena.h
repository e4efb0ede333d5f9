// The arena that holds the characters of every preference name. A record's name is a view into
// it; names are never freed one by one, only the whole arena at once (when the table is cleared
// and when the store goes away). Main thread only, like the table.
#ifndef MODULES_LIBPREF_STORE_PREFNAMEARENA_H_
#define MODULES_LIBPREF_STORE_PREFNAMEARENA_H_

#include <stddef.h>
#include <stdint.h>

class PrefNameArena {
 public:
  // Each chunk begins with a header of this size; a standard chunk leaves kChunkSize - 32 bytes
  // for names, and a copy that does not fit them gets a chunk of its own.
  static constexpr size_t kChunkHeaderSize = 32;
  static constexpr size_t kChunkSize = 4096;
  static constexpr uint32_t kCanary = 0x0F0B0F0B;

  PrefNameArena() = default;
  PrefNameArena(const PrefNameArena&) = delete;
  PrefNameArena& operator=(const PrefNameArena&) = delete;
  ~PrefNameArena() { Clear(); }

  // A zero-terminated copy of aLength characters, or null when memory runs out or the size
  // overflows. A damaged current chunk stops the process.
  const char* CopyString(const char* aChars, size_t aLength);

  // Frees every chunk; views into the arena dangle from then on.
  void Clear();

  // Stops the process when any chunk's canary has been overwritten.
  void CheckCanaries() const;

  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    size_t size = 0;
    for (const Chunk* chunk = mHead; chunk; chunk = chunk->mNext) {
      size += aMallocSizeOf(chunk);
    }
    return size;
  }

  size_t ChunkCountForTesting() const;
  bool IsInCurrentChunkForTesting(const char* aCopy) const;

 private:
  struct Chunk {
    uint32_t mCanary;
    uint32_t mPadding;
    char* mFill;
    char* mEnd;
    Chunk* mNext;
    char* Bytes() { return reinterpret_cast<char*>(this) + kChunkHeaderSize; }
  };
  static_assert(sizeof(Chunk) == kChunkHeaderSize);

  Chunk* mHead = nullptr;
  Chunk* mCurrent = nullptr;
};

#endif  // MODULES_LIBPREF_STORE_PREFNAMEARENA_H_
