/*
 * Turns a compilation stencil into a flat run of bytes and back, so that a compiled script can be
 * cached and loaded again. The bytes hold the build id, then the size and hash of the body, then
 * the body itself: the source section followed by the stencil section, whose parts are introduced
 * by markers. Writer appends to a buffer and Reader walks the input with bounds checks; the
 * writing and reading functions must agree field by field on order, width and padding. Arrays of
 * records are copied as raw memory, so the build id is compared before the body is looked at.
 */
#include "js/src/frontend/StencilXDR.h"

#include <string.h>

#include <atomic>
#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

using TS = TranscodeStatus;

// Each marker stands in front of one part of the stencil section, in the order listed here. The
// reader expects it at the same place, so a reader that has got out of step stops there with a
// malformed result instead of taking one array's bytes for another's.
constexpr uint32_t kMarkerStart = 0xD9C098D3;
constexpr uint32_t kMarkerScopes = 0x892C25EF;
constexpr uint32_t kMarkerBindings = 0x638C4FB3;
constexpr uint32_t kMarkerRegExps = 0xB030C2AF;
constexpr uint32_t kMarkerBigInts = 0x4B24F449;
constexpr uint32_t kMarkerObjectLiterals = 0x9AFAAE45;
constexpr uint32_t kMarkerBytecode = 0xAAD52687;
constexpr uint32_t kMarkerGCThings = 0x1BD8F533;
constexpr uint32_t kMarkerScripts = 0x840458FF;
constexpr uint32_t kMarkerScriptExtras = 0xA90E489D;
constexpr uint32_t kMarkerEnd = 0x16DDA135;
// The bytecode store is written in its per-script vector form.
constexpr uint32_t kStoreVectorForm = 0x21AB218D;

// Bits of the first byte of the source section. The first three say that a length and a text
// follow, in this order; the last one is the value itself and has no further bytes.
constexpr uint8_t kSourceHasFileName = 0x1;
constexpr uint8_t kSourceHasDisplayURL = 0x2;
constexpr uint8_t kSourceHasSourceMapURL = 0x4;
constexpr uint8_t kSourceMutedErrors = 0x8;
constexpr size_t kMaxNameLength = 0x3FFFFFFE;
constexpr uint32_t kMaxAtomSlots = 268435455;

// Null until SetProcessBuildIdOp is called. While it is null no build id can be made, so stencils
// can be neither written nor read.
std::atomic<JS::BuildIdOp> sBuildIdOp{nullptr};

// Appends to a buffer it does not own. A false answer means that out of memory is already recorded
// on the context, so callers only have to pass the failure on.
class Writer {
 public:
  Writer(CompilationContext* aCx, TranscodeBuffer* aBuffer) : mCx(aCx), mBuffer(aBuffer) {}

  bool Bytes(const void* aBytes, size_t aCount) {
    // Empty vectors may hand in a null pointer; returning early keeps it away from the buffer.
    if (aCount == 0) return true;
    if (!mBuffer->Append(static_cast<const uint8_t*>(aBytes), aCount)) {
      mCx->OnOutOfMemory();
      return false;
    }
    return true;
  }
  bool U8(uint8_t aValue) { return Bytes(&aValue, 1); }
  // Numbers are written as they lie in memory, in the byte order of the machine, and need not
  // start at an aligned offset.
  bool U16(uint16_t aValue) { return Bytes(&aValue, 2); }
  bool U32(uint32_t aValue) { return Bytes(&aValue, 4); }
  // Fills with zeros up to the next multiple of 4, counted from the start of the buffer and not of
  // the section. A length of 13 gets 3 bytes and becomes 16; a length of 16 gets none.
  bool Pad() {
    static const uint8_t kZeros[3] = {0, 0, 0};
    size_t rem = mBuffer->Length() % 4;
    return rem == 0 || Bytes(kZeros, 4 - rem);
  }
  template <typename T, size_t N, class P>
  bool Array(const EngineVector<T, N, P>& aArray) {
    // An empty array leaves no trace, not even padding. ReadArray skips its padding for a count of
    // 0 in the same way; if only one side padded, everything after it would be shifted.
    return aArray.Empty() || (Pad() && Bytes(aArray.Begin(), aArray.Length() * sizeof(T)));
  }
  size_t Cursor() const { return mBuffer->Length(); }
  // The pointer holds only until the next append, which may move the buffer. Keep offsets from
  // Cursor across writes and ask for the address at the end.
  uint8_t* At(size_t aOffset) { return mBuffer->Begin() + aOffset; }
  CompilationContext* Cx() const { return mCx; }

 private:
  CompilationContext* mCx;
  TranscodeBuffer* mBuffer;
};

// Every read of the input goes through here: a read past the end fails and moves nothing.
class Reader {
 public:
  // A null input counts as empty whatever length comes with it.
  Reader(const uint8_t* aBytes, size_t aLength) : mBytes(aBytes), mLength(aBytes ? aLength : 0) {}

