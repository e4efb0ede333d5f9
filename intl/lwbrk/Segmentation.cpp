/*
 * Finds line, word and grapheme boundaries in UTF-16 text with ICU. Line breaking fills a caller's
 * byte array, where 1 means that a break is allowed before that unit; texts in some scripts go
 * through a main-thread result cache first. The iterator classes return boundary offsets one by
 * one, and the word and cluster helpers are built on them. Two ICU iterators are kept for the
 * process as templates and cloned for each use; they are released by ShutdownSegmenters and by an
 * entry in the final shutdown phase.
 */
#include "intl/lwbrk/Segmentation.h"

#include <string.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

using unicode::GeneralCategory;

namespace {

// ---- Process-wide segmenters -----------------------------------------------------------------

// ICU iterators are templates here: never given a text, only cloned, so concurrent clones are
// safe. Each slot is filled once by a compare-and-swap; the loser of a race closes its own.
UBreakIterator* GetOrCreate(std::atomic<UBreakIterator*>& aSlot, UBreakIteratorType aType,
                            const char* aLocale) {
  // The acquire load pairs with the release half of the exchange below, so another thread that
  // sees the pointer also sees the finished iterator.
  UBreakIterator* existing = aSlot.load(std::memory_order_acquire);
  if (existing) {
    return existing;
  }
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* created = ubrk_open(aType, aLocale, nullptr, 0, &status);
  // Nothing is stored on failure, so a later call tries again.
  if (U_FAILURE(status)) {
    return nullptr;
  }
  // A failed exchange writes the winner's pointer into existing, which is why existing can be
  // returned after the loser's iterator is closed.
  if (!aSlot.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
    ubrk_close(created);
    return existing;
  }
  return created;
}

// The caller owns the clone and must close it. A null template or a failed ICU call gives null,
// which callers treat as having no boundaries. ICU refers to the text without copying it, so aText
// has to outlive the clone.
UBreakIterator* CloneWithText(UBreakIterator* aTemplate, const char16_t* aText, uint32_t aLength) {
  if (!aTemplate) {
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* clone = ubrk_clone(aTemplate, &status);
  if (U_FAILURE(status)) {
    return nullptr;
  }
  ubrk_setText(clone, reinterpret_cast<const UChar*>(aText), int32_t(aLength), &status);
  if (U_FAILURE(status)) {
    ubrk_close(clone);
    return nullptr;
  }
  return clone;
}

std::atomic<UBreakIterator*> sDefaultLineSegmenter{nullptr};
std::atomic<UBreakIterator*> sGraphemeSegmenter{nullptr};
std::atomic<bool> sGraphemeClearingRegistered{false};

// The default line options: strict line breaking, normal word breaking, no locale hint.
constexpr const char kDefaultLineLocale[] = "@lb=strict";

class GraphemeSegmenterClearer final : public ShutdownListEntry {
 public:
  // The exchange takes the pointer out before closing it, so the slot never holds a closed
  // iterator.
  void Shutdown() override {
    if (UBreakIterator* old = sGraphemeSegmenter.exchange(nullptr)) {
      ubrk_close(old);
    }
  }
};

// Creates the template on first use, from whichever thread comes first. Cloning it is allowed
// until the final shutdown phase; a request after that, with the slot emptied, ends in the release
// assertion.
UBreakIterator* GraphemeTemplate() {
  UBreakIterator* sSegmenter = sGraphemeSegmenter.load(std::memory_order_acquire);
  if (!sSegmenter) {
    if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownFinal)) {
      // Cleared at this phase, it must not be made again.
      HLV_RELEASE_ASSERT(sSegmenter);
    }
    sSegmenter = GetOrCreate(sGraphemeSegmenter, UBRK_CHARACTER, "");
    // The exchange lets one thread alone queue the registration, even if several find the slot
    // empty together.
    if (sSegmenter && !sGraphemeClearingRegistered.exchange(true)) {
      // The shutdown lists belong to the main thread; the first user may be any thread.
      (void)DispatchToMainThreadQueue(  // without a main thread the segmenter lives to exit
          NewRunnableFunction("GraphemeSegmenterClearing",
                              [] {
                                AddToShutdownPhaseList(new GraphemeSegmenterClearer(),
                                                       ShutdownPhase::KelcomShutdownFinal);
                              }),
          bqIEventTarget::DISPATCH_FALLIBLE);
    }
  }
  return sSegmenter;
}

