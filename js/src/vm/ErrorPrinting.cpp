/*
 * Writes error reports and pending exceptions to a FILE as text, and turns a report's notes into a
 * script array. PrintAndClearPendingException takes the exception off the context, chooses a
 * message and hands it with a report to PrintErrorReportWithMessage, which prints the report and
 * then its notes. An error object's report passes through PrintErrorObjectReport first, which may
 * add a source line fetched from the throw site. Reports built here on the stack only borrow their
 * strings and notes, so whatever they point to must outlive the printing.
 */
#include "js/src/vm/ErrorPrinting.h"

#include <string.h>

#include <algorithm>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Joins surrogate pairs before encoding and replaces a lone surrogate with U+FFFD, so the output
// is well-formed UTF-8. The reserve is only a starting size, as non-ASCII text needs more bytes
// than units.
std::string Utf16ToUtf8(const char16_t* aChars, size_t aLength) {
  std::string out;
  out.reserve(aLength);
  for (size_t i = 0; i < aLength; ++i) {
    uint32_t unit = aChars[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < aLength && aChars[i + 1] >= 0xDC00 &&
        aChars[i + 1] < 0xE000) {
      // For the pair D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
      // increment then skips the low half.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (aChars[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit < 0xE000) {
      unit = 0xFFFD;
    }
    uint8_t bytes[4];
    size_t n = EncodeCodePointUtf8(bytes, unit);
    out.append(reinterpret_cast<const char*>(bytes), n);
  }
  return out;
}

std::string LocationPrefix(const char* aFileName, uint32_t aLine, uint32_t aColumn) {
  std::string prefix;
  if (aFileName) {
    prefix = aFileName;
    prefix += ":";
  }
  if (aLine != 0) {
    // Two 32-bit numbers take at most 10 digits each, so with the colon, space and terminator 23
    // bytes are enough.
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%u:%u ", aLine, aColumn);
    prefix += numbers;
  }
  return prefix;
}

// Repeats the prefix before each line of the message. No newline follows the last line: the caller
// adds it, or first appends ":" when a source line comes next.
void PrintPrefixedLines(FILE* aFile, const std::string& aPrefix, const char* aMessage) {
  const char* line = aMessage;
  while (true) {
    const char* end = strchr(line, '\n');
    fputs(aPrefix.c_str(), aFile);
    if (!end) {
      fputs(line, aFile);
      return;
    }
    // The + 1 writes the line break along with the line. A message ending in a break therefore
    // still gets one more prefix, with nothing after it.
    fwrite(line, 1, size_t(end - line) + 1, aFile);
    line = end + 1;
  }
}

}  // namespace

// Builds one plain object per note, in note order. A report without notes gives an empty array,
// and any failed allocation or definition gives null.
JSObject* ErrorNotesToArray(JSContext* aCx, const JS::ErrorReport* aReport) {
  JSObject* arrayProto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Array);
  if (!arrayProto) return nullptr;
  NativeObject* array = NewArrayObject(aCx, arrayProto, 0);
  if (!array) return nullptr;
  size_t count = aReport->notes ? aReport->notes->Length() : 0;
  for (size_t i = 0; i < count; ++i) {
    const JS::ErrorNote* note = (*aReport->notes)[i];
    NativeObject* object = NewPlainObjectInRealm(aCx);
    if (!object) return nullptr;
    auto text = [aCx](const char* aText) -> JSString* {
      return NewStringCopyUTF8N(aCx, std::span<const char>(aText, strlen(aText)));
    };
    auto define = [aCx, object](const char* aName, const JS::Value& aValue) {
      JSAtom* name = AtomizeUTF8Chars(aCx, aName, strlen(aName));
      return name &&
             DefineDataPropertyById(aCx, object, AtomToPropertyKey(name), aValue, AttrEnumerate);
    };
    JSString* message = text(note->message ? note->message : "");
    if (!message || !define("message", JS::StringValue(message))) return nullptr;
    // The property is defined even for a note without a file, where it holds undefined, so all the
    // note objects have the same four properties.
    JS::Value fileName = JS::UndefinedValue();
    if (note->fileName) {
      JSString* file = text(note->fileName);
      if (!file) return nullptr;
      fileName = JS::StringValue(file);
    }
    if (!define("fileName", fileName) ||
        !define("lineNumber", NumberValue(double(note->lineNumber))) ||
        !define("columnNumber", NumberValue(double(note->columnNumber))) ||
        !DefineDataElement(aCx, array, uint32_t(i), JS::ObjectValue(object), AttrEnumerate)) {
      return nullptr;
    }
  }
  return array;
}

