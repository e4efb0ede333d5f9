/*
 * Builds, checks and shares the immutable byte blocks that hold a script's bytecode and its
 * tables. A block is sized by ComputeSize, laid out by allocate and filled by create, while
 * validateLayout checks a block whose bytes came from elsewhere against the same layout. A
 * finished block gets a reference-counted wrapper that stores a hash of its bytes, so its contents
 * must not change afterwards. The share method then replaces a wrapper by an equal one already in
 * the table, and sweep drops entries that only the table refers to. The separate list of GC things
 * is allocated here too.
 */
#include "js/src/vm/ScriptData.h"

#include <string.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Written byte by byte, so the stored form does not depend on the host's byte order and the offset
// need not be aligned.
void PutWord(uint8_t* aBytes, uint32_t aOffset, uint32_t aValue) {
  aBytes[aOffset] = uint8_t(aValue);
  aBytes[aOffset + 1] = uint8_t(aValue >> 8);
  aBytes[aOffset + 2] = uint8_t(aValue >> 16);
  aBytes[aOffset + 3] = uint8_t(aValue >> 24);
}

void PutHalf(uint8_t* aBytes, uint32_t aOffset, uint16_t aValue) {
  aBytes[aOffset] = uint8_t(aValue);
  aBytes[aOffset + 1] = uint8_t(aValue >> 8);
}

// Adds in 64 bits to detect a result beyond 32 bits; on failure the sum keeps its old value.
bool CheckedAdd(uint32_t* aSum, uint64_t aValue) {
  uint64_t sum = uint64_t(*aSum) + aValue;
  if (sum > UINT32_MAX) {
    return false;
  }
  *aSum = uint32_t(sum);
  return true;
}

[[noreturn]] void StopIndex() {
  halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
}

}  // namespace