// ---- Line breaking ---------------------------------------------------------------------------

bool IsLetterUnit(uint32_t aCh) {
  GeneralCategory category = unicode::GetGeneralCategory(aCh);
  return unicode::IsLetterOrMark(category) ||
         (category >= GeneralCategory::DecimalNumber && category <= GeneralCategory::OtherNumber);
}

// aIndex must be below aLength. A surrogate without its partner is returned as it stands, so the
// two units D83D DE00 read as 1F600, but D83D at the end of the text reads as D83D.
uint32_t CodePointAt(const char16_t* aText, uint32_t aLength, uint32_t aIndex) {
  uint32_t unit = aText[aIndex];
  if (unicode::IsHighSurrogate(unit) && aIndex + 1 < aLength &&
      unicode::IsLowSurrogate(aText[aIndex + 1])) {
    return unicode::SurrogatePair(unit, aText[aIndex + 1]);
  }
  return unit;
}

// aIndex must be at least 1, as the unit in front of it is read. The second test keeps a low
// surrogate at the very start from reading before the text.
uint32_t CodePointBefore(const char16_t* aText, uint32_t aIndex) {
  uint32_t unit = aText[aIndex - 1];
  if (unicode::IsLowSurrogate(unit) && aIndex >= 2 && unicode::IsHighSurrogate(aText[aIndex - 2])) {
    return unicode::SurrogatePair(aText[aIndex - 2], unit);
  }
  return unit;
}

// Only sets ones, so the array must have been zeroed. ICU also reports the end of the text as a
// boundary; the length check leaves it out because the array has no element there. A negative
// position is ICU's end marker.
void MarkBoundaries(UBreakIterator* aIterator, uint32_t aLength, uint8_t* aBreakBefore) {
  if (!aIterator) {
    return;
  }
  for (int32_t pos = ubrk_first(aIterator); pos >= 0 && uint32_t(pos) < aLength;
       pos = ubrk_next(aIterator)) {
    aBreakBefore[pos] = 1;
  }
}

// Auto shares the strict rules. Anywhere is listed so that the switch names each rule, but Segment
// handles it before it would ask for a locale.
const char* LineLocaleFor(LineBreakRule aLineBreak, bool aIsChineseOrJapanese) {
  switch (aLineBreak) {
    case LineBreakRule::Loose:
      return aIsChineseOrJapanese ? "zh@lb=loose" : "@lb=loose";
    case LineBreakRule::Auto:
    case LineBreakRule::Strict:
      return aIsChineseOrJapanese ? "zh@lb=strict" : "@lb=strict";
    case LineBreakRule::Normal:
    case LineBreakRule::Anywhere:
      break;
  }
  return aIsChineseOrJapanese ? "zh@lb=normal" : "@lb=normal";
}

// A raw value above 4 counts as Normal, which keeps out-of-range values from reaching the switch
// or the cache key.
LineBreakRule NormalizeLineRule(LineBreakRule aRule) {
  return uint8_t(aRule) > 4 ? LineBreakRule::Normal : aRule;
}
WordBreakRule NormalizeWordRule(WordBreakRule aRule) {
  return uint8_t(aRule) > 2 ? WordBreakRule::Normal : aRule;
}

