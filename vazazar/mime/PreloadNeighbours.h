// What the preload checks need of the layers above networking: the media-query evaluation
// against a document, the image library's and the media decoders' type support, and the
// document's console. The JavaScript and JSON type tests default to the standards' own lists.
#ifndef VAZAZAR_MIME_PRELOADNEIGHBOURS_H_
#define VAZAZAR_MIME_PRELOADNEIGHBOURS_H_

#include "kelcom/base/Seam.h"
#include "kelcom/strings/bqString.h"

namespace halvane::dom {
class Document;
}

namespace halvane::net {

enum class CanPlay : uint8_t { kNo, kMaybe, kProbably };

struct PreloadHooks {
  // Whether the media list aMedia (UTF-8) matches aDocument. Default: without the style system
  // nothing can be evaluated, so no list matches (noted once).
  bool (*mediaMatches)(halvane::dom::Document* aDocument, const bqACString& aMedia);
  // A JavaScript MIME type (the HTML standard's essence list; lower-case input).
  bool (*isJavaScriptMimeType)(const bqAString& aType);
  // A JSON MIME type ("application/json", "text/json" or a "+json" subtype; lower-case input).
  bool (*isJsonMimeType)(const bqAString& aType);
  // The image library's answer for aType with its accepted-types argument aAccepted. Default:
  // no image library, no type (noted once).
  bool (*isImageTypeSupported)(const bqAString& aType, uint32_t aAccepted);
  // The media decoders' container test of a type that parsed as a media container type; false
  // in aParsed when it does not parse. Default: no decoders, "no" (noted once).
  CanPlay (*canPlayContainer)(const bqAString& aType, bool* aParsed);
  // Reports the localised warning aKey with category aCategory and one parameter to the
  // document's console. Default: one line to the "Neighbours" log module.
  void (*warnToConsole)(halvane::dom::Document* aDocument, const char* aCategory, const char* aKey,
                        const bqAString& aParam);
};

halvane::Seam<PreloadHooks>& PreloadSeam();
inline const PreloadHooks& GetPreloadHooks() { return PreloadSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_MIME_PRELOADNEIGHBOURS_H_
