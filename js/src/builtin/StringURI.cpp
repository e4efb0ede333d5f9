// The global functions escape, unescape and uneval, and the URI encoders and decoders. All of
// them return their argument string itself when nothing has to change.
#include <math.h>
#include <string.h>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/String.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Shared by escape and the URI encoders, so hex output is upper case; HexValue accepts both cases
// on the way back.
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Gives the first argument as a flat string, so the callers can index it and take its character
// pointer. An absent argument counts as the text undefined, so escape() returns "undefined". Null
// means the conversion or the flattening failed, and callers return false at once.
JSString* ArgumentString(JSContext* aCx, const NativeCall& aArgs) {
  JSString* s;
  if (!aArgs.has(0)) {
    s = aCx->runtime()->commonNames[cn::undefined];
  } else {
    JS::Value v = aArgs.arg(0);
    s = v.IsString() ? v.ToString() : ConvertValueToString(aCx, v);
  }
  return s ? FlattenString(aCx, s) : nullptr;
}

// Takes null as the sign of a failed creation, which lets callers pass the result of an allocating
// call straight in and return what this returns.
bool SetString(NativeCall& aArgs, JSString* aString) {
  if (!aString) return false;
  aArgs.setResult(JS::StringValue(aString));
  return true;
}

// Returns -1 for a unit that is no hex digit, so callers must test the sign before they combine
// digits.
int HexValue(char16_t aUnit) {
  if (aUnit >= '0' && aUnit <= '9') return aUnit - '0';
  if (aUnit >= 'A' && aUnit <= 'F') return aUnit - 'A' + 10;
  if (aUnit >= 'a' && aUnit <= 'f') return aUnit - 'a' + 10;
  return -1;
}

// Both guards matter. strchr also finds the terminating zero, so unit 0 would count as a member of
// any set, and the cast to char drops high bits, so 0x0141 would be looked up as 0x41, the letter
// A.
bool InTable(const char* aSet, char16_t aUnit) {
  return aUnit < 128 && aUnit != 0 && strchr(aSet, char(aUnit));
}

// Units that escape copies unchanged; StringEscape must use the same set when it counts and when
// it writes.
constexpr char kEscapeSet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@*_+-./";
// Left alone by both URI encoders. The decoders do not consult this set, so an escape of one of
// these characters is decoded.
constexpr char kUnreservedSet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";
// Used in both directions by the whole-URI functions: encodeURI leaves these characters bare, and
// decodeURI leaves their escapes as they are.
constexpr char kReservedSet[] = ";/?:@&=+$,#";

}  // namespace

// ---- escape, unescape, uneval ----

bool StringEscape(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ArgumentString(aCx, args);
  if (!str) return false;
  uint32_t length = str->Length();
  // The exact output length first, so the buffer is allocated once.
  uint64_t count = 0;
  for (uint32_t i = 0; i < length; ++i) {
    char16_t c = str->CharAt(i);
    // An unchanged unit takes 1 place, one below 256 takes 3 and the rest take 6: a stays a, 0xE9
    // becomes %E9 and 0x20AC becomes %u20AC.
    count += InTable(kEscapeSet, c) ? 1 : c < 256 ? 3 : 6;
    // Tested after each unit, so the sum stops just past the limit and the later cast to size_t
    // gets a small number.
    if (count > JSString::kMaxLength) {
      aCx->ReportAllocationOverflow();
      return false;
    }
  }
  // An escape takes at least 3 places for one unit, so the sums agree only when no unit needs
  // escaping.
  if (count == length) return SetString(args, str);
  EngineVector<Latin1Char, 64> out;
  if (!out.Reserve(size_t(count))) {
    aCx->ReportOutOfMemory();
    return false;
  }
  // The appends below do not check for room. They rely on the Reserve above, so this loop must
  // sort units into the same three cases as the counting loop.
  for (uint32_t i = 0; i < length; ++i) {
    char16_t c = str->CharAt(i);
    if (InTable(kEscapeSet, c)) {
      out.InfallibleAppend(Latin1Char(c));
    } else if (c < 256) {
      out.InfallibleAppend(Latin1Char('%'));
      out.InfallibleAppend(Latin1Char(kHexUpper[c >> 4]));
      out.InfallibleAppend(Latin1Char(kHexUpper[c & 15]));
    } else {
      out.InfallibleAppend(Latin1Char('%'));
      out.InfallibleAppend(Latin1Char('u'));
      // Four digits from the highest down: for 0x20AC the shifts 12, 8, 4 and 0 give 2, 0, A and
      // C.
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.InfallibleAppend(Latin1Char(kHexUpper[(c >> shift) & 15]));
      }
    }
  }
  return SetString(args, NewStringCopyLatin1(aCx, out.Begin(), out.Length()));
}

