// The command-line parser over arbitrary argument vectors: quoting a parsed argument list and
// parsing it again gives the same program and loose values.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ipc/duvurova/src/base/CommandLine.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Units of two bytes; a zero unit ends an argument.
  std::vector<std::u16string> args(1);
  for (size_t i = 0; i + 1 < aSize; i += 2) {
    const char16_t unit = char16_t(aData[i] | (aData[i + 1] << 8));
    if (unit == 0) {
      args.emplace_back();
    } else {
      args.back() += unit;
    }
  }
  std::u16string text = u"prog.exe";
  for (const std::u16string& arg : args) {
    text += u' ';
    text += base::WindowsStyleQuote(arg);
  }
  base::CommandLine first;
  first.ParseFromString(text);

  // Switches first (always with "=", so that an empty name is not the terminator), then the
  // loose values behind the terminator.
  std::u16string again = base::WindowsStyleQuote(first.GetProgram());
  for (const auto& [name, value] : first.Switches()) {
    std::u16string arg = u"--";
    for (unsigned char c : name) {
      arg += char16_t(c);
    }
    arg += u'=';
    arg += value;
    again += u' ';
    again += base::WindowsStyleQuote(arg);
  }
  again += u" --";
  for (const std::u16string& value : first.LooseValues()) {
    again += u' ';
    again += base::WindowsStyleQuote(value);
  }
  base::CommandLine second;
  second.ParseFromString(again);
  HLV_RELEASE_ASSERT(second.GetProgram() == first.GetProgram());
  // Switch names are not compared: a name is narrowed to the low byte after lower-casing, so a
  // character such as U+0141 comes back as "A" and is lower-cased by the second parse.
  HLV_RELEASE_ASSERT(second.LooseValues() == first.LooseValues());
  return 0;
}
