// Windows command-line rules: how a child splits the one command-line string it is given into
// its argument vector, and how an argument vector is joined back into one string.
#ifndef PLATFORM_WIN_POSIX_PROCESSCOMMANDLINE_H_
#define PLATFORM_WIN_POSIX_PROCESSCOMMANDLINE_H_

#include <string>
#include <vector>

namespace winpal::detail {

// Splits as the Windows C runtime does: the program name ends at the first space or tab unless it
// is quoted (no backslash processing); later arguments are separated by spaces or tabs, 2n
// backslashes before a quote give n backslashes and toggle quoting, 2n+1 give n and a literal
// quote, and "" inside a quoted run gives a literal quote.
std::vector<std::u16string> SplitCommandLine(const char16_t* aCommandLine);

// The inverse of SplitCommandLine for arguments after the program name: quotes an argument when it
// is empty or holds a space or control white space, escapes quotes and the backslashes before
// them, and doubles trailing backslashes only when quoted.
std::u16string JoinCommandLine(const std::vector<std::u16string>& aArgs);

}  // namespace winpal::detail

#endif  // PLATFORM_WIN_POSIX_PROCESSCOMMANDLINE_H_
