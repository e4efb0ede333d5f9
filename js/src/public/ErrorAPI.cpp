/*
 * Turns an error number or a printf-style format, with its arguments, into an exception pending on
 * the context. The numbered variadic entries differ only in the argument encoding they name and
 * meet in one helper, while the UTF-16 array entry first converts its texts to UTF-8. Going the
 * other way, an Error object yields its report, and an exception raised by failing to build one is
 * cleared.
 */
#include "js/src/public/ErrorAPI.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ValueDecompile.h"
#include "kelcom/strings/bqEncoding.h"

namespace JS {

namespace {

using js::ErrorArgumentsEncoding;
using js::IsWarning;

void ReportByNumberVA(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                      unsigned aErrorNumber, ErrorArgumentsEncoding aEncoding, va_list aArgs) {
  (void)js::ReportErrorNumberVA(aCx, IsWarning::No, aCallback, aUserRef, aErrorNumber, aEncoding,
                                aArgs);  // false: the error is pending
}

// aChars must end in a zero unit, which isn't converted. A UTF-16 unit takes at most three UTF-8
// bytes, and a surrogate pair four for its two units, so n * 3 is enough; the string is then cut
// to the bytes written. U+00E9 alone gives n = 1 and keeps 2 of 3 bytes.
std::string TwoByteToUTF8(const char16_t* aChars) {
  size_t n = 0;
  while (aChars[n]) ++n;
  std::string out(n * 3, '\0');
  size_t read = 0;
  out.resize(halvane::detail::ConvertUtf16ToUtf8Partial(aChars, n, out.data(), out.size(), &read));
  return out;
}

}  // namespace

void ReportErrorByNumber(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                         unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  ReportByNumberVA(aCx, aCallback, aUserRef, aErrorNumber, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
}

void ReportErrorByNumberLatin1(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                               unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  ReportByNumberVA(aCx, aCallback, aUserRef, aErrorNumber, ErrorArgumentsEncoding::Latin1, args);
  va_end(args);
}

void ReportErrorByNumberUTF8(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                             unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  ReportByNumberVA(aCx, aCallback, aUserRef, aErrorNumber, ErrorArgumentsEncoding::Utf8, args);
  va_end(args);
}

// The caller starts and ends aArgs, and must not read further arguments from it after this call.
void ReportErrorByNumberUTF8VA(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                               unsigned aErrorNumber, va_list aArgs) {
  ReportByNumberVA(aCx, aCallback, aUserRef, aErrorNumber, ErrorArgumentsEncoding::Utf8, aArgs);
}

void ReportErrorByNumberTwoByte(JSContext* aCx, ErrorFormatCallback aCallback, void* aUserRef,
                                unsigned aErrorNumber, ...) {
  va_list args;
  va_start(args, aErrorNumber);
  ReportByNumberVA(aCx, aCallback, aUserRef, aErrorNumber, ErrorArgumentsEncoding::TwoByte, args);
  va_end(args);
}

void ReportErrorByNumberTwoByteArray(JSContext* aCx, ErrorFormatCallback aCallback,
                                     void* aUserRef, unsigned aErrorNumber,
                                     const char16_t** aArgs) {
  const ErrorFormatEntry* entry =
      aCallback ? aCallback(aUserRef, aErrorNumber) : js::GetErrorMessage(nullptr, aErrorNumber);
  // An unknown number gives a count of 0, so aArgs is not read. Otherwise a null element ends the
  // list before the count is reached.
  unsigned count = entry ? entry->argumentCount : 0;
  std::vector<std::string> texts;
  std::vector<const char*> args;
  for (unsigned i = 0; i < count && aArgs[i]; ++i) texts.push_back(TwoByteToUTF8(aArgs[i]));
  // Pointers are taken only once texts is complete: a push_back that reallocates moves the
  // strings, and a short string can keep its characters inside the object itself.
  for (const std::string& text : texts) args.push_back(text.c_str());
  args.push_back(nullptr);
  (void)js::ReportErrorNumberArray(aCx, IsWarning::No, aCallback, aUserRef, aErrorNumber,
                                   args.data());  // false: the error is pending
}

bool ReportErrorFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)js::ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii,
                                   args);  // false: the error is pending
  va_end(args);
  return false;
}

