/*
 * Holds a script's source text for the stencil as one owned heap buffer plus a kind tag that tells
 * the encoding, whether the bytes are a zlib stream, and whether the text can be fetched again.
 * The setters free the old buffer through Reset and then write tag, pointer, byte count and length
 * together, so the four always describe the same text. Compress swaps a plain buffer for a
 * deflated one; CopyUnits and AppendSubstring inflate into a separate buffer and leave the stored
 * bytes as they are. The rest manages the file name and URL strings that StencilSource owns.
 */
#include "js/src/frontend/ScriptSourceData.h"

#include <string.h>
#include <zlib.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

using K = ScriptSourceDataKind;

// Stops the process on a tag outside the known kinds, so a corrupted tag never passes for a valid
// kind further down.
void CheckTag(K aKind) {
  if (uint8_t(aKind) >= kScriptSourceDataKindCount)
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(is<N>())", __LINE__);
}

// A copy of aBytes (at least one byte allocated), null with out of memory recorded.
uint8_t* CopyBytes(CompilationContext* aCx, const void* aBytes, size_t aCount) {
  // A zero-byte request still allocates one byte, so null can only mean failure and empty text
  // still gets a buffer.
  auto* copy = static_cast<uint8_t*>(aCx->Malloc(aCount ? aCount : 1));
  if (copy && aCount) memcpy(copy, aBytes, aCount);
  return copy;
}

}  // namespace

// Answers for the textless retrievable kinds too, since the tag alone records their encoding;
// Missing gives false.
bool ScriptSourceData::IsUtf16() const {
  CheckTag(mKind);
  return mKind == K::CompressedUtf16Retrievable || mKind == K::UncompressedUtf16Retrievable ||
         mKind == K::CompressedUtf16 || mKind == K::UncompressedUtf16 ||
         mKind == K::RetrievableUtf16;
}

bool ScriptSourceData::IsCompressed() const {
  return mKind == K::CompressedUtf8Retrievable || mKind == K::CompressedUtf8 ||
         mKind == K::CompressedUtf16Retrievable || mKind == K::CompressedUtf16;
}

// Counts code units of the uncompressed text, not stored bytes: five UTF-16 units give 5 while
// mByteCount is 10, or the deflated size once compressed. For UTF-8 a unit is a byte. Kinds
// without text crash, so callers check HasSourceText first.
size_t ScriptSourceData::Length() const {
  CheckTag(mKind);
  if (mKind == K::RetrievableUtf8 || mKind == K::RetrievableUtf16) {
    HLV_CRASH("ScriptSource::length on a missing-but-retrievable source");
  }
  if (mKind == K::Missing) HLV_CRASH("ScriptSource::length on a missing source");
  return mLength;
}

// The pointer stays owned by this object and dangles after the next setter, Compress or Reset.
const uint8_t* ScriptSourceData::CompressedBytes(size_t* aByteCount) const {
  CheckTag(mKind);
  if (!IsCompressed()) {
    HLV_CRASH("attempting to access compressed data in a ScriptSource not containing it");
  }
  *aByteCount = mByteCount;
  return mBytes;
}

const uint8_t* ScriptSourceData::UncompressedBytes(size_t* aByteCount) const {
  CheckTag(mKind);
  if (!HasSourceText() || IsCompressed()) {
    HLV_CRASH("attempting to access uncompressed data in a ScriptSource not containing it");
  }
  *aByteCount = mByteCount;
  return mBytes;
}

void ScriptSourceData::Reset() {
  js_free(mBytes);
  mBytes = nullptr;
  mByteCount = 0;
  mLength = 0;
  mKind = K::Missing;
}

