/*
 * Streams text to a target printer while holding back groups whose layout is still undecided.
 * Buffered characters, breaks and group starts are tied together by offsets into the character
 * buffer; flush replays them in order and then empties the buffer and the break list.
 * mExpandedDepth is the index of the innermost broken group, so text bypasses the buffer only
 * while that is also the innermost open group. OpenGroup and CloseGroup calls must balance.
 */
#include "js/src/vm/StructuredPrinter.h"

#include <string.h>

namespace js {

namespace {
constexpr char kSpaces[] = "                ";  // 16
}  // namespace

void StructuredPrinter::WriteTarget(const char* aChars, size_t aLength) {
  if (aLength) {
    mTarget.put(aChars, aLength);
  }
}

void StructuredPrinter::WriteIndent(size_t aLevel) {
  size_t spaces = aLevel * mIndentWidth;
  // Writes runs of 16 blanks first: level 10 at width 4 gives 40 spaces, sent as 16, 16 and 8.
  while (spaces >= 16) {
    mTarget.put(kSpaces, 16);
    spaces -= 16;
  }
  if (spaces) {
    mTarget.put(kSpaces, spaces);
  }
}

void StructuredPrinter::WriteBreakText(const PendingBreak& aBreak) {
  const char* text = aBreak.flat ? aBreak.flatText : aBreak.brokenText;
  size_t length = strlen(text);
  if (length) {
    WriteTarget(text, length);
    mAtLineStart = text[length - 1] == '\n';
  }
}

void StructuredPrinter::OpenGroup() {
  if (mHadOOM) {
    return;
  }
  if (!mGroups.Append(Group{uint32_t(mPending.Length()), uint32_t(mGroups.Length())})) {
    mHadOOM = true;
  }
}

void StructuredPrinter::CloseGroup() {
  if (mHadOOM) {
    return;
  }
  HLV_RELEASE_ASSERT(!mGroups.Empty());
  if (!IsExpanded()) {
    uint32_t start = mGroups.Back().start;
    for (PendingBreak& pending : mBreaks) {
      if (pending.position >= start) {
        pending.flat = true;
      }
    }
  }
  mGroups.PopBack();
  int32_t open = int32_t(mGroups.Length());
  // The closed group was itself broken, so its parent becomes the innermost broken group; the
  // groups around a broken one are broken too.
  if (mExpandedDepth >= open) {
    mExpandedDepth = open - 1;
    flush();
  } else if (mExpandedDepth == open - 1) {
    // The parent is broken, or there is none, so the flat group's text can leave the buffer now.
    // Under an undecided parent it keeps waiting.
    flush();
  }
}

void StructuredPrinter::Break(const char* aFlat, const char* aBroken) {
  if (IsExpanded()) {
    size_t length = strlen(aBroken);
    if (length) {
      WriteTarget(aBroken, length);
      mAtLineStart = aBroken[length - 1] == '\n';
    }
    return;
  }
  // Only the pointers are kept, so both strings must outlive the next flush.
  if (!mBreaks.Append(PendingBreak{uint32_t(mPending.Length()), false, aFlat, aBroken})) {
    mHadOOM = true;
  }
}

void StructuredPrinter::ForceExpand() {
  mExpandedDepth = int32_t(mGroups.Length()) - 1;
  flush();
}

void StructuredPrinter::put(const char* aChars, size_t aLength) {
  const char* end = aChars + aLength;
  const char* cursor = aChars;
  while (const char* lineFeed = static_cast<const char*>(memchr(cursor, '\n', size_t(end - cursor)))) {
    // The line feed breaks all open groups, and flush must run before the line is written so that
    // earlier buffered text comes out first.
    mExpandedDepth = int32_t(mGroups.Length()) - 1;
    flush();
    if (mAtLineStart) {
      int32_t level = int32_t(mGroups.Length()) - 1;
      WriteIndent(level > 0 ? size_t(level) : 0);
    }
    WriteTarget(cursor, size_t(lineFeed - cursor) + 1);
    mAtLineStart = true;
    cursor = lineFeed + 1;
  }
  size_t rest = size_t(end - cursor);
  if (rest == 0) {
    return;
  }
  if (IsExpanded()) {
    if (mAtLineStart) {
      WriteIndent(mExpandedDepth > 0 ? size_t(mExpandedDepth) : 0);
      mAtLineStart = false;
    }
    WriteTarget(cursor, rest);
    return;
  }
  if (!mPending.Append(cursor, rest)) {
    mHadOOM = true;
  }
}

void StructuredPrinter::flush() {
  // Breaks are in position order and every position is at most the pending length.
  size_t b = 0;
  while (b < mBreaks.Length() && mBreaks[b].position == 0) {
    WriteBreakText(mBreaks[b++]);
  }
  uint32_t length = uint32_t(mPending.Length());
  uint32_t p = 0;
  while (p < length) {
    size_t level = 0;
    uint32_t end = length;
    for (const Group& group : mGroups) {
      if (group.start <= p) {
        level = group.index;
      } else if (group.start < end) {
        end = group.start;
      }
    }
    if (b < mBreaks.Length() && mBreaks[b].position < end) {
      end = mBreaks[b].position;
    }
    if (mAtLineStart) {
      WriteIndent(level);
      mAtLineStart = false;
    }
    WriteTarget(mPending.Begin() + p, end - p);
    while (b < mBreaks.Length() && mBreaks[b].position == end) {
      WriteBreakText(mBreaks[b++]);
    }
    p = end;
  }
  mPending.Clear();
  mBreaks.Clear();
  // The buffer is empty again, so groups still open now start at offset 0.
  for (Group& group : mGroups) {
    group.start = 0;
  }
}

}  // namespace js
