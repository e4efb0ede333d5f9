/*
 * Tests how preload requests are judged: the "as" word is parsed to a destination number, the
 * number is mapped to a content policy, and CheckPreloadAttrs weighs it against type and media.
 * Answers that depend on a document or on image and media support are replaced by fixed ones
 * through PreloadSeam, so the tables need no browser. Warnings come back through the same hooks
 * into the shared sWarnings, which a test has to clear before it counts them.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/mime/PreloadChecks.h"

namespace halvane::net {
namespace {

// The span leaves out the terminating NUL, so "" gives an empty string, which the tables use for
// an attribute without a value.
bqString W(const char* aText) {
  bqString s;
  AssignUtf8AsUtf16(s, std::span(aText, strlen(aText)));
  return s;
}

std::string Utf8(const bqAString& aText) {
  bqCString out;
  // ASSERT_TRUE needs a void function, so a failed conversion is reported here with EXPECT_TRUE
  // and the test goes on.
  EXPECT_TRUE(AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0));
  return std::string(out.get());
}

// A screen document: "print" media never match; images of "image/png" and containers of
// "audio/ogg" are supported. The warnings land in sWarnings.
std::vector<std::string> sWarnings;
PreloadHooks ScreenDocument() {
  // Starting from a copy of the current hooks leaves a hook that is not replaced below as it was.
  PreloadHooks hooks = GetPreloadHooks();
  hooks.mediaMatches = [](halvane::dom::Document*, const bqACString& aMedia) {
    return std::string(aMedia.get()) != "print";
  };
  // The test of aAccepted makes the "image/png" row fail when the caller passes a value other than
  // 1.
  hooks.isImageTypeSupported = [](const bqAString& aType, uint32_t aAccepted) {
    return aAccepted == 1 && Utf8(aType) == "image/png";
  };
  // "notatype" and "video/none" are both answered kNo, but only the one with a slash is reported
  // as parsed.
  hooks.canPlayContainer = [](const bqAString& aType, bool* aParsed) {
    *aParsed = Utf8(aType).find('/') != std::string::npos;
    return Utf8(aType) == "audio/ogg" ? CanPlay::kMaybe : CanPlay::kNo;
  };
  hooks.warnToConsole = [](halvane::dom::Document*, const char* aCategory, const char* aKey,
                           const bqAString& aParam) {
    sWarnings.push_back(std::string(aCategory) + "|" + aKey + "|" + Utf8(aParam));
  };
  return hooks;
}

// "Style" and "FONT" show that case is ignored, "styles" that the whole word must match.
TEST(PreloadChecks, DestinationsAndTypes) {
  struct Row {
    const char* mAs;
    uint32_t mValue;
    uint32_t mPolicy;
  } const kRows[] = {
      {"Style", DESTINATION_STYLE, TYPE_STYLESHEET},
      {"script", DESTINATION_SCRIPT, TYPE_SCRIPT},
      {"FONT", DESTINATION_FONT, TYPE_FONT},
      {"image", DESTINATION_IMAGE, TYPE_IMAGE},
      {"audio", DESTINATION_AUDIO, TYPE_INTERNAL_AUDIO},
      {"video", DESTINATION_VIDEO, TYPE_INTERNAL_VIDEO},
      {"track", DESTINATION_TRACK, TYPE_INTERNAL_TRACK},
      {"fetch", DESTINATION_FETCH, TYPE_INTERNAL_FETCH_PRELOAD},
      {"json", DESTINATION_JSON, TYPE_JSON},
      {"text", DESTINATION_TEXT, TYPE_TEXT},
      {"document", DESTINATION_INVALID, TYPE_INVALID},
      {"", DESTINATION_INVALID, TYPE_INVALID},
      {"styles", DESTINATION_INVALID, TYPE_INVALID},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mAs);
    EXPECT_EQ(ParseAsAttribute(W(row.mAs)), row.mValue);
    // The parsed value is fed on, which shows that an invalid destination also ends as
    // TYPE_INVALID.
    EXPECT_EQ(AsValueToContentPolicy(ParseAsAttribute(W(row.mAs))), row.mPolicy);
  }
  // Numbers without a policy must give TYPE_INVALID, not the policy of a neighbouring value.
  for (uint32_t unused : {0u, 2u, 3u, 6u, 7u, 8u, 10u, 11u, 15u, 16u, 20u}) {
    EXPECT_EQ(AsValueToContentPolicy(unused), TYPE_INVALID) << unused;
  }
  for (const char* notScriptLike : {"fetch", "Document", "iframe", "webidentity", "xslt", "text"}) {
    EXPECT_FALSE(IsScriptLikeOrInvalidDestination(W(notScriptLike))) << notScriptLike;
  }
  // True covers two cases: script-like words, and words that name no destination, here "" and
  // "unknown".
  for (const char* scriptLike : {"script", "worker", "", "unknown"}) {
    EXPECT_TRUE(IsScriptLikeOrInvalidDestination(W(scriptLike))) << scriptLike;
  }
  EXPECT_TRUE(IsFontMimeType(W("font/woff2")));
  EXPECT_FALSE(IsFontMimeType(W("application/font-woff")));
  EXPECT_FALSE(IsFontMimeType(W("")));
}

// An empty type or media sets no limit: the "style" row without a type passes on "screen" alone.
// "fetch" and "text" take made-up types, while "document" fails with both columns empty because
// its destination is invalid.
TEST(PreloadChecks, CheckPreloadAttrsTable) {
  halvane::AutoSeamOverride guard(PreloadSeam(), ScreenDocument());
  struct Row {
    const char* mAs;
    const char* mType;
    const char* mMedia;
    bool mPasses;
  } const kRows[] = {
      {"font", "font/woff2", "", true},
      {"font", "application/font-woff", "", false},
      {"fetch", "made/up", "", true},
      {"text", "anything", "", true},
      {"track", "text/vtt", "", true},
      {"track", "text/plain", "", false},
      {"style", "TEXT/CSS", "", true},
      {"style", "text/css", "print", false},
      {"style", "", "screen", true},
      {"script", "text/JavaScript", "", true},
      {"script", "text/plain", "", false},
      {"image", "image/png", "", true},
      {"image", "image/x-none", "", false},
      {"audio", "audio/ogg", "", true},
      {"video", "video/none", "", false},
      {"audio", "notatype", "", false},
      {"json", "application/ld+json", "", true},
      {"json", "text/html", "", false},
      {"document", "", "", false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.mAs) + " " + row.mType + " " + row.mMedia);
    EXPECT_EQ(CheckPreloadAttrs(ParseAsAttribute(W(row.mAs)), W(row.mType), W(row.mMedia), nullptr),
              row.mPasses);
  }
}

TEST(PreloadChecks, WarningCutsTheSpec) {
  halvane::AutoSeamOverride guard(PreloadSeam(), ScreenDocument());
  sWarnings.clear();
  // The prefix has 20 characters, so the spec has 300, and the cut to 128 keeps the prefix and 108
  // times "a".
  std::string longSpec = "https://example.com/" + std::string(280, 'a');
  bqCOMPtr<bqIURI> uri;
  bqCString spec;
  spec.AssignChars(longSpec.c_str());
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(uri), spec), BQ_OK);
  WarnIgnoredPreload(nullptr, uri, W("fallback"));
  // Without a URI the third argument is reported in place of the spec.
  WarnIgnoredPreload(nullptr, nullptr, W("fallback"));
  ASSERT_EQ(sWarnings.size(), 2u);
  EXPECT_EQ(sWarnings[0], "DOM|PreloadIgnoredInvalidAttr|" + longSpec.substr(0, 128));
  EXPECT_EQ(sWarnings[1], "DOM|PreloadIgnoredInvalidAttr|fallback");
}

}  // namespace
}  // namespace halvane::net