  bool Bytes(void* aOut, size_t aCount) {
    // The cursor never passes mLength, so the subtraction cannot wrap, while mCursor + aCount
    // could for a huge count taken from a damaged input.
    if (aCount > mLength - mCursor) return false;
    if (aCount) memcpy(aOut, mBytes + mCursor, aCount);
    mCursor += aCount;
    return true;
  }
  // Answers a pointer into the input itself, without a copy and without any promise of alignment,
  // so wider units have to be copied out before they are used as such. Null means that fewer than
  // aCount bytes are left.
  const uint8_t* Borrow(size_t aCount) {
    if (aCount > mLength - mCursor) return nullptr;
    const uint8_t* p = mBytes + mCursor;
    mCursor += aCount;
    return p;
  }
  bool U8(uint8_t* aOut) { return Bytes(aOut, 1); }
  bool U16(uint16_t* aOut) { return Bytes(aOut, 2); }
  bool U32(uint32_t* aOut) { return Bytes(aOut, 4); }
  // Padding beyond the end answers the already-reported status, as the format defines.
  TS Pad() {
    // Rounds up to a multiple of 4: a cursor of 5 moves to 8, a cursor of 8 stays.
    size_t target = (mCursor + 3) & ~size_t(3);
    if (target > mLength) return TS::Throw;
    mCursor = target;
    return TS::Ok;
  }
  size_t Remaining() const { return mLength - mCursor; }
  size_t Cursor() const { return mCursor; }

 private:
  const uint8_t* mBytes;
  size_t mLength;
  size_t mCursor = 0;
};

// The three macros return from the calling function and differ in what a failure becomes. XDR_TRY
// passes a status on unchanged.
#define XDR_TRY(expr)                      \
  do {                                     \
    TS status_ = (expr);                   \
    if (status_ != TS::Ok) return status_; \
  } while (0)
// For reads that fail because the input ran out: nothing is recorded on the context and the input
// is called malformed. A step that can run out of memory must not be wrapped in this, or its error
// would be reported as bad data.
#define XDR_READ(expr)                        \
  do {                                        \
    if (!(expr)) return TS::FailureBadDecode; \
  } while (0)
// For writes, where the Writer has already recorded the reason.
#define XDR_WRITE(expr)            \
  do {                             \
    if (!(expr)) return TS::Throw; \
  } while (0)

// Running out of input and finding another value give the same malformed status.
TS ExpectMarker(Reader& aReader, uint32_t aMarker) {
  uint32_t value = 0;
  XDR_READ(aReader.U32(&value));
  return value == aMarker ? TS::Ok : TS::FailureBadDecode;
}

// An array of plain records whose count was read before; nothing (not even padding) for 0.
template <typename T, size_t N, class P>
TS ReadArray(Reader& aReader, CompilationContext* aCx, uint32_t aCount,
             EngineVector<T, N, P>* aOut) {
  if (aCount == 0) return TS::Ok;
  XDR_TRY(aReader.Pad());
  size_t bytes = size_t(aCount) * sizeof(T);
  // The bytes are claimed before the vector grows, so a damaged count larger than the input fails
  // here and never leads to a large allocation.
  const uint8_t* data = aReader.Borrow(bytes);
  XDR_READ(data);
  if (!aOut->GrowBy(aCount)) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  // The new elements are the last aCount ones, so whatever the vector already held stays in front
  // of them.
  memcpy(aOut->Begin() + (aOut->Length() - aCount), data, bytes);
  return TS::Ok;
}

// --- Source section --------------------------------------------------------------------------

size_t Length16(const char16_t* aText, size_t aLength) { return aText ? aLength : 0; }

// Writes the flags, the names they announce, the start position, and then the kind of the text
// followed by the text where there is one. ReadSource mirrors this order.
TS WriteSource(Writer& aW, const StencilSource& aSource) {
  uint8_t flags = (aSource.fileName ? kSourceHasFileName : 0) |
                  (aSource.displayURL ? kSourceHasDisplayURL : 0) |
                  (aSource.sourceMapURL ? kSourceHasSourceMapURL : 0) |
                  (aSource.mutedErrors ? kSourceMutedErrors : 0);
  XDR_WRITE(aW.U8(flags));
  if (aSource.fileName) {
    // The terminator is not written; the reader passes the length along with the bytes instead.
    size_t length = strlen(aSource.fileName);
    if (length > kMaxNameLength) {
      aW.Cx()->OnAllocationOverflow();
      return TS::Throw;
    }
    XDR_WRITE(aW.U32(uint32_t(length)) && aW.Bytes(aSource.fileName, length));
  }
  for (auto [text, length] : {std::pair{aSource.displayURL, aSource.displayURLLength},
                              std::pair{aSource.sourceMapURL, aSource.sourceMapURLLength}}) {
    if (!text) continue;
    if (length > kMaxNameLength) {
      aW.Cx()->OnAllocationOverflow();
      return TS::Throw;
    }
    // The length counts UTF-16 units and the bytes are twice that: a URL of 20 units takes 4 + 40
    // bytes.
    XDR_WRITE(aW.U32(uint32_t(length)) && aW.Bytes(text, 2 * Length16(text, length)));
  }
  XDR_WRITE(aW.U32(aSource.startLine) && aW.U32(aSource.startColumn));
  const ScriptSourceData& data = aSource.data;
  // For kinds that carry no text this byte is the last one of the source section.
  XDR_WRITE(aW.U8(uint8_t(data.Kind())));
  using K = ScriptSourceDataKind;
  size_t bytes = 0;
  switch (data.Kind()) {
    case K::CompressedUtf8:
    case K::CompressedUtf16: {
      const uint8_t* compressed = data.CompressedBytes(&bytes);
      // Two lengths are needed here: that of the text once decompressed, and the number of
      // compressed bytes that follow.
      XDR_WRITE(aW.U32(uint32_t(data.Length())) && aW.U32(uint32_t(bytes)) &&
                aW.Bytes(compressed, bytes));
      break;
    }
    case K::UncompressedUtf8:
    case K::UncompressedUtf16: {
      const uint8_t* text = data.UncompressedBytes(&bytes);
      XDR_WRITE(aW.U32(uint32_t(data.Length())) && aW.Bytes(text, bytes));
      break;
    }
    default:
      // Text the embedding can hand back again is never written.
      break;
  }
  return TS::Ok;
}

