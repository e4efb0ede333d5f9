/*
 * Turns a JS value graph into a flat stream of 64-bit little-endian words and builds a fresh graph
 * back from such a stream. The writer numbers each object on first sight and keeps open objects on
 * an explicit stack, and the reader repeats the same numbering and stacking, so the two must
 * change together. Transferred objects get a map of placeholders ahead of the value, filled in
 * once the graph is written. The data object owns the segments, the buffer references and any
 * contents not yet claimed by a read. Embedder objects pass through callbacks on both sides.
 */
#include "js/src/vm/StructuredClone.h"

#include <math.h>
#include <string.h>

#include <limits>
#include <optional>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/BigInt.h"
#include "js/src/builtin/DataViewObject.h"
#include "js/src/builtin/Date.h"
#include "js/src/builtin/MapObject.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/WasmBufferMemory.h"
#include "kelcom/strings/bqTSubstring.h"
#include "platform/hlvglue/Assertions.h"

using JS::StructuredCloneScope;
using JS::Value;

namespace js {

namespace {

constexpr uint64_t kByteLengthLimit = ArrayBufferObject::ByteLengthLimit;
// As a view's length word this stands for a view that follows its buffer's length. It cannot be
// mistaken for a real length, because the reader refuses other lengths above kByteLengthLimit.
constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ull;

// The tag takes the upper half of the word and the data the lower: tag 1 with data 2 is
// 0x0000000100000002. In the stream the low byte comes first, so the data's bytes precede the
// tag's.
uint64_t PairToWord(uint32_t aTag, uint32_t aData) { return (uint64_t(aTag) << 32) | aData; }
uint32_t WordTag(uint64_t aWord) { return uint32_t(aWord >> 32); }
uint32_t WordData(uint64_t aWord) { return uint32_t(aWord); }

// Every NaN is written with one bit pattern. The reader takes a word for a double when its upper
// half is at most SCTAG_FLOAT_MAX, so an arbitrary NaN payload could otherwise be read back as a
// tag.
uint64_t DoubleBits(double aValue) {
  if (isnan(aValue)) return kCanonicalNaN;
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return bits;
}

// The input may carry any NaN payload, so a NaN is replaced by the standard quiet one and the
// payload goes no further.
double BitsToDouble(uint64_t aBits) {
  double d;
  memcpy(&d, &aBits, sizeof d);
  return isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
}

// Rounds up to whole words: 13 gives 16, 16 stays 16 and 0 stays 0. Within 7 of SIZE_MAX the sum
// wraps to a small number, which readBytes detects by comparing the result with its input.
size_t PaddedSize(size_t aBytes) { return (aBytes + 7) & ~size_t(7); }

// Returns false in every case, so that a reader can report and fail in one return statement.
bool ReportBadData(JSContext* aCx, const char* aText) {
  (void)ReportErrorNumberASCII(aCx, JSMSG_SC_BAD_SERIALIZED_DATA, aText);
  return false;
}

// Null until SetSavedFrameCloneOps is called. Until then IsSavedFrame answers false for every
// object, so the writer treats frames as unknown objects and readSavedFrameRecord refuses frame
// records.
const SavedFrameCloneOps* sFrameOps = nullptr;

bool IsSavedFrame(JSObject* aObject) { return aObject && sFrameOps && sFrameOps->isFrame(aObject); }

// ---- Buffers under views ----
// A view's buffer is an ArrayBuffer (any of its three classes) or a SharedArrayBuffer.

bool IsViewableBuffer(const JSObject* aObject) {
  // Callers that go on to ViewableBufferByteLength or ViewableBufferIsResizable must have passed
  // this test first, since both cast whatever is not shared straight to ArrayBufferObject.
  return IsArrayBuffer(aObject) || IsSharedArrayBuffer(aObject);
}

uint64_t ViewableBufferByteLength(JSObject* aBuffer) {
  if (IsSharedArrayBuffer(aBuffer)) return AsSharedArrayBuffer(aBuffer)->byteLength();
  return static_cast<ArrayBufferObject*>(aBuffer->asNative())->byteLength();
}

// Whether a view without a length follows the buffer's length as it changes.
bool ViewableBufferIsResizable(JSObject* aBuffer) {
  if (IsSharedArrayBuffer(aBuffer)) return AsSharedArrayBuffer(aBuffer)->isGrowable();
  return static_cast<ArrayBufferObject*>(aBuffer->asNative())->isResizable();
}

// The object behind wrappers that the caller may see through, or null.
JSObject* Unwrapped(JSObject* aObject) {
  // An object that is no wrapper comes back as it is. The null case has to be handled by each
  // caller: writeValue passes such an object to the embedder, while collectTransferables reports
  // access denied.
  return IsWrapper(aObject) ? CheckedUnwrapStatic(aObject) : aObject;
}

Realm* RealmOf(JSObject* aObject) { return JS::GetObjectRealmOrNull(aObject); }

// Replaces the value in place with one usable in the current compartment. The slot passed is
// normally that of a Rooted, so the wrapped value is rooted as soon as it is stored.
bool WrapIntoCurrent(JSContext* aCx, Value* aValue) {
  return CurrentRealm(aCx)->compartment->WrapValue(aCx, aValue);
}

bool NameKey(JSContext* aCx, const char* aName, PropertyKey* aKey) {
  JSAtom* atom = Atomize(aCx, aName, strlen(aName));
  if (!atom) return false;
  *aKey = PropertyKey::FromAtom(atom);
  return true;
}

bool StackOk(JSContext* aCx) {
  // The address of this frame stands for the stack pointer, and the comparison assumes a stack
  // that grows downwards. readValue needs the check because it calls itself for the buffers of
  // views and the fields and children of errors and frames; properties of plain objects are
  // handled by the loop in readAll and add no depth.
  uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (sp > aCx->StackLimitForCurrentRealm()) return true;
  aCx->ReportOverRecursed();
  return false;
}

// ---- Output and input ----

class CloneOutput {
 public:
  CloneOutput(JSContext* aCx, StructuredCloneScope aScope) : mCx(aCx), mData(aScope) {}
  JSContext* context() const { return mCx; }
  JSStructuredCloneData& data() { return mData; }
  StructuredCloneScope scope() const { return mData.scope(); }
  // Narrows an unspecified destination to the same process. Any other scope is left alone, so a
  // caller that depends on the result must look at scope() afterwards, as writeSharedBufferRecord
  // does.
  void sameProcessScopeRequired() {
    if (mData.scope() == StructuredCloneScope::UnspecifiedDestination) {
      mData.setScope(StructuredCloneScope::SameProcess);
    }
  }
  size_t tell() const { return mData.Size(); }

  // Reports out of memory itself, so the write functions built on it just pass false on. Part of
  // the bytes may already have been appended by then; a failed write throws the whole stream away.
  bool writeRaw(const void* aBytes, size_t aLength) {
    if (mData.AppendBytes(aBytes, aLength)) return true;
    mCx->ReportOutOfMemory();
    return false;
  }
  // The bytes are shifted out low first rather than copied from memory, so the stream does not
  // depend on the byte order of the machine. CloneInput::peek and StoreWord use the same order.
  bool write(uint64_t aWord) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(aWord >> (8 * i));
    return writeRaw(bytes, 8);
  }
  bool writePair(uint32_t aTag, uint32_t aData) { return write(PairToWord(aTag, aData)); }
  bool writeDouble(double aValue) { return write(DoubleBits(aValue)); }
  // Fills the last word with zeros: 13 bytes get 3 more, 16 get none. Each record thus ends on a
  // word boundary, which the reader's word reads and the size check in ReadBody rely on.
  bool writePadding(size_t aBytes) {
    static const uint8_t kZeros[8] = {};
    size_t pad = PaddedSize(aBytes) - aBytes;
    return pad == 0 || writeRaw(kZeros, pad);
  }
  // An empty run writes nothing at all, not even padding. readBytes likewise leaves the cursor
  // alone for length 0, so both sides stay in step.
  bool writeBytes(const void* aBytes, size_t aLength) {
    if (aLength == 0) return true;
    return writeRaw(aBytes, aLength) && writePadding(aLength);
  }
  // Writes each unit as two bytes, low byte first, and pads once at the end: 3 units make 6 bytes
  // and 2 of padding. Padding after each unit would break readChars, which expects the units back
  // to back.
  bool writeChars(const char16_t* aChars, size_t aLength) {
    if (aLength == 0) return true;
    uint8_t unit[2];
    for (size_t i = 0; i < aLength; ++i) {
      unit[0] = uint8_t(aChars[i]);
      unit[1] = uint8_t(aChars[i] >> 8);
      if (!writeRaw(unit, 2)) return false;
    }
    return writePadding(aLength * 2);
  }

 private:
  JSContext* mCx;
  JSStructuredCloneData mData;
};

// A cursor over a stream; every failed read reports "truncated".
class CloneInput {
 public:
  // The stream is borrowed, not copied, and must outlive the cursor. Entering segment 0 sets the
  // pointers, or leaves them null for an empty stream, so that the first read reports truncation.
  CloneInput(JSContext* aCx, const JSStructuredCloneData& aData) : mCx(aCx), mBuffer(&aData) {
    enterSegment(0);
  }
  JSContext* context() const { return mCx; }
  const JSStructuredCloneData& data() const { return *mBuffer; }

  size_t tell() const { return mOffset; }
  bool atEnd() const { return mOffset >= mBuffer->Size(); }

  bool peek(uint64_t* aWord) {
    // Looks at the next word without moving. The word must lie whole in the current segment, which
    // holds because advance has already stepped into the next segment when one runs out and the
    // writer emits multiples of 8 bytes.
    if (mDataEnd - mData < 8) {
      *aWord = 0;
      return ReportBadData(mCx, "truncated");
    }
    uint64_t w = 0;
    // Starting from the highest byte and shifting left makes byte 0 the lowest: the bytes 02 00 00
    // 00 01 00 00 00 give tag 1 and data 2.
    for (int i = 7; i >= 0; --i) w = (w << 8) | mData[i];
    *aWord = w;
    return true;
  }
  bool peekPair(uint32_t* aTag, uint32_t* aData) {
    uint64_t w;
    if (!peek(&w)) return false;
    *aTag = WordTag(w);
    *aData = WordData(w);
    return true;
  }
  bool read(uint64_t* aWord) {
    if (!peek(aWord)) return false;
    advance(8);
    return true;
  }
  bool readPair(uint32_t* aTag, uint32_t* aData) {
    uint64_t w;
    if (!read(&w)) return false;
    *aTag = WordTag(w);
    *aData = WordData(w);
    return true;
  }
  bool readDouble(double* aValue) {
    uint64_t w;
    if (!read(&w)) return false;
    *aValue = BitsToDouble(w);
    return true;
  }
  bool readBytes(void* aOut, size_t aLength) {
    if (aLength == 0) return true;
    size_t padded = PaddedSize(aLength);
    // The first test catches a length so large that rounding wrapped it. The second asks for the
    // padding as well as the bytes, so 5 bytes need 8 left in the stream. The output is zeroed on
    // failure so that the caller is not left with uninitialized memory.
    if (padded < aLength || mBuffer->Size() - mOffset < padded) {
      memset(aOut, 0, aLength);
      return ReportBadData(mCx, "truncated");
    }
    uint8_t* out = static_cast<uint8_t*>(aOut);
    size_t left = aLength;
    // Unlike a word, a run of bytes may cross segments and is copied piece by piece. Each pass
    // makes progress because advance moves off a used-up segment at once and the size check above
    // has ruled out the end of the data.
    while (left > 0) {
      size_t n = std::min(left, size_t(mDataEnd - mData));
      memcpy(out, mData, n);
      out += n;
      left -= n;
      advance(n);
    }
    advance(padded - aLength);
    return true;
  }
  bool readChars(char16_t* aOut, size_t aLength) {
    // Checked before doubling, since a wrapped byte count would let a short read pass for a long
    // one.
    if (aLength > SIZE_MAX / 2) return ReportBadData(mCx, "truncated");
    if (!readBytes(aOut, aLength * 2)) return false;
    // The units are put together in place from their low and high bytes. This works because each
    // unit depends on its own two bytes alone.
    for (size_t i = 0; i < aLength; ++i) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&aOut[i]);
      aOut[i] = char16_t(b[0] | (b[1] << 8));
    }
    return true;
  }
  // Restarts at the first segment and walks forward, which serves jumps in both directions. An
  // offset equal to the size is accepted and puts the cursor at the end, where the next read
  // fails.
  bool seekTo(size_t aOffset) {
    if (aOffset > mBuffer->Size()) return ReportBadData(mCx, "truncated");
    enterSegment(0);
    advance(aOffset);
    return true;
  }
  // The word at the cursor, for rewriting a transfer map in place.
  uint8_t* mutableWord() const { return const_cast<uint8_t*>(mData); }

 private:
  void enterSegment(size_t aIndex) {
    mSegment = aIndex;
    // Only segment 0 resets the offset. When advance moves on to a later segment it has already
    // counted the bytes passed, and the running total must survive.
    if (aIndex == 0) mOffset = 0;
    if (aIndex < mBuffer->segmentCount()) {
      const JSStructuredCloneData::Segment& s = mBuffer->segment(aIndex);
      mData = s.data;
      mDataEnd = s.data + s.size;
    } else {
      mData = mDataEnd = nullptr;
    }
    HLV_RELEASE_ASSERT(mData <= mDataEnd);
  }
  // Steps into the next segment as soon as the current one is used up, instead of waiting for the
  // next read; peek depends on this. After the last segment the pointers stay equal, so later
  // reads find no bytes left.
  void advance(size_t aBytes) {
    while (aBytes > 0 && mSegment < mBuffer->segmentCount()) {
      size_t n = std::min(aBytes, size_t(mDataEnd - mData));
      mData += n;
      mOffset += n;
      aBytes -= n;
      if (mData == mDataEnd) {
        if (mSegment + 1 >= mBuffer->segmentCount()) break;
        enterSegment(mSegment + 1);
      }
    }
  }

  JSContext* mCx;
  const JSStructuredCloneData* mBuffer;
  // mSegment, mData and mOffset describe one position: mData lies in segment mSegment, and mOffset
  // counts the bytes from the start of the whole stream. They are to be changed together, through
  // enterSegment and advance.
  size_t mSegment = 0;
  const uint8_t* mData = nullptr;
  const uint8_t* mDataEnd = nullptr;
  size_t mOffset = 0;
};

// Overwrites a word already in the stream, in the byte order of CloneOutput::write. The writer
// uses it to fill the transfer map and the reader to mark what it has claimed.
void StoreWord(uint8_t* aAt, uint64_t aWord) {
  for (int i = 0; i < 8; ++i) aAt[i] = uint8_t(aWord >> (8 * i));
}

}  // namespace

// ---- Errors ----

