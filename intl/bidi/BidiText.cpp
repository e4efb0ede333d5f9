/*
 * Wraps ICU's bidi algorithm for one paragraph at a time. Analyze resolves the text and keeps the
 * ICU object in mParagraph and the length in mLength; the direction, level and run queries then
 * read from these, and another Analyze replaces them. FirstStrongDirection and VisualOrderOf use
 * neither and work on their arguments alone.
 */
#include "intl/bidi/BidiText.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <vector>

#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

BidiText::~BidiText() {
  if (mParagraph) {
    ubidi_close(mParagraph);
  }
}

ICUResult BidiText::Analyze(std::span<const char16_t> aText, BidiLevel aParagraphLevel) {
  if (mParagraph) {
    ubidi_close(mParagraph);
    mParagraph = nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Sized for the text up front; the 0 leaves the memory for runs to be allocated when they are
  // first needed, which is why RunCount can still fail later.
  mParagraph = ubidi_openSized(int32_t(aText.size()), 0, &status);
  HLV_RELEASE_ASSERT(U_SUCCESS(status), "out of memory for a bidi paragraph");
  mLength = int32_t(aText.size());
  // ICU refuses a null text even when it is empty, which an empty span may well carry.
  static const char16_t kEmpty = 0;
  const char16_t* text = aText.empty() ? &kEmpty : aText.data();
  // ICU keeps the pointer and does not copy the text, so the caller's buffer must stay alive and
  // unchanged while this analysis is queried. The static character above meets that for empty
  // text.
  ubidi_setPara(mParagraph, reinterpret_cast<const UChar*>(text), mLength,
                UBiDiLevel(uint8_t(aParagraphLevel)), nullptr, &status);
  HLV_RELEASE_ASSERT(U_SUCCESS(status), "bidi paragraph could not be resolved");
  return ICUResult::Ok();
}

BidiParagraphDirection BidiText::OverallDirection() const {
  if (!mParagraph || mLength == 0) {
    return BidiParagraphDirection::RTL;
  }
  switch (ubidi_getDirection(mParagraph)) {
    case UBIDI_LTR:
      return BidiParagraphDirection::LTR;
    case UBIDI_RTL:
      return BidiParagraphDirection::RTL;
    default:
      return BidiParagraphDirection::Mixed;
  }
}

BidiLevel BidiText::ParagraphLevel() const {
  return mParagraph ? BidiLevel(ubidi_getParaLevel(mParagraph)) : BidiLevel(0);
}

ICUResult BidiText::RunCount(int32_t* aCount) const {
  *aCount = 0;
  // Without an analysis there are no runs, which is a success with count 0 and not an error.
  if (!mParagraph) {
    return ICUResult::Ok();
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t count = ubidi_countRuns(mParagraph, &status);
  if (U_FAILURE(status)) {
    return ToICUError(status);
  }
  *aCount = count;
  return ICUResult::Ok();
}

void BidiText::LogicalRunAt(int32_t aLogicalStart, int32_t* aLimit, BidiLevel* aLevel) const {
  HLV_RELEASE_ASSERT(mParagraph && aLogicalStart >= 0 && aLogicalStart < mLength);
  UErrorCode status = U_ZERO_ERROR;
  const UBiDiLevel* levels = ubidi_getLevels(mParagraph, &status);
  HLV_RELEASE_ASSERT(U_SUCCESS(status) && levels);
  UBiDiLevel level = levels[aLogicalStart];
  // Scans forward only, and the limit is exclusive. With levels 0 0 1 1 0, a start of 2 gives
  // limit 4 and level 1; a start of 3 also gives 4, so callers begin at a run's start to get it
  // whole.
  int32_t limit = aLogicalStart + 1;
  while (limit < mLength && levels[limit] == level) {
    ++limit;
  }
  *aLimit = limit;
  *aLevel = BidiLevel(level);
}

BidiRunDirection BidiText::VisualRunAt(int32_t aRunIndex, int32_t* aLogicalStart,
                                       int32_t* aLength) const {
  int32_t count = 0;
  // RunCount also makes ICU work out the runs before one is fetched, and its 0 for a missing
  // analysis makes every index fail here.
  HLV_RELEASE_ASSERT(RunCount(&count).isOk() && aRunIndex >= 0 && aRunIndex < count);
  UBiDiDirection direction = ubidi_getVisualRun(mParagraph, aRunIndex, aLogicalStart, aLength);
  return direction == UBIDI_RTL ? BidiRunDirection::RTL : BidiRunDirection::LTR;
}

BidiBaseDirection BidiText::FirstStrongDirection(std::span<const char16_t> aText) {
  uint32_t isolateDepth = 0;
  for (size_t i = 0; i < aText.size(); ++i) {
    UChar32 ch = aText[i];
    // A surrogate pair is joined and its second half skipped, since direction belongs to the whole
    // character: D83A DD00 becomes U+1E900, a right-to-left letter.
    if (U16_IS_LEAD(ch) && i + 1 < aText.size() && U16_IS_TRAIL(aText[i + 1])) {
      ch = U16_GET_SUPPLEMENTARY(ch, aText[i + 1]);
      ++i;
    }
    switch (u_charDirection(ch)) {
      case U_LEFT_TO_RIGHT:
        // Strong characters inside an isolate do not count. For U+2067, a, U+2069, U+05D0 the
        // depth is 1 at the a and 0 again at the Hebrew letter, so the answer is RTL.
        if (isolateDepth == 0) {
          return BidiBaseDirection::LTR;
        }
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (isolateDepth == 0) {
          return BidiBaseDirection::RTL;
        }
        break;
      case U_LEFT_TO_RIGHT_ISOLATE:
      case U_RIGHT_TO_LEFT_ISOLATE:
      case U_FIRST_STRONG_ISOLATE:
        ++isolateDepth;
        break;
      case U_POP_DIRECTIONAL_ISOLATE:
        // An unmatched closing mark is ignored; without the check the unsigned depth would wrap
        // and hide all later text.
        if (isolateDepth > 0) {
          --isolateDepth;
        }
        break;
      case U_BLOCK_SEPARATOR:
        // Isolates end with their paragraph, so one left open does not hide the text after the
        // separator.
        isolateDepth = 0;
        break;
      default:
        break;
    }
  }
  return BidiBaseDirection::Neutral;
}

void BidiText::VisualOrderOf(const BidiLevel* aLevels, int32_t aCount, int32_t* aIndexMap) {
  if (aCount <= 0) {
    return;
  }
  std::vector<UBiDiLevel> levels(static_cast<size_t>(aCount));
  for (int32_t i = 0; i < aCount; ++i) {
    levels[i] = uint8_t(aLevels[i]);
  }
  // Fills the map from visual to logical position: levels 1 2 2 give 1 2 0, so the item at logical
  // index 1 is shown leftmost. The caller's map needs room for aCount entries and stays untouched
  // when the count is not positive.
  ubidi_reorderVisual(levels.data(), aCount, aIndexMap);
}

}  // namespace halvane::intl
