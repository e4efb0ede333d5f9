/*
 * Creates ArrayBuffer objects, moves their bytes between storage kinds and frees those bytes
 * again. The Create functions check lengths and then call the matching Allocate functions, which
 * keep small contents in the object's fixed slots and put larger ones in a malloced block. An init
 * method then fills the reserved slots, and the kind bits in the flags word decide later how the
 * bytes are released, copied or handed over. Stealing and transfer take the block out of the
 * source first and then call Detach, so that Detach finds nothing to free. Charges to the zone's
 * malloc counter have to follow the block through each of these steps.
 */
#include "js/src/vm/ArrayBufferObject.h"

#include <string.h>

#include <mutex>

#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/WasmBufferMemory.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

constexpr uint32_t kPageBytes = 4096;

// A finalizer is the only hook the three classes need: contents outside the object must be
// released when it dies, while the data slot holds raw bits that a trace hook would have nothing
// to do with.
const JSClassOps kArrayBufferClassOps = {
    .resolve = nullptr,
    .mayResolve = nullptr,
    .call = nullptr,
    .trace = nullptr,
    .weakmapKeyDelegate = nullptr,
    .finalize = &ArrayBufferObject::Finalize,
};

// Adds one byte less than a page and clears the low 12 bits, so 1 gives 4096, 4096 stays 4096,
// 4097 gives 8192 and 0 stays 0. The mask is widened to 64 bits first, since a 32-bit mask would
// also clear the upper half of the length.
uint64_t RoundUpToPage(uint64_t aBytes) {
  return (aBytes + kPageBytes - 1) & ~uint64_t(kPageBytes - 1);
}

// Reports out of memory itself, so callers just return null. With aZeroed false the block holds
// garbage that the caller must overwrite.
uint8_t* AllocateContents(JSContext* aCx, uint64_t aBytes, bool aZeroed) {
  size_t size = size_t(aBytes);
  // A request for zero bytes becomes one byte, so that a null result can only mean failure.
  void* block = aZeroed ? js_arena_calloc(ArrayBufferContentsArena, size ? size : 1, 1)
                        : js_arena_malloc(ArrayBufferContentsArena, size ? size : 1);
  if (!block) aCx->ReportOutOfMemory();
  return static_cast<uint8_t*>(block);
}

bool IsTenured(const gc::Cell* aCell) { return !gc::IsInsideNursery(aCell); }

}  // namespace

const JSClass FixedLengthArrayBufferObjectClass = {"ArrayBuffer", ClassReservedSlots(4),
                                                   &kArrayBufferClassOps};
const JSClass ResizableArrayBufferObjectClass = {"ArrayBuffer", ClassReservedSlots(5),
                                                 &kArrayBufferClassOps};
const JSClass ImmutableArrayBufferObjectClass = {"ArrayBuffer", ClassReservedSlots(4),
                                                 &kArrayBufferClassOps};

bool IsArrayBufferClass(const JSClass* aClass) {
  return aClass == &FixedLengthArrayBufferObjectClass ||
         aClass == &ResizableArrayBufferObjectClass || aClass == &ImmutableArrayBufferObjectClass;
}

// Nursery cells are not charged. RemoveCellMemory makes the same test, and the amount passed there
// must equal the amount charged here or the zone's counter drifts. Relaxed ordering is enough
// because the counter publishes no other data.
void AddCellMemory(gc::Cell* aCell, size_t aBytes) {
  if (!aBytes || !IsTenured(aCell)) return;
  aCell->zoneHeap()->mallocHeapSize.fetch_add(aBytes, std::memory_order_relaxed);
}

void RemoveCellMemory(gc::Cell* aCell, size_t aBytes, bool aFinalizing) {
  if (!aBytes || !IsTenured(aCell)) return;
  gc::ZoneHeap* zone = aCell->zoneHeap();
  zone->mallocHeapSize.fetch_sub(aBytes, std::memory_order_relaxed);
  // Bytes freed by finalization are also tallied separately; an explicit detach or transfer only
  // lowers the malloc counter.
  if (aFinalizing) zone->releasedBytes.fetch_add(aBytes, std::memory_order_relaxed);
}

// ---- Slots and creation ----

