/*
 * Turns a sequence of calls into JSON text on a TextPrinter, with no tree kept in memory. Two
 * fields carry the state between calls: mFirst says that the next item needs no comma, and
 * mIndentLevel counts the open brackets. Opening sets mFirst; closing or writing a value clears
 * it. Calls must be balanced by the caller, since nothing here checks the nesting.
 */
#include "js/src/vm/JSONPrinter.h"

#include "platform/hlvglue/TimeStamp.h"

namespace js {

// Breaks the line only when indenting, with two spaces per open level: level 3 gives six spaces.
void JSONTextPrinter::lineLayout() {
  if (mInlineLevel > 0) {
    mOut->putChar(' ');
    return;
  }
  if (!mIndent) return;
  mOut->putChar('\n');
  for (int32_t i = 0; i < mIndentLevel; ++i) mOut->put("  ", 2);
}

void JSONTextPrinter::separator() {
  if (!mFirst) mOut->putChar(',');
  lineLayout();
}

void JSONTextPrinter::openObject() {
  separator();
  mOut->putChar('{');
  ++mIndentLevel;
  mFirst = true;
}

void JSONTextPrinter::openList() {
  separator();
  mOut->putChar('[');
  ++mIndentLevel;
  mFirst = true;
}

// Clearing mFirst here is what gives the next sibling its comma; the openers set it again for
// their first child.
void JSONTextPrinter::writeName(const char* aName) {
  separator();
  mOut->printf("\"%s\":", aName);
  if (mIndent) mOut->putChar(' ');
  mFirst = false;
}

void JSONTextPrinter::openObjectProperty(const char* aName) {
  writeName(aName);
  mOut->putChar('{');
  ++mIndentLevel;
  mFirst = true;
}

void JSONTextPrinter::openListProperty(const char* aName) {
  writeName(aName);
  mOut->putChar('[');
  ++mIndentLevel;
  mFirst = true;
}

TextPrinter& JSONTextPrinter::openStringProperty(const char* aName) {
  writeName(aName);
  mOut->putChar('"');
  return *mOut;
}

void JSONTextPrinter::closeStringProperty() {
  mOut->putChar('"');
  mFirst = false;
}

void JSONTextPrinter::writeProperty(const char* aName, const char* aText) {
  writeName(aName);
  mOut->putChar('"');
  mOut->put(aText);
  mOut->putChar('"');
  mFirst = false;
}

void JSONTextPrinter::writeProperty(const char* aName, int32_t aValue) {
  writeName(aName);
  mOut->printf("%d", aValue);
}

void JSONTextPrinter::writeProperty(const char* aName, uint32_t aValue) {
  writeName(aName);
  mOut->printf("%u", aValue);
}

void JSONTextPrinter::writeProperty(const char* aName, uint64_t aValue) {
  writeName(aName);
  mOut->printf("%llu", static_cast<unsigned long long>(aValue));
}

void JSONTextPrinter::writeProperty(const char* aName, TickDuration aDuration,
                                    JSONTimePrecision aPrecision) {
  writeName(aName);
  double seconds = halvane::BaseTimeDurationPlatformUtils::ToSeconds(aDuration.ticks);
  switch (aPrecision) {
    case JSONTimePrecision::Seconds: {
      // The cast drops what lies below a millisecond: 2.0625 s becomes 2062 and prints as 2.062.
      auto millis = static_cast<long long>(seconds * 1000);
      mOut->printf("%lld.%03lld", millis / 1000, millis % 1000);
      break;
    }
    case JSONTimePrecision::Milliseconds: {
      auto micros = static_cast<long long>(seconds * 1000 * 1000);
      mOut->printf("%lld.%03lld", micros / 1000, micros % 1000);
      break;
    }
    case JSONTimePrecision::Microseconds: {
      auto micros = static_cast<long long>(seconds * 1000 * 1000);
      mOut->printf("%lld", micros);
      break;
    }
  }
}

void JSONTextPrinter::writeValue(int32_t aValue) {
  separator();
  mOut->printf("%d", aValue);
  mFirst = false;
}

// The level drops before the layout so that the brace lines up with its opener's line; separator()
// is bypassed, so no trailing comma appears.
void JSONTextPrinter::closeObject() {
  --mIndentLevel;
  lineLayout();
  mOut->putChar('}');
  mFirst = false;
}

void JSONTextPrinter::closeList() {
  --mIndentLevel;
  lineLayout();
  mOut->putChar(']');
  mFirst = false;
}

}  // namespace js