namespace {
const char* const kErrorClassNames[] = {
      "Error",          "InternalError",   "AggregateError", "EvalError",    "RangeError",
      "ReferenceError", "SuppressedError", "SyntaxError",    "TypeError",    "URIError",
      "DebuggeeWouldRun", "CompileError",  "LinkError",      "RuntimeError", "SuspendError",
};
}  // namespace

// Accepts any number: a type outside the table gives "Error", and so does JSEXN_DEBUGGEEWOULDRUN,
// although the table has a name for it.
const char* ErrorTypeName(int16_t aExceptionType) {
  if (aExceptionType < 0 || aExceptionType >= kErrorClassCount) return "Error";
  return aExceptionType == JS::JSEXN_DEBUGGEEWOULDRUN ? "Error" : kErrorClassNames[aExceptionType];
}

// Three bytes per UTF-16 unit is the worst case, since a surrogate pair takes four bytes for its
// two units. The buffer is then cut to the bytes written, or to nothing when the encoder gives no
// result.
std::string StringToUtf8(const JSString* aString) {
  std::string out(size_t(aString->Length()) * 3, '\0');
  std::optional<EncodeResult> result = EncodeStringToUTF8Partial(aString, out.data(), out.size());
  out.resize(result ? result->written : 0);
  return out;
}

// Prints the message and, if the report has a source line, that line and a caret line below it.
// All carry the same prefix, which keeps the caret aligned. With tokenOffset 4 and the line "let
// 1;", the caret line is the prefix followed by "....^".
void PrintSingleReport(FILE* aFile, const char* aMessage, const JS::ErrorReport* aReport,
                       bool aIsWarning) {
  std::string prefix =
      LocationPrefix(aReport->fileName, aReport->lineNumber, aReport->columnNumber);
  if (aIsWarning) prefix += "warning: ";
  const char* message = aMessage ? aMessage : (aReport->message ? aReport->message : "");
  PrintPrefixedLines(aFile, prefix, message);
  if (aReport->lineBuffer) {
    std::string line = Utf16ToUtf8(aReport->lineBuffer, aReport->lineBufferLength);
    fputs(":\n", aFile);
    fputs(prefix.c_str(), aFile);
    fputs(line.c_str(), aFile);
    // The line buffer may or may not end with a line break; adding one only when it is absent
    // keeps the caret on the very next line.
    if (line.empty() || line.back() != '\n') fputc('\n', aFile);
    fputs(prefix.c_str(), aFile);
    size_t column = 0;
    for (size_t i = 0; i < aReport->tokenOffset && i < aReport->lineBufferLength; ++i) {
      if (aReport->lineBuffer[i] == u'\t') {
        // A tab fills up to the next multiple of 8: at column 3, next is (3 + 8) & ~7 = 8, giving
        // five dots, and at column 8 it is 16, giving eight.
        for (size_t next = (column + 8) & ~size_t(7); column < next; ++column) fputc('.', aFile);
      } else {
        fputc('.', aFile);
        ++column;
      }
    }
    fputc('^', aFile);
  }
  fputc('\n', aFile);
  fflush(aFile);
}

// A suppressed warning takes its notes with it. Each note is printed with its own location, not
// that of the report.
void PrintErrorReportWithMessage(FILE* aFile, const char* aMessage, const JS::ErrorReport* aReport,
                                 bool aPrintWarnings) {
  if (aReport->isWarning && !aPrintWarnings) return;
  PrintSingleReport(aFile, aMessage, aReport, aReport->isWarning);
  if (!aReport->notes) return;
  for (size_t i = 0; i < aReport->notes->Length(); ++i) {
    const JS::ErrorNote* note = (*aReport->notes)[i];
    std::string prefix = LocationPrefix(note->fileName, note->lineNumber, note->columnNumber);
    prefix += "note: ";
    PrintPrefixedLines(aFile, prefix, note->message ? note->message : "");
    fputc('\n', aFile);
    fflush(aFile);
  }
}

// The null message makes PrintSingleReport fall back to the report's own message.
void PrintErrorReport(FILE* aFile, const JS::ErrorReport* aReport, bool aPrintWarnings) {
  PrintErrorReportWithMessage(aFile, nullptr, aReport, aPrintWarnings);
}

