// Feeds arbitrary bytes to the preference-file parser as a default and as a user file. The
// result must be false exactly when an error was reported; every message names the path, holds
// the error marker, and its offset leaves a known static text. The text lives in a buffer of
// exactly length + 1 bytes, so AddressSanitizer catches any read past the final zero byte.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "modules/libpref/parser/PrefsParser.h"

namespace {

constexpr char kPath[] = "fuzz/prefs.js";
constexpr std::string_view kMarker = ": prefs parse error: ";

constexpr const char* kStaticTexts[] = {
    "unexpected character",
    "unterminated /* comment",
    "expected '/' or '*' after '/'",
    "unknown keyword",
    "unexpected character in integer literal",
    "integer literal overflowed",
    "unterminated string literal",
    "\\x00 is not allowed",
    "malformed \\x escape sequence",
    "\\u0000 is not allowed",
    "expected high surrogate before low surrogate",
    "expected low surrogate after high surrogate",
    "invalid low surrogate after high surrogate",
    "malformed \\u escape sequence",
    "unexpected escape sequence character after '\\'",
    "expected pref specifier at start of pref definition",
    "expected 'user_pref' at start of pref definition",
    "expected '(' after pref specifier",
    "expected pref name after '('",
    "expected ',' after pref name",
    "expected integer literal after '+'",
    "expected integer literal after '-'",
    "expected pref value after ','",
    "expected ')' after pref value",
    "expected pref attribute after ','",
    "expected ',' or ')' after pref attribute",
    "expected ',' or ')' after pref value",
    "expected ';' after ')'",
};

size_t gErrorCount;
PrefValueKind gFileKind;

void CheckPref(const char* aName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
               bool aIsSticky, bool aIsLocked) {
  (void)strlen(aName);
  if (aType == PrefType::String) {
    (void)strlen(aValue.mStringVal);
  } else if (aType != PrefType::Int && aType != PrefType::Bool) {
    abort();
  }
  if (gFileKind == PrefValueKind::User &&
      (aKind != PrefValueKind::User || aIsSticky || aIsLocked)) {
    abort();
  }
}

void CheckError(const char* aMessage, uint32_t aOffset) {
  ++gErrorCount;
  std::string_view message(aMessage);
  if (message.substr(0, strlen(kPath)) != kPath ||
      message.find(kMarker) == std::string_view::npos || aOffset > message.size()) {
    abort();
  }
  std::string_view text = message.substr(aOffset);
  for (const char* known : kStaticTexts) {
    if (text == known) {
      if (message.substr(aOffset - kMarker.size(), kMarker.size()) != kMarker) {
        abort();
      }
      return;
    }
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > (1u << 20)) {
    return 0;
  }
  char* text = static_cast<char*>(malloc(aSize + 1));
  if (!text) {
    return 0;
  }
  memcpy(text, aData, aSize);
  text[aSize] = '\0';
  for (PrefValueKind kind : {PrefValueKind::Default, PrefValueKind::User}) {
    gErrorCount = 0;
    gFileKind = kind;
    bool ok = pref_file_parse(kPath, kind, text, aSize, CheckPref, CheckError);
    if (ok != (gErrorCount == 0)) {
      abort();
    }
  }
  free(text);
  return 0;
}
