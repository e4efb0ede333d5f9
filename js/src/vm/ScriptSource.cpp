/*
 * Stores script text in one of eleven tagged forms and hands out readable units from it. Reads of
 * uncompressed text point straight into the stored string, while reads of compressed text go chunk
 * by chunk through the cache, or inflate into a buffer that the holder owns. Setters intern the
 * new bytes first, then swap tag, string and length together under the source's mutex. A
 * compression result that arrives while readers hold pins is parked and installed by the last
 * unpin, so raw pointers into the old text stay valid. The remaining code validates the chunked
 * byte layout and fills in file names, URLs and positions.
 */
#include "js/src/vm/ScriptSource.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Assembles the word byte by byte, so the buffer needs no alignment and the result does not depend
// on the host's byte order.
uint32_t ReadLE32(const uint8_t* aBytes) {
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 |
         uint32_t(aBytes[3]) << 24;
}

// Rounds up: 150000 bytes give (150000 + 65535) / 65536 = 3 chunks. Empty text still counts as one
// chunk, because its deflate stream has an end that needs a table entry.
size_t ChunkCountFor(size_t aUncompressedBytes) {
  return aUncompressedBytes == 0
             ? 1
             : (aUncompressedBytes + kCompressionChunkSize - 1) / kCompressionChunkSize;
}

[[noreturn]] void Stop(const char* aReason) { halvane::detail::StopWithReason(aReason, __LINE__); }

// These three tables are indexed by the tag's number, so they must change together with the enum
// order. checkTag() keeps the index within the 11 entries.
const bool kHasText[11] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
// Set just for the two forms whose text is not loaded. The forms that have text and could be
// fetched again (0, 1, 4 and 5) read as false here, so loadRetrievableText calls the hook for tags
// 8 and 9 alone.
const bool kRetrievable[11] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0};
const bool kTwoByte[11] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0};

// Below 8 the tags come in pairs: an even tag is compressed, and the odd tag after it is the
// uncompressed form with the same unit type and retrievability.
bool IsCompressedTag(ScriptSource::Tag aTag) {
  return aTag == 0 || aTag == 2 || aTag == 4 || aTag == 6;
}
bool IsUncompressedTag(ScriptSource::Tag aTag) {
  return aTag == 1 || aTag == 3 || aTag == 5 || aTag == 7;
}

}  // namespace

// The end word counts from the start of the buffer and includes its own 4 bytes, so the stream
// occupies [4, end). The table must fill the rest of the buffer exactly. aLayout is written on
// success only.
bool ValidateCompressedLayout(const uint8_t* aBytes, size_t aByteLength, size_t aUncompressedBytes,
                              CompressedSourceLayout* aLayout) {
  if (!aBytes || aByteLength < 4) {
    return false;
  }
  uint32_t end = ReadLE32(aBytes);
  size_t chunks = ChunkCountFor(aUncompressedBytes);
  // The table starts at the next multiple of 4 after the stream: an end of 10 puts it at 12, and
  // an end of 12 leaves it at 12.
  size_t tableStart = (size_t(end) + 3) & ~size_t(3);
  // The order matters. tableStart is compared with the length before it is subtracted, and the
  // division shows that the chunk count fits before 4 * chunks is computed, so neither step can
  // wrap.
  if (end < 4 || tableStart > aByteLength || (aByteLength - tableStart) / 4 < chunks ||
      aByteLength - tableStart != 4 * chunks) {
    return false;
  }
  uint32_t previous = 4;
  for (size_t i = 0; i < chunks; ++i) {
    uint32_t stop = ReadLE32(aBytes + tableStart + 4 * i);
    // Each stop must lie between the previous stop and the end word, so the later stop - start
    // cannot underflow or leave the stream. Equal neighbours pass here; a chunk with no input then
    // fails when it is inflated.
    if (stop < previous || stop > end) {
      return false;
    }
    previous = stop;
  }
  if (previous != end) {
    return false;
  }
  aLayout->deflateEnd = end;
  aLayout->chunkCount = chunks;
  return true;
}