void ReportDataCloneError(JSContext* aCx, const JS::StructuredCloneCallbacks* aCallbacks,
                          CloneErrorId aErrorId, void* aClosure, const char* aName) {
  // Picks the message first, then either hands the error to the embedder's callback, which
  // receives the error id and the expanded text, or raises it as an engine error. After the
  // callback nothing more is raised here.
  unsigned number;
  switch (aErrorId) {
    case CloneErrorId::NotTransferable:
      number = JSMSG_SC_NOT_TRANSFERABLE;
      break;
    case CloneErrorId::DuplicateTransferable:
      number = JSMSG_SC_DUP_TRANSFERABLE;
      break;
    case CloneErrorId::UnsupportedType:
      number = JSMSG_SC_UNSUPPORTED_TYPE;
      break;
    case CloneErrorId::SharedMemoryTransferable:
      number = JSMSG_SC_SHMEM_TRANSFERABLE;
      break;
    case CloneErrorId::DetachedBuffer:
      number = JSMSG_TYPED_ARRAY_DETACHED;
      break;
    case CloneErrorId::WasmNoTransfer:
      number = JSMSG_WASM_NO_TRANSFER;
      break;
    case CloneErrorId::NotClonable:
      number = JSMSG_SC_NOT_CLONABLE;
      break;
    case CloneErrorId::NotClonableWithCoopCoep:
      number = JSMSG_SC_NOT_CLONABLE_WITH_COOP_COEP;
      break;
    case CloneErrorId::TransferableTwice:
      number = JSMSG_SC_TRANSFERABLE_TWICE;
      break;
    // An id without a message is a mistake in the calling code, not in the data, so it stops the
    // process.
    default:
      HLV_CRASH("Unkown errorId");
  }
  // The embedder path must start with no exception pending, because the callback is expected to
  // raise the error in its own form. If the message cannot be expanded, the callback still runs,
  // with an empty text.
  if (aCallbacks && aCallbacks->reportError) {
    HLV_RELEASE_ASSERT(!aCx->IsExceptionPending());
    JS::ErrorReport report;
    const char* args[1] = {aName ? aName : ""};
    // Only the two NotClonable messages take the object's name.
    bool named =
        aErrorId == CloneErrorId::NotClonable || aErrorId == CloneErrorId::NotClonableWithCoopCoep;
    const char* text = "";
    if (ExpandErrorMessage(GetErrorMessage, nullptr, number, named ? args : nullptr,
                           ErrorArgumentsEncoding::Utf8, &report, nullptr) &&
        report.message) {
      text = report.message;
    } else {
      aCx->ReportOutOfMemory();
    }
    aCallbacks->reportError(aCx, uint32_t(aErrorId), aClosure, text);
    return;
  }
  (void)ReportErrorNumberASCII(aCx, number, aName ? aName : "");
}

}  // namespace js

// ---- JSStructuredCloneData ----

JSStructuredCloneData::JSStructuredCloneData(StructuredCloneScope aScope) : mScope(aScope) {}

JSStructuredCloneData::JSStructuredCloneData(JSStructuredCloneData&& aOther)
    : mScope(aOther.mScope) {
  *this = std::move(aOther);
}

// Drops what this object holds before taking over the other's contents; the old transferables are
// freed with the old callbacks, so this has to come before those are replaced. Assigning an object
// to itself must return early, or it would discard its own data.
JSStructuredCloneData& JSStructuredCloneData::operator=(JSStructuredCloneData&& aOther) {
  if (this == &aOther) return *this;
  discardData();
  mOwning = aOther.mOwning;
  mSegments = std::move(aOther.mSegments);
  mSize = aOther.mSize;
  mScope = aOther.mScope;
  mCallbacks = aOther.mCallbacks;
  mClosure = aOther.mClosure;
  mOwnTransferables = aOther.mOwnTransferables;
  sharedBufferRefs = std::move(aOther.sharedBufferRefs);
  stringBufferRefs = std::move(aOther.stringBufferRefs);
  // The source gives up every list, its size and its claim on the transferables. Otherwise its
  // destructor would free the segments, references and contents that now belong here.
  aOther.mSegments.Clear();
  aOther.sharedBufferRefs.Clear();
  aOther.stringBufferRefs.Clear();
  aOther.mSize = 0;
  aOther.mOwnTransferables = TransferablePolicy::NoTransferables;
  return *this;
}

JSStructuredCloneData::~JSStructuredCloneData() { discardData(); }

// Fills the last block before adding another, so long runs are split across blocks. A block is not
// moved or resized once made, so bytes already written keep their address. On failure some of the
// bytes may have been added, and nothing is reported because there is no context here.
bool JSStructuredCloneData::AppendBytes(const void* aBytes, size_t aLength) {
  HLV_RELEASE_ASSERT(mOwning);
  const uint8_t* bytes = static_cast<const uint8_t*>(aBytes);
  while (aLength > 0) {
    if (mSegments.Length() == 0 || mSegments.Back().size == mSegments.Back().capacity) {
      uint8_t* block = static_cast<uint8_t*>(js_malloc(kStandardCapacity));
      if (!block) return false;
      // Until the append succeeds nothing else knows of the block, so it has to be freed here on
      // failure.
      if (!mSegments.Append(Segment{block, 0, kStandardCapacity})) {
        js_free(block);
        return false;
      }
    }
    Segment& last = mSegments.Back();
    HLV_RELEASE_ASSERT(last.capacity >= last.size);
    size_t n = std::min(aLength, last.capacity - last.size);
    memcpy(last.data + last.size, bytes, n);
    last.size += n;
    mSize += n;
    bytes += n;
    aLength -= n;
  }
  return true;
}

// Joins the segments into one run of bytes. A false return leaves a partial copy in the vector and
// reports nothing.
bool JSStructuredCloneData::CopyTo(js::EngineVector<uint8_t, 0>* aOut) const {
  aOut->Clear();
  for (size_t i = 0; i < mSegments.Length(); ++i) {
    if (!aOut->Append(mSegments[i].data, mSegments[i].size)) return false;
  }
  return true;
}

void JSStructuredCloneData::discardTransferables() {
  // Contents are freed here just when this object owns them. For the two scopes below, the map's
  // contents words are not followed as addresses.
  if (mSize == 0 || mOwnTransferables != TransferablePolicy::OwnsTransferables) return;
  if (mScope == StructuredCloneScope::DifferentProcess ||
      mScope == StructuredCloneScope::UnspecifiedDestination) {
    return;
  }
  JS::FreeTransferStructuredCloneOp freeTransfer = mCallbacks ? mCallbacks->freeTransfer : nullptr;
  // A cursor that never reports: teardown has no context.
  size_t seg = 0;
  size_t pos = 0;
  // Reads the next word by hand and returns false at the end or on a short rest. CloneInput would
  // report an error on the context, and none is at hand during destruction.
  auto next = [&](uint64_t* aWord) {
    while (seg < mSegments.Length() && pos == mSegments[seg].size) {
      ++seg;
      pos = 0;
    }
    if (seg >= mSegments.Length() || mSegments[seg].size - pos < 8) return false;
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | mSegments[seg].data[pos + i];
    *aWord = w;
    pos += 8;
    return true;
  };
  uint64_t w;
  if (!next(&w)) return;
  // The scope header is optional: when the first word is one, the next word is examined instead. A
  // stream that does not continue with a transfer map has nothing to free.
  if (js::WordTag(w) == js::SCTAG_HEADER && !next(&w)) return;
  // A finished read has given all contents to its objects, so a transferred map is left alone. A
  // map that a failed read left half done is still walked: the reader has marked the entries it
  // claimed as unowned, and the rest are freed here.
  if (js::WordTag(w) != js::SCTAG_TRANSFER_MAP_HEADER ||
      js::WordData(w) == js::SCTAG_TM_TRANSFERRED) {
    return;
  }
  uint64_t count;
  if (!next(&count)) return;
  // Each entry is three words: tag with ownership, contents and an extra number, which is the byte
  // length for mapped memory. The ownership value decides how the contents are released, and
  // entries that match no branch are passed over.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pair, contents, extra;
    if (!next(&pair) || !next(&contents) || !next(&extra)) return;
    uint32_t ownership = js::WordData(pair);
    void* address = reinterpret_cast<void*>(uintptr_t(contents));
    if (ownership == JS::SCTAG_TMO_ALLOC_DATA) {
      js_free(address);
    } else if (ownership == JS::SCTAG_TMO_MAPPED_DATA) {
      js::UnmapBufferMemory(address, size_t(extra));
    } else if (ownership >= JS::SCTAG_TMO_CUSTOM && freeTransfer) {
      freeTransfer(js::WordTag(pair), JS::TransferableOwnership(ownership), address, extra,
                   mClosure);
    }
  }
}

// Each list entry stands for one reference taken while writing, so a buffer listed twice is
// released twice. The lists are emptied afterwards, which makes a second call do nothing.
void JSStructuredCloneData::dropReferences() {
  for (size_t i = 0; i < sharedBufferRefs.Length(); ++i) {
    sharedBufferRefs[i]->dropReference();
  }
  sharedBufferRefs.Clear();
  for (size_t i = 0; i < stringBufferRefs.Length(); ++i) stringBufferRefs[i]->Release();
  stringBufferRefs.Clear();
}

// Data that does not own its blocks merely forgets them. The callbacks, the scope and the
// transferable policy are not touched.
void JSStructuredCloneData::freeSegments() {
  if (mOwning) {
    for (size_t i = 0; i < mSegments.Length(); ++i) js_free(mSegments[i].data);
  }
  mSegments.Clear();
  mSize = 0;
}

// The transferables must go first, since their map is read from the segments that the last step
// frees.
void JSStructuredCloneData::discardData() {
  discardTransferables();
  dropReferences();
  freeSegments();
}

namespace js {

// ---- Writer ----

class StructuredCloneWriter {
 public:
  StructuredCloneWriter(JSContext* aCx, StructuredCloneScope aScope,
                        const JS::CloneDataPolicy& aPolicy,
                        const JS::StructuredCloneCallbacks* aCallbacks, void* aClosure,
                        const Value& aTransferable)
      : out(aCx, aScope),
        objs(aCx),
        objectEntries(aCx),
        otherEntries(aCx),
        transferableObjects(aCx),
        transferable(aCx->runtime(), RootKind::Value, aTransferable),
        policy(aPolicy),
        callbacks(aCallbacks),
        closure(aClosure) {
    // The data owns its transferables from the start. If the write fails halfway through the map,
    // the contents already taken from their buffers are released together with the writer.
    out.data().setCallbacks(aCallbacks, aClosure, TransferablePolicy::OwnsTransferables);
  }

  JSContext* context() const { return out.context(); }

  // Lays down the stream in order: scope header, transfer map placeholders, then the value with
  // its children. Transferables are collected first because that step runs script and callbacks
  // that may refuse the whole operation.
  bool run(const Value& aValue) {
    if (!collectTransferables()) return false;
    // Read after collectTransferables, because a canTransfer callback may just have narrowed the
    // scope to the same process. An unspecified destination is declared as a different process.
    StructuredCloneScope header = out.scope();
    if (header == StructuredCloneScope::UnspecifiedDestination) {
      header = StructuredCloneScope::DifferentProcess;
    }
    return out.writePair(SCTAG_HEADER, uint32_t(header)) && writeTransferPlaceholders() &&
           writeAll(aValue);
  }

  bool writeValue(const Value& aValue);
  bool writeStringRecord(uint32_t aTag, JSString* aString);

  CloneOutput out;

 private:
  bool reportError(CloneErrorId aId, const char* aName = nullptr) {
    ReportDataCloneError(context(), callbacks, aId, closure, aName);
    return false;
  }
  bool collectTransferables();
  bool writeTransferPlaceholders();
  bool writeAll(const Value& aValue);
  bool fillTransferMap();
  bool writePrimitive(const Value& aValue);
  bool rememberObject(JSObject* aObject, bool* aDone);
  bool beginPlainObject(JSObject* aObject, bool aIsArray);
  bool beginCollection(JSObject* aObject, bool aIsMap);
  bool beginError(JSObject* aObject);
  bool beginSavedFrame(JSObject* aObject);
  bool writeBigIntRecord(uint32_t aTag, JS::BigInt* aValue);
  bool writeArrayBufferRecord(ArrayBufferObject* aBuffer);
  bool writeTypedArrayRecord(JSObject* aObject);
  bool writeDataViewRecord(JSObject* aObject);
  bool writeViewRecord(ArrayBufferViewObject* aView, uint32_t aTag, uint32_t aData);
  bool writeSharedBufferRecord(JSObject* aObject);
  bool writeEmbedder(JSObject* aObject);
  bool writeObjectChild(JSObject* aObject);
  // Values leave the entry stacks from the end, so pushing them reversed makes pop return them in
  // their original order.
  bool pushReversed(RootedValueVector* aStack, const Value* aValues, size_t aCount) {
    for (size_t i = aCount; i > 0; --i) {
      if (!aStack->append(aValues[i - 1])) return false;
    }
    return true;
  }
  // objs and counts grow and shrink together. The count says how many values of the entry stacks
  // belong to this object, so it must equal the number the caller pushes for it; otherwise the
  // object would take its parent's entries or leave some behind.
  bool pushObject(JSObject* aObject, size_t aCount) {
    if (!objs.append(JS::ObjectValue(aObject))) return false;
    if (counts.Append(aCount)) return true;
    context()->ReportOutOfMemory();
    return false;
  }
  Value pop(RootedValueVector* aStack) {
    Value v = (*aStack)[aStack->length() - 1];
    aStack->popBack();
    return v;
  }

  // The objects whose records are open, innermost last. Keeping them here instead of recursing
  // lets deeply nested plain objects be written without using up the native stack.
  RootedValueVector objs;
  EngineVector<size_t, 8> counts;
  // Keys still to be written for open plain objects and arrays. Their values are fetched when the
  // key's turn comes, unlike those in otherEntries, which holds the ready values of Maps, Sets,
  // errors and frames.
  RootedValueVector objectEntries;
  RootedValueVector otherEntries;
  // Maps an object's unique id to its number in order of first sight. Ids are used because
  // addresses change when the collector moves an object. The numbers must match the positions the
  // reader gives objects in allObjs.
  EngineHashMap<uint64_t, uint32_t> memory;
  RootedValueVector transferableObjects;
  Rooted<Value> transferable;
  JS::CloneDataPolicy policy;
  const JS::StructuredCloneCallbacks* callbacks;
  void* closure;
};

// Checks the whole transfer list before anything is written, so that a bad list fails with no
// buffer touched. Null or undefined means that nothing is transferred; anything else must be an
// array, possibly behind a wrapper.
bool StructuredCloneWriter::collectTransferables() {
  JSContext* cx = context();
  const Value& list = transferable.get();
  if (list.IsNullOrUndefined()) return true;
  if (!list.IsObject()) return reportError(CloneErrorId::NotTransferable);
  JSObject* array = list.ToObjectOrNull();
  JSObject* unwrappedArray = Unwrapped(array);
  if (!unwrappedArray || !IsArrayObject(unwrappedArray)) {
    return reportError(CloneErrorId::NotTransferable);
  }
  Value lengthValue;
  // The length and elements are read through the original object, not the unwrapped one, so the
  // values arrive ready for the current compartment.
  if (!JS::GetObjectPropertyByName(cx, array, "length", &lengthValue)) return false;
  uint32_t length =
      lengthValue.IsInt32() ? uint32_t(lengthValue.ToInt32()) : uint32_t(lengthValue.ToNumber());
  EngineHashSet<uint64_t> seen;
  for (uint32_t i = 0; i < length; ++i) {
    // A long list (or one whose getters run script) can be interrupted.
    if (!JS::CheckInterrupt(cx)) return false;
    Rooted<Value> element(cx->runtime(), RootKind::Value);
    if (!JS::GetObjectElementByIndex(cx, array, i, &element.get())) return false;
    if (!element.get().IsObject()) return reportError(CloneErrorId::NotTransferable);
    JSObject* object = element.get().ToObjectOrNull();
    // The checks look at the object behind a wrapper, while the list keeps the element as it was
    // passed. writeValue sees the same object in the graph and so finds its number.
    JSObject* unwrapped = Unwrapped(object);
    if (!unwrapped) {
      (void)ReportErrorNumberASCII(cx, JSMSG_OBJECT_ACCESS_DENIED);
      return false;
    }
    if (IsSharedArrayBuffer(unwrapped)) {
      return reportError(CloneErrorId::SharedMemoryTransferable);
    }
    if (IsArrayBuffer(unwrapped)) {
      auto* buffer = static_cast<ArrayBufferObject*>(unwrapped->asNative());
      // Buffers over external memory and immutable buffers cannot give up their contents. A
      // detached buffer is let through here and refused in fillTransferMap, since it can also
      // become detached while the value is being written.
      if (buffer->kind() == ArrayBufferObject::EXTERNAL || buffer->isImmutable()) {
        return reportError(CloneErrorId::NotTransferable);
      }
    } else {
      if (!callbacks || !callbacks->canTransfer) return reportError(CloneErrorId::NotTransferable);
      bool sameProcess = false;
      bool ok;
      {
        AutoRealm ar(cx, RealmOf(unwrapped));
        ok = callbacks->canTransfer(cx, unwrapped, &sameProcess, closure);
      }
      if (!ok) return reportError(CloneErrorId::NotTransferable);
      if (sameProcess) out.sameProcessScopeRequired();
    }
    // Short lists are searched; from the eleventh element on, a set of unique ids answers.
    uint64_t id = 0;
    // Here i equals the number of objects collected so far, because each earlier pass either
    // appended one or returned. For i = 10 the ten earlier ids are put into the set once, and from
    // then on each pass adds its own.
    if (i < 10) {
      for (size_t j = 0; j < transferableObjects.length(); ++j) {
        if (transferableObjects[j] == element.get()) {
          return reportError(CloneErrorId::DuplicateTransferable);
        }
      }
    } else {
      if (i == 10) {
        for (size_t j = 0; j < transferableObjects.length(); ++j) {
          uint64_t earlier;
          if (!gc::EnsureCellUniqueId(
                  reinterpret_cast<gc::Cell*>(transferableObjects[j].ToObjectOrNull()), &earlier) ||
              !seen.Put(earlier)) {
            cx->ReportOutOfMemory();
            return false;
          }
        }
      }
      if (!gc::EnsureCellUniqueId(reinterpret_cast<gc::Cell*>(object), &id)) {
        cx->ReportOutOfMemory();
        return false;
      }
      if (seen.Has(id)) return reportError(CloneErrorId::DuplicateTransferable);
      if (!seen.Put(id)) {
        cx->ReportOutOfMemory();
        return false;
      }
    }
    if (!transferableObjects.append(element.get())) return false;
  }
  return true;
}

// Reserves the map before the value is known to be writable. Two transferables take a header word,
// a count and two entries of three words, 64 bytes in all.
bool StructuredCloneWriter::writeTransferPlaceholders() {
  size_t count = transferableObjects.length();
  if (count == 0) return true;
  if (!out.writePair(SCTAG_TRANSFER_MAP_HEADER, SCTAG_TM_UNREAD) || !out.write(count)) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    bool done;
    // Gives the transferables the numbers 0 to count - 1, ahead of any object of the value. When
    // the graph reaches one of them, writeValue therefore writes a back reference instead of
    // copying it.
    if (!rememberObject(transferableObjects[i].ToObjectOrNull(), &done)) return false;
    // rememberObject wrote nothing for a new object.
    if (!out.writePair(SCTAG_TRANSFER_MAP_PENDING_ENTRY, JS::SCTAG_TMO_UNFILLED) || !out.write(0) ||
        !out.write(0)) {
      return false;
    }
  }
  return true;
}

