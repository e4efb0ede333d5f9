// Reading the source notes stored after a script's bytecode: the line and column of a bytecode
// position, the number of lines a script spans, and a forward-only scanner for compilers that
// walk the bytecode in order.
//
// Encoding: a byte with bit 7 set is an "xdelta" advancing the offset by its low 7 bits (0x80
// ends the notes); otherwise bits 4-6 are the type and bits 0-3 the offset delta. Each operand
// is one byte below 0x80, else four bytes with the first one's top bit cleared.
#ifndef JS_SRC_VM_SOURCENOTES_H_
#define JS_SRC_VM_SOURCENOTES_H_

#include <stddef.h>
#include <stdint.h>

namespace js {

enum class SrcNoteType : uint8_t {
  ColSpan = 0,
  NewLine = 1,
  NewLineColumn = 2,
  SetLine = 3,
  SetLineColumn = 4,
  Breakpoint = 5,
  BreakpointStepSep = 6,
  Unused = 7,
  XDelta = 8,
};

struct SrcNoteSpec {
  const char* name;
  int arity;
};
// The printable name and operand count of each type, by type number.
extern const SrcNoteSpec kSrcNoteSpecs[9];

constexpr uint8_t kSrcNoteTerminator = 0x80;

// One decoded note.
struct SrcNote {
  SrcNoteType type;
  uint32_t delta;
  uint32_t operands[2];
  // Bytes of the note with its operands.
  size_t size;
};

// Decodes the note at aCursor (before aEnd); false at the end of the notes or on a truncated
// operand.
bool DecodeSrcNote(const uint8_t* aCursor, const uint8_t* aEnd, SrcNote* aNote);
// The signed column delta of a "colspan" operand.
inline int32_t ColSpanDelta(uint32_t aOperand) {
  return int32_t(aOperand ^ 0x40000000u) - 0x40000000;
}

// The line at aPc (and its column when aColumn is not null), starting from the script's line and
// column.
uint32_t LineAndColumnAtOffset(uint32_t aStartLine, uint32_t aStartColumn,
                               const uint8_t* aNotesBegin, const uint8_t* aNotesEnd,
                               const uint8_t* aCodeStart, const uint8_t* aPc, uint32_t* aColumn);

// The number of lines the notes span from aStartLine (at least 1); the final column too.
uint32_t LineExtentOfNotes(uint32_t aStartLine, uint32_t aStartColumn, const uint8_t* aNotesBegin,
                           const uint8_t* aNotesEnd, uint32_t* aColumn);

// Moves forward through a script's notes; each advance applies the notes up to a bytecode
// position.
class NoteLineScanner {
 public:
  NoteLineScanner(const uint8_t* aNotesBegin, const uint8_t* aNotesEnd, const uint8_t* aCodeStart,
                  uint32_t aLine, uint32_t aColumn)
      : mCursor(aNotesBegin),
        mEnd(aNotesEnd),
        mLine(aLine),
        mColumn(aColumn),
        mStartLine(aLine),
        mCodeStart(aCodeStart) {}

  void advanceTo(const uint8_t* aPc);
  uint32_t line() const { return mLine; }
  uint32_t column() const { return mColumn; }
  int64_t offset() const { return mOffset; }

 private:
  const uint8_t* mCursor;
  const uint8_t* mEnd;
  int64_t mOffset = 0;
  uint32_t mLine;
  uint32_t mColumn;
  uint32_t mStartLine;
  const uint8_t* mCodeStart;
};

}  // namespace js

#endif  // JS_SRC_VM_SOURCENOTES_H_
