// The embedding's error reporting: errors by message number from a format callback (the
// engine's own table through js::GetErrorMessage, or the embedder's), printf-style errors, and
// the results of property operations that become TypeErrors where the caller decides.
//
// Every reporting function leaves its error pending on the context; those that return a value
// return false.
#ifndef JS_SRC_PUBLIC_ERRORAPI_H_
#define JS_SRC_PUBLIC_ERRORAPI_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"

struct JSContext;
class JSObject;

namespace JS {

void ReportErrorByNumber(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                         unsigned aErrorNumber, ...);
void ReportErrorByNumberLatin1(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                               unsigned aErrorNumber, ...);
void ReportErrorByNumberUTF8(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                             unsigned aErrorNumber, ...);
void ReportErrorByNumberUTF8VA(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                               unsigned aErrorNumber, va_list aArgs);
void ReportErrorByNumberTwoByte(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                                unsigned aErrorNumber, ...);
// aArgs holds as many UTF-16 strings as the entry's argument count.
void ReportErrorByNumberTwoByteArray(JSContext* aCx, ErrorFormatCallback aCallback,
                                     void* aUserRef, unsigned aErrorNumber,
                                     const char16_t** aArgs);

bool ReportErrorFormatted(JSContext* aCx, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
void ReportErrorFormattedLatin1(JSContext* aCx, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
bool ReportErrorFormattedUTF8(JSContext* aCx, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));

// The result of a property operation that may refuse: success, or the number of the message
// that a strict caller reports.
class ObjectOperationResult : public js::ObjectOpResult {
 public:
  bool FailWithReadOnly() { return fail(9); }
  bool FailWithCantDelete() { return fail(10); }
  bool FailWithCantDefineWindowElement() { return fail(643); }
  bool FailWithCantDeleteWindowElement() { return fail(644); }
  bool FailWithCantPreventExtensions() { return fail(647); }
  bool FailWithCantSetPrototype() { return fail(75); }
  bool FailWithNoNamedSetter() { return fail(649); }
  bool FailWithNoIndexedSetter() { return fail(650); }
  bool FailWithNotDataDescriptor() { return fail(651); }
  bool FailWithInvalidDescriptor() { return fail(62); }
  bool FailWithBadArrayLength() { return fail(34); }
  bool FailWithBadIndex() { return fail(599); }
  // Reports the stored number with no arguments; false.
  bool ReportWithoutKey(JSContext* aCx) const;
};

// Wraps the error object of a report and the report itself for the embedder.
class ErrorReportHolder {
 public:
  JSObject* error() const { return mError; }
  const ErrorReport* report() const { return mReport; }

 private:
  friend bool ErrorReportFromErrorObject(JSContext*, JSObject*, ErrorReportHolder*);
  JSObject* mError = nullptr;
  const ErrorReport* mReport = nullptr;
};
// True with aHolder filled when aObject (after unwrapping) is an Error object.
bool ErrorReportFromErrorObject(JSContext* aCx, JSObject* aObject, ErrorReportHolder* aHolder);

}  // namespace JS

namespace JS {

// "{0} is not a function" with {0} the source text of the expression that produced aValue when
// the stack shows one; false.
bool ReportValueIsNotFunction(JSContext* aCx, const Value& aValue);
// The value when it is a function object; otherwise reports as ReportValueIsNotFunction and
// answers null.
JSObject* ValueToFunctionObject(JSContext* aCx, const Value& aValue);

}  // namespace JS

namespace js {

// "f: At least 2 arguments required, but only 1 passed".
void ReportMissingArguments(JSContext* aCx, const char* aFunctionName, unsigned aRequired,
                            unsigned aGiven);
// Turns a refused operation into its pending TypeError; false.
bool ReportObjectOpFailure(const ObjectOpResult& aResult, JSContext* aCx, JSObject* aObject,
                           PropertyKey aKey);

}  // namespace js

#endif  // JS_SRC_PUBLIC_ERRORAPI_H_