bool ScriptSourceData::SetUncompressed(CompilationContext* aCx, K aKind, const void* aUnits,
                                       size_t aLength) {
  HLV_RELEASE_ASSERT(aKind == K::UncompressedUtf8 || aKind == K::UncompressedUtf8Retrievable ||
                     aKind == K::UncompressedUtf16 || aKind == K::UncompressedUtf16Retrievable);
  bool wide = aKind == K::UncompressedUtf16 || aKind == K::UncompressedUtf16Retrievable;
  size_t bytes = 0;
  // Only the two-byte case can overflow. Without the check the product would wrap to a small size,
  // and the buffer would be far shorter than mLength claims.
  if (__builtin_mul_overflow(aLength, wide ? 2 : 1, &bytes)) {
    aCx->OnAllocationOverflow();
    return false;
  }
  // Copying comes before Reset, so a failed allocation keeps the old text, and aUnits may point
  // into the current buffer.
  uint8_t* copy = CopyBytes(aCx, aUnits, bytes);
  if (!copy) return false;
  Reset();
  mKind = aKind;
  mBytes = copy;
  mByteCount = bytes;
  mLength = aLength;
  return true;
}

// Takes ownership of aBytes without copying. Since Reset frees the current buffer first, aBytes
// must not be that buffer.
bool ScriptSourceData::SetCompressed(CompilationContext*, K aKind, uint8_t* aBytes,
                                     size_t aByteCount, size_t aUncompressedLength) {
  HLV_RELEASE_ASSERT(aKind == K::CompressedUtf8 || aKind == K::CompressedUtf8Retrievable ||
                     aKind == K::CompressedUtf16 || aKind == K::CompressedUtf16Retrievable);
  Reset();
  mKind = aKind;
  mBytes = aBytes;
  mByteCount = aByteCount;
  mLength = aUncompressedLength;
  return true;
}

void ScriptSourceData::SetRetrievableOrMissing(K aKind) {
  HLV_RELEASE_ASSERT(aKind == K::RetrievableUtf8 || aKind == K::RetrievableUtf16 ||
                     aKind == K::Missing);
  Reset();
  mKind = aKind;
}

// Does nothing, successfully, when there is no text or it is already compressed. On failure the
// plain text stays in place.
bool ScriptSourceData::Compress(CompilationContext* aCx) {
  if (!HasSourceText() || IsCompressed()) return true;
  // The variable has two roles: compress2 reads it as the capacity of out and overwrites it with
  // the size of the stream, which becomes mByteCount.
  uLongf bound = compressBound(uLong(mByteCount));
  auto* out = static_cast<uint8_t*>(aCx->Malloc(bound ? bound : 1));
  if (!out) return false;
  if (compress2(out, &bound, mBytes, uLong(mByteCount), Z_BEST_SPEED) != Z_OK) {
    js_free(out);
    aCx->OnOutOfMemory();  // deflate fails only when its own allocations fail
    return false;
  }
  K kind = mKind == K::UncompressedUtf8              ? K::CompressedUtf8
           : mKind == K::UncompressedUtf8Retrievable ? K::CompressedUtf8Retrievable
           : mKind == K::UncompressedUtf16           ? K::CompressedUtf16
                                                     : K::CompressedUtf16Retrievable;
  size_t length = mLength;
  return SetCompressed(aCx, kind, out, bound, length);
}

// The caller owns the result and frees it. Null stands for no text, a failed allocation or a
// stream that does not inflate; no context is passed in, so reporting is left to the caller.
uint8_t* ScriptSourceData::CopyUnits() const {
  if (!HasSourceText()) return nullptr;
  size_t size = mLength * (IsUtf16() ? 2 : 1);
  auto* out = static_cast<uint8_t*>(js_malloc(size ? size : 1));
  if (!out) return nullptr;
  if (!IsCompressed()) {
    if (size) memcpy(out, mBytes, size);
    return out;
  }
  uLongf inflated = uLongf(size);
  // A stream that inflates to fewer bytes than the recorded length is rejected too, as the tail of
  // out would be uninitialized.
  if (uncompress(out, &inflated, mBytes, uLong(mByteCount)) != Z_OK || inflated != size) {
    js_free(out);
    return nullptr;
  }
  return out;
}