// Reads one URL and sets it as the display URL or the source map URL, depending on aDisplay. The
// length is widened to size_t before doubling so that the product is not cut to 32 bits.
TS ReadUrl(Reader& aR, CompilationContext* aCx, StencilSource* aSource, bool aDisplay) {
  uint32_t length = 0;
  XDR_READ(aR.U32(&length));
  if (size_t(length) * 2 > aR.Remaining()) return TS::FailureBadDecode;
  const uint8_t* bytes = aR.Borrow(size_t(length) * 2);
  XDR_READ(bytes);
  if (length == 0) return TS::Ok;  // an empty URL stays unset
  // The input may be unaligned for char16_t, so the units go through a temporary buffer, which is
  // freed below whether or not the setter succeeds.
  auto* units = static_cast<char16_t*>(aCx->MallocArray(length, 2));
  if (!units) return TS::Throw;
  memcpy(units, bytes, size_t(length) * 2);
  bool ok = aDisplay ? aSource->SetDisplayURL(aCx, units, length)
                     : aSource->SetSourceMapURL(aCx, units, length);
  js_free(units);
  return ok ? TS::Ok : TS::Throw;
}

TS ReadSource(Reader& aR, CompilationContext* aCx, const StencilDecodeOptions&,
              StencilSource* aSource) {
  uint8_t flags = 0;
  XDR_READ(aR.U8(&flags));
  if (flags & kSourceHasFileName) {
    uint32_t length = 0;
    XDR_READ(aR.U32(&length));
    // The name is not terminated in the input, which is why its length goes to SetFileName too.
    const uint8_t* name = aR.Borrow(length);
    XDR_READ(name);
    if (!aSource->SetFileName(aCx, reinterpret_cast<const char*>(name), length)) return TS::Throw;
  }
  if (flags & kSourceHasDisplayURL) XDR_TRY(ReadUrl(aR, aCx, aSource, true));
  if (flags & kSourceHasSourceMapURL) XDR_TRY(ReadUrl(aR, aCx, aSource, false));
  aSource->mutedErrors = flags & kSourceMutedErrors;
  XDR_READ(aR.U32(&aSource->startLine) && aR.U32(&aSource->startColumn));
  uint8_t kind = 0;
  XDR_READ(aR.U8(&kind));
  using K = ScriptSourceDataKind;
  // The kind comes straight from the input, so values outside the enumeration are possible and end
  // in the default case.
  switch (K(kind)) {
    // The writer puts no text behind these kinds, so a source that had both a text and a way to
    // fetch it again comes back as retrievable only, keeping just its encoding.
    case K::CompressedUtf8Retrievable:
    case K::UncompressedUtf8Retrievable:
    case K::RetrievableUtf8:
      aSource->data.SetRetrievableOrMissing(K::RetrievableUtf8);
      return TS::Ok;
    case K::CompressedUtf16Retrievable:
    case K::UncompressedUtf16Retrievable:
    case K::RetrievableUtf16:
      aSource->data.SetRetrievableOrMissing(K::RetrievableUtf16);
      return TS::Ok;
    case K::Missing:
      aSource->data.SetRetrievableOrMissing(K::Missing);
      return TS::Ok;
    case K::CompressedUtf8:
    case K::CompressedUtf16: {
      uint32_t length = 0, byteCount = 0;
      XDR_READ(aR.U32(&length) && aR.U32(&byteCount));
      const uint8_t* bytes = aR.Borrow(byteCount);
      XDR_READ(bytes);
      // An empty text still asks for one byte, so a null answer can only mean that the allocation
      // failed. The copy is handed to SetCompressed and is not freed here on either result.
      auto* copy = static_cast<uint8_t*>(aCx->Malloc(byteCount ? byteCount : 1));
      if (!copy) return TS::Throw;
      if (byteCount) memcpy(copy, bytes, byteCount);
      return aSource->data.SetCompressed(aCx, K(kind), copy, byteCount, length) ? TS::Ok
                                                                                : TS::Throw;
    }
    case K::UncompressedUtf8:
    case K::UncompressedUtf16: {
      uint32_t length = 0;
      XDR_READ(aR.U32(&length));
      // The stored length counts code units, so UTF-16 text takes two bytes for each: 100 units
      // are 200 bytes.
      size_t bytes = size_t(length) * (K(kind) == K::UncompressedUtf16 ? 2 : 1);
      const uint8_t* units = aR.Borrow(bytes);
      XDR_READ(units);
      return aSource->data.SetUncompressed(aCx, K(kind), units, length) ? TS::Ok : TS::Throw;
    }
    default:
      return TS::FailureBadDecode;
  }
}

// --- Atoms -----------------------------------------------------------------------------------

