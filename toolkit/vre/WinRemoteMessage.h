// The channel through which a second instance hands its command line to the running one: the
// class name of the running instance's hidden window, and the two payload types of its
// WM_COPYDATA message. Type 3 (sent): the marker, a zero byte, the working directory in UTF-8, a
// zero byte, then every argument (the program first) followed by a zero byte. Type 2 (accepted):
// a UTF-16 Windows command line, optionally followed by a zero character and the working
// directory. Payloads come from another process and are checked before anything is made of them.
#ifndef TOOLKIT_VRE_WINREMOTEMESSAGE_H_
#define TOOLKIT_VRE_WINREMOTEMESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqICommandLineRunner;

namespace halvane::remote {

constexpr uintptr_t kUtf16CommandLine = 2;
constexpr uintptr_t kUtf8CommandLine = 3;
// The type-3 marker: U+1FAB6 U+1F41F in UTF-8.
constexpr char kMarker[] = "\xF0\x9F\xAA\xB6\xF0\x9F\x90\x9F";
constexpr size_t kMarkerLength = 8;

// "Halvane_<program>[_<package family>]_<profile>_RemoteWindow", or for names of 257 characters
// and more "Halvane_<hash>_RemoteWindow".
std::u16string RemoteWindowClassName(const bqACString& aProgram, const bqACString& aProfile);
// The hash that stands for a long class name.
uint32_t ClassNameHash(std::u16string_view aName);

// The type-3 payload of a working directory (UTF-8, may be empty) and arguments.
std::string BuildUtf8Payload(std::string_view aWorkingDir, int aArgc, const char* const* aArgv);

// Splits a Windows command line up to its first zero character (or its end); *aStop is where it
// stopped.
std::vector<std::u16string> TokenizeCommandLine(std::u16string_view aText, size_t* aStop);

// A command line in state STATE_REMOTE_AUTO from a payload of type aKind; BQ_ERROR_FAILURE for
// another type or a payload that does not parse, or the working directory's error.
bqresult ParseCommandLinePayload(uintptr_t aKind, const void* aData, size_t aSize,
                                 bqICommandLineRunner** aResult);
bqresult ParseUtf8Payload(std::string_view aData, bqICommandLineRunner** aResult);
bqresult ParseUtf16Payload(std::u16string_view aData, bqICommandLineRunner** aResult);

}  // namespace halvane::remote

#endif  // TOOLKIT_VRE_WINREMOTEMESSAGE_H_