uint64_t ArrayBufferObject::associatedBytes() const {
  // Only malloced and mapped contents have an answer here, and other kinds crash. Callers must
  // therefore ask before they switch the buffer to NO_DATA. A resizable buffer of length 100 and
  // maximum 200 answers 200, the size of its block.
  switch (kind()) {
    case MALLOCED:
    case MALLOCED_FOREIGN:
      return isResizable() ? maxByteLength() : byteLength();
    case MAPPED:
      return RoundUpToPage(byteLength());
    default:
      HLV_CRASH("Unexpected buffer kind");
  }
}

void ArrayBufferObject::setDataPointer(BufferContents aContents) {
  setSlot(DATA_SLOT, PrivateSlotValue(aContents.data));
  // Replaces just the three kind bits and keeps the rest, such as RESIZABLE or DETACHED. The flags
  // slot must already hold a valid number, which is why the init methods set the flags first.
  setFlags((flags() & ~KIND_MASK) | aContents.kind);
  // The free function's slot has the same index as the maximum length of a resizable buffer, so
  // external contents belong only in a fixed-length buffer created with six fixed slots.
  if (aContents.kind == EXTERNAL) {
    setSlot(FREE_FUNC_SLOT, PrivateSlotValue(reinterpret_cast<void*>(aContents.freeFunc)));
    setSlot(FREE_USER_DATA_SLOT, PrivateSlotValue(aContents.freeUserData));
  }
}

// Each slot gives 8 bytes and the reserved ones come off first: a fixed-length buffer with 12
// slots has 12 - 4 = 8 free, or 64 bytes. A resizable buffer reserves one slot more, so the same
// 12 slots hold 56. For it, aBytes is the maximum length, because inline storage cannot grow
// later.
uint32_t ArrayBufferObject::InlineFixedSlots(bool aResizable, uint64_t aBytes) {
  if (!aResizable) {
    // An empty buffer still counts as inline: four slots, no data area, and a nonzero result that
    // keeps callers off the malloc path.
    if (aBytes == 0) return 4;
    if (aBytes <= 16) return 6;
    if (aBytes <= 32) return 8;
    if (aBytes <= 64) return 12;
    if (aBytes <= MaxInlineBytes) return 16;
    return 0;
  }
  if (aBytes <= 8) return 6;
  if (aBytes <= 24) return 8;
  if (aBytes <= 56) return 12;
  if (aBytes <= MaxResizableInlineBytes) return 16;
  return 0;
}

static ArrayBufferObject* NewEmpty(JSContext* aCx, const JSClass* aClass, JSObject* aProto,
                                   uint32_t aFixedSlots) {
  // The realm's ArrayBuffer.prototype takes the place of a null prototype once realms set up
  // their standard classes; until then such buffers have no prototype.
  NativeObject* object =
      NativeObject::Create(aCx, aClass, aProto, NativeObject::AllocKindForSlots(aFixedSlots));
  return static_cast<ArrayBufferObject*>(object);
}

ArrayBufferObject* ArrayBufferObject::NewEmptyFixedLength(JSContext* aCx, JSObject* aProto,
                                                          uint32_t aFixedSlots) {
  return NewEmpty(aCx, &FixedLengthArrayBufferObjectClass, aProto, aFixedSlots);
}

ArrayBufferObject* ArrayBufferObject::NewEmptyResizable(JSContext* aCx, JSObject* aProto,
                                                        uint32_t aFixedSlots) {
  return NewEmpty(aCx, &ResizableArrayBufferObjectClass, aProto, aFixedSlots);
}

// The order matters: setDataPointer merges the kind into the existing flags, so these must be
// written before it runs. The contents are not charged to the zone here; the caller does that.
void ArrayBufferObject::initFixedLength(uint64_t aByteLength, BufferContents aContents) {
  setByteLength(aByteLength);
  setFlags(0);
  setFirstView(nullptr);
  setDataPointer(aContents);
}

void ArrayBufferObject::initResizable(uint64_t aByteLength, uint64_t aMaxByteLength,
                                      BufferContents aContents) {
  setByteLength(aByteLength);
  setSlot(MAX_BYTE_LENGTH_SLOT, PrivateUintValue(aMaxByteLength));
  setFlags(RESIZABLE);
  setFirstView(nullptr);
  setDataPointer(aContents);
}

void ArrayBufferObject::initImmutable(uint64_t aByteLength, BufferContents aContents) {
  setByteLength(aByteLength);
  setFlags(IMMUTABLE);
  setFirstView(nullptr);
  setDataPointer(aContents);
}

