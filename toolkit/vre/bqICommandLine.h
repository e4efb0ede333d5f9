// The command-line interfaces: bqICommandLine, one set of browser arguments that handlers query
// and consume; bqICommandLineRunner, the side that fills and runs it; and the validators and
// handlers registered in the "command-line-validator" and "command-line-handler" categories.
// One thread (the main thread in practice).
#ifndef TOOLKIT_VRE_BQICOMMANDLINE_H_
#define TOOLKIT_VRE_BQICOMMANDLINE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

class bqICommandLine : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xbc3173bd, 0xaa46, 0x46a0, {0x96, 0x85, 0x3b, 0x2c, 0x63, 0x7e, 0x51, 0x49}})
  static constexpr uint32_t STATE_INITIAL_LAUNCH = 0;
  static constexpr uint32_t STATE_REMOTE_AUTO = 1;
  static constexpr uint32_t STATE_REMOTE_EXPLICIT = 2;

  virtual bqresult GetLength(int32_t* aLength) = 0;
  // BQ_ERROR_INVALID_ARG for an index out of range.
  virtual bqresult GetArgument(int32_t aIndex, bqAString& aResult) = 0;
  // The index of the first "-flag" argument, or -1; BQ_ERROR_INVALID_ARG for an empty flag.
  virtual bqresult FindFlag(const bqAString& aFlag, bool aCaseSensitive, int32_t* aResult) = 0;
  // Removes aStart to aEnd inclusive; BQ_ERROR_INVALID_ARG for a range outside the arguments.
  virtual bqresult RemoveArguments(int32_t aStart, int32_t aEnd) = 0;
  // Whether the flag was there; it is removed.
  virtual bqresult HandleFlag(const bqAString& aFlag, bool aCaseSensitive, bool* aResult) = 0;
  // The value after the flag (both removed), void when the flag is absent;
  // BQ_ERROR_INVALID_ARG, removing nothing, when no value follows it.
  virtual bqresult HandleFlagWithParam(const bqAString& aFlag, bool aCaseSensitive,
                                       bqAString& aResult) = 0;
  virtual bqresult GetState(uint32_t* aState) = 0;
  virtual bqresult GetPreventDefault(bool* aPreventDefault) = 0;
  virtual bqresult SetPreventDefault(bool aPreventDefault) = 0;
  // BQ_ERROR_NOT_INITIALIZED without one.
  virtual bqresult GetWorkingDirectory(bqIFile** aResult) = 0;
  // An absolute path as it is, a relative one against the working directory (null without one).
  virtual bqresult ResolveFile(const bqAString& aArgument, bqIFile** aResult) = 0;
  virtual bqresult ResolveURI(const bqAString& aArgument, bqIURI** aResult) = 0;

 protected:
  ~bqICommandLine() = default;
};

class bqICommandLineRunner : public bqICommandLine {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc1d7a3e2, 0x6f24, 0x4b8e, {0x9a, 0x51, 0x0d, 0x6e, 0x4c, 0x27, 0xb3, 0x18}})
  // aArgv[0], the program, is skipped; the arguments are UTF-8. BQ_ERROR_INVALID_ARG for a state
  // above STATE_REMOTE_EXPLICIT.
  virtual bqresult Init(int32_t aArgc, const char* const* aArgv, bqIFile* aWorkingDir,
                        uint32_t aState) = 0;
  // Every validator, then every handler; BQ_ERROR_ABORT when one of them aborted.
  virtual bqresult Run() = 0;
  // The handlers' help texts, one after the other.
  virtual bqresult GetHelpText(bqACString& aResult) = 0;

 protected:
  ~bqICommandLineRunner() = default;
};

class bqICommandLineValidator : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5ecfd8a3, 0x1b7c, 0x4d62, {0x8e, 0x0f, 0x27, 0xa9, 0x4b, 0x31, 0xc6, 0x7d}})
  // BQ_ERROR_ABORT keeps every handler from running.
  virtual bqresult Validate(bqICommandLine* aCommandLine) = 0;

 protected:
  ~bqICommandLineValidator() = default;
};

class bqICommandLineHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd4f1b0c9, 0x3e5a, 0x47f2, {0xb6, 0x2c, 0x91, 0x0e, 0x7a, 0x58, 0x4d, 0x13}})
  // BQ_ERROR_ABORT stops the handlers after this one.
  virtual bqresult Handle(bqICommandLine* aCommandLine) = 0;
  virtual bqresult GetHelpInfo(bqACString& aHelp) = 0;

 protected:
  ~bqICommandLineHandler() = default;
};

#endif  // TOOLKIT_VRE_BQICOMMANDLINE_H_
