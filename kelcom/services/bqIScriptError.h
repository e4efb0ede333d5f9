// Script errors: the console messages that describe a script exception, warning or note, with
// their source location, category and window. The console service reads them; the script bridge
// makes them ("@halvane/scripterror;1"), and any code may make one to report a located problem.
//
// The script-value attributes (the exception, the saved stack and its global) belong to the
// errors that keep script objects; they join this interface with script-value support in the
// component interfaces.
#ifndef KELCOM_SERVICES_BQISCRIPTERROR_H_
#define KELCOM_SERVICES_BQISCRIPTERROR_H_

#include <stdint.h>

#include "kelcom/services/bqIConsoleService.h"

class bqIArray;
class bqIURI;

// An additional location attached to a script error.
class bqIScriptErrorNote : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xe8933fc9, 0xc302, 0x4e12, {0xa5, 0x5b, 0x4f, 0x88, 0x61, 0x1d, 0x9c, 0x6c}})

  virtual bqresult GetErrorMessage(bqAString& aMessage) = 0;
  virtual bqresult GetSourceName(bqAString& aSourceName) = 0;
  virtual bqresult GetSourceId(uint32_t* aSourceId) = 0;
  virtual bqresult GetLineNumber(uint32_t* aLine) = 0;
  virtual bqresult GetColumnNumber(uint32_t* aColumn) = 0;
  virtual bqresult ToString(bqACString& aText) = 0;
};

class bqIScriptError : public bqIConsoleMessage {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3aba9617, 0x10e2, 0x4839, {0x83, 0xae, 0x2e, 0x6f, 0xc4, 0xdf, 0x42, 0x8b}})

  // Flag bits; an error has neither.
  static constexpr uint32_t errorFlag = 0x0;
  static constexpr uint32_t warningFlag = 0x1;
  static constexpr uint32_t infoFlag = 0x8;

  virtual bqresult GetErrorMessage(bqAString& aMessage) = 0;
  virtual bqresult GetSourceName(bqAString& aSourceName) = 0;
  virtual bqresult GetSourceId(uint32_t* aSourceId) = 0;
  virtual bqresult GetLineNumber(uint32_t* aLine) = 0;
  virtual bqresult GetColumnNumber(uint32_t* aColumn) = 0;
  virtual bqresult GetFlags(uint32_t* aFlags) = 0;
  virtual bqresult GetCategory(bqACString& aCategory) = 0;
  virtual bqresult GetOuterWindowID(uint64_t* aID) = 0;
  virtual bqresult GetInnerWindowID(uint64_t* aID) = 0;
  virtual bqresult GetIsFromPrivateWindow(bool* aPrivate) = 0;
  virtual bqresult GetIsFromChromeContext(bool* aChrome) = 0;
  virtual bqresult GetIsPromiseRejection(bool* aRejection) = 0;
  virtual bqresult InitIsPromiseRejection(bool aRejection) = 0;
  virtual bqresult GetHasException(bool* aHasException) = 0;
  virtual bqresult GetErrorMessageName(bqAString& aName) = 0;
  virtual bqresult SetErrorMessageName(const bqAString& aName) = 0;
  // A new array ("@halvane/array;1") of the notes in order.
  virtual bqresult GetNotes(bqIArray** aNotes) = 0;
  virtual bqresult GetCssSelectors(bqAString& aSelectors) = 0;
  virtual bqresult SetCssSelectors(const bqAString& aSelectors) = 0;

  // The initialisers set the message, location, flags, category and the time stamp (now); none
  // touches the source ID. A source name that is a URL with a password is kept without it.
  virtual bqresult Init(const bqAString& aMessage, const bqAString& aSourceName, uint32_t aLine,
                        uint32_t aColumn, uint32_t aFlags, const bqACString& aCategory,
                        bool aFromPrivateWindow, bool aFromChromeContext) = 0;
  virtual bqresult InitWithWindowID(const bqAString& aMessage, const bqAString& aSourceName,
                                    uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                                    const bqACString& aCategory, uint64_t aInnerWindowID,
                                    bool aFromChromeContext) = 0;
  // As InitWithWindowID, the source name stored as given.
  virtual bqresult InitWithSanitizedSource(const bqAString& aMessage, const bqAString& aSourceName,
                                           uint32_t aLine, uint32_t aColumn, uint32_t aFlags,
                                           const bqACString& aCategory, uint64_t aInnerWindowID,
                                           bool aFromChromeContext) = 0;
  // As InitWithWindowID, the source name the URI's spec without credentials (a null URI leaves
  // the source name as it was).
  virtual bqresult InitWithSourceURI(const bqAString& aMessage, bqIURI* aSourceURI, uint32_t aLine,
                                     uint32_t aColumn, uint32_t aFlags, const bqACString& aCategory,
                                     uint64_t aInnerWindowID, bool aFromChromeContext) = 0;
  virtual bqresult InitSourceId(uint32_t aSourceId) = 0;
};

#define BQ_SCRIPTERROR_CONTRACTID "@halvane/scripterror;1"

#endif  // KELCOM_SERVICES_BQISCRIPTERROR_H_