// Repeats the layout check on every call, so the offsets read below are known to be in bounds. A
// chunk can be inflated alone with a fresh stream because a full flush resets the deflate history.
bool DecompressChunk(const uint8_t* aBytes, size_t aByteLength, size_t aUncompressedBytes,
                     uint32_t aChunk, uint8_t* aOut, size_t aOutLength) {
  CompressedSourceLayout layout;
  if (!ValidateCompressedLayout(aBytes, aByteLength, aUncompressedBytes, &layout) ||
      aChunk >= layout.chunkCount) {
    return false;
  }
  // Every chunk but the last is full. For 150000 bytes, chunk 2 expects 150000 - 131072 = 18928.
  // The chunk index was checked above, so the subtraction cannot wrap.
  size_t expected = aUncompressedBytes - size_t(aChunk) * kCompressionChunkSize;
  if (expected > kCompressionChunkSize) {
    expected = kCompressionChunkSize;
  }
  if (aOutLength != expected) {
    return false;
  }
  size_t tableStart = (size_t(layout.deflateEnd) + 3) & ~size_t(3);
  // The table stores only ends, so a chunk begins where the one before it stops, and chunk 0
  // begins just after the 4-byte end word.
  uint32_t start = aChunk == 0 ? 4 : ReadLE32(aBytes + tableStart + 4 * (aChunk - 1));
  uint32_t stop = ReadLE32(aBytes + tableStart + 4 * aChunk);
  bool last = aChunk + 1 == layout.chunkCount;

  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // Negative window bits select raw deflate, with no zlib header or checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
    return false;
  }
  zs.next_in = const_cast<Bytef*>(aBytes + start);
  zs.avail_in = stop - start;
  zs.next_out = aOut;
  zs.avail_out = uInt(aOutLength);
  // The last chunk must reach the end of the stream in this one call. Earlier chunks stop in the
  // middle of the stream, where Z_FINISH would be the wrong request.
  int ret = inflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
  inflateEnd(&zs);
  // A chunk that is not the last ends at a full flush: the stream goes on and the output is
  // exactly full. The last chunk ends the stream. Anything else is a corrupt buffer.
  if (last) {
    return ret == Z_STREAM_END && zs.avail_out == 0;
  }
  return (ret == Z_OK || ret == Z_BUF_ERROR) && zs.avail_out == 0;
}

// ---- Holders and the chunk cache ---------------------------------------------------------------

ChunkHolder::~ChunkHolder() {
  // The cache points back at its bound holder, so that pointer is cleared before the holder goes
  // away; otherwise purge() would write to a dead object. A bound chunk stays in the cache, and
  // only an owned buffer is freed.
  if (mCache && mCache->mHolder == this) {
    mCache->mHolder = nullptr;
  }
  js_free(mOwned);
}

// Leaves any cache binding first and frees the previous buffer, so a holder is either bound or
// owning, never both.
void ChunkHolder::takeOwnership(uint8_t* aBuffer) {
  if (mCache && mCache->mHolder == this) {
    mCache->mHolder = nullptr;
  }
  mCache = nullptr;
  js_free(mOwned);
  mOwned = aBuffer;
  mBytes = aBuffer;
}

DecompressedChunkCache::~DecompressedChunkCache() { purge(); }

// The map keeps ownership of aBuffer; the holder gets just a pointer and the key by which purge()
// recognises the entry. A buffer the holder owned is freed, so pointers from its earlier fetch die
// here.
void DecompressedChunkCache::bind(const ChunkKey& aKey, uint8_t* aBuffer, ChunkHolder& aHolder) {
  if (aHolder.mOwned) {
    js_free(aHolder.mOwned);
    aHolder.mOwned = nullptr;
  }
  aHolder.mCache = this;
  aHolder.mKey = aKey;
  aHolder.mBytes = aBuffer;
  mHolder = &aHolder;
}

const uint8_t* DecompressedChunkCache::lookup(const ChunkKey& aKey, ChunkHolder& aHolder) {
  if (!mMap) {
    return nullptr;
  }
  auto p = mMap->Find(aKey);
  if (!p.Found()) {
    return nullptr;
  }
  bind(aKey, p->value, aHolder);
  return p->value;
}

// On failure the buffer is already freed and the caller must not free it again. On success it
// belongs to the map. The map itself is created at the first put, so a cache that is never filled
// costs nothing.
bool DecompressedChunkCache::put(const ChunkKey& aKey, uint8_t* aBuffer, ChunkHolder& aHolder) {
  if (!mMap) {
    void* memory = js_malloc(sizeof(Map));
    if (!memory) {
      js_free(aBuffer);
      return false;
    }
    mMap = new (memory) Map();
  }
  if (!mMap->Put(aKey, aBuffer)) {
    js_free(aBuffer);
    return false;
  }
  bind(aKey, aBuffer, aHolder);
  return true;
}

