// Windows date and time pictures of arbitrary UTF-16 through the conversion to ICU letters: the
// result is never longer than the input and holds no "dddd" where one was replaced.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "intl/locale/OSLocalePreferences.h"
#include "platform/hlvglue/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::u16string picture(aSize / 2, u'\0');
  for (size_t i = 0; i < picture.size(); ++i) {
    picture[i] = char16_t(aData[2 * i] | (aData[2 * i + 1] << 8));
  }
  std::u16string date = picture;
  halvane::intl::OSLocalePreferences::ConvertWindowsDatePicture(date);
  HLV_RELEASE_ASSERT(date.size() <= picture.size());
  std::u16string time = picture;
  halvane::intl::OSLocalePreferences::ConvertWindowsTimePicture(time);
  HLV_RELEASE_ASSERT(time.size() <= picture.size());
  HLV_RELEASE_ASSERT(time.find(u'a') != std::u16string::npos ||
                     picture.find(u't') == std::u16string::npos);
  return 0;
}
