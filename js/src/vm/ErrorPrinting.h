// Error reports as text on a C stream (location prefix, message, source line and caret), and
// uncaught exceptions turned into such reports.
#ifndef JS_SRC_VM_ERRORPRINTING_H_
#define JS_SRC_VM_ERRORPRINTING_H_

#include <stdio.h>

#include <string>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;
class JSString;

namespace JS {
struct ErrorReport;
}

namespace js {

// One report: every line of the message (aMessage, else the report's) after the location
// prefix, then the source line and the caret line when the report has a source line.
void PrintSingleReport(FILE* aFile, const char* aMessage, const JS::ErrorReport* aReport,
                       bool aIsWarning);
// The report and its notes; a warning only when aPrintWarnings is set.
void PrintErrorReportWithMessage(FILE* aFile, const char* aMessage, const JS::ErrorReport* aReport,
                                 bool aPrintWarnings);
void PrintErrorReport(FILE* aFile, const JS::ErrorReport* aReport, bool aPrintWarnings);

// The report's notes as an array of plain objects with "message", "fileName" (undefined
// without one), "lineNumber" and "columnNumber"; null after reporting.
JSObject* ErrorNotesToArray(JSContext* aCx, const JS::ErrorReport* aReport);

// The constructor name of an error of the given exception type.
const char* ErrorTypeName(int16_t aExceptionType);

// The UTF-8 text of a string.
std::string StringToUtf8(const JSString* aString);

// Takes the pending exception of aCx and prints its report to aFile; false when nothing was
// pending.
bool PrintAndClearPendingException(JSContext* aCx, FILE* aFile);

}  // namespace js

#endif  // JS_SRC_VM_ERRORPRINTING_H_