bool StringUnescape(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* str = ArgumentString(aCx, args);
  if (!str) return false;
  uint32_t length = str->Length();
  StringBuilder sb(aCx);
  bool building = false;
  for (uint32_t k = 0; k < length; ++k) {
    char16_t c = str->CharAt(k);
    // Stays equal to k while no escape is recognised; otherwise it becomes the index of the
    // escape's last unit, and c holds the decoded unit.
    uint32_t escapeEnd = k;
    if (c == '%') {
      // The length test guarantees all four digits exist. In "%u20AC" at k = 0 they are units 2 to
      // 5, c becomes 0x20AC and escapeEnd becomes 5.
      if (k + 6 <= length && str->CharAt(k + 1) == 'u') {
        int v = 0;
        bool ok = true;
        // A bad digit mixes -1 into v, which does no harm because v is used only when ok is still
        // true.
        for (uint32_t j = k + 2; j < k + 6 && ok; ++j) {
          int h = HexValue(str->CharAt(j));
          ok = h >= 0;
          v = v * 16 + h;
        }
        if (ok) {
          c = char16_t(v);
          escapeEnd = k + 5;
        }
      }
      // A %u form that failed above also gets here and fails again, since u is no hex digit. A
      // malformed escape is therefore kept as plain text and raises no error, unlike in Decode.
      if (escapeEnd == k && k + 3 <= length) {
        int h1 = HexValue(str->CharAt(k + 1)), h2 = HexValue(str->CharAt(k + 2));
        if (h1 >= 0 && h2 >= 0) {
          c = char16_t(h1 * 16 + h2);
          escapeEnd = k + 2;
        }
      }
    }
    if (escapeEnd != k && !building) {
      // The first escape: everything before it goes in one copy.
      building = true;
      if (str->HasTwoByteChars() && !sb.WidenToTwoByte()) return false;
      bool ok = str->HasLatin1Chars() ? sb.Append(str->Latin1Chars(), k)
                                      : sb.Append(str->TwoByteChars(), k);
      if (!ok) return false;
    }
    // Until the first escape nothing is copied. From then on each unit goes in singly, either
    // decoded or as it stood.
    if (building && !sb.Append(c)) return false;
    // The loop's own increment then moves past the escape: for "%41b" escapeEnd is 2 and the next
    // unit read is 3, the b.
    k = escapeEnd;
  }
  if (!building) return SetString(args, str);
  return SetString(args, sb.FinishString());
}

// Builds source text for a value by trying the special cases first: undefined, strings, negative
// zero, and objects with a callable toSource. Whatever is left gets its ordinary string
// conversion.
bool StringUneval(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JS::Value v = args.arg(0);
  if (v.IsUndefined()) {
    return SetString(args, NewStringCopyLatin1(
                               aCx, reinterpret_cast<const Latin1Char*>("(void 0)"), 8));
  }
  if (v.IsString()) {
    JSString* str = FlattenString(aCx, v.ToString());
    if (!str) return false;
    char* quoted = QuoteString(aCx, str, '"');
    if (!quoted) return false;
    JSString* result = NewStringCopyUTF8N(aCx, std::span<const char>(quoted, strlen(quoted)));
    // The quoted buffer belongs to this function. It is freed before the result is looked at, so a
    // failed string creation does not leak it.
    js_free(quoted);
    return SetString(args, result);
  }
  // The ordinary number conversion prints -0 as 0 and would lose the sign; the comparison with 0
  // is true for both zeros, so signbit decides.
  if (v.IsNumber() && v.ToNumber() == 0 && signbit(v.ToNumber())) {
    return SetString(args, NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>("-0"), 2));
  }
  if (v.IsObject()) {
    JSObject* obj = v.ToObjectOrNull();
    JSAtom* name = Atomize(aCx, "toSource", 8);
    if (!name) return false;
    JS::Value method;
    if (!GetPropertyOfObject(aCx, obj, PropertyKey::NonIntAtom(name), &method)) return false;
    if (IsCallable(method)) {
      JS::Value result;
      if (!CallObject(aCx, method.ToObjectOrNull(), v, nullptr, 0, &result)) return false;
      // toSource may return any value, so its result is converted to a string as well.
      return SetString(args, ConvertValueToString(aCx, result));
    }
  }
  return SetString(args, ConvertValueToString(aCx, v));
}

// ---- URI encoding ----

