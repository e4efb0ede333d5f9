/*
 * Turns an error number and its arguments into a report, then either hands that report to the
 * warning reporter or makes it the context's pending exception. The number is looked up through a
 * callback or the engine's table, the format is expanded to UTF-8, and the finished report is
 * delivered. The reporting functions build the report as a local, so throwing works on a heap copy
 * that keeps the record and its texts in one block. Ownership flags tell the destructors what to
 * free, so a flag has to change together with the pointer it describes.
 */
#include "js/src/vm/ErrorReporting.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

// The message may also be text the note does not own, such as a table format or a pointer into the
// note's own block, so only the flag decides whether it is freed. Flag and pointer are both
// cleared, which makes a second call harmless.
void ErrorNote::FreeMessage() {
  if (ownsMessage) {
    js_free(const_cast<char*>(message));
    ownsMessage = false;
  }
  message = nullptr;
}

// Each note must be a js_malloc'd block with the note constructed in place, hence the explicit
// destructor call before js_free. The list is empty afterwards, so its destructor can run Release
// again.
void ErrorNoteList::Release() {
  for (ErrorNote* note : mNotes) {
    note->~ErrorNote();
    js_free(note);
  }
  mNotes.ClearAndFree();
}

void ErrorReport::FreeMessage() {
  if (ownsMessage) {
    js_free(const_cast<char*>(message));
    ownsMessage = false;
  }
  message = nullptr;
}

// The length and tokenOffset keep their old values; they mean nothing once lineBuffer is null.
void ErrorReport::FreeLineBuffer() {
  if (ownsLineBuffer) {
    js_free(const_cast<char16_t*>(lineBuffer));
    ownsLineBuffer = false;
  }
  lineBuffer = nullptr;
}

void ErrorReport::Release() {
  FreeLineBuffer();
  // The list itself is also constructed in place in a js_malloc'd block, as CopyErrorReport does.
  // Its destructor frees the notes and has to run before the block goes.
  if (notes) {
    notes->~ErrorNoteList();
    js_free(notes);
    notes = nullptr;
  }
  FreeMessage();
}

}  // namespace JS

namespace js {

// Numbers outside the table give null, which ExpandInto answers with its fallback text.
const JS::ErrorFormatEntry* GetErrorMessage(void*, unsigned aErrorNumber) {
  if (aErrorNumber > 0 && aErrorNumber < JSErr_Limit) {
    return &detail::kEngineMessages[aErrorNumber];
  }
  return nullptr;
}

namespace {

// The converted arguments of one expansion.
class MessageArgs {
 public:
  ~MessageArgs() {
    if (mOwned) {
      for (uint16_t i = 0; i < mCount; ++i) {
        js_free(const_cast<char*>(mArgs[i]));
      }
    }
  }
  uint16_t Count() const { return mCount; }
  const char* Arg(size_t aIndex) const { return mArgs[aIndex]; }
  size_t ArgLength(size_t aIndex) const { return mLengths[aIndex]; }
  size_t TotalLength() const { return mTotal; }

  bool Init(uint16_t aCount, const char** aArray, ErrorArgumentsEncoding aEncoding,
            va_list* aArgs);

 private:
  // No bound is checked here: ExpandInto asserts that the count fits MaxNumErrorArguments before
  // it calls Init.
  bool Add(const char* aText, size_t aLength) {
    mArgs[mCount] = aText;
    mLengths[mCount] = aLength;
    mTotal += aLength;
    ++mCount;
    return true;
  }

