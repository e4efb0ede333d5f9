// Error reports by number: the engine's message table (EngineMessages.tsv, generated into
// EngineMessages.h), the report record, the expansion of "{0}".."{9}" placeholders and the
// reporting of numbered errors and warnings on a context.
//
// Reporters of errors always return false, so that callers can return their result; a warning
// returns true once delivered (or dropped when no warning reporter is installed). Errors become
// the context's pending exception through ThrowErrorFromReport. Everything runs on the
// context's thread; the expansion also runs on parser threads without a context.
#ifndef JS_SRC_VM_ERRORREPORTING_H_
#define JS_SRC_VM_ERRORREPORTING_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/EngineVector.h"
#include "kelcom/base/Seam.h"

struct JSContext;

namespace JS {

constexpr unsigned MaxNumErrorArguments = 10;

enum ErrorType : int16_t {
  JSEXN_ERR = 0,
  JSEXN_INTERNALERR = 1,
  JSEXN_AGGREGATEERR = 2,
  JSEXN_EVALERR = 3,
  JSEXN_RANGEERR = 4,
  JSEXN_REFERENCEERR = 5,
  JSEXN_SUPPRESSEDERR = 6,
  JSEXN_SYNTAXERR = 7,
  JSEXN_TYPEERR = 8,
  JSEXN_URIERR = 9,
  JSEXN_DEBUGGEEWOULDRUN = 10,
  JSEXN_WASMCOMPILEERROR = 11,
  JSEXN_WASMLINKERROR = 12,
  JSEXN_WASMRUNTIMEERROR = 13,
  JSEXN_WASMSUSPENDERROR = 14,
  JSEXN_WARN = 15,
  JSEXN_NOTE = 16,
};

struct ErrorFormatEntry {
  const char* name;
  const char* format;
  uint16_t argumentCount;
  int16_t exceptionType;
};

using ErrorFormatCallback = const ErrorFormatEntry* (*)(void* aUserRef, unsigned aErrorNumber);

struct ErrorNote {
  const char* message = nullptr;
  const char* fileName = nullptr;
  uint32_t sourceId = 0;
  uint32_t lineNumber = 0;
  uint32_t columnNumber = 1;
  uint32_t errorNumber = 0;
  const char* errorMessageName = nullptr;
  bool ownsMessage = false;

  ErrorNote() = default;
  ErrorNote(const ErrorNote&) = delete;
  ErrorNote& operator=(const ErrorNote&) = delete;
  ~ErrorNote() { FreeMessage(); }
  void FreeMessage();
};

// Owned notes; a note made by CopyErrorNote is one block and freed with js_free.
class ErrorNoteList {
 public:
  ErrorNoteList() = default;
  ~ErrorNoteList() { Release(); }
  [[nodiscard]] bool Append(ErrorNote* aNote) { return mNotes.Append(aNote); }
  size_t Length() const { return mNotes.Length(); }
  ErrorNote* operator[](size_t aIndex) const { return mNotes[aIndex]; }
  void Release();

 private:
  js::EngineVector<ErrorNote*, 1> mNotes;
};

struct ErrorReport {
  const char* message = nullptr;
  const char* fileName = nullptr;
  uint32_t sourceId = 0;
  uint32_t lineNumber = 0;
  uint32_t columnNumber = 1;
  uint32_t errorNumber = 0;
  const char* errorMessageName = nullptr;
  bool ownsMessage = false;
  const char16_t* lineBuffer = nullptr;
  size_t lineBufferLength = 0;
  size_t tokenOffset = 0;
  ErrorNoteList* notes = nullptr;
  int16_t exceptionType = JSEXN_ERR;
  bool isMuted = false;
  bool isWarning = false;
  bool ownsLineBuffer = false;

  ErrorReport() = default;
  ErrorReport(const ErrorReport&) = delete;
  ErrorReport& operator=(const ErrorReport&) = delete;
  ~ErrorReport() { Release(); }
  // Frees what the flags say the report owns, and its notes.
  void Release();
  void FreeMessage();
  void FreeLineBuffer();
};

}  // namespace JS