// Empties the cache without invalidating a reader in progress: the entry that matches the bound
// holder's key and pointer moves to that holder, which frees it later. This also lets a holder
// outlive the cache, since the destructor runs the same path.
void DecompressedChunkCache::purge() {
  if (!mMap) {
    return;
  }
  for (Map::ModIterator it(*mMap); !it.Done(); it.Next()) {
    uint8_t* buffer = it.Get().value;
    if (mHolder && mHolder->mKey == it.Get().key && mHolder->mBytes == buffer) {
      mHolder->mOwned = buffer;
      // With the back pointer cleared, the holder's destructor no longer touches this cache and
      // simply frees the buffer.
      mHolder->mCache = nullptr;
      mHolder->mKey = ChunkKey{0, 0};
      mHolder = nullptr;
    } else {
      js_free(buffer);
    }
  }
  // The map was built with placement new in js_malloc memory, so it is destroyed and freed in two
  // steps. The next put creates a new one.
  mMap->~Map();
  js_free(mMap);
  mMap = nullptr;
}

size_t DecompressedChunkCache::count() const { return mMap ? mMap->Count() : 0; }

// Counts the map object, its table and each cached chunk. Buffers that were handed to holders are
// not included.
size_t DecompressedChunkCache::sizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  if (!mMap) {
    return 0;
  }
  size_t n = aMallocSizeOf(mMap) + mMap->SizeOfExcludingThis(aMallocSizeOf);
  for (Map::ModIterator it(*mMap); !it.Done(); it.Next()) {
    n += aMallocSizeOf(it.Get().value);
  }
  return n;
}

// ---- The source --------------------------------------------------------------------------------

namespace {
// Starts at 1, so the cleared key {0, 0} of an unbound holder belongs to no source.
std::atomic<uint64_t> sNextSourceId{1};
}  // namespace

ScriptSource::ScriptSource() : mId(sNextSourceId.fetch_add(1)) {}

ScriptSource* ScriptSource::New() {
  void* memory = js_malloc(sizeof(ScriptSource));
  return memory ? new (memory) ScriptSource() : nullptr;
}

// The release half publishes this thread's writes, and the acquire half lets the thread that drops
// the last reference see them all before it destroys the source.
void ScriptSource::Release() {
  if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Destroy(this);
  }
}

// Undoes New(): the members let go of their strings, the destructor runs explicitly, and the
// memory goes back through js_free.
void ScriptSource::Destroy(ScriptSource* aSource) {
  aSource->mSourceMapURL.reset();
  aSource->mDisplayURL.reset();
  aSource->mIntroducingFileName.reset();
  aSource->mFilename.reset();
  aSource->mDeferredCompressed.reset();
  aSource->mDeferredState = 0;
  aSource->mText.reset();
  aSource->~ScriptSource();
  js_free(aSource);
}

// Stops on a tag outside the enum, which keeps the property tables from being indexed out of
// bounds.
void ScriptSource::checkTag() const {
  if (mTag > Missing) {
    Stop("HLV_RELEASE_ASSERT(is<N>())");
  }
}

ScriptSource::Tag ScriptSource::tag() const {
  checkTag();
  return mTag;
}

// The result is in units, not bytes. Compressed forms use the recorded length, since their string
// holds deflate bytes; uncompressed forms derive it from the string, so 10 stored bytes of UTF-16
// give 5.
size_t ScriptSource::length() const {
  checkTag();
  if (IsCompressedTag(mTag)) {
    return size_t(mUncompressedLength);
  }
  if (IsUncompressedTag(mTag)) {
    return isTwoByteTag(mTag) ? mText->length() >> 1 : mText->length();
  }
  if (mTag == Missing) {
    Stop("HLV_CRASH(ScriptSource::length on a missing source)");
  }
  Stop("HLV_CRASH(ScriptSource::length on a missing-but-retrievable source)");
}

void ScriptSource::textProperties(bool* aHasText, bool* aRetrievable, bool* aTwoByte) const {
  checkTag();
  *aHasText = kHasText[mTag];
  *aRetrievable = kRetrievable[mTag];
  *aTwoByte = kTwoByte[mTag];
}

bool ScriptSource::hasSourceText() const { return tag() <= UncompressedUtf16; }
bool ScriptSource::isCompressed() const { return IsCompressedTag(tag()); }