namespace {

// Failed means an append to the builder failed; Malformed means an unpaired surrogate, for which
// the caller has to raise the URI error itself.
enum class EncodeResult { Failed = 0, Malformed = 1, Ok = 2 };

bool AppendEscapedByte(StringBuilder& aOut, uint8_t aByte) {
  return aOut.Append(char16_t('%')) && aOut.Append(char16_t(kHexUpper[aByte >> 4])) &&
         aOut.Append(char16_t(kHexUpper[aByte & 15]));
}

// Copies stretches of unescaped characters in one append each, and writes every other code point
// as the %XX forms of its UTF-8 bytes. If aChanged is still false on Ok, aOut has received nothing
// and the caller must use the input instead.
template <typename CharT>
EncodeResult EncodeChars(StringBuilder& aOut, const CharT* aChars, size_t aLength,
                         const char* aExtraSet, bool* aChanged) {
  // Index of the first character not yet copied to aOut; everything before it has been written,
  // either as it was or escaped.
  size_t runStart = 0;
  auto flushRun = [&](size_t aEnd) {
    return aEnd <= runStart || aOut.Append(aChars + runStart, aEnd - runStart);
  };
  for (size_t i = 0; i < aLength; ++i) {
    char16_t c = aChars[i];
    if (c < 128 && (InTable(kUnreservedSet, c) || (aExtraSet && InTable(aExtraSet, c)))) continue;
    if (!flushRun(i)) return EncodeResult::Failed;
    *aChanged = true;
    uint32_t cp = c;
    size_t next = i + 1;
    // Latin-1 characters end at 0xFF and cannot be surrogates, so only the two-byte version looks
    // for pairs.
    if constexpr (sizeof(CharT) == 2) {
      // A low surrogate met here has no high one before it, because a valid pair is consumed whole
      // below.
      if (c >= 0xDC00 && c <= 0xDFFF) return EncodeResult::Malformed;
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (next >= aLength || aChars[next] < 0xDC00 || aChars[next] > 0xDFFF) {
          return EncodeResult::Malformed;
        }
        // The constant joins both surrogate bases and the 0x10000 offset: (0xD800 << 10) + 0xDC00
        // - 0x10000. For D83D DE00 this gives 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
        cp = (uint32_t(c) << 10) + aChars[next] - 0x35FDC00;
        ++next;
      }
    }
    uint8_t bytes[4];
    size_t n;
    // Picks the shortest UTF-8 form: 0x20AC falls in the three-byte range, gives E2 82 AC and
    // comes out as %E2%82%AC.
    if (cp < 0x80) {
      bytes[0] = uint8_t(cp);
      n = 1;
    } else if (cp < 0x800) {
      bytes[0] = uint8_t(0xC0 | (cp >> 6));
      bytes[1] = uint8_t(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = uint8_t(0xE0 | (cp >> 12));
      bytes[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = uint8_t(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      bytes[0] = uint8_t(0xF0 | (cp >> 18));
      bytes[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = uint8_t(0x80 | (cp & 0x3F));
      n = 4;
    }
    for (size_t b = 0; b < n; ++b) {
      if (!AppendEscapedByte(aOut, bytes[b])) return EncodeResult::Failed;
    }
    runStart = next;
    // The loop adds 1, so this continues at next and steps over both halves of a surrogate pair.
    i = next - 1;
  }
  if (*aChanged && !flushRun(aLength)) return EncodeResult::Failed;
  return EncodeResult::Ok;
}

// aExtraSet names characters to leave bare besides the unreserved ones; null adds none.
bool Encode(JSContext* aCx, NativeCall& aArgs, const char* aExtraSet) {
  JSString* str = ArgumentString(aCx, aArgs);
  if (!str) return false;
  if (str->Empty()) return SetString(aArgs, aCx->runtime()->emptyString);
  StringBuilder sb(aCx);
  bool changed = false;
  EncodeResult r =
      str->HasLatin1Chars()
          ? EncodeChars(sb, str->Latin1Chars(), str->Length(), aExtraSet, &changed)
          : EncodeChars(sb, str->TwoByteChars(), str->Length(), aExtraSet, &changed);
  if (r == EncodeResult::Failed) return false;
  if (r == EncodeResult::Malformed) return ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
  if (!changed) return SetString(aArgs, str);
  return SetString(aArgs, sb.FinishString());
}

// The code point of a UTF-8 sequence, or -1 for an overlong form, a surrogate or a value above
// U+10FFFF.
int32_t Utf8ToCodePoint(const uint8_t* aBytes, size_t aCount) {
  // Indexed by sequence length, 2 to 4: the smallest code point that needs that many bytes. C0 80
  // decodes to 0, below 0x80, and is refused as overlong.
  static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The mask strips the length marker from the lead byte. For E2 82 AC it is 0x0F, so cp runs 0x2,
  // 0x82, 0x20AC.
  uint32_t cp = aBytes[0] & (0x7F >> aCount);
  for (size_t i = 1; i < aCount; ++i) cp = (cp << 6) | (aBytes[i] & 0x3F);
  if (cp < kMinimum[aCount] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
  return int32_t(cp);
}

// Decodes each escape or escape sequence and copies the text between them in runs, as EncodeChars
// does. Any malformed escape or invalid UTF-8 makes the whole call fail with the URI error.
bool Decode(JSContext* aCx, NativeCall& aArgs, const char* aReservedSet) {
  JSString* str = ArgumentString(aCx, aArgs);
  if (!str) return false;
  if (str->Empty()) return SetString(aArgs, aCx->runtime()->emptyString);
  uint32_t length = str->Length();
  StringBuilder sb(aCx);
  bool changed = false;
  uint32_t runStart = 0;
  auto flushRun = [&](uint32_t aEnd) {
    if (aEnd <= runStart) return true;
    return str->HasLatin1Chars() ? sb.Append(str->Latin1Chars() + runStart, aEnd - runStart)
                                 : sb.Append(str->TwoByteChars() + runStart, aEnd - runStart);
  };
  // Reads one %XX at aPos; false means the text there is cut short, has no percent sign or has a
  // bad digit.
  auto byteAt = [&](uint32_t aPos, uint8_t* aOut) {
    if (aPos + 2 >= length || str->CharAt(aPos) != '%') return false;
    int h1 = HexValue(str->CharAt(aPos + 1)), h2 = HexValue(str->CharAt(aPos + 2));
    if (h1 < 0 || h2 < 0) return false;
    *aOut = uint8_t(h1 * 16 + h2);
    return true;
  };
  for (uint32_t k = 0; k < length; ++k) {
    if (str->CharAt(k) != '%') continue;
    uint32_t start = k;
    uint8_t b;
    if (!byteAt(k, &b)) return ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
    // From here k is the last unit of the escape, ready for the loop's increment.
    k += 2;
    if (b < 0x80) {
      // The escape is not flushed and runStart stays, so its three units are copied with the
      // surrounding run. decodeURI("%23") thus returns its argument unchanged.
      if (aReservedSet && InTable(aReservedSet, char16_t(b))) continue;
      if (!flushRun(start) || !sb.Append(char16_t(b))) return false;
      changed = true;
      runStart = k + 1;
      continue;
    }
    // The count of leading 1 bits is the sequence length: 0xE2 is 11100010, so n is 3. A count of
    // 1 is a continuation byte without a lead byte.
    int n = 0;
    while (n < 8 && (b & (0x80 >> n))) ++n;
    if (n == 1 || n > 4) return ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
    uint8_t bytes[4] = {b};
    for (int j = 1; j < n; ++j) {
      uint8_t cont;
      // Each continuation byte must itself be an escape that follows directly and has the top bits
      // 10.
      if (!byteAt(k + 1, &cont) || (cont & 0xC0) != 0x80) {
        return ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
      }
      bytes[j] = cont;
      k += 3;
    }
    int32_t cp = Utf8ToCodePoint(bytes, size_t(n));
    if (cp < 0) return ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
    if (!flushRun(start)) return false;
    // Above 0xFFFF a pair is written. 0xD7C0 is 0xD800 less 0x10000 >> 10, so 0x1F600 gives 0xD7C0
    // + 0x7D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    bool ok = cp < 0x10000 ? sb.Append(char16_t(cp))
                           : sb.Append(char16_t(0xD7C0 + (cp >> 10))) &&
                                 sb.Append(char16_t(0xDC00 + (cp & 0x3FF)));
    if (!ok) return false;
    changed = true;
    runStart = k + 1;
  }
  if (!changed) return SetString(aArgs, str);
  if (!flushRun(length)) return false;
  return SetString(aArgs, sb.FinishString());
}

}  // namespace

bool EncodeURINative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return Encode(aCx, args, kReservedSet);
}

bool EncodeURIComponentNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return Encode(aCx, args, nullptr);
}

// Escapes of reserved characters survive, so "%2F%41" becomes "%2FA".
bool DecodeURINative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return Decode(aCx, args, kReservedSet);
}

// With no reserved set every valid escape is decoded, so "%2F%41" becomes "/A".
bool DecodeURIComponentNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  return Decode(aCx, args, nullptr);
}

// The encodeURI rules for raw characters. There is no source string to hand back, so unchanged
// text is copied into a new string. Null means failure.
JSString* EncodeURIChars(JSContext* aCx, const Latin1Char* aChars, size_t aLength) {
  StringBuilder sb(aCx);
  bool changed = false;
  EncodeResult r = EncodeChars(sb, aChars, aLength, kReservedSet, &changed);
  if (r == EncodeResult::Failed) return nullptr;
  if (r == EncodeResult::Malformed) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_BAD_URI);
    return nullptr;
  }
  return changed ? sb.FinishString() : NewStringCopyLatin1(aCx, aChars, aLength);
}

}  // namespace js