namespace js {

// The engine table's lookup: entries 1 to JSErr_Limit - 1; null for 0 and beyond the table.
const JS::ErrorFormatEntry* GetErrorMessage(void* aUserRef, unsigned aErrorNumber);

namespace detail {
extern const JS::ErrorFormatEntry kEngineMessages[JSErr_Limit];
}

enum class ErrorArgumentsEncoding : uint8_t { TwoByte = 0, Ascii = 1, Latin1 = 2, Utf8 = 3 };

enum class IsWarning : bool { No = false, Yes = true };

// Looks the entry up (the engine's table when aCallback is null), writes exceptionType,
// errorMessageName and message. The arguments come from aMessageArgs (UTF-8) when given, else
// from aArgs in aEncoding. False only on out of memory (nothing is reported here).
[[nodiscard]] bool ExpandErrorMessage(JS::ErrorFormatCallback aCallback, void* aUserRef,
                                      unsigned aErrorNumber, const char** aMessageArgs,
                                      ErrorArgumentsEncoding aEncoding, JS::ErrorReport* aReport,
                                      va_list* aArgs);
[[nodiscard]] bool ExpandErrorNoteMessage(JS::ErrorFormatCallback aCallback, void* aUserRef,
                                          unsigned aErrorNumber, const char** aMessageArgs,
                                          ErrorArgumentsEncoding aEncoding, JS::ErrorNote* aNote,
                                          va_list* aArgs);

bool ReportErrorNumberVA(JSContext* aCx, IsWarning aIsWarning, JS::ErrorFormatCallback aCallback,
                         void* aUserRef, unsigned aErrorNumber, ErrorArgumentsEncoding aEncoding,
                         va_list aArgs);
bool ReportErrorNumberArray(JSContext* aCx, IsWarning aIsWarning,
                            JS::ErrorFormatCallback aCallback, void* aUserRef,
                            unsigned aErrorNumber, const char** aArgs);
// Formats with printf rules; error number JSMSG_USER_DEFINED_ERROR.
bool ReportErrorFormattedVA(JSContext* aCx, IsWarning aIsWarning, const char* aFormat,
                            ErrorArgumentsEncoding aEncoding, va_list aArgs);

// The engine-table conveniences with ASCII or UTF-8 arguments.
bool ReportErrorNumberASCII(JSContext* aCx, unsigned aErrorNumber, ...);
bool ReportErrorNumberUTF8(JSContext* aCx, unsigned aErrorNumber, ...);
bool ReportWarningNumberASCII(JSContext* aCx, unsigned aErrorNumber, ...);

void FillReportLocationFromFrames(JSContext* aCx, JS::ErrorReport* aReport);

// Where reports find the script that is running.
struct ErrorLocationHooks {
  // The file name (or null), line and column of the innermost script frame running on aCx's
  // thread; false when no script runs (the default: without the interpreter none can).
  bool (*innermostScriptLocation)(JSContext* aCx, const char** aFileName, uint32_t* aLine,
                                  uint32_t* aColumn);
};
halvane::Seam<ErrorLocationHooks>& ErrorLocationSeam();
inline const ErrorLocationHooks& GetErrorLocationHooks() { return ErrorLocationSeam().Get(); }
bool ThrowErrorFromReport(JSContext* aCx, JS::ErrorReport* aReport,
                          JS::ErrorFormatCallback aCallback, void* aUserRef);
bool DeliverErrorReport(JSContext* aCx, JS::ErrorReport* aReport);

// One-block copies: the record, then its texts (and the line buffer); free with js_free after
// ~ErrorReport (which frees only what the copy owns: its notes).
JS::ErrorReport* CopyErrorReport(JSContext* aCx, const JS::ErrorReport* aReport);
JS::ErrorNote* CopyErrorNote(const JS::ErrorNote* aNote);
void DestroyErrorReportCopy(JS::ErrorReport* aCopy);

// printf into a new js_malloc'd string; null on out of memory or a bad format.
char* FormatToNewCString(const char* aFormat, ...) __attribute__((format(printf, 1, 2)));
char* FormatToNewCStringVA(const char* aFormat, va_list aArgs);

}  // namespace js

#endif  // JS_SRC_VM_ERRORREPORTING_H_