// Segments aText into aBreakBefore (already zeroed). ICU has neither "anywhere" nor the CSS word
// options, so "anywhere" takes the grapheme-cluster boundaries, break-all adds every cluster
// boundary between two letter units, and keep-all removes the breaks between two letter units.
void Segment(const char16_t* aText, uint32_t aLength, WordBreakRule aWordBreak,
             LineBreakRule aLineBreak, bool aIsChineseOrJapanese, uint8_t* aBreakBefore) {
  // The word-breaking rule has no influence here: each cluster start is a possible break already.
  if (aLineBreak == LineBreakRule::Anywhere) {
    UBreakIterator* iterator = CloneWithText(GraphemeTemplate(), aText, aLength);
    MarkBoundaries(iterator, aLength, aBreakBefore);
    if (iterator) {
      ubrk_close(iterator);
    }
    return;
  }
  UBreakIterator* iterator = nullptr;
  // This common combination clones the shared template. The other combinations need a different
  // ICU locale, so they open an iterator for the call.
  if (aWordBreak == WordBreakRule::Normal &&
      (aLineBreak == LineBreakRule::Auto || aLineBreak == LineBreakRule::Strict) &&
      !aIsChineseOrJapanese) {
    iterator = CloneWithText(GetOrCreate(sDefaultLineSegmenter, UBRK_LINE, kDefaultLineLocale),
                             aText, aLength);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    iterator = ubrk_open(UBRK_LINE, LineLocaleFor(aLineBreak, aIsChineseOrJapanese),
                         reinterpret_cast<const UChar*>(aText), int32_t(aLength), &status);
    if (U_FAILURE(status)) {
      iterator = nullptr;
    }
  }
  MarkBoundaries(iterator, aLength, aBreakBefore);
  if (iterator) {
    ubrk_close(iterator);
  }
  if (aWordBreak == WordBreakRule::KeepAll) {
    // Starts at 1 because the text's start has no preceding character and keeps its mark. For two
    // ideographs in a row the break at 1 is removed; in "a b" the one before "b" stays, since a
    // space precedes it.
    for (uint32_t i = 1; i < aLength; ++i) {
      if (aBreakBefore[i] && IsLetterUnit(CodePointBefore(aText, i)) &&
          IsLetterUnit(CodePointAt(aText, aLength, i))) {
        aBreakBefore[i] = 0;
      }
    }
  } else if (aWordBreak == WordBreakRule::BreakAll) {
    UBreakIterator* clusters = CloneWithText(GraphemeTemplate(), aText, aLength);
    if (!clusters) {
      return;
    }
    // Walks clusters rather than units, so no break falls between a letter and its combining mark.
    // "abc" has a line break only at 0 and ends up with 1, 1, 1.
    for (int32_t pos = ubrk_first(clusters); pos >= 0 && uint32_t(pos) < aLength;
         pos = ubrk_next(clusters)) {
      if (pos > 0 && IsLetterUnit(CodePointBefore(aText, uint32_t(pos))) &&
          IsLetterUnit(CodePointAt(aText, aLength, uint32_t(pos)))) {
        aBreakBefore[pos] = 1;
      }
    }
    ubrk_close(clusters);
  }
}

// ---- The result cache ------------------------------------------------------------------------

constexpr uint32_t kCacheSize = 4093;

// One slot of a direct-mapped table: a new text that hashes to the same slot replaces the old one.
// mBreaks omits trailing zeros and can therefore be shorter than the text. An empty mText marks an
// unused slot.
struct CacheEntry {
  bqString mText;
  std::vector<uint8_t> mBreaks;
  uint8_t mWordBreak = 0;
  uint8_t mLineBreak = 0;
  uint8_t mIsChineseOrJapanese = 0;
};

// Main thread only, like its users.
CacheEntry* sCache = nullptr;

// Looks at each eighth unit for scripts written without spaces between words, where ICU needs
// costlier analysis. A text of 20 units is sampled at 0, 8 and 16. A short run between samples can
// go unnoticed, which affects speed but not the result.
bool NeedsCache(const char16_t* aText, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; i += 8) {
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(aText[i], &status);
    switch (script) {
      case USCRIPT_KHMER:
      case USCRIPT_LAO:
      case USCRIPT_MYANMAR:
      case USCRIPT_THAI:
      case USCRIPT_BALINESE:
      case USCRIPT_JAVANESE:
      case USCRIPT_SUNDANESE:
        return true;
      default:
        break;
    }
  }
  return false;
}

