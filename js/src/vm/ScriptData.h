// The data of a compiled script: the immutable bytecode block (bytecode, source notes and the
// resume-offset, scope-note and try-note tables behind a 33-byte header), the counted wrapper
// through which scripts with identical blocks share one, the tables that deduplicate those
// wrappers (one per runtime, one for the process under the script-data lock), and the
// per-script list of GC things.
//
// Block layout (little-endian): arraysOffset, codeLength, mainOffset, nfixed, nslots,
// bodyScopeThingIndex, numICEntries (4 bytes each), functionLength, propertyCountHint (2 each),
// a flags byte giving the index of each array's end word; then the bytecode, the notes padded
// with 0x80 to a multiple of 4, up to three end words, and the arrays.
#ifndef JS_SRC_VM_SCRIPTDATA_H_
#define JS_SRC_VM_SCRIPTDATA_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/ScopeNote.h"

namespace js {

// What the compiler hands over for one script's block. Try notes are opaque 16-byte records.
struct BytecodeDataInit {
  uint32_t mainOffset = 0;
  uint32_t nfixed = 0;
  uint32_t nslots = 0;
  uint32_t bodyScopeThingIndex = 0;
  uint32_t numICEntries = 0;
  bool isFunction = false;
  uint16_t functionLength = 0;
  uint16_t propertyCountHint = 0;
  const uint8_t* code = nullptr;
  size_t codeLength = 0;
  const uint8_t* notes = nullptr;
  size_t notesLength = 0;
  const uint32_t* resumeOffsets = nullptr;
  size_t resumeOffsetCount = 0;
  const ScopeNote* scopeNotes = nullptr;
  size_t scopeNoteCount = 0;
  const uint8_t* tryNotes = nullptr;
  size_t tryNoteCount = 0;
};

// The header of a bytecode block; the block is one js_malloc'd allocation (never constructed).
class ScriptBytecodeData {
 public:
  static constexpr uint32_t kHeaderSize = 33;
  static constexpr uint32_t kCodeOffset = 33;
  static constexpr size_t kMaxBytecodeLength = 0x7FFFFFFF;
  static constexpr size_t kMaxNotesLength = 0x7FFFFFFF;

  // A complete block (js_free it), or null on overflow or out of memory. Bytecode or notes of
  // 2^31 bytes or more stop the process.
  static ScriptBytecodeData* create(const BytecodeDataInit& aInit);
  // A block with its layout initialised: zero header fields, notes area all 0x80, zeroed arrays.
  static ScriptBytecodeData* allocate(uint32_t aCodeLength, uint32_t aNoteLength,
                                      uint32_t aResumeCount, uint32_t aScopeNoteCount,
                                      uint32_t aTryNoteCount);
  // Raw storage for a block about to be filled from serialised bytes.
  static uint8_t* allocateRaw(size_t aSize);
  // The block size for these lengths; false when it does not fit 32 bits.
  static bool ComputeSize(uint32_t aCodeLength, uint32_t aNoteLength, uint32_t aResumeCount,
                          uint32_t aScopeNoteCount, uint32_t aTryNoteCount, uint32_t* aSize);

  // Before trusting a deserialised block of aExpectedSize bytes.
  bool validateLayout(uint32_t aExpectedSize) const;

  uint32_t arraysOffset() const { return word(0); }
  uint32_t codeLength() const { return word(4); }
  uint32_t mainOffset() const { return word(8); }
  uint32_t nfixed() const { return word(12); }
  uint32_t nslots() const { return word(16); }
  uint32_t bodyScopeThingIndex() const { return word(20); }
  uint32_t numICEntries() const { return word(24); }
  uint16_t functionLength() const { return half(28); }
  uint16_t propertyCountHint() const { return half(30); }
  uint8_t flags() const { return bytes()[32]; }
  uint32_t resumeOffsetsIndex() const { return flags() & 3; }
  uint32_t scopeNotesIndex() const { return (flags() >> 2) & 3; }
  uint32_t tryNotesIndex() const { return (flags() >> 4) & 3; }

  const uint8_t* code() const { return bytes() + kCodeOffset; }
  const uint8_t* notes() const { return code() + codeLength(); }
  // The note bytes including their 0x80 padding.
  uint32_t noteLength() const;
  // The end of the try notes: the size of the whole block.
  uint32_t totalSize() const { return endOf(tryNotesIndex()); }
  uint32_t resumeOffsetCount() const { return (endOf(resumeOffsetsIndex()) - arraysOffset()) / 4; }
  uint32_t scopeNoteCount() const {
    return (endOf(scopeNotesIndex()) - endOf(resumeOffsetsIndex())) / 16;
  }
  uint32_t tryNoteCount() const { return (endOf(tryNotesIndex()) - endOf(scopeNotesIndex())) / 16; }
  uint32_t resumeOffset(uint32_t aIndex) const { return word(arraysOffset() + 4 * aIndex); }
  ScopeNote scopeNote(uint32_t aIndex) const;
  const uint8_t* tryNote(uint32_t aIndex) const {
    return bytes() + endOf(scopeNotesIndex()) + 16 * aIndex;
  }

  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
  uint8_t* mutableBytes() { return reinterpret_cast<uint8_t*>(this); }