namespace {

// Line aLine (numbered from the source's start line) of the source's text as UTF-16, without its
// line break; false when the source has no such line or no text at hand.
bool SourceLine(ScriptSource* aSource, uint32_t aLine, std::u16string* aOut) {
  bool hasText = false;
  bool retrievable = false;
  bool twoByte = false;
  aSource->textProperties(&hasText, &retrievable, &twoByte);
  if (!hasText || retrievable || aLine < aSource->startLine()) return false;
  size_t length = aSource->length();
  // The copy belongs to this function and is released with js_free once decoded, so no return may
  // be added between the null check and that call.
  CopiedUnits copy = aSource->copyUnitsRange(0, length);
  if (!copy.units) return false;
  std::u16string text;
  if (copy.twoByte) {
    text.assign(static_cast<const char16_t*>(copy.units), length);
  } else {
    // UTF-8: decoded code point by code point; a malformed byte becomes U+FFFD.
    const auto* bytes = static_cast<const unsigned char*>(copy.units);
    for (size_t i = 0; i < length;) {
      unsigned char lead = bytes[i];
      uint32_t point = 0xFFFD;
      // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
      // a sequence. It is consumed alone as U+FFFD, as is a lead whose sequence would run past the
      // end.
      size_t count = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                        : (lead >> 3) == 30 ? 4 : 0;
      if (count == 1) {
        point = lead;
      } else if (count > 1 && i + count <= length) {
        // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, and the point
        // grows from 2 to 0x82 to 0x20AC.
        point = lead & (0x7F >> count);
        for (size_t k = 1; k < count; ++k) {
          if ((bytes[i + k] & 0xC0) != 0x80) {
            point = 0xFFFD;
            // Consumes only the bytes before the bad one, which is then read again as a lead: E2
            // 41 gives U+FFFD and then "A".
            count = k;
            break;
          }
          point = (point << 6) | (bytes[i + k] & 0x3F);
        }
      } else {
        count = 1;
      }
      i += count;
      if (point >= 0x10000 && point <= 0x10FFFF) {
        text += char16_t(0xD800 + ((point - 0x10000) >> 10));
        text += char16_t(0xDC00 + ((point - 0x10000) & 0x3FF));
      } else {
        text += char16_t(point > 0x10FFFF ? 0xFFFD : point);
      }
    }
  }
  js_free(copy.units);
  uint32_t line = aSource->startLine();
  size_t start = 0;
  for (size_t i = 0; i < text.size() && line < aLine; ++i) {
    char16_t c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    if (c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029) {
      ++line;
      start = i + 1;
    }
  }
  // The text ended before the wanted line was reached. A line that is merely empty still succeeds,
  // with an empty result.
  if (line != aLine) return false;
  size_t end = start;
  while (end < text.size() && text[end] != u'\n' && text[end] != u'\r' && text[end] != 0x2028 &&
         text[end] != 0x2029) {
    ++end;
  }
  aOut->assign(text, start, end - start);
  return true;
}

// Prints an error object's report; one without a source line gets the line of the script where
// the exception was thrown when the report names that script's file.
void PrintErrorObjectReport(FILE* aFile, const char* aText, const JS::ErrorReport* aReport,
                            const JSContext::ThrowSite& aSite) {
  auto* source = static_cast<ScriptSource*>(aSite.source);
  std::u16string line;
  // The line is looked up only if the report lacks one and its file name equals that of the throw
  // site's source; otherwise the line number could refer to a different text. SourceLine comes
  // last because it copies and decodes the whole source.
  if (aReport->lineBuffer || !source || !aReport->fileName || !source->filename() ||
      strcmp(aReport->fileName, source->filename()) != 0 || aReport->lineNumber == 0 ||
      !SourceLine(source, aReport->lineNumber, &line)) {
    PrintErrorReportWithMessage(aFile, aText, aReport, true);
    return;
  }
  // The given report is const, so the line goes into a temporary one. Its message stays unset
  // because aText is passed separately.
  JS::ErrorReport withLine;
  withLine.fileName = aReport->fileName;
  withLine.lineNumber = aReport->lineNumber;
  withLine.columnNumber = aReport->columnNumber;
  withLine.exceptionType = aReport->exceptionType;
  withLine.isWarning = aReport->isWarning;
  withLine.notes = aReport->notes;
  withLine.lineBuffer = line.data();
  withLine.lineBufferLength = line.size();
  // Columns count from 1 and offsets from 0, so column 5 gives offset 4. Column 0 gives 0, and a
  // column past the end puts the caret just after the line.
  withLine.tokenOffset = std::min<size_t>(aReport->columnNumber > 0 ? aReport->columnNumber - 1 : 0,
                                          line.size());
  PrintErrorReportWithMessage(aFile, aText, &withLine, true);
  // The report borrows the notes and the line: nothing of it is freed here.
  withLine.notes = nullptr;
  withLine.lineBuffer = nullptr;
}

}  // namespace