uint32_t ScriptBytecodeData::word(uint32_t aOffset) const {
  const uint8_t* b = bytes() + aOffset;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t ScriptBytecodeData::half(uint32_t aOffset) const {
  const uint8_t* b = bytes() + aOffset;
  return uint16_t(b[0] | b[1] << 8);
}

uint32_t ScriptBytecodeData::noteLength() const {
  uint32_t arrays = arraysOffset();
  uint32_t words = 0;
  // The indices number the non-empty arrays, so the largest one equals the number of end words
  // lying between the notes and the arrays.
  for (uint32_t index : {resumeOffsetsIndex(), scopeNotesIndex(), tryNotesIndex()}) {
    words = index > words ? index : words;
  }
  return arrays - 4 * words - kCodeOffset - codeLength();
}

ScopeNote ScriptBytecodeData::scopeNote(uint32_t aIndex) const {
  // Scope notes begin where the resume offsets end, which is arraysOffset itself when there are
  // none.
  uint32_t at = endOf(resumeOffsetsIndex()) + 16 * aIndex;
  return ScopeNote{word(at), word(at + 4), word(at + 8), word(at + 12)};
}

bool ScriptBytecodeData::ComputeSize(uint32_t aCodeLength, uint32_t aNoteLength,
                                     uint32_t aResumeCount, uint32_t aScopeNoteCount,
                                     uint32_t aTryNoteCount, uint32_t* aSize) {
  // Each bound is where that part alone would overflow 32 bits: 33 + 0xFFFFFFDF, 4 * 0x40000000
  // and 16 * 0x10000000 are all 2^32.
  if (aCodeLength >= 0xFFFFFFDFu || aResumeCount >= 0x40000000u || aScopeNoteCount >= 0x10000000u ||
      aTryNoteCount >= 0x10000000u) {
    return false;
  }
  // An end word is stored only for a non-empty array.
  uint32_t words = (aResumeCount != 0) + (aScopeNoteCount != 0) + (aTryNoteCount != 0);
  uint32_t size = kHeaderSize;
  if (!CheckedAdd(&size, aCodeLength) || !CheckedAdd(&size, aNoteLength) ||
      !CheckedAdd(&size, 4 * uint64_t(words)) || !CheckedAdd(&size, 4 * uint64_t(aResumeCount)) ||
      !CheckedAdd(&size, 16 * uint64_t(aScopeNoteCount)) ||
      !CheckedAdd(&size, 16 * uint64_t(aTryNoteCount))) {
    return false;
  }
  *aSize = size;
  return true;
}

uint8_t* ScriptBytecodeData::allocateRaw(size_t aSize) {
  // Asks for at least one byte, so that null can only mean out of memory.
  return static_cast<uint8_t*>(js_malloc(aSize ? aSize : 1));
}

ScriptBytecodeData* ScriptBytecodeData::allocate(uint32_t aCodeLength, uint32_t aNoteLength,
                                                 uint32_t aResumeCount, uint32_t aScopeNoteCount,
                                                 uint32_t aTryNoteCount) {
  uint32_t size;
  if (!ComputeSize(aCodeLength, aNoteLength, aResumeCount, aScopeNoteCount, aTryNoteCount, &size)) {
    return nullptr;
  }
  uint8_t* b = allocateRaw(size);
  if (!b) {
    return nullptr;
  }
  memset(b, 0, size);
  PutWord(b, 4, aCodeLength);
  // Fills the whole note area; create copies the real notes over its start, and what remains is
  // the padding.
  memset(b + kCodeOffset + aCodeLength, 0x80, aNoteLength);
  uint32_t words = (aResumeCount != 0) + (aScopeNoteCount != 0) + (aTryNoteCount != 0);
  uint32_t arrays = kCodeOffset + aCodeLength + aNoteLength + 4 * words;
  PutWord(b, 0, arrays);
  uint32_t end = arrays;
  uint32_t index = 0;
  uint8_t flags = 0;
  const struct {
    uint32_t count;
    uint32_t size;
    int shift;
  } arraysInOrder[] = {{aResumeCount, 4, 0}, {aScopeNoteCount, 16, 2}, {aTryNoteCount, 16, 4}};
  // An empty array repeats the index of the one before it, so its start and end coincide. With 2
  // resume offsets, no scope notes and 1 try note, the indices are 1, 1 and 2, the flags are 1 + 4
  // + 32 = 37, and the end words hold arrays + 8 and arrays + 24. End word 1 lies directly below
  // the arrays, and later ones lie further down.
  for (const auto& a : arraysInOrder) {
    if (a.count) {
      ++index;
      end += a.count * a.size;
      PutWord(b, arrays - 4 * index, end);
    }
    flags |= uint8_t(index << a.shift);
  }
  b[32] = flags;
  return reinterpret_cast<ScriptBytecodeData*>(b);
}

ScriptBytecodeData* ScriptBytecodeData::create(const BytecodeDataInit& aInit) {
  if (aInit.codeLength > kMaxBytecodeLength) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(code.Length() <= frontend::MaxBytecodeLength)", __LINE__);
  }
  if (aInit.notesLength > kMaxNotesLength) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(noteLength <= frontend::MaxSrcNotesLength)",
                                    __LINE__);
  }
  // The counts are narrowed to 32 bits for allocate, so larger ones are refused here instead of
  // being cut off.
  if (aInit.resumeOffsetCount > UINT32_MAX || aInit.scopeNoteCount > UINT32_MAX ||
      aInit.tryNoteCount > UINT32_MAX) {
    return nullptr;
  }
  // Brings 33 + code + notes up to a multiple of 4, which aligns the end words and arrays. For 5
  // bytes of code and notes the padding is 3 - 1 = 2, and 33 + 5 + 2 = 40.
  uint32_t padding = 3 - uint32_t((aInit.codeLength + aInit.notesLength) % 4);
  uint64_t noteLength = uint64_t(aInit.notesLength) + padding;
  if (noteLength > UINT32_MAX) {
    return nullptr;
  }
  ScriptBytecodeData* data =
      allocate(uint32_t(aInit.codeLength), uint32_t(noteLength), uint32_t(aInit.resumeOffsetCount),
               uint32_t(aInit.scopeNoteCount), uint32_t(aInit.tryNoteCount));
  if (!data) {
    return nullptr;
  }
  uint8_t* b = data->mutableBytes();
  PutWord(b, 8, aInit.mainOffset);
  PutWord(b, 12, aInit.nfixed);
  PutWord(b, 16, aInit.nslots);
  PutWord(b, 20, aInit.bodyScopeThingIndex);
  PutWord(b, 24, aInit.numICEntries);
  // For anything but a function the field keeps the zero from allocate.
  if (aInit.isFunction) {
    PutHalf(b, 28, aInit.functionLength);
  }
  PutHalf(b, 30, aInit.propertyCountHint);
  // With a length of zero the source pointer may be null, which memcpy must not be given.
  if (aInit.codeLength) {
    memcpy(b + kCodeOffset, aInit.code, aInit.codeLength);
  }
  if (aInit.notesLength) {
    memcpy(b + kCodeOffset + aInit.codeLength, aInit.notes, aInit.notesLength);
  }
  // This offset runs on through all three arrays, so they must be written in the order in which
  // allocate laid them out.
  uint32_t at = data->arraysOffset();
  for (size_t i = 0; i < aInit.resumeOffsetCount; ++i, at += 4) {
    PutWord(b, at, aInit.resumeOffsets[i]);
  }
  for (size_t i = 0; i < aInit.scopeNoteCount; ++i, at += 16) {
    const ScopeNote& note = aInit.scopeNotes[i];
    PutWord(b, at, note.index);
    PutWord(b, at + 4, note.start);
    PutWord(b, at + 8, note.length);
    PutWord(b, at + 12, note.parent);
  }
  if (aInit.tryNoteCount) {
    memcpy(b + at, aInit.tryNotes, 16 * aInit.tryNoteCount);
  }
  return data;
}

