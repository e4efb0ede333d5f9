// Writes JSON text piece by piece to a TextPrinter: the caller opens objects and lists, writes
// named properties and closes what it opened; the printer places the commas, the optional
// indentation and the quotes around property names. Nothing is escaped: names and string values
// are written as they are, so callers pass only plain text. Used for diagnostic output (collector
// statistics, coverage and bytecode-count summaries).
#ifndef JS_SRC_VM_JSONPRINTER_H_
#define JS_SRC_VM_JSONPRINTER_H_

#include <stdint.h>

#include "js/src/vm/Printer.h"

namespace js {

enum class JSONTimePrecision : uint32_t { Seconds = 0, Milliseconds = 1, Microseconds = 2 };

// A signed difference of monotonic clock ticks (see halvane::TimeStamp).
struct TickDuration {
  int64_t ticks = 0;
};

class JSONTextPrinter {
 public:
  explicit JSONTextPrinter(TextPrinter& aOut, bool aIndent = false)
      : mIndent(aIndent), mOut(&aOut) {}

  void openObject();
  void openList();
  void writeName(const char* aName);
  void openObjectProperty(const char* aName);
  void openListProperty(const char* aName);
  // The caller writes the string's characters on the returned printer, then closes it.
  TextPrinter& openStringProperty(const char* aName);
  void closeStringProperty();
  void writeProperty(const char* aName, const char* aText);
  void writeProperty(const char* aName, int32_t aValue);
  void writeProperty(const char* aName, uint32_t aValue);
  void writeProperty(const char* aName, uint64_t aValue);
  void writeProperty(const char* aName, TickDuration aDuration, JSONTimePrecision aPrecision);
  void writeValue(int32_t aValue);
  void closeObject();
  void closeList();

 private:
  void separator();
  void lineLayout();

  int32_t mIndentLevel = 0;
  int32_t mInlineLevel = 0;
  bool mIndent;
  bool mFirst = true;
  TextPrinter* mOut;
};

}  // namespace js

#endif  // JS_SRC_VM_JSONPRINTER_H_
