/*
 * Builds a fixed set of strings from two static texts and appends them to an array. Fill runs four
 * times, once per text and heap, and makes eleven strings per run in one order, so a full success
 * adds 44 elements. Each new string goes through Appender, which writes it at the array's current
 * length. The first failure ends the whole run with false and leaves the strings appended so far
 * in the array.
 */
#include "js/src/vm/RepresentativeStrings.h"

#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/ExternalStrings.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// U+1234 "abc" U+0000 "def" U+5678 "ghijklmasdfa" U+0000 "xyz0123456789", and the same without
// the two characters above 255.
constexpr char16_t kTwoByteText[] = u"\u1234abc\0def\u5678ghijklmasdfa\0xyz0123456789";
constexpr Latin1Char kLatin1Text[] = "abc\0defghijklmasdfa\0xyz0123456789";
// Taken from the array size because the texts hold U+0000: a scan for a terminator would stop
// after "abc". The 1 subtracted is the literal's own terminator.
constexpr size_t kTwoByteLength = sizeof(kTwoByteText) / sizeof(char16_t) - 1;
constexpr size_t kLatin1Length = sizeof(kLatin1Text) - 1;
static_assert(kTwoByteLength == 35 && kLatin1Length == 33);

// The texts are static: the external strings over them have nothing to free.
struct StaticTextCallbacks : JSExternalStringCallbacks {
  void finalize(char16_t*) const override {}
  void finalize(Latin1Char*) const override {}
  size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 0; }
  size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 0; }
};
const StaticTextCallbacks kStaticTextCallbacks;

// Two overloads, so that Fill can atomize either text with the same call.
JSAtom* AtomOf(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  return AtomizeChars(aCx, aChars, aLength);
}
JSAtom* AtomOf(JSContext* aCx, const char16_t* aChars, size_t aLength) {
  return AtomizeTwoByteChars(aCx, aChars, aLength);
}

class Appender {
 public:
  Appender(JSContext* aCx, NativeObject* aArray) : mCx(aCx), mArray(aArray) {}
  // Accepts null so that a creation call can be passed in directly: its failure becomes false
  // here.
  bool append(JSString* aString) {
    if (!aString) return false;
    return DefineDataElement(mCx, mArray, ArrayLength(mArray), JS::StringValue(aString),
                             AttrEnumerate);
  }

 private:
  JSContext* mCx;
  NativeObject* mArray;
};

template <typename CharT>
bool Fill(JSContext* aCx, Appender& aOut, const CharT* aText, size_t aLength, InitialHeap aHeap) {
  // Lengths are per character width: 20 Latin-1 or 10 UTF-16 characters are both 20 bytes, and 24
  // or 12 are both 24 bytes.
  constexpr size_t kShortAtom = 2;
  constexpr size_t kInlineAtom = sizeof(CharT) == 1 ? 20 : 10;
  constexpr size_t kFatCopy = sizeof(CharT) == 1 ? 24 : 12;
  JSRuntime* rt = aCx->runtime();
  // The atoms are used again after later allocations, which may collect, so they are read back
  // from these roots at each use.
  Rooted<JS::Value> longAtom(rt, RootKind::Value);
  Rooted<JS::Value> shortAtom(rt, RootKind::Value);
  JSAtom* atom = AtomOf(aCx, aText, aLength);
  if (!atom) return false;
  longAtom.set(JS::StringValue(atom));
  if (!aOut.append(atom)) return false;
  atom = AtomOf(aCx, aText, kShortAtom);
  if (!atom) return false;
  shortAtom.set(JS::StringValue(atom));
  if (!aOut.append(atom) || !aOut.append(AtomOf(aCx, aText, kInlineAtom))) return false;
  if (!aOut.append(NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aText, aLength, aHeap)) ||
      !aOut.append(NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aText, 3, aHeap)) ||
      !aOut.append(NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aText, kFatCopy, aHeap))) {
    return false;
  }
  // For the UTF-16 text the rope has 35 + 2 = 37 characters and the dependent string the first 33.
  if (!aOut.append(
          ConcatStrings(aCx, longAtom.get().ToString(), shortAtom.get().ToString(), aHeap)) ||
      !aOut.append(NewDependentString(aCx, longAtom.get().ToString(), 0, aLength - 2, aHeap))) {
    return false;
  }
  // A rope over a fresh copy flattens into an extensible string.
  Rooted<JS::Value> copy(rt, RootKind::Value);
  // Copied anew and rooted, since building the rope allocates while the copy is still needed.
  JSString* fresh = NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aText, aLength, aHeap);
  if (!fresh) return false;
  copy.set(JS::StringValue(fresh));
  JSString* rope = ConcatStrings(aCx, copy.get().ToString(), shortAtom.get().ToString(), aHeap);
  if (!rope || !aOut.append(FlattenString(aCx, rope))) return false;
  return aOut.append(NewExternalStringCell(aCx, aText, aLength, &kStaticTextCallbacks)) &&
         aOut.append(NewExternalStringCell(aCx, aText, 2, &kStaticTextCallbacks));
}

}  // namespace

// The order of these calls fixes the index of every string: each run takes the next eleven.
bool FillWithRepresentativeStrings(JSContext* aCx, NativeObject* aArray) {
  Appender out(aCx, aArray);
  return Fill(aCx, out, kTwoByteText, kTwoByteLength, InitialHeap::Tenured) &&
         Fill(aCx, out, kLatin1Text, kLatin1Length, InitialHeap::Tenured) &&
         Fill(aCx, out, kTwoByteText, kTwoByteLength, InitialHeap::Default) &&
         Fill(aCx, out, kLatin1Text, kLatin1Length, InitialHeap::Default);
}

}  // namespace js
