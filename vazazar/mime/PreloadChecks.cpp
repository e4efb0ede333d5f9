/*
 * Decides whether a preload may start and reports the ones that are dropped. The "as" text becomes
 * a number through ParseAsAttribute, and CheckPreloadAttrs takes that number through the policy
 * table, the media query and finally the type. Questions that need the engine, such as media
 * matching or decoder support, go through the hooks from GetPreloadHooks, while style, font and
 * track types are compared here.
 */
#include "vazazar/mime/PreloadChecks.h"

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/bqIURI.h"

namespace halvane::net {

namespace {

struct AsRow {
  const char* mText;
  uint32_t mValue;
};
// The texts must stay lower case, because the comparison folds only the attribute's characters.
constexpr AsRow kAsValues[] = {
    {"audio", DESTINATION_AUDIO},   {"font", DESTINATION_FONT},   {"image", DESTINATION_IMAGE},
    {"script", DESTINATION_SCRIPT}, {"style", DESTINATION_STYLE}, {"track", DESTINATION_TRACK},
    {"video", DESTINATION_VIDEO},   {"fetch", DESTINATION_FETCH}, {"json", DESTINATION_JSON},
    {"text", DESTINATION_TEXT},
};

// Content-policy types by enumerated value, 1 to 19.
constexpr uint32_t kPolicies[19] = {
    TYPE_INTERNAL_AUDIO,
    TYPE_INVALID,
    TYPE_INVALID,
    TYPE_FONT,
    TYPE_IMAGE,
    TYPE_INVALID,
    TYPE_INVALID,
    TYPE_INVALID,
    TYPE_SCRIPT,
    TYPE_INVALID,
    TYPE_INVALID,
    TYPE_STYLESHEET,
    TYPE_INTERNAL_TRACK,
    TYPE_INTERNAL_VIDEO,
    TYPE_INVALID,
    TYPE_INVALID,
    TYPE_INTERNAL_FETCH_PRELOAD,
    TYPE_JSON,
    TYPE_TEXT,
};

// Both lengths must agree: "fon" fails inside the loop for "font", and "fonts" fails at the final
// length test.
bool EqualsIgnoreCaseAscii(const bqAString& aText, const char* aLiteral) {
  uint32_t i = 0;
  for (; aLiteral[i]; ++i) {
    if (i >= aText.Length()) return false;
    char16_t c = aText.CharAt(i);
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    if (c != char16_t(aLiteral[i])) return false;
  }
  return i == aText.Length();
}

bool EqualsExact(const bqAString& aText, const char* aLiteral) {
  uint32_t i = 0;
  for (; aLiteral[i]; ++i) {
    if (i >= aText.Length() || aText.CharAt(i) != char16_t(aLiteral[i])) return false;
  }
  return i == aText.Length();
}

bqString LowerCased(const bqAString& aText) {
  bqString lower;
  halvane::unicode::ToLowerCase(aText, lower);
  return lower;
}

}  // namespace

uint32_t ParseAsAttribute(const bqAString& aText) {
  for (const AsRow& row : kAsValues) {
    if (EqualsIgnoreCaseAscii(aText, row.mText)) return row.mValue;
  }
  return DESTINATION_INVALID;
}

uint32_t AsValueToContentPolicy(uint32_t aAs) {
  // The range test guards the index below: 4 reads slot 3, the font policy. Values in the gaps,
  // such as 2, read a TYPE_INVALID slot.
  if (aAs < 1 || aAs > 19) return TYPE_INVALID;
  return kPolicies[aAs - 1];
}

// The list names what is not script-like, so every other word gives true: "script", an unknown
// word and the empty text alike.
bool IsScriptLikeOrInvalidDestination(const bqAString& aAs) {
  static const char* const kNotScriptLike[] = {
      "fetch",  "audio", "document",    "embed",  "font",   "frame",
      "iframe", "image", "manifest",    "object", "report", "style",
      "track",  "video", "webidentity", "xslt",   "json",   "text"};
  for (const char* destination : kNotScriptLike) {
    if (EqualsIgnoreCaseAscii(aAs, destination)) return false;
  }
  return true;
}

// The comparison is case-sensitive. CheckPreloadAttrs passes a type it has already lower-cased.
bool IsFontMimeType(const bqAString& aType) {
  for (const char* type : {"font/otf", "font/sfnt", "font/ttf", "font/woff", "font/woff2"}) {
    if (EqualsExact(aType, type)) return true;
  }
  return false;
}

bool CheckPreloadAttrs(uint32_t aAs, const bqAString& aType, const bqAString& aMedia,
                       halvane::dom::Document* aDocument) {
  if (AsValueToContentPolicy(aAs) == TYPE_INVALID) return false;
  const PreloadHooks& hooks = GetPreloadHooks();
  // An empty media text sets no condition. Text that cannot be converted to UTF-8 fails the check.
  if (!aMedia.IsEmpty()) {
    bqCString media;
    if (!AppendUtf16AsUtf8(media, aMedia.Data(), aMedia.Length(), 0)) return false;
    if (!hooks.mediaMatches(aDocument, media)) return false;
  }
  // Without a type there is nothing to rule out, and fetch and text destinations accept any type.
  if (aType.IsEmpty() || aAs == DESTINATION_FETCH || aAs == DESTINATION_TEXT) return true;
  bqString type = LowerCased(aType);
  switch (aAs) {
    case DESTINATION_SCRIPT:
      return hooks.isJavaScriptMimeType(type);
    case DESTINATION_IMAGE:
      return hooks.isImageTypeSupported(type, 1);
    case DESTINATION_STYLE:
      return EqualsExact(type, "text/css");
    case DESTINATION_FONT:
      return IsFontMimeType(type);
    case DESTINATION_TRACK:
      return EqualsExact(type, "text/vtt");
    case DESTINATION_AUDIO:
    case DESTINATION_VIDEO: {
      bool parsed = false;
      CanPlay answer = hooks.canPlayContainer(type, &parsed);
      // The answer counts only if the type could be parsed. Any answer other than kNo then passes.
      return parsed && answer != CanPlay::kNo;
    }
    case DESTINATION_JSON:
      return hooks.isJsonMimeType(type);
    // A destination added to the tables without a case here is refused as soon as it carries a
    // type.
    default:
      return false;
  }
}

void WarnIgnoredPreload(halvane::dom::Document* aDocument, bqIURI* aURI,
                        const bqAString& aFallback) {
  bqString param;
  bqCString spec;
  if (aURI && BQ_SUCCEEDED(aURI->GetSpec(spec))) {
    if (spec.Length() > 128) spec.Truncate(128);
    AssignUtf8AsUtf16(param, std::span(spec.Data(), spec.Length()));
  } else {
    // The fallback serves a null URI or a failed GetSpec, and it is passed on at full length.
    param.AssignString(aFallback);
  }
  GetPreloadHooks().warnToConsole(aDocument, "DOM", "PreloadIgnoredInvalidAttr", param);
}

}  // namespace halvane::net
