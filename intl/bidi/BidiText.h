// The engine's interface to the Unicode Bidirectional Algorithm for one paragraph of 16-bit text:
// resolved embedding levels, the paragraph's overall direction, logical and visual runs, the
// direction of a text's first strong character and the visual order of a list of levels. A
// BidiText is used on one thread at a time; the text passed to Analyze must outlive the analysis.
#ifndef INTL_BIDI_BIDITEXT_H_
#define INTL_BIDI_BIDITEXT_H_

#include <stdint.h>

#include <span>

#include "intl/components/ICUError.h"

struct UBiDi;

namespace halvane::intl {

// One embedding level: even left-to-right, odd right-to-left; two values ask for automatic
// paragraph direction.
class BidiLevel {
 public:
  constexpr BidiLevel() = default;
  constexpr BidiLevel(uint8_t aValue) : mValue(aValue) {}  // NOLINT: a level is a byte
  constexpr operator uint8_t() const { return mValue; }

  constexpr bool IsRightToLeft() const { return mValue & 1; }
  constexpr bool IsLeftToRight() const { return !IsRightToLeft(); }
  constexpr bool SameDirectionAs(BidiLevel aOther) const {
    return ((mValue ^ aOther.mValue) & 1) == 0;
  }
  // From the first strong character; left-to-right (or right-to-left) when there is none.
  static constexpr BidiLevel AutoLeftToRight() { return BidiLevel(254); }
  static constexpr BidiLevel AutoRightToLeft() { return BidiLevel(255); }

 private:
  uint8_t mValue = 0;
};

enum class BidiParagraphDirection : uint8_t { LTR = 0, RTL = 1, Mixed = 2 };
enum class BidiBaseDirection : uint8_t { LTR = 0, RTL = 1, Neutral = 2 };
enum class BidiRunDirection : uint8_t { LTR = 0, RTL = 1 };

class BidiText {
 public:
  BidiText() = default;
  ~BidiText();
  BidiText(const BidiText&) = delete;
  BidiText& operator=(const BidiText&) = delete;

  // Resolves aText as one paragraph, replacing the previous one. Always succeeds.
  ICUResult Analyze(std::span<const char16_t> aText, BidiLevel aParagraphLevel);

  BidiParagraphDirection OverallDirection() const;
  BidiLevel ParagraphLevel() const;
  // The number of visual runs; never fails on an analysed paragraph.
  ICUResult RunCount(int32_t* aCount) const;
  // aLogicalStart must lie inside the text.
  void LogicalRunAt(int32_t aLogicalStart, int32_t* aLimit, BidiLevel* aLevel) const;
  // aRunIndex must be below RunCount.
  BidiRunDirection VisualRunAt(int32_t aRunIndex, int32_t* aLogicalStart, int32_t* aLength) const;

  static BidiBaseDirection FirstStrongDirection(std::span<const char16_t> aText);
  // aIndexMap[v] is the logical index shown at visual position v (rule L2).
  static void VisualOrderOf(const BidiLevel* aLevels, int32_t aCount, int32_t* aIndexMap);

 private:
  UBiDi* mParagraph = nullptr;
  int32_t mLength = 0;
};

}  // namespace halvane::intl

#endif  // INTL_BIDI_BIDITEXT_H_
