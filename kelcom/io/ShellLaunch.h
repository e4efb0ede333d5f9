// Handing files to the desktop shell: the cleanup of a handler's registry command line into the
// program it names, running a file through the desktop shell's automation object, and showing a
// file selected in a folder window. The local file's launch and reveal build on these.
#ifndef KELCOM_IO_SHELLLAUNCH_H_
#define KELCOM_IO_SHELLLAUNCH_H_

#include "kelcom/strings/bqString.h"
#include "platform/win/ole32.h"

namespace halvane {

// "\"C:\\Program Files\\App\\app.exe\" -open \"%1\"" → "C:\\Program Files\\App\\app.exe";
// "rundll32 shell32.dll,Control_RunDLL" → "shell32.dll". Environment references are expanded
// first. False (the string unchanged) when the expansion fails.
bool ReduceHandlerCommandLine(bqAString& aCommandLine);

// Runs aFile through the desktop shell, so that the desktop rather than the engine starts the
// program; 0 on success, else the failing step's HRESULT.
HRESULT RunThroughDesktopShell(BSTR aFile, const VARIANT& aArguments,
                               const VARIANT& aWorkingDirectory, const VARIANT& aVerb,
                               const VARIANT& aShow);

// Opens the folder of aPath with it selected (a directory opens itself).
bqresult ShowInExplorer(const bqString& aPath);

}  // namespace halvane

#endif  // KELCOM_IO_SHELLLAUNCH_H_