const uint8_t* ScriptSource::compressedBytes() const {
  return IsCompressedTag(mTag) ? reinterpret_cast<const uint8_t*>(mText->chars()) : nullptr;
}
size_t ScriptSource::compressedByteLength() const {
  return IsCompressedTag(mTag) ? mText->length() : 0;
}

// Callers that can race with other threads hold mMutex. aLength is the length in units for
// compressed forms and 0 for uncompressed ones, where length() does not read it.
void ScriptSource::setText(Tag aTag, SharedImmutableString&& aString, uint64_t aLength) {
  mText.reset();
  mText.emplace(std::move(aString));
  mTag = aTag;
  mUncompressedLength = aLength;
}

// Returns the whole inflated chunk, not the requested offset. With a cache, the buffer ends up
// owned by the map and aHolder is bound to it; without one, aHolder owns it. Null covers a chunk
// past the end, failed allocation and corrupt data.
const uint8_t* ScriptSource::fetchChunk(DecompressedChunkCache* aCache, ChunkHolder& aHolder,
                                        uint32_t aChunk, size_t aUnitSize) {
  // A form without compressed bytes also lands here, such as uncompressed text read with the wrong
  // unit type, and stops the process.
  if (!IsCompressedTag(mTag) || unitSize() != aUnitSize) {
    Stop("HLV_CRASH(attempting to access compressed data in a ScriptSource not containing it)");
  }
  ChunkKey key{mId, aChunk};
  if (aCache) {
    if (const uint8_t* hit = aCache->lookup(key, aHolder)) {
      return hit;
    }
  }
  size_t total = size_t(mUncompressedLength) * aUnitSize;
  size_t offset = size_t(aChunk) * kCompressionChunkSize;
  if (offset >= total) {
    return nullptr;
  }
  size_t chunkBytes =
      total - offset < kCompressionChunkSize ? total - offset : kCompressionChunkSize;
  auto* buffer = static_cast<uint8_t*>(js_malloc(chunkBytes));
  if (!buffer) {
    return nullptr;
  }
  if (!DecompressChunk(reinterpret_cast<const uint8_t*>(mText->chars()), mText->length(), total,
                       aChunk, buffer, chunkBytes)) {
    js_free(buffer);
    return nullptr;
  }
  if (aCache) {
    // put() has already freed the buffer when it fails, so there is no js_free on this path.
    if (!aCache->put(key, buffer, aHolder)) {
      return nullptr;
    }
    return buffer;
  }
  aHolder.takeOwnership(buffer);
  return buffer;
}

// Three outcomes: a direct pointer into uncompressed text, a pointer into one inflated chunk, or a
// joined copy when the range crosses chunks. Only the last two use aHolder, so for uncompressed
// text it is the pin that keeps the pointer valid. The range must lie within length(); the direct
// path does not check it.
template <typename Unit>
const Unit* ScriptSource::units(DecompressedChunkCache* aCache, ChunkHolder& aHolder, size_t aBegin,
                                size_t aLen) {
  constexpr size_t size = sizeof(Unit);
  checkTag();
  bool twoByte = size == 2;
  if (IsUncompressedTag(mTag) && isTwoByteTag(mTag) == twoByte) {
    return reinterpret_cast<const Unit*>(mText->chars()) + aBegin;
  }
  if (mTag == Missing) {
    Stop("HLV_CRASH(ScriptSource::units() on ScriptSource with missing source)");
  }
  if (mTag == (twoByte ? RetrievableUtf16 : RetrievableUtf8)) {
    Stop("HLV_CRASH(ScriptSource::units() on ScriptSource with retrievable source)");
  }
  // A compressed form (of either unit type: fetchChunk refuses the wrong one).
  size_t b = aBegin * size;
  // Byte offsets split into chunk index (high bits) and position in the chunk (low 16 bits), as a
  // chunk is 65536 bytes. For char16_t, aBegin 32760 and aLen 16 give b = 65520 and e = 65552, so
  // first is 0, last is 1 and offset is 65520.
  size_t e = (aBegin + aLen) * size;
  uint32_t first = uint32_t(b >> 16);
  // The last chunk is found from the last byte, e - 1, so a range ending exactly on a boundary
  // does not pull in the next chunk. An empty range is handled apart because e - 1 would wrap at
  // 0.
  uint32_t last = aLen == 0 ? first : uint32_t((e - 1) >> 16);
  size_t offset = b & 0xFFFF;
  if (first == last) {
    const uint8_t* chunk = fetchChunk(aCache, aHolder, first, size);
    return chunk ? reinterpret_cast<const Unit*>(chunk + offset) : nullptr;
  }
  if (aLen > SIZE_MAX / size) {
    return nullptr;
  }
  auto* buffer = static_cast<uint8_t*>(js_malloc(aLen * size));
  if (!buffer) {
    return nullptr;
  }
  uint8_t* cursor = buffer;
  for (uint32_t i = first; i <= last; ++i) {
    // A fresh holder per pass is destroyed before the next fetch, which keeps to one bound holder
    // at a time and, without a cache, frees each chunk once it is copied.
    ChunkHolder piece;
    const uint8_t* chunk = fetchChunk(aCache, piece, i, size);
    if (!chunk) {
      js_free(buffer);
      return nullptr;
    }
    size_t from = i == first ? offset : 0;
    // Taking the low bits of e - 1 and adding 1 yields 65536, not 0, for an end on a boundary. In
    // the example above, chunk 0 gives bytes 65520 to 65536 and chunk 1 gives 0 to 16: 32 bytes
    // for 16 units.
    size_t to = i == last ? ((e - 1) & 0xFFFF) + 1 : kCompressionChunkSize;
    memcpy(cursor, chunk + from, to - from);
    cursor += to - from;
  }
  aHolder.takeOwnership(buffer);
  return reinterpret_cast<const Unit*>(buffer);
}

