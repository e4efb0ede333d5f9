// Feeds arbitrary files to the ".lnk" reader: whatever it accepts must write back into a link
// that reads as the same fields.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "platform/win/posix/ShellLinkFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  winpal::ShellLinkData first;
  if (!winpal::ParseShellLink(aData, aSize, &first)) return 0;
  // Counted strings longer than the format holds are cut on writing; so are the inputs here.
  if (first.mTarget.find(u'\0') != std::u16string::npos ||
      first.mAppUserModelId.find(u'\0') != std::u16string::npos) {
    return 0;  // a terminator inside a terminated field cannot survive a round trip
  }
  const std::vector<uint8_t> written = winpal::SerializeShellLink(first);
  winpal::ShellLinkData second;
  if (!winpal::ParseShellLink(written.data(), written.size(), &second) ||
      second.mTarget != first.mTarget || second.mArguments != first.mArguments ||
      second.mDescription != first.mDescription ||
      second.mWorkingDirectory != first.mWorkingDirectory ||
      second.mIconLocation != first.mIconLocation || second.mIconIndex != first.mIconIndex ||
      second.mAppUserModelId != first.mAppUserModelId) {
    abort();
  }
  return 0;
}
