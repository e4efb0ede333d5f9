// Turns arbitrary bytes into engine strings through the embedding's creators and encodes them
// back. Bytes that are valid UTF-8 round-trip byte for byte through the UTF-8 creator; other
// bytes are refused with a pending exception. Read as Latin-1 they always make a string whose
// UTF-8 is each byte's code point; read as UTF-16 (pairs of bytes, little-endian) they encode
// with every lone surrogate as U+FFFD. Nothing may stop the process.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/fuzz/FuzzEngine.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// The engine of the run, shut down at exit with its realm.
JSContext* StartEngine() {
  JSContext* cx = js::fuzz::StartedEngineContext(1024 * 1024);
  static js::Realm* sRealm = js::NewRealmWithGlobal(cx);
  HLV_RELEASE_ASSERT(sRealm);
  // Registered after the engine's own shut-down, so it runs before it.
  atexit([] { js::DestroyRealm(js::fuzz::StartedContextSlot(), sRealm); });
  return cx;
}

void AppendUTF8(std::string& aOut, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aOut += char(aCodePoint);
  } else if (aCodePoint < 0x800) {
    aOut += char(0xC0 | (aCodePoint >> 6));
    aOut += char(0x80 | (aCodePoint & 0x3F));
  } else if (aCodePoint < 0x10000) {
    aOut += char(0xE0 | (aCodePoint >> 12));
    aOut += char(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += char(0x80 | (aCodePoint & 0x3F));
  } else {
    aOut += char(0xF0 | (aCodePoint >> 18));
    aOut += char(0x80 | ((aCodePoint >> 12) & 0x3F));
    aOut += char(0x80 | ((aCodePoint >> 6) & 0x3F));
    aOut += char(0x80 | (aCodePoint & 0x3F));
  }
}

// The strict UTF-8 decoding: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(const uint8_t* aBytes, size_t aLength) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < aLength) {
    uint8_t b = aBytes[i];
    size_t extra;
    if (b < 0x80) {
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
    } else {
      return false;
    }
    if (aLength - i <= extra) return false;
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      if ((aBytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (aBytes[i + k] & 0x3F);
    }
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string Encoded(JSContext* aCx, JSString* aString) {
  char* bytes = JS::EncodeStringToUTF8(aCx, aString);
  HLV_RELEASE_ASSERT(bytes);
  // The text may hold NUL characters: its length is the UTF-8 length.
  std::string text(bytes, JS::GetStringUTF8Length(aCx, aString));
  js_free(bytes);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static JSContext* cx = StartEngine();
  size_t length = aSize;
  const char* text = reinterpret_cast<const char*>(aData);

  JSString* utf8 = JS::NewStringCopyUTF8(cx, JS::UTF8Chars{text, text + length});
  if (IsValidUTF8(aData, length)) {
    HLV_RELEASE_ASSERT(utf8, "valid UTF-8 was refused");
    HLV_RELEASE_ASSERT(Encoded(cx, utf8) == std::string(text, length), "UTF-8 did not round-trip");
  } else {
    HLV_RELEASE_ASSERT(!utf8 && JS::IsExceptionPending(cx), "malformed UTF-8 was accepted");
    JS::ClearPendingException(cx);
  }

  JSString* latin1 =
      JS::NewStringCopyLatin1(cx, reinterpret_cast<const Latin1Char*>(aData), length);
  HLV_RELEASE_ASSERT(latin1);
  std::string expected;
  for (size_t i = 0; i < length; ++i) AppendUTF8(expected, aData[i]);
  HLV_RELEASE_ASSERT(Encoded(cx, latin1) == expected, "Latin-1 encoded wrongly");

  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < length; i += 2) units.push_back(char16_t(aData[i] | (aData[i + 1] << 8)));
  expected.clear();
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendUTF8(expected, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendUTF8(expected, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
  }
  JSString* wide = JS::NewStringCopyTwoByte(cx, units.data(), units.size());
  HLV_RELEASE_ASSERT(wide);
  std::string encoded = Encoded(cx, wide);
  HLV_RELEASE_ASSERT(encoded == expected, "UTF-16 encoded wrongly");
  return 0;
}