// Looks the object up by id. A known object is finished here with a back reference and aDone is
// set; a new one gets the next number, and the caller must then write its record. Both can fail,
// so aDone counts only when the call returns true.
bool StructuredCloneWriter::rememberObject(JSObject* aObject, bool* aDone) {
  JSContext* cx = context();
  uint64_t id;
  if (!gc::EnsureCellUniqueId(reinterpret_cast<gc::Cell*>(aObject), &id)) {
    cx->ReportOutOfMemory();
    return false;
  }
  auto p = memory.Find(id);
  if (p.Found()) {
    *aDone = true;
    return out.writePair(SCTAG_BACK_REFERENCE_OBJECT, p->value);
  }
  *aDone = false;
  // The number is the count before insertion: the first object gets 0, the second 1, just as the
  // reader appends them to allObjs.
  uint32_t index = memory.Count();
  if (!memory.Put(id, index)) {
    cx->ReportOutOfMemory();
    return false;
  }
  // A back reference carries the number in the 32-bit data half of a word, so the count has to
  // stay within that range.
  if (memory.Count() == 0xFFFFFFFFu) {
    (void)ReportErrorNumberASCII(cx, JSMSG_NEED_DIET, "object graph to serialize");
    return false;
  }
  return true;
}

// Writes the root, then works on the innermost open object until none is left. A child that opens
// a record of its own becomes the new top, so its contents are written before its parent
// continues; readAll follows the same order.
bool StructuredCloneWriter::writeAll(const Value& aValue) {
  JSContext* cx = context();
  if (!writeValue(aValue)) return false;
  while (objs.length() > 0) {
    // This reference points into counts, which a nested writeValue may grow and reallocate. The
    // count is therefore lowered before any value is written and not touched again in that pass.
    size_t& count = counts.Back();
    if (count == 0) {
      // All entries of the object are out, so its record is closed. The marker is needed because
      // the record's head does not tell how many children follow.
      if (!out.writePair(SCTAG_END_OF_KEYS, 0)) return false;
      objs.popBack();
      counts.PopBack();
      continue;
    }
    Rooted<Value> objValue(cx->runtime(), RootKind::Value, objs[objs.length() - 1]);
    JSObject* obj = objValue.get().ToObjectOrNull();
    JSObject* unwrapped = Unwrapped(obj);
    if (unwrapped && IsMapObject(unwrapped)) {
      // A Map's count covers keys and values separately, so two pairs start at 4 and each pass
      // takes 2. The reversed push makes the key come off first.
      count -= 2;
      Rooted<Value> key(cx->runtime(), RootKind::Value, pop(&otherEntries));
      Rooted<Value> value(cx->runtime(), RootKind::Value, pop(&otherEntries));
      if (!writeValue(key.get()) || !writeValue(value.get())) return false;
    } else if (unwrapped && (IsSetObject(unwrapped) || IsSavedFrame(unwrapped))) {
      count -= 1;
      Rooted<Value> value(cx->runtime(), RootKind::Value, pop(&otherEntries));
      if (!writeValue(value.get())) return false;
    } else if (unwrapped && IsErrorObject(unwrapped)) {
      // beginError pushed stack, errors and cause, so they come off in the opposite order.
      // addErrorChildren expects exactly this sequence of cause, errors, stack.
      count -= 3;
      Rooted<Value> cause(cx->runtime(), RootKind::Value, pop(&otherEntries));
      Rooted<Value> errors(cx->runtime(), RootKind::Value, pop(&otherEntries));
      Rooted<Value> stack(cx->runtime(), RootKind::Value, pop(&otherEntries));
      if (!writeValue(cause.get()) || !writeValue(errors.get()) || !writeValue(stack.get())) {
        return false;
      }
    } else {
      count -= 1;
      Rooted<Value> keyValue(cx->runtime(), RootKind::Value, pop(&objectEntries));
      PropertyKey key;
      if (!ToPropertyKey(cx, keyValue.get(), &key)) return false;
      Rooted<Value> value(cx->runtime(), RootKind::Value);
      bool found = false;
      // Tries to read the property without running script first. When that is not possible, the
      // general path below checks that the property is there and then gets it, which may call a
      // getter.
      if (GetOwnPropertyWithoutEffects(cx, objValue.get().ToObjectOrNull(), key, &value.get(),
                                       &found)) {
        // A key collected at the start may have been deleted since, for instance by an earlier
        // getter. It is dropped without a trace, and its place in the count has already been used
        // up.
        if (!found) continue;
      } else {
        if (!JS::ObjectHasOwnPropertyById(cx, objValue.get().ToObjectOrNull(), key, &found)) {
          return false;
        }
        if (!found) continue;
        if (!JS::GetObjectPropertyById(cx, objValue.get().ToObjectOrNull(), key, &value.get())) {
          return false;
        }
      }
      // The key goes out just after its value has been obtained, so a skipped property leaves no
      // lone key in the stream.
      if (!writePrimitive(keyValue.get()) || !writeValue(value.get())) return false;
    }
  }
  memory.Clear();
  // The map is filled after the whole graph has been written. An error in the graph thus comes
  // before any buffer is detached, and stored buffers end up behind the value, where the reader
  // looks for them.
  return fillTransferMap();
}

// An int32 and a boolean fit in the data half of a single word, and a double is a word without a
// tag. What matches none of the tests, such as a symbol, cannot be cloned.
bool StructuredCloneWriter::writePrimitive(const Value& aValue) {
  if (aValue.IsInt32()) return out.writePair(SCTAG_INT32, uint32_t(aValue.ToInt32()));
  if (aValue.IsString()) return writeStringRecord(SCTAG_STRING, aValue.ToString());
  if (aValue.IsDouble()) return out.writeDouble(aValue.ToDouble());
  if (aValue.IsBoolean()) return out.writePair(SCTAG_BOOLEAN, aValue.ToBoolean() ? 1 : 0);
  if (aValue.IsUndefined()) return out.writePair(SCTAG_UNDEFINED, 0);
  if (aValue.IsNull()) return out.writePair(SCTAG_NULL, 0);
  if (aValue.IsBigInt()) return writeBigIntRecord(SCTAG_BIGINT, JS::ValueToBigInt(aValue));
  return reportError(CloneErrorId::UnsupportedType);
}

bool StructuredCloneWriter::writeStringRecord(uint32_t aTag, JSString* aString) {
  JSContext* cx = context();
  JSString* linear = FlattenString(cx, aString);
  if (!linear) return false;
  // The data half holds the length in bits 0 to 29, a flag for shared characters in bit 30 and a
  // Latin-1 flag in bit 31. The Latin-1 string "abc" gives 0x80000003, followed by one word with
  // its 3 characters and 5 zeros.
  uint32_t length = linear->Length();
  uint32_t latin1 = linear->HasLatin1Chars() ? 1u : 0u;
  // Inside one process a string over a shared buffer is passed by address, and no characters are
  // copied into the stream.
  if (out.scope() == StructuredCloneScope::SameProcess && linear->HasSharedBuffer()) {
    halvane::StringBuffer* buffer = halvane::StringBuffer::FromData(linear->RawChars());
    // The buffer enters the list before its reference is taken. If the append fails, nothing needs
    // undoing; once both are done, dropReferences gives the reference back even if a later write
    // fails.
    if (!out.data().stringBufferRefs.Append(buffer)) {
      cx->ReportOutOfMemory();
      return false;
    }
    buffer->AddRef();
    return out.writePair(aTag, length | (latin1 << 31) | (1u << 30)) &&
           out.write(uint64_t(reinterpret_cast<uintptr_t>(buffer)));
  }
  if (!out.writePair(aTag, length | (latin1 << 31))) return false;
  if (latin1) return out.writeBytes(linear->Latin1Chars(), length);
  return out.writeChars(linear->TwoByteChars(), length);
}

bool StructuredCloneWriter::writeBigIntRecord(uint32_t aTag, JS::BigInt* aValue) {
  // The digit count goes into the low 31 bits and the sign into bit 31, then one word per digit.
  // For -5n that is the data 0x80000001 and a word holding 5; zero has no digits and is the head
  // alone.
  uint32_t digits = aValue->digitLength();
  if (digits >= (1u << 31)) return false;
  uint32_t sign = aValue->isNegative() ? 1u : 0u;
  if (!out.writePair(aTag, digits | (sign << 31))) return false;
  for (JS::BigInt::Digit d : aValue->digits()) {
    if (!out.write(d)) return false;
  }
  return true;
}

bool StructuredCloneWriter::writeValue(const Value& aValue) {
  JSContext* cx = context();
  if (!aValue.IsObject()) return writePrimitive(aValue);
  Rooted<Value> root(cx->runtime(), RootKind::Value, aValue);
  JSObject* obj = aValue.ToObjectOrNull();
  bool done;
  // The number is given before the record is written, so an object that contains itself finds it
  // and writes a back reference. The reader must therefore also number an object before the ones
  // inside it.
  if (!rememberObject(obj, &done)) return false;
  if (done) return true;
  obj = root.get().ToObjectOrNull();
  JSObject* unwrapped = Unwrapped(obj);
  // The object cannot be seen through its wrapper, so the embedder gets the chance to write it.
  // Without a write callback it is unsupported.
  if (!unwrapped) return writeEmbedder(obj);
  const JSClass* clasp = unwrapped->getClass();
  if (clasp == &PlainObjectClass || clasp == &ArrayObjectClass) {
    return beginPlainObject(obj, clasp == &ArrayObjectClass);
  }
  if (clasp == &NumberObjectClass || clasp == &StringObjectClass || clasp == &BooleanObjectClass ||
      clasp == &BigIntObjectClass) {
    Rooted<Value> prim(cx->runtime(), RootKind::Value);
    {
      // The primitive is taken out in the realm of the object. A string then has to be wrapped for
      // the current compartment before its record is written.
      AutoRealm ar(cx, RealmOf(unwrapped));
      if (!UnboxWrapperObject(cx, unwrapped, &prim.get())) return false;
    }
    if (prim.get().IsString() && !WrapIntoCurrent(cx, &prim.get())) return false;
    if (clasp == &NumberObjectClass) {
      return out.writePair(SCTAG_NUMBER_OBJECT, 0) && out.writeDouble(prim.get().ToNumber());
    }
    if (clasp == &StringObjectClass) {
      return writeStringRecord(SCTAG_STRING_OBJECT, prim.get().ToString());
    }
    if (clasp == &BooleanObjectClass) {
      return out.writePair(SCTAG_BOOLEAN_OBJECT, prim.get().ToBoolean() ? 1 : 0);
    }
    return writeBigIntRecord(SCTAG_BIGINT_OBJECT, JS::ValueToBigInt(prim.get()));
  }
  if (clasp == &DateObjectClass) {
    Value time = unwrapped->asNative()->getSlot(kDateUtcTimeSlot);
    return out.writePair(SCTAG_DATE_OBJECT, 0) && out.writeDouble(time.ToNumber());
  }
  // The record is the flags followed by the source as an ordinary string record. lastIndex is not
  // written, so the copy starts with a fresh one.
  if (IsRegExpObject(unwrapped)) {
    Rooted<Value> source(cx->runtime(), RootKind::Value,
                         JS::StringValue(RegExpObjectSource(unwrapped)));
    uint8_t flags = RegExpObjectFlags(unwrapped);
    if (!WrapIntoCurrent(cx, &source.get())) return false;
    return out.writePair(SCTAG_REGEXP_OBJECT, flags) &&
           writeStringRecord(SCTAG_STRING, source.get().ToString());
  }
  if (IsArrayBuffer(unwrapped)) {
    auto* buffer = static_cast<ArrayBufferObject*>(unwrapped->asNative());
    // A detached buffer has no contents to copy and is offered to the embedder instead, which
    // without a write callback ends in an unsupported type error.
    if (!buffer->isDetached()) return writeArrayBufferRecord(buffer);
    return writeEmbedder(obj);
  }
  if (IsSharedArrayBuffer(unwrapped)) return writeSharedBufferRecord(obj);
  if (IsSetObject(unwrapped) || IsMapObject(unwrapped)) {
    return beginCollection(obj, IsMapObject(unwrapped));
  }
  if (IsErrorObject(unwrapped)) return beginError(obj);
  if (IsTypedArray(unwrapped)) return writeTypedArrayRecord(obj);
  if (IsDataView(unwrapped)) return writeDataViewRecord(obj);
  if (IsSavedFrame(unwrapped)) return beginSavedFrame(obj);
  return writeEmbedder(obj);
}

// Lets the embedder write a record for an object the engine does not handle. The record should
// start with a pair whose tag the embedder's read callback knows, because readValue hands that
// pair to it. The object already has its number by now.
bool StructuredCloneWriter::writeEmbedder(JSObject* aObject) {
  if (!callbacks || !callbacks->write) return reportError(CloneErrorId::UnsupportedType);
  bool sameProcess = false;
  if (!callbacks->write(context(), this, aObject, &sameProcess, closure)) return false;
  if (sameProcess) out.sameProcessScopeRequired();
  return true;
}

bool StructuredCloneWriter::beginPlainObject(JSObject* aObject, bool aIsArray) {
  JSContext* cx = context();
  // The object may move while the record is being written: it is kept rooted.
  Rooted<Value> selfRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  auto self = [&selfRoot] { return selfRoot.get().ToObjectOrNull(); };
  PropertyKeyVector keys;
  if (!CollectPropertyKeys(cx, self(), kCollectOwnOnly, &keys)) return false;
  // Own enumerable keys come back indexes first, then names in creation order; they are
  // pushed reversed so that they leave the stack in that order.
  size_t count = 0;
  // Symbol keys are left out and not counted. For an object with the keys 0, b and a in that
  // order, the loop pushes a, b and 0, so that 0 comes off the stack first.
  for (size_t i = keys.Length(); i > 0; --i) {
    PropertyKey key = keys[i - 1];
    if (key.isSymbol()) continue;
    Value keyValue;
    if (key.isInt()) {
      keyValue = JS::Int32Value(int32_t(key.toInt()));
    } else {
      keyValue = JS::StringValue(reinterpret_cast<JSString*>(key.toAtom()));
    }
    if (!objectEntries.append(keyValue)) return false;
    ++count;
  }
  if (!pushObject(self(), count)) return false;
  if (!aIsArray) return out.writePair(SCTAG_OBJECT_OBJECT, 0);
  // The length is written on its own because holes have no keys: an array of length 3 with just
  // element 2 set writes the length 3 and one property. Only the head goes out here, and writeAll
  // adds the elements.
  Value length;
  if (!JS::GetObjectPropertyByName(cx, self(), "length", &length)) return false;
  return out.writePair(SCTAG_ARRAY_OBJECT, uint32_t(length.ToNumber()));
}