bool ScriptBytecodeData::validateLayout(uint32_t aExpectedSize) const {
  // The header must be present before any of its fields is read.
  if (aExpectedSize < kHeaderSize) {
    return false;
  }
  uint32_t arrays = arraysOffset();
  if (arrays < 32 || arrays > aExpectedSize) {
    return false;
  }
  uint32_t indices[3] = {resumeOffsetsIndex(), scopeNotesIndex(), tryNotesIndex()};
  // The indices count the non-empty arrays in order, so each is the previous one or one more.
  uint32_t previous = 0;
  for (uint32_t index : indices) {
    if (index != previous && index != previous + 1) {
      return false;
    }
    previous = index;
  }
  uint32_t words = previous;
  // The first test keeps the subtraction from wrapping. Together they place the end words at or
  // after the code offset, so the reads of them below stay inside the block.
  if (arrays < 4 * words || arrays - 4 * words < kCodeOffset) {
    return false;
  }
  uint32_t code = codeLength();
  uint32_t notesEnd = arrays - 4 * words;
  // Compared by subtraction, because adding a huge code length to the offset could wrap.
  if (code > notesEnd - kCodeOffset) {
    return false;
  }
  uint32_t noteLen = notesEnd - kCodeOffset - code;
  // Each array end must lie between the previous end and the block's end, and hold whole
  // records.
  uint32_t ends[3];
  uint32_t start = arrays;
  const uint32_t recordSizes[3] = {4, 16, 16};
  uint32_t counts[3];
  for (int i = 0; i < 3; ++i) {
    ends[i] = indices[i] == 0 ? arrays : word(arrays - 4 * indices[i]);
    if (ends[i] < start || ends[i] > aExpectedSize || (ends[i] - start) % recordSizes[i]) {
      return false;
    }
    counts[i] = (ends[i] - start) / recordSizes[i];
    // An array with an index of its own is not empty; one sharing its predecessor's is.
    bool own = indices[i] != (i == 0 ? 0 : indices[i - 1]);
    // Makes the encoding unique: an empty array with its own end word is refused, as allocate
    // never produces one.
    if (own != (counts[i] != 0)) {
      return false;
    }
    start = ends[i];
  }
  // Recomputing the size from the decoded lengths must give exactly the expected size, so bytes
  // after the last array are refused too.
  uint32_t size;
  return ComputeSize(code, noteLen, counts[0], counts[1], counts[2], &size) &&
         size == aExpectedSize;
}

// ---- Shared wrappers ---------------------------------------------------------------------------

SharedBytecodeData* SharedBytecodeData::createEmpty() {
  void* memory = js_calloc(sizeof(SharedBytecodeData));
  // Constructed in js_calloc memory, which is why Release calls the destructor by hand and then
  // js_free instead of using delete.
  return memory ? new (memory) SharedBytecodeData() : nullptr;
}

SharedBytecodeData* SharedBytecodeData::create(ScriptBytecodeData* aBlock) {
  SharedBytecodeData* wrapper = createEmpty();
  if (!wrapper) {
    // The block belongs to this function even on failure, so the caller must not free it again.
    js_free(aBlock);
    return nullptr;
  }
  wrapper->countWord.store(1);
  wrapper->data = aBlock;
  // Computed once over the whole block, so the block has to be complete before it is wrapped.
  wrapper->hash = HashChars(aBlock->bytes(), aBlock->totalSize());
  return wrapper;
}

SharedBytecodeData* SharedBytecodeData::createNotOwned(ScriptBytecodeData* aBlock) {
  SharedBytecodeData* wrapper = createEmpty();
  // Unlike in create, the block is left alone on failure, since its owner is elsewhere.
  if (!wrapper) {
    return nullptr;
  }
  wrapper->countWord.store(1 | kNotOwnedBit);
  wrapper->data = aBlock;
  wrapper->hash = HashChars(aBlock->bytes(), aBlock->totalSize());
  return wrapper;
}

void SharedBytecodeData::Release() {
  // The decision rests on the value the atomic subtraction returns, so exactly one thread sees the
  // count go from 1 to 0. The mask removes the not-owned bit, which the subtraction leaves in
  // place.
  uint32_t before = countWord.fetch_sub(1);
  if ((before & kCountMask) == 1) {
    if (!(before & kNotOwnedBit)) {
      js_free(data);
    }
    this->~SharedBytecodeData();
    js_free(this);
  }
}

