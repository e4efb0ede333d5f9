// The operating-system version entry points and the out-of-memory entry.
#include <gtest/gtest.h>

#include <string.h>

#include "kelcom/build/PlatformEntryPoints.h"
#include "platform/win/core/FaultInjection.h"

namespace {

TEST(PlatformEntryPoints, VersionTextAndBuild) {
  struct Row {
    size_t size;
    const char* text;
    int result;
  } rows[] = {{16, "10.0", 4}, {5, "10.0", 4}, {4, "10.", 3}, {1, "", 0}};
  for (const Row& row : rows) {
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(OsVersionText(buffer, row.size), row.result) << row.size;
    EXPECT_STREQ(buffer, row.text) << row.size;
  }
  EXPECT_EQ(OsBuildNumber(), 19045u);
}

TEST(PlatformEntryPoints, UnreadableVersion) {
  char buffer[16];
  winpal::InjectFault("GetVersionExW", ERROR_INSUFFICIENT_BUFFER, 0, 1);
  EXPECT_EQ(OsVersionText(buffer, sizeof(buffer)), 7);
  EXPECT_STREQ(buffer, "unknown");
  winpal::InjectFault("GetVersionExW", ERROR_INSUFFICIENT_BUFFER, 0, 1);
  EXPECT_EQ(OsVersionText(buffer, 4), 0);  // "unknown" does not fit
  winpal::InjectFault("GetVersionExW", ERROR_INSUFFICIENT_BUFFER, 0, 1);
  EXPECT_EQ(OsBuildNumber(), 0u);
  winpal::ClearInjectedFaults();
}

TEST(PlatformEntryPointsDeathTest, OutOfMemoryStops) {
  EXPECT_DEATH(HandleOutOfMemoryEntry(123456), "OOM");
}

}  // namespace