  const char* mArgs[JS::MaxNumErrorArguments] = {};
  size_t mLengths[JS::MaxNumErrorArguments] = {};
  size_t mTotal = 0;
  uint16_t mCount = 0;
  // True when the texts are converted copies; otherwise they belong to the caller and are only
  // borrowed during the expansion.
  bool mOwned = false;
};

// Measures first, then writes: characters from 0x80 up take two bytes. For example 0xE9 becomes
// 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). The length returned leaves out the terminator.
char* Latin1ToUTF8(const unsigned char* aText, size_t* aLength) {
  size_t length = 0;
  for (const unsigned char* p = aText; *p; ++p) {
    length += *p < 0x80 ? 1 : 2;
  }
  char* out = static_cast<char*>(js_malloc(length + 1));
  if (!out) {
    return nullptr;
  }
  char* q = out;
  for (const unsigned char* p = aText; *p; ++p) {
    if (*p < 0x80) {
      *q++ = char(*p);
    } else {
      *q++ = char(0xC0 | (*p >> 6));
      *q++ = char(0x80 | (*p & 0x3F));
    }
  }
  *q = 0;
  *aLength = length;
  return out;
}

// Unpaired surrogates become U+FFFD.
char* TwoByteToUTF8(const char16_t* aText, size_t* aLength) {
  size_t units = 0;
  while (aText[units]) {
    ++units;
  }
  // Three bytes per unit is the worst case: a surrogate pair gives four bytes but uses up two
  // units, for which six were reserved.
  char* out = static_cast<char*>(js_malloc(units * 3 + 1));
  if (!out) {
    return nullptr;
  }
  char* q = out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = aText[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && aText[i + 1] >= 0xDC00 &&
        aText[i + 1] <= 0xDFFF) {
      // Joins the two halves: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra increment steps over the low half, which would otherwise be taken as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *q++ = char(c);
    } else if (c < 0x800) {
      *q++ = char(0xC0 | (c >> 6));
      *q++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *q++ = char(0xE0 | (c >> 12));
      *q++ = char(0x80 | ((c >> 6) & 0x3F));
      *q++ = char(0x80 | (c & 0x3F));
    } else {
      *q++ = char(0xF0 | (c >> 18));
      *q++ = char(0x80 | ((c >> 12) & 0x3F));
      *q++ = char(0x80 | ((c >> 6) & 0x3F));
      *q++ = char(0x80 | (c & 0x3F));
    }
  }
  *q = 0;
  *aLength = size_t(q - out);
  return out;
}

bool MessageArgs::Init(uint16_t aCount, const char** aArray, ErrorArgumentsEncoding aEncoding,
                       va_list* aArgs) {
  // Array arguments and ASCII or UTF-8 variable arguments are used in place; only the other two
  // encodings need copies.
  bool convert = !aArray && (aEncoding == ErrorArgumentsEncoding::TwoByte ||
                             aEncoding == ErrorArgumentsEncoding::Latin1);
  // Set before the loop, so that when a later conversion fails the destructor still frees the
  // copies already counted in mCount.
  mOwned = convert;
  for (uint16_t i = 0; i < aCount; ++i) {
    if (aArray) {
      Add(aArray[i], strlen(aArray[i]));
      continue;
    }
    if (!convert) {
      // Reading through the pointer advances the caller's list. The arguments must therefore be
      // passed in index order, {0} first, each with the pointer type that the encoding calls for.
      const char* text = va_arg(*aArgs, const char*);
      Add(text, strlen(text));
      continue;
    }
    size_t length = 0;
    char* copy = aEncoding == ErrorArgumentsEncoding::TwoByte
                     ? TwoByteToUTF8(va_arg(*aArgs, const char16_t*), &length)
                     : Latin1ToUTF8(va_arg(*aArgs, const unsigned char*), &length);
    if (!copy) {
      return false;
    }
    Add(copy, length);
  }
  return true;
}

// Steps 2 to 5 of the expansion, shared by reports and notes.
bool ExpandInto(const JS::ErrorFormatEntry* aEntry, unsigned aErrorNumber,
                const char** aMessageArgs, ErrorArgumentsEncoding aEncoding, va_list* aArgs,
                const char** aMessage, bool* aOwnsMessage) {
  // A null entry, or one without a format, goes on to the fallback text below, and the variable
  // arguments are left unread.
  if (aEntry) {
    uint16_t argCount = aEntry->argumentCount;
    HLV_RELEASE_ASSERT(argCount <= JS::MaxNumErrorArguments);
    // A format without arguments is not copied: the message points at the entry's own text and
    // ownership stays off. It is not searched for placeholders either. Passing an argument array
    // for such an entry trips the assertion.
    if (argCount == 0) {
      const char** messageArgs = aMessageArgs;
      HLV_RELEASE_ASSERT(!messageArgs);
      if (aEntry->format) {
        *aMessage = aEntry->format;
      }
    } else if (aEntry->format) {
      MessageArgs args;
      if (!args.Init(argCount, aMessageArgs, aEncoding, aArgs)) {
        return false;
      }
      size_t len = strlen(aEntry->format);
      HLV_RELEASE_ASSERT(3 * args.Count() <= len);
      // Each argument replaces three characters of the format, and one byte is added for the
      // terminator. For "{0} is not {1}" with "x" and "a function" this is 14 - 6 + 11 + 1 = 20,
      // which holds the 19 characters of "x is not a function".
      size_t size = len - 3 * args.Count() + args.TotalLength() + 1;
      char* out = static_cast<char*>(js_malloc(size));
      if (!out) {
        return false;
      }
      const char* fmt = aEntry->format;
      char* q = out;
      uint16_t expandedArgs = 0;
      while (*fmt) {
        if (*fmt == '{' && fmt[1] >= '0' && fmt[1] <= '9') {
          unsigned d = unsigned(fmt[1] - '0');
          HLV_RELEASE_ASSERT(d < args.Count());
          memcpy(q, args.Arg(d), args.ArgLength(d));
          q += args.ArgLength(d);
          // The character after the digit is skipped without being examined. When the format ends
          // right after the digit, only two are skipped, so that the loop still sees the
          // terminator.
          fmt += fmt[2] ? 3 : 2;
          ++expandedArgs;
          continue;
        }
        *q++ = *fmt++;
      }
      // A table entry's placeholders and its argumentCount have to be changed together: the size
      // above budgets each argument once, and the number of replacements is compared with the
      // count here.
      HLV_RELEASE_ASSERT(expandedArgs == args.Count());
      *q = 0;
      *aMessage = out;
      *aOwnsMessage = true;
    }
  }
  // A message that was already set before the call is kept when the lookup gave no text.
  if (!*aMessage) {
    // The fixed words take 44 characters and a 32-bit number at most 11 with its sign, so 56 bytes
    // with the terminator would do.
    constexpr size_t kFallbackSize = 62;
    char* out = static_cast<char*>(js_malloc(kFallbackSize));
    if (!out) {
      return false;
    }
    snprintf(out, kFallbackSize, "No error message available for error number %d",
             int(aErrorNumber));
    *aMessage = out;
    *aOwnsMessage = true;
  }
  return true;
}

const JS::ErrorFormatEntry* LookUp(JS::ErrorFormatCallback aCallback, void* aUserRef,
                                   unsigned aErrorNumber) {
  return (aCallback ? aCallback : GetErrorMessage)(aUserRef, aErrorNumber);
}

}  // namespace