// The template body lives in this file, so these two instantiations are what other files,
// including the header's appendTextSubstring, link against.
template const char* ScriptSource::units<char>(DecompressedChunkCache*, ChunkHolder&, size_t,
                                               size_t);
template const char16_t* ScriptSource::units<char16_t>(DecompressedChunkCache*, ChunkHolder&,
                                                       size_t, size_t);

// Pins the text for the duration of the copy. No cache is passed, so chunks are inflated privately
// and freed with the holder.
CopiedUnits ScriptSource::copyUnitsRange(size_t aStart, size_t aStop) {
  CopiedUnits out;
  UnitsPin pin(this);
  if (!pin.hasText() || aStop < aStart) {
    return out;
  }
  size_t len = aStop - aStart;
  size_t size = pin.twoByte() ? 2 : 1;
  // An empty range still allocates one byte, so that non-null units mean success even when there
  // is nothing to copy.
  void* copy = js_malloc(len ? len * size : 1);
  if (!copy) {
    return out;
  }
  if (len) {
    ChunkHolder holder;
    const void* text = pin.twoByte()
                           ? static_cast<const void*>(units<char16_t>(nullptr, holder, aStart, len))
                           : static_cast<const void*>(units<char>(nullptr, holder, aStart, len));
    if (!text) {
      js_free(copy);
      return out;
    }
    memcpy(copy, text, len * size);
  }
  out.units = copy;
  out.twoByte = pin.twoByte();
  return out;
}

namespace {

// The pin comes before the units are read, so a compression result cannot replace the text while
// the string is being built. Any null from units() is reported as out of memory.
JSString* SubstringOf(ScriptSource* aSource, JSContext* aCx, DecompressedChunkCache* aCache,
                      size_t aStart, size_t aStop, bool aDeflate) {
  if (aStart == aStop) {
    return reinterpret_cast<JSString*>(aCx->runtime()->emptyString);
  }
  ScriptSource::UnitsPin pin(aSource);
  size_t len = aStop - aStart;
  ChunkHolder holder;
  if (pin.twoByte()) {
    const char16_t* units = aSource->units<char16_t>(aCache, holder, aStart, len);
    if (!units) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    // Scans for the first unit of 0x100 or above and stops there. With aDeflate false the loop is
    // skipped and the string stays two-byte.
    bool latin1 = aDeflate;
    for (size_t i = 0; latin1 && i < len; ++i) {
      latin1 = units[i] < 0x100;
    }
    return latin1 ? NewStringDeflated(aCx, units, len)
                  : NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, units, len);
  }
  const char* units = aSource->units<char>(aCache, holder, aStart, len);
  if (!units) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return NewStringCopyUTF8N(aCx, std::span<const char>(units, len));
}

}  // namespace

JSString* ScriptSource::textSubstring(JSContext* aCx, DecompressedChunkCache* aCache, size_t aStart,
                                      size_t aStop) {
  return SubstringOf(this, aCx, aCache, aStart, aStop, true);
}

JSString* ScriptSource::textSubstringNoDeflate(JSContext* aCx, DecompressedChunkCache* aCache,
                                               size_t aStart, size_t aStop) {
  return SubstringOf(this, aCx, aCache, aStart, aStop, false);
}

