// How the file service and the path utilities describe a failure to script: a DOM exception
// (its result code, its name and a message), and the texts that name a result code. The script
// side throws or rejects with exactly what these records hold.
#ifndef DOM_SYSTEM_SYSTEMERRORS_H_
#define DOM_SYSTEM_SYSTEMERRORS_H_

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::dom {

class IOUtilsError;

// A DOM exception to throw, or nothing; the binding's error result until the DOM bindings exist.
class DOMErrorResult {
 public:
  bool Failed() const { return BQ_FAILED(mCode); }
  // The DOM exception's result code (BQ_ERROR_DOM_...).
  bqresult Code() const { return mCode; }
  // The exception's name ("OperationError"), null while nothing was thrown.
  const char* Name() const { return mName; }
  const bqCString& Message() const { return mMessage; }

  // Throws the DOM exception of aDOMCode with aMessage.
  void ThrowDOMException(bqresult aDOMCode, const bqACString& aMessage);
  void ThrowDOMException(bqresult aDOMCode, const char* aMessage);
  void Reset();

 private:
  bqresult mCode = BQ_OK;
  const char* mName = nullptr;
  bqCString mMessage;
};

// The name of a DOM exception code ("AbortError"), or "UnknownError" for any other code.
const char* DOMExceptionName(bqresult aDOMCode);
// The DOM exception an IOUtilsError's code becomes.
bqresult DOMExceptionCodeForIOUtilsCode(bqresult aCode);
// aFormat expanded, then " (", the name of aCode and ")".
bqCString FormatFailureText(bqresult aCode, const char* aFormat, ...)
    __attribute__((format(printf, 2, 3)));
// The exception and message a script sees for aError: the code's DOM exception, and the message
// followed by " (", the code's name and ")".
void ThrowIOUtilsError(const IOUtilsError& aError, DOMErrorResult& aOut);

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_SYSTEMERRORS_H_
