// Feeds arbitrary text to the shortcut log reader for both sections: it must never fail and
// must list only keys that are present, in index order.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "toolkit/shell/ShellShortcuts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  for (const char* section : {"STARTMENU", "DESKTOP"}) {
    std::vector<std::string> entries;
    if (BQ_FAILED(halvane::shell::ReadShortcutLogText(text, section, &entries))) abort();
    for (const std::string& entry : entries) {
      if (entry.find('\n') != std::string::npos) abort();
    }
  }
  return 0;
}
