// The plain script error ("@halvane/scripterror;1") and its notes: a console message with a
// source location, made and initialised once, then handed to the console service and read from
// any thread. Errors that keep the exception value and saved stack are a subclass of their own.
//
//   bqCOMPtr<bqIScriptError> error;
//   CallCreateInstance(BQ_SCRIPTERROR_CONTRACTID, getter_AddRefs(error));
//   error->Init(message, sourceName, line, column, bqIScriptError::warningFlag, "l10n"_ns,
//               false, true);
//   console->LogMessage(error);
#ifndef JS_KELBRIDGE_BQSCRIPTERROR_H_
#define JS_KELBRIDGE_BQSCRIPTERROR_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/strings/bqString.h"

class bqScriptErrorNote final : public bqIScriptErrorNote {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqScriptErrorNote() = default;

  void Init(const bqAString& aMessage, const bqACString& aSourceName, uint32_t aSourceId,
            uint32_t aLine, uint32_t aColumn);

  bqresult GetErrorMessage(bqAString& aMessage) override;
  bqresult GetSourceName(bqAString& aSourceName) override;
  bqresult GetSourceId(uint32_t* aSourceId) override;
  bqresult GetLineNumber(uint32_t* aLine) override;
  bqresult GetColumnNumber(uint32_t* aColumn) override;
  // "[JavaScript Note: "message" {file: "source" line: n}]".
  bqresult ToString(bqACString& aText) override;

 private:
  ~bqScriptErrorNote() = default;

  bqString mMessage;
  bqCString mSourceName;
  uint32_t mSourceId = 0;
  uint32_t mLineNumber = 0;
  uint32_t mColumnNumber = 0;
};

class bqScriptError : public bqIScriptError {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqScriptError() = default;

  // The registry's constructor of "@halvane/scripterror;1".
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  // Producers of errors attach further locations before logging the error.
  void AddNote(bqIScriptErrorNote* aNote);

  // The text form in UTF-8: "[JavaScript Error: "message" {file: "source" line: n}]", or
  // "[JavaScript Warning: "message"]" without a source name.
  virtual bqresult ToUTF8Text(bqACString& aText);

  // bqIConsoleMessage
  bqresult GetLogLevel(uint32_t* aLevel) override;
  bqresult GetTimeStamp(int64_t* aTimeStamp) override;
  bqresult GetMicroSecondTimeStamp(int64_t* aTimeStamp) override;
  bqresult GetMessage(bqAString& aMessage) override;
  bqresult GetIsForwardedFromContentProcess(bool* aForwarded) override;
  bqresult SetIsForwardedFromContentProcess(bool aForwarded) override;
  bqresult ToString(bqAString& aText) override;

  // bqIScriptError
  bqresult GetErrorMessage(bqAString& aMessage) override;
  bqresult GetSourceName(bqAString& aSourceName) override;
  bqresult GetSourceId(uint32_t* aSourceId) override;
  bqresult GetLineNumber(uint32_t* aLine) override;
  bqresult GetColumnNumber(uint32_t* aColumn) override;
  bqresult GetFlags(uint32_t* aFlags) override;
  bqresult GetCategory(bqACString& aCategory) override;
  bqresult GetOuterWindowID(uint64_t* aID) override;
  bqresult GetInnerWindowID(uint64_t* aID) override;
  bqresult GetIsFromPrivateWindow(bool* aPrivate) override;
  bqresult GetIsFromChromeContext(bool* aChrome) override;
  bqresult GetIsPromiseRejection(bool* aRejection) override;
  bqresult InitIsPromiseRejection(bool aRejection) override;
  bqresult GetHasException(bool* aHasException) override;
  bqresult GetErrorMessageName(bqAString& aName) override;
  bqresult SetErrorMessageName(const bqAString& aName) override;
  bqresult GetNotes(bqIArray** aNotes) override;
  bqresult GetCssSelectors(bqAString& aSelectors) override;
  bqresult SetCssSelectors(const bqAString& aSelectors) override;
  bqresult Init(const bqAString& aMessage, const bqAString& aSourceName, uint32_t aLine,
                uint32_t aColumn, uint32_t aFlags, const bqACString& aCategory,
                bool aFromPrivateWindow, bool aFromChromeContext) override;
  bqresult InitWithWindowID(const bqAString& aMessage, const bqAString& aSourceName, uint32_t aLine,
                            uint32_t aColumn, uint32_t aFlags, const bqACString& aCategory,
                            uint64_t aInnerWindowID, bool aFromChromeContext) override;
  bqresult InitWithSanitizedSource(const bqAString& aMessage, const bqAString& aSourceName,
                                   uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                                   const bqACString& aCategory, uint64_t aInnerWindowID,
                                   bool aFromChromeContext) override;
  bqresult InitWithSourceURI(const bqAString& aMessage, bqIURI* aSourceURI, uint32_t aLine,
                             uint32_t aColumn, uint32_t aFlags, const bqACString& aCategory,
                             uint64_t aInnerWindowID, bool aFromChromeContext) override;
  bqresult InitSourceId(uint32_t aSourceId) override;

 protected:
  virtual ~bqScriptError() = default;

 private:
  enum class SourceNameForm { Sanitize, AsGiven };

  void InitCommon(const bqAString& aMessage, uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                  const bqACString& aCategory);
  void InitWithWindowIDCommon(const bqAString& aMessage, const bqAString& aSourceName,
                              SourceNameForm aForm, uint32_t aLine, uint32_t aColumn,
                              uint32_t aFlags, const bqACString& aCategory, uint64_t aInnerWindowID,
                              bool aFromChromeContext);
  // The window-derived fields, computed once on the main thread.
  void FillWindowFieldsOnMainThread();
  void EnsureWindowFields();

  bqTArray<bqCOMPtr<bqIScriptErrorNote>> mNotes;
  bqString mMessage;
  bqString mMessageName;
  bqCString mSourceName;
  bqString mCssSelectors;
  uint32_t mSourceId = 0;
  uint32_t mLineNumber = 0;
  uint32_t mColumnNumber = 0;
  uint32_t mFlags = 0;
  bqCString mCategory;
  uint64_t mOuterWindowID = 0;
  uint64_t mInnerWindowID = 0;
  int64_t mMicroSecondTimeStamp = 0;
  std::atomic<uint32_t> mInitializedOnMainThread{0};
  bool mIsFromPrivateWindow = false;
  bool mIsFromChromeContext = false;
  bool mIsPromiseRejection = false;
  std::atomic<bool> mIsForwardedFromContentProcess{false};
};

namespace kbr {

// aSource as the source name of a console message: a URL with a password is replaced by its
// spec with the password hidden, so that credentials never reach the console. An empty aSource
// leaves aDest as it is.
void AssignSourceName(bqACString& aDest, const bqACString& aSource);

}  // namespace kbr

#endif  // JS_KELBRIDGE_BQSCRIPTERROR_H_
