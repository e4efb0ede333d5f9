// The checks a preload (a "preload" link, from an element or a Link header) passes before it
// starts: a known "as" destination, a matching media query and a type the engine can use for
// that destination. A preload that fails is dropped with WarnIgnoredPreload. Main thread.
#ifndef VAZAZAR_MIME_PRELOADCHECKS_H_
#define VAZAZAR_MIME_PRELOADCHECKS_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"
#include "vazazar/mime/PreloadNeighbours.h"

class bqIURI;

namespace halvane::net {

// The enumerated "as" values; 0 is the invalid value.
enum PreloadDestination : uint32_t {
  DESTINATION_INVALID = 0,
  DESTINATION_AUDIO = 1,
  DESTINATION_FONT = 4,
  DESTINATION_IMAGE = 5,
  DESTINATION_SCRIPT = 9,
  DESTINATION_STYLE = 12,
  DESTINATION_TRACK = 13,
  DESTINATION_VIDEO = 14,
  DESTINATION_FETCH = 17,
  DESTINATION_JSON = 18,
  DESTINATION_TEXT = 19,
};

// Content-policy types of the destinations.
constexpr uint32_t TYPE_INVALID = 0;
constexpr uint32_t TYPE_SCRIPT = 2;
constexpr uint32_t TYPE_IMAGE = 3;
constexpr uint32_t TYPE_STYLESHEET = 4;
constexpr uint32_t TYPE_FONT = 14;
constexpr uint32_t TYPE_INTERNAL_AUDIO = 30;
constexpr uint32_t TYPE_INTERNAL_VIDEO = 31;
constexpr uint32_t TYPE_INTERNAL_TRACK = 32;
constexpr uint32_t TYPE_INTERNAL_FETCH_PRELOAD = 54;
constexpr uint32_t TYPE_JSON = 62;
constexpr uint32_t TYPE_TEXT = 65;

// Case-insensitive; anything else, the empty text included, is DESTINATION_INVALID.
uint32_t ParseAsAttribute(const bqAString& aText);
uint32_t AsValueToContentPolicy(uint32_t aAs);
bool IsScriptLikeOrInvalidDestination(const bqAString& aAs);
bool IsFontMimeType(const bqAString& aType);
bool CheckPreloadAttrs(uint32_t aAs, const bqAString& aType, const bqAString& aMedia,
                       halvane::dom::Document* aDocument);
// "PreloadIgnoredInvalidAttr" with the URI's spec (at most 128 characters) or aFallback.
void WarnIgnoredPreload(halvane::dom::Document* aDocument, bqIURI* aURI,
                        const bqAString& aFallback);

}  // namespace halvane::net

#endif  // VAZAZAR_MIME_PRELOADCHECKS_H_
