/*
 * Makes strings over character buffers that come from outside the string heap, avoiding a new cell
 * or buffer where it can. A request tries the static strings, then the zone's cache of short
 * inline strings, then its cache of external strings, and only then builds something new. What is
 * built is either an external cell with the embedder's callbacks or, for a StringBuffer, an inline
 * copy or a heap string holding a reference. Both caches have four slots and are filled by the
 * functions that create the strings, so the order of the steps decides which cache a string lands
 * in.
 */
#include "js/src/vm/ExternalStrings.h"

#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {

namespace {

// Counted in characters, not bytes. Longer strings match only by address, which bounds the cost of
// a lookup.
constexpr size_t kContentMatchLimit = 100;

void InsertFirst(JSString* (&aCache)[4], JSString* aString) {
  // The regions overlap, so memmove is required. The oldest entry drops out; a cache hit does not
  // move its entry to the front.
  memmove(&aCache[1], &aCache[0], 3 * sizeof(JSString*));
  aCache[0] = aString;
}

// Thin inline Latin-1 strings of up to 16 characters: a cached equal one, else a new copy.
template <typename CharT>
JSString* LookupOrMakeInline(JSContext* aCx, const CharT* aChars, size_t aLength,
                             InitialHeap aHeap) {
  JS::Zone* zone = aCx->Zone();
  for (JSString* entry : zone->externalInlineCache) {
    if (!entry || entry->Length() != aLength) {
      continue;
    }
    // Reading Latin-1 needs no check, because this cache is filled only below, with Latin-1
    // strings. For two-byte input the caller must have made sure that every unit fits, or the
    // narrowing copy would lose bits.
    const Latin1Char* chars = entry->Latin1Chars();
    bool equal = true;
    for (size_t i = 0; i < aLength && equal; ++i) {
      equal = chars[i] == aChars[i];
    }
    if (equal) {
      return entry;
    }
  }
  Latin1Char* dest;
  JSString* str = NewInlineString<Latin1Char>(aCx, aLength, &dest, aHeap);
  if (!str) {
    return nullptr;
  }
  for (size_t i = 0; i < aLength; ++i) {
    dest[i] = Latin1Char(aChars[i]);
  }
  InsertFirst(zone->externalInlineCache, str);
  return str;
}

template <typename CharT>
JSString* LookupExternalCache(JSContext* aCx, const CharT* aChars, size_t aLength) {
  constexpr bool kLatin1 = sizeof(CharT) == 1;
  for (JSString* entry : aCx->Zone()->externalStringCache) {
    if (!entry || entry->Length() != aLength || entry->HasLatin1Chars() != kLatin1) {
      continue;
    }
    // The same address with the same length and width is a hit without reading the text. Otherwise
    // up to four entries are compared by content, so the string returned may use a different
    // buffer from aChars.
    if (entry->RawChars() == aChars ||
        (aLength <= kContentMatchLimit && memcmp(entry->RawChars(), aChars, aLength * sizeof(CharT)) == 0)) {
      return entry;
    }
  }
  return nullptr;
}

template <typename CharT>
JSString* NewExternalCell(JSContext* aCx, const CharT* aChars, size_t aLength,
                          const JSExternalStringCallbacks* aCallbacks) {
  // The cell is tenured whatever heap the public callers were asked for.
  JSString* str =
      AllocateStringCell(aCx, gc::AllocKind::ExternalString, InitialHeap::Tenured, AllowGC::Yes);
  if (!str) {
    return nullptr;
  }
  // The length is narrowed to 32 bits, so it must have been checked against kMaxLength before. The
  // characters are not copied: aChars and aCallbacks must stay valid as long as the string uses
  // them.
  str->InitHeader(JSString::kExternalFlags | (sizeof(CharT) == 1 ? JSString::kLatin1CharsBit : 0),
                  uint32_t(aLength));
  str->SetCharsPointer(aChars);
  str->SetSecondWord(aCallbacks);
  AddStringCharsMemory(reinterpret_cast<gc::Cell*>(str)->zoneHeap(), aLength * sizeof(CharT));
  InsertFirst(aCx->Zone()->externalStringCache, str);
  return str;
}

// The share step: one more reference into a holder, and a heap string over it.
template <typename CharT>
JSString* ShareBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer, size_t aLength) {
  // Checked before AddRef, so this failure leaves no reference to give back.
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  aBuffer->AddRef();
  OwnedChars holder(aBuffer->Data(), aLength, sizeof(CharT) == 1, OwnedChars::Kind::SharedBuffer);
  // On failure the holder drops the reference again.
  JSString* str = NewLinearStringFromOwnedChars(aCx, holder, InitialHeap::Default);
  if (str) {
    InsertFirst(aCx->Zone()->externalStringCache, str);
  }
  return str;
}