TS WriteAtoms(Writer& aW, const ParserAtomTable& aAtoms) {
  // Every record is written, not only those marked for the stencil: bindings and regular
  // expressions name records that the emitter does not mark, and indexes must survive.
  uint32_t count = uint32_t(aAtoms.Count());
  // The count goes out twice, as the number of slots and the number of used ones. ReadAtoms
  // refuses input in which the two differ.
  XDR_WRITE(aW.U32(count) && aW.U32(count));
  for (uint32_t i = 0; i < count; ++i) {
    const ParserAtom* atom = aAtoms.Records()[i];
    // The index comes before the padding because the characters of the previous atom can end
    // anywhere. After an atom of 5 narrow characters that began aligned, the index starts at
    // offset 1 modulo 4 and 3 zeros follow it.
    XDR_WRITE(aW.U32(i) && aW.Pad() && aW.U32(atom->hash) && aW.U32(atom->length) &&
              aW.U32(atom->flags));
    if (atom->HasTwoByteChars()) {
      XDR_WRITE(aW.Bytes(atom->chars, size_t(atom->length) * 2));
    } else {
      // Characters are held as 16-bit units even in narrow atoms; each one fits a byte, and the
      // reader widens it again.
      for (uint32_t k = 0; k < atom->length; ++k) XDR_WRITE(aW.U8(uint8_t(atom->chars[k])));
    }
  }
  return TS::Ok;
}

// Rebuilds the table by interning each text again in order, so that every atom gets back the index
// the rest of the stencil refers to. The table must hold no records of its own beforehand, since
// record i has to land at kTableAtomBase + i.
TS ReadAtoms(Reader& aR, CompilationContext* aCx, ParserAtomTable* aAtoms) {
  uint32_t slots = 0, used = 0;
  XDR_READ(aR.U32(&slots) && aR.U32(&used));
  if (slots > kMaxAtomSlots) {
    aCx->OnAllocationOverflow();
    return TS::Throw;
  }
  // The table has no empty slots: records come back in order, one per slot.
  if (used != slots) return TS::FailureBadDecode;
  EngineVector<char16_t, 64> units;
  for (uint32_t i = 0; i < used; ++i) {
    uint32_t slot = 0, hash = 0, length = 0, flags = 0;
    XDR_READ(aR.U32(&slot));
    if (slot != i) return TS::FailureBadDecode;
    XDR_TRY(aR.Pad());
    XDR_READ(aR.U32(&hash) && aR.U32(&length) && aR.U32(&flags));
    bool wide = flags & ParserAtom::kTwoByteFlag;
    size_t bytes = size_t(length) * (wide ? 2 : 1);
    // Claimed before the scratch vector grows, so the length is known to be covered by the input.
    const uint8_t* chars = aR.Borrow(bytes);
    XDR_READ(chars);
    units.Clear();
    if (!units.GrowBy(length)) {
      aCx->OnOutOfMemory();
      return TS::Throw;
    }
    if (wide) {
      memcpy(units.Begin(), chars, bytes);
    } else {
      for (uint32_t k = 0; k < length; ++k) units[k] = chars[k];
    }
    ParserAtomRef ref = aAtoms->InternTwoByte(units.Begin(), length);
    // Interning can fail because of an error it recorded or because it refuses the text; only the
    // first is reported as Throw.
    if (ref == kNullAtom) return aCx->HadErrors() ? TS::Throw : TS::FailureBadDecode;
    // A text that interns elsewhere (a static form, or a duplicate) was not written by us.
    if (ref != kTableAtomBase + i) return TS::FailureBadDecode;
    ParserAtom* atom = aAtoms->Records()[i];
    // The stored hash and width must match what interning worked out from the characters. The
    // comparison with flags & 1 relies on kTwoByteFlag being the lowest bit.
    if (atom->hash != hash || (atom->flags & ParserAtom::kTwoByteFlag) != (flags & 1)) {
      return TS::FailureBadDecode;
    }
    // The width bit stays as interning set it, and only the two usage bits are taken from the
    // input; other bits there are dropped.
    atom->flags = (atom->flags & ParserAtom::kTwoByteFlag) |
                  (flags & (ParserAtom::kUsedByStencilFlag | ParserAtom::kAtomizeFlag));
  }
  return TS::Ok;
}

// --- Bytecode images -------------------------------------------------------------------------

constexpr size_t kImageHeaderBytes = 11 * 4;

// Must add up exactly what WriteImage puts out after the hash. With 10 bytes of code and 3 of
// notes, the header of 44 makes 57, rounded up to 60, and the three arrays follow from there.
size_t ImageSize(const ImmutableScriptData& aData) {
  size_t bytes = kImageHeaderBytes + aData.code.Length() + aData.notes.Length();
  bytes = (bytes + 3) & ~size_t(3);
  return bytes + aData.resumeOffsets.Length() * 4 + aData.scopeNotes.Length() * sizeof(ScopeNote) +
         aData.tryNotes.Length() * sizeof(TryNote);
}