// Positions are code units of the stored encoding, with aEnd exclusive. False reports nothing, and
// units appended before a failure remain in aOut.
bool ScriptSourceData::AppendSubstring(size_t aBegin, size_t aEnd,
                                       EngineVector<char16_t, 32>* aOut) const {
  if (!HasSourceText() || aBegin > aEnd || aEnd > mLength) return false;
  bool wide = IsUtf16();
  size_t unitSize = wide ? 2 : 1;
  const uint8_t* text = mBytes;
  uint8_t* inflated = nullptr;
  if (IsCompressed()) {
    uLongf size = uLongf(mLength * unitSize);
    inflated = static_cast<uint8_t*>(js_malloc(size ? size : 1));
    if (!inflated) return false;
    if (uncompress(inflated, &size, mBytes, uLong(mByteCount)) != Z_OK ||
        size != mLength * unitSize) {
      js_free(inflated);
      return false;
    }
    text = inflated;
  }
  bool ok = true;
  if (wide) {
    for (size_t i = aBegin; i < aEnd && ok; ++i) {
      char16_t unit;
      // memcpy avoids reading a char16_t through a byte pointer, which need not be aligned for it.
      memcpy(&unit, text + 2 * i, 2);
      ok = aOut->Append(unit);
    }
  } else {
    // UTF-8 positions are byte offsets; decode the range into UTF-16.
    size_t i = aBegin;
    while (i < aEnd && ok) {
      uint32_t c = text[i];
      size_t extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
      // three continuation bytes. For E2 82 AC, the lead leaves 0x2 and the loop below builds
      // 0x82, then 0x20AC.
      if (extra) c &= 0x3F >> extra;
      // A sequence must end before aEnd, so a range that cuts a character fails instead of reading
      // past it.
      if (extra && i + extra >= aEnd) {
        ok = false;
        break;
      }
      for (size_t k = 1; k <= extra; ++k) c = c << 6 | (text[i + k] & 0x3F);
      i += extra + 1;
      if (c >= 0x10000) {
        // Splits into a surrogate pair: U+1F600 becomes 0xF600, whose high bits 0x3D give D83D and
        // low bits 0x200 give DE00.
        c -= 0x10000;
        ok = aOut->Append(char16_t(0xD800 + (c >> 10))) &&
             aOut->Append(char16_t(0xDC00 + (c & 0x3FF)));
      } else {
        ok = aOut->Append(char16_t(c));
      }
    }
  }
  // Null here unless the text was compressed; text itself may point at mBytes, which must not be
  // freed.
  js_free(inflated);
  return ok;
}

StencilSource::~StencilSource() {
  js_free(fileName);
  js_free(displayURL);
  js_free(sourceMapURL);
}

bool StencilSource::SetFileName(CompilationContext* aCx, const char* aName, size_t aLength) {
  auto* copy = static_cast<char*>(aCx->Malloc(aLength + 1));
  if (!copy) return false;
  // The old name is freed only after the copy, so aName may be the current fileName. No length is
  // stored, so the terminator marks the end.
  memcpy(copy, aName, aLength);
  copy[aLength] = 0;
  js_free(fileName);
  fileName = copy;
  return true;
}

namespace {
bool SetUrl(CompilationContext* aCx, const char16_t* aUrl, size_t aLength, char16_t** aOut,
            size_t* aOutLength) {
  // Room for a terminator that aOutLength leaves out. On failure the previous URL and its length
  // are unchanged.
  auto* copy = static_cast<char16_t*>(aCx->MallocArray(aLength + 1, 2));
  if (!copy) return false;
  if (aLength) memcpy(copy, aUrl, aLength * 2);
  copy[aLength] = 0;
  js_free(*aOut);
  *aOut = copy;
  *aOutLength = aLength;
  return true;
}
}  // namespace

bool StencilSource::SetDisplayURL(CompilationContext* aCx, const char16_t* aUrl, size_t aLength) {
  return SetUrl(aCx, aUrl, aLength, &displayURL, &displayURLLength);
}

bool StencilSource::SetSourceMapURL(CompilationContext* aCx, const char16_t* aUrl, size_t aLength) {
  return SetUrl(aCx, aUrl, aLength, &sourceMapURL, &sourceMapURLLength);
}

}  // namespace js::frontend
