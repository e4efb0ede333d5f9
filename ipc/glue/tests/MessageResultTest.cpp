/*
 * Checks a table of result codes against the names MessageResultName returns for them, with 7 and
 * -1 as values that must give null instead of a name.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/glue/MessageResult.h"

namespace halvane::ipc {
namespace {

TEST(MessageResult, NamesOfTheCodes) {
  const struct {
    int32_t mCode;
    const char* mName;
  } rows[] = {
      {MsgProcessed, "MsgProcessed"},       {MsgDropped, "MsgDropped"},
      {MsgNotKnown, "MsgNotKnown"},         {MsgNotAllowed, "MsgNotAllowed"},
      {MsgPayloadError, "MsgPayloadError"}, {MsgProcessingError, "MsgProcessingError"},
      {MsgValueError, "MsgValueError"},     {7, nullptr},
      {-1, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mCode);
    const char* name = MessageResultName(row.mCode);
    if (row.mName) {
      // Stops the test here on null, since building a std::string from a null pointer is
      // undefined.
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), row.mName);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
}

}  // namespace
}  // namespace halvane::ipc