bool ExpandErrorMessage(JS::ErrorFormatCallback aCallback, void* aUserRef, unsigned aErrorNumber,
                        const char** aMessageArgs, ErrorArgumentsEncoding aEncoding,
                        JS::ErrorReport* aReport, va_list* aArgs) {
  const JS::ErrorFormatEntry* entry = LookUp(aCallback, aUserRef, aErrorNumber);
  // Without an entry the report keeps the type and name it came with; for a fresh report that is
  // JSEXN_ERR and no name.
  if (entry) {
    aReport->exceptionType = entry->exceptionType;
    aReport->errorMessageName = entry->name;
  }
  return ExpandInto(entry, aErrorNumber, aMessageArgs, aEncoding, aArgs, &aReport->message,
                    &aReport->ownsMessage);
}

bool ExpandErrorNoteMessage(JS::ErrorFormatCallback aCallback, void* aUserRef,
                            unsigned aErrorNumber, const char** aMessageArgs,
                            ErrorArgumentsEncoding aEncoding, JS::ErrorNote* aNote,
                            va_list* aArgs) {
  const JS::ErrorFormatEntry* entry = LookUp(aCallback, aUserRef, aErrorNumber);
  // A note has no exception type, so only the name is taken over.
  if (entry) {
    aNote->errorMessageName = entry->name;
  }
  return ExpandInto(entry, aErrorNumber, aMessageArgs, aEncoding, aArgs, &aNote->message,
                    &aNote->ownsMessage);
}

namespace {
bool NoScriptRunning(JSContext*, const char**, uint32_t*, uint32_t*) { return false; }
// With constinit the default hook is in place before dynamic initialisation starts, so a report
// made by another global's constructor finds a function to call.
constinit halvane::Seam<ErrorLocationHooks> sErrorLocationSeam({
    .innermostScriptLocation = NoScriptRunning,
});
}  // namespace