namespace {

enum class Which { Fixed, Resizable, Immutable };

// Shared path of the three Allocate functions. It does no length checks, so callers must already
// have kept the lengths within ByteLengthLimit and the maximum at or above the length.
// aMaxByteLength counts only for a resizable buffer.
ArrayBufferObject* CreateWithZeroedContents(JSContext* aCx, Which aWhich, uint64_t aByteLength,
                                            uint64_t aMaxByteLength, JSObject* aProto) {
  bool resizable = aWhich == Which::Resizable;
  // A resizable buffer gets room for its maximum at once, so Resize never has to move the bytes.
  uint64_t size = resizable ? aMaxByteLength : aByteLength;
  uint32_t slots = ArrayBufferObject::InlineFixedSlots(resizable, size);
  uint8_t* block = nullptr;
  if (!slots) {
    // The block is allocated before the object, so a failure here leaves no half-initialized
    // buffer behind.
    block = AllocateContents(aCx, size, true);
    if (!block) return nullptr;
    // With the bytes elsewhere only the reserved slots need room: four, or five for a resizable
    // buffer, for which six is the smallest size in use here.
    slots = resizable ? 6 : 4;
  }
  const JSClass* clasp = aWhich == Which::Fixed       ? &FixedLengthArrayBufferObjectClass
                         : aWhich == Which::Resizable ? &ResizableArrayBufferObjectClass
                                                      : &ImmutableArrayBufferObjectClass;
  ArrayBufferObject* buffer = NewEmpty(aCx, clasp, aProto, slots);
  if (!buffer) {
    js_free(block);
    return nullptr;
  }
  ArrayBufferObject::BufferContents contents;
  if (block) {
    contents = {block, ArrayBufferObject::MALLOCED};
  } else {
    contents = {buffer->inlineDataPointer(), ArrayBufferObject::INLINE};
    // Clears up to the maximum length, not just the current one, because bytes exposed by a later
    // growth must read as zero.
    memset(contents.data, 0, size_t(size));
  }
  switch (aWhich) {
    case Which::Fixed:
      buffer->initFixedLength(aByteLength, contents);
      break;
    case Which::Resizable:
      buffer->initResizable(aByteLength, aMaxByteLength, contents);
      break;
    case Which::Immutable:
      buffer->initImmutable(aByteLength, contents);
      break;
  }
  // Charges the allocated size, which for a resizable buffer is the maximum length;
  // associatedBytes gives the same figure when the block is released.
  if (block) AddCellMemory(buffer, size_t(size));
  return buffer;
}

}  // namespace

ArrayBufferObject* ArrayBufferObject::AllocateZeroed(JSContext* aCx, uint64_t aByteLength,
                                                     JSObject* aProto) {
  return CreateWithZeroedContents(aCx, Which::Fixed, aByteLength, 0, aProto);
}

ArrayBufferObject* ArrayBufferObject::CreateZeroed(JSContext* aCx, uint64_t aByteLength,
                                                   JSObject* aProto) {
  if (aByteLength > ByteLengthLimit) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);  // reported; null follows
    return nullptr;
  }
  return AllocateZeroed(aCx, aByteLength, aProto);
}

ArrayBufferObject* ArrayBufferObject::AllocateResizable(JSContext* aCx, uint64_t aByteLength,
                                                        uint64_t aMaxByteLength, JSObject* aProto) {
  return CreateWithZeroedContents(aCx, Which::Resizable, aByteLength, aMaxByteLength, aProto);
}

ArrayBufferObject* ArrayBufferObject::CreateResizable(JSContext* aCx, uint64_t aByteLength,
                                                      uint64_t aMaxByteLength, JSObject* aProto) {
  // The limit is tested before the two lengths are compared, so a pair that breaks both rules
  // reports the bad array length.
  if (aByteLength > ByteLengthLimit || aMaxByteLength > ByteLengthLimit) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);  // reported; null follows
    return nullptr;
  }
  if (aMaxByteLength < aByteLength) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_LARGER_THAN_MAXIMUM);  // reported
    return nullptr;
  }
  return AllocateResizable(aCx, aByteLength, aMaxByteLength, aProto);
}