// The options are part of the key because the same text breaks differently under different rules.
uint32_t HashKey(const char16_t* aText, uint32_t aLength, uint8_t aWordBreak, uint8_t aLineBreak,
                 uint8_t aIsChineseOrJapanese) {
  uint32_t hash = 0;
  for (uint32_t i = 0; i < aLength; ++i) {
    hash = unicode::AddToHash(hash, aText[i]);
  }
  hash = unicode::AddToHash(hash, aWordBreak);
  hash = unicode::AddToHash(hash, aLineBreak);
  return unicode::AddToHash(hash, aIsChineseOrJapanese);
}

}  // namespace

// aBreakBefore must have room for aLength bytes. Main thread only, since the cache has no lock. An
// empty text leaves the array untouched, and a single unit gets its mark without asking ICU.
void ComputeBreakPositions(const char16_t* aText, uint32_t aLength, WordBreakRule aWordBreak,
                           LineBreakRule aLineBreak, bool aIsChineseOrJapanese,
                           uint8_t* aBreakBefore) {
  if (aLength == 0) {
    return;
  }
  if (aLength == 1) {
    aBreakBefore[0] = 1;
    return;
  }
  // Normalised before the key is built, so that an out-of-range rule and Normal share one cache
  // entry.
  aWordBreak = NormalizeWordRule(aWordBreak);
  aLineBreak = NormalizeLineRule(aLineBreak);
  // Both paths depend on this: Segment only marks breaks, and a cached result covers just the part
  // up to its last break.
  memset(aBreakBefore, 0, aLength);
  CacheEntry* slot = nullptr;
  if (NeedsCache(aText, aLength)) {
    if (!sCache) {
      // The table is allocated when the first text needs it, so processes without such texts don't
      // pay for it.
      sCache = new CacheEntry[kCacheSize];
    }
    const uint8_t word = uint8_t(aWordBreak);
    const uint8_t line = uint8_t(aLineBreak);
    const uint8_t cj = aIsChineseOrJapanese ? 1 : 0;
    slot = &sCache[HashKey(aText, aLength, word, line, cj) % kCacheSize];
    // Different keys can share a slot, so text and options are compared in full. An unused slot
    // can't match, as the text has at least two units here.
    if (slot->mWordBreak == word && slot->mLineBreak == line && slot->mIsChineseOrJapanese == cj &&
        slot->mText.EqualsString(bqDependentString(aText, aLength))) {
      memcpy(aBreakBefore, slot->mBreaks.data(), slot->mBreaks.size());
      return;
    }
  }
  Segment(aText, aLength, aWordBreak, aLineBreak, aIsChineseOrJapanese, aBreakBefore);
  if (slot) {
    // Trailing zeros are dropped to save memory: 1, 0, 0, 1, 0, 0 is stored as its first four
    // bytes, and the cleared array supplies the rest on a hit.
    uint32_t kept = aLength;
    while (kept > 0 && aBreakBefore[kept - 1] == 0) {
      --kept;
    }
    slot->mText.AssignChars(aText, aLength);
    slot->mBreaks.assign(aBreakBefore, aBreakBefore + kept);
    slot->mWordBreak = uint8_t(aWordBreak);
    slot->mLineBreak = uint8_t(aLineBreak);
    slot->mIsChineseOrJapanese = aIsChineseOrJapanese ? 1 : 0;
  }
}

// The variant for 8-bit text. It skips the cache, because no character below 256 belongs to the
// scripts that NeedsCache looks for.
void ComputeBreakPositions8(const char* aText, uint32_t aLength, WordBreakRule aWordBreak,
                            LineBreakRule aLineBreak, bool aIsChineseOrJapanese,
                            uint8_t* aBreakBefore) {
  if (aLength == 0) {
    return;
  }
  if (aLength == 1) {
    aBreakBefore[0] = 1;
    return;
  }
  std::vector<char16_t> wide(aLength);
  for (uint32_t i = 0; i < aLength; ++i) {
    // The step through uint8_t prevents sign extension: the byte E9 must become 00E9, not FFE9,
    // where char is signed.
    wide[i] = char16_t(uint8_t(aText[i]));
  }
  memset(aBreakBefore, 0, aLength);
  Segment(wide.data(), aLength, NormalizeWordRule(aWordBreak), NormalizeLineRule(aLineBreak),
          aIsChineseOrJapanese, aBreakBefore);
}

