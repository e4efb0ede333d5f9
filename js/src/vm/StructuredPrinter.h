// A printer that lays nested forms out on one line or over several indented lines. Callers
// bracket each form with OpenGroup/CloseGroup and mark possible line breaks with Break(flat,
// broken). A group stays on one line exactly when nothing inside it forced a line break before it
// closed; a line feed inside an open group breaks it and every group around it. Text of groups
// not yet decided waits in a buffer; text of broken groups goes straight to the target.
#ifndef JS_SRC_VM_STRUCTUREDPRINTER_H_
#define JS_SRC_VM_STRUCTUREDPRINTER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/Printer.h"

namespace js {

class StructuredPrinter : public TextPrinter {
 public:
  StructuredPrinter(TextPrinter& aTarget, size_t aIndentWidth)
      : mTarget(aTarget), mIndentWidth(aIndentWidth) {}

  void OpenGroup();
  void CloseGroup();
  bool IsExpanded() const { return mExpandedDepth == int32_t(mGroups.Length()) - 1; }
  void Break(const char* aFlat, const char* aBroken);
  void ForceExpand();

  using TextPrinter::put;
  void put(const char* aChars, size_t aLength) override;
  void flush() override;

 private:
  struct PendingBreak {
    uint32_t position;
    bool flat;
    const char* flatText;
    const char* brokenText;
  };
  struct Group {
    uint32_t start;
    uint32_t index;
  };

  void WriteIndent(size_t aLevel);
  void WriteBreakText(const PendingBreak& aBreak);
  void WriteTarget(const char* aChars, size_t aLength);

  TextPrinter& mTarget;
  size_t mIndentWidth;
  bool mAtLineStart = false;
  int32_t mExpandedDepth = -1;
  EngineVector<char, 80> mPending;
  EngineVector<PendingBreak, 8> mBreaks;
  EngineVector<Group, 16> mGroups;
};

}  // namespace js

#endif  // JS_SRC_VM_STRUCTUREDPRINTER_H_