ArrayBufferObject* ArrayBufferObject::AllocateImmutable(JSContext* aCx, uint64_t aByteLength,
                                                        JSObject* aProto) {
  return CreateWithZeroedContents(aCx, Which::Immutable, aByteLength, 0, aProto);
}

ArrayBufferObject* ArrayBufferObject::CreateImmutable(JSContext* aCx, uint64_t aByteLength,
                                                      JSObject* aProto) {
  if (aByteLength > ByteLengthLimit) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);  // reported; null follows
    return nullptr;
  }
  return AllocateImmutable(aCx, aByteLength, aProto);
}

ArrayBufferObject* ArrayBufferObject::CreateOverContents(JSContext* aCx, uint64_t aByteLength,
                                                         BufferContents aContents) {
  if (aByteLength > ByteLengthLimit) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);  // reported; null follows
    return nullptr;
  }
  // External contents need slots 4 and 5 for the free function and its argument, which the class
  // does not count among its reserved slots.
  ArrayBufferObject* buffer = NewEmptyFixedLength(aCx, nullptr, aContents.kind == EXTERNAL ? 6 : 4);
  if (!buffer) return nullptr;
  buffer->initFixedLength(aByteLength, aContents);
  size_t charge = 0;
  // Mapped memory is charged in whole pages, so a 5000-byte mapping counts as 8192. User-owned and
  // external contents are not charged, and ReleaseContents takes nothing off for them.
  if (aContents.kind == MAPPED) {
    charge = size_t(RoundUpToPage(aByteLength));
  } else if (aContents.kind == MALLOCED || aContents.kind == MALLOCED_FOREIGN) {
    charge = size_t(aByteLength);
  }
  AddCellMemory(buffer, charge);
  return buffer;
}

// ---- Contents ----

void ArrayBufferObject::ReleaseContents(ArrayBufferObject* aBuffer, bool aFinalizing) {
  // Works out the size from the length slots and the kind, so it must run before either is reset.
  // It leaves the data slot as it was: a caller whose buffer lives on has to set NO_DATA
  // afterwards, or the finalizer would release the same contents again.
  uint8_t* data = aBuffer->dataPointer();
  switch (aBuffer->kind()) {
    // These bytes are part of the object, absent, or owned by someone else, so there is nothing to
    // free.
    case INLINE:
    case NO_DATA:
    case USER_OWNED:
      break;
    case MALLOCED:
    case MALLOCED_FOREIGN:
      if (data) {
        RemoveCellMemory(aBuffer, size_t(aBuffer->associatedBytes()), aFinalizing);
        js_free(data);
      }
      break;
    case WASM:
      WasmRawBuffer::Release(data);
      RemoveCellMemory(aBuffer, size_t(aBuffer->byteLength()), aFinalizing);
      break;
    case MAPPED:
      UnmapBufferMemory(data, size_t(aBuffer->byteLength()));
      RemoveCellMemory(aBuffer, size_t(RoundUpToPage(aBuffer->byteLength())), aFinalizing);
      break;
    case EXTERNAL: {
      auto freeFunc =
          reinterpret_cast<BufferFreeFunc>(SlotPrivatePointer(aBuffer->getSlot(FREE_FUNC_SLOT)));
      if (freeFunc) freeFunc(data, SlotPrivatePointer(aBuffer->getSlot(FREE_USER_DATA_SLOT)));
      break;
    }
  }
}

void ArrayBufferObject::Finalize(NativeObject* aObject) {
  ReleaseContents(static_cast<ArrayBufferObject*>(aObject), true);
}

// Views are told first, so that none still points at the bytes when they are freed. Calling it on
// a buffer whose data pointer is already null only resets views, lengths and flags, which is what
// the transfer functions rely on after taking the block out.
void ArrayBufferObject::Detach(JSContext* aCx, ArrayBufferObject* aBuffer) {
  BufferViewTable* table = ViewTableFor(aCx);
  if (const InnerViewTable* views = table->getViews(aBuffer)) {
    for (ArrayBufferViewObject* view : views->views) view->notifyBufferDetached();
    table->removeViews(aBuffer);
  }
  if (JSObject* first = aBuffer->firstView()) {
    static_cast<ArrayBufferViewObject*>(first)->notifyBufferDetached();
    aBuffer->setFirstView(nullptr);
  }
  if (aBuffer->dataPointer()) {
    // Must come before the length is zeroed, since the unmapping and the uncharging both read it.
    // Switching to NO_DATA afterwards keeps the finalizer from releasing the contents twice.
    ReleaseContents(aBuffer, false);
    aBuffer->setDataPointer({nullptr, NO_DATA});
  }
  aBuffer->setByteLength(0);
  aBuffer->setFlags(aBuffer->flags() | DETACHED);
  if (aBuffer->isResizable()) aBuffer->setSlot(MAX_BYTE_LENGTH_SLOT, PrivateUintValue(0));
}