 private:
  ScriptBytecodeData() = delete;
  uint32_t word(uint32_t aOffset) const;
  uint16_t half(uint32_t aOffset) const;
  // The end offset of the array whose end-word index is aIndex (0: arraysOffset itself).
  uint32_t endOf(uint32_t aIndex) const {
    return aIndex == 0 ? arraysOffset() : word(arraysOffset() - 4 * aIndex);
  }
};

// A counted, hashed wrapper of one block. Bit 31 of the count word marks a block that lives
// elsewhere and is never freed here.
struct SharedBytecodeData {
  static constexpr uint32_t kNotOwnedBit = 0x80000000u;
  static constexpr uint32_t kCountMask = 0x7FFFFFFFu;

  std::atomic<uint32_t> countWord{0};
  HashNumber hash = 0;
  ScriptBytecodeData* data = nullptr;

  // 16 zero bytes (js_free them), or null.
  static SharedBytecodeData* createEmpty();
  // Takes aBlock (freed on failure) and hashes all of it; the new wrapper has count 1.
  static SharedBytecodeData* create(ScriptBytecodeData* aBlock);
  // A wrapper of a block owned elsewhere (a mapped serialised image); count 1.
  static SharedBytecodeData* createNotOwned(ScriptBytecodeData* aBlock);

  uint32_t refCount() const { return countWord.load() & kCountMask; }
  void AddRef() { countWord.fetch_add(1); }
  // Frees the wrapper (and its block unless not owned) with the last reference.
  void Release();
};
static_assert(sizeof(SharedBytecodeData) == 16);

// A table of shared wrappers, keyed by their blocks' bytes. The table holds one reference to
// each entry; a sweep drops the entries nobody else holds.
class BytecodeDataTableHolder {
 public:
  enum class NeedsLock : bool { No = false, Yes = true };
  explicit BytecodeDataTableHolder(NeedsLock aNeedsLock) : mNeedsLock(aNeedsLock) {}
  BytecodeDataTableHolder(const BytecodeDataTableHolder&) = delete;
  BytecodeDataTableHolder& operator=(const BytecodeDataTableHolder&) = delete;

  // The process-wide table, guarded by the script-data lock. Its storage lives to process exit.
  static BytecodeDataTableHolder& processWide();

  // aData holds the caller's only reference to a fresh wrapper. On true it designates the
  // table's wrapper for that content with one reference; on false (out of memory) it is
  // unchanged.
  [[nodiscard]] bool share(SharedBytecodeData*& aData);
  void sweep();
  // Entries (under the lock when one is needed).
  uint32_t count();
  size_t sizeOfIncludingEntries(size_t (*aMallocSizeOf)(const void*));

 private:
  struct Hasher {
    using Lookup = SharedBytecodeData*;
    static HashNumber Hash(SharedBytecodeData* aData) { return aData->hash; }
    static bool Match(SharedBytecodeData* aEntry, SharedBytecodeData* aLookup);
  };
  void lock();
  void unlock();

  NeedsLock mNeedsLock;
  EngineHashSet<SharedBytecodeData*, Hasher> mTable;
};

// Sweeps a runtime's table without a lock, then the process-wide one under the lock.
void SweepSharedBytecodeData(BytecodeDataTableHolder& aRuntimeTable);

// The per-script list of GC things: 16 bytes of counts and flags, then n GCCellPtr words.
struct PrivateScriptData {
  uint32_t thingCount;
  uint32_t memberInitializersValid;  // bit 0
  uint32_t memberInitializers;       // low 31 bits
  uint32_t unused;

  // n null things (js_free it); null on overflow (n above 0x1FFFFFFF) or out of memory.
  static PrivateScriptData* New(uint32_t aThingCount);
  JS::GCCellPtr* things() { return reinterpret_cast<JS::GCCellPtr*>(this + 1); }
  const JS::GCCellPtr* things() const { return reinterpret_cast<const JS::GCCellPtr*>(this + 1); }
  // The thing at aIndex; an index beyond the list stops the process.
  JS::GCCellPtr thing(uint32_t aIndex) const;
  static size_t SizeFor(uint32_t aThingCount) { return 16 + 8 * size_t(aThingCount); }
};
static_assert(sizeof(PrivateScriptData) == 16);

}  // namespace js

#endif  // JS_SRC_VM_SCRIPTDATA_H_