// Writes the bytecode of one script as size, padding, hash and image. A size of 0 stands for a
// script without bytecode; it cannot be mistaken for an image, since the header alone takes 44
// bytes.
TS WriteImage(Writer& aW, const SharedImmutableScriptData* aShared) {
  if (!aShared) {
    XDR_WRITE(aW.U32(0));
    return TS::Ok;
  }
  const ImmutableScriptData& d = *aShared->data;
  size_t size = ImageSize(d);
  if (size > UINT32_MAX) {
    aW.Cx()->OnAllocationOverflow();
    return TS::Throw;
  }
  // The size covers neither itself nor the padding and the hash. The padding makes the image start
  // at a multiple of 4, so padding inside it comes out the same whether counted from the buffer or
  // from the image, and ReadImage counts from the image.
  XDR_WRITE(aW.U32(uint32_t(size)) && aW.Pad() && aW.U32(aShared->hash));
  size_t start = aW.Cursor();
  // These fields make up the kImageHeaderBytes: five 32-bit values, two 16-bit ones, then five
  // 32-bit counts. A field added here also needs a change in that constant and in ReadImage.
  XDR_WRITE(aW.U32(d.mainOffset) && aW.U32(d.nfixed) && aW.U32(d.nslots) &&
            aW.U32(d.bodyScopeIndex) && aW.U32(d.numICEntries) && aW.U16(d.funLength) &&
            aW.U16(d.flags) && aW.U32(uint32_t(d.code.Length())) &&
            aW.U32(uint32_t(d.notes.Length())) && aW.U32(uint32_t(d.resumeOffsets.Length())) &&
            aW.U32(uint32_t(d.scopeNotes.Length())) && aW.U32(uint32_t(d.tryNotes.Length())));
  XDR_WRITE(aW.Bytes(d.code.Begin(), d.code.Length()) &&
            aW.Bytes(d.notes.Begin(), d.notes.Length()) && aW.Pad() &&
            aW.Bytes(d.resumeOffsets.Begin(), d.resumeOffsets.Length() * 4) &&
            aW.Bytes(d.scopeNotes.Begin(), d.scopeNotes.Length() * sizeof(ScopeNote)) &&
            aW.Bytes(d.tryNotes.Begin(), d.tryNotes.Length() * sizeof(TryNote)));
  // Catches ImageSize and the writes above drifting apart, which would make the size written
  // earlier wrong.
  HLV_RELEASE_ASSERT(aW.Cursor() - start == size);
  return TS::Ok;
}

// Malformed when the bytes are missing; out of memory (recorded) when the copy cannot be made.
template <typename T, size_t N>
TS ReadInto(Reader& aR, CompilationContext* aCx, size_t aCount, EngineVector<T, N>* aOut) {
  // Dividing what is left avoids the overflow that multiplying a damaged count could cause.
  if (aCount > aR.Remaining() / sizeof(T)) return TS::FailureBadDecode;
  const uint8_t* bytes = aR.Borrow(aCount * sizeof(T));
  if (!bytes) return TS::FailureBadDecode;
  if (!aOut->GrowBy(aCount)) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  // Copies to the front of the vector, so unlike ReadArray this needs the vector to be empty at
  // the start.
  if (aCount) memcpy(aOut->Begin(), bytes, aCount * sizeof(T));  // the input is not aligned
  return TS::Ok;
}

// The image is built with placement new in memory from the context's Malloc, so it is destroyed by
// hand and freed with js_free, not with delete.
void DeleteImage(ImmutableScriptData* aData) {
  aData->~ImmutableScriptData();
  js_free(aData);
}

// Reads the bytecode of one script and adds it to aStore. A size of 0 adds nothing for that
// script.
TS ReadImage(Reader& aR, CompilationContext* aCx, uint32_t aScriptIndex,
             SharedDataContainer* aStore) {
  uint32_t size = 0;
  XDR_READ(aR.U32(&size));
  if (size == 0) return TS::Ok;
  XDR_TRY(aR.Pad());
  uint32_t hash = 0;
  XDR_READ(aR.U32(&hash));
  const uint8_t* bytes = aR.Borrow(size);
  XDR_READ(bytes);
  // A reader of its own keeps the counts inside the image from reaching past its declared size
  // into the next script.
  Reader image(bytes, size);
  void* memory = aCx->Malloc(sizeof(ImmutableScriptData));
  if (!memory) return TS::Throw;
  auto* d = new (memory) ImmutableScriptData();
  uint32_t codeLength = 0, notesLength = 0, resumeCount = 0, scopeNoteCount = 0, tryNoteCount = 0;
  // From here on failures are gathered in status instead of returning at once, because the
  // half-filled image has to be deleted on the way out.
  TS status = image.U32(&d->mainOffset) && image.U32(&d->nfixed) && image.U32(&d->nslots) &&
                      image.U32(&d->bodyScopeIndex) && image.U32(&d->numICEntries) &&
                      image.U16(&d->funLength) && image.U16(&d->flags) && image.U32(&codeLength) &&
                      image.U32(&notesLength) && image.U32(&resumeCount) &&
                      image.U32(&scopeNoteCount) && image.U32(&tryNoteCount)
                  ? TS::Ok
                  : TS::FailureBadDecode;
  if (status == TS::Ok) status = ReadInto(image, aCx, codeLength, &d->code);
  if (status == TS::Ok) status = ReadInto(image, aCx, notesLength, &d->notes);
  // Pad answers Throw on an overrun although nothing was recorded, so it is turned into the
  // malformed status here.
  if (status == TS::Ok && image.Pad() != TS::Ok) status = TS::FailureBadDecode;
  if (status == TS::Ok) status = ReadInto(image, aCx, resumeCount, &d->resumeOffsets);
  if (status == TS::Ok) status = ReadInto(image, aCx, scopeNoteCount, &d->scopeNotes);
  if (status == TS::Ok) status = ReadInto(image, aCx, tryNoteCount, &d->tryNotes);
  // The image must use up its declared size to the last byte, and its contents must give the
  // stored hash.
  if (status == TS::Ok && (image.Remaining() != 0 || d->ContentHash() != hash)) {
    status = TS::FailureBadDecode;
  }
  if (status != TS::Ok) {
    DeleteImage(d);
    return status;
  }
  // AddAndShare takes the image whatever happens.
  return aStore->AddAndShare(aScriptIndex, d) ? TS::Ok : TS::Throw;
}