template <typename CharT>
JSString* InlineCopyToCache(JSContext* aCx, const CharT* aChars, size_t aLength) {
  CharT* dest;
  JSString* str = NewInlineString<CharT>(aCx, aLength, &dest, InitialHeap::Default);
  if (!str) {
    return nullptr;
  }
  memcpy(dest, aChars, aLength * sizeof(CharT));
  // Goes into the external cache even though it is inline, so that the next request with equal
  // text finds it by content.
  InsertFirst(aCx->Zone()->externalStringCache, str);
  return str;
}

JSString* EmptyString(JSContext* aCx) {
  // The runtime's empty string may not be set; a zero-length inline string then stands in, and the
  // null pointer is not read.
  if (JSString* empty = aCx->runtime()->emptyString) {
    return empty;
  }
  return LookupOrMakeInline(aCx, static_cast<const Latin1Char*>(nullptr), 0, InitialHeap::Default);
}

}  // namespace

JSString* NewExternalStringCell(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                const JSExternalStringCallbacks* aCallbacks) {
  return NewExternalCell(aCx, aChars, aLength, aCallbacks);
}

JSString* NewExternalStringCell(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                const JSExternalStringCallbacks* aCallbacks) {
  return NewExternalCell(aCx, aChars, aLength, aCallbacks);
}

// aAllocatedExternal becomes true only when a new cell took aChars and aCallbacks. After false, no
// string made by this call refers to the buffer, so releasing it remains the caller's task.
JSString* NewExternalLatin1String(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                  const JSExternalStringCallbacks* aCallbacks,
                                  bool* aAllocatedExternal, InitialHeap aHeap) {
  *aAllocatedExternal = false;
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, aChars, aLength)) {
      return atom;
    }
  }
  if (aLength <= JSString::kMaxThinInline<Latin1Char>) {
    return LookupOrMakeInline(aCx, aChars, aLength, aHeap);
  }
  if (JSString* hit = LookupExternalCache(aCx, aChars, aLength)) {
    return hit;
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  JSString* str = NewExternalCell(aCx, aChars, aLength, aCallbacks);
  *aAllocatedExternal = str != nullptr;
  return str;
}

JSString* NewExternalTwoByteString(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                   const JSExternalStringCallbacks* aCallbacks,
                                   bool* aAllocatedExternal, InitialHeap aHeap) {
  *aAllocatedExternal = false;
  if (aLength == 0) {
    return EmptyString(aCx);
  }
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, aChars, aLength)) {
      return atom;
    }
  }
  // Short text is narrowed when every unit fits Latin-1. Three units with U+20AC among them do
  // not, so they go on to the external cache and, on a miss, get a cell of their own.
  if (aLength <= JSString::kMaxThinInline<Latin1Char> && CanDeflate(aChars, aLength)) {
    return LookupOrMakeInline(aCx, aChars, aLength, aHeap);
  }
  if (JSString* hit = LookupExternalCache(aCx, aChars, aLength)) {
    return hit;
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  JSString* str = NewExternalCell(aCx, aChars, aLength, aCallbacks);
  *aAllocatedExternal = str != nullptr;
  return str;
}