halvane::Seam<ErrorLocationHooks>& ErrorLocationSeam() { return sErrorLocationSeam; }

void FillReportLocationFromFrames(JSContext* aCx, JS::ErrorReport* aReport) {
  // A context in no realm runs no script to blame.
  if (!aCx->Realm()) {
    return;
  }
  // The hook writes to locals, so when it returns false the report keeps its own location,
  // whatever the hook stored.
  const char* fileName = nullptr;
  uint32_t line = 0;
  uint32_t column = 1;
  if (!GetErrorLocationHooks().innermostScriptLocation(aCx, &fileName, &line, &column)) return;
  // The name is borrowed, since a report has no flag for owning it. CopyErrorReport duplicates the
  // text for a report that has to live longer.
  aReport->fileName = fileName;
  aReport->lineNumber = line;
  aReport->columnNumber = column;
}

namespace {

// The return value follows the kind of report, not the success of delivery: true for a warning
// even when no reporter is installed, false for an error even when throwing it failed.
bool Deliver(JSContext* aCx, IsWarning aIsWarning, JS::ErrorReport* aReport,
             JS::ErrorFormatCallback aCallback, void* aUserRef) {
  if (aIsWarning == IsWarning::Yes) {
    if (WarningReporter reporter = aCx->runtime()->warningReporter) {
      reporter(aCx, aReport);
    }
    return true;
  }
  (void)ThrowErrorFromReport(aCx, aReport, aCallback, aUserRef);  // the error is now pending
  return false;
}

}  // namespace

bool ReportErrorNumberVA(JSContext* aCx, IsWarning aIsWarning, JS::ErrorFormatCallback aCallback,
                         void* aUserRef, unsigned aErrorNumber, ErrorArgumentsEncoding aEncoding,
                         va_list aArgs) {
  JS::ErrorReport report;
  report.errorNumber = aErrorNumber;
  report.isWarning = aIsWarning == IsWarning::Yes;
  FillReportLocationFromFrames(aCx, &report);
  va_list copy;
  // ExpandErrorMessage needs a pointer to a va_list. On platforms where va_list is an array type,
  // the parameter aArgs has decayed to a pointer and its address has the wrong type, so a local
  // copy is passed.
  va_copy(copy, aArgs);
  bool expanded =
      ExpandErrorMessage(aCallback, aUserRef, aErrorNumber, nullptr, aEncoding, &report, &copy);
  va_end(copy);
  if (!expanded) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return Deliver(aCx, aIsWarning, &report, aCallback, aUserRef);
}