// Returns false only when nothing was pending. The exception is read and then cleared before any
// property lookup or conversion, as those can raise exceptions of their own, which are cleared in
// turn.
bool PrintAndClearPendingException(JSContext* aCx, FILE* aFile) {
  if (!aCx->IsExceptionPending()) return false;
  JS::Value exception = aCx->UnwrappedException();
  aCx->ClearExceptionIfThrowing();
  // The site is taken over for this report and dropped when it is printed.
  JSContext::ThrowSite site = aCx->LastThrowSite();
  // The recorded site may belong to an earlier throw; unless its bits match this exception, an
  // empty site is used and no location or line is taken from it.
  if (site.exceptionBits != exception.AsRawBits()) site = JSContext::ThrowSite{};
  // The destructor drops the context's site on every return path, after the printing that still
  // uses the site's source.
  struct SiteRelease {
    JSContext* cx;
    ~SiteRelease() { cx->ClearThrowSite(); }
  } release{aCx};
  if (exception.IsObject() && IsErrorObject(exception.ToObjectOrNull())) {
    // Keeps the error alive while making the report and reading its properties, which can allocate
    // and run getters.
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, exception);
    NativeObject* error = exception.ToObjectOrNull()->asNative();
    if (const JS::ErrorReport* report = EnsureErrorReport(aCx, error)) {
      // The text is the error's own "name" and "message" when they are strings, else the
      // class name and the report's message; a getter that throws falls back the same way.
      std::string name = kErrorClassNames[report->exceptionType];
      JS::Value value;
      if (JS::GetObjectPropertyByName(aCx, error, "name", &value) && value.IsString()) {
        name = StringToUtf8(value.ToString());
      }
      aCx->ClearExceptionIfThrowing();
      std::string message = report->message ? report->message : "";
      if (JS::GetObjectPropertyByName(aCx, error, "message", &value) && value.IsString()) {
        message = StringToUtf8(value.ToString());
      }
      aCx->ClearExceptionIfThrowing();
      // "TypeError" and "x" give "TypeError: x". If either is empty, the other stands alone
      // without the separator.
      std::string text = name.empty() ? message : message.empty() ? name : name + ": " + message;
      PrintErrorObjectReport(aFile, text.c_str(), report, site);
      return true;
    }
    // Making the report failed; its exception is dropped and the value goes on to the more general
    // cases below.
    aCx->ClearExceptionIfThrowing();
  }
  if (exception.IsObject()) {
    // Covers an object that ErrorObjectReport has a report for but that was not printed above. The
    // text comes from the report alone, with no property lookups.
    if (const JS::ErrorReport* report = ErrorObjectReport(exception.ToObjectOrNull())) {
      std::string message = ErrorTypeName(report->exceptionType);
      message += ": ";
      message += report->message ? report->message : "";
      PrintErrorReportWithMessage(aFile, message.c_str(), report, true);
      return true;
    }
  }
  // Any other value is reported by its string form.
  std::string text = "(unprintable value)";
  // The conversion can fail, for instance when an object's toString throws; the placeholder text
  // is then kept and the new exception dropped.
  if (JSString* string = ConvertValueToString(aCx, exception)) {
    text = StringToUtf8(string);
  } else {
    aCx->ClearExceptionIfThrowing();
  }
  // Message 138, located where the value was thrown.
  JS::ErrorReport report;
  std::string message = "uncaught exception: " + text;
  report.message = message.c_str();
  report.errorNumber = JSMSG_UNCAUGHT_EXCEPTION;
  report.exceptionType = JS::JSEXN_INTERNALERR;
  if (auto* source = static_cast<ScriptSource*>(site.source)) {
    report.fileName = source->filename();
    report.lineNumber = site.line;
    // The signed cast sends 0 and also values from 0x80000000 up, which turn negative, to column
    // 1.
    report.columnNumber = int32_t(site.column) < 1 ? 1 : site.column;
    report.isMuted = source->mutedErrors();
  }
  PrintErrorReport(aFile, &report, true);
  // Both pointers are borrowed, from the local string and from the source, so they are detached
  // before the report is destroyed.
  report.message = nullptr;
  report.fileName = nullptr;
  return true;
}

}  // namespace js
