/*
 * Turns the compact notes after a script's bytecode into line and column positions. Each walk
 * decodes a note with DecodeSrcNote, steps by the size it reports and lets Apply update a running
 * line and column. Notes store offset deltas, so a position is found by summing from the start or
 * from where a scanner stopped. The free functions restart on each call, while the scanner keeps
 * its cursor and state between calls.
 */
#include "js/src/vm/SourceNotes.h"

namespace js {

const SrcNoteSpec kSrcNoteSpecs[9] = {
    {"colspan", 1},       {"newline", 0},    {"newlinecolumn", 1},       {"setline", 1},
    {"setlinecolumn", 2}, {"breakpoint", 0}, {"breakpoint-step-sep", 0}, {"unused", 0},
    {"xdelta", 0},
};

bool DecodeSrcNote(const uint8_t* aCursor, const uint8_t* aEnd, SrcNote* aNote) {
  if (aCursor >= aEnd || *aCursor == kSrcNoteTerminator) {
    return false;
  }
  uint8_t first = *aCursor;
  const uint8_t* p = aCursor + 1;
  // Bit 7 is tested first because an xdelta has no type bits: 0x85 advances by 5, while 0x23 is
  // type 2 with delta 3.
  if (first & 0x80) {
    aNote->type = SrcNoteType::XDelta;
    aNote->delta = first & 0x7F;
  } else {
    aNote->type = SrcNoteType((first >> 4) & 7);
    aNote->delta = first & 0x0F;
  }
  int arity = kSrcNoteSpecs[size_t(aNote->type)].arity;
  for (int i = 0; i < arity; ++i) {
    if (p >= aEnd) {
      return false;
    }
    if (*p < 0x80) {
      aNote->operands[i] = *p++;
      continue;
    }
    if (aEnd - p < 4) {
      return false;
    }
    // Big-endian; the top bit only marks the long form, so 80 00 01 2C gives 300.
    aNote->operands[i] =
        uint32_t(p[0] & 0x7F) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    p += 4;
  }
  aNote->size = size_t(p - aCursor);
  return true;
}

namespace {

void Apply(const SrcNote& aNote, uint32_t aStartLine, uint32_t* aLine, uint32_t* aColumn) {
  switch (aNote.type) {
    // The operand is a signed 31-bit value: 5 adds 5 and 0x7FFFFFFF subtracts 1.
    case SrcNoteType::ColSpan:
      *aColumn = uint32_t(int64_t(*aColumn) + ColSpanDelta(aNote.operands[0]));
      break;
    case SrcNoteType::NewLine:
      ++*aLine;
      *aColumn = 1;
      break;
    case SrcNoteType::NewLineColumn:
      ++*aLine;
      *aColumn = aNote.operands[0];
      break;
    case SrcNoteType::SetLine:
      *aLine = aStartLine + aNote.operands[0];
      *aColumn = 1;
      break;
    case SrcNoteType::SetLineColumn:
      *aLine = aStartLine + aNote.operands[0];
      *aColumn = aNote.operands[1];
      break;
    default:
      break;
  }
}

}  // namespace

uint32_t LineAndColumnAtOffset(uint32_t aStartLine, uint32_t aStartColumn,
                               const uint8_t* aNotesBegin, const uint8_t* aNotesEnd,
                               const uint8_t* aCodeStart, const uint8_t* aPc, uint32_t* aColumn) {
  uint32_t line = aStartLine;
  uint32_t column = aStartColumn;
  uint64_t offset = 0;
  uint64_t target = uint64_t(aPc - aCodeStart);
  SrcNote note;
  for (const uint8_t* p = aNotesBegin; DecodeSrcNote(p, aNotesEnd, &note); p += note.size) {
    offset += note.delta;
    // A note landing exactly on the target still applies; the first one beyond it ends the walk.
    if (offset > target) {
      break;
    }
    Apply(note, aStartLine, &line, &column);
  }
  if (aColumn) {
    *aColumn = column;
  }
  return line;
}

uint32_t LineExtentOfNotes(uint32_t aStartLine, uint32_t aStartColumn, const uint8_t* aNotesBegin,
                           const uint8_t* aNotesEnd, uint32_t* aColumn) {
  uint32_t line = aStartLine;
  uint32_t column = aStartColumn;
  uint32_t maxLine = line;
  SrcNote note;
  for (const uint8_t* p = aNotesBegin; DecodeSrcNote(p, aNotesEnd, &note); p += note.size) {
    Apply(note, aStartLine, &line, &column);
    // Set-line notes count from the start line and can move backwards, so the last line need not
    // be the highest.
    maxLine = line > maxLine ? line : maxLine;
  }
  if (aColumn) {
    *aColumn = column;
  }
  return maxLine - aStartLine + 1;
}

void NoteLineScanner::advanceTo(const uint8_t* aPc) {
  int64_t target = int64_t(aPc - mCodeStart);
  SrcNote note;
  while (mOffset < target) {
    if (!DecodeSrcNote(mCursor, mEnd, &note)) {
      return;
    }
    int64_t next = mOffset + note.delta;
    // The note stays unconsumed and mOffset unchanged, so the next call decodes it again and adds
    // its delta once.
    if (next > target) {
      return;
    }
    mOffset = next;
    Apply(note, mStartLine, &mLine, &mColumn);
    mCursor += note.size;
  }
}

}  // namespace js
