// Strings made from other strings without copying: concatenation makes ropes (pairs of child
// strings) once the result is longer than an inline string holds, substrings make dependent
// strings (windows onto a base string's characters). Flattening turns a rope into a linear
// string in place; the rope readers copy or hash a rope's characters without changing it.
#ifndef JS_SRC_VM_STRINGCONCAT_H_
#define JS_SRC_VM_STRINGCONCAT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/StringCreation.h"

namespace js {

// The concatenation of two strings: one of them when the other is empty, an inline copy when the
// result fits one (24 Latin-1 or 12 UTF-16 characters), else a rope. Null after reporting; the
// no-GC member leaves nothing pending after a failed flattening.
template <AllowGC kAllowGC = AllowGC::Yes>
JSString* ConcatStrings(JSContext* aCx, JSString* aLeft, JSString* aRight,
                        InitialHeap aHeap = InitialHeap::Default);

// A rope cell over two children of total length aLength.
JSString* NewRope(JSContext* aCx, JSString* aLeft, JSString* aRight, size_t aLength,
                  InitialHeap aHeap, AllowGC aAllowGC = AllowGC::Yes);

// aLength characters of aBase from aStart: the base itself, a static string, an inline copy, or
// a dependent string on the base's own base. With aAllowContraction false the dependent string
// keeps the given base (a testing form).
JSString* NewDependentString(JSContext* aCx, JSString* aBase, size_t aStart, size_t aLength,
                             InitialHeap aHeap = InitialHeap::Default,
                             bool aAllowContraction = true);

// Turns a rope into a linear (extensible) string in place; null after reporting out of memory
// when aCx is given. Linear strings are returned as they are.
JSString* FlattenString(JSContext* aCx, JSString* aString);
// The atom of a string's characters: atoms as they are, ropes flattened first; null after
// reporting.
JSAtom* AtomizeString(JSContext* aCx, JSString* aString);
// The in-place flattening itself: null on allocation failure (nothing reported), the rope left
// a valid rope.
JSString* FlattenRopeInPlace(JSString* aRope);

// The rope's characters in a new buffer of the given arena (not terminated), narrowed or widened
// to the asked width; null on failure (out of memory reported when aCx is given).
Latin1Char* CopyRopeLatin1Chars(JSContext* aCx, const JSString* aRope, arena_id_t aArena);
char16_t* CopyRopeTwoByteChars(JSContext* aCx, const JSString* aRope, arena_id_t aArena);
// The atom hash of the first aLength characters of a rope; false when the walk cannot grow its
// stack.
[[nodiscard]] bool HashRope(const JSString* aRope, size_t aLength, HashNumber* aHash);

// After atomization: makes aString a reference to its atom (a dependent string on it), giving up
// its own characters. Refused for strings others depend on, inline and external strings.
bool TryReplaceWithAtomRef(JSString* aString, JSAtom* aAtom);

// Gives a heap linear string a capacity (characters allocated beyond its length).
void MakeExtensible(JSString* aString, size_t aCapacity);

// Character copies from a linear string, widening or narrowing to the destination's width.
void CopyChars(char16_t* aDest, const JSString* aSrc);
void CopyChars(Latin1Char* aDest, const JSString* aSrc);
void CopyAndInflateChars(char16_t* aDest, const Latin1Char* aSrc, size_t aLength);

}  // namespace js

#endif  // JS_SRC_VM_STRINGCONCAT_H_