bool ReportErrorNumberArray(JSContext* aCx, IsWarning aIsWarning,
                            JS::ErrorFormatCallback aCallback, void* aUserRef,
                            unsigned aErrorNumber, const char** aArgs) {
  JS::ErrorReport report;
  report.errorNumber = aErrorNumber;
  report.isWarning = aIsWarning == IsWarning::Yes;
  FillReportLocationFromFrames(aCx, &report);
  // The array's length is not passed along, so it must hold at least as many non-null strings as
  // the entry's argumentCount. For an entry without arguments aArgs must be null.
  if (!ExpandErrorMessage(aCallback, aUserRef, aErrorNumber, aArgs,
                          ErrorArgumentsEncoding::Utf8, &report, nullptr)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return Deliver(aCx, aIsWarning, &report, aCallback, aUserRef);
}

bool ReportErrorFormattedVA(JSContext* aCx, IsWarning aIsWarning, const char* aFormat,
                            ErrorArgumentsEncoding aEncoding, va_list aArgs) {
  char* text = FormatToNewCStringVA(aFormat, aArgs);
  if (!text) {
    aCx->ReportOutOfMemory();
    return false;
  }
  JS::ErrorReport report;
  report.errorNumber = JSMSG_USER_DEFINED_ERROR;
  report.isWarning = aIsWarning == IsWarning::Yes;
  // Text that is already valid UTF-8 moves into the report as it is. Otherwise the bytes are
  // converted from Latin-1 and the formatted original is freed at once, whether or not the
  // conversion worked.
  if (aEncoding == ErrorArgumentsEncoding::Ascii || aEncoding == ErrorArgumentsEncoding::Utf8) {
    report.message = text;
  } else {
    size_t length;
    report.message = Latin1ToUTF8(reinterpret_cast<const unsigned char*>(text), &length);
    js_free(text);
    if (!report.message) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  report.ownsMessage = true;
  FillReportLocationFromFrames(aCx, &report);
  return Deliver(aCx, aIsWarning, &report, nullptr, nullptr);
}

bool ReportErrorNumberASCII(JSContext* aCx, unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  bool result = ReportErrorNumberVA(aCx, IsWarning::No, nullptr, nullptr, aErrorNumber,
                                    ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

bool ReportErrorNumberUTF8(JSContext* aCx, unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  bool result = ReportErrorNumberVA(aCx, IsWarning::No, nullptr, nullptr, aErrorNumber,
                                    ErrorArgumentsEncoding::Utf8, args);
  va_end(args);
  return result;
}

bool ReportWarningNumberASCII(JSContext* aCx, unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  bool result = ReportErrorNumberVA(aCx, IsWarning::Yes, nullptr, nullptr, aErrorNumber,
                                    ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

// The exception type comes from a new lookup by error number, not from the report's exceptionType,
// so aCallback and aUserRef must be the ones the report was expanded with.
bool ThrowErrorFromReport(JSContext* aCx, JS::ErrorReport* aReport,
                          JS::ErrorFormatCallback aCallback, void* aUserRef) {
  const JS::ErrorFormatEntry* entry = LookUp(aCallback, aUserRef, aReport->errorNumber);
  int16_t exceptionType = entry ? entry->exceptionType : int16_t(JS::JSEXN_ERR);
  // Building the error object can itself raise an error. The flag stops that inner one here
  // instead of recursing, and it must be cleared again on every path after it is set.
  if (aCx->generatingError) {
    return false;
  }
  aCx->generatingError = true;
  JS::ErrorReport* copy = CopyErrorReport(aCx, aReport);
  bool ok = false;
  JS::Value error;
  if (copy && GetEngineCellHooks().newErrorObject(aCx, exceptionType, copy, &error)) {
    // Stack capture comes with saved frames; the error carries none yet.
    aCx->SetPendingExceptionAndStack(error, nullptr);
    ok = true;
  }
  aCx->generatingError = false;
  return ok;
}

// Uses the engine's table for the exception type, since no callback is passed on.
bool DeliverErrorReport(JSContext* aCx, JS::ErrorReport* aReport) {
  return Deliver(aCx, aReport->isWarning ? IsWarning::Yes : IsWarning::No, aReport, nullptr,
                 nullptr);
}

namespace {

// Counts the terminator, so an empty text takes one byte and a null one none.
size_t TextSize(const char* aText) { return aText ? strlen(aText) + 1 : 0; }

}  // namespace

JS::ErrorNote* CopyErrorNote(const JS::ErrorNote* aNote) {
  size_t messageSize = TextSize(aNote->message);
  size_t fileNameSize = TextSize(aNote->fileName);
  // The texts follow the record: message "bad" and file "a.js" add 4 + 5 = 9 bytes. The copy's
  // ownsMessage stays false, because its message points into this block and must not be freed by
  // itself.
  size_t size = sizeof(JS::ErrorNote) + messageSize + fileNameSize;
  char* block = static_cast<char*>(js_malloc(size));
  if (!block) {
    return nullptr;
  }
  auto* copy = new (block) JS::ErrorNote();
  char* cursor = block + sizeof(JS::ErrorNote);
  if (aNote->message) {
    memcpy(cursor, aNote->message, messageSize);
    copy->message = cursor;
    cursor += messageSize;
  }
  if (aNote->fileName) {
    memcpy(cursor, aNote->fileName, fileNameSize);
    copy->fileName = cursor;
  }
  // Only the pointer is copied, so the name has to outlive the copy; names from the engine's table
  // do.
  copy->errorMessageName = aNote->errorMessageName;
  copy->sourceId = aNote->sourceId;
  copy->lineNumber = aNote->lineNumber;
  copy->columnNumber = aNote->columnNumber;
  copy->errorNumber = aNote->errorNumber;
  return copy;
}

JS::ErrorReport* CopyErrorReport(JSContext* aCx, const JS::ErrorReport* aReport) {
  size_t messageSize = TextSize(aReport->message);
  size_t fileNameSize = TextSize(aReport->fileName);
  // Two bytes per unit, two for the terminator and one for alignment: a line of 5 units needs 10 +
  // 2 + 1 = 13.
  size_t lineSize = aReport->lineBuffer ? 2 * aReport->lineBufferLength + 3 : 0;
  size_t size = sizeof(JS::ErrorReport) + messageSize + fileNameSize + lineSize;
  char* block = static_cast<char*>(js_malloc(size));
  if (!block) {
    // The runtime gets one chance to find memory for the main block; the note blocks further down
    // are tried only once.
    block = static_cast<char*>(RuntimeRetryAllocationAfterOOM(
        aCx->runtime(), AllocFunction::Malloc, MallocArena, size, nullptr, aCx));
    if (!block) {
      return nullptr;
    }
  }
  auto* copy = new (block) JS::ErrorReport();
  char* cursor = block + sizeof(JS::ErrorReport);
  if (aReport->message) {
    memcpy(cursor, aReport->message, messageSize);
    copy->message = cursor;
    cursor += messageSize;
  }
  if (aReport->fileName) {
    memcpy(cursor, aReport->fileName, fileNameSize);
    copy->fileName = cursor;
    cursor += fileNameSize;
  }
  if (aReport->lineBuffer) {
    // The texts before it can leave the cursor at an odd address, for example after 4 + 5 = 9
    // bytes. Rounding up to an even one uses the spare byte in lineSize.
    cursor = reinterpret_cast<char*>((uintptr_t(cursor) + 1) & ~uintptr_t(1));
    memcpy(cursor, aReport->lineBuffer, aReport->lineBufferLength * sizeof(char16_t));
    reinterpret_cast<char16_t*>(cursor)[aReport->lineBufferLength] = 0;
    copy->lineBuffer = reinterpret_cast<const char16_t*>(cursor);
    copy->lineBufferLength = aReport->lineBufferLength;
    copy->tokenOffset = aReport->tokenOffset;
  }
  copy->isMuted = aReport->isMuted;
  copy->isWarning = aReport->isWarning;
  copy->exceptionType = aReport->exceptionType;
  // An empty list is not copied, so the copy's notes are then null.
  if (aReport->notes && aReport->notes->Length()) {
    void* listBlock = js_malloc(sizeof(JS::ErrorNoteList));
    if (!listBlock) {
      DestroyErrorReportCopy(copy);
      return nullptr;
    }
    // Attached to the copy before it is filled, so that DestroyErrorReportCopy also frees the
    // notes appended so far when a later one fails.
    copy->notes = new (listBlock) JS::ErrorNoteList();
    for (size_t i = 0; i < aReport->notes->Length(); ++i) {
      JS::ErrorNote* note = CopyErrorNote((*aReport->notes)[i]);
      if (!note || !copy->notes->Append(note)) {
        // A note that could not be appended belongs to no list yet and has to be freed by hand.
        if (note) {
          note->~ErrorNote();
          js_free(note);
        }
        DestroyErrorReportCopy(copy);
        return nullptr;
      }
    }
  }
  copy->errorMessageName = aReport->errorMessageName;
  copy->sourceId = aReport->sourceId;
  copy->lineNumber = aReport->lineNumber;
  copy->columnNumber = aReport->columnNumber;
  copy->errorNumber = aReport->errorNumber;
  return copy;
}

void DestroyErrorReportCopy(JS::ErrorReport* aCopy) {
  if (!aCopy) {
    return;
  }
  // The destructor frees the notes, which have blocks of their own; message, file name and line go
  // with the copy's block.
  aCopy->~ErrorReport();
  js_free(aCopy);
}

// The list is used up by the call; a caller that needs it again must make a va_copy first.
char* FormatToNewCStringVA(const char* aFormat, va_list aArgs) {
  return FormatToOwnedStringV(aFormat, aArgs);
}

char* FormatToNewCString(const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  char* out = FormatToNewCStringVA(aFormat, args);
  va_end(args);
  return out;
}

}  // namespace js
