// Line, word and grapheme-cluster segmentation of 16-bit text over ICU's break iterators, with
// the CSS line-break and word-break options, and the character tests used around segmentation.
//
// ComputeBreakPositions fills a break-before array for a whole text; texts in the scripts whose
// line breaking needs dictionaries go through a 4093-entry result cache that layout owns on the
// main thread ("memory-pressure" empties it, FreeLineBreakCache frees it). The process-wide
// segmenters are made once, on first use, and may be used from any thread; every iterator and
// every computation works on its own clone.
#ifndef INTL_LWBRK_SEGMENTATION_H_
#define INTL_LWBRK_SEGMENTATION_H_

#include <stdint.h>

#include <optional>
#include <span>

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"

struct UBreakIterator;

namespace halvane::intl {

enum class LineBreakRule : uint8_t { Auto = 0, Loose = 1, Normal = 2, Strict = 3, Anywhere = 4 };
enum class WordBreakRule : uint8_t { Normal = 0, BreakAll = 1, KeepAll = 2 };

// aBreakBefore has aLength bytes: byte i is 1 where a line may break before unit i. Byte 0 is 1
// for a non-empty text. Rule values outside the enumerations read as Normal.
void ComputeBreakPositions(const char16_t* aText, uint32_t aLength, WordBreakRule aWordBreak,
                           LineBreakRule aLineBreak, bool aIsChineseOrJapanese,
                           uint8_t* aBreakBefore);
// The same for Latin-1 text, without the cache.
void ComputeBreakPositions8(const char* aText, uint32_t aLength, WordBreakRule aWordBreak,
                            LineBreakRule aLineBreak, bool aIsChineseOrJapanese,
                            uint8_t* aBreakBefore);

// Layout shutdown: the default line segmenter and the "zh" locale go; the cache block goes.
void ShutdownSegmenters();
void FreeLineBreakCache();
// Whether the cache block exists, and how many of its entries hold a text (for tests and reports).
bool LineBreakCacheAllocated();
uint32_t LineBreakCacheEntryCount();

// The cache's "memory-pressure" observer: empties every entry and keeps the block. Layout
// registers it (held strongly) at start-up.
class LineBreakCacheObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  ~LineBreakCacheObserver() = default;
};

// Segment iterators move forwards only; Next and Seek answer the next boundary after the
// current position (never 0), or nothing at the end.
class SegmentIterator {
 public:
  virtual ~SegmentIterator() = default;
  virtual std::optional<uint32_t> Next() = 0;
  virtual std::optional<uint32_t> Seek(uint32_t aPos) = 0;

 protected:
  SegmentIterator(std::span<const char16_t> aText, uint32_t aPos) : mText(aText), mPos(aPos) {}
  std::span<const char16_t> mText;
  uint32_t mPos;
};

// Shared by the ICU-backed iterators: owns one break iterator over the text.
class BreakIteratorSegmentIterator : public SegmentIterator {
 public:
  ~BreakIteratorSegmentIterator() override;
  std::optional<uint32_t> Next() override;
  std::optional<uint32_t> Seek(uint32_t aPos) override;

 protected:
  BreakIteratorSegmentIterator(std::span<const char16_t> aText, UBreakIterator* aIterator);
  UBreakIterator* mIterator;  // owned; null when ICU could not make one (no boundaries then)
};

class LineSegmentIterator final : public BreakIteratorSegmentIterator {
 public:
  // The options do not change the segmentation: the iterator always uses the defaults.
  explicit LineSegmentIterator(std::span<const char16_t> aText,
                               WordBreakRule aWordBreak = WordBreakRule::Normal,
                               LineBreakRule aLineBreak = LineBreakRule::Auto,
                               bool aIsChineseOrJapanese = false);
};

class WordSegmentIterator final : public BreakIteratorSegmentIterator {
 public:
  explicit WordSegmentIterator(std::span<const char16_t> aText);
  // A new text from the start.
  void Reset(std::span<const char16_t> aText);
};

class GraphemeSegmentIterator final : public BreakIteratorSegmentIterator {
 public:
  // Stops the process when made after the component model's final shutdown phase.
  explicit GraphemeSegmentIterator(std::span<const char16_t> aText);
};

// Steps back over grapheme clusters by the cluster-extending test alone; needs no segmenter.
class ReverseGraphemeIterator final : public SegmentIterator {
 public:
  explicit ReverseGraphemeIterator(std::span<const char16_t> aText)
      : SegmentIterator(aText, uint32_t(aText.size())) {}
  std::optional<uint32_t> Next() override;
  std::optional<uint32_t> Seek(uint32_t aPos) override;
};

struct WordRange {
  uint32_t mBegin;
  uint32_t mEnd;
  bool operator==(const WordRange&) const = default;
};
WordRange FindWordBounds(std::span<const char16_t> aText, uint32_t aOffset,
                         bool aStopAtPunctuation);
uint32_t CountClusters(std::span<const char16_t> aText);

bool IsClusterExtendingChar(uint32_t aCh, unicode::GeneralCategory aCategory);
bool IsClusterExtendingCharExceptJoiners(uint32_t aCh, unicode::GeneralCategory aCategory);
bool IsWordSelectPunctuation(char16_t aUnit);
bool IsWideNonHangulChar(uint32_t aCh);
bool IsWidePunctuation(uint32_t aCh);

}  // namespace halvane::intl

#endif  // INTL_LWBRK_SEGMENTATION_H_