// Releases the line template alone; the grapheme template has its own shutdown entry. Existing
// clones are independent, and a later line request would fill the slot again.
void ShutdownSegmenters() {
  if (UBreakIterator* old = sDefaultLineSegmenter.exchange(nullptr)) {
    ubrk_close(old);
  }
}

// Can be called repeatedly or before any allocation, since deleting null does nothing.
void FreeLineBreakCache() {
  delete[] sCache;
  sCache = nullptr;
}

bool LineBreakCacheAllocated() { return sCache != nullptr; }

uint32_t LineBreakCacheEntryCount() {
  uint32_t count = 0;
  for (uint32_t i = 0; sCache && i < kCacheSize; ++i) {
    // Stored texts are never empty, so an empty text means that the slot is unused.
    count += sCache[i].mText.IsEmpty() ? 0 : 1;
  }
  return count;
}

BQ_IMPL_ISUPPORTS(LineBreakCacheObserver, bqIObserver)

bqresult LineBreakCacheObserver::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (aTopic && strcmp(aTopic, "memory-pressure") == 0 && sCache) {
    for (uint32_t i = 0; i < kCacheSize; ++i) {
      // Assigning a fresh entry drops the text and breaks but keeps the table itself, so
      // LineBreakCacheAllocated stays true while the entry count falls to 0.
      sCache[i] = CacheEntry();
    }
  }
  return BQ_OK;
}

// ---- Iterators -------------------------------------------------------------------------------

BreakIteratorSegmentIterator::BreakIteratorSegmentIterator(std::span<const char16_t> aText,
                                                           UBreakIterator* aIterator)
    : SegmentIterator(aText, 0), mIterator(aIterator) {}

// The object owns the iterator that was passed to its constructor.
BreakIteratorSegmentIterator::~BreakIteratorSegmentIterator() {
  if (mIterator) {
    ubrk_close(mIterator);
  }
}

// Returns the next boundary after the start, including the text's end, then nothing. mPos keeps
// the last boundary when the iteration is over. Without an iterator there are no boundaries at
// all.
std::optional<uint32_t> BreakIteratorSegmentIterator::Next() {
  if (!mIterator) {
    return std::nullopt;
  }
  int32_t boundary;
  do {
    boundary = ubrk_next(mIterator);
  } while (boundary == 0);
  if (boundary < 0) {
    return std::nullopt;
  }
  mPos = uint32_t(boundary);
  return mPos;
}

// Returns the first boundary beyond aPos when moving forward. With boundaries at 3, 7 and 9,
// Seek(4) gives 7, while Seek(7) passes over 7 itself and gives 9. If the position is already at
// or past aPos, this is a plain Next; it never moves back.
std::optional<uint32_t> BreakIteratorSegmentIterator::Seek(uint32_t aPos) {
  if (mPos < aPos) {
    std::optional<uint32_t> next;
    do {
      next = Next();
      if (!next) {
        return std::nullopt;
      }
    } while (*next < aPos);
    if (*next != aPos) {
      return next;
    }
  }
  return Next();
}

LineSegmentIterator::LineSegmentIterator(std::span<const char16_t> aText, WordBreakRule,
                                         LineBreakRule, bool)
    : BreakIteratorSegmentIterator(aText, [&] {
        // Opened inside the initialiser because the base class takes the finished iterator; a
        // failure hands it null, and Next then returns nothing.
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* it =
            ubrk_open(UBRK_LINE, kDefaultLineLocale, reinterpret_cast<const UChar*>(aText.data()),
                      int32_t(aText.size()), &status);
        return U_FAILURE(status) ? nullptr : it;
      }()) {}

