/*
 * Supplies the default hooks behind the preload checks, held in one seam object that PreloadSeam
 * hands out. JavaScript and JSON types are judged here by their text alone. The hooks for media
 * queries, images, containers and the console only note the missing neighbour, and those that
 * return an answer refuse.
 */
#include "vazazar/mime/PreloadNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {

namespace {

// Case counts here, so callers must pass lower-cased text.
bool EqualsAscii(const bqAString& aText, const char* aLiteral) {
  uint32_t i = 0;
  for (; aLiteral[i]; ++i) {
    if (i >= aText.Length() || aText.CharAt(i) != char16_t(aLiteral[i])) return false;
  }
  return i == aText.Length();
}

// With this default, a preload that has a media query does not pass the checks.
bool NoMediaEvaluation(halvane::dom::Document*, const bqACString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("media-query evaluation of preloads");
  return false;
}

// The whole text must match, so "text/javascript;charset=utf-8" is refused.
bool StandardJavaScriptType(const bqAString& aType) {
  static const char* const kTypes[] = {"application/ecmascript",
                                       "application/javascript",
                                       "application/x-ecmascript",
                                       "application/x-javascript",
                                       "text/ecmascript",
                                       "text/javascript",
                                       "text/javascript1.0",
                                       "text/javascript1.1",
                                       "text/javascript1.2",
                                       "text/javascript1.3",
                                       "text/javascript1.4",
                                       "text/javascript1.5",
                                       "text/jscript",
                                       "text/livescript",
                                       "text/x-ecmascript",
                                       "text/x-javascript"};
  for (const char* type : kTypes) {
    if (EqualsAscii(aType, type)) return true;
  }
  return false;
}

bool StandardJsonType(const bqAString& aType) {
  if (EqualsAscii(aType, "application/json") || EqualsAscii(aType, "text/json")) return true;
  uint32_t slash = aType.IndexOfChar(u'/');
  // The length test comes before the unsigned subtraction below, which would wrap for shorter
  // text.
  if (slash == bqAString::kNotFound || aType.Length() < 5) return false;
  uint32_t suffix = aType.Length() - 5;
  // The suffix must start after the slash. "application/ld+json" has its slash at 11 and the
  // suffix at 14 and passes, while "x/json" has both at 1 and fails.
  if (suffix <= slash) return false;
  for (uint32_t i = 0; i < 5; ++i) {
    if (aType.CharAt(suffix + i) != char16_t("+json"[i])) return false;
  }
  return true;
}

bool NoImageLibrary(const bqAString&, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the image library's type support");
  return false;
}

// Reports the type as unparsed as well as kNo, so an audio or video preload that names a type is
// refused.
CanPlay NoMediaDecoders(const bqAString&, bool* aParsed) {
  HLV_NOTE_MISSING_NEIGHBOUR("the media decoders' container test");
  *aParsed = false;
  return CanPlay::kNo;
}

void NoConsole(halvane::dom::Document*, const char*, const char*, const bqAString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the document console of preload warnings");
}

// constinit requires constant initialization, so the table is ready even for code that runs during
// static initialization.
constinit halvane::Seam<PreloadHooks> sPreloadSeam({
    .mediaMatches = NoMediaEvaluation,
    .isJavaScriptMimeType = StandardJavaScriptType,
    .isJsonMimeType = StandardJsonType,
    .isImageTypeSupported = NoImageLibrary,
    .canPlayContainer = NoMediaDecoders,
    .warnToConsole = NoConsole,
});

}  // namespace

halvane::Seam<PreloadHooks>& PreloadSeam() { return sPreloadSeam; }

}  // namespace halvane::net
