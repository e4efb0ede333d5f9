// Drives the string kernels with arbitrary text. Byte 0 picks the operation, byte 1 the widths
// (bit 0: two-byte subject, bit 1: two-byte pattern, bit 2: subject as a rope) and byte 2 the
// subject's share of the rest; the subject and the pattern follow (two-byte text as
// little-endian pairs). Every result is checked against a plain reference written here.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <unicode/unorm2.h>

#include "js/src/builtin/String.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using js::AllowGC;
using js::InitialHeap;

// Starts the engine on the first call and returns the same context from then on, so state left
// behind by one input is seen by the next. The heap is set up on the runtime that CreateContext
// made, and the realm is created last.
JSContext* Context() {
  static JSContext* sCx = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    // This call returns null on success, hence the negation.
    HLV_RELEASE_ASSERT(
        !JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No));
    HLV_RELEASE_ASSERT(js::SharedImmutableStringsCache::initSingleton());
    halvane::WireComponentManagerNeighbours();
    JSContext* cx = JS::CreateContext(0, nullptr);
    HLV_RELEASE_ASSERT(cx);
    cx->SetNativeStackQuota(1 << 20, 1 << 20, 1 << 20);
    HLV_RELEASE_ASSERT(js::gc::InitRuntimeHeap(cx->runtime()));
    HLV_RELEASE_ASSERT(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
    HLV_RELEASE_ASSERT(js::NewRealmWithGlobal(cx));
    return cx;
  }();
  return sCx;
}

// Walks a rope through its children without flattening it, so checking a string leaves its
// representation as it was.
std::u16string UnitsOf(const JSString* aString) {
  JSString* s = const_cast<JSString*>(aString);
  if (s->IsRope()) return UnitsOf(s->LeftChild()) + UnitsOf(s->RightChild());
  std::u16string out;
  for (uint32_t i = 0; i < s->Length(); ++i) out.push_back(s->CharAt(i));
  return out;
}

// With aTwoByte false each unit is cut to one byte, so the text must have come from 8-bit input.
// The two-byte copy is not deflated, which keeps wide storage even for text that would fit
// Latin-1.
JSString* Make(JSContext* aCx, const std::u16string& aText, bool aTwoByte, bool aRope) {
  auto leaf = [&](const std::u16string& aPart) -> JSString* {
    if (aTwoByte) return js::NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aPart.data(), aPart.size());
    std::string narrow(aPart.begin(), aPart.end());
    return js::NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(narrow.data()),
                                   narrow.size());
  };
  if (!aRope || aText.size() < 26) return leaf(aText);
  // A text of 27 units splits into 13 and 14. The cut counts units, so it may fall inside a
  // surrogate pair.
  size_t half = aText.size() / 2;
  js::RootedString left(aCx, leaf(aText.substr(0, half)));
  js::RootedString right(aCx, leaf(aText.substr(half)));
  return js::NewRope(aCx, left, right, aText.size(), InitialHeap::Default);
}

// In two-byte mode an odd last byte is dropped, so a size of 0 or 1 gives an empty text.
std::u16string Read(const uint8_t* aData, size_t aSize, bool aTwoByte) {
  std::u16string out;
  if (aTwoByte) {
    for (size_t i = 0; i + 1 < aSize; i += 2) out.push_back(char16_t(aData[i] | aData[i + 1] << 8));
  } else {
    for (size_t i = 0; i < aSize; ++i) out.push_back(char16_t(aData[i]));
  }
  return out;
}

// An empty pattern matches at 0, even in an empty text.
int32_t NaiveIndexOf(const std::u16string& aText, const std::u16string& aPattern) {
  if (aPattern.size() > aText.size()) return -1;
  for (size_t i = 0; i + aPattern.size() <= aText.size(); ++i) {
    if (aText.compare(i, aPattern.size(), aPattern) == 0) return int32_t(i);
  }
  return -1;
}

// Matches are taken left to right without overlap: replacing "aa" by "b" in "aaa" gives "ba". An
// empty pattern puts the replacement before every unit and once at the end, so "ab" with "-"
// becomes "-a-b-".
std::u16string NaiveReplaceAll(const std::u16string& aText, const std::u16string& aPattern,
                               const std::u16string& aReplacement) {
  std::u16string out;
  if (aPattern.empty()) {
    for (char16_t c : aText) out += aReplacement + c;
    return out + aReplacement;
  }
  size_t at = 0;
  while (true) {
    size_t hit = aText.find(aPattern, at);
    if (hit == std::u16string::npos) break;
    out += aText.substr(at, hit - at) + aReplacement;
    at = hit + aPattern.size();
  }
  return out + aText.substr(at);
}

}  // namespace