namespace {
UBreakIterator* OpenWordIterator(std::span<const char16_t> aText) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(UBRK_WORD, "", reinterpret_cast<const UChar*>(aText.data()),
                                 int32_t(aText.size()), &status);
  return U_FAILURE(status) ? nullptr : it;
}
}  // namespace

WordSegmentIterator::WordSegmentIterator(std::span<const char16_t> aText)
    : BreakIteratorSegmentIterator(aText, OpenWordIterator(aText)) {}

// Reuses the open iterator for another text, which must stay alive as long as it is iterated. If
// ICU refuses the text, the iterator is closed and Next returns nothing from then on.
void WordSegmentIterator::Reset(std::span<const char16_t> aText) {
  mText = aText;
  mPos = 0;
  if (mIterator) {
    UErrorCode status = U_ZERO_ERROR;
    ubrk_setText(mIterator, reinterpret_cast<const UChar*>(aText.data()), int32_t(aText.size()),
                 &status);
    if (U_FAILURE(status)) {
      ubrk_close(mIterator);
      mIterator = nullptr;
    }
  }
}

// Clones the shared template, so the rule of GraphemeTemplate holds here as well: none may be
// created after the final shutdown phase.
GraphemeSegmentIterator::GraphemeSegmentIterator(std::span<const char16_t> aText)
    : BreakIteratorSegmentIterator(
          aText, CloneWithText(GraphemeTemplate(), aText.data(), uint32_t(aText.size()))) {}

// Steps back to the start of the previous cluster by passing over extending characters until a
// base character is reached. For "e" followed by U+0301, it goes from 2 past the mark at 1 and
// returns 0. A text that begins with a mark ends at 0 too.
std::optional<uint32_t> ReverseGraphemeIterator::Next() {
  if (mPos == 0) {
    return std::nullopt;
  }
  while (mPos > 0) {
    --mPos;
    uint32_t ch = mText[mPos];
    if (unicode::IsLowSurrogate(ch) && mPos > 0 && unicode::IsHighSurrogate(mText[mPos - 1])) {
      --mPos;
      ch = unicode::SurrogatePair(mText[mPos], ch);
    }
    // No character below 0x300 extends a cluster, so the category lookup is spared for most
    // Western text.
    if (ch < 0x300 || !IsClusterExtendingChar(ch, unicode::GetGeneralCategory(ch))) {
      break;
    }
  }
  return mPos;
}

// Jumps towards the start only; a position at or after the current one has no effect beyond a
// plain Next. The position should be a cluster boundary, as no realignment takes place.
std::optional<uint32_t> ReverseGraphemeIterator::Seek(uint32_t aPos) {
  if (aPos < mPos) {
    mPos = aPos;
  }
  return Next();
}

// Returns the half-open range of the word segment that contains aOffset, or an empty range at the
// end when the offset lies outside the text. A run of spaces is a segment as well.
WordRange FindWordBounds(std::span<const char16_t> aText, uint32_t aOffset,
                         bool aStopAtPunctuation) {
  const uint32_t length = uint32_t(aText.size());
  if (aOffset >= length) {
    return {length, length};
  }
  WordRange range{0, length};
  WordSegmentIterator words(aText);
  // The last boundary not beyond the offset becomes the start and the next one the end. In "foo
  // bar" with offset 5, the boundaries 3 and 4 move the start to 4, and 7 ends the range.
  while (std::optional<uint32_t> boundary = words.Next()) {
    if (*boundary <= aOffset) {
      range.mBegin = *boundary;
    } else {
      range.mEnd = *boundary;
      break;
    }
  }
  if (!aStopAtPunctuation) {
    return range;
  }
  // Narrows the range to the part between punctuation marks. "can't" is one segment: offset 0
  // gives 0 to 3, offset 4 gives 4 to 5, and offset 3 gives the apostrophe alone.
  for (uint32_t i = range.mBegin; i < range.mEnd; ++i) {
    if (!IsWordSelectPunctuation(aText[i])) {
      continue;
    }
    if (i < aOffset) {
      range.mBegin = i + 1;
    } else if (i == aOffset) {
      return {aOffset, aOffset + 1};
    } else {
      range.mEnd = i;
      break;
    }
  }
  return range;
}