void ReportErrorFormattedLatin1(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)js::ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Latin1,
                                   args);  // false: the error is pending
  va_end(args);
}

bool ReportErrorFormattedUTF8(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  (void)js::ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Utf8,
                                   args);  // false: the error is pending
  va_end(args);
  return false;
}

namespace {
// The engine's entry with its placeholders left as they are: no arguments are expanded.
const ErrorFormatEntry* EntryWithoutArguments(void* aEntry, unsigned) {
  return static_cast<const ErrorFormatEntry*>(aEntry);
}
}  // namespace

bool ObjectOperationResult::ReportWithoutKey(JSContext* aCx) const {
  const ErrorFormatEntry* entry = js::GetErrorMessage(nullptr, failureCode());
  if (!entry) return js::ReportErrorNumberASCII(aCx, failureCode());
  // A copy is changed so that the engine's own entry keeps its argument count. The count must be 0
  // because the call below passes no variadic arguments. EntryWithoutArguments gets the copy back
  // through its user pointer.
  ErrorFormatEntry bare = *entry;
  bare.argumentCount = 0;
  ReportErrorByNumber(aCx, EntryWithoutArguments, &bare, failureCode());
  return false;
}

// False covers a null object, one that can't be unwrapped or isn't an Error, and a report that
// could not be built; aHolder is then left untouched. On success it receives the unwrapped object,
// even when aObject is a wrapper.
bool ErrorReportFromErrorObject(JSContext* aCx, JSObject* aObject, ErrorReportHolder* aHolder) {
  JSObject* unwrapped = aObject ? js::CheckedUnwrapStatic(aObject) : nullptr;
  if (!unwrapped || !js::IsErrorObject(unwrapped)) return false;
  const ErrorReport* report = js::EnsureErrorReport(aCx, unwrapped->asNative());
  if (!report) {
    // False only says that there is no report, so the failed attempt must not leave its exception
    // pending.
    aCx->ClearExceptionIfThrowing();
    return false;
  }
  aHolder->mError = unwrapped;
  aHolder->mReport = report;
  return true;
}

}  // namespace JS

namespace JS {

bool ReportValueIsNotFunction(JSContext* aCx, const Value& aValue) {
  return js::ReportErrorWithDecompiledValue(aCx, JSMSG_NOT_FUNCTION, js::kDecompileSearchStack,
                                            aValue, nullptr);
}

JSObject* ValueToFunctionObject(JSContext* aCx, const Value& aValue) {
  if (js::IsFunctionObject(aValue)) return aValue.ToObjectOrNull();
  (void)ReportValueIsNotFunction(aCx, aValue);
  return nullptr;
}

}  // namespace JS

namespace js {

void ReportMissingArguments(JSContext* aCx, const char* aFunctionName, unsigned aRequired,
                            unsigned aGiven) {
  // An unsigned of 32 bits has at most 10 digits, so 16 bytes hold it with its terminator. With 2
  // required and 1 given, the message arguments are the name, "2", "s" and "1"; with 1 required
  // the plural ending is empty.
  char required[16];
  char given[16];
  snprintf(required, sizeof required, "%u", aRequired);
  snprintf(given, sizeof given, "%u", aGiven);
  (void)ReportErrorNumberASCII(aCx, JSMSG_MORE_ARGS_NEEDED, aFunctionName, required,
                               aRequired == 1 ? "" : "s", given);  // false: pending
}

// aResult must hold a refusal, since its failure code is used as the message number without a
// check.
bool ReportObjectOpFailure(const ObjectOpResult& aResult, JSContext* aCx, JSObject* aObject,
                           PropertyKey aKey) {
  return ReportPropertyOpFailure(aCx, aObject, aKey, aResult.failureCode());
}

}  // namespace js