// --- Stencil section -------------------------------------------------------------------------

TS WriteStencilSection(Writer& aW, const CompilationStencil& aStencil) {
  const GrowableCompilationStencil& g = aStencil.items;
  // The reader refuses a stencil without script extras, so writing one would produce a cache that
  // can never be loaded.
  HLV_RELEASE_ASSERT(!g.scriptExtras.Empty());
  XDR_WRITE(aW.U32(kMarkerStart));
  XDR_TRY(WriteAtoms(aW, aStencil.atoms));
  XDR_WRITE(aW.U8(aStencil.lazyParsing ? 1 : 0) && aW.U32(aStencil.lazyFunctionKey));
  // The order of these counts is part of the format: ReadStencilSection unpacks its nine numbers
  // in the same order.
  size_t counts[] = {g.scripts.Length(),         g.gcThings.Length(),      g.scopes.Length(),
                     g.scriptExtras.Length(),    g.regExps.Length(),       g.bigInts.Length(),
                     g.objectTemplates.Length(), g.scopeBindings.Length(), g.templateCode.Length()};
  bool wide = false;
  for (size_t count : counts) {
    if (count > UINT32_MAX) {
      aW.Cx()->OnAllocationOverflow();
      return TS::Throw;
    }
    // One count of 256 or more widens all nine. With 300 GC things and everything else small, the
    // counts take 36 bytes instead of 9.
    wide |= count >= 256;
  }
  XDR_WRITE(aW.U8(wide ? 1 : 0));
  for (size_t count : counts) XDR_WRITE(wide ? aW.U32(uint32_t(count)) : aW.U8(uint8_t(count)));
  XDR_WRITE(aW.U32(kMarkerScopes) && aW.Array(g.scopes));
  // The starts have no count of their own; the reader takes as many as there are scopes, so the
  // two arrays must have the same length.
  XDR_WRITE(aW.U32(kMarkerBindings) && aW.Array(g.scopeBindingStarts) && aW.Array(g.scopeBindings));
  XDR_WRITE(aW.U32(kMarkerRegExps) && aW.Array(g.regExps));
  XDR_WRITE(aW.U32(kMarkerBigInts) && aW.Array(g.bigInts));
  XDR_WRITE(aW.U32(kMarkerObjectLiterals) && aW.Array(g.objectTemplates) &&
            aW.Array(g.templateCode));
  XDR_WRITE(aW.U32(kMarkerBytecode) && aW.U32(kStoreVectorForm) &&
            aW.U32(uint32_t(g.scripts.Length())));
  // Every script has an entry, with or without bytecode, so the position alone tells which script
  // an image belongs to.
  for (size_t i = 0; i < g.scripts.Length(); ++i) {
    XDR_TRY(WriteImage(aW, g.sharedData.Get(uint32_t(i))));
  }
  XDR_WRITE(aW.U32(kMarkerGCThings) && aW.Array(g.gcThings));
  XDR_WRITE(aW.U32(kMarkerScripts) && aW.Array(g.scripts));
  XDR_WRITE(aW.U32(kMarkerScriptExtras) && aW.Array(g.scriptExtras));
  XDR_WRITE(aW.U32(kMarkerEnd));
  return TS::Ok;
}

// Fills the empty stencil in the order WriteStencilSection wrote it, recording errors on the
// stencil's own context. It checks the framing only; whether the indexes inside the records are in
// range is left to Validate, which the caller runs afterwards.
TS ReadStencilSection(Reader& aR, CompilationStencil* aStencil) {
  CompilationContext* cx = aStencil->Storage();
  GrowableCompilationStencil& g = aStencil->items;
  XDR_TRY(ExpectMarker(aR, kMarkerStart));
  XDR_TRY(ReadAtoms(aR, cx, &aStencil->atoms));
  uint8_t lazy = 0;
  XDR_READ(aR.U8(&lazy) && aR.U32(&aStencil->lazyFunctionKey));
  aStencil->lazyParsing = lazy != 0;
  uint8_t wide = 0;
  XDR_READ(aR.U8(&wide));
  uint32_t counts[9];
  for (uint32_t& count : counts) {
    // Any value other than 1 means counts of one byte.
    if (wide == 1) {
      XDR_READ(aR.U32(&count));
    } else {
      uint8_t narrow = 0;
      XDR_READ(aR.U8(&narrow));
      count = narrow;
    }
  }
  auto [scripts, gcThings, scopes, extras, regExps, bigInts, templates, bindings, templateBytes] =
      counts;
  XDR_TRY(ExpectMarker(aR, kMarkerScopes));
  XDR_TRY(ReadArray(aR, cx, scopes, &g.scopes));
  XDR_TRY(ExpectMarker(aR, kMarkerBindings));
  XDR_TRY(ReadArray(aR, cx, scopes, &g.scopeBindingStarts));
  XDR_TRY(ReadArray(aR, cx, bindings, &g.scopeBindings));
  XDR_TRY(ExpectMarker(aR, kMarkerRegExps));
  XDR_TRY(ReadArray(aR, cx, regExps, &g.regExps));
  XDR_TRY(ExpectMarker(aR, kMarkerBigInts));
  XDR_TRY(ReadArray(aR, cx, bigInts, &g.bigInts));
  XDR_TRY(ExpectMarker(aR, kMarkerObjectLiterals));
  XDR_TRY(ReadArray(aR, cx, templates, &g.objectTemplates));
  XDR_TRY(ReadArray(aR, cx, templateBytes, &g.templateCode));
  XDR_TRY(ExpectMarker(aR, kMarkerBytecode));
  uint32_t form = 0, imageCount = 0;
  XDR_READ(aR.U32(&form) && aR.U32(&imageCount));
  // The number of images repeats the number of scripts, and a difference is refused before any
  // image is read.
  if (form != kStoreVectorForm || imageCount != scripts) return TS::FailureBadDecode;
  for (uint32_t i = 0; i < imageCount; ++i) XDR_TRY(ReadImage(aR, cx, i, &g.sharedData));
  XDR_TRY(ExpectMarker(aR, kMarkerGCThings));
  XDR_TRY(ReadArray(aR, cx, gcThings, &g.gcThings));
  XDR_TRY(ExpectMarker(aR, kMarkerScripts));
  XDR_TRY(ReadArray(aR, cx, scripts, &g.scripts));
  XDR_TRY(ExpectMarker(aR, kMarkerScriptExtras));
  // Only initial stencils are written, and they have one extra per script.
  if (extras == 0) return TS::FailureBadDecode;
  XDR_TRY(ReadArray(aR, cx, extras, &g.scriptExtras));
  XDR_TRY(ExpectMarker(aR, kMarkerEnd));
  return TS::Ok;
}