namespace {
int RunOne(JSContext* cx, const uint8_t* aData, size_t aSize);
}

// Collections are held off while one input runs (the kernels' callers keep their own strings
// alive; the fuzzer's locals are not all rooted) and run between inputs instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static unsigned sRuns = 0;
  // RunOne subtracts the three header bytes from the size, which would wrap around for anything
  // shorter.
  if (aSize < 3) return 0;
  JSContext* cx = Context();
  cx->EnterGCSuppression();
  RunOne(cx, aData, aSize);
  cx->LeaveGCSuppression();
  if (++sRuns % 512 == 0) {
    JS::PrepareForFullGC(cx);
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  }
  return 0;
}

namespace {

int RunOne(JSContext* cx, const uint8_t* aData, size_t aSize) {
  uint8_t op = aData[0] % 7, widths = aData[1];
  size_t rest = aSize - 3;
  // The share is in 255ths: with 100 bytes left, a header byte of 51 gives the subject 20 and the
  // pattern 80, and 255 gives the subject everything.
  size_t subjectBytes = rest * aData[2] / 255;
  std::u16string subject = Read(aData + 3, subjectBytes, widths & 1);
  std::u16string pattern = Read(aData + 3 + subjectBytes, rest - subjectBytes, widths & 2);
  // Replacement text without '$', so the reference needs no pattern expansion.
  for (char16_t& c : pattern) {
    if (op == 2 && c == '$') c = '#';
  }
  js::RootedString text(cx, Make(cx, subject, widths & 1, widths & 4));
  js::RootedString pat(cx, Make(cx, pattern, widths & 2, false));
  HLV_RELEASE_ASSERT(text && pat);
  switch (op) {
    case 0: {  // indexOf
      int32_t found;
      // The subject goes in unflattened, so a match across the seam of a rope is covered too.
      HLV_RELEASE_ASSERT(js::MatchInRope(cx, text, pat, &found));
      HLV_RELEASE_ASSERT(found == NaiveIndexOf(subject, pattern));
      break;
    }
    case 1: {  // lastIndexOf from the end
      // A pattern longer than the subject would make the start position below wrap around.
      if (pattern.empty() || pattern.size() > subject.size()) break;
      JSString* flat = js::FlattenString(cx, text);
      // The start is the last place where the pattern still fits: 10 units and a pattern of 3
      // start at 7. This agrees with rfind, which searches from the end by default.
      int32_t found = js::LastIndexOfInLinearString(flat, pat,
                                                    uint32_t(subject.size() - pattern.size()));
      size_t expected = subject.rfind(pattern);
      HLV_RELEASE_ASSERT(found == (expected == std::u16string::npos ? -1 : int32_t(expected)));
      break;
    }
    case 2: {  // replaceAll of the pattern's first half by its second half
      // Bounds the output, since an empty needle inserts the replacement at every position of the
      // subject.
      if (subject.size() > 4096) break;
      // A pattern of one unit halves to an empty needle and a one-unit replacement, which reaches
      // the insert-everywhere case.
      std::u16string needle = pattern.substr(0, pattern.size() / 2);
      std::u16string replacement = pattern.substr(pattern.size() / 2);
      js::RootedString needleString(cx, Make(cx, needle, widths & 2, false));
      js::RootedString replacementString(cx, Make(cx, replacement, widths & 2, false));
      JSString* result = js::ReplaceAllOccurrences(cx, text, needleString, replacementString);
      HLV_RELEASE_ASSERT(result && UnitsOf(result) == NaiveReplaceAll(subject, needle, replacement));
      break;
    }
    case 3: {  // split: the pieces joined again give the text back
      // An empty pattern is found in any piece, so the check on the pieces below could not hold.
      if (pattern.empty()) break;
      js::RootedObject array(cx, js::SplitStringBySeparator(cx, text, pat, 0x7FFFFFFF));
      HLV_RELEASE_ASSERT(array);
      uint32_t length = js::ArrayLength(array->asNative());
      std::u16string joined;
      for (uint32_t i = 0; i < length; ++i) {
        JS::Value v;
        HLV_RELEASE_ASSERT(js::GetPropertyOfObject(cx, array, js::PropertyKey::Int(i), &v));
        std::u16string piece = UnitsOf(v.ToString());
        // Joining alone would not notice a missed separator, because one unsplit piece also gives
        // the subject back. Splitting at each leftmost match leaves no piece that contains the
        // pattern.
        HLV_RELEASE_ASSERT(piece.find(pattern) == std::u16string::npos);
        joined += (i ? pattern : u"") + piece;
      }
      HLV_RELEASE_ASSERT(joined == subject);
      break;
    }
    case 4: {  // toUpperCase of Latin-1 text: simple mappings and the one expansion
      // The expected mapping below covers Latin-1 only.
      if (widths & 1) break;
      JSString* result = js::StringToUpperCase(cx, text);
      // 0xDF grows into two units, and 0xB5 and 0xFF map outside Latin-1, so a Latin-1 subject may
      // need a longer or a two-byte result.
      std::u16string expected;
      for (char16_t c : subject) {
        if (c == 0xDF) {
          expected += u"SS";
        } else if (c == 0xB5) {
          expected += u'\u039C';
        } else if (c == 0xFF) {
          expected += u'\u0178';
        } else if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
          // For example 0xE9 becomes 0xC9. 0xF7 is the division sign, which has no case and stays
          // as it is.
          expected += char16_t(c - 32);
        } else {
          expected += c;
        }
      }
      HLV_RELEASE_ASSERT(result && UnitsOf(result) == expected);
      break;
    }
    case 5: {  // normalize: ICU's own answer, and the same object when already normal
      JSString* flat = js::FlattenString(cx, text);
      // The top two bits of the width byte pick one of four forms, independently of the width and
      // rope bits at the bottom.
      auto form = js::NormalizationForm(aData[1] >> 6);
      JSString* result = js::NormalizeStringForm(cx, form, flat);
      HLV_RELEASE_ASSERT(result);
      UErrorCode status = U_ZERO_ERROR;
      const UNormalizer2* norm =
          form == js::NormalizationForm::NFC    ? unorm2_getNFCInstance(&status)
          : form == js::NormalizationForm::NFD  ? unorm2_getNFDInstance(&status)
          : form == js::NormalizationForm::NFKC ? unorm2_getNFKCInstance(&status)
                                                : unorm2_getNFKDInstance(&status);
      // The extra unit keeps the buffer from being empty for an empty subject. A result too long
      // for it sets a failing status and stops at the check below.
      std::u16string expected(subject.size() * 18 + 1, u'\0');
      int32_t n = unorm2_normalize(norm, reinterpret_cast<const UChar*>(subject.data()),
                                   int32_t(subject.size()),
                                   reinterpret_cast<UChar*>(expected.data()),
                                   int32_t(expected.size()), &status);
      HLV_RELEASE_ASSERT(U_SUCCESS(status));
      // Cuts off the unused zero units, which would otherwise count in the comparisons.
      expected.resize(size_t(n));
      HLV_RELEASE_ASSERT(UnitsOf(result) == expected);
      // Compares the string cells themselves, not their text: normalizing must hand back its
      // argument when nothing changes.
      if (expected == subject) HLV_RELEASE_ASSERT(result == flat);
      break;
    }
    case 6: {  // encodeURIComponent then decodeURIComponent gives well-formed text back
      js::Rooted<JS::Value> encodedRoot(cx->runtime(), js::RootKind::Value);
      // The natives take callee, this and then the arguments, and leave their result in element 0.
      JS::Value vp[3] = {JS::UndefinedValue(), JS::UndefinedValue(), JS::StringValue(text)};
      bool encoded = js::EncodeURIComponentNative(cx, 1, vp);
      // A high surrogate followed by a low one is skipped as a pair, and any other surrogate makes
      // the text ill-formed. 0xD83D 0xDE00 passes, while the same two units swapped do not.
      // Encoding must fail for exactly the ill-formed texts.
      bool wellFormed = true;
      for (size_t i = 0; i < subject.size(); ++i) {
        char16_t c = subject[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < subject.size() && subject[i + 1] >= 0xDC00 &&
            subject[i + 1] <= 0xDFFF) {
          ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          wellFormed = false;
        }
      }
      HLV_RELEASE_ASSERT(encoded == wellFormed);
      if (!encoded) {
        // The context is shared between inputs, so the pending exception must not reach the next
        // one.
        cx->ClearExceptionIfThrowing();
        break;
      }
      encodedRoot.set(vp[0]);
      for (char16_t c : UnitsOf(vp[0].ToString())) HLV_RELEASE_ASSERT(c < 128);
      JS::Value back[3] = {JS::UndefinedValue(), JS::UndefinedValue(), vp[0]};
      HLV_RELEASE_ASSERT(js::DecodeURIComponentNative(cx, 1, back));
      HLV_RELEASE_ASSERT(UnitsOf(back[0].ToString()) == subject);
      break;
    }
  }
  return 0;
}

}  // namespace
