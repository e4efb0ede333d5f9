// The fields of a script error that the console service reads. Script errors are made by the
// script bridge, which implements this interface; the console only needs to recognise them.
#ifndef KELCOM_SERVICES_BQISCRIPTERROR_H_
#define KELCOM_SERVICES_BQISCRIPTERROR_H_

#include <stdint.h>

#include "kelcom/services/bqIConsoleService.h"

class bqIScriptError : public bqIConsoleMessage {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3aba9617, 0x10e2, 0x4839, {0x83, 0xae, 0x2e, 0x6f, 0xc4, 0xdf, 0x42, 0x8b}})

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
};

#endif  // KELCOM_SERVICES_BQISCRIPTERROR_H_