namespace {

// Visits the first view, which is kept in the buffer's own slot, and then the others from the
// realm's table; reading just one of the two places would miss views.
template <typename F>
void ForEachView(JSContext* aCx, ArrayBufferObject* aBuffer, F aFunc) {
  if (JSObject* first = aBuffer->firstView()) aFunc(static_cast<ArrayBufferViewObject*>(first));
  if (const InnerViewTable* views = ViewTableFor(aCx)->getViews(aBuffer)) {
    for (ArrayBufferViewObject* view : views->views) aFunc(view);
  }
}

}  // namespace

// Returns a block of aSize bytes, of which the first byteLength are copied and the rest zeroed.
// The buffer itself is left unchanged and nothing is charged, so the block belongs to the caller.
uint8_t* ArrayBufferObject::CopyContentsToMalloc(JSContext* aCx, ArrayBufferObject* aBuffer,
                                                 uint64_t aSize) {
  uint64_t byteLength = aBuffer->byteLength();
  HLV_RELEASE_ASSERT(byteLength <= aSize, "can't copy less than byteLength bytes");
  uint8_t* block = AllocateContents(aCx, aSize, false);
  if (!block) return nullptr;
  // A detached buffer has a null data pointer and length 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (byteLength) memcpy(block, aBuffer->dataPointer(), size_t(byteLength));
  memset(block + byteLength, 0, size_t(aSize - byteLength));
  return block;
}

// Moves inline bytes into a malloced block so that their address no longer depends on where the
// object lies. Returns true without doing anything when the contents are not inline, and false
// after an error was reported.
bool ArrayBufferObject::EnsureNotInline(JSContext* aCx, ArrayBufferObject* aBuffer) {
  if (aBuffer->isDetached() || aBuffer->isPreparedForAsmJS() || aBuffer->kind() != INLINE) {
    return true;
  }
  if (aBuffer->isLengthPinned()) {
    return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  }
  // The new block must hold the maximum length, because Resize grows in place and associatedBytes
  // will report that maximum for a malloced resizable buffer.
  uint64_t size = aBuffer->isResizable() ? aBuffer->maxByteLength() : aBuffer->byteLength();
  uint8_t* oldData = aBuffer->dataPointer();
  uint8_t* block = CopyContentsToMalloc(aCx, aBuffer, size);
  if (!block) return false;
  aBuffer->setDataPointer({block, MALLOCED});
  AddCellMemory(aBuffer, size_t(size));
  if (block != oldData) {
    // Views cache a pointer into the old inline area, so each has to be shifted to the same offset
    // in the new block.
    ForEachView(aCx, aBuffer,
                [&](ArrayBufferViewObject* aView) { aView->rebaseData(oldData, block); });
  }
  return true;
}

