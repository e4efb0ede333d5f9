// Feeds arbitrary bytes to the JSON syntax check, which needs no script context, as Latin-1 text
// and as 16-bit text (little-endian pairs). Both widths of a text of bytes below 0x100 must get
// the same answer, and the Latin-1 answer must match the event parser's.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "js/src/vm/JSONParser.h"
#include "platform/hlvglue/Assertions.h"

namespace {

class NullSink final : public JS::JSONEventSink {
 public:
  bool onObjectStart() override { return true; }
  bool onPropertyName(const char16_t*, size_t) override { return true; }
  bool onPropertyName(const JS::Latin1Char*, size_t) override { return true; }
  bool onObjectEnd() override { return true; }
  bool onArrayStart() override { return true; }
  bool onArrayEnd() override { return true; }
  bool onString(const char16_t*, size_t) override { return true; }
  bool onString(const JS::Latin1Char*, size_t) override { return true; }
  bool onNumber(double) override { return true; }
  bool onBoolean(bool) override { return true; }
  bool onNull() override { return true; }
  void onError(const char*, uint32_t, uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<JS::Latin1Char> latin1(aData, aData + aSize);
  std::vector<char16_t> widened(aData, aData + aSize);
  latin1.push_back(0);
  widened.push_back(0);
  bool valid = JS::IsValidJSONText(latin1.data(), uint32_t(aSize));
  HLV_RELEASE_ASSERT(valid == JS::IsValidJSONText(widened.data(), uint32_t(aSize)),
                     "the two widths disagree");
  NullSink sink;
  HLV_RELEASE_ASSERT(valid == JS::ParseJSONWithEventSink(latin1.data(), uint32_t(aSize), &sink),
                     "the syntax check and the event parser disagree");
  std::vector<char16_t> pairs(aSize / 2 + 1);
  for (size_t i = 0; i < aSize / 2; ++i) pairs[i] = char16_t(aData[2 * i] | (aData[2 * i + 1] << 8));
  (void)JS::IsValidJSONText(pairs.data(), uint32_t(aSize / 2));
  return 0;
}
