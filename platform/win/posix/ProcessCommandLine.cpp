/*
 * Converts between the single command-line string Windows gives a process and an argument vector.
 * Splitting moves one pointer forward over the text, first across the program name, then once
 * round the outer loop per argument until the terminator. Joining escapes each argument by the
 * rules the splitter uses for later arguments. Neither direction keeps state between calls.
 */
#include "platform/win/posix/ProcessCommandLine.h"

namespace winpal::detail {

namespace {

bool IsBlank(char16_t aChar) { return aChar == u' ' || aChar == u'\t'; }

bool NeedsQuotes(const std::u16string& aArg) {
  if (aArg.empty()) {
    return true;
  }
  for (char16_t c : aArg) {
    if (c == u' ' || c == u'\f' || c == u'\n' || c == u'\r' || c == u'\t' || c == u'\v') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(const char16_t* aCommandLine) {
  std::vector<std::u16string> args;
  if (!aCommandLine) {
    return args;
  }
  const char16_t* p = aCommandLine;

  // The program name: taken literally, quotes only group.
  std::u16string program;
  if (*p == u'"') {
    ++p;
    while (*p && *p != u'"') {
      program.push_back(*p++);
    }
    if (*p == u'"') {
      ++p;
    }
  } else {
    while (*p && !IsBlank(*p)) {
      program.push_back(*p++);
    }
  }
  args.push_back(std::move(program));

  for (;;) {
    while (IsBlank(*p)) {
      ++p;
    }
    if (!*p) {
      break;
    }
    std::u16string arg;
    bool quoted = false;
    for (;;) {
      size_t backslashes = 0;
      while (*p == u'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == u'"') {
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2) {
          arg.push_back(u'"');
          ++p;
          continue;
        }
        // Reading p[1] stays inside the string: *p is a quote, so the terminator is at p[1] at the
        // earliest.
        if (quoted && p[1] == u'"') {
          arg.push_back(u'"');
          p += 2;
          continue;
        }
        quoted = !quoted;
        ++p;
        continue;
      }
      arg.append(backslashes, u'\\');
      // Inside quotes only the terminator ends an argument, so an unclosed quote takes in the rest
      // of the line, blanks included.
      if (!*p || (!quoted && IsBlank(*p))) {
        break;
      }
      arg.push_back(*p++);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& aArgs) {
  std::u16string line;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const std::u16string& arg = aArgs[i];
    if (i) {
      line.push_back(u' ');
    }
    bool quote = NeedsQuotes(arg);
    if (quote) {
      line.push_back(u'"');
    }
    size_t backslashes = 0;
    for (char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') {
        line.append(2 * backslashes + 1, u'\\');
      } else {
        line.append(backslashes, u'\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(quote ? 2 * backslashes : backslashes, u'\\');
    if (quote) {
      line.push_back(u'"');
    }
  }
  return line;
}

}  // namespace winpal::detail