// Malloced contents are handed over without a copy, while other kinds except WASM are copied and
// the original is released by Detach. On failure the buffer keeps its contents and is not
// detached.
uint8_t* ArrayBufferObject::StealContents(JSContext* aCx, ArrayBufferObject* aBuffer) {
  switch (aBuffer->kind()) {
    case MALLOCED:
    case MALLOCED_FOREIGN: {
      uint8_t* data = aBuffer->dataPointer();
      uint64_t length = aBuffer->byteLength();
      // Read now, because the answer depends on the kind, which is switched to NO_DATA below.
      uint64_t charged = aBuffer->associatedBytes();
      // The caller gets a block cut to the current length: with length 100 and maximum 200 it
      // shrinks to 100 bytes. The zone is still credited with the 200 that were charged.
      if (aBuffer->isResizable() && length < aBuffer->maxByteLength()) {
        if (length == 0) {
          // Length 0 swaps in a fresh minimal block instead of reallocating to zero bytes, which
          // may return null and would look like a failure. The old block is freed only once the
          // new one exists.
          uint8_t* fresh = AllocateContents(aCx, 0, false);
          if (!fresh) return nullptr;
          js_free(data);
          data = fresh;
        } else {
          void* shrunk = js_arena_realloc(ArrayBufferContentsArena, data, size_t(length));
          if (!shrunk) {
            aCx->ReportOutOfMemory();
            return nullptr;
          }
          data = static_cast<uint8_t*>(shrunk);
        }
      }
      RemoveCellMemory(aBuffer, size_t(charged), false);
      // Clears the pointer before Detach, which would otherwise free the block about to be
      // returned.
      aBuffer->setDataPointer({nullptr, NO_DATA});
      Detach(aCx, aBuffer);
      return data;
    }
    case WASM:
      return nullptr;
    default: {
      uint8_t* copy = CopyContentsToMalloc(aCx, aBuffer, aBuffer->byteLength());
      if (!copy) return nullptr;
      Detach(aCx, aBuffer);
      return copy;
    }
  }
}

// Hands over malloced and mapped blocks as they are, with their kind, so the receiver knows how to
// release them. A failed record has null data and kind MALLOCED and tests false.
ArrayBufferObject::BufferContents ArrayBufferObject::ExtractContentsForTransfer(
    JSContext* aCx, ArrayBufferObject* aBuffer) {
  if (aBuffer->isLengthPinned()) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_PINNED);  // reported; failed record
    return BufferContents::Failed();
  }
  switch (aBuffer->kind()) {
    case EXTERNAL:
      // Fails without reporting an error, unlike the pinned and WASM cases, so the caller must
      // handle external contents itself.
      return BufferContents::Failed();
    case INLINE:
    case NO_DATA:
    case USER_OWNED: {
      uint8_t* copy = CopyContentsToMalloc(aCx, aBuffer, aBuffer->byteLength());
      if (!copy) return BufferContents::Failed();
      Detach(aCx, aBuffer);
      return {copy, MALLOCED};
    }
    case MALLOCED:
    case MALLOCED_FOREIGN:
    case MAPPED: {
      BufferContents contents{aBuffer->dataPointer(), aBuffer->kind()};
      // The charge has to be taken off while the kind is still set, since associatedBytes crashes
      // on NO_DATA.
      RemoveCellMemory(aBuffer, size_t(aBuffer->associatedBytes()), false);
      aBuffer->setDataPointer({nullptr, NO_DATA});
      Detach(aCx, aBuffer);
      return contents;
    }
    case WASM:
      (void)ReportErrorNumberASCII(aCx, JSMSG_WASM_NO_TRANSFER);  // reported; failed record
      return BufferContents::Failed();
  }
  return BufferContents::Failed();
}

// Refuses inline contents, among others, so a small buffer has to go through EnsureNotInline
// first. The flag also makes EnsureNotInline return early and moves the block to a separate figure
// in AddSizeOfContents.
bool ArrayBufferObject::MarkForAsmJS(ArrayBufferObject* aBuffer) {
  switch (aBuffer->kind()) {
    case MALLOCED:
    case MAPPED:
    case EXTERNAL:
    case MALLOCED_FOREIGN:
      aBuffer->setFlags(aBuffer->flags() | PREPARED_FOR_ASMJS);
      return true;
    default:
      return false;
  }
}

// The bytes are garbage until the caller writes them, so all of them must be filled before script
// can see the buffer.
ArrayBufferObject* ArrayBufferObject::AllocateUninitialized(JSContext* aCx, uint64_t aByteLength,
                                                            JSObject* aProto) {
  uint32_t slots = InlineFixedSlots(false, aByteLength);
  if (slots) {
    ArrayBufferObject* buffer = NewEmptyFixedLength(aCx, aProto, slots);
    if (buffer) buffer->initFixedLength(aByteLength, {buffer->inlineDataPointer(), INLINE});
    return buffer;
  }
  uint8_t* block = AllocateContents(aCx, aByteLength, false);
  if (!block) return nullptr;
  ArrayBufferObject* buffer = NewEmptyFixedLength(aCx, aProto, 4);
  if (!buffer) {
    js_free(block);
    return nullptr;
  }
  buffer->initFixedLength(aByteLength, {block, MALLOCED});
  AddCellMemory(buffer, size_t(aByteLength));
  return buffer;
}