// With a parameter list end of 10 and a length of 20, the body is units [14, 18).
JSString* ScriptSource::functionBodyText(JSContext* aCx, DecompressedChunkCache* aCache) {
  return textSubstring(aCx, aCache, size_t(mParamListEnd) + 4, length() - 2);
}

// The emptiness test comes first because copyUnitsRange would allocate a byte for an empty range.
// If the copy fails, the length is 0 as well, so a caller tells the two apart only by context.
void ScriptSource::functionBodyUnits(CopiedUnits* aOut, size_t* aLength) {
  size_t start = size_t(mParamListEnd) + 4;
  size_t stop = length() - 2;
  if (stop <= start) {
    *aOut = CopiedUnits{};
    *aLength = 0;
    return;
  }
  *aOut = copyUnitsRange(start, stop);
  *aLength = aOut->units ? stop - start : 0;
}

// ---- Setting the text --------------------------------------------------------------------------

template <typename Unit>
bool ScriptSource::assignSourceText(const SourceCompileOptions& aOptions, const Unit* aUnits,
                                    size_t aLength, Unit* aOwned) {
  mMutedErrors = aOptions.mutedErrors;
  mDelazificationMode = aOptions.eagerDelazificationStrategy;
  constexpr bool twoByte = sizeof(Unit) == 2;
  if (aOptions.discardSource) {
    js_free(aOwned);
    return true;
  }
  halvane::detail::MutexAutoLock lock(mMutex);
  if (aOptions.sourceIsLazy) {
    js_free(aOwned);
    mText.reset();
    mTag = twoByte ? RetrievableUtf16 : RetrievableUtf8;
    return true;
  }
  SharedImmutableStringsCache cache = SharedImmutableStringsCache::getSingleton();
  std::optional<SharedImmutableString> text =
      aOwned ? cache.getOrCreate(reinterpret_cast<char*>(aOwned), aLength * sizeof(Unit))
             : cache.getOrCreateCopy(aUnits, aLength * sizeof(Unit));
  if (!text) {
    return false;
  }
  setText(twoByte ? UncompressedUtf16 : UncompressedUtf8, std::move(*text), 0);
  return true;
}

template bool ScriptSource::assignSourceText<char>(const SourceCompileOptions&, const char*, size_t,
                                                   char*);
template bool ScriptSource::assignSourceText<char16_t>(const SourceCompileOptions&, const char16_t*,
                                                       size_t, char16_t*);

template <typename Unit>
bool ScriptSource::setOwnedText(Unit* aOwned, size_t aLength, bool aRetrievable) {
  constexpr bool twoByte = sizeof(Unit) == 2;
  std::optional<SharedImmutableString> text =
      SharedImmutableStringsCache::getSingleton().getOrCreate(reinterpret_cast<char*>(aOwned),
                                                              aLength * sizeof(Unit));
  if (!text) {
    return false;
  }
  halvane::detail::MutexAutoLock lock(mMutex);
  Tag tag = twoByte ? (aRetrievable ? UncompressedUtf16Retrievable : UncompressedUtf16)
                    : (aRetrievable ? UncompressedUtf8Retrievable : UncompressedUtf8);
  setText(tag, std::move(*text), 0);
  return true;
}

template bool ScriptSource::setOwnedText<char>(char*, size_t, bool);
template bool ScriptSource::setOwnedText<char16_t>(char16_t*, size_t, bool);

template <typename Unit>
bool ScriptSource::setDecodedCompressedText(const uint8_t* aBytes, size_t aByteLength,
                                            size_t aUncompressedLength) {
  CompressedSourceLayout layout;
  if (aUncompressedLength > SIZE_MAX / sizeof(Unit) ||
      !ValidateCompressedLayout(aBytes, aByteLength, aUncompressedLength * sizeof(Unit), &layout)) {
    return false;
  }
  std::optional<SharedImmutableString> bytes =
      SharedImmutableStringsCache::getSingleton().getOrCreateCopy(aBytes, aByteLength);
  if (!bytes) {
    return false;
  }
  halvane::detail::MutexAutoLock lock(mMutex);
  setText(sizeof(Unit) == 2 ? CompressedUtf16 : CompressedUtf8, std::move(*bytes),
          aUncompressedLength);
  return true;
}

