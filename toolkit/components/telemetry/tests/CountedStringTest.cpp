// Which counted strings the telemetry glue accepts as text.
#include <gtest/gtest.h>
#include <stddef.h>

#include "toolkit/components/telemetry/CountedString.h"

namespace halvane {
namespace {

TEST(CountedString, LayoutMatchesTheSupportLibrary) {
  EXPECT_EQ(offsetof(UNICODE_STRING, Length), 0u);
  EXPECT_EQ(offsetof(UNICODE_STRING, MaximumLength), 2u);
  EXPECT_EQ(offsetof(UNICODE_STRING, Buffer), 8u);
}

TEST(CountedString, TextNeedsAPointerAndALengthWithinTheMaximum) {
  WCHAR text[] = u"abc";
  struct Case {
    USHORT mLength, mMaximum;
    bool mHasBuffer, mExpected;
  } cases[] = {
      {6, 8, true, true},        // ordinary text, room to spare
      {6, 6, true, true},        // length equal to the maximum, no terminator
      {1, 1, true, true},        // the smallest length that passes
      {0, 8, true, false},       // empty: 0 - 1 wraps to 65535
      {0, 0xFFFF, true, false},  // even the largest maximum cannot hold the wrapped length
      {8, 6, true, false},       // longer than the maximum
      {0xFFFF, 0xFFFF, true, true}, {6, 8, false, false},  // no text pointer
      {0, 0, false, false},
  };
  for (const Case& c : cases) {
    UNICODE_STRING string{c.mLength, c.mMaximum, c.mHasBuffer ? text : nullptr};
    EXPECT_EQ(CountedStringHasText(string), c.mExpected)
        << "length " << c.mLength << " maximum " << c.mMaximum << " buffer " << c.mHasBuffer;
  }
}

}  // namespace
}  // namespace halvane