// Leaves the source untouched. Copying 100 bytes into 150 starts from a zeroed buffer and leaves
// the last 50 zero; copying 100 into 80 fills the whole new buffer, so uninitialized memory is
// enough.
ArrayBufferObject* ArrayBufferObject::CopyToNewFixedLength(JSContext* aCx,
                                                           ArrayBufferObject* aSource,
                                                           uint64_t aNewByteLength) {
  uint64_t length = aSource->byteLength();
  // Bytes that the copy overwrites need no zeroing first.
  ArrayBufferObject* buffer = length < aNewByteLength ? AllocateZeroed(aCx, aNewByteLength)
                                                      : AllocateUninitialized(aCx, aNewByteLength);
  if (!buffer) return nullptr;
  uint64_t count = length < aNewByteLength ? length : aNewByteLength;
  if (count) memcpy(buffer->dataPointer(), aSource->dataPointer(), size_t(count));
  return buffer;
}

ArrayBufferObject* ArrayBufferObject::TransferFixedLength(JSContext* aCx,
                                                          ArrayBufferObject* aSource,
                                                          uint64_t aNewByteLength) {
  BufferKind kind = aSource->kind();
  // Results of up to 96 bytes belong inline and are copied below. For a malloced 200-byte source,
  // a new length of 200 moves the block, 300 reallocates it and 50 copies. A foreign block is only
  // ever moved whole, never reallocated, so any other length is copied.
  if (aNewByteLength > MaxInlineBytes && (kind == MALLOCED || kind == MALLOCED_FOREIGN)) {
    uint64_t associated = aSource->associatedBytes();
    bool move = aNewByteLength == associated;
    if (move || kind == MALLOCED) {
      // The block is handed over whole, or reallocated to the new length: no copy here.
      ArrayBufferObject* target = NewEmptyFixedLength(aCx, nullptr, 4);
      if (!target) return nullptr;
      // The target is made a valid empty buffer before anything else can fail; if the reallocation
      // does, it can be finalized with nothing to free, and the source still has its contents.
      target->initFixedLength(0, {nullptr, NO_DATA});
      uint8_t* data = aSource->dataPointer();
      if (!move) {
        void* resized = js_arena_realloc(ArrayBufferContentsArena, data, size_t(aNewByteLength));
        if (!resized) {
          aCx->ReportOutOfMemory();
          return nullptr;
        }
        data = static_cast<uint8_t*>(resized);
        // Only bytes past the old block need clearing. Within a resizable source's block, those
        // between its length and its maximum are already zero, because creation clears them and
        // Resize clears what it cuts off.
        if (aNewByteLength > associated) {
          memset(data + associated, 0, size_t(aNewByteLength - associated));
        }
      }
      // Taking the block out of the source first stops Detach from freeing it. The charge uses the
      // figure saved above, since associatedBytes would crash now.
      aSource->setDataPointer({nullptr, NO_DATA});
      RemoveCellMemory(aSource, size_t(associated), false);
      Detach(aCx, aSource);
      target->setByteLength(aNewByteLength);
      target->setDataPointer({data, move ? kind : MALLOCED});
      AddCellMemory(target, size_t(aNewByteLength));
      return target;
    }
  }
  ArrayBufferObject* target = CopyToNewFixedLength(aCx, aSource, aNewByteLength);
  if (!target) return nullptr;
  Detach(aCx, aSource);
  return target;
}

// An inline data pointer points into the object itself, so after a move it must be redirected to
// the new copy. Other storage stays where it is and needs no change. The kind does not change
// either, so only the data slot is written. The old object's slots must still be readable here.
void ArrayBufferObject::FixInlineDataAfterMove(ArrayBufferObject* aNew,
                                               const ArrayBufferObject* aOld) {
  if (aOld->dataPointer() == aOld->inlineDataPointer()) {
    aNew->setSlot(DATA_SLOT, PrivateSlotValue(aNew->inlineDataPointer()));
  }
}