template bool ScriptSource::setDecodedCompressedText<char>(const uint8_t*, size_t, size_t);
template bool ScriptSource::setDecodedCompressedText<char16_t>(const uint8_t*, size_t, size_t);

void ScriptSource::installCompressedLocked(SharedImmutableString&& aBytes, uint64_t aLength,
                                           bool aTwoByte) {
  bool retrievable = mTag == UncompressedUtf8Retrievable || mTag == UncompressedUtf16Retrievable;
  Tag tag = aTwoByte ? (retrievable ? CompressedUtf16Retrievable : CompressedUtf16)
                     : (retrievable ? CompressedUtf8Retrievable : CompressedUtf8);
  setText(tag, std::move(aBytes), aLength);
}

void ScriptSource::installCompressionResult(SharedImmutableString&& aBytes) {
  halvane::detail::MutexAutoLock lock(mMutex);
  checkTag();
  if (IsCompressedTag(mTag)) {
    Stop(
        "HLV_CRASH(can't set compressed source when source is already compressed -- "
        "ScriptSource::tryCompressOffThread shouldn't have queued up this task?)");
  }
  if (mTag == RetrievableUtf8 || mTag == RetrievableUtf16) {
    Stop("HLV_CRASH(shouldn't compressing unloaded-but-retrievable source)");
  }
  if (mTag == Missing) {
    Stop(
        "HLV_CRASH(doesn't make sense to set compressed source for missing source -- "
        "ScriptSource::tryCompressOffThread shouldn't have queued up this task?)");
  }
  bool twoByte = isTwoByteTag(mTag);
  uint64_t length = twoByte ? mText->length() / 2 : mText->length();
  if (mUnitsPinCount == 0) {
    installCompressedLocked(std::move(aBytes), length, twoByte);
    return;
  }
  mDeferredCompressed.reset();
  mDeferredCompressed.emplace(std::move(aBytes));
  mDeferredLength = length;
  mDeferredState = twoByte ? 2 : 1;
}

void ScriptSource::unpinUnits() {
  if (--mUnitsPinCount != 0 || mDeferredState == 0) {
    return;
  }
  SharedImmutableString bytes = std::move(*mDeferredCompressed);
  mDeferredCompressed.reset();
  checkTag();
  if (mTag == RetrievableUtf8) {
    Stop("HLV_CRASH(source type only applies where actual text is available)");
  }
  if (mTag == Missing) {
    Stop("HLV_CRASH(doesn't make sense to ask source type when missing)");
  }
  installCompressedLocked(std::move(bytes), mDeferredLength, isTwoByteTag(mTag));
  mDeferredState = 0;
}

size_t ScriptSource::pinCountForTesting() {
  halvane::detail::MutexAutoLock lock(mMutex);
  return mUnitsPinCount;
}

ScriptSource::UnitsPin::UnitsPin(ScriptSource* aSource) : mSource(aSource) {
  halvane::detail::MutexAutoLock lock(aSource->mMutex);
  aSource->textProperties(&mHasText, &mRetrievable, &mTwoByte);
  if (mHasText) {
    aSource->pinUnits();
    mPinned = true;
  }
}

ScriptSource::UnitsPin::UnitsPin(UnitsPin&& aOther) noexcept
    : mSource(aOther.mSource),
      mHasText(aOther.mHasText),
      mRetrievable(aOther.mRetrievable),
      mTwoByte(aOther.mTwoByte),
      mPinned(aOther.mPinned) {
  aOther.mPinned = false;
}

ScriptSource::UnitsPin::~UnitsPin() {
  if (mPinned) {
    halvane::detail::MutexAutoLock lock(mSource->mMutex);
    mSource->unpinUnits();
  }
}

bool ScriptSource::loadRetrievableText(RetrievableSourceHook* aHook, std::optional<UnitsPin>* aPin,
                                       bool* aLoaded) {
  aPin->reset();
  aPin->emplace(this);
  if ((*aPin)->hasText()) {
    *aLoaded = true;
    return true;
  }
  *aLoaded = false;
  if (!(*aPin)->retrievable() || !aHook) {
    return true;
  }
  bool twoByte = (*aPin)->twoByte();
  char16_t* twoByteText = nullptr;
  char* utf8Text = nullptr;
  size_t length = 0;
  if (!aHook->load(filename(), twoByte ? &twoByteText : nullptr, twoByte ? nullptr : &utf8Text,
                   &length)) {
    aPin->reset();
    return false;
  }
  char* text = twoByte ? reinterpret_cast<char*>(twoByteText) : utf8Text;
  if (!text) {
    return true;
  }
  std::optional<SharedImmutableString> stored =
      SharedImmutableStringsCache::getSingleton().getOrCreate(text, length * (twoByte ? 2 : 1));
  aPin->reset();
  if (!stored) {
    aPin->emplace(this);
    return false;
  }
  {
    halvane::detail::MutexAutoLock lock(mMutex);
    setText(twoByte ? UncompressedUtf16Retrievable : UncompressedUtf8Retrievable,
            std::move(*stored), 0);
  }
  aPin->emplace(this);
  *aLoaded = true;
  return true;
}

