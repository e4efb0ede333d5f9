/*
 * Checks the runtime's host queries, environment access and string comparison against fixed
 * answers or against what the C library reports for the same machine. The tests have no fixture,
 * but they do touch process-wide state: the environment, and the error code read back through
 * KT_GetError. The comparison test is a table whose rows go through the same three checks, one of
 * them with the operands swapped.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/wardlock3/kerntime.h"

namespace {

TEST(KTSystemInfo, Selectors) {
  const struct {
    KTSysInfo selector;
    const char* expected;
  } kCases[] = {
      {KT_SI_SYSNAME, "Windows_NT"},
      {KT_SI_RELEASE, "10.0"},
      {KT_SI_ARCHITECTURE, "x86-64"},
      {KT_SI_RELEASE_BUILD, "19045"},
  };
  for (const auto& c : kCases) {
    char buffer[256];
    // With the buffer full of 'X', a result written without its terminator runs on into the filler
    // and fails the string comparison.
    memset(buffer, 'X', sizeof(buffer));
    ASSERT_EQ(KT_GetSystemInfo(c.selector, buffer, sizeof(buffer)), KT_SUCCESS);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(KTSystemInfo, BadSelectorOrSmallBufferFails) {
  char buffer[256];
  for (int selector : {4, 6, -1}) {
    // Clearing the error first shows that the code comes from this call and not from the previous
    // selector.
    KT_SetError(0, 0);
    EXPECT_NE(KT_GetSystemInfo(static_cast<KTSysInfo>(selector), buffer, sizeof(buffer)),
              KT_SUCCESS)
        << selector;
    EXPECT_EQ(KT_GetError(), KT_INVALID_ARGUMENT_ERROR);
  }
  char small[5];  // "10.0" fits, "Windows_NT" does not
  // Four characters and the terminator take exactly 5 bytes, so this pins the limit: a size of
  // length plus one is enough.
  EXPECT_EQ(KT_GetSystemInfo(KT_SI_RELEASE, small, sizeof(small)), KT_SUCCESS);
  EXPECT_NE(KT_GetSystemInfo(KT_SI_SYSNAME, small, sizeof(small)), KT_SUCCESS);
  EXPECT_NE(KT_GetSystemInfo(KT_SI_SYSNAME, nullptr, 256), KT_SUCCESS);
}

TEST(KTSystemInfo, HostNameIsTheMachines) {
  char expected[256];
  ASSERT_EQ(gethostname(expected, sizeof(expected)), 0);
  // POSIX does not say whether a truncated host name is terminated, so the last byte is forced to
  // zero.
  expected[sizeof(expected) - 1] = '\0';
  char buffer[256];
  ASSERT_EQ(KT_GetSystemInfo(KT_SI_HOSTNAME, buffer, sizeof(buffer)), KT_SUCCESS);
  EXPECT_STREQ(buffer, expected);
  char tiny[1];
  EXPECT_NE(KT_GetSystemInfo(KT_SI_HOSTNAME, tiny, sizeof(tiny)), KT_SUCCESS);
}

TEST(KTSystemInfo, PageAndMemoryFigures) {
  int32_t page = KT_GetPageSize();
  EXPECT_EQ(page, sysconf(_SC_PAGESIZE));
  EXPECT_EQ(1 << KT_GetPageShift(), page);
  EXPECT_EQ(KT_GetMemMapAlignment(), page);
  EXPECT_GT(KT_GetPhysicalMemorySize(), 16ull * 1024 * 1024);
  EXPECT_GE(KT_GetNumberOfProcessors(), 1);
  EXPECT_LE(KT_GetNumberOfProcessors(), sysconf(_SC_NPROCESSORS_CONF));
}

TEST(KTEnvironment, SetKeepsTheCallersTextAndGetReadsIt) {
  // Static because the environment goes on pointing at this array after the test returns, and
  // writable because the text is changed in place below.
  static char entry[] = "WARDLOCK_TEST_VAR=first";
  ASSERT_EQ(KT_SetEnv(entry), KT_SUCCESS);
  EXPECT_STREQ(KT_GetEnv("WARDLOCK_TEST_VAR"), "first");
  // putenv semantics: the environment holds the caller's text itself.
  strcpy(entry + strlen("WARDLOCK_TEST_VAR="), "other");
  EXPECT_STREQ(KT_GetEnv("WARDLOCK_TEST_VAR"), "other");
  static const char replacement[] = "WARDLOCK_TEST_VAR=";
  ASSERT_EQ(KT_SetEnv(replacement), KT_SUCCESS);
  // A variable set to nothing reads as an empty string, while one that was never set reads as
  // null.
  EXPECT_STREQ(KT_GetEnv("WARDLOCK_TEST_VAR"), "");
  EXPECT_EQ(KT_GetEnv("WARDLOCK_TEST_UNSET_VAR"), nullptr);
}

TEST(KTEnvironment, MalformedEntriesAreRefused) {
  for (const char* bad : {"NOEQUALS", "=value", ""}) {
    EXPECT_EQ(KT_SetEnv(bad), KT_FAILURE) << bad;
    EXPECT_EQ(KT_GetError(), KT_INVALID_ARGUMENT_ERROR);
  }
  EXPECT_EQ(KT_SetEnv(nullptr), KT_FAILURE);
  EXPECT_EQ(KT_GetEnv(nullptr), nullptr);
}

// Reduces a comparison result to -1, 0 or 1, so the tables pin only its sign: 5 gives 1 - 0 = 1,
// and -5 gives 0 - 1 = -1.
int Sign(int32_t aValue) { return (aValue > 0) - (aValue < 0); }

TEST(KLStrings, Compare) {
  const struct {
    const char* a;
    const char* b;
    int strcmpSign;
    // Limits only the case-blind comparison: "abc" and "abd" are equal for n = 2 and differ for n
    // = 3.
    uint32_t n;
    int strncasecmpSign;
  } kCases[] = {
      {"abc", "abc", 0, 3, 0},
      {"abc", "abd", -1, 3, -1},
      {"abc", "abd", -1, 2, 0},
      {"ABC", "abc", -1, 3, 0},
      {"abc", "ABCD", 1, 3, 0},
      {"abc", "ABCD", 1, 4, -1},
      {"", "a", -1, 1, -1},
      {"\xC3\xA9", "e", 1, 1, 1},         // bytes compare unsigned
      {"\xC3\xA9", "\xC3\x89", 1, 2, 1},  // no folding beyond ASCII
      {"[", "a", -1, 1, -1},  // '[' sorts below 'a' but above 'A': folding goes to lower case
      {"a", "b", -1, 0, 0},
      {nullptr, "a", -1, 1, -1},
      {nullptr, nullptr, 0, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)"));
    EXPECT_EQ(Sign(KL_strcmp(c.a, c.b)), c.strcmpSign);
    EXPECT_EQ(Sign(KL_strcmp(c.b, c.a)), -c.strcmpSign);
    EXPECT_EQ(Sign(KL_strncasecmp(c.a, c.b, c.n)), c.strncasecmpSign);
  }
}

}  // namespace