uint32_t CountClusters(std::span<const char16_t> aText) {
  if (aText.empty()) {
    return 0;
  }
  GraphemeSegmentIterator clusters(aText);
  uint32_t count = 0;
  // Each cluster ends at one boundary and the start isn't reported, so counting boundaries counts
  // clusters. "e", U+0301, "x" has boundaries at 2 and 3, which makes two.
  while (clusters.Next()) {
    ++count;
  }
  return count;
}

// The explicit ranges are emoji skin-tone modifiers, halfwidth Katakana sound marks and tag
// characters. They attach to the preceding character although their general category isn't a mark.
bool IsClusterExtendingCharExceptJoiners(uint32_t aCh, GeneralCategory aCategory) {
  return aCategory == GeneralCategory::SpacingMark || aCategory == GeneralCategory::EnclosingMark ||
         aCategory == GeneralCategory::NonSpacingMark || (aCh >= 0x1F3FB && aCh <= 0x1F3FF) ||
         (aCh >= 0xFF9E && aCh <= 0xFF9F) || (aCh >= 0xE0020 && aCh <= 0xE007F);
}

// Adds the zero-width non-joiner and joiner, for callers that treat them as part of the cluster.
bool IsClusterExtendingChar(uint32_t aCh, GeneralCategory aCategory) {
  return IsClusterExtendingCharExceptJoiners(aCh, aCategory) || aCh == 0x200C || aCh == 0x200D;
}

// Judges a single UTF-16 unit, so halves of surrogate pairs never count as punctuation.
bool IsWordSelectPunctuation(char16_t aUnit) {
  switch (GeneralCategory category = unicode::GetGeneralCategory(aUnit)) {
    case GeneralCategory::DashPunctuation:
    case GeneralCategory::ClosePunctuation:
    case GeneralCategory::FinalPunctuation:
    case GeneralCategory::InitialPunctuation:
    case GeneralCategory::OtherPunctuation:
    case GeneralCategory::OpenPunctuation:
    case GeneralCategory::CurrencySymbol:
    case GeneralCategory::MathSymbol:
    case GeneralCategory::OtherSymbol:
      return true;
    case GeneralCategory::ConnectPunctuation:
      // Connectors other than the underscore stop a word in any case; the underscore does so only
      // if the preference says so.
      return aUnit != u'_' || StaticPrefMirrors::layout_word_select_stop_at_underscore();
    default:
      (void)category;
      return false;
  }
}

// Despite the name, halfwidth forms count as well. Emoji are left out only in the plain wide
// class. The won sign, 20A9, is excluded like Hangul, although its script property isn't Hangul.
bool IsWideNonHangulChar(uint32_t aCh) {
  int32_t width = u_getIntPropertyValue(UChar32(aCh), UCHAR_EAST_ASIAN_WIDTH);
  bool wide = width == U_EA_HALFWIDTH || width == U_EA_FULLWIDTH ||
              (width == U_EA_WIDE && !u_hasBinaryProperty(UChar32(aCh), UCHAR_EMOJI));
  if (!wide || aCh == 0x20A9) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(UChar32(aCh), &status) != USCRIPT_HANGUL;
}

bool IsWidePunctuation(uint32_t aCh) {
  int32_t width = u_getIntPropertyValue(UChar32(aCh), UCHAR_EAST_ASIAN_WIDTH);
  if (width != U_EA_HALFWIDTH && width != U_EA_FULLWIDTH && width != U_EA_WIDE) {
    return false;
  }
  // The ideographic space and the fullwidth tilde are accepted by value, because their categories
  // are space and symbol and the switch below would reject them.
  if (aCh == 0x3000 || aCh == 0xFF5E) {
    return true;
  }
  if (aCh == 0x20A9) {
    return false;
  }
  switch (u_charType(UChar32(aCh))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

}  // namespace halvane::intl
