/*
 * Splits the process's command line into a program name, a map of switches and a list of loose
 * values. ParseFromString trims the text, lets the shell split it and sorts the arguments with
 * IsSwitch; lookups build their key with the same SwitchKey as the parser, so ASCII case does not
 * matter. ForCurrentProcess returns null until Init has run, and a second Init or Terminate
 * deletes the object that earlier callers may still point to. AppendLooseValue extends only the
 * command line string, not the parsed values.
 */
#include "ipc/duvurova/src/base/CommandLine.h"

#include "platform/win/kernel32_process.h"
#include "platform/win/shell32.h"

namespace base {

namespace {

CommandLine* sCurrentProcessCommandLine = nullptr;

// The first match wins, so "--" must precede "-"; otherwise "--type" would give the name "-type".
const char16_t* const kSwitchPrefixes[] = {u"--", u"-", u"/"};
constexpr char16_t kSwitchTerminator[] = u"--";
constexpr char16_t kSwitchValueSeparator = u'=';

bool IsWhitespace(char16_t aChar) {
  return (aChar >= 0x09 && aChar <= 0x0D) || aChar == 0x20 || aChar == 0x85 || aChar == 0xA0 ||
         aChar == 0x1680 || aChar == 0x180E || (aChar >= 0x2000 && aChar <= 0x200A) ||
         aChar == 0x200C || aChar == 0x2028 || aChar == 0x2029 || aChar == 0x202F ||
         aChar == 0x205F || aChar == 0x3000;
}

std::u16string Trimmed(const std::u16string& aText) {
  size_t start = 0;
  size_t end = aText.size();
  while (start < end && IsWhitespace(aText[start])) {
    ++start;
  }
  while (end > start && IsWhitespace(aText[end - 1])) {
    --end;
  }
  return aText.substr(start, end - start);
}

// Lower-cased character by character and narrowed to the low byte.
std::string SwitchKey(const std::u16string& aName) {
  std::string key;
  key.reserve(aName.size());
  for (char16_t c : aName) {
    if (c >= u'A' && c <= u'Z') {
      c = char16_t(c + 32);
    }
    key.push_back(char(c & 0xFF));
  }
  return key;
}

bool IsSwitch(const std::u16string& aArgument, std::string* aName, std::u16string* aValue) {
  for (const char16_t* prefix : kSwitchPrefixes) {
    const std::u16string p(prefix);
    if (aArgument.compare(0, p.size(), p) != 0) {
      continue;
    }
    // Only the first separator after the prefix splits: "--Type=a=b" gives the name "type" and the
    // value "a=b".
    const size_t separator = aArgument.find(kSwitchValueSeparator, p.size());
    if (separator == std::u16string::npos) {
      *aName = SwitchKey(aArgument.substr(p.size()));
      aValue->clear();
    } else {
      *aName = SwitchKey(aArgument.substr(p.size(), separator - p.size()));
      *aValue = aArgument.substr(separator + 1);
    }
    return true;
  }
  return false;
}

using ArgvFunction = LPWSTR* (*)(LPCWSTR, int*);

// The downlevel shell library when it is there, else the shell's own import.
ArgvFunction ResolveCommandLineToArgv() {
  static const ArgvFunction sFunction = [] {
    if (HMODULE module = LoadLibraryW(u"api-ms-win-downlevel-shell32-l1-1-0.dll")) {
      if (auto function = reinterpret_cast<ArgvFunction>(
              reinterpret_cast<void*>(GetProcAddress(module, "CommandLineToArgvW")))) {
        // The module stays loaded, because freeing it would leave the cached pointer dangling.
        return function;
      }
      FreeLibrary(module);
    }
    return &CommandLineToArgvW;
  }();
  return sFunction;
}

}  // namespace

CommandLine::CommandLine(const std::u16string& aProgram) {
  if (!aProgram.empty()) {
    mProgram = aProgram;
    mCommandLineString = u"\"" + aProgram + u"\"";
  }
}

void CommandLine::Init() {
  delete sCurrentProcessCommandLine;
  sCurrentProcessCommandLine = new CommandLine();
  const WCHAR* text = GetCommandLineW();
  sCurrentProcessCommandLine->ParseFromString(text ? std::u16string(text) : std::u16string());
}

void CommandLine::Terminate() {
  delete sCurrentProcessCommandLine;
  sCurrentProcessCommandLine = nullptr;
}

CommandLine* CommandLine::ForCurrentProcess() { return sCurrentProcessCommandLine; }

void CommandLine::ParseFromString(const std::u16string& aCommandLine) {
  mCommandLineString = Trimmed(aCommandLine);
  // CommandLineToArgvW answers an empty string with the path of the running executable, which must
  // not end up in mProgram.
  if (mCommandLineString.empty()) {
    return;
  }
  int count = 0;
  LPWSTR* args = ResolveCommandLineToArgv()(mCommandLineString.c_str(), &count);
  if (!args) {
    return;
  }
  bool parseSwitches = true;
  for (int i = 0; i < count; ++i) {
    const std::u16string arg = Trimmed(args[i]);
    if (i == 0) {
      mProgram = arg;
      continue;
    }
    if (!parseSwitches) {
      mLooseValues.push_back(arg);
      continue;
    }
    // Only the first "--" is consumed. Everything after it is a loose value, even if it starts
    // with a dash.
    if (arg == kSwitchTerminator) {
      parseSwitches = false;
      continue;
    }
    std::string name;
    std::u16string value;
    if (IsSwitch(arg, &name, &value)) {
      // A repeated switch keeps its last value.
      mSwitches[name] = value;
    } else {
      mLooseValues.push_back(arg);
    }
  }
  // The pointers and their strings share one allocation, so a single call frees them.
  LocalFree(args);
}

bool CommandLine::HasSwitch(const std::u16string& aName) const {
  return mSwitches.count(SwitchKey(aName)) != 0;
}

std::u16string CommandLine::GetSwitchValue(const std::u16string& aName) const {
  auto it = mSwitches.find(SwitchKey(aName));
  // A switch given without a value also yields an empty string; HasSwitch tells the two cases
  // apart.
  return it == mSwitches.end() ? std::u16string() : it->second;
}

void CommandLine::AppendLooseValue(const std::u16string& aValue) {
  mCommandLineString += u' ';
  mCommandLineString += WindowsStyleQuote(aValue);
}

std::u16string WindowsStyleQuote(const std::u16string& aArgument) {
  if (aArgument.find_first_of(u" \\\"\t") == std::u16string::npos) {
    return aArgument;
  }
  std::u16string out(1, u'"');
  for (size_t i = 0; i < aArgument.size(); ++i) {
    if (aArgument[i] == u'\\') {
      size_t end = i;
      while (end < aArgument.size() && aArgument[end] == u'\\') {
        ++end;
      }
      const size_t run = end - i;
      const bool doubled = end == aArgument.size() || aArgument[end] == u'"';
      out.append(doubled ? 2 * run : run, u'\\');
      // The loop's increment then lands on end, the first character after the run.
      i = end - 1;
    } else if (aArgument[i] == u'"') {
      out += u"\\\"";
    } else {
      out += aArgument[i];
    }
  }
  out += u'"';
  return out;
}

}  // namespace base