// ---- Metadata ----------------------------------------------------------------------------------

uint32_t HashSourceFileName(const char* aBytes, size_t aLength) {
  uint32_t h = 0;
  for (size_t i = 0; i < aLength; ++i) {
    uint32_t c = uint32_t(int32_t(int8_t(aBytes[i])));
    h = (((h << 5) | (h >> 27)) ^ c) * 0x9E3779B9u;
  }
  return h;
}

char* FormatIntroducedFileName(const char* aFileName, uint32_t aLineNumber,
                               const char* aIntroductionType) {
  char line[15];
  int digits = snprintf(line, sizeof(line), "%u", aLineNumber);
  size_t size = strlen(aFileName) + size_t(digits) + strlen(aIntroductionType) + 10;
  auto* out = static_cast<char*>(js_malloc(size));
  if (!out) {
    return nullptr;
  }
  snprintf(out, size, "%s line %s > %s", aFileName, line, aIntroductionType);
  return out;
}

bool ScriptSource::setFileName(char* aOwned) {
  size_t length = strlen(aOwned) + 1;
  mFilename = SharedImmutableStringsCache::getSingleton().getOrCreate(aOwned, length);
  if (!mFilename) {
    return false;
  }
  mFileNameHash = HashSourceFileName(mFilename->chars(), length);
  return true;
}

bool ScriptSource::setIntroducingFileName(const char* aChars) {
  mIntroducingFileName =
      SharedImmutableStringsCache::getSingleton().getOrCreateCopy(aChars, strlen(aChars) + 1);
  return mIntroducingFileName.has_value();
}

namespace {

bool SetUrl(std::optional<SharedImmutableString>& aField, char16_t* aOwned) {
  if (aOwned[0] == 0) {
    js_free(aOwned);
    return true;
  }
  size_t units = 0;
  while (aOwned[units]) {
    ++units;
  }
  aField = SharedImmutableStringsCache::getSingleton().getOrCreate(reinterpret_cast<char*>(aOwned),
                                                                   (units + 1) * sizeof(char16_t));
  return aField.has_value();
}

}  // namespace

bool ScriptSource::setDisplayURL(char16_t* aOwned) { return SetUrl(mDisplayURL, aOwned); }
bool ScriptSource::setSourceMapURL(char16_t* aOwned) { return SetUrl(mSourceMapURL, aOwned); }

bool ScriptSource::initFromCompileOptions(const SourceCompileOptions& aOptions) {
  mMutedErrors = aOptions.mutedErrors;
  mDelazificationMode = aOptions.eagerDelazificationStrategy;
  mStartLine = aOptions.lineno;
  mStartColumn = aOptions.column < 0x3FFFFFFF ? aOptions.column : 0x3FFFFFFF;
  mIntroductionType = aOptions.introductionType;
  if (aOptions.introductionOffset) {
    if (mIntroductionOffset) {
      Stop("HLV_RELEASE_ASSERT(!isSome())");
    }
    mIntroductionOffset = aOptions.introductionOffset;
  }
  char* name = nullptr;
  if (aOptions.hasIntroductionInfo) {
    name = FormatIntroducedFileName(aOptions.fileName ? aOptions.fileName : "<unknown>",
                                    aOptions.introductionLineno,
                                    aOptions.introductionType ? aOptions.introductionType : "");
    if (!name) {
      return false;
    }
  } else if (aOptions.fileName) {
    size_t length = strlen(aOptions.fileName) + 1;
    name = static_cast<char*>(js_malloc(length));
    if (!name) {
      return false;
    }
    memcpy(name, aOptions.fileName, length);
  }
  if (name && !setFileName(name)) {
    return false;
  }
  if (aOptions.introducerFileName && !setIntroducingFileName(aOptions.introducerFileName)) {
    return false;
  }
  return true;
}

}  // namespace js