// The caller's reference to aBuffer is never consumed. Only ShareBuffer adds one; the earlier
// exits return strings made without taking a reference.
JSString* NewLatin1StringSharingBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer,
                                       size_t aLength) {
  const auto* chars = static_cast<const Latin1Char*>(aBuffer->Data());
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, chars, aLength)) {
      return atom;
    }
  }
  if (aLength <= JSString::kMaxThinInline<Latin1Char>) {
    return LookupOrMakeInline(aCx, chars, aLength, InitialHeap::Default);
  }
  if (JSString* hit = LookupExternalCache(aCx, chars, aLength)) {
    return hit;
  }
  // A copy that fits inside the cell is preferred to keeping the whole buffer alive for a short
  // string.
  if (aLength <= JSString::kMaxFatInline<Latin1Char>) {
    return InlineCopyToCache(aCx, chars, aLength);
  }
  return ShareBuffer<Latin1Char>(aCx, aBuffer, aLength);
}

JSString* NewStringSharingBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer, size_t aLength) {
  const auto* chars = static_cast<const char16_t*>(aBuffer->Data());
  if (aLength == 0) {
    return EmptyString(aCx);
  }
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, chars, aLength)) {
      return atom;
    }
  }
  if (aLength <= JSString::kMaxThinInline<Latin1Char> && CanDeflate(chars, aLength)) {
    return LookupOrMakeInline(aCx, chars, aLength, InitialHeap::Default);
  }
  if (JSString* hit = LookupExternalCache(aCx, chars, aLength)) {
    return hit;
  }
  // The limit here is for two-byte characters, since text that reaches this point is copied at
  // full width.
  if (aLength <= JSString::kMaxFatInline<char16_t>) {
    return InlineCopyToCache(aCx, chars, aLength);
  }
  return ShareBuffer<char16_t>(aCx, aBuffer, aLength);
}

JSString* NewStringFromUTF8StringBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer,
                                        size_t aByteLength) {
  const auto* bytes = static_cast<const unsigned char*>(aBuffer->Data());
  for (size_t i = 0; i < aByteLength; ++i) {
    // One byte from 0x80 up means that bytes and characters no longer correspond: 0xC3 0xA9 is two
    // bytes but one character. Such text is decoded into a new string; pure ASCII reads the same
    // as Latin-1, so its buffer can be used directly.
    if (bytes[i] >= 0x80) {
      return NewStringCopyUTF8N(
          aCx, std::span<const char>(reinterpret_cast<const char*>(bytes), aByteLength));
    }
  }
  return NewLatin1StringSharingBuffer(aCx, aBuffer, aByteLength);
}

size_t StringCharsMallocSize(const JSString* aString, size_t (*aMallocSizeOf)(const void*)) {
  // Ropes have no characters of their own, dependent strings point into another string, and inline
  // ones lie in the cell, so none has a separate block to count.
  if (!aString->IsLinear() || aString->IsDependent() || aString->IsInline()) {
    return 0;
  }
  if (aString->IsExternal()) {
    const JSExternalStringCallbacks* callbacks = aString->ExternalCallbacks();
    return aString->HasLatin1Chars()
               ? callbacks->sizeOfBuffer(aString->Latin1Chars(), aMallocSizeOf)
               : callbacks->sizeOfBuffer(aString->TwoByteChars(), aMallocSizeOf);
  }
  const void* chars = aString->RawChars();
  if (aString->HasSharedBuffer()) {
    // A buffer with other owners is counted by none of them.
    const halvane::StringBuffer* buffer = halvane::StringBuffer::FromData(chars);
    // The measured block starts at the buffer's header, not at the characters. With two strings
    // over one buffer both give 0, which avoids counting it twice.
    return buffer->RefCount() < 2 ? aMallocSizeOf(buffer) : 0;
  }
  return aMallocSizeOf(chars);
}

}  // namespace js