// Takes a snapshot of all entries before any is written. Script run by a getter deeper in the
// graph may change the collection, but not what is written for it.
bool StructuredCloneWriter::beginCollection(JSObject* aObject, bool aIsMap) {
  JSContext* cx = context();
  // The object may move while the record is being written: it is kept rooted.
  Rooted<Value> selfRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  auto self = [&selfRoot] { return selfRoot.get().ToObjectOrNull(); };
  JSObject* unwrapped = Unwrapped(self());
  if (!unwrapped || !(aIsMap ? IsMapObject(unwrapped) : IsSetObject(unwrapped))) {
    HLV_CRASH("Invalid object. Dead wrapper?");
  }
  RootedValueVector entries(cx);
  {
    // Entries are collected in the collection's own realm and moved to a rooted vector. They are
    // wrapped after that realm has been left, so that the wrappers belong to the current
    // compartment.
    AutoRealm ar(cx, RealmOf(unwrapped));
    EngineVector<Value, 8> raw;
    bool ok = aIsMap ? JS::MapObjectCollectEntries(cx, unwrapped, &raw)
                     : JS::SetObjectCollectKeys(cx, unwrapped, &raw);
    if (!ok) return false;
    for (size_t i = 0; i < raw.Length(); ++i) {
      if (!entries.append(raw[i])) return false;
    }
  }
  for (size_t i = 0; i < entries.length(); ++i) {
    if (!WrapIntoCurrent(cx, &entries[i])) return false;
  }
  // For a Map the vector alternates keys and values, so its length is twice the number of pairs.
  // The same length is recorded as the object's count.
  if (!pushReversed(&otherEntries, entries.begin(), entries.length()) ||
      !pushObject(self(), entries.length())) {
    return false;
  }
  return out.writePair(aIsMap ? SCTAG_MAP_OBJECT : SCTAG_SET_OBJECT, 0);
}

bool StructuredCloneWriter::beginError(JSObject* aObject) {
  JSContext* cx = context();
  // The object may move while the record is being written: it is kept rooted.
  Rooted<Value> selfRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  auto self = [&selfRoot] { return selfRoot.get().ToObjectOrNull(); };
  Rooted<Value> name(cx->runtime(), RootKind::Value);
  if (!JS::GetObjectPropertyByName(cx, self(), "name", &name.get())) return false;
  // The type follows the text of the name property, so an error with an unknown or non-string name
  // is written as type 0, a plain Error. The table skips 1 and 6, which readErrorRecord refuses.
  int16_t type = 0;
  if (name.get().IsString()) {
    static const struct {
      const char* name;
      int16_t type;
    } kNames[] = {{"Error", 0},       {"EvalError", 3}, {"RangeError", 4}, {"ReferenceError", 5},
                  {"SyntaxError", 7}, {"TypeError", 8}, {"URIError", 9},   {"AggregateError", 2}};
    JSString* linear = FlattenString(cx, name.get().ToString());
    if (!linear) return false;
    for (const auto& row : kNames) {
      size_t n = strlen(row.name);
      if (linear->Length() != n) continue;
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) same = linear->CharAt(i) == char16_t(row.name[i]);
      if (same) {
        type = row.type;
        break;
      }
    }
  }
  Rooted<Value> message(cx->runtime(), RootKind::Value, JS::NullValue());
  {
    PropertyDescriptor desc;
    bool found = false;
    PropertyKey key;
    if (!NameKey(cx, "message", &key)) return false;
    if (!GetOwnPropertyDescriptorById(cx, self(), key, &desc, &found)) return false;
    // Just an own data property counts as the message. With an accessor or no own message the
    // field stays null, and no getter is called for it.
    if (found && desc.isDataDescriptor()) {
      JSString* text = ConvertValueToString(cx, desc.value);
      if (!text) return false;
      message.set(JS::StringValue(text));
    }
  }
  if (!pushObject(self(), 3)) return false;
  // Reading name and converting the message may have run script, so the object is unwrapped and
  // checked again before its slots are used.
  JSObject* unwrapped = Unwrapped(self());
  if (!unwrapped || !IsErrorObject(unwrapped)) {
    (void)ReportErrorNumberASCII(cx, JSMSG_DEAD_OBJECT);
    return false;
  }
  NativeObject* error = unwrapped->asNative();
  Rooted<Value> stack(cx->runtime(), RootKind::Value, JS::NullValue());
  Value stackSlot = error->getSlot(kErrorStackSlot);
  // The stack is kept when the slot holds a saved frame; anything else is written as null, which
  // the reader accepts as no stack.
  if (stackSlot.IsObject() && IsSavedFrame(Unwrapped(stackSlot.ToObjectOrNull()))) {
    stack.set(stackSlot);
    if (!WrapIntoCurrent(cx, &stack.get())) return false;
  }
  Rooted<Value> errors(cx->runtime(), RootKind::Value, JS::NullValue());
  if (type == 2 && !JS::GetObjectPropertyByName(cx, self(), "errors", &errors.get())) {
    return false;
  }
  Rooted<Value> cause(cx->runtime(), RootKind::Value, JS::NullValue());
  // Tells an error without a cause from one whose cause is undefined or null. The flag goes into
  // the head of the record, while the cause itself follows as a child.
  bool hasCause = false;
  {
    PropertyDescriptor desc;
    PropertyKey key;
    if (!NameKey(cx, "cause", &key)) return false;
    if (!GetOwnPropertyDescriptorById(cx, self(), key, &desc, &hasCause)) return false;
    if (hasCause && desc.isDataDescriptor()) {
      cause.set(desc.value);
      if (!WrapIntoCurrent(cx, &cause.get())) return false;
    } else {
      hasCause = false;
    }
  }
  // These three match the count given to pushObject above. They wait until the head below is
  // written, since they may be objects with children of their own, including this very error.
  if (!otherEntries.append(stack.get()) || !otherEntries.append(errors.get()) ||
      !otherEntries.append(cause.get())) {
    return false;
  }
  Rooted<Value> fileName(cx->runtime(), RootKind::Value, error->getSlot(kErrorFileNameSlot));
  if (!fileName.get().IsString()) {
    fileName.set(JS::StringValue(reinterpret_cast<JSString*>(Atomize(cx, "", 0))));
  } else if (!WrapIntoCurrent(cx, &fileName.get())) {
    return false;
  }
  Value line = error->getSlot(kErrorLineNumberSlot);
  Value column = error->getSlot(kErrorColumnNumberSlot);
  // The head holds plain values alone: type, message, cause flag, file name, line and column,
  // where a missing line becomes 0 and a missing column 1. readErrorRecord reads them in this
  // order and can create the error before its children arrive.
  return out.writePair(SCTAG_ERROR_OBJECT, uint32_t(type)) && writePrimitive(message.get()) &&
         writePrimitive(JS::BooleanValue(hasCause)) && writePrimitive(fileName.get()) &&
         out.writePair(SCTAG_INT32, line.IsInt32() ? uint32_t(line.ToInt32()) : 0) &&
         out.writePair(SCTAG_INT32, column.IsInt32() ? uint32_t(column.ToInt32()) : 1);
}

bool StructuredCloneWriter::beginSavedFrame(JSObject* aObject) {
  JSContext* cx = context();
  // The object may move while the record is being written: it is kept rooted.
  Rooted<Value> selfRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  auto self = [&selfRoot] { return selfRoot.get().ToObjectOrNull(); };
  JSObject* frame = Unwrapped(self());
  if (!IsSavedFrame(frame)) HLV_CRASH("Invalid object. Dead wrapper?");
  SavedFrameCloneOps::Fields fields;
  sFrameOps->getFields(frame, &fields);
  // The fields come as bare pointers, so each is rooted before the wrapping below can allocate.
  // The parent is the one child of the record; a chain of frames is thus written link by link from
  // writeAll's loop and not by recursion.
  Rooted<Value> parent(cx->runtime(), RootKind::Value,
                       fields.parent ? JS::ObjectValue(fields.parent) : JS::NullValue());
  Rooted<Value> source(cx->runtime(), RootKind::Value, JS::StringValue(fields.source));
  Rooted<Value> name(
      cx->runtime(), RootKind::Value,
      fields.functionDisplayName ? JS::StringValue(fields.functionDisplayName) : JS::NullValue());
  Rooted<Value> cause(cx->runtime(), RootKind::Value,
                      fields.asyncCause ? JS::StringValue(fields.asyncCause) : JS::NullValue());
  if (!WrapIntoCurrent(cx, &parent.get()) || !WrapIntoCurrent(cx, &source.get()) ||
      !WrapIntoCurrent(cx, &name.get()) || !WrapIntoCurrent(cx, &cause.get())) {
    return false;
  }
  if (!otherEntries.append(parent.get()) || !pushObject(self(), 1)) return false;
  uint32_t kind = fields.principalsKind;
  if (kind == SCTAG_JSPRINCIPALS) {
    // Principals data needs the embedder's principals hooks, which do not exist yet.
    return reportError(CloneErrorId::UnsupportedType);
  }
  return out.writePair(SCTAG_SAVED_FRAME_OBJECT, kind) &&
         writePrimitive(JS::BooleanValue(fields.mutedErrors)) && writePrimitive(source.get()) &&
         out.writePair(SCTAG_INT32, fields.line) && out.writePair(SCTAG_INT32, fields.column) &&
         writePrimitive(name.get()) && writePrimitive(cause.get());
}

// Writes the tag, the byte length as a word of its own, for resizable buffers also the maximum,
// and then the padded bytes. A fixed buffer of 5 bytes takes 8 + 8 + 8 = 24 bytes. It serves both
// copied buffers and transferred ones stored behind the value.
bool StructuredCloneWriter::writeArrayBufferRecord(ArrayBufferObject* aBuffer) {
  uint64_t length = aBuffer->byteLength();
  bool ok;
  if (aBuffer->isResizable()) {
    ok = out.writePair(SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT, 0) && out.write(length) &&
         out.write(aBuffer->maxByteLength());
  } else if (aBuffer->isImmutable()) {
    ok = out.writePair(SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT, 0) && out.write(length);
  } else {
    ok = out.writePair(SCTAG_ARRAY_BUFFER_OBJECT, 0) && out.write(length);
  }
  return ok && out.writeBytes(aBuffer->dataPointer(), size_t(length));
}