bool ExpectedBuildId(BuildIdVector* aOut) { return JS::GetScriptDataBuildId(aOut); }

}  // namespace

// Mixes in whole 4-byte words first and the remaining bytes one at a time: 10 bytes give two words
// and two single bytes. The copy into word allows an unaligned start. The writer and the reader
// both use this for the body, so a change in it makes existing caches unreadable.
HashNumber HashBytes(const uint8_t* aBytes, size_t aLength, HashNumber aStart) {
  HashNumber h = aStart;
  size_t i = 0;
  for (; i + 4 <= aLength; i += 4) {
    uint32_t word;
    memcpy(&word, aBytes + i, 4);
    h = AddToHash(h, word);
  }
  for (; i < aLength; ++i) h = AddToHash(h, aBytes[i]);
  return h;
}

// Appends to aBuffer, which may already hold data as long as its length is a multiple of 4; the
// padding relies on that. After a failure the bytes written so far stay in the buffer.
TranscodeStatus SerializeStencil(CompilationContext* aCx, const CompilationStencil& aStencil,
                                 TranscodeBuffer* aBuffer) {
  if (aStencil.HasAsmJSModules()) return TS::FailureAsmJSNotSupported;
  HLV_RELEASE_ASSERT(aBuffer->Length() % 4 == 0);
  Writer w(aCx, aBuffer);
  BuildIdVector buildId;
  if (!ExpectedBuildId(&buildId)) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  XDR_WRITE(w.U32(uint32_t(buildId.Length())) && w.Bytes(buildId.Begin(), buildId.Length()));
  size_t sizeAt = w.Cursor();
  // Room for the size and hash of the body, which are known only at the end. With an empty buffer
  // and a build id of 10 bytes, the size lies at 14, the hash at 18 and the body starts at 22.
  XDR_WRITE(w.U32(0) && w.U32(0));
  size_t bodyStart = w.Cursor();
  XDR_TRY(WriteSource(w, aStencil.source));
  XDR_TRY(WriteStencilSection(w, aStencil));
  size_t end = w.Cursor();
  if (end > UINT32_MAX) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  uint32_t bodySize = uint32_t(end - bodyStart);
  // The addresses are taken only now, after the last append, so the buffer can no longer move
  // under them.
  uint32_t hash = HashBytes(w.At(bodyStart), bodySize, 0);
  memcpy(w.At(sizeAt), &bodySize, 4);
  memcpy(w.At(sizeAt + 4), &hash, 4);
  return TS::Ok;
}

