// bqCommandLine: one set of browser arguments, from this process's start or forwarded by a second
// instance. Init normalises them ("--x" and "/x" become "-x"; "-x=v", "--x=v" and "/x:v" become
// "-x" and "v"); handlers then query and consume them, and Run hands the object to every validator
// and handler of the categories. A plain reference count: one thread.
//
//   RefPtr<bqCommandLine> cmdLine = new bqCommandLine();
//   bqresult rv = cmdLine->Init(argc, argv, workingDir, bqICommandLine::STATE_INITIAL_LAUNCH);
//   rv = cmdLine->Run();
//
// resolveURI gives an absolute local path its file URL and resolves anything else against the
// working directory's; Internet-shortcut files are not read through until the file protocol
// handler exists.
#ifndef TOOLKIT_VRE_BQCOMMANDLINE_H_
#define TOOLKIT_VRE_BQCOMMANDLINE_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "toolkit/vre/bqICommandLine.h"

class bqCommandLine final : public bqICommandLineRunner {
  BQ_DECL_ISUPPORTS
 public:
  bqCommandLine() = default;

  // The category names of the validators and handlers.
  static constexpr char kValidatorCategory[] = "command-line-validator";
  static constexpr char kHandlerCategory[] = "command-line-handler";

  bqresult GetLength(int32_t* aLength) override;
  bqresult GetArgument(int32_t aIndex, bqAString& aResult) override;
  bqresult FindFlag(const bqAString& aFlag, bool aCaseSensitive, int32_t* aResult) override;
  bqresult RemoveArguments(int32_t aStart, int32_t aEnd) override;
  bqresult HandleFlag(const bqAString& aFlag, bool aCaseSensitive, bool* aResult) override;
  bqresult HandleFlagWithParam(const bqAString& aFlag, bool aCaseSensitive,
                               bqAString& aResult) override;
  bqresult GetState(uint32_t* aState) override;
  bqresult GetPreventDefault(bool* aPreventDefault) override;
  bqresult SetPreventDefault(bool aPreventDefault) override;
  bqresult GetWorkingDirectory(bqIFile** aResult) override;
  bqresult ResolveFile(const bqAString& aArgument, bqIFile** aResult) override;
  bqresult ResolveURI(const bqAString& aArgument, bqIURI** aResult) override;

  bqresult Init(int32_t aArgc, const char* const* aArgv, bqIFile* aWorkingDir,
                uint32_t aState) override;
  bqresult Run() override;
  bqresult GetHelpText(bqACString& aResult) override;

 private:
  ~bqCommandLine() = default;
  void AppendArgument(const char* aText, size_t aLength);

  bqTArray<bqString> mArgs;
  uint32_t mState = STATE_INITIAL_LAUNCH;
  bqCOMPtr<bqIFile> mWorkingDir;
  bool mPreventDefault = false;
};

#endif  // TOOLKIT_VRE_BQCOMMANDLINE_H_