bool BytecodeDataTableHolder::Hasher::Match(SharedBytecodeData* aEntry,
                                            SharedBytecodeData* aLookup) {
  // Equal hashes do not prove equal content, so the bytes are compared, sizes first to keep memcmp
  // within both blocks.
  uint32_t size = aEntry->data->totalSize();
  return size == aLookup->data->totalSize() &&
         memcmp(aEntry->data->bytes(), aLookup->data->bytes(), size) == 0;
}

BytecodeDataTableHolder& BytecodeDataTableHolder::processWide() {
  // Never destroyed: the wrappers it references at exit are left to the process's end.
  static BytecodeDataTableHolder* sHolder = new BytecodeDataTableHolder(NeedsLock::Yes);
  return *sHolder;
}

void BytecodeDataTableHolder::lock() {
  if (mNeedsLock == NeedsLock::Yes) {
    LockScriptDataMutex();
  }
}

void BytecodeDataTableHolder::unlock() {
  if (mNeedsLock == NeedsLock::Yes) {
    UnlockScriptDataMutex();
  }
}

bool BytecodeDataTableHolder::share(SharedBytecodeData*& aData) {
  SharedBytecodeData* fresh = aData;
  // This extra reference keeps the fresh wrapper alive until after the unlock. A new entry goes
  // from 1 to 2, then 3 with the table's reference, and ends at 2: the caller's and the table's. A
  // duplicate goes 1, 2, 1 and is freed by the last Release, outside the lock. On failure it
  // returns to 1.
  fresh->AddRef();
  bool ok = true;
  lock();
  auto p = mTable.FindForInsert(fresh);
  if (p.Found()) {
    SharedBytecodeData* existing = p->key;
    // Taken under the lock, so a sweep cannot see the count at 1 and drop the entry before the
    // caller has its reference.
    existing->AddRef();
    aData = existing;
    fresh->Release();
  } else if (mTable.InsertAt(p, fresh)) {
    fresh->AddRef();
  } else {
    ok = false;
  }
  unlock();
  fresh->Release();
  return ok;
}

void BytecodeDataTableHolder::sweep() {
  lock();
  {
    decltype(mTable)::ModIterator it(mTable);
    for (; !it.Done(); it.Next()) {
      SharedBytecodeData* entry = it.Get().key;
      // A count of 1 is the table's own reference.
      if (entry->refCount() == 1) {
        entry->Release();
        it.RemoveCurrent();
      }
    }
  }
  unlock();
}

uint32_t BytecodeDataTableHolder::count() {
  lock();
  uint32_t n = mTable.Count();
  unlock();
  return n;
}

size_t BytecodeDataTableHolder::sizeOfIncludingEntries(size_t (*aMallocSizeOf)(const void*)) {
  lock();
  size_t n = mTable.SizeOfExcludingThis(aMallocSizeOf);
  for (decltype(mTable)::ModIterator it(mTable); !it.Done(); it.Next()) {
    SharedBytecodeData* entry = it.Get().key;
    n += aMallocSizeOf(entry);
    // A block owned elsewhere is not part of this table's memory and is left out of the sum.
    if (!(entry->countWord.load() & SharedBytecodeData::kNotOwnedBit)) {
      n += aMallocSizeOf(entry->data);
    }
  }
  unlock();
  return n;
}

void SweepSharedBytecodeData(BytecodeDataTableHolder& aRuntimeTable) {
  aRuntimeTable.sweep();
  BytecodeDataTableHolder::processWide().sweep();
}

// ---- GC things ---------------------------------------------------------------------------------

PrivateScriptData* PrivateScriptData::New(uint32_t aThingCount) {
  // At this limit the things alone take 8 * 0x1FFFFFFF = 0xFFFFFFF8 bytes, the largest multiple of
  // 8 that fits 32 bits.
  if (aThingCount > 0x1FFFFFFF) {
    return nullptr;
  }
  void* memory = js_malloc(SizeFor(aThingCount));
  if (!memory) {
    return nullptr;
  }
  auto* data = static_cast<PrivateScriptData*>(memory);
  data->thingCount = aThingCount;
  data->memberInitializersValid = 0;
  data->memberInitializers = 0;
  data->unused = 0;
  for (uint32_t i = 0; i < aThingCount; ++i) {
    // The memory comes uninitialised from js_malloc, so each slot is constructed as a null thing
    // before the list is handed out.
    new (&data->things()[i]) JS::GCCellPtr();
  }
  return data;
}

JS::GCCellPtr PrivateScriptData::thing(uint32_t aIndex) const {
  if (aIndex >= thingCount) {
    StopIndex();
  }
  return things()[aIndex];
}

}  // namespace js
