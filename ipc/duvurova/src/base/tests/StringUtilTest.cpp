/*
 * Checks the printf-style append functions, the conversions between UTF-8 and UTF-16, and a timer
 * that runs its tasks through a message loop. The text cases pick lengths on both sides of the
 * internal buffer and limit. The timer cases freeze the clock, so whether a task runs depends on
 * its rounded delay alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/duvurova/src/base/DelayedTaskTimer.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/base/StringUtil.h"
#include "ipc/duvurova/src/base/tests/LoopTestSupport.h"

namespace base {
namespace {

TEST(FormattedText, StackHeapAndTooLong) {
  std::string out = "<";
  StringAppendF(&out, "%d-%s", 7, "x");
  EXPECT_EQ(out, "<7-x");

  // Past the 1023 units of the stack buffer: the heap path appends all of it.
  std::string longer;
  // The field width pads the number to 2000 characters, so a cut-off result would show in both the
  // size and the last digit.
  StringAppendF(&longer, "%s%2000d", "", 5);
  EXPECT_EQ(longer.size(), 2000u);
  EXPECT_EQ(longer.back(), '5');

  // 40 Mi characters are above the 32 Mi limit: nothing is appended.
  std::string huge = "kept";
  StringAppendF(&huge, "%41943040d", 1);
  EXPECT_EQ(huge, "kept");

  std::string pipe;
  StringAppendF(&pipe, "ostrel.%lu.%I64u", 12ul, uint64_t(1) << 40);
  EXPECT_EQ(pipe, "ostrel.12.1099511627776");
}

TEST(FormattedText, WideFormsAndConversions) {
  std::u16string wide = u"[";
  // In the wide form %s still takes a narrow string, which is read as UTF-8: the two bytes become
  // one unit.
  StringAppendF(&wide, u"%d:%s", 3, "\xc3\xa9");
  EXPECT_EQ(wide, u"[3:\u00e9");
  std::u16string longWide;
  StringAppendF(&longWide, u"%1500d", 1);
  EXPECT_EQ(longWide.size(), 1500u);

  // The second character is a surrogate pair in UTF-16 and has to come out as one four-byte
  // sequence.
  EXPECT_EQ(WideToUTF8(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(UTF8ToWide("\xc3\xa9"), u"\u00e9");
  EXPECT_EQ(WideToUTF8(u""), "");
  EXPECT_EQ(UTF8ToWide(""), u"");
}

class RecordingTimerTask final : public DelayedTimerTask {
 public:
  RecordingTimerTask(int64_t aDelayUs, std::string* aLog, const char* aName)
      : DelayedTimerTask(aDelayUs), mLog(aLog), mName(aName) {}
  // Logs "+" while a timer still owns the task and "-" once it has been orphaned.
  bqresult Run() override {
    *mLog += mName;
    *mLog += Timer() ? "+" : "-";
    return BQ_OK;
  }

 private:
  std::string* mLog;
  const char* mName;
};

TEST(DelayedTaskTimer, DelaysAreWholeMillisecondsAndRescheduleOrphans) {
  // Delays are cut down to whole milliseconds: 999 us becomes 0 and runs at once, 1999 us becomes
  // 1 and has to wait.
  const struct {
    int64_t mDelayUs;
    bool mImmediate;
  } rows[] = {{999, true}, {1999, false}, {0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mDelayUs);
    test::FrozenClock clock(5000);
    MessageLoop loop(MessageLoop::kDefaultLoop);
    std::string log;
    DelayedTaskTimer timer;
    timer.Schedule(new RecordingTimerTask(row.mDelayUs, &log, "a"));
    // With the clock frozen only an immediate task can run now.
    EXPECT_EQ(loop.DoWork(), row.mImmediate);
    EXPECT_EQ(log, row.mImmediate ? "a+" : "");
  }

  test::FrozenClock clock(5000);
  MessageLoop loop(MessageLoop::kDefaultLoop);
  std::string log;
  DelayedTaskTimer timer;
  timer.Schedule(new RecordingTimerTask(0, &log, "first"));
  // Scheduling again detaches the first task but does not take it out of the loop; it still runs,
  // without a timer.
  timer.Schedule(new RecordingTimerTask(0, &log, "second"));
  loop.PostTask(test::Task([] { MessageLoop::current()->Quit(); }), 0);
  loop.Run();
  EXPECT_EQ(log, "first-second+");
  timer.Abandon();
  EXPECT_EQ(timer.Pending(), nullptr);
}

}  // namespace
}  // namespace base