bool StructuredCloneWriter::writeTypedArrayRecord(JSObject* aObject) {
  JSObject* unwrapped = Unwrapped(aObject);
  if (!IsTypedArray(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  TypedArrayObject* array = AsTypedArray(unwrapped);
  return writeViewRecord(array, SCTAG_TYPED_ARRAY_OBJECT, array->type());
}

bool StructuredCloneWriter::writeDataViewRecord(JSObject* aObject) {
  JSObject* unwrapped = Unwrapped(aObject);
  if (!IsDataView(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  return writeViewRecord(static_cast<ArrayBufferViewObject*>(unwrapped->asNative()),
                         SCTAG_DATA_VIEW_OBJECT, 0);
}

// Typed arrays and DataViews alike: the pair, the length in elements (all ones when the view
// follows a resizable buffer), the buffer as a value of its own and the byte offset.
bool StructuredCloneWriter::writeViewRecord(ArrayBufferViewObject* aView, uint32_t aTag,
                                            uint32_t aData) {
  JSContext* cx = context();
  if (!aView->bufferObject()) return reportError(CloneErrorId::UnsupportedType);
  Rooted<Value> buffer(cx->runtime(), RootKind::Value, JS::ObjectValue(aView->bufferObject()));
  if (!out.writePair(aTag, aData)) return false;
  // Without a length the view is detached or out of the bounds of its buffer, and both are
  // reported as a detached buffer.
  std::optional<uint64_t> length = aView->lengthIfInBounds();
  if (!length) return reportError(CloneErrorId::DetachedBuffer);
  uint64_t offset = aView->byteOffsetIfInBounds().value_or(0);
  if (!out.write(aView->isAutoLength() ? kAllOnes : *length)) return false;
  // The buffer is written as a value, so a second view on it gets a back reference and the copies
  // share one buffer as the originals do. The view was numbered before its buffer, which is why
  // the reader sets aside a placeholder.
  if (!WrapIntoCurrent(cx, &buffer.get()) || !writeValue(buffer.get())) return false;
  return out.write(offset);
}

// The record names the raw buffer by its address, so it may only stay in this process; the
// data holds a reference on the raw buffer until it is torn down.
bool StructuredCloneWriter::writeSharedBufferRecord(JSObject* aObject) {
  JSContext* cx = context();
  JSObject* unwrapped = Unwrapped(aObject);
  if (!IsSharedArrayBuffer(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  if (!policy.areSharedMemoryObjectsAllowed()) {
    return reportError(CloneErrorId::NotClonable, "SharedArrayBuffer");
  }
  // Turns an unspecified destination into the same process; any scope that still differs after
  // this is refused just below.
  out.sameProcessScopeRequired();
  if (out.scope() != StructuredCloneScope::SameProcess) {
    (void)ReportErrorNumberASCII(cx, JSMSG_SC_SHMEM_POLICY);
    return false;
  }
  SharedArrayBufferObject* sab = AsSharedArrayBuffer(unwrapped);
  SharedArrayRawBuffer* rawbuf = sab->rawBufferObject();
  EngineVector<SharedArrayRawBuffer*, 0>& refs = out.data().sharedBufferRefs;
  // The list entry is made before the reference is taken and removed again if that fails. At no
  // time does the list name a buffer without a reference behind it, which would be dropped once
  // too often.
  if (!refs.Append(rawbuf)) {
    cx->ReportOutOfMemory();
    return false;
  }
  if (!rawbuf->addReference()) {
    refs.PopBack();
    (void)ReportErrorNumberASCII(cx, JSMSG_SC_SAB_REFCNT_OFLO);
    return false;
  }
  uint32_t tag = sab->isGrowable() ? SCTAG_GROWABLE_SHARED_ARRAY_BUFFER_OBJECT
                                   : SCTAG_SHARED_ARRAY_BUFFER_OBJECT;
  if (!out.writePair(tag, 0) || !out.write(sab->lengthSlotValue()) ||
      !out.write(uint64_t(reinterpret_cast<uintptr_t>(rawbuf)))) {
    return false;
  }
  // The callback receives false when a buffer is written and true when one is read. A refusal
  // fails the write, and the reference already listed goes back with the data.
  if (callbacks && callbacks->sharedArrayBufferCloned &&
      !callbacks->sharedArrayBufferCloned(cx, false, closure)) {
    return false;
  }
  return true;
}

bool StructuredCloneWriter::fillTransferMap() {
  JSContext* cx = context();
  size_t count = transferableObjects.length();
  if (count == 0) return true;
  // Header, transfer-map header and count come first; each entry is three words.
  size_t entryOffset = 24;
  // With a scope header of 8 bytes, a map header of 8 and a count of 8, two transferables have
  // their entries at 24 and 48, and the value begins at 72.
  for (size_t i = 0; i < count; ++i, entryOffset += 24) {
    JSObject* obj = transferableObjects[i].ToObjectOrNull();
    JSObject* unwrapped = Unwrapped(obj);
    uint32_t tag;
    uint32_t ownership;
    uint64_t contents = 0;
    uint64_t extra = 0;
    if (unwrapped && IsArrayBuffer(unwrapped)) {
      auto* buffer = static_cast<ArrayBufferObject*>(unwrapped->asNative());
      AutoRealm ar(cx, RealmOf(buffer));
      if (buffer->isDetached()) return reportError(CloneErrorId::DetachedBuffer);
      if (buffer->isPreparedForAsmJS()) return reportError(CloneErrorId::WasmNoTransfer);
      StructuredCloneScope scope = out.scope();
      // The contents cannot be handed over by address to another process, and a resizable buffer
      // is copied in any scope. The buffer is written as a record behind the value, and the
      // original is detached once its bytes are in the stream.
      if (scope != StructuredCloneScope::SameProcess || buffer->isResizable()) {
        tag = SCTAG_TRANSFER_MAP_STORED_ARRAY_BUFFER;
        ownership = JS::SCTAG_TMO_UNOWNED;
        // The distance from the entry to its record: with an entry at 24 and 200 bytes written so
        // far it is 176. The reader adds it to the position of the entry, which gives 200 again.
        extra = out.tell() - entryOffset;
        if (!writeArrayBufferRecord(buffer)) return false;
        ArrayBufferObject::Detach(cx, buffer);
      } else {
        // The length has to be read before the contents are taken, because the extraction leaves
        // the buffer detached.
        uint64_t length = buffer->byteLength();
        ArrayBufferObject::BufferContents taken =
            ArrayBufferObject::ExtractContentsForTransfer(cx, buffer);
        if (!taken) return false;
        tag = SCTAG_TRANSFER_MAP_ARRAY_BUFFER;
        ownership = taken.kind == ArrayBufferObject::MAPPED ? JS::SCTAG_TMO_MAPPED_DATA
                                                            : JS::SCTAG_TMO_ALLOC_DATA;
        contents = uint64_t(reinterpret_cast<uintptr_t>(taken.data));
        extra = length;
      }
    } else {
      if (!callbacks || !callbacks->writeTransfer) {
        return reportError(CloneErrorId::NotTransferable);
      }
      void* content = nullptr;
      JS::TransferableOwnership owned = JS::SCTAG_TMO_UNFILLED;
      // The callback has to set the tag and ownership on success. The reader gets the tag back in
      // readTransfer, and the ownership decides whether discardTransferables passes the contents
      // to freeTransfer.
      if (!callbacks->writeTransfer(cx, obj, closure, &tag, &owned, &content, &extra)) {
        return false;
      }
      ownership = owned;
      contents = uint64_t(reinterpret_cast<uintptr_t>(content));
    }
    // Words never span segments, so each word of the entry can be stored where it lies.
    uint64_t words[3] = {PairToWord(tag, ownership), contents, extra};
    for (int w = 0; w < 3; ++w) {
      size_t at = entryOffset + 8 * size_t(w);
      JSStructuredCloneData& data = out.data();
      // Turns a stream offset into a segment and a place within it by subtracting the sizes of the
      // segments before it.
      for (size_t s = 0; s < data.segmentCount(); ++s) {
        JSStructuredCloneData::Segment& seg = data.segment(s);
        if (at < seg.size) {
          StoreWord(seg.data + at, words[w]);
          break;
        }
        at -= seg.size;
      }
    }
  }
  return true;
}

// ---- Reader ----

class StructuredCloneReader {
 public:
  StructuredCloneReader(CloneInput& aIn, StructuredCloneScope aScope,
                        const JS::CloneDataPolicy& aPolicy,
                        const JS::StructuredCloneCallbacks* aCallbacks, void* aClosure)
      : in(aIn),
        allowedScope(aScope),
        policy(aPolicy),
        objs(aIn.context()),
        objState(aIn.context()),
        objStateDone(),
        allObjs(aIn.context()),
        callbacks(aCallbacks),
        closure(aClosure),
        minorGCNumberAtStart(aIn.context()->runtime()->gc->minorGCNumber) {
    // Shared memory is passed by address, so a policy that allows it contradicts a read across
    // processes.
    HLV_RELEASE_ASSERT(!(aScope == StructuredCloneScope::DifferentProcess &&
                         aPolicy.areSharedMemoryObjectsAllowed()));
  }

  JSContext* context() const { return in.context(); }
  bool readAll(Value* aValue);
  bool readValue(Value* aValue, bool aAtomize);
  bool readStringRecord(uint32_t aData, bool aAtomize, JSString** aOut);
  bool readTypedArrayRecord(uint32_t aType, uint64_t aCount, Value* aValue, bool aLegacy);

  CloneInput& in;

 private:
  bool reportError(CloneErrorId aId, const char* aName = nullptr) {
    ReportDataCloneError(context(), callbacks, aId, closure, aName);
    return false;
  }
  bool readScopeHeader();
  bool readTransferEntries();
  bool readBigIntRecord(uint32_t aData, JS::BigInt** aOut);
  bool readArrayBufferRecord(uint32_t aTag, uint32_t aData, Value* aValue);
  bool readLegacyTypedArrayBuffer(uint32_t aType, uint64_t aCount, Value* aBuffer);
  bool readDataViewRecord(uint64_t aByteLength, Value* aValue);
  bool readSharedBufferRecord(uint32_t aTag, Value* aValue);
  bool readSavedFrameRecord(uint32_t aKind, Value* aValue);
  bool readErrorRecord(uint32_t aType, Value* aValue);
  // The object is the one at aTop of objs.
  bool addObjectProperty(size_t aTop, const Value& aKey);
  bool addErrorChildren(size_t aTop, const Value& aCause, size_t aState);
  bool addSavedFrameParent(JSObject* aFrame, const Value& aParent, size_t aState);
  bool pushState(JSObject* aObject) {
    // The same object goes on both stacks. readAll compares their tops to see whether an error or
    // frame is the innermost open one, and objStateDone records whether its children have arrived.
    if (!objs.append(JS::ObjectValue(aObject)) || !objState.append(JS::ObjectValue(aObject))) {
      return false;
    }
    if (objStateDone.Append(false)) return true;
    context()->ReportOutOfMemory();
    return false;
  }
  bool sharedMemoryPolicyCheck(const char* aName) {
    // Both permissions are needed; either one missing makes the object not clonable.
    if (!policy.areIntraClusterClonableSharedObjectsAllowed() ||
        !policy.areSharedMemoryObjectsAllowed()) {
      return reportError(CloneErrorId::NotClonable, aName);
    }
    return true;
  }

  // Where new strings and objects go: the nursery until a minor collection has happened during
  // this read (what the read makes is likely to outlive the nursery), then the tenured heap.
  InitialHeap gcHeap() const {
    return context()->runtime()->gc->minorGCNumber == minorGCNumberAtStart ? InitialHeap::Default
                                                                           : InitialHeap::Tenured;
  }

  // readScopeHeader replaces the IndexedDB variant with the plain different-process scope, so
  // later code has one value less to test.
  StructuredCloneScope allowedScope;
  // The scope the stream says it was written with; addresses are only followed in same-process
  // streams, whatever the scope the caller reads with.
  uint32_t storedScope = 3;
  JS::CloneDataPolicy policy;
  // Objects that are still receiving properties or entries, innermost last, as in the writer's
  // stack of the same name.
  RootedValueVector objs;
  // The errors and frames among the open objects, with a flag for each in objStateDone. The two
  // must be pushed and popped together.
  RootedValueVector objState;
  EngineVector<bool, 8> objStateDone;
  // All objects by number, the transferred ones first. Its order has to match the writer's
  // numbering, because a back reference is an index into it.
  RootedValueVector allObjs;
  const JS::StructuredCloneCallbacks* callbacks;
  void* closure;
  // The start of the first stored buffer record and the end of the last one read. readAll uses
  // them to check that the value ends where the stored buffers begin and that these reach the end
  // of the data.
  std::optional<size_t> tailStart;
  std::optional<size_t> tailEnd;
  uint64_t minorGCNumberAtStart;
};

bool StructuredCloneReader::readScopeHeader() {
  JSContext* cx = context();
  uint32_t tag, data;
  // The word is only peeked at, since the header may be missing. Then the stream counts as scope 3
  // and the word is left for readTransferEntries.
  if (!in.peekPair(&tag, &data)) return false;
  uint32_t stored = 3;
  if (tag == SCTAG_HEADER) {
    uint64_t w;
    (void)in.read(&w);
    stored = data;
  }
  // For this scope a stored 0 is accepted as 2; with any other scope it fails the range test
  // below.
  if (allowedScope == StructuredCloneScope::DifferentProcessForIndexedDB) {
    allowedScope = StructuredCloneScope::DifferentProcess;
    if (stored == 0) stored = 2;
  }
  if (stored < 1 || stored > 3) return ReportBadData(cx, "invalid structured clone scope");
  // The numbers are compared, so a stream marked 1 is refused by a reader whose allowed scope is
  // 2, while a stream marked 2 may be read with scope 1.
  if (stored < uint32_t(allowedScope)) {
    return ReportBadData(cx, "incompatible structured clone scope");
  }
  storedScope = stored;
  if (allowedScope == StructuredCloneScope::DifferentProcess) {
    HLV_RELEASE_ASSERT(!policy.areIntraClusterClonableSharedObjectsAllowed());
    HLV_RELEASE_ASSERT(!policy.areSharedMemoryObjectsAllowed());
  }
  return true;
}

bool StructuredCloneReader::readTransferEntries() {
  JSContext* cx = context();
  uint32_t tag, data;
  if (!in.peekPair(&tag, &data)) return false;
  if (tag != SCTAG_TRANSFER_MAP_HEADER) return true;
  // The map goes through three states: unread, transferring while its entries are being claimed,
  // and transferred. The state is kept in the stream itself, so it also holds for a later read of
  // the same data.
  if (data >= 3) return ReportBadData(cx, "invalid transfer map header");
  if (data == SCTAG_TM_TRANSFERRED) {
    // A consumed map is skipped whole: its contents belong to the objects of the first read.
    // Its entries keep their numbers as placeholders, so that a back reference to one of them
    // fails instead of meaning a later object.
    uint64_t w, count;
    if (!in.read(&w) || !in.read(&count)) return false;
    // Dividing the rest of the stream by the size of an entry avoids the overflow that count * 24
    // could have. It also bounds the loop before any placeholder is appended.
    if (count > (in.data().Size() - in.tell()) / 24) return ReportBadData(cx, "truncated");
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t entry[3];
      if (!in.read(&entry[0]) || !in.read(&entry[1]) || !in.read(&entry[2])) return false;
      if (!allObjs.append(JS::UndefinedValue())) return false;
    }
    return true;
  }
  // An earlier read stopped midway, or one is still running, for example further up the stack in a
  // callback. Its claimed contents cannot be handed out again.
  if (data == SCTAG_TM_TRANSFERRING) return reportError(CloneErrorId::TransferableTwice);
  uint8_t* headerWord = in.mutableWord();
  // Marked before the first entry is claimed and before any callback runs, so that a second read
  // of this data fails instead of claiming the same contents. This changes the caller's data
  // although it is passed as const.
  StoreWord(headerWord, PairToWord(SCTAG_TRANSFER_MAP_HEADER, SCTAG_TM_TRANSFERRING));
  uint64_t w;
  (void)in.read(&w);
  uint64_t count;
  if (!in.read(&count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    size_t entryPos = in.tell();
    uint8_t* entryWord = in.mutableWord();
    uint32_t ownership;
    uint64_t contents, extra;
    if (!in.readPair(&tag, &ownership) || !in.read(&contents) || !in.read(&extra)) return false;
    Rooted<Value> obj(cx->runtime(), RootKind::Value);
    if (tag == SCTAG_TRANSFER_MAP_PENDING_ENTRY) return reportError(CloneErrorId::NotTransferable);
    if (tag == SCTAG_TRANSFER_MAP_ARRAY_BUFFER) {
      // Contents addresses only mean something inside the writing process.
      if (allowedScope != StructuredCloneScope::SameProcess ||
          storedScope != uint32_t(StructuredCloneScope::SameProcess)) {
        return reportError(CloneErrorId::NotTransferable);
      }
      // The address comes from this process's own writer, so a length beyond the limit means a
      // broken invariant and not merely bad input.
      HLV_RELEASE_ASSERT(extra <= ArrayBufferObject::ByteLengthLimit);
      ArrayBufferObject::BufferContents adopted;
      adopted.data = reinterpret_cast<uint8_t*>(uintptr_t(contents));
      if (ownership == JS::SCTAG_TMO_ALLOC_DATA) {
        adopted.kind = ArrayBufferObject::MALLOCED;
      } else if (ownership == JS::SCTAG_TMO_MAPPED_DATA) {
        adopted.kind = ArrayBufferObject::MAPPED;
      } else {
        return reportError(CloneErrorId::NotTransferable);
      }
      ArrayBufferObject* buffer = ArrayBufferObject::CreateOverContents(cx, extra, adopted);
      if (!buffer) return false;
      obj.set(JS::ObjectValue(buffer));
    } else if (tag == SCTAG_TRANSFER_MAP_STORED_ARRAY_BUFFER) {
      // Jumps to the record behind the value, reads it and comes back to the next entry. The
      // offset is checked against the rest of the stream before it is added, so the sum cannot
      // overflow.
      size_t saved = in.tell();
      if (extra > in.data().Size() - entryPos) return ReportBadData(cx, "truncated");
      if (!in.seekTo(entryPos + size_t(extra))) return false;
      // Entries are filled in order, so the first stored record found is also the one that
      // directly follows the value.
      if (!tailStart) tailStart = entryPos + size_t(extra);
      uint32_t recordTag, recordData;
      if (!in.readPair(&recordTag, &recordData)) return false;
      if (recordTag != SCTAG_ARRAY_BUFFER_OBJECT_V2 && recordTag != SCTAG_ARRAY_BUFFER_OBJECT &&
          recordTag != SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT &&
          recordTag != SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT) {
        return reportError(CloneErrorId::NotTransferable);
      }
      // The stored buffer takes its number from the transfer map, not from its own record.
      size_t before = allObjs.length();
      if (!readArrayBufferRecord(recordTag, recordData, &obj.get())) return false;
      while (allObjs.length() > before) allObjs.popBack();
      tailEnd = in.tell();
      if (!in.seekTo(saved)) return false;
    } else {
      if (!callbacks || !callbacks->readTransfer) {
        return reportError(CloneErrorId::NotTransferable);
      }
      JSObject* made = nullptr;
      if (!callbacks->readTransfer(cx, this, policy, tag,
                                   reinterpret_cast<void*>(uintptr_t(contents)), extra, closure,
                                   &made)) {
        // A callback that failed without raising an exception gets a general error, so that the
        // caller does not see a failure with nothing pending.
        if (!cx->IsExceptionPending()) return reportError(CloneErrorId::NotTransferable);
        return false;
      }
      obj.set(JS::ObjectValue(made));
    }
    // The new object owns the contents from here on, so the entry is marked unowned and
    // discardTransferables will not free them again. If a later entry fails, the ones claimed so
    // far stay marked and the rest are still freed with the data.
    StoreWord(entryWord, PairToWord(tag, JS::SCTAG_TMO_UNOWNED));
    if (!allObjs.append(obj.get())) return false;
  }
  // Reached when all entries are claimed. A further read then skips the map, and references to the
  // transferred objects fail there.
  StoreWord(headerWord, PairToWord(SCTAG_TRANSFER_MAP_HEADER, SCTAG_TM_TRANSFERRED));
  return true;
}

bool StructuredCloneReader::readStringRecord(uint32_t aData, bool aAtomize, JSString** aOut) {
  JSContext* cx = context();
  // Undoes the packing of writeStringRecord: the length is in the low 30 bits, bit 30 means a
  // buffer address follows, and bit 31 means Latin-1. aAtomize asks for an atom, as for property
  // keys.
  uint32_t length = aData & 0x3FFFFFFF;
  bool latin1 = aData & 0x80000000u;
  if (length == 0x3FFFFFFF) return ReportBadData(cx, "string length");
  if (aData & 0x40000000u) {
    // An address means something in the process that wrote it and nowhere else. Both the caller's
    // scope and the one stored in the stream have to agree before it is followed.
    if (allowedScope != StructuredCloneScope::SameProcess ||
        storedScope != uint32_t(StructuredCloneScope::SameProcess)) {
      return ReportBadData(cx, "invalid scope for string buffer");
    }
    uint64_t address;
    if (!in.read(&address)) return false;
    auto* buffer = reinterpret_cast<halvane::StringBuffer*>(uintptr_t(address));
    // An extra reference keeps the characters alive while the string is made, whatever the
    // allocation sets off. It is released afterwards on success and failure alike.
    buffer->AddRef();
    const void* chars = buffer->Data();
    JSString* str;
    if (aAtomize) {
      str = latin1 ? AtomizeLatin1Chars(cx, static_cast<const Latin1Char*>(chars), length)
                   : AtomizeTwoByteChars(cx, static_cast<const char16_t*>(chars), length);
    } else {
      str = latin1
                ? NewStringCopyLatin1(cx, static_cast<const Latin1Char*>(chars), length, gcHeap())
                : NewStringCopyTwoByte(cx, static_cast<const char16_t*>(chars), length, gcHeap());
    }
    buffer->Release();
    if (!str) return false;
    *aOut = str;
    return true;
  }
  size_t bytes = latin1 ? length : size_t(length) * 2;
  // The characters must be present before memory is set aside for them, so a few bytes of input
  // cannot cause a huge allocation by claiming a large length.
  if (PaddedSize(bytes) > in.data().Size() - in.tell()) return ReportBadData(cx, "truncated");
  uint8_t stackChars[24];
  EngineVector<uint8_t, 0> heapChars;
  uint8_t* chars = stackChars;
  // Up to 24 Latin-1 or 12 UTF-16 characters are read into the stack array; longer texts go
  // through a heap buffer that is freed on return.
  if (bytes > sizeof stackChars) {
    if (!heapChars.Reserve(bytes)) {
      cx->ReportOutOfMemory();
      return false;
    }
    // Reserve makes room without changing the length, and the appends then fill that room with
    // zeros. They cannot fail, since the space is already there.
    for (size_t i = 0; i < bytes; ++i) (void)heapChars.Append(uint8_t(0));
    chars = heapChars.begin();
  }
  if (latin1) {
    if (!in.readBytes(chars, length)) return false;
  } else if (!in.readChars(reinterpret_cast<char16_t*>(chars), length)) {
    return false;
  }
  JSString* str;
  if (aAtomize) {
    str = latin1 ? AtomizeLatin1Chars(cx, chars, length)
                 : AtomizeTwoByteChars(cx, reinterpret_cast<char16_t*>(chars), length);
  } else {
    str = latin1 ? NewStringCopyLatin1(cx, chars, length, gcHeap())
                 : NewStringCopyTwoByte(cx, reinterpret_cast<char16_t*>(chars), length, gcHeap());
  }
  if (!str) return false;
  *aOut = str;
  return true;
}

bool StructuredCloneReader::readBigIntRecord(uint32_t aData, JS::BigInt** aOut) {
  JSContext* cx = context();
  uint32_t digits = aData & 0x7FFFFFFF;
  bool negative = aData & 0x80000000u;
  // Zero is written without digits. It is made directly because the code below creates a BigInt
  // with at least one.
  if (digits == 0) {
    *aOut = JS::BigInt::CreateZero(cx);
    return *aOut != nullptr;
  }
  // Tested before allocating, and in 64 bits so that the product cannot overflow. Leading zero
  // digits are allowed in the stream and trimmed at the end.
  if (uint64_t(digits) * 8 > in.data().Size() - in.tell()) return ReportBadData(cx, "truncated");
  if (digits > JS::BigInt::kMaxDigitLength) {
    (void)ReportErrorNumberASCII(cx, JSMSG_BIGINT_TOO_LARGE);
    return false;
  }
  JS::BigInt* result = JS::BigInt::CreateWithLength(cx, digits, negative);
  if (!result) return false;
  for (uint32_t i = 0; i < digits; ++i) {
    uint64_t d;
    if (!in.read(&d)) return false;
    result->setDigit(i, d);
  }
  *aOut = JS::BigInt::TrimLeadingZeroDigits(cx, result);
  return *aOut != nullptr;
}

bool StructuredCloneReader::readArrayBufferRecord(uint32_t aTag, uint32_t aData, Value* aValue) {
  JSContext* cx = context();
  // SCTAG_ARRAY_BUFFER_OBJECT_V2 carries the length in the data half of its pair. The other tags
  // leave that half 0 and have a 64-bit length word after it.
  uint64_t length = aData;
  uint64_t maxLength = 0;
  if (aTag != SCTAG_ARRAY_BUFFER_OBJECT_V2 && !in.read(&length)) return false;
  if (aTag == SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT && !in.read(&maxLength)) return false;
  if (length > kByteLengthLimit || maxLength > kByteLengthLimit) {
    (void)ReportErrorNumberASCII(cx, JSMSG_BAD_ARRAY_LENGTH);
    return false;
  }
  // The limit above keeps the cast and the rounding in range. With this check a buffer is
  // allocated just when the stream holds all its bytes.
  if (PaddedSize(size_t(length)) > in.data().Size() - in.tell()) {
    return ReportBadData(cx, "truncated");
  }
  // The realm's ArrayBuffer.prototype, made when the class was not used here yet.
  JSObject* proto = GetOrCreatePrototype(cx, CurrentGlobal(cx), kProtoKeyArrayBuffer);
  if (!proto) return false;
  ArrayBufferObject* buffer;
  if (aTag == SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT) {
    if (length > maxLength) return ReportBadData(cx, "invalid array buffer length");
    buffer = ArrayBufferObject::CreateResizable(cx, length, maxLength, proto);
  } else if (aTag == SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT) {
    buffer = ArrayBufferObject::CreateImmutable(cx, length, proto);
  } else {
    buffer = ArrayBufferObject::CreateZeroed(cx, length, proto);
  }
  if (!buffer) return false;
  *aValue = JS::ObjectValue(buffer);
  // The buffer gets its number after its bytes are read. No object can come in between, so the
  // order is the same as if it had been numbered first.
  if (!in.readBytes(buffer->dataPointer(), size_t(length))) return false;
  return allObjs.append(*aValue);
}

bool StructuredCloneReader::readLegacyTypedArrayBuffer(uint32_t aType, uint64_t aCount,
                                                       Value* aBuffer) {
  JSContext* cx = context();
  if (aType > 8) return ReportBadData(cx, "invalid TypedArray type");
  size_t width = ScalarByteSize(aType);
  // Both callers pass a count from the 32-bit half of a pair, so the product cannot overflow 64
  // bits. Five elements of width 4 make 20 bytes, which occupy 24 in the stream.
  uint64_t bytes = aCount * width;
  if (bytes >= (uint64_t(1) << 32)) return ReportBadData(cx, "invalid typed array size");
  if (PaddedSize(size_t(bytes)) > in.data().Size() - in.tell()) {
    return ReportBadData(cx, "truncated");
  }
  JSObject* proto = GetOrCreatePrototype(cx, CurrentGlobal(cx), kProtoKeyArrayBuffer);
  if (!proto) return false;
  // The buffer is not added to allObjs: in this layout the elements lie directly in the view's
  // record, so only the view has a number.
  ArrayBufferObject* buffer = ArrayBufferObject::CreateZeroed(cx, bytes, proto);
  if (!buffer) return false;
  *aBuffer = JS::ObjectValue(buffer);
  // Elements are little-endian in their own width, as is this machine.
  return in.readBytes(buffer->dataPointer(), size_t(bytes));
}

bool StructuredCloneReader::readTypedArrayRecord(uint32_t aType, uint64_t aCount, Value* aValue,
                                                 bool aLegacy) {
  JSContext* cx = context();
  if (aType > (aLegacy ? 8u : 11u)) return ReportBadData(cx, "unhandled typed array element type");
  // The view's number comes before that of its buffer, as in the writer, so its place is taken now
  // and filled at the end. A back reference to it in the meantime finds undefined and is refused.
  size_t placeholder = allObjs.length();
  if (!allObjs.append(JS::UndefinedValue())) return false;
  Rooted<Value> buffer(cx->runtime(), RootKind::Value);
  uint64_t offset = 0;
  if (aLegacy) {
    if (!readLegacyTypedArrayBuffer(aType, aCount, &buffer.get())) return false;
  } else {
    if (!readValue(&buffer.get(), false) || !in.read(&offset)) return false;
  }
  if ((aCount != kAllOnes && aCount > kByteLengthLimit) || offset > kByteLengthLimit) {
    return ReportBadData(cx, "invalid typed array length or offset");
  }
  if (!buffer.get().IsObject() || !IsViewableBuffer(buffer.get().ToObjectOrNull())) {
    return ReportBadData(cx, "typed array must be backed by an ArrayBuffer");
  }
  JSObject* bufferObject = buffer.get().ToObjectOrNull();
  Scalar::Type type = Scalar::Type(aType);
  size_t width = ScalarByteSize(type);
  uint64_t byteLength = ViewableBufferByteLength(bufferObject);
  std::optional<uint64_t> length;
  // With a buffer of 16 bytes, an offset of 8 and elements of width 4, a length of 2 fits and 3
  // does not, as 12 exceeds the remaining 8. The offset is compared first so that the subtraction
  // cannot go below zero. A view without a length needs a buffer that can change its size.
  if (aCount != kAllOnes) length = aCount;
  // The view must lie within its buffer at an aligned offset.
  if (offset % width != 0 || offset > byteLength ||
      (length && *length * width > byteLength - offset) ||
      (!length && !ViewableBufferIsResizable(bufferObject))) {
    return ReportBadData(cx, "invalid typed array length or offset");
  }
  TypedArrayObject* array =
      NewTypedArrayOverBuffer(cx, type, bufferObject, offset, length, nullptr);
  if (!array) return false;
  *aValue = JS::ObjectValue(array);
  allObjs[placeholder] = *aValue;
  return true;
}

bool StructuredCloneReader::readDataViewRecord(uint64_t aByteLength, Value* aValue) {
  JSContext* cx = context();
  // Holds the view's number while the buffer is read, for the same reason as in
  // readTypedArrayRecord.
  size_t placeholder = allObjs.length();
  if (!allObjs.append(JS::UndefinedValue())) return false;
  Rooted<Value> buffer(cx->runtime(), RootKind::Value);
  if (!readValue(&buffer.get(), false)) return false;
  if (!buffer.get().IsObject() || !IsViewableBuffer(buffer.get().ToObjectOrNull())) {
    return ReportBadData(cx, "DataView must be backed by an ArrayBuffer");
  }
  uint64_t offset;
  if (!in.read(&offset)) return false;
  // The limits are checked before the values are narrowed to size_t for the constructor; all ones
  // is exempt because it means the view has no length of its own.
  if (offset > kByteLengthLimit || (aByteLength != kAllOnes && aByteLength > kByteLengthLimit)) {
    return ReportBadData(cx, "invalid DataView length or offset");
  }
  // The constructor checks the range against the buffer and reports its own errors.
  JSObject* view =
      aByteLength == kAllOnes
          ? JS::NewDataView(cx, buffer.get().ToObjectOrNull(), size_t(offset))
          : JS::NewDataView(cx, buffer.get().ToObjectOrNull(), size_t(offset), size_t(aByteLength));
  if (!view) return false;
  *aValue = JS::ObjectValue(view);
  allObjs[placeholder] = *aValue;
  return true;
}

bool StructuredCloneReader::readSharedBufferRecord(uint32_t aTag, Value* aValue) {
  JSContext* cx = context();
  if (!sharedMemoryPolicyCheck("SharedArrayBuffer")) return false;
  uint64_t length, address;
  if (!in.read(&length)) return false;
  if (length > kByteLengthLimit) {
    (void)ReportErrorNumberASCII(cx, JSMSG_BAD_ARRAY_LENGTH);
    return false;
  }
  if (!in.read(&address)) return false;
  // The address is only followed when the data itself holds a reference on that raw buffer,
  // which every same-process writer takes: anything else would name memory that may be gone.
  SharedArrayRawBuffer* rawbuf = nullptr;
  const EngineVector<SharedArrayRawBuffer*, 0>& refs = in.data().sharedBufferRefs;
  for (size_t i = 0; i < refs.Length() && !rawbuf; ++i) {
    if (uint64_t(reinterpret_cast<uintptr_t>(refs[i])) == address) rawbuf = refs[i];
  }
  // For a buffer that is not wasm memory the length must also fit its capacity, since the new
  // object would otherwise reach past the memory.
  if (!rawbuf || (!rawbuf->isWasm() && length > rawbuf->capacity())) {
    return ReportBadData(cx, "shared array buffer not held by the data");
  }
  bool isGrowable = aTag == SCTAG_GROWABLE_SHARED_ARRAY_BUFFER_OBJECT;
  // The tag has to agree with the kind of raw buffer, except for wasm memory. The buffer was found
  // in the data's own list, so a mismatch is treated as an internal error.
  HLV_RELEASE_ASSERT(rawbuf->isWasm() || isGrowable == rawbuf->isGrowableJS());
  Realm* realm = CurrentRealm(cx);
  if (!realm || !realm->creationOptions.sharedMemoryAndAtomics) {
    (void)ReportErrorNumberASCII(cx, JSMSG_SC_SAB_DISABLED);
    return false;
  }
  if (!rawbuf->addReference()) {
    (void)ReportErrorNumberASCII(cx, JSMSG_SC_SAB_REFCNT_OFLO);
    return false;
  }
  // The new object takes over the reference just taken.
  SharedArrayBufferObject* sab = isGrowable
                                     ? SharedArrayBufferObject::NewGrowable(cx, rawbuf, length)
                                     : SharedArrayBufferObject::New(cx, rawbuf, length);
  // No object took the reference over, so it is given back here.
  if (!sab) {
    rawbuf->dropReference();
    return false;
  }
  *aValue = JS::ObjectValue(sab);
  if (callbacks && callbacks->sharedArrayBufferCloned &&
      !callbacks->sharedArrayBufferCloned(cx, true, closure)) {
    return false;
  }
  return allObjs.append(*aValue);
}

bool StructuredCloneReader::readSavedFrameRecord(uint32_t aKind, Value* aValue) {
  JSContext* cx = context();
  if (!sFrameOps) return reportError(CloneErrorId::UnsupportedType);
  SavedFrameCloneOps::Fields fields{};
  if (aKind == SCTAG_JSPRINCIPALS) {
    // Reading principals data needs the embedder's principals hook, which is not set.
    (void)ReportErrorNumberASCII(cx, JSMSG_SC_UNSUPPORTED_TYPE);
    return false;
  }
  if (aKind != SCTAG_NULL_JSPRINCIPALS &&
      aKind != SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_SYSTEM &&
      aKind != SCTAG_RECONSTRUCTED_SAVED_FRAME_PRINCIPALS_IS_NOT_SYSTEM) {
    return ReportBadData(cx, "bad SavedFrame principals");
  }
  fields.principalsKind = aKind;
  Rooted<Value> v(cx->runtime(), RootKind::Value);
  if (!readValue(&v.get(), true)) return false;
  Rooted<Value> source(cx->runtime(), RootKind::Value);
  // Two forms are accepted: a boolean for mutedErrors followed by the source, or the source string
  // at once, in which case errors count as muted. beginSavedFrame writes the first form.
  if (v.get().IsString()) {
    fields.mutedErrors = true;
    source.set(v.get());
  } else if (v.get().IsBoolean()) {
    fields.mutedErrors = v.get().ToBoolean();
    if (!readValue(&source.get(), true)) return false;
    if (!source.get().IsString()) return ReportBadData(cx, "bad source string");
  } else {
    return ReportBadData(cx, "invalid mutedErrors");
  }
  Rooted<Value> line(cx->runtime(), RootKind::Value);
  Rooted<Value> column(cx->runtime(), RootKind::Value);
  if (!readValue(&line.get(), false)) return false;
  if (!line.get().IsInt32()) return ReportBadData(cx, "integer required");
  if (!readValue(&column.get(), false)) return false;
  if (!column.get().IsInt32()) return ReportBadData(cx, "integer required");
  Rooted<Value> name(cx->runtime(), RootKind::Value);
  Rooted<Value> cause(cx->runtime(), RootKind::Value);
  if (!readValue(&name.get(), true)) return false;
  if (!name.get().IsString() && !name.get().IsNull()) {
    return ReportBadData(cx, "invalid saved frame cause");
  }
  if (!readValue(&cause.get(), true)) return false;
  if (!cause.get().IsString() && !cause.get().IsNull()) {
    return ReportBadData(cx, "invalid saved frame cause");
  }
  // The string pointers are copied out of their roots after the last read. Taken earlier, they
  // could be stale by now, since each read may allocate.
  fields.source = source.get().ToString();
  fields.line = uint32_t(line.get().ToInt32());
  fields.column = uint32_t(column.get().ToInt32());
  fields.functionDisplayName = name.get().IsString() ? name.get().ToString() : nullptr;
  fields.asyncCause = cause.get().IsString() ? cause.get().ToString() : nullptr;
  // The parent arrives later as the frame's child and is set by addSavedFrameParent.
  fields.parent = nullptr;
  JSObject* frame = sFrameOps->create(cx, fields);
  if (!frame) return false;
  *aValue = JS::ObjectValue(frame);
  return true;
}

bool StructuredCloneReader::readErrorRecord(uint32_t aType, Value* aValue) {
  JSContext* cx = context();
  // Accepts the types that beginError can write: 0, 2 to 5 and 7 to 9.
  if (aType > 9 || aType == 1 || aType == 6) return ReportBadData(cx, "invalid error type");
  Rooted<Value> message(cx->runtime(), RootKind::Value);
  Rooted<Value> hasCause(cx->runtime(), RootKind::Value);
  Rooted<Value> fileName(cx->runtime(), RootKind::Value);
  Rooted<Value> line(cx->runtime(), RootKind::Value);
  Rooted<Value> column(cx->runtime(), RootKind::Value);
  if (!readValue(&message.get(), false)) return false;
  if (!message.get().IsString() && !message.get().IsNull()) {
    return ReportBadData(cx, "invalid 'message' field for Error object");
  }
  if (!readValue(&hasCause.get(), false)) return false;
  if (!hasCause.get().IsBoolean()) return ReportBadData(cx, "hasCause must be a boolean");
  if (!readValue(&fileName.get(), false)) return false;
  if (!fileName.get().IsString()) {
    return ReportBadData(cx, "invalid 'fileName' field for Error object");
  }
  if (!readValue(&line.get(), false)) return false;
  if (!line.get().IsInt32()) return ReportBadData(cx, "integer required");
  if (!readValue(&column.get(), false)) return false;
  if (!column.get().IsInt32()) return ReportBadData(cx, "integer required");
  // The cause itself comes later as a child and may refer back to this error, so the object is
  // created with undefined in its place. addErrorChildren replaces it when the cause flag was
  // true.
  Value pendingCause = JS::UndefinedValue();
  NativeObject* error =
      AllocateErrorObject(cx, int16_t(aType), nullptr, fileName.get().ToString(), 0,
                          uint32_t(line.get().ToInt32()), uint32_t(column.get().ToInt32()), nullptr,
                          message.get().IsString() ? message.get().ToString() : nullptr,
                          hasCause.get().ToBoolean() ? &pendingCause : nullptr, nullptr);
  if (!error) return false;
  *aValue = JS::ObjectValue(error);
  return true;
}

bool StructuredCloneReader::addSavedFrameParent(JSObject* aFrame, const Value& aParent,
                                                size_t aState) {
  JSContext* cx = context();
  // A frame has one parent. A second child before the end marker is bad data and must not replace
  // the first.
  if (objStateDone[aState]) return ReportBadData(cx, "multiple SavedFrame parents");
  if (aParent.IsObject() && IsSavedFrame(aParent.ToObjectOrNull())) {
    sFrameOps->setParent(aFrame, aParent.ToObjectOrNull());
  } else if (!aParent.IsNull()) {
    return ReportBadData(cx, "invalid SavedFrame parent");
  }
  objStateDone[aState] = true;
  return true;
}

// readAll has already read the first child, the cause, and passes it in. The other two are read
// here, so all three are consumed in one pass and the error is marked done.
bool StructuredCloneReader::addErrorChildren(size_t aTop, const Value& aCause, size_t aState) {
  JSContext* cx = context();
  if (objStateDone[aState]) {
    return ReportBadData(cx, "unexpected child value seen for Error object");
  }
  Rooted<Value> cause(cx->runtime(), RootKind::Value, aCause);
  Rooted<Value> errors(cx->runtime(), RootKind::Value);
  Rooted<Value> stack(cx->runtime(), RootKind::Value);
  if (!readValue(&errors.get(), false) || !readValue(&stack.get(), false)) return false;
  // Fetched after the two reads, which may have moved the object. aTop still names it, because
  // reading can push onto objs but does not pop.
  Rooted<Value> errorRoot(cx->runtime(), RootKind::Value, objs[aTop]);
  NativeObject* error = errorRoot.get().ToObjectOrNull()->asNative();
  // When the error was created without a cause, the writer put null here; any other value
  // contradicts the flag in the record's head. A cause is stored in the slot and also defined as a
  // property that is not enumerable.
  if (ErrorObjectHasCause(error)) {
    error->setSlot(kErrorCauseSlot, cause.get());
    PropertyKey key;
    if (!NameKey(cx, "cause", &key)) return false;
    if (!DefineDataPropertyById(cx, error, key, cause.get(), 0)) return false;
    // Defining the property may allocate, so the pointer is taken from its root again before
    // further use.
    error = errorRoot.get().ToObjectOrNull()->asNative();
  } else if (!cause.get().IsNull()) {
    return ReportBadData(cx, "invalid 'cause' field for Error object");
  }
  // An AggregateError needs an array here and every other type needs null. The array may still be
  // empty, as its elements are read later by the loop in readAll.
  if (ErrorObjectType(error) == 2) {
    if (!errors.get().IsObject() || !IsArrayObject(errors.get().ToObjectOrNull())) {
      return ReportBadData(cx, "AggregateError 'errors' field must be an Array");
    }
    PropertyKey key;
    if (!NameKey(cx, "errors", &key)) return false;
    if (!DefineDataPropertyById(cx, error, key, errors.get(), 0)) return false;
    error = errorRoot.get().ToObjectOrNull()->asNative();
  } else if (!errors.get().IsNull()) {
    return ReportBadData(cx, "unexpected 'errors' field seen for non-AggregateError");
  }
  if (stack.get().IsObject() && IsSavedFrame(stack.get().ToObjectOrNull())) {
    error->setSlot(kErrorStackSlot, stack.get());
  } else if (!stack.get().IsNull()) {
    return ReportBadData(cx, "invalid 'stack' field for Error object");
  }
  objStateDone[aState] = true;
  return true;
}

// The key is rooted while the value is read, and the object is looked up by its place on the stack
// afterwards. The property is defined rather than assigned, so setters on the prototype chain do
// not run.
bool StructuredCloneReader::addObjectProperty(size_t aTop, const Value& aKey) {
  JSContext* cx = context();
  if (!aKey.IsInt32() && !aKey.IsString()) return ReportBadData(cx, "property key expected");
  Rooted<Value> key(cx->runtime(), RootKind::Value, aKey);
  Rooted<Value> value(cx->runtime(), RootKind::Value);
  if (!readValue(&value.get(), false)) return false;
  PropertyKey id;
  if (!ToPropertyKey(cx, key.get(), &id)) return false;
  return DefineDataPropertyById(cx, objs[aTop].ToObjectOrNull(), id, value.get(), AttrEnumerate);
}

bool StructuredCloneReader::readValue(Value* aValue, bool aAtomize) {
  JSContext* cx = context();
  if (!StackOk(cx)) return false;
  uint64_t word;
  if (!in.read(&word)) return false;
  uint32_t tag = WordTag(word);
  uint32_t data = WordData(word);
  // A word without a tag is a double. Whole numbers in int32 range are turned into int32 values,
  // so 3.0 comes back as the integer 3.
  if (tag <= SCTAG_FLOAT_MAX) {
    double d = BitsToDouble(word);
    int32_t i;
    if (DoubleIsInt32(d, &i)) {
      *aValue = JS::Int32Value(i);
    } else {
      *aValue = DoubleValue(d);
    }
    return true;
  }
  switch (tag) {
    case SCTAG_NULL:
      *aValue = JS::NullValue();
      return true;
    case SCTAG_UNDEFINED:
      *aValue = JS::UndefinedValue();
      return true;
    case SCTAG_BOOLEAN:
      *aValue = JS::BooleanValue(data != 0);
      return true;
    case SCTAG_INT32:
      *aValue = JS::Int32Value(int32_t(data));
      return true;
    case SCTAG_STRING: {
      JSString* str;
      if (!readStringRecord(data, aAtomize, &str)) return false;
      *aValue = JS::StringValue(str);
      return true;
    }
    case SCTAG_BOOLEAN_OBJECT:
    case SCTAG_STRING_OBJECT:
    case SCTAG_NUMBER_OBJECT:
    case SCTAG_BIGINT_OBJECT: {
      Rooted<Value> prim(cx->runtime(), RootKind::Value);
      if (tag == SCTAG_BOOLEAN_OBJECT) {
        prim.set(JS::BooleanValue(data != 0));
      } else if (tag == SCTAG_STRING_OBJECT) {
        JSString* str;
        if (!readStringRecord(data, false, &str)) return false;
        prim.set(JS::StringValue(str));
      } else if (tag == SCTAG_NUMBER_OBJECT) {
        double d;
        if (!in.readDouble(&d)) return false;
        prim.set(DoubleValue(d));
      } else {
        JS::BigInt* big;
        if (!readBigIntRecord(data, &big)) return false;
        prim.set(JS::BigIntValue(big));
      }
      JSObject* box = WrapPrimitiveInObject(cx, prim.get());
      if (!box) return false;
      *aValue = JS::ObjectValue(box);
      // Boxed primitives, dates and regular expressions hold no other numbered objects, so they
      // can be numbered once complete.
      return allObjs.append(*aValue);
    }
    case SCTAG_DATE_OBJECT: {
      double t;
      if (!in.readDouble(&t)) return false;
      // The time must already be what TimeClip would make of it. 1.5 clips to 1 and is refused, as
      // is a number beyond the date range, which clips to NaN; NaN itself is accepted. Comparing
      // bits also tells -0 from 0.
      double clipped = TimeClip(t);
      bool same = (isnan(t) && isnan(clipped)) || DoubleBits(t) == DoubleBits(clipped);
      if (!same) return ReportBadData(cx, "date");
      JSObject* date = CreateDateObjectWithProto(cx, t, nullptr);
      if (!date) return false;
      *aValue = JS::ObjectValue(date);
      return allObjs.append(*aValue);
    }
    case SCTAG_REGEXP_OBJECT: {
      if (data >= 256) return ReportBadData(cx, "regexp");
      uint32_t stag, sdata;
      if (!in.readPair(&stag, &sdata)) return false;
      if (stag != SCTAG_STRING) return ReportBadData(cx, "regexp");
      JSString* source;
      if (!readStringRecord(sdata, true, &source)) return false;
      // The source comes from outside: it is compiled as RegExp(source, flags) would.
      static const struct {
        uint8_t bit;
        char letter;
      } kFlagLetters[] = {{0x40, 'd'}, {0x02, 'g'}, {0x01, 'i'}, {0x04, 'm'},
                          {0x20, 's'}, {0x10, 'u'}, {0x80, 'v'}, {0x08, 'y'}};
      Rooted<Value> sourceRoot(cx->runtime(), RootKind::Value, JS::StringValue(source));
      // At most 8 letters are stored, one per flag bit, and the length is passed on instead of a
      // terminator. The flags 0x03 give "gi".
      char letters[9];
      size_t n = 0;
      for (const auto& f : kFlagLetters) {
        if (data & f.bit) letters[n++] = f.letter;
      }
      JSAtom* flags = Atomize(cx, letters, n);
      if (!flags) return false;
      JSObject* re = RegExpCreate(cx, sourceRoot.get().ToString(), flags);
      if (!re) return false;
      *aValue = JS::ObjectValue(re);
      return allObjs.append(*aValue);
    }
    case SCTAG_ARRAY_OBJECT:
    case SCTAG_OBJECT_OBJECT:
    case SCTAG_MAP_OBJECT:
    case SCTAG_SET_OBJECT: {
      JSObject* obj;
      std::optional<AutoTenureObjects> tenured;
      // While this scope object lives, until the end of the case, new objects go to the tenured
      // heap.
      if (gcHeap() == InitialHeap::Tenured) tenured.emplace();
      if (tag == SCTAG_ARRAY_OBJECT) {
        obj = JS::NewArrayObjectWithLength(cx, data);
      } else if (tag == SCTAG_OBJECT_OBJECT) {
        obj = NewPlainObjectInRealm(cx);
      } else if (tag == SCTAG_MAP_OBJECT) {
        obj = JS::CreateMapObject(cx);
      } else {
        obj = JS::CreateSetObject(cx);
      }
      if (!obj) return false;
      *aValue = JS::ObjectValue(obj);
      // The object gets its number while still empty, so its contents can refer to it, and goes on
      // objs, where readAll fills it. For an array, data is the length.
      return allObjs.append(*aValue) && objs.append(*aValue);
    }
    case SCTAG_SAVED_FRAME_OBJECT:
    case SCTAG_ERROR_OBJECT: {
      bool ok = tag == SCTAG_ERROR_OBJECT ? readErrorRecord(data, aValue)
                                          : readSavedFrameRecord(data, aValue);
      if (!ok) return false;
      // The head of either record holds no objects, so numbering here still comes before the
      // children. pushState also opens the entry that guards against a second set of children.
      return allObjs.append(*aValue) && pushState(aValue->ToObjectOrNull());
    }
    case SCTAG_ARRAY_BUFFER_OBJECT:
    case SCTAG_RESIZABLE_ARRAY_BUFFER_OBJECT:
    case SCTAG_IMMUTABLE_ARRAY_BUFFER_OBJECT:
    case SCTAG_ARRAY_BUFFER_OBJECT_V2:
      return readArrayBufferRecord(tag, data, aValue);
    case SCTAG_SHARED_ARRAY_BUFFER_OBJECT:
    case SCTAG_GROWABLE_SHARED_ARRAY_BUFFER_OBJECT:
      return readSharedBufferRecord(tag, aValue);
    case SCTAG_SHARED_WASM_MEMORY_OBJECT:
      if (data != 0) return ReportBadData(cx, "invalid shared wasm memory tag");
      if (!sharedMemoryPolicyCheck("WebAssembly.Memory")) return false;
      // Shared wasm memories are not part of the engine yet.
      return ReportBadData(cx, "unsupported type");
    case SCTAG_TYPED_ARRAY_OBJECT: {
      uint64_t count;
      if (!in.read(&count)) return false;
      return readTypedArrayRecord(data, count, aValue, false);
    }
    case SCTAG_TYPED_ARRAY_OBJECT_V2: {
      uint64_t type;
      // In this layout the pair carries the element count and the next word the type, the reverse
      // of SCTAG_TYPED_ARRAY_OBJECT.
      if (!in.read(&type)) return false;
      return readTypedArrayRecord(uint32_t(type), data, aValue, false);
    }
    case SCTAG_DATA_VIEW_OBJECT: {
      uint64_t byteLength;
      if (!in.read(&byteLength)) return false;
      return readDataViewRecord(byteLength, aValue);
    }
    case SCTAG_DATA_VIEW_OBJECT_V2:
      return readDataViewRecord(data, aValue);
    case SCTAG_BIGINT: {
      JS::BigInt* big;
      if (!readBigIntRecord(data, &big)) return false;
      *aValue = JS::BigIntValue(big);
      return true;
    }
    case SCTAG_BACK_REFERENCE_OBJECT:
      // The number must belong to an object that is already complete enough to refer to.
      // Placeholders hold undefined and are refused, both for views still being read and for
      // entries of a consumed transfer map.
      if (data >= allObjs.length() || !allObjs[data].IsObject()) {
        return ReportBadData(cx, "invalid back reference in input");
      }
      *aValue = allObjs[data];
      return true;
    case SCTAG_END_OF_KEYS:
      // readAll removes the end markers it expects, so one that arrives here stands where a value
      // is required.
      return ReportBadData(cx, "truncated input");
    case SCTAG_TRANSFER_MAP_HEADER:
    case SCTAG_TRANSFER_MAP_PENDING_ENTRY:
      return ReportBadData(cx, "invalid input");
    default:
      break;
  }
  // These tags carry the element type as their distance from the first one, and the elements
  // follow in the record itself.
  if (tag >= SCTAG_TYPED_ARRAY_V1_MIN && tag <= SCTAG_TYPED_ARRAY_V1_MAX) {
    return readTypedArrayRecord(tag - SCTAG_TYPED_ARRAY_V1_MIN, data, aValue, true);
  }
  if (!callbacks || !callbacks->read) return ReportBadData(cx, "unsupported type");
  // The callback may read further numbered objects, so this object's number is reserved first,
  // matching the writer, which numbers it before calling the embedder's write.
  size_t placeholder = allObjs.length();
  if (!allObjs.append(JS::UndefinedValue())) return false;
  JSObject* obj = callbacks->read(cx, this, policy, tag, data, closure);
  if (!obj) return false;
  *aValue = JS::ObjectValue(obj);
  allObjs[placeholder] = *aValue;
  return true;
}

bool StructuredCloneReader::readAll(Value* aValue) {
  JSContext* cx = context();
  if (!readScopeHeader() || !readTransferEntries()) return false;
  Rooted<Value> root(cx->runtime(), RootKind::Value);
  if (!readValue(&root.get(), false)) return false;
  while (objs.length() > 0) {
    // Reading may allocate and move objects, and may push more of them: the object is looked
    // up by its place on the stack again after every read.
    size_t top = objs.length() - 1;
    JSObject* obj = objs[top].ToObjectOrNull();
    uint32_t tag, data;
    if (!in.peekPair(&tag, &data)) return false;
    if (tag == SCTAG_END_OF_KEYS) {
      uint64_t w;
      (void)in.read(&w);
      objs.popBack();
      // Errors and frames leave the state stack together with objs. Other objects were not put
      // there, so the tops differ and it is left alone.
      if (objState.length() > 0 && objState[objState.length() - 1].ToObjectOrNull() == obj) {
        objState.popBack();
        objStateDone.PopBack();
      }
      continue;
    }
    size_t state = objState.length();
    bool hasState = state > 0 && objState[state - 1].ToObjectOrNull() == obj;
    bool isMap = IsMapObject(obj);
    bool isSet = IsSetObject(obj);
    bool isError = IsErrorObject(obj);
    bool isFrame = IsSavedFrame(obj);
    bool plain = !isMap && !isSet && !isError && !isFrame;
    Rooted<Value> key(cx->runtime(), RootKind::Value);
    // For a plain object this value is a property key and is read as an atom. For a Map it is the
    // key, for a Set the member, for an error the cause and for a frame the parent.
    if (!readValue(&key.get(), plain)) return false;
    obj = objs[top].ToObjectOrNull();
    // A null in place of a key also closes a plain object or array. It cannot be a property,
    // because keys are int32 or string values.
    if (plain && key.get().IsNull()) {
      objs.popBack();
      continue;
    }
    if (isSet) {
      if (!JS::SetObjectAdd(cx, obj, key.get())) return false;
    } else if (isMap) {
      Rooted<Value> value(cx->runtime(), RootKind::Value);
      if (!readValue(&value.get(), false) ||
          !JS::MapObjectSet(cx, objs[top].ToObjectOrNull(), key.get(), value.get())) {
        return false;
      }
    } else if (isFrame || isError) {
      // An Error or frame whose record is not the innermost open one cannot take children.
      if (!hasState) return ReportBadData(cx, "invalid input");
      bool ok = isFrame ? addSavedFrameParent(obj, key.get(), state - 1)
                        : addErrorChildren(top, key.get(), state - 1);
      if (!ok) return false;
    } else if (!addObjectProperty(top, key.get())) {
      return false;
    }
  }
  allObjs.clear();
  // With stored buffers, the value must end exactly where the first of them starts and the last
  // one must end with the data. Without them, the cursor has to be at the end.
  if (tailStart) {
    if (in.tell() != *tailStart || !tailEnd || *tailEnd != in.data().Size()) {
      return ReportBadData(cx, "extra data after end");
    }
  } else if (!in.atEnd()) {
    return ReportBadData(cx, "extra data after end");
  }
  *aValue = root.get();
  return true;
}

// ---- Embedder record functions ----

bool StructuredCloneWriteUint32Pair(JSStructuredCloneWriter* aWriter, uint32_t aTag,
                                    uint32_t aData) {
  return aWriter->out.writePair(aTag, aData);
}

bool StructuredCloneWriteBytes(JSStructuredCloneWriter* aWriter, const void* aBytes,
                               size_t aLength) {
  // Pads the bytes to a whole word. They must be read back with one call of the same length,
  // because splitting the read would make it skip padding in the wrong places.
  return aWriter->out.writeBytes(aBytes, aLength);
}

bool StructuredCloneReadUint32Pair(JSStructuredCloneReader* aReader, uint32_t* aTag,
                                   uint32_t* aData) {
  return aReader->in.readPair(aTag, aData);
}

bool StructuredCloneReadBytes(JSStructuredCloneReader* aReader, void* aBytes, size_t aLength) {
  return aReader->in.readBytes(aBytes, aLength);
}

bool AppendStringElement(JSContext* aCx, JSObject* aObject, uint32_t* aIndex, JSString* aString) {
  Rooted<Value> value(aCx->runtime(), RootKind::Value, JS::StringValue(aString));
  // The index moves on even if defining the element fails, so it is meaningful just after a
  // successful call.
  uint32_t index = (*aIndex)++;
  return JS::DefineElementByIndex(aCx, aObject, index, value.get(), 0);
}

// Keeps the pointer and not a copy, so the table must stay alive as long as values are cloned.
void SetSavedFrameCloneOps(const SavedFrameCloneOps* aOps) { sFrameOps = aOps; }

}  // namespace js

namespace JS {

bool WriteStructuredClone(JSContext* aCx, const Value& aValue, JSStructuredCloneData* aData,
                          StructuredCloneScope aScope, const CloneDataPolicy& aPolicy,
                          const StructuredCloneCallbacks* aCallbacks, void* aClosure,
                          const Value& aTransferable) {
  js::StructuredCloneWriter writer(aCx, aScope, aPolicy, aCallbacks, aClosure, aTransferable);
  // On failure aData is left as it was, and everything the writer gathered, including contents
  // already taken from buffers, is released with the writer. On success the move first discards
  // what aData held before.
  if (!writer.run(aValue)) return false;
  *aData = std::move(writer.out.data());
  return true;
}

namespace {

bool ReadBody(JSContext* aCx, const JSStructuredCloneData& aData, StructuredCloneScope aScope,
              Value* aValue, const CloneDataPolicy& aPolicy,
              const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  // Every record is padded to whole words, so any other size means that the data was cut or
  // damaged. The check comes before the cursor is made, since peek relies on whole words.
  if (aData.Size() % 8 != 0) return js::ReportBadData(aCx, "misaligned");
  js::CloneInput in(aCx, aData);
  js::StructuredCloneReader reader(in, aScope, aPolicy, aCallbacks, aClosure);
  return reader.readAll(aValue);
}

}  // namespace

bool ReadStructuredClone(JSContext* aCx, const JSStructuredCloneData& aData, uint32_t aVersion,
                         StructuredCloneScope aScope, Value* aValue, const CloneDataPolicy& aPolicy,
                         const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  if (aVersion > js::kStructuredCloneVersion) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_SC_BAD_CLONE_VERSION);
    return false;
  }
  return ReadBody(aCx, aData, aScope, aValue, aPolicy, aCallbacks, aClosure);
}

bool StructuredCloneHasTransferables(JSStructuredCloneData& aData, bool* aHasTransferable) {
  *aHasTransferable = false;
  js::EngineVector<uint8_t, 0> bytes;
  // Only the first two words matter; they lie in the first segment.
  if (aData.segmentCount() == 0) return true;
  const JSStructuredCloneData::Segment& first = aData.segment(0);
  // Reads a word of the first segment and reports nothing. Data too short to hold one simply has
  // no transferables, so the function still returns true.
  auto wordAt = [&](size_t aAt, uint64_t* aWord) {
    if (first.size < aAt + 8) return false;
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | first.data[aAt + i];
    *aWord = w;
    return true;
  };
  uint64_t w;
  if (!wordAt(0, &w)) return true;
  // Looks at the second word when the first is a scope header, because the transfer map header, if
  // there is one, comes next.
  if (js::WordTag(w) == js::SCTAG_HEADER && !wordAt(8, &w)) return true;
  *aHasTransferable = js::WordTag(w) == js::SCTAG_TRANSFER_MAP_HEADER;
  return true;
}

bool StructuredCloneWriteString(JSStructuredCloneWriter* aWriter, JSString* aString) {
  return aWriter->writeStringRecord(js::SCTAG_STRING, aString);
}

bool StructuredCloneWriteDouble(JSStructuredCloneWriter* aWriter, double aValue) {
  return aWriter->out.writeDouble(aValue);
}

bool StructuredCloneWriteTypedArray(JSStructuredCloneWriter* aWriter, const Value& aValue) {
  JSContext* cx = aWriter->context();
  JSObject* obj = aValue.IsObject() ? aValue.ToObjectOrNull() : nullptr;
  // Accepts a typed array or a wrapper around one; for anything else access is denied. writeValue
  // then writes the original value, so its numbering matches that of the same object elsewhere in
  // the graph.
  if (!obj || !(js::IsTypedArray(obj) || js::IsTypedArray(js::Unwrapped(obj)))) {
    js::ReportAccessDenied(cx);
    return false;
  }
  return aWriter->writeValue(aValue);
}

bool StructuredCloneReadDouble(JSStructuredCloneReader* aReader, double* aValue) {
  return aReader->in.readDouble(aValue);
}

bool StructuredCloneReadString(JSStructuredCloneReader* aReader, JSString** aString) {
  uint32_t tag, data;
  if (!aReader->in.readPair(&tag, &data)) return false;
  // The pair has already been consumed at this point, so after a mismatch the caller cannot try to
  // read the same record as another type.
  if (tag != js::SCTAG_STRING) return js::ReportBadData(aReader->context(), "expected string");
  return aReader->readStringRecord(data, false, aString);
}

bool StructuredCloneReadTypedArray(JSStructuredCloneReader* aReader, Value* aValue) {
  uint32_t tag, data;
  if (!aReader->in.readPair(&tag, &data)) return false;
  // Accepts the same three record forms as readValue: elements inside the record, the type in the
  // pair, or the count in the pair.
  if (tag >= js::SCTAG_TYPED_ARRAY_V1_MIN && tag <= js::SCTAG_TYPED_ARRAY_V1_MAX) {
    return aReader->readTypedArrayRecord(tag - js::SCTAG_TYPED_ARRAY_V1_MIN, data, aValue, true);
  }
  if (tag == js::SCTAG_TYPED_ARRAY_OBJECT) {
    uint64_t count;
    return aReader->in.read(&count) && aReader->readTypedArrayRecord(data, count, aValue, false);
  }
  if (tag == js::SCTAG_TYPED_ARRAY_OBJECT_V2) {
    uint64_t type;
    return aReader->in.read(&type) &&
           aReader->readTypedArrayRecord(uint32_t(type), data, aValue, false);
  }
  return js::ReportBadData(aReader->context(), "expected type array");
}

// ---- The holder ----

StructuredCloneBuffer::StructuredCloneBuffer(StructuredCloneScope aScope,
                                             const StructuredCloneCallbacks* aCallbacks,
                                             void* aClosure)
    : mData(aScope) {
  // A new holder has nothing to free. The claim on transferables arrives with the data in Write or
  // Adopt.
  mData.setCallbacks(aCallbacks, aClosure, TransferablePolicy::NoTransferables);
}

bool StructuredCloneBuffer::Write(JSContext* aCx, const Value& aValue, const Value& aTransferable,
                                  const CloneDataPolicy& aPolicy,
                                  const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  // Clear resets the version to 0, so the current one has to be set after it. The scope and the
  // callbacks survive and are used below.
  Clear();
  mVersion = js::kStructuredCloneVersion;
  // Callbacks and closure are replaced as a pair, so a closure passed without callbacks is ignored
  // in favour of the stored one.
  if (!aCallbacks) {
    aCallbacks = mData.callbacks();
    aClosure = mData.closure();
  }
  return WriteStructuredClone(aCx, aValue, &mData, mData.scope(), aPolicy, aCallbacks, aClosure,
                              aTransferable);
}

bool StructuredCloneBuffer::WriteWithoutTransfer(JSContext* aCx, const Value& aValue,
                                                 const StructuredCloneCallbacks* aCallbacks,
                                                 void* aClosure) {
  return Write(aCx, aValue, UndefinedValue(), CloneDataPolicy(), aCallbacks, aClosure);
}

bool StructuredCloneBuffer::Read(JSContext* aCx, Value* aValue, const CloneDataPolicy& aPolicy,
                                 const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  if (mVersion > js::kStructuredCloneVersion) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_SC_BAD_CLONE_VERSION);
    return false;
  }
  if (!aCallbacks) {
    aCallbacks = mData.callbacks();
    aClosure = mData.closure();
  }
  StructuredCloneScope scope = mData.scope();
  // run() marks such a stream as meant for a different process, so it is read with that scope.
  if (scope == StructuredCloneScope::UnspecifiedDestination) {
    scope = StructuredCloneScope::DifferentProcess;
  }
  return ReadBody(aCx, mData, scope, aValue, aPolicy, aCallbacks, aClosure);
}

// Does the work of discardData in the same order, but also gives up the claim on transferables and
// resets the version. The scope and callbacks are kept, so the holder can be written to again.
void StructuredCloneBuffer::Clear() {
  mData.discardTransferables();
  mData.mOwnTransferables = TransferablePolicy::NoTransferables;
  mData.dropReferences();
  mData.freeSegments();
  mVersion = 0;
}

void StructuredCloneBuffer::Adopt(JSStructuredCloneData&& aData, uint32_t aVersion,
                                  const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  Clear();
  // The move brings over the scope of the data as well. The callbacks given here then replace the
  // ones that came with it, and the holder becomes responsible for freeing unclaimed contents.
  mData = std::move(aData);
  mVersion = aVersion;
  mData.setCallbacks(aCallbacks, aClosure, TransferablePolicy::OwnsTransferables);
}

void StructuredCloneBuffer::Steal(JSStructuredCloneData* aData) {
  *aData = std::move(mData);
  mVersion = 0;
  // The contents now belong to the caller, together with the callbacks needed to free them, so the
  // holder drops its own.
  mData.setCallbacks(nullptr, nullptr, TransferablePolicy::NoTransferables);
  Clear();
}

bool StructuredCloneValue(JSContext* aCx, const Value& aValue, Value* aResult,
                          const StructuredCloneCallbacks* aCallbacks, void* aClosure) {
  // Strings are immutable, so no copy through a stream is needed; wrapping for the current
  // compartment is enough.
  if (aValue.IsString()) {
    *aResult = aValue;
    return js::WrapIntoCurrent(aCx, aResult);
  }
  StructuredCloneBuffer holder(StructuredCloneScope::SameProcess, aCallbacks, aClosure);
  bool ok;
  if (aValue.IsObject()) {
    JSObject* unwrapped = js::Unwrapped(aValue.ToObjectOrNull());
    if (!unwrapped) {
      js::ReportAccessDenied(aCx);
      return false;
    }
    // The object is written from inside its own realm. The realm is left at the end of this block,
    // so Read below builds the copy in the caller's realm.
    js::AutoRealm ar(aCx, js::RealmOf(unwrapped));
    ok = holder.WriteWithoutTransfer(aCx, ObjectValue(unwrapped), aCallbacks, aClosure);
  } else {
    ok = holder.WriteWithoutTransfer(aCx, aValue, aCallbacks, aClosure);
  }
  return ok && holder.Read(aCx, aResult, CloneDataPolicy(), aCallbacks, aClosure);
}

}  // namespace JS
