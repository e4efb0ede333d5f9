/*
 * Turns JavaScript source, held as UTF-8 or UTF-16 units, into tokens for a parser. Calls to
 * nextToken either replay a buffered token or run scanToken, which skips blanks and comments and
 * hands names, numbers, strings, templates and regular expressions to their own scanners. These
 * share the cursor mNext and the text buffer mScratch, and end in finishToken, which fills the
 * next slot of a four-entry ring; a token's value must be stored after that call because the slot
 * is cleared there. Line breaks passed on the way go into a line table, from which error reports
 * derive line and column, with a cache for columns in UTF-8 text. Failures are recorded on the
 * context and passed up as false.
 */
#include "js/src/frontend/Tokenizer.h"

#include <double-conversion/double-conversion.h>
#include <stdio.h>
#include <string.h>
#include <unicode/uchar.h>

#include "js/src/irregexp/RegExpAPI.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/UnicodeNonBMP.h"

namespace js::frontend {

namespace {

// Closes the line table. Real offsets compare below it, so a test against the start of the next
// line needs no bounds check, even for the last line known so far.
constexpr uint32_t kLineSentinel = 0xFFFFFFFF;
// A line excerpt is cut to this many units on each side of the reported column.
constexpr size_t kExcerptWindow = 60;

// The backslash is not counted as a start here, since an escape needs decoding first; the scanners
// test for it separately.
bool IsAsciiIdStart(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}
bool IsAsciiDigit(int32_t c) { return c >= '0' && c <= '9'; }
// Takes a signed value so that the negative result of peekUnit at the end of the source yields -1,
// like any unit that is not a hexadecimal digit. Callers can therefore test digits without
// checking for the end.
int HexValue(int32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The range 9 to 13 includes line feed and carriage return, and U+2028 and U+2029 are accepted
// too. Code that counts lines must look for those before asking this function, as scanToken does.
bool IsSpaceCodePoint(uint32_t c) {
  if (c < 128) {
    return (c >= 9 && c <= 13) || c == 32;
  }
  if (c == 0xA0 || c == 0xFEFF || c == 0x2028 || c == 0x2029) {
    return true;
  }
  // ICU supplies the rest of the space separators. Code points above 0xFFFF are turned down
  // without a lookup, as Unicode has no space separator there.
  return c <= 0xFFFF && u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
}

bool IsIdentifierStartCodePoint(uint32_t c) {
  if (c < 128) {
    return IsAsciiIdStart(c);
  }
  if (c > 0xFFFF) {
    return unicode::IsIdentifierStartNonBMP(c);
  }
  return u_hasBinaryProperty(UChar32(c), UCHAR_ID_START);
}

bool IsIdentifierPartCodePoint(uint32_t c) {
  if (c < 128) {
    return IsAsciiIdStart(c) || (c >= '0' && c <= '9');
  }
  // The zero-width non-joiner and joiner are not ID_Continue characters, but ECMAScript allows
  // them inside a name, though not at its start.
  if (c == 0x200C || c == 0x200D) {
    return true;
  }
  if (c > 0xFFFF) {
    return unicode::IsIdentifierPartNonBMP(c);
  }
  return u_hasBinaryProperty(UChar32(c), UCHAR_ID_CONTINUE);
}

// LineTable

LineTable::LineTable(CompilationContext* aCx, uint32_t aStartOffset, uint32_t aFirstLine)
    : mLineStarts(CompilationAllocPolicy(aCx)), mFirstLine(aFirstLine) {
  // The table holds the line starts in ascending order followed by one sentinel, so it has one
  // entry more than there are lines. A new table already knows its first line.
  mLineStarts.InfallibleAppend(aStartOffset);
  mLineStarts.InfallibleAppend(kLineSentinel);
}

// Adds the line only if it is the next unknown one. With starts 0 and 10 the length is 3, so index
// 2 is accepted and index 1 is ignored, which lets a rewound tokenizer pass the same breaks again
// without duplicates.
bool LineTable::NoteLine(size_t aIndex, uint32_t aStart) {
  if (mLineStarts.Length() != aIndex + 1) {
    return true;  // seen by an earlier scan
  }
  // The new sentinel is appended before the old one is overwritten. If the append fails the table
  // still ends in a sentinel and stays usable for reporting positions.
  if (!mLineStarts.Append(kLineSentinel)) {
    return false;
  }
  mLineStarts[aIndex] = aStart;
  return true;
}

// Lookups tend to stay near one another, so the line found last and the two after it are tried
// before a binary search. An offset before the first line start yields index 0.
uint32_t LineTable::IndexOfLineContaining(uint32_t aOffset) {
  uint32_t last = mLastLookup;
  uint32_t low;
  if (aOffset >= mLineStarts[last]) {
    // The sentinel stops these probes.
    if (aOffset < mLineStarts[last + 1]) {
      return last;
    }
    mLastLookup = ++last;
    if (aOffset < mLineStarts[last + 1]) {
      return last;
    }
    mLastLookup = ++last;
    if (aOffset < mLineStarts[last + 1]) {
      return last;
    }
    low = last + 1;
  } else {
    low = 0;
  }
  // The last real line sits just before the sentinel, hence the 2. The search keeps the answer
  // within low and high at every step.
  uint32_t high = uint32_t(mLineStarts.Length() - 2);
  while (low < high) {
    // Rounding upwards keeps mid above low, so that setting low to mid always makes progress. With
    // starts 0, 10, 20, 30 and offset 25, low 0 and high 3 give mid 2, then mid 3 brings high down
    // to 2, which is the answer.
    uint32_t mid = low + (high - low) / 2 + 1;
    if (aOffset >= mLineStarts[mid]) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  mLastLookup = low;
  return low;
}

// Converts UTF-8 to UTF-16 while turning CR and CR LF into a single LF. The input must already be
// well formed: a bad lead byte, a cut sequence or a wrong trailing byte stops the program instead
// of returning false, which is kept for a failed append.
bool AppendSourceNormalizingBreaks(EngineVector<char16_t, 32>* aOut, const unsigned char* aUnits,
                                   size_t aLength) {
  for (size_t i = 0; i < aLength;) {
    uint32_t c = aUnits[i++];
    if (c == '\r') {
      if (i < aLength && aUnits[i] == '\n') ++i;
      c = '\n';
    } else if (c >= 0x80) {
      // Counts the trailing bytes that the lead byte announces; 0 marks a stray continuation byte.
      size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (n == 0 || aLength - i < n) {
        halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
      }
      // The shifted mask keeps just the payload bits of the lead: 0x1F, 0x0F or 0x07 for one, two
      // or three trailing bytes. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
      c &= 0x3F >> n;
      for (size_t k = 0; k < n; ++k) {
        if ((aUnits[i] & 0xC0) != 0x80) {
          halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
        }
        c = (c << 6) | (aUnits[i++] & 0x3F);
      }
    }
    // Code points beyond 0xFFFF are split into a surrogate pair. For 0x1F600 the high half is
    // 0xD800 + 0x3D and the low half 0xDC00 + 0x200, giving D83D DE00.
    bool ok = c >= 0x10000 ? aOut->Append(char16_t(0xD800 + ((c - 0x10000) >> 10))) &&
                                 aOut->Append(char16_t(0xDC00 + (c & 0x3FF)))
                           : aOut->Append(char16_t(c));
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Tokenizer: construction and positions

// Utf8ColumnCache

namespace {
// Columns are remembered once per this many bytes of a line, so a query counts at most about one
// chunk once the chunks before it are filled in.
constexpr uint32_t kColumnChunkBytes = 128;
}  // namespace

// Both offsets include the source's start offset and must lie on character boundaries, otherwise
// the character cut in two would be counted on the wrong side. The end is clamped to the text.
uint32_t Utf8ColumnCache::CountUnits(uint32_t aFrom, uint32_t aTo) const {
  // Lead bytes count one UTF-16 unit, four-byte leads two; the tokenizer validated the text.
  size_t from = aFrom - mStartOffset;
  size_t to = aTo - mStartOffset;
  if (to > mLength) {
    to = mLength;
  }
  uint64_t count = 0;
  for (size_t i = from; i < to; ++i) {
    unsigned char u = mUnits[i];
    // Continuation bytes add nothing. A four-byte character needs a surrogate pair in UTF-16 and
    // so counts as two.
    if ((u & 0xC0) != 0x80) {
      count += u >= 0xF0 ? 2 : 1;
    }
  }
  return count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

// Gives the byte offset where a chunk really starts: the nominal multiple of 128, moved back to a
// character boundary. If byte 128 of a line is the second byte of a two-byte character, chunk 1
// starts at byte 127.
uint32_t Utf8ColumnCache::ChunkStart(uint32_t aLineStart, uint32_t aIndex, uint32_t aOffset) const {
  // Computed in 64 bits, since the product and sum could pass the 32-bit range on a very long
  // line.
  uint64_t start = uint64_t(aLineStart) + uint64_t(aIndex) * kColumnChunkBytes;
  if (start >= aOffset) {
    return aOffset;  // the query's own offset is a character boundary
  }
  // Back over continuation bytes to the first byte of the character holding the position.
  while (start > aLineStart && start - mStartOffset < mLength &&
         (mUnits[start - mStartOffset] & 0xC0) == 0x80) {
    --start;
  }
  return uint32_t(start);
}

// Adds the units between a known position and the wanted offset to the known column, and remembers
// the outcome for the next query. The unit kind 1 promises one unit per byte from the known
// position on, so a subtraction replaces the count.
uint32_t Utf8ColumnCache::Finish(uint32_t aFrom, uint32_t aBase, uint8_t aUnitKind,
                                 uint32_t aOffset) {
  uint32_t from = aFrom;
  uint32_t base = aBase;
  // The previous answer is a closer starting point if it lies between the chunk start and the
  // offset. Column resets it whenever the line changes, so it belongs to the same line here.
  if (mLastOffset > aFrom && mLastOffset <= aOffset) {
    from = mLastOffset;
    base = mLastColumn;
  }
  uint32_t result = base + (aUnitKind == 1 ? aOffset - from : CountUnits(from, aOffset));
  mLastOffset = aOffset;
  mLastColumn = result;
  return result;
}

// Returns the zero-based distance from the line start in UTF-16 units. Lines longer than a chunk
// get a list of running columns that is extended only as far as queries need. An offset before the
// line start yields 0.
uint32_t Utf8ColumnCache::Column(uint32_t aLine, uint32_t aLineStart, uint32_t aOffset,
                                 const unsigned char* aUnits, uint32_t aStartOffset,
                                 size_t aLength) {
  mUnits = aUnits;
  mStartOffset = aStartOffset;
  mLength = aLength;
  if (aOffset < aLineStart) {
    return 0;
  }
  // A failed cache allocation must not leave out of memory behind, nor take away one that an
  // earlier failure recorded.
  const bool hadOutOfMemory = mCx->HadOutOfMemory();
  auto recover = [&] {
    if (!hadOutOfMemory) {
      mCx->RecoverFromOutOfMemory();
    }
  };
  // State of the previous line is dropped first. This also clears the pointer into the map, so an
  // insertion for the new line cannot leave a pointer to an old entry in use.
  if (aLine != mLastLine) {
    mLastLine = aLine;
    mLastChunks = nullptr;
    mLastOffset = aLineStart;
    mLastColumn = 0;
  }
  uint32_t distance = aOffset - aLineStart;
  // The first chunk starts at column 0, so nothing has to be stored for it. An existing list is
  // consulted only to learn whether the chunk is plain one-byte text.
  if (distance < kColumnChunkBytes) {
    uint8_t kind = mLastChunks && !mLastChunks->Empty() && (*mLastChunks)[0].unitKind == 1 ? 1 : 0;
    return Finish(aLineStart, 0, kind, aOffset);
  }
  if (!mLastChunks) {
    auto p = mChunksByLine.FindForInsert(aLine);
    if (!p.Found() && !mChunksByLine.InsertAt(p, aLine, Chunks(CompilationAllocPolicy(mCx)))) {
      recover();  // measuring without the cache is always possible
      return Finish(aLineStart, 0, 0, aOffset);
    }
    mLastChunks = &p->value;
  }
  Chunks& chunks = *mLastChunks;
  // Index of the chunk holding the offset. An offset 300 bytes into the line gives 2, so the
  // column at byte 256 is needed and 44 bytes remain to be measured.
  uint32_t k = distance / kColumnChunkBytes;
  size_t c = chunks.Length();
  if (k < c) {
    return Finish(ChunkStart(aLineStart, k, aOffset), chunks[k].column, chunks[k].unitKind,
                  aOffset);
  }
  uint32_t from = aLineStart;
  uint32_t base = 0;
  // Resume from the last stored chunk instead of the line start. Its stored column belongs to
  // exactly the offset that ChunkStart computes for it.
  if (c > 0) {
    from = ChunkStart(aLineStart, uint32_t(c - 1), aOffset);
    base = chunks[c - 1].column;
  }
  // Space for every chunk up to k is taken at once, which is what permits the infallible appends
  // below. On failure the column is still measured from the last known chunk.
  if (!chunks.Reserve(size_t(k) + 1)) {
    recover();
    return Finish(from, base, 0, aOffset);
  }
  if (c == 0) {
    chunks.InfallibleAppend(ColumnChunk{0, 0});
    c = 1;
  }
  // Each round measures chunk j - 1 and stores the column at which chunk j begins. For k = 2 on an
  // empty list this leaves three entries, for bytes 0, 128 and 256.
  for (size_t j = c; j <= k; ++j) {
    uint32_t end = ChunkStart(aLineStart, uint32_t(j), aOffset);
    uint32_t units = CountUnits(from, end);
    // As many units as bytes means the chunk is all ASCII. That is only known once the chunk's end
    // has been reached, so the last entry keeps kind 0 until a later query goes past it.
    if (units == end - from) {
      chunks[j - 1].unitKind = 1;
    }
    base += units;
    chunks.InfallibleAppend(ColumnChunk{base, 0});
    from = end;
  }
  return Finish(from, base, 0, aOffset);
}

// Looks up without creating an entry; the result is null for a line that has not needed chunks.
// The pointer leads into the map and should not be kept across further column queries.
const Utf8ColumnCache::Chunks* Utf8ColumnCache::ChunksOfLine(uint32_t aLine) const {
  auto p = mChunksByLine.Find(aLine);
  return p ? &p->value : nullptr;
}

// The source units are borrowed: they must outlive the tokenizer and are not freed by it. The
// start offset and first line come from the options, so reported offsets can refer to a piece of a
// larger source. A bad start column is not noticed here but in checkStartColumnOption.
template <typename Unit>
Tokenizer<Unit>::Tokenizer(CompilationContext* aCx, ParserAtomTable* aAtoms,
                           const TokenizerOptions& aOptions, const Unit* aUnits, size_t aLength,
                           const StrictModeSource* aStrict)
    : mCx(aCx),
      mAtoms(aAtoms),
      mOptions(aOptions),
      mStrict(aStrict),
      mUnits(aUnits),
      mLength(aLength),
      mStartOffset(aOptions.sourceStartOffset),
      mLineTable(aCx, aOptions.sourceStartOffset, aOptions.lineNumber),
      mColumnCache(aCx),
      mCurrentLine(aOptions.lineNumber) {}

// The two directive values are buffers that scanOneDirective allocated and this object owns.
// Freeing null is harmless when no directive was seen.
template <typename Unit>
Tokenizer<Unit>::~Tokenizer() {
  js_free(mSourceURL);
  js_free(mSourceMappingURL);
}

template <typename Unit>
bool Tokenizer<Unit>::checkStartColumnOption() {
  if (mOptions.columnNumber < 0x40000000) {
    return true;
  }
  (void)errorAtOffset(UINT32_MAX, JSMSG_BAD_COLUMN_NUMBER);  // reported without position
  return false;
}

// Must be called with the cursor already past the whole break, since the current offset becomes
// the start of the new line. For CR LF the line feed has to be taken first, or the pair would
// count as two lines.
template <typename Unit>
bool Tokenizer<Unit>::recordLineBreak() {
  mPreviousLineStart = mLineStart;
  mLineStart = currentOffset();
  // A wrap to zero means that line numbers ran out, which can happen when the options start at a
  // very high line.
  if (++mCurrentLine == 0) {
    (void)errorAtOffset(UINT32_MAX, JSMSG_BAD_LINE_NUMBER);  // reported without position
    return fail();
  }
  if (!mLineTable.NoteLine(mCurrentLine - mLineTable.FirstLine(), uint32_t(mLineStart))) {
    return fail();  // the table's allocation policy has set the context's flag
  }
  // Nothing has been scanned on the new line yet, which is what lets an HTML-like closing comment
  // be recognised at its start.
  mStatus &= ~kTokenOnLine;
  return true;
}

// Distance of an offset from the start of its line in UTF-16 units. For two-byte source that is a
// subtraction; for UTF-8 the bytes have to be counted through the cache.
template <typename Unit>
uint32_t Tokenizer<Unit>::columnDistance(uint32_t aIndex, uint32_t aOffset) {
  uint32_t lineStart = mLineTable.Entry(aIndex);
  if constexpr (sizeof(Unit) == 2) {
    return aOffset - lineStart;
  } else {
    return mColumnCache.Column(mLineTable.FirstLine() + aIndex, lineStart, aOffset, mUnits,
                               mStartOffset, mLength);
  }
}

template <typename Unit>
void Tokenizer<Unit>::lineAndColumnOf(uint32_t aOffset, uint32_t* aLine, uint32_t* aColumn) {
  uint32_t index = mLineTable.IndexOfLineContaining(aOffset);
  *aLine = mLineTable.FirstLine() + index;
  uint32_t d = columnDistance(index, aOffset);
  uint64_t column;
  // Only the first line is shifted by the start column from the options; later lines count from 1.
  // With a start column of 10, an offset 5 units into the first line is column 15, and 5 units
  // into the next line it is column 6.
  if (index == 0) {
    column = d >= kColumnLimit ? kColumnLimit : uint64_t(mOptions.columnNumber) + d;
  } else {
    column = uint64_t(d) + 1;
  }
  *aColumn = column > kColumnLimit ? kColumnLimit : uint32_t(column);
}

template <typename Unit>
uint32_t Tokenizer<Unit>::lineOfOffset(uint32_t aOffset) {
  return mLineTable.FirstLine() + mLineTable.IndexOfLineContaining(aOffset);
}

template <typename Unit>
uint32_t Tokenizer<Unit>::columnOfOffset(uint32_t aOffset) {
  uint32_t line, column;
  lineAndColumnOf(aOffset, &line, &column);
  return column;
}

// Answers without a search when the line's end is known. Offsets use a half-open range, so the
// start of the next line is not on this one.
template <typename Unit>
typename Tokenizer<Unit>::OnLine Tokenizer<Unit>::offsetIsOnLine(uint32_t aOffset,
                                                                 uint32_t aLine) const {
  // A line before the first wraps to a huge index and ends up as Undetermined.
  uint32_t i = aLine - mLineTable.FirstLine();
  // The sentinel stands after the line being scanned, whose end is not known yet.
  if (size_t(i) + 2 < mLineTable.Length()) {
    return aOffset >= mLineTable.Entry(i) && aOffset < mLineTable.Entry(i + 1) ? OnLine::Yes
                                                                               : OnLine::No;
  }
  return OnLine::Undetermined;
}

// Error reports

template <typename Unit>
bool Tokenizer<Unit>::fillExcerpt(JS::ErrorReport* aReport, uint32_t aOffset) {
  // Copies the text around the offset as UTF-16 into the report, with the place of the offset
  // inside that copy. It works from mLineStart, so it suits only offsets on the line being
  // scanned. Having nothing to show is not a failure; false means out of memory.
  size_t lineBegin = size_t(mLineStart) - mStartOffset;
  size_t offset = aOffset - mStartOffset;
  if (lineBegin > mLength || offset > mLength || offset < lineBegin) {
    return true;
  }
  size_t lineEnd = offset;
  while (lineEnd < mLength && mUnits[lineEnd] != '\n' && mUnits[lineEnd] != '\r' &&
         !(sizeof(Unit) == 2 && (mUnits[lineEnd] == 0x2028 || mUnits[lineEnd] == 0x2029))) {
    ++lineEnd;
  }
  // Cut long lines around the offset, never inside a multi-byte character or a pair.
  size_t from = offset - lineBegin > kExcerptWindow ? offset - kExcerptWindow : lineBegin;
  // The cut is made in source units. For an offset 200 units into a long line, the excerpt covers
  // units 140 to 260 before it is adjusted to whole characters.
  size_t to = lineEnd - offset > kExcerptWindow ? offset + kExcerptWindow : lineEnd;
  auto isContinuation = [&](size_t i) {
    if constexpr (sizeof(Unit) == 1) {
      return i < mLength && (mUnits[i] & 0xC0) == 0x80;
    } else {
      return i < mLength && (mUnits[i] & 0xFC00) == 0xDC00;
    }
  };
  // A character cut by the window is left out on either side.
  while (from < offset && isContinuation(from)) ++from;
  while (to > offset && isContinuation(to)) --to;
  if (from == to) {
    return true;
  }
  EngineVector<char16_t, 128> text;
  size_t tokenOffset = 0;
  for (size_t i = from; i < to;) {
    if (i == offset) tokenOffset = text.Length();
    uint32_t c = mUnits[i++];
    if constexpr (sizeof(Unit) == 1) {
      if (c >= 0x80) {
        size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= 0x3F >> n;
        for (size_t k = 0; k < n && i < to && (mUnits[i] & 0xC0) == 0x80; ++k) {
          c = (c << 6) | (mUnits[i++] & 0x3F);
        }
        // A stray continuation byte shows as the replacement character. The excerpt has to cope
        // with malformed text, because reports about bad UTF-8 quote their own line.
        if (n == 0) c = 0xFFFD;
      }
    }
    bool ok = c >= 0x10000 ? text.Append(char16_t(0xD800 + ((c - 0x10000) >> 10))) &&
                                 text.Append(char16_t(0xDC00 + (c & 0x3FF)))
                           : text.Append(char16_t(c));
    if (!ok) {
      mCx->OnOutOfMemory();
      return false;
    }
  }
  // The loop above stops before the end of the excerpt, so an offset right there is never met and
  // is placed after the last unit.
  if (offset >= to) tokenOffset = text.Length();
  auto* buffer = static_cast<char16_t*>(mCx->MallocArray(text.Length() + 1, sizeof(char16_t)));
  if (!buffer) {
    return false;
  }
  if (text.Length()) memcpy(buffer, text.Begin(), text.Length() * sizeof(char16_t));
  buffer[text.Length()] = 0;
  // From here on the report owns the buffer, as the flag set below records.
  aReport->lineBuffer = buffer;
  aReport->lineBufferLength = text.Length();
  aReport->tokenOffset = tokenOffset;
  aReport->ownsLineBuffer = true;
  return true;
}

// Fills in and delivers one report. Warnings are added and scanning may go on if that succeeds;
// errors become the context's error and the result is false. Callers can thus return this call's
// result directly for both sorts.
template <typename Unit>
bool Tokenizer<Unit>::errorAtOffset(uint32_t aOffset, unsigned aNumber, const char* const* aArgs) {
  JS::ErrorReport report;
  if (!ExpandErrorMessage(nullptr, nullptr, aNumber, const_cast<const char**>(aArgs),
                          ErrorArgumentsEncoding::Utf8, &report, nullptr)) {
    mCx->OnOutOfMemory();
    return fail();
  }
  report.errorNumber = aNumber;
  report.fileName = mOptions.fileName;
  report.isMuted = mOptions.mutedErrors;
  report.isWarning = report.exceptionType == JS::JSEXN_WARN;
  // This offset stands for "no position", used when a position would mean nothing, such as a bad
  // start column or an overflowing line number.
  if (aOffset == UINT32_MAX) {
    report.lineNumber = 0;
    report.columnNumber = 1;
  } else {
    lineAndColumnOf(aOffset, &report.lineNumber, &report.columnNumber);
    // An excerpt is given only for the current line, the one line whose start fillExcerpt has at
    // hand. A failed excerpt gives up the whole report.
    if (report.lineNumber == mCurrentLine && !fillExcerpt(&report, aOffset)) {
      return fail();
    }
  }
  if (report.isWarning) {
    return mCx->AddWarning(&report);
  }
  mCx->SetError(&report);
  return fail();
}

// UTF-8

template <typename Unit>
bool Tokenizer<Unit>::lookAtCodePoint(uint32_t* aCodePoint, size_t* aUnits) const {
  // Decodes the character at the cursor without moving it; mNext must be below mLength. For UTF-8
  // the first byte must be non-ASCII, since an ASCII byte is rejected like a bad lead. For UTF-16
  // it cannot fail: a lone surrogate is returned as a code point of its own.
  uint32_t c = mUnits[mNext];
  if constexpr (sizeof(Unit) == 2) {
    if ((c & 0xFC00) == 0xD800 && mNext + 1 < mLength && (mUnits[mNext + 1] & 0xFC00) == 0xDC00) {
      *aCodePoint = 0x10000 + ((c - 0xD800) << 10) + (mUnits[mNext + 1] - 0xDC00);
      *aUnits = 2;
    } else {
      *aCodePoint = c;
      *aUnits = 1;
    }
    return true;
  } else {
    size_t n;
    // The smallest value that needs this sequence length. C0 80 decodes to 0, below 0x80, and is
    // rejected as an overlong form.
    uint32_t min;
    if (c >= 0xC0 && c <= 0xDF) {
      n = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF7) {
      n = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    if (mNext + n >= mLength + 0 && mLength - mNext - 1 < n) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      uint32_t u = mUnits[mNext + k];
      if ((u & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (u & 0x3F);
    }
    // Encoded surrogates and values past U+10FFFF are well-shaped byte sequences but not legal
    // UTF-8. ED A0 80, for example, decodes to 0xD800.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c < min) {
      return false;
    }
    *aCodePoint = c;
    *aUnits = n + 1;
    return true;
  }
}

// Reports an encoding error with an attached note that lists the offending units. It does not go
// through errorAtOffset because the note has to be in the report before the context receives it.
template <typename Unit>
bool Tokenizer<Unit>::describeBadUtf8(unsigned aNumber, const char* const* aArgs,
                                      const char* aUnitsText) {
  JS::ErrorReport report;
  if (!ExpandErrorMessage(nullptr, nullptr, aNumber, const_cast<const char**>(aArgs),
                          ErrorArgumentsEncoding::Utf8, &report, nullptr)) {
    mCx->OnOutOfMemory();
    return fail();
  }
  report.errorNumber = aNumber;
  report.fileName = mOptions.fileName;
  report.isMuted = mOptions.mutedErrors;
  uint32_t offset = currentOffset();
  lineAndColumnOf(offset, &report.lineNumber, &report.columnNumber);
  if (report.lineNumber == mCurrentLine && !fillExcerpt(&report, offset)) {
    return fail();
  }
  void* listBlock = js_malloc(sizeof(JS::ErrorNoteList));
  void* noteBlock = js_malloc(sizeof(JS::ErrorNote));
  // Both blocks are obtained before either object is built, so a failure here only has raw memory
  // to give back.
  if (!listBlock || !noteBlock) {
    js_free(listBlock);
    js_free(noteBlock);
    mCx->OnOutOfMemory();
    return fail();
  }
  auto* notes = new (listBlock) JS::ErrorNoteList();
  auto* note = new (noteBlock) JS::ErrorNote();
  const char* noteArgs[] = {aUnitsText};
  bool ok = ExpandErrorNoteMessage(nullptr, nullptr, JSMSG_BAD_CODE_UNITS, noteArgs,
                                   ErrorArgumentsEncoding::Utf8, note, nullptr);
  note->errorNumber = JSMSG_BAD_CODE_UNITS;
  note->fileName = mOptions.fileName;
  note->lineNumber = report.lineNumber;
  note->columnNumber = report.columnNumber;
  // The list has not taken the note on either of these paths, so the two are destroyed and freed
  // one by one.
  if (!ok || !notes->Append(note)) {
    note->~ErrorNote();
    js_free(note);
    notes->~ErrorNoteList();
    js_free(notes);
    mCx->OnOutOfMemory();
    return fail();
  }
  report.notes = notes;
  mCx->SetError(&report);
  return fail();
}

// Called after lookAtCodePoint has refused a sequence. It walks the same steps again to find the
// first one that fails and picks the message for it: bad lead, too few units, bad trailing unit or
// forbidden value.
template <typename Unit>
bool Tokenizer<Unit>::reportBadUtf8() {
  if constexpr (sizeof(Unit) == 1) {
    // Positioned at the lead unit; the cursor stays there.
    char lead[8], units[64], need[4], have[4], value[16];
    uint32_t c = mUnits[mNext];
    snprintf(lead, sizeof lead, "0x%02X", c);
    // Writes the first units of the sequence as text, stopping at the end of the source. Four
    // units take at most 19 characters plus the terminator.
    auto unitsText = [&](size_t aCount) {
      size_t at = 0;
      for (size_t k = 0; k < aCount && mNext + k < mLength; ++k) {
        at += snprintf(units + at, sizeof units - at, k ? " 0x%02X" : "0x%02X",
                       unsigned(mUnits[mNext + k]));
      }
      units[at] = 0;
      return units;
    };
    size_t n;
    uint32_t min;
    if (c >= 0xC0 && c <= 0xDF) {
      n = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF7) {
      n = 3, min = 0x10000, c &= 0x07;
    } else {
      const char* args[] = {lead};
      return describeBadUtf8(JSMSG_BAD_LEADING_UTF8_UNIT, args, unitsText(1));
    }
    size_t remaining = mLength - mNext - 1;
    if (remaining < n) {
      snprintf(need, sizeof need, "%zu", n);
      snprintf(have, sizeof have, "%zu", remaining);
      const char* args[] = {lead, need, n == 1 ? "" : "s", have,
                            remaining == 1 ? " was" : "s were"};
      return describeBadUtf8(JSMSG_NOT_ENOUGH_CODE_UNITS, args, unitsText(remaining + 1));
    }
    for (size_t k = 1; k <= n; ++k) {
      uint32_t u = mUnits[mNext + k];
      if ((u & 0xC0) != 0x80) {
        char bad[8];
        snprintf(bad, sizeof bad, "0x%02X", u);
        const char* args[] = {bad};
        // Lists the units up to and including the bad one. For E2 28 A1 the message names 0x28 and
        // the note shows "0xE2 0x28".
        return describeBadUtf8(JSMSG_BAD_TRAILING_UTF8_UNIT, args, unitsText(k + 1));
      }
      c = (c << 6) | (u & 0x3F);
    }
    snprintf(value, sizeof value, "0x%X", c);
    const char* reason = (c >= 0xD800 && c <= 0xDFFF) ? "it's a UTF-16 surrogate"
                         : c > 0x10FFFF               ? "the maximum code point is U+10FFFF"
                         : c < min ? "it wasn't encoded in shortest possible form"
                                   : nullptr;
    const char* args[] = {value, reason};
    return describeBadUtf8(JSMSG_FORBIDDEN_UTF8_CODE_POINT, args, unitsText(n + 1));
  } else {
    return fail();
  }
}

// Reads a non-ASCII character and moves past it. On failure the error has been reported and the
// cursor has not moved.
template <typename Unit>
bool Tokenizer<Unit>::decodeNonAscii(uint32_t* aCodePoint) {
  size_t units;
  if (!lookAtCodePoint(aCodePoint, &units)) {
    return reportBadUtf8();
  }
  mNext += units;
  return true;
}

// Token ring

template <typename Unit>
Token& Tokenizer<Unit>::newToken() {
  // The ring has four slots: the current token, up to two tokens of lookahead and one spare. The
  // slot is reset, so nothing from an older token shows through.
  mRingIndex = (mRingIndex + 1) & 3;
  Token& token = mRing[mRingIndex];
  token = Token();
  return token;
}

// Ends a token at the cursor and makes it current. Scanners that carry a value write it into the
// current slot after this call; doing so before would change the previous token.
template <typename Unit>
bool Tokenizer<Unit>::finishToken(TokenKind aKind, uint32_t aBegin, TokenKind* aOut) {
  mStatus |= kTokenOnLine;
  Token& token = newToken();
  token.kind = aKind;
  token.span = {aBegin, currentOffset()};
  *aOut = aKind;
  return true;
}

// Buffered tokens are replayed as they were scanned and the mode is ignored for them. A slash that
// was peeked as a division operator therefore stays one, so the first look at a token must already
// use the right mode.
template <typename Unit>
bool Tokenizer<Unit>::nextToken(TokenKind* aKind, ScanMode aMode) {
  if (mAheadCount) {
    --mAheadCount;
    mRingIndex = (mRingIndex + 1) & 3;
    *aKind = mRing[mRingIndex].kind;
    return true;
  }
  return scanToken(aKind, aMode);
}

// Steps back one slot without touching the token, so the next call to nextToken returns it again.
// At most two tokens may be pushed back.
template <typename Unit>
void Tokenizer<Unit>::ungetToken() {
  HLV_RELEASE_ASSERT(mAheadCount < 2);
  ++mAheadCount;
  // Adding 3 modulo 4 moves back by one and avoids going below zero.
  mRingIndex = (mRingIndex + 3) & 3;
}

// Scans the next token if none is buffered and pushes it straight back, so the current token stays
// as it was. The cursor itself does move past the peeked token.
template <typename Unit>
bool Tokenizer<Unit>::peekNextToken(TokenKind* aKind, ScanMode aMode) {
  if (mAheadCount) {
    *aKind = mRing[(mRingIndex + 1) & 3].kind;
    return true;
  }
  if (!scanToken(aKind, aMode)) {
    return false;
  }
  ungetToken();
  return true;
}

// Consumes the next token if it has the wanted kind and pushes it back otherwise. The result tells
// of scanning failure only; whether the kind matched is in aMatched.
template <typename Unit>
bool Tokenizer<Unit>::nextTokenIs(bool* aMatched, TokenKind aKind, ScanMode aMode) {
  TokenKind kind;
  if (!nextToken(&kind, aMode)) {
    return false;
  }
  *aMatched = kind == aKind;
  if (!*aMatched) {
    ungetToken();
  }
  return true;
}

// For an optional token: true means that scanning worked, not that the token was there.
template <typename Unit>
bool Tokenizer<Unit>::skipTokenIf(TokenKind aKind, ScanMode aMode) {
  bool matched;
  return nextTokenIs(&matched, aKind, aMode);
}

// Saves what is needed to scan again from here: the cursor, the line state, the current token and
// the buffered tokens. The line table is left out because NoteLine ignores lines it already has.
template <typename Unit>
TokenizerMark Tokenizer<Unit>::mark() const {
  TokenizerMark m;
  m.next = mNext;
  m.statusBits = mStatus;
  m.currentLine = mCurrentLine;
  m.lineStart = mLineStart;
  m.previousLineStart = mPreviousLineStart;
  m.current = mRing[mRingIndex];
  m.aheadCount = mAheadCount;
  for (uint32_t i = 0; i < mAheadCount; ++i) {
    m.ahead[i] = mRing[(mRingIndex + 1 + i) & 3];
  }
  return m;
}

// Goes back to an earlier mark of the same tokenizer. The tokens are written relative to the ring
// index of the moment, which need not be the one at the time of marking. Scratch text, directive
// values and the line table are not rolled back.
template <typename Unit>
void Tokenizer<Unit>::restoreMark(const TokenizerMark& aMark) {
  mNext = aMark.next;
  // The upper three status bits keep their present value across a rewind, and only the lower five
  // return to the marked state.
  mStatus = uint8_t((mStatus & 0xE0) | (aMark.statusBits & 0x1F));
  mCurrentLine = aMark.currentLine;
  mLineStart = aMark.lineStart;
  mPreviousLineStart = aMark.previousLineStart;
  mAheadCount = aMark.aheadCount;
  mRing[mRingIndex] = aMark.current;
  for (uint32_t i = 0; i < aMark.aheadCount; ++i) {
    mRing[(mRingIndex + 1 + i) & 3] = aMark.ahead[i];
  }
}

// Moves forward over text that needs no tokens while still recording its line breaks, so later
// positions stay right. A target behind the cursor does not move it back.
template <typename Unit>
bool Tokenizer<Unit>::skipToOffset(uint32_t aOffset) {
  size_t target = aOffset - mStartOffset;
  while (mNext < target && mNext < mLength) {
    uint32_t c = mUnits[mNext];
    if (c < 0x80) {
      ++mNext;
      if (c == '\r') {
        (void)takeUnitIf('\n');  // CR LF is one break
      }
      if ((c == '\n' || c == '\r') && !recordLineBreak()) {
        return false;
      }
      continue;
    }
    if (!decodeNonAscii(&c)) {
      return false;
    }
    if ((c == 0x2028 || c == 0x2029) && !recordLineBreak()) {
      return false;
    }
  }
  Token& current = mRing[mRingIndex];
  // The current token becomes an empty span at the target, and buffered tokens are dropped because
  // they came from the skipped text.
  current.span = {aOffset, aOffset};
  mAheadCount = 0;
  return true;
}

// Comments and directives

template <typename Unit>
void Tokenizer<Unit>::skipToLineEnd() {
  // Stops in front of the line break, so that the main loop takes it and records the new line.
  // Running out of source instead is noted in the status.
  while (mNext < mLength) {
    uint32_t c = mUnits[mNext];
    if (c == '\n' || c == '\r') {
      return;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n;
      if (!lookAtCodePoint(&cp, &n)) {
        return;  // the main loop reports the bad sequence
      }
      if (cp == 0x2028 || cp == 0x2029) {
        return;
      }
      mNext += n;
      continue;
    }
    ++mNext;
  }
  mStatus |= kReachedEnd;
}

template <typename Unit>
bool Tokenizer<Unit>::scanOneDirective(bool aMultiLine, bool aAtSigil, const char* aText,
                                       const char* aName, char16_t** aTarget) {
  size_t length = strlen(aText);
  // Tests for the directive's name, with its leading space. If it is absent the cursor stays put
  // and the result is true, so the caller can try the other directive at the same place.
  if (mLength - mNext < length) {
    return true;
  }
  for (size_t i = 0; i < length; ++i) {
    if (uint32_t(mUnits[mNext + i]) != uint32_t((unsigned char)aText[i])) {
      return true;
    }
  }
  mNext += length;
  if (aAtSigil) {
    JS::ErrorReport report;
    const char* args[] = {aName};
    // The form with "@" is reported as deprecated; the value is still read if the report returns
    // true.
    if (!errorAtCurrent(JSMSG_DEPRECATED_PRAGMA, args)) {
      return false;
    }
  }
  mScratch.Clear();
  while (mNext < mLength) {
    uint32_t c = mUnits[mNext];
    if (c < 0x80) {
      // The value ends at white space, or at the end of the comment in a block comment. The
      // terminator is left unread, so that skipComment sees the line break or the closing mark
      // itself.
      if (IsSpaceCodePoint(c) || (aMultiLine && c == '*' && peekUnit(1) == '/')) {
        break;
      }
      ++mNext;
    } else {
      size_t n;
      if (!lookAtCodePoint(&c, &n) || IsSpaceCodePoint(c)) {
        break;
      }
      mNext += n;
    }
    if (!appendScratch(c)) {
      return false;
    }
  }
  // A directive with an empty value leaves an earlier value in place.
  if (mScratch.Empty()) {
    return true;
  }
  auto* value = static_cast<char16_t*>(mCx->MallocArray(mScratch.Length() + 1, sizeof(char16_t)));
  if (!value) {
    return false;
  }
  memcpy(value, mScratch.Begin(), mScratch.Length() * sizeof(char16_t));
  value[mScratch.Length()] = 0;
  // A later directive replaces an earlier one. The old buffer is freed only now, when the new copy
  // is complete, so a failed allocation keeps the old value.
  js_free(*aTarget);
  *aTarget = value;
  mScratch.Clear();
  return true;
}

template <typename Unit>
bool Tokenizer<Unit>::scanDirectives(bool aMultiLine, bool aAtSigil) {
  if (!scanOneDirective(aMultiLine, aAtSigil, " sourceURL=", "sourceURL", &mSourceURL) ||
      !scanOneDirective(aMultiLine, aAtSigil, " sourceMappingURL=", "sourceMappingURL",
                        &mSourceMappingURL)) {
    return fail();
  }
  return true;
}

template <typename Unit>
bool Tokenizer<Unit>::skipComment(bool aMultiLine) {
  if (!aMultiLine) {
    int32_t sigil = peekUnit();
    if (sigil == '@' || sigil == '#') {
      ++mNext;
      if (!scanDirectives(false, sigil == '@')) {
        return false;
      }
    }
    skipToLineEnd();
    return true;
  }
  uint32_t lineBefore = mCurrentLine;
  while (true) {
    if (mNext >= mLength) {
      mStatus |= kReachedEnd;
      (void)errorAtCurrent(JSMSG_UNTERMINATED_COMMENT);  // the error is recorded
      return fail();
    }
    uint32_t c = mUnits[mNext];
    if (c == '*' && peekUnit(1) == '/') {
      mNext += 2;
      break;
    }
    if (c >= 0x80) {
      if (!decodeNonAscii(&c)) {
        return fail();
      }
      if ((c == 0x2028 || c == 0x2029) && !recordLineBreak()) {
        return false;
      }
      continue;
    }
    // Step past the unit first: a directive is matched from the unit after its sigil, and a line
    // break must be behind the cursor when it is recorded.
    ++mNext;
    if (c == '@' || c == '#') {
      if (!scanDirectives(true, c == '@')) {
        return false;
      }
    } else if (c == '\r' || c == '\n') {
      if (c == '\r') {
        (void)takeUnitIf('\n');  // CR LF is one break
      }
      if (!recordLineBreak()) {
        return false;
      }
    }
  }
  if (mCurrentLine != lineBefore) {
    mStatus &= ~kTokenOnLine;
  }
  return true;
}

// Scratch text

template <typename Unit>
bool Tokenizer<Unit>::appendScratch(uint32_t c) {
  bool ok = c >= 0x10000 ? mScratch.Append(char16_t(0xD800 + ((c - 0x10000) >> 10))) &&
                               mScratch.Append(char16_t(0xDC00 + (c & 0x3FF)))
                         : mScratch.Append(char16_t(c));
  if (!ok) {
    mCx->OnOutOfMemory();
    return fail();
  }
  return true;
}

template <typename Unit>
bool Tokenizer<Unit>::internScratch(ParserAtomRef* aRef) {
  *aRef = mAtoms->InternTwoByte(mScratch.Begin(), mScratch.Length());
  // The scratch text is gone after this call, whether or not interning worked, so a caller that
  // still needs it must intern by other means.
  mScratch.Clear();
  return *aRef != kNullAtom || fail();
}

template <typename Unit>
bool Tokenizer<Unit>::reportIllegalCharacter(uint32_t aCodePoint) {
  char text[16];
  snprintf(text, sizeof text, "U+%04X", aCodePoint);
  const char* args[] = {text};
  return errorAtCurrent(JSMSG_ILLEGAL_CHARACTER, args);
}

// Names

template <typename Unit>
bool Tokenizer<Unit>::readUnicodeEscape(uint32_t* aCodePoint) {
  // At the backslash; consumes the escape on success only.
  if (peekUnit(1) != 'u') {
    return false;
  }
  size_t i = mNext + 2;
  uint32_t value = 0;
  if (i < mLength && mUnits[i] == '{') {
    ++i;
    size_t digits = 0;
    while (i < mLength && HexValue(mUnits[i]) >= 0) {
      value = value * 16 + uint32_t(HexValue(mUnits[i++]));
      // Checked after each digit, so the value cannot overflow 32 bits however many digits follow.
      // Leading zeros are harmless.
      if (value > 0x10FFFF) {
        return false;
      }
      ++digits;
    }
    if (!digits || i >= mLength || mUnits[i] != '}') {
      return false;
    }
    ++i;
  } else {
    for (int k = 0; k < 4; ++k, ++i) {
      int h = i < mLength ? HexValue(mUnits[i]) : -1;
      if (h < 0) {
        return false;
      }
      value = value * 16 + uint32_t(h);
    }
  }
  mNext = i;
  *aCodePoint = value;
  return true;
}

// Takes the first character of the name after "#". It tells the caller whether that character was
// an escape, since scanIdentifier must then decode the name instead of using the source text.
template <typename Unit>
bool Tokenizer<Unit>::scanPrivateNameStart(bool* aEscaped) {
  *aEscaped = false;
  int32_t c = peekUnit();
  if (c < 0) {
    mStatus |= kReachedEnd;
    return errorAtCurrent(JSMSG_MISSING_PRIVATE_NAME);
  }
  if (c < 0x80 && IsAsciiIdStart(uint32_t(c))) {
    ++mNext;
    return true;
  }
  if (c == '\\') {
    size_t save = mNext;
    uint32_t cp;
    if (readUnicodeEscape(&cp) && IsIdentifierStartCodePoint(cp)) {
      *aEscaped = true;
      return true;
    }
    mNext = save;
    return errorAtCurrent(JSMSG_BAD_ESCAPE);
  }
  if (c >= 0x80) {
    uint32_t cp;
    size_t n;
    if (lookAtCodePoint(&cp, &n) && IsIdentifierStartCodePoint(cp)) {
      mNext += n;
      return true;
    }
  }
  return errorAtCurrent(JSMSG_MISSING_PRIVATE_NAME);
}

// Continues a name whose first character has been consumed. aBegin is the start of the token, so
// for a private name the interned text includes the "#". The plain case interns the source units
// directly and only escaped names are copied.
template <typename Unit>
bool Tokenizer<Unit>::scanIdentifier(uint32_t aBegin, bool aEscaped, bool aPrivate,
                                     TokenKind* aKind) {
  size_t first = aBegin - mStartOffset;
  while (mNext < mLength) {
    uint32_t c = mUnits[mNext];
    if (c < 0x80) {
      if (IsAsciiIdStart(c) || IsAsciiDigit(int32_t(c))) {
        ++mNext;
        continue;
      }
      if (c == '\\') {
        size_t save = mNext;
        uint32_t cp;
        if (readUnicodeEscape(&cp) && IsIdentifierPartCodePoint(cp)) {
          aEscaped = true;
          continue;
        }
        // An escape that cannot continue the name ends it before the backslash. The next scan then
        // meets the backslash and reports it.
        mNext = save;
      }
      break;
    }
    size_t n;
    uint32_t cp;
    // Malformed UTF-8 also just ends the name; it is reported when the next token is scanned.
    if (!lookAtCodePoint(&cp, &n) || !IsIdentifierPartCodePoint(cp)) {
      break;
    }
    mNext += n;
  }
  ParserAtomRef atom;
  if (aEscaped) {
    // Decode the name again into scratch, escapes and all.
    size_t end = mNext;
    // The second pass covers exactly the units accepted by the first, from the start of the token,
    // and brings the cursor back to the same end.
    mNext = first;
    mScratch.Clear();
    while (mNext < end) {
      uint32_t c = mUnits[mNext];
      if (c == '\\') {
        if (!readUnicodeEscape(&c)) {
          return fail();
        }
      } else if (c >= 0x80) {
        if (!decodeNonAscii(&c)) {
          return false;
        }
      } else {
        ++mNext;
      }
      if (!appendScratch(c)) {
        return false;
      }
    }
    if (!internScratch(&atom)) {
      return false;
    }
  } else {
    const Unit* units = mUnits + first;
    size_t length = mNext - first;
    // Only unescaped names are looked up as reserved words, so a keyword written with an escape
    // comes out as an Identifier token. Reserved words carry no atom.
    if (!aPrivate) {
      if (const ReservedWord* word = LookupReservedWord(units, length)) {
        return finishToken(word->kind, aBegin, aKind);
      }
    }
    if constexpr (sizeof(Unit) == 1) {
      atom = mAtoms->InternUtf8(units, length);
    } else {
      atom = mAtoms->InternTwoByte(units, length);
    }
    if (atom == kNullAtom) {
      return fail();
    }
  }
  (void)finishToken(aPrivate ? TokenKind::PrivateIdentifier : TokenKind::Identifier, aBegin,
                    aKind);  // always true
  // Stored now because finishToken has just cleared the slot.
  mRing[mRingIndex].value.atom = atom;
  return true;
}

// Numbers

template <typename Unit>
bool Tokenizer<Unit>::scanDecimalDigits(bool* aSawDigits) {
  // Digits with separators into mDigits; a separator must stand between two digits.
  *aSawDigits = false;
  // The flag starts as false on each call, so a separator before the first digit of this run is
  // left for the caller to judge. That is why scanNumber handles the "_" in "1_000" itself: its
  // first digit was taken before this call.
  while (true) {
    int32_t c = peekUnit();
    if (IsAsciiDigit(c)) {
      ++mNext;
      *aSawDigits = true;
      if (!mDigits.Append(char(c))) {
        mCx->OnOutOfMemory();
        return fail();
      }
      continue;
    }
    if (c == '_' && *aSawDigits) {
      if (peekUnit(1) == '_') {
        ++mNext;
        return errorAtCurrent(JSMSG_NUMBER_MULTIPLE_ADJACENT_UNDERSCORES);
      }
      if (!IsAsciiDigit(peekUnit(1))) {
        ++mNext;
        return errorAtCurrent(JSMSG_NUMBER_END_WITH_UNDERSCORE);
      }
      ++mNext;
      continue;
    }
    return true;
  }
}

namespace {

// Value of binary, octal or hexadecimal digits, rounded to nearest even like a decimal reading.
double RadixValue(const char* aDigits, size_t aCount, int aBitsPerDigit) {
  // Skip leading zeros, then collect bits.
  size_t i = 0;
  while (i < aCount && aDigits[i] == '0') ++i;
  // Keeps the 53 most significant bits, counts the dropped ones in the exponent, and remembers the
  // first dropped bit apart from the rest for rounding. Zero leaves the mantissa 0 and gives 0.
  uint64_t mantissa = 0;
  int bits = 0;
  int exponent = 0;
  bool roundBit = false, sticky = false;
  for (; i < aCount; ++i) {
    int v = HexValue(aDigits[i]);
    for (int b = aBitsPerDigit - 1; b >= 0; --b) {
      bool bit = (v >> b) & 1;
      if (bits == 0 && !bit) continue;
      if (bits < 53) {
        mantissa = (mantissa << 1) | bit;
        ++bits;
      } else {
        // The first dropped bit is worth exactly half of the last kept place. The others only
        // matter as "some bit was set".
        if (exponent == 0) {
          roundBit = bit;
        } else {
          sticky |= bit;
        }
        ++exponent;
      }
    }
  }
  // An exact half goes to the even neighbour. 2^53 + 1 drops a 1 with an even mantissa and stays
  // at 2^53, while 2^53 + 3 has an odd mantissa and goes up to 2^53 + 4.
  if (roundBit && (sticky || (mantissa & 1))) {
    ++mantissa;
    // Rounding up a mantissa of all ones yields 2^53, one bit too many; halving it and raising the
    // exponent keeps the value.
    if (mantissa == (uint64_t(1) << 53)) {
      mantissa >>= 1;
      ++exponent;
    }
  }
  if (exponent > 1100) return __builtin_inf();
  return __builtin_ldexp(double(mantissa), exponent);
}

}  // namespace

// Handles prefixed, legacy zero-led and decimal literals, then the checks they share. Decimal
// digits are gathered without separators in mDigits and converted at the end; prefixed and legacy
// octal values are computed on the spot. BigInt literals leave their text in mScratch.
template <typename Unit>
bool Tokenizer<Unit>::scanNumber(uint32_t aBegin, Unit aFirst, TokenKind* aKind) {
  // The first unit ("0" to "9", or "." before a digit) has been consumed.
  mDigits.Clear();
  bool sawDigits = false;
  bool decimalPoint = false;
  bool legacyOctal = false;
  bool isBigInt = false;
  double value = 0;
  int radixBits = 0;
  // Setting bit 0x20 folds the letter's case. At the end of the source peekUnit is negative and
  // stays so, and no prefix matches.
  if (aFirst == '0' && (peekUnit() | 0x20) == 'x') radixBits = 4;
  if (aFirst == '0' && (peekUnit() | 0x20) == 'o') radixBits = 3;
  if (aFirst == '0' && (peekUnit() | 0x20) == 'b') radixBits = 1;
  if (radixBits) {
    ++mNext;
    int limit = radixBits == 4 ? 16 : radixBits == 3 ? 8 : 2;
    bool any = false;
    while (true) {
      int32_t c = peekUnit();
      int v = HexValue(c);
      if (v >= 0 && v < limit) {
        ++mNext;
        any = true;
        if (!mDigits.Append(char(c))) {
          mCx->OnOutOfMemory();
          return fail();
        }
        continue;
      }
      if (c == '_' && any) {
        // Read before the cursor moves, so it is the unit after the separator. A separator must
        // have a digit of this radix on both sides, which makes "0b1_2" an error.
        int next = HexValue(peekUnit(1));
        ++mNext;
        if (peekUnit() == '_') {
          return errorAtCurrent(JSMSG_NUMBER_MULTIPLE_ADJACENT_UNDERSCORES);
        }
        if (next < 0 || next >= limit) {
          return errorAtCurrent(JSMSG_NUMBER_END_WITH_UNDERSCORE);
        }
        continue;
      }
      break;
    }
    if (!any) {
      return errorAtCurrent(radixBits == 4   ? JSMSG_MISSING_HEXDIGITS
                            : radixBits == 3 ? JSMSG_MISSING_OCTAL_DIGITS
                                             : JSMSG_MISSING_BINARY_DIGITS);
    }
    value = RadixValue(mDigits.Begin(), mDigits.Length(), radixBits);
    if (peekUnit() == 'n') {
      ++mNext;
      isBigInt = true;
    }
  } else if (aFirst == '0' && IsAsciiDigit(peekUnit())) {
    // Legacy "017" (octal) and "08"/"019" (decimal) forms of sloppy code.
    if (strictMode()) {
      return errorAtCurrent(JSMSG_DEPRECATED_OCTAL_LITERAL);
    }
    setDeprecated(DeprecatedSyntax::OctalLiteral);
    size_t digitsBegin = mNext;
    bool octal = true;
    while (IsAsciiDigit(peekUnit())) {
      // One 8 or 9 anywhere makes the whole literal decimal: "017" is 15, while "019" is 19.
      if (peekUnit() >= '8') octal = false;
      ++mNext;
    }
    if (peekUnit() == 'n') {
      return errorAtCurrent(JSMSG_BIGINT_INVALID_SYNTAX);
    }
    if (peekUnit() == '_') {
      return errorAtCurrent(JSMSG_SEPARATOR_IN_ZERO_PREFIXED_NUMBER);
    }
    legacyOctal = true;
    if (octal) {
      for (size_t i = digitsBegin; i < mNext; ++i) {
        value = value * 8 + (mUnits[i] - '0');
      }
    } else {
      for (size_t i = digitsBegin; i < mNext; ++i) {
        if (!mDigits.Append(char(mUnits[i]))) {
          mCx->OnOutOfMemory();
          return fail();
        }
      }
      legacyOctal = false;  // "08" continues as a decimal
      if (peekUnit() == '.') {
        ++mNext;
        decimalPoint = true;
        if (!mDigits.Append('.') || !scanDecimalDigits(&sawDigits)) {
          // Both the append and the digit scan can bring us here. The digit scan has already
          // recorded its failure, so only the append still needs to report running out of memory.
          return hadFailure() ? false : (mCx->OnOutOfMemory(), fail());
        }
      }
    }
  } else {
    if (aFirst == '.') {
      decimalPoint = true;
      // The text handed to the converter gets a zero in front, so ".5" is read as "0.5".
      if (!mDigits.Append('0') || !mDigits.Append('.')) {
        mCx->OnOutOfMemory();
        return fail();
      }
      if (!scanDecimalDigits(&sawDigits)) return false;
    } else {
      if (!mDigits.Append(char(aFirst))) {
        mCx->OnOutOfMemory();
        return fail();
      }
      if (peekUnit() == '_') {
        // A lone zero may not be followed by a separator, so "0_1" is refused.
        if (aFirst == '0') {
          return errorAtCurrent(JSMSG_SEPARATOR_IN_ZERO_PREFIXED_NUMBER);
        }
        if (!IsAsciiDigit(peekUnit(1))) {
          ++mNext;
          return errorAtCurrent(peekUnit() == '_' ? JSMSG_NUMBER_MULTIPLE_ADJACENT_UNDERSCORES
                                                  : JSMSG_NUMBER_END_WITH_UNDERSCORE);
        }
        ++mNext;
      }
      if (!scanDecimalDigits(&sawDigits)) return false;
      if (peekUnit() == 'n') {
        ++mNext;
        isBigInt = true;
      } else if (peekUnit() == '.') {
        ++mNext;
        decimalPoint = true;
        if (peekUnit() == 'n') {
          ++mNext;
          return errorAtCurrent(JSMSG_BIGINT_INVALID_SYNTAX);
        }
        if (!mDigits.Append('.')) {
          mCx->OnOutOfMemory();
          return fail();
        }
        // The digits after the point start a new run, so "1._5" has no digit in front of its
        // separator.
        if (peekUnit() == '_') {
          return errorAtCurrent(JSMSG_NUMBER_END_WITH_UNDERSCORE);
        }
        if (!scanDecimalDigits(&sawDigits)) return false;
      }
    }
    if (!isBigInt && (peekUnit() | 0x20) == 'e') {
      ++mNext;
      if (!mDigits.Append('e')) {
        mCx->OnOutOfMemory();
        return fail();
      }
      if (peekUnit() == '+' || peekUnit() == '-') {
        if (!mDigits.Append(char(mUnits[mNext++]))) {
          mCx->OnOutOfMemory();
          return fail();
        }
      }
      if (!IsAsciiDigit(peekUnit())) {
        return errorAtCurrent(JSMSG_MISSING_EXPONENT);
      }
      if (!scanDecimalDigits(&sawDigits)) return false;
    }
  }
  if (!radixBits && !legacyOctal && !isBigInt) {
    if (peekUnit() == 'n') {
      ++mNext;
      return errorAtCurrent(JSMSG_BIGINT_INVALID_SYNTAX);
    }
    // With no flags and no symbols set, the converter accepts plain decimal text only, which is
    // what was collected.
    double_conversion::StringToDoubleConverter converter(
        double_conversion::StringToDoubleConverter::NO_FLAGS, 0.0, 0.0, nullptr, nullptr);
    int processed = 0;
    value = converter.StringToDouble(mDigits.Begin(), int(mDigits.Length()), &processed);
  }
  // A name or a digit may not follow a literal directly ("3in", "1n2").
  if (mNext < mLength) {
    uint32_t c = mUnits[mNext];
    size_t n = 1;
    bool bad;
    if (c < 0x80) {
      bad = IsAsciiIdStart(c) || IsAsciiDigit(int32_t(c)) || c == '\\';
    } else {
      // Malformed UTF-8 after the number does not count as a name here; the next scan reports it.
      bad = lookAtCodePoint(&c, &n) && IsIdentifierStartCodePoint(c);
    }
    if (bad) {
      return errorAtCurrent(JSMSG_IDSTART_AFTER_NUMBER);
    }
  }
  if (isBigInt) {
    if (decimalPoint) {
      return errorAtCurrent(JSMSG_BIGINT_INVALID_SYNTAX);
    }
    // Prefix, digits without separators, no "n".
    mScratch.Clear();
    // The bound leaves out the final "n", and separators are skipped. "0x1_Fn" becomes "0x1F",
    // keeping its prefix so that the radix can still be told. The text lasts until the scratch
    // buffer is used again.
    for (size_t i = aBegin - mStartOffset; i + 1 < mNext; ++i) {
      if (mUnits[i] != '_' && !mScratch.Append(char16_t(mUnits[i]))) {
        mCx->OnOutOfMemory();
        return fail();
      }
    }
    return finishToken(TokenKind::BigIntLiteral, aBegin, aKind);
  }
  (void)finishToken(TokenKind::NumericLiteral, aBegin, aKind);  // always true
  // The number and its flag go into the slot that finishToken has just prepared.
  mRing[mRingIndex].value.number = value;
  mRing[mRingIndex].decimalPoint = decimalPoint ? 1 : 0;
  return true;
}

// Strings and templates

template <typename Unit>
bool Tokenizer<Unit>::recordBadEscape(BadEscapeKind aKind, uint32_t aOffset) {
  // Only the first bad escape is kept, so the one reported is the leftmost.
  if (mBadEscapeKind == BadEscapeKind::None) {
    mBadEscapeKind = aKind;
    mBadEscapeOffset = aOffset;
  }
  return true;
}

// JavaScript allows malformed escapes in tagged templates but not in untagged ones, and the
// scanner cannot tell which it is reading. It records the fault, and this method turns it into an
// error when asked. With nothing recorded the result is true.
template <typename Unit>
bool Tokenizer<Unit>::reportTemplateEscapeFault() {
  const char* hex[] = {"hexadecimal"};
  const char* uni[] = {"Unicode"};
  const char* seq[] = {"escape sequence"};
  switch (mBadEscapeKind) {
    case BadEscapeKind::None:
      return true;
    case BadEscapeKind::Hexadecimal:
      return errorAtOffset(mBadEscapeOffset, JSMSG_MALFORMED_ESCAPE, hex);
    case BadEscapeKind::Unicode:
      return errorAtOffset(mBadEscapeOffset, JSMSG_MALFORMED_ESCAPE, uni);
    case BadEscapeKind::CodePointOverflow:
      return errorAtOffset(mBadEscapeOffset, JSMSG_UNICODE_OVERFLOW, seq);
    case BadEscapeKind::Octal:
      return errorAtOffset(mBadEscapeOffset, JSMSG_DEPRECATED_OCTAL_ESCAPE);
    case BadEscapeKind::EightOrNine:
      return errorAtOffset(mBadEscapeOffset, JSMSG_DEPRECATED_EIGHT_OR_NINE_ESCAPE);
  }
  return true;
}

// Scans a string, or one part of a template, up to its closing quote or "${" and interns the text
// with escapes decoded. The unit that opens it must have been consumed. Bad escapes end a string
// with an error; in a template they are recorded and scanning goes on, so that the end of the part
// is still found.
template <typename Unit>
bool Tokenizer<Unit>::scanQuoted(uint32_t aBegin, char16_t aQuote, TokenKind* aKind) {
  const bool isTemplate = aQuote == '`';
  char doubled[3] = {char(aQuote), char(aQuote), 0};
  const char* quoteArgs[] = {doubled};
  const char* hex[] = {"hexadecimal"};
  const char* uni[] = {"Unicode"};
  const char* seq[] = {"escape sequence"};
  TokenKind kind = isTemplate ? TokenKind::TemplateLiteral : TokenKind::StringLiteral;
  mScratch.Clear();
  while (true) {
    if (mNext >= mLength) {
      mStatus |= kReachedEnd;
      return errorAtCurrent(JSMSG_EOF_BEFORE_END_OF_LITERAL, quoteArgs);
    }
    uint32_t c = mUnits[mNext];
    if (c == aQuote) {
      ++mNext;
      break;
    }
    if (c >= 0x80) {
      if (!decodeNonAscii(&c)) {
        return false;
      }
      // These two separators may stand unescaped in a string. They count as a new line for
      // positions and stay in the text.
      if ((c == 0x2028 || c == 0x2029) && !recordLineBreak()) {
        return false;
      }
      if (!appendScratch(c)) return false;
      continue;
    }
    if (c == '\n' || c == '\r') {
      if (!isTemplate) {
        return errorAtCurrent(JSMSG_EOL_BEFORE_END_OF_STRING, quoteArgs);
      }
      ++mNext;
      if (c == '\r') (void)takeUnitIf('\n');  // CR LF cooks to one LF
      if (!recordLineBreak() || !appendScratch('\n')) return false;
      continue;
    }
    if (isTemplate && c == '$' && peekUnit(1) == '{') {
      mNext += 2;
      // The part ends at a substitution. The token includes the "${", which internTemplateRaw
      // relies on when it trims the span.
      kind = TokenKind::TemplateOpen;
      break;
    }
    ++mNext;
    if (c != '\\') {
      if (!appendScratch(c)) return false;
      continue;
    }
    // The offset of the backslash, kept because errors about the escape are found after the cursor
    // has moved on.
    uint32_t escapeOffset = currentOffset() - 1;
    if (mNext >= mLength) {
      mStatus |= kReachedEnd;
      return errorAtCurrent(JSMSG_EOF_IN_ESCAPE_IN_LITERAL, quoteArgs);
    }
    c = mUnits[mNext];
    if (c >= 0x80) {
      if (!decodeNonAscii(&c)) return false;
      // A backslash before a line terminator continues the line: the new line is recorded and
      // nothing is added to the text.
      if (c == 0x2028 || c == 0x2029) {
        if (!recordLineBreak()) return false;
        continue;
      }
      if (!appendScratch(c)) return false;
      continue;
    }
    ++mNext;
    uint32_t out;
    switch (c) {
      case 'b':
        out = 8;
        break;
      case 'f':
        out = 12;
        break;
      case 'n':
        out = 10;
        break;
      case 'r':
        out = 13;
        break;
      case 't':
        out = 9;
        break;
      case 'v':
        out = 11;
        break;
      case '\r':
        (void)takeUnitIf('\n');  // CR LF continues the line once
        [[fallthrough]];
      case '\n':
        if (!recordLineBreak()) return false;
        continue;
      case 'x': {
        // The two digits are only peeked at. In a template, a failed escape resumes right after
        // the "x", and a closing quote that stood in place of a digit still ends the part.
        int h1 = HexValue(peekUnit()), h2 = HexValue(peekUnit(1));
        if (h1 < 0 || h2 < 0) {
          if (!isTemplate) return errorAtOffset(escapeOffset, JSMSG_MALFORMED_ESCAPE, hex);
          recordBadEscape(BadEscapeKind::Hexadecimal, escapeOffset);
          continue;
        }
        mNext += 2;
        out = uint32_t(h1 * 16 + h2);
        break;
      }
      case 'u': {
        if (mNext >= mLength) {
          mStatus |= kReachedEnd;
          return errorAtCurrent(JSMSG_EOF_IN_ESCAPE_IN_LITERAL, quoteArgs);
        }
        if (peekUnit() == '{') {
          ++mNext;
          uint32_t firstDigit = currentOffset();
          uint32_t v = 0;
          bool any = false, overflow = false;
          while (HexValue(peekUnit()) >= 0) {
            v = v * 16 + uint32_t(HexValue(peekUnit()));
            ++mNext;
            any = true;
            // Stopping at the first excess digit keeps the value within 32 bits and leaves the
            // remaining digits to be read as ordinary text in a template.
            if (v > 0x10FFFF) {
              overflow = true;
              break;
            }
          }
          if (overflow) {
            if (!isTemplate) return errorAtOffset(firstDigit, JSMSG_UNICODE_OVERFLOW, seq);
            recordBadEscape(BadEscapeKind::CodePointOverflow, firstDigit);
            continue;
          }
          if (!any || peekUnit() != '}') {
            if (mNext >= mLength) mStatus |= kReachedEnd;
            if (!isTemplate) return errorAtOffset(escapeOffset, JSMSG_MALFORMED_ESCAPE, uni);
            recordBadEscape(BadEscapeKind::Unicode, escapeOffset);
            continue;
          }
          ++mNext;
          out = v;
          break;
        }
        uint32_t v = 0;
        bool ok = true;
        for (size_t k = 0; k < 4; ++k) {
          int h = HexValue(peekUnit(k));
          if (h < 0) {
            ok = false;
            break;
          }
          v = v * 16 + uint32_t(h);
        }
        if (!ok) {
          if (!isTemplate) return errorAtOffset(escapeOffset, JSMSG_MALFORMED_ESCAPE, uni);
          recordBadEscape(BadEscapeKind::Unicode, escapeOffset);
          continue;
        }
        mNext += 4;
        out = v;
        break;
      }
      case '8':
      case '9':
        if (isTemplate) {
          recordBadEscape(BadEscapeKind::EightOrNine, escapeOffset);
          continue;
        }
        if (strictMode()) return errorAtCurrent(JSMSG_DEPRECATED_EIGHT_OR_NINE_ESCAPE);
        setDeprecated(DeprecatedSyntax::EightOrNineEscape);
        out = c;
        break;
      default:
        if (c >= '0' && c <= '7') {
          // "\0" without a digit after it is the null character and is allowed everywhere, in
          // strict code and templates too.
          if (c == '0' && !IsAsciiDigit(peekUnit())) {
            out = 0;
            break;
          }
          if (isTemplate) {
            recordBadEscape(BadEscapeKind::Octal, escapeOffset);
            continue;
          }
          if (strictMode()) return errorAtCurrent(JSMSG_DEPRECATED_OCTAL_ESCAPE);
          setDeprecated(DeprecatedSyntax::OctalEscape);
          out = c - '0';
          int32_t d = peekUnit();
          if (d >= '0' && d <= '7') {
            ++mNext;
            out = out * 8 + uint32_t(d - '0');
            int32_t e = peekUnit();
            // A third digit is taken only if the first is at most 3, which limits the value to
            // 255. "\101" gives 1, 8 and then 65, while "\400" is "\40" followed by the character
            // 0.
            if (c <= '3' && e >= '0' && e <= '7') {
              ++mNext;
              out = out * 8 + uint32_t(e - '0');
            }
          }
          break;
        }
        // Every other escaped character stands for itself, which covers the quotes and the
        // backslash.
        out = c;
        break;
    }
    if (!appendScratch(out)) return false;
  }
  ParserAtomRef atom;
  if (!internScratch(&atom)) {
    return false;
  }
  (void)finishToken(kind, aBegin, aKind);  // always true
  mRing[mRingIndex].value.atom = atom;
  return true;
}

// Interns a template part as written, with escapes left alone and only CR and CR LF turned into
// LF. It reads the source again through the part's span and overwrites the scratch text, so it
// must not run while a token's text is still needed there.
template <typename Unit>
bool Tokenizer<Unit>::internTemplateRaw(const Token& aPart, ParserAtomRef* aRaw) {
  // One unit opens the part, a backquote or "}", and one or two close it. For `ab${ the span is 0
  // to 5, so units 1 to 3 are taken, which is "ab".
  size_t from = size_t(aPart.span.begin - mStartOffset) + 1;
  size_t closing = aPart.kind == TokenKind::TemplateOpen ? 2 : 1;
  size_t to = size_t(aPart.span.end - mStartOffset) - closing;
  HLV_RELEASE_ASSERT(from <= to && to <= mLength);
  // The part was decoded when it was scanned, so every code point reads back.
  size_t resume = mNext;
  mScratch.Clear();
  mNext = from;
  while (mNext < to) {
    uint32_t c = mUnits[mNext];
    size_t units = 1;
    if (c >= 0x80) {
      if (!lookAtCodePoint(&c, &units)) return reportBadUtf8();
    } else if (c == '\r') {
      if (mNext + 1 < to && mUnits[mNext + 1] == '\n') units = 2;
      c = '\n';
    }
    mNext += units;
    if (!appendScratch(c)) return false;
  }
  mNext = resume;
  return internScratch(aRaw);
}

template <typename Unit>
bool Tokenizer<Unit>::scanTemplateTail(TokenKind* aKind) {
  // The current token is the "}" that closed the substitution.
  HLV_RELEASE_ASSERT(mAheadCount == 0);
  // No token may have been scanned beyond the brace, because the template text starts right at the
  // cursor. The new token begins at the brace itself.
  uint32_t begin = currentToken().span.begin;
  return scanQuoted(begin, '`', aKind);
}

// Regular expressions

template <typename Unit>
bool Tokenizer<Unit>::scanRegExp(uint32_t aBegin, TokenKind* aKind) {
  // The opening slash has been consumed. The pattern is copied unchanged to the scratch buffer,
  // then the flags are read, and the pattern is checked under them before the token is made.
  mScratch.Clear();
  bool inClass = false;
  while (true) {
    if (mNext >= mLength) {
      mStatus |= kReachedEnd;
      return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
    }
    uint32_t c = mUnits[mNext];
    if (c == '\n' || c == '\r') {
      return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
    }
    if (c >= 0x80) {
      size_t save = mNext;
      if (!decodeNonAscii(&c)) return false;
      if (c == 0x2028 || c == 0x2029) {
        // The cursor goes back in front of the separator, as with the one-unit line breaks, which
        // are tested before being taken.
        mNext = save;
        return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
      }
      if (!appendScratch(c)) return false;
      continue;
    }
    ++mNext;
    // A slash within a class such as [/] is part of the pattern. Classes do not nest here: the
    // first "]" that is not escaped closes one.
    if (c == '/' && !inClass) {
      break;
    }
    if (c == '[') inClass = true;
    if (c == ']') inClass = false;
    if (!appendScratch(c)) return false;
    // The unit after a backslash is copied along with it, so an escaped slash or bracket neither
    // ends the pattern nor changes the class state.
    if (c == '\\') {
      if (mNext >= mLength) {
        mStatus |= kReachedEnd;
        return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
      }
      uint32_t d = mUnits[mNext];
      if (d == '\n' || d == '\r') {
        return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
      }
      if (d >= 0x80) {
        size_t save = mNext;
        if (!decodeNonAscii(&d)) return false;
        if (d == 0x2028 || d == 0x2029) {
          mNext = save;
          return errorAtCurrent(JSMSG_UNTERMINATED_REGEXP);
        }
      } else {
        ++mNext;
      }
      if (!appendScratch(d)) return false;
    }
  }
  uint8_t flags = 0;
  while (mNext < mLength) {
    uint32_t c = mUnits[mNext];
    if (c >= 0x80 || !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      break;
    }
    uint8_t bit = 0;
    switch (c) {
      case 'd':
        bit = kRegExpHasIndices;
        break;
      case 'g':
        bit = kRegExpGlobal;
        break;
      case 'i':
        bit = kRegExpIgnoreCase;
        break;
      case 'm':
        bit = kRegExpMultiline;
        break;
      case 's':
        bit = kRegExpDotAll;
        break;
      case 'u':
        bit = kRegExpUnicode;
        break;
      case 'v':
        bit = kRegExpUnicodeSets;
        break;
      case 'y':
        bit = kRegExpSticky;
        break;
      default:
        break;
    }
    // Rejects unknown letters, repeated flags, and the "u" and "v" flags together in either order.
    bool bad = !bit || (flags & bit) || (bit == kRegExpUnicode && (flags & kRegExpUnicodeSets)) ||
               (bit == kRegExpUnicodeSets && (flags & kRegExpUnicode));
    if (bad) {
      char letter[2] = {char(c), 0};
      const char* args[] = {letter};
      return errorAtCurrent(JSMSG_BAD_REGEXP_FLAG, args);
    }
    flags |= bit;
    ++mNext;
  }
  // A pattern that does not parse under its flags is an early error, reported where in the
  // pattern the parse failed.
  {
    LifoAlloc alloc(4096);
    char here;
    // The second argument is an address 256 KiB below this frame, a bound on how far the parser's
    // recursion may take the stack on deeply nested patterns.
    irregexp::Isolate isolate(&alloc, uintptr_t(&here) - 256 * 1024);
    irregexp::RegExpError error;
    if (!irregexp::ValidatePatternSyntax(&isolate, mScratch.Begin(), uint32_t(mScratch.Length()),
                                         flags, nullptr, nullptr, &error)) {
      unsigned number = error.messageNumber ? error.messageNumber : JSMSG_TOO_MANY_PARENS;
      // The literal's first unit is the slash, so a column of 1 lands on the unit after it. A
      // column of 0 points at the literal itself.
      uint32_t offset = error.column ? aBegin + error.column : aBegin;
      return errorAtOffset(offset, number);
    }
  }
  // The scratch text stays: it is the token's text.
  ParserAtomRef pattern = mAtoms->InternTwoByte(mScratch.Begin(), mScratch.Length());
  if (pattern == kNullAtom) return fail();
  (void)finishToken(TokenKind::RegExpLiteral, aBegin, aKind);  // always true
  mRing[mRingIndex].value.regExpFlags = flags;
  mRing[mRingIndex].regExpPattern = pattern;
  return true;
}

// The scanner

template <typename Unit>
bool Tokenizer<Unit>::scanToken(TokenKind* aKind, ScanMode aMode) {
  using K = TokenKind;
  // Each round starts afresh at the cursor, so after a blank, comment or line break the next token
  // gets its own begin offset. Line separators are tested before spaces because IsSpaceCodePoint
  // accepts them as well.
  while (mNext < mLength) {
    uint32_t begin = currentOffset();
    uint32_t c = mUnits[mNext];
    if (c >= 0x80) {
      uint32_t cp;
      size_t n;
      if (!lookAtCodePoint(&cp, &n)) {
        return reportBadUtf8();
      }
      if (cp == 0x2028 || cp == 0x2029) {
        mNext += n;
        if (!recordLineBreak()) return false;
        continue;
      }
      if (IsSpaceCodePoint(cp)) {
        mNext += n;
        continue;
      }
      if (IsIdentifierStartCodePoint(cp)) {
        mNext += n;
        return scanIdentifier(begin, false, false, aKind);
      }
      return reportIllegalCharacter(cp);
    }
    // From here on the first unit is consumed, and peekUnit in the cases below looks at the unit
    // after it.
    ++mNext;
    // Longest match among punctuators sharing a first unit.
    auto one = [&](K aSingle) { return finishToken(aSingle, begin, aKind); };
    // Tries the form with "=" first. For ">>>=" the nested tests take two more ">" and then the
    // "=", giving one token instead of several.
    auto withEq = [&](K aPlain, K aEq) { return one(takeUnitIf('=') ? aEq : aPlain); };
    switch (c) {
      case '\t':
      case '\v':
      case '\f':
      case ' ':
        continue;
      case '\n':
      case '\r':
        if (c == '\r') (void)takeUnitIf('\n');  // CR LF is one break
        if (!recordLineBreak()) return false;
        continue;
      case '(':
        return one(K::OpenParen);
      case ')':
        return one(K::CloseParen);
      case ',':
        return one(K::Comma);
      case ':':
        return one(K::Colon);
      case ';':
        return one(K::Semicolon);
      case '[':
        return one(K::OpenBracket);
      case ']':
        return one(K::CloseBracket);
      case '{':
        return one(K::OpenBrace);
      case '}':
        return one(K::CloseBrace);
      case '~':
        return one(K::Tilde);
      case '"':
      case '\'':
      case '`':
        return scanQuoted(begin, char16_t(c), aKind);
      case '!':
        if (takeUnitIf('=')) return withEq(K::BangEq, K::BangEqEq);
        return one(K::Bang);
      case '%':
        return withEq(K::Percent, K::PercentEq);
      case '^':
        return withEq(K::Caret, K::CaretEq);
      case '&':
        if (takeUnitIf('&')) return withEq(K::AmpAmp, K::AmpAmpEq);
        return withEq(K::Amp, K::AmpEq);
      case '|':
        if (takeUnitIf('|')) return withEq(K::BarBar, K::BarBarEq);
        return withEq(K::Bar, K::BarEq);
      case '*':
        if (takeUnitIf('*')) return withEq(K::StarStar, K::StarStarEq);
        return withEq(K::Star, K::StarEq);
      case '+':
        if (takeUnitIf('+')) return one(K::PlusPlus);
        return withEq(K::Plus, K::PlusEq);
      case '-':
        // The arrow opens a comment only when no token came before it on the line. In "x-->0" the
        // x has set the flag, so the text is read as "x--" and ">".
        if (peekUnit() == '-' && peekUnit(1) == '>' && mOptions.allowHTMLComments &&
            !(mStatus & kTokenOnLine)) {
          mNext += 2;
          skipToLineEnd();
          continue;
        }
        if (takeUnitIf('-')) return one(K::MinusMinus);
        return withEq(K::Minus, K::MinusEq);
      case '.':
        if (IsAsciiDigit(peekUnit())) return scanNumber(begin, Unit('.'), aKind);
        if (peekUnit() == '.' && peekUnit(1) == '.') {
          mNext += 2;
          return one(K::Ellipsis);
        }
        if (atEnd()) mStatus |= kReachedEnd;
        return one(K::Period);
      case '/':
        if (takeUnitIf('/')) {
          if (!skipComment(false)) return false;
          continue;
        }
        if (takeUnitIf('*')) {
          if (!skipComment(true)) return false;
          continue;
        }
        // A slash can start a regular expression or a division, and only the parser knows which is
        // possible, so it passes the mode in.
        if (aMode == ScanMode::RegExpSlash) return scanRegExp(begin, aKind);
        return withEq(K::Slash, K::SlashEq);
      case '<':
        if (mOptions.allowHTMLComments && peekUnit() == '!' && peekUnit(1) == '-' &&
            peekUnit(2) == '-') {
          mNext += 3;
          skipToLineEnd();
          continue;
        }
        if (takeUnitIf('<')) return withEq(K::LessLess, K::LessLessEq);
        return withEq(K::Less, K::LessEq);
      case '=':
        if (takeUnitIf('=')) return withEq(K::EqEq, K::EqEqEq);
        if (takeUnitIf('>')) return one(K::EqGreater);
        return one(K::Eq);
      case '>':
        if (takeUnitIf('>')) {
          if (takeUnitIf('>')) return withEq(K::GreaterGreaterGreater, K::GreaterGreaterGreaterEq);
          return withEq(K::GreaterGreater, K::GreaterGreaterEq);
        }
        return withEq(K::Greater, K::GreaterEq);
      case '?':
        if (takeUnitIf('?')) return withEq(K::QuestionQuestion, K::QuestionQuestionEq);
        // With a digit after the point this is a conditional with a fraction, as in "a?.5:1", and
        // not optional chaining.
        if (peekUnit() == '.' && !IsAsciiDigit(peekUnit(1))) {
          ++mNext;
          if (atEnd()) mStatus |= kReachedEnd;
          return one(K::QuestionPeriod);
        }
        return one(K::Question);
      case '#': {
        if (begin == mStartOffset && peekUnit() == '!') {
          // A "#!" line at the very start of the source is a comment.
          skipToLineEnd();
          continue;
        }
        bool escaped;
        if (!scanPrivateNameStart(&escaped)) return false;
        return scanIdentifier(begin, escaped, true, aKind);
      }
      case '\\': {
        // readUnicodeEscape expects the cursor on the backslash, which has already been consumed.
        --mNext;
        uint32_t cp;
        if (readUnicodeEscape(&cp) && IsIdentifierStartCodePoint(cp)) {
          return scanIdentifier(begin, true, false, aKind);
        }
        mNext = begin - mStartOffset;
        return errorAtCurrent(JSMSG_BAD_ESCAPE);
      }
      default:
        if (IsAsciiIdStart(c)) return scanIdentifier(begin, false, false, aKind);
        if (IsAsciiDigit(int32_t(c))) return scanNumber(begin, Unit(c), aKind);
        // Steps back onto the character before it is reported; the non-ASCII path above likewise
        // reports without having moved.
        --mNext;
        return reportIllegalCharacter(c);
    }
  }
  // At the end an empty token is produced. Asking again gives another one, since the cursor no
  // longer moves.
  mStatus |= kReachedEnd;
  return finishToken(TokenKind::EndOfScript, currentOffset(), aKind);
}

// The member templates are defined in this source file, so other code can link only against the
// two unit types instantiated here.
template class Tokenizer<unsigned char>;
template class Tokenizer<char16_t>;

}  // namespace js::frontend
