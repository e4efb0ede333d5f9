// Strings over characters the embedding already owns: external strings (the embedder's storage,
// freed and measured through its callbacks) and strings sharing a `halvane::StringBuffer`. Short
// texts are copied into inline strings instead. Each zone's two four-entry caches return the same
// script string for repeated conversions of the same characters.
#ifndef JS_SRC_VM_EXTERNALSTRINGS_H_
#define JS_SRC_VM_EXTERNALSTRINGS_H_

#include <stddef.h>

#include "js/src/vm/StringCreation.h"

namespace halvane {
class StringBuffer;
}

namespace js {

// *aAllocatedExternal is set only when the result is a new external string that now refers to
// the caller's characters; otherwise the caller keeps them.
JSString* NewExternalLatin1String(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                  const JSExternalStringCallbacks* aCallbacks,
                                  bool* aAllocatedExternal,
                                  InitialHeap aHeap = InitialHeap::Default);
JSString* NewExternalTwoByteString(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                   const JSExternalStringCallbacks* aCallbacks,
                                   bool* aAllocatedExternal,
                                   InitialHeap aHeap = InitialHeap::Default);

// An external string cell over the characters whatever their length (no static, inline or cache
// lookup), tenured and inserted first in the zone's external cache. Null after reporting.
JSString* NewExternalStringCell(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                                const JSExternalStringCallbacks* aCallbacks);
JSString* NewExternalStringCell(JSContext* aCx, const char16_t* aChars, size_t aLength,
                                const JSExternalStringCallbacks* aCallbacks);

// Strings over a buffer's characters (right after its header). A string that shares the buffer
// takes a reference of its own; the caller keeps its reference either way.
JSString* NewLatin1StringSharingBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer,
                                       size_t aLength);
JSString* NewStringSharingBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer, size_t aLength);
// A buffer holding UTF-8: ASCII text is shared as Latin-1, anything else decoded into a copy.
JSString* NewStringFromUTF8StringBuffer(JSContext* aCx, halvane::StringBuffer* aBuffer,
                                        size_t aByteLength);

// The heap memory of a string's own characters as the embedder or the allocator measures it:
// the external callbacks' size for external strings, a whole shared buffer only while the string
// is its one owner, nothing for ropes, dependent and inline strings.
size_t StringCharsMallocSize(const JSString* aString, size_t (*aMallocSizeOf)(const void*));

}  // namespace js

#endif  // JS_SRC_VM_EXTERNALSTRINGS_H_