// Checks the build id, then the size and hash, and only then builds a stencil. On success the
// caller receives the reference in aOut; in all other cases aOut stays null.
TranscodeStatus DeserializeCompilationStencil(CompilationContext* aCx,
                                              const StencilDecodeOptions& aOptions,
                                              const uint8_t* aBytes, size_t aLength,
                                              CompilationStencil** aOut) {
  *aOut = nullptr;
  BuildIdVector expected;
  if (!ExpectedBuildId(&expected)) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  Reader r(aBytes, aLength);
  uint32_t idLength = 0;
  XDR_READ(r.U32(&idLength));
  // A different length is already a different build. The status is kept apart from malformed data,
  // so callers can tell a cache of another build from a damaged one.
  if (idLength != expected.Length()) return TS::FailureBadBuildId;
  const uint8_t* id = r.Borrow(idLength);
  XDR_READ(id);
  if (idLength && memcmp(id, expected.Begin(), idLength) != 0) return TS::FailureBadBuildId;
  uint32_t bodySize = 0, hash = 0;
  XDR_READ(r.U32(&bodySize) && r.U32(&hash));
  // Only a body that reaches past the input is refused; bytes after it are ignored.
  if (bodySize > r.Remaining()) return TS::FailureBadDecode;
  size_t bodyStart = r.Cursor();
  if (HashBytes(aBytes + bodyStart, bodySize, 0) != hash) return TS::FailureBadDecode;
  // The body is read on its own range; padding counts from the start of the input, as the
  // writer counted it from the start of its buffer.
  Reader body(aBytes, bodyStart + bodySize);
  (void)body.Borrow(bodyStart);  // within range: checked above

  // Holds the stencil while it is being filled, so each failing return below drops it.
  StencilRef stencil(CompilationStencil::Create());
  if (!stencil) {
    aCx->OnOutOfMemory();
    return TS::Throw;
  }
  CompilationContext* storage = stencil->Storage();
  // The section readers report on the stencil's own context, which borrows the caller's settings
  // for the time of decoding.
  storage->AdoptSettingsFrom(aCx);
  TS status = ReadSource(body, storage, aOptions, &stencil->source);
  if (status == TS::Ok) status = ReadStencilSection(body, stencil.get());
  // Cache files come from disk and the network: every index must be in range before use.
  if (status == TS::Ok && !stencil->Validate()) status = TS::FailureBadDecode;
  if (status == TS::Throw && !storage->HadErrors()) {
    // A padding overrun: the input ended early. Nothing was recorded; say so as malformed.
    status = TS::FailureBadDecode;
  }
  // Comes before the return below because the errors sit on the failed stencil's own context; they
  // must be moved to the caller before the stencil goes away. It also has to follow the HadErrors
  // test above, which looks at those records.
  storage->MoveRecordsTo(aCx);
  storage->DetachSettings();
  if (status != TS::Ok) return status;
  *aOut = stencil.forget();
  return TS::Ok;
}

}  // namespace js::frontend

namespace JS {

using namespace js::frontend;

// Has to be called before the first stencil is written or read. The release store pairs with the
// acquire load below, so a thread that sees the op also sees what was set up before it.
void SetProcessBuildIdOp(BuildIdOp aOp) { sBuildIdOp.store(aOp, std::memory_order_release); }

bool GetScriptDataBuildId(BuildIdVector* aOut) {
  BuildIdOp op = sBuildIdOp.load(std::memory_order_acquire);
  // A missing op and a failing one look alike to the callers, which record out of memory for both.
  if (!op || !op(aOut)) return false;
  return aOut->Append("-8l", 3);
}

TranscodeStatus SerializeCompilationStencil(js::CompilationContext* aCx,
                                            const CompilationStencil& aStencil,
                                            TranscodeBuffer* aBuffer) {
  return SerializeStencil(aCx, aStencil, aBuffer);
}

TranscodeStatus SerializeCompiledScriptData(js::CompilationContext* aCx, CompiledScriptData* aData,
                                            TranscodeBuffer* aBuffer) {
  // Without lazy parsing there are no functions to add later, so the initial stencil can be
  // written as it is and no merged copy is made.
  if (!aData->InitialStencil()->lazyParsing) {
    return SerializeStencil(aCx, *aData->InitialStencil(), aBuffer);
  }
  // Functions compiled since are folded in, so the cache holds them too.
  StencilRef merged(BuildMergedStencil(aCx, aData));
  if (!merged) return TranscodeStatus::Throw;
  return SerializeStencil(aCx, *merged.get(), aBuffer);
}

TranscodeStatus SerializeCompiledScriptData(JSContext* aCx, CompiledScriptData* aData,
                                            TranscodeBuffer* aBuffer) {
  js::CompilationContext fc;
  // The errors are gathered on this local context and would vanish with it, so they are turned
  // into errors of aCx before returning, whatever the status.
  fc.BindToJSContext(aCx);
  TranscodeStatus status = SerializeCompiledScriptData(&fc, aData, aBuffer);
  (void)fc.ConvertToRuntimeErrors(aCx, js::CompilationContext::WarningMode::Report);  // the
                                                                                      // status says
  return status;
}

TranscodeStatus DeserializeCompiledScriptData(js::CompilationContext* aCx,
                                              const StencilDecodeOptions& aOptions,
                                              const uint8_t* aBytes, size_t aLength,
                                              CompiledScriptData** aOut) {
  *aOut = nullptr;
  CompilationStencil* raw = nullptr;
  TranscodeStatus status = DeserializeCompilationStencil(aCx, aOptions, aBytes, aLength, &raw);
  if (status != TranscodeStatus::Ok) return status;
  // Takes over the reference that came back in raw, so it is released on return, also when Create
  // fails.
  StencilRef stencil(raw);
  CompiledScriptData* data = CompiledScriptData::Create(aCx, stencil.get());
  if (!data) return TranscodeStatus::Throw;
  *aOut = data;
  return TranscodeStatus::Ok;
}

TranscodeStatus DeserializeCompiledScriptData(JSContext* aCx, const StencilDecodeOptions& aOptions,
                                              const uint8_t* aBytes, size_t aLength,
                                              CompiledScriptData** aOut) {
  js::CompilationContext fc;
  fc.BindToJSContext(aCx);
  TranscodeStatus status = DeserializeCompiledScriptData(&fc, aOptions, aBytes, aLength, aOut);
  (void)fc.ConvertToRuntimeErrors(aCx, js::CompilationContext::WarningMode::Report);  // the
                                                                                      // status says
  return status;
}

}  // namespace JS
