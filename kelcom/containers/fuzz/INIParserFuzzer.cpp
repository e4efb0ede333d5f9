// Feeds arbitrary bytes to the INI parser, then walks, edits and writes back what it kept, and
// parses the written text again: it must read back to the same sections and keys.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/containers/bqINIParser.h"

namespace {

struct Entry {
  std::string mSection;
  std::string mKey;
  std::string mValue;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Dump(bqINIParser_internal& aParser) {
  std::vector<Entry> out;
  std::vector<std::string> sections;
  // Walking what the parser holds cannot fail; a failure is a finding.
  if (BQ_FAILED(aParser.ForEachSection([&](const char* aSection) {
        sections.emplace_back(aSection);
        return true;
      }))) {
    abort();
  }
  for (const std::string& section : sections) {
    const bqresult rv =
        aParser.ForEachKey(section.c_str(), [&](const char* aKey, const char* aValue) {
          // A key that starts with a comment marker (read after leading blanks) is written at
          // the start of its line and so reads back as a comment: the format loses it.
          if (aKey[0] == ';' || aKey[0] == '#') {
            return true;
          }
          out.push_back({section, aKey, aValue});
          return true;
        });
    if (BQ_FAILED(rv)) {
      abort();  // a section the parser listed has keys it cannot walk
    }
  }
  // Sections come in table order, which depends on the order they were added; keys keep theirs.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.mSection < b.mSection; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > (1u << 20)) {
    return 0;
  }
  bqCString text;
  text.AssignChars(reinterpret_cast<const char*>(aData), aSize);

  bqINIParser_internal parser;
  bool hadErrors = false;
  if (BQ_FAILED(parser.ParseText(text, &hadErrors))) {
    return 0;
  }
  std::vector<Entry> first = Dump(parser);

  bqAutoCString value;
  char small[8];
  for (const Entry& entry : first) {
    if (BQ_FAILED(parser.GetValue(entry.mSection.c_str(), entry.mKey.c_str(), value)) ||
        entry.mValue != std::string(value.Data(), value.Length())) {
      abort();
    }
    (void)parser.GetValueInto(entry.mSection.c_str(), entry.mKey.c_str(), small, sizeof(small));
  }
  bqCString written;
  if (BQ_FAILED(parser.WriteText(written))) {
    return 0;
  }
  bqINIParser_internal again;
  if (BQ_SUCCEEDED(again.ParseText(written, &hadErrors))) {
    std::vector<Entry> second = Dump(again);
    if (second != first) {
      for (const Entry& e : first) {
        fprintf(stderr, "first  [%s] %s=%s\n", e.mSection.c_str(), e.mKey.c_str(),
                e.mValue.c_str());
      }
      for (const Entry& e : second) {
        fprintf(stderr, "second [%s] %s=%s\n", e.mSection.c_str(), e.mKey.c_str(),
                e.mValue.c_str());
      }
      abort();
    }
  }
  (void)parser.SetValue("Fuzz", "key", "value");
  (void)parser.MoveSection("Fuzz", "Moved");
  (void)parser.RemoveSection("Moved");
  return 0;
}