ArrayBufferObject* ArrayBufferObject::TransferResizable(JSContext* aCx, ArrayBufferObject* aSource,
                                                        uint64_t aNewByteLength) {
  // Saved at the start because Detach resets the source's maximum to 0, and the target keeps that
  // maximum.
  uint64_t max = aSource->maxByteLength();
  BufferKind kind = aSource->kind();
  // The block already spans the maximum length, so it moves whole for any new length within that
  // maximum. Smaller maximums live inline and have to be copied.
  if (max > MaxResizableInlineBytes && (kind == MALLOCED || kind == MALLOCED_FOREIGN)) {
    ArrayBufferObject* target = NewEmptyResizable(aCx, nullptr, 6);
    if (!target) return nullptr;
    target->initResizable(0, 0, {nullptr, NO_DATA});
    uint8_t* data = aSource->dataPointer();
    uint64_t oldLength = aSource->byteLength();
    RemoveCellMemory(aSource, size_t(max), false);
    aSource->setDataPointer({nullptr, NO_DATA});
    Detach(aCx, aSource);
    // Shrinking from 100 to 60 clears bytes 60 to 99, so that growing the target later exposes
    // zeros and not old data.
    if (aNewByteLength < oldLength)
      memset(data + aNewByteLength, 0, size_t(oldLength - aNewByteLength));
    target->setByteLength(aNewByteLength);
    target->setSlot(MAX_BYTE_LENGTH_SLOT, PrivateUintValue(max));
    target->setDataPointer({data, kind});
    AddCellMemory(target, size_t(max));
    return target;
  }
  ArrayBufferObject* target = AllocateResizable(aCx, aNewByteLength, max);
  if (!target) return nullptr;
  uint64_t count = aSource->byteLength() < aNewByteLength ? aSource->byteLength() : aNewByteLength;
  if (count) memcpy(target->dataPointer(), aSource->dataPointer(), size_t(count));
  Detach(aCx, aSource);
  return target;
}

// Only changes the length, as the storage already covers the maximum; aNewByteLength must not
// exceed that, and nothing here checks it.
void ArrayBufferObject::Resize(JSContext* aCx, ArrayBufferObject* aBuffer,
                               uint64_t aNewByteLength) {
  uint64_t old = aBuffer->byteLength();
  if (aNewByteLength < old) {
    // Clearing the cut-off bytes at shrink time means growth needs no work: after 100 to 40 and
    // back to 100, bytes 40 to 99 read as zero.
    memset(aBuffer->dataPointer() + aNewByteLength, 0, size_t(old - aNewByteLength));
  }
  aBuffer->setByteLength(aNewByteLength);
  // Has to follow the new length, from which the views work out their own length and offset.
  UpdateViewsAfterResize(aCx, aBuffer);
}

void ArrayBufferObject::UpdateViewsAfterResize(JSContext* aCx, ArrayBufferObject* aBuffer) {
  ForEachView(aCx, aBuffer, [](ArrayBufferViewObject* aView) {
    aView->recomputeLengthAndOffset(aView->elementSize());
  });
}

// Adds to the figures in aSizes without resetting them, so one record can sum many buffers.
// Malloced blocks are measured by the callback, which may differ from the byte length; WASM and
// mapped contents count their byte length.
void ArrayBufferObject::AddSizeOfContents(ArrayBufferObject* aBuffer,
                                          size_t (*aMallocSizeOf)(const void*),
                                          ContentsSizes* aSizes, bool aWithRuntimeInfo) {
  switch (aBuffer->kind()) {
    case MALLOCED:
    case MALLOCED_FOREIGN:
      if (aBuffer->isPreparedForAsmJS()) {
        aSizes->asmJSMallocHeapElements += aMallocSizeOf(aBuffer->dataPointer());
      } else {
        aSizes->mallocHeapElements += aMallocSizeOf(aBuffer->dataPointer());
      }
      break;
    case WASM:
      if (!aBuffer->isDetached()) {
        aSizes->nonHeapElementsWasm += size_t(aBuffer->byteLength());
        if (aWithRuntimeInfo) {
          // Whatever the mapping covers beyond the byte length is counted as guard pages, apart
          // from the usable bytes.
          aSizes->wasmGuardPages +=
              size_t(WasmRawBuffer::FromDataPointer(aBuffer->dataPointer())->mappedSize -
                     aBuffer->byteLength());
        }
      }
      break;
    case MAPPED:
      aSizes->nonHeapElementsMapped += size_t(aBuffer->byteLength());
      break;
    // Inline bytes are part of the object, and user-owned or external memory is left out of these
    // figures.
    default:
      break;
  }
}

}  // namespace js
