// The start-up road's seam to the neighbours that are not in the tree yet.
#include <gtest/gtest.h>

#include "kelcom/build/SeamTable.h"
#include "toolkit/vre/StartupNeighbours.h"

namespace halvane::vre {
namespace {

TEST(StartupNeighbours, EverySlotHasADefault) {
  const SeamRow row = MakeSeamRow("StartupNeighbours", "later areas", StartupNeighboursSeam());
  for (size_t i = 0; i < row.mSlotCount; ++i) {
    EXPECT_TRUE(SeamDefaultSlotIsSet(row, i)) << "slot " << i;
  }
}

TEST(StartupNeighbours, TheScriptShellSlotRunsTheShell) {
  char program[] = "orlest";
  char shell[] = "-kbrshell";
  char bad[] = "-Z";
  char* argv[] = {program, shell, bad, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GetStartupNeighbours().runScriptShell(3, argv, nullptr, nullptr), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("usage: kbrshell "), std::string::npos);
}

// A neighbour that lands installs its slot; the guard in tests puts the default back.
bool AlwaysTrue() { return true; }

TEST(StartupNeighbours, AnInstalledSlotIsUsedUntilTheGuardEnds) {
  {
    StartupNeighbours neighbours = GetStartupNeighbours();
    neighbours.profilerIsRunning = AlwaysTrue;
    AutoSeamOverride guard(StartupNeighboursSeam(), neighbours);
    EXPECT_TRUE(GetStartupNeighbours().profilerIsRunning());
  }
  EXPECT_FALSE(GetStartupNeighbours().profilerIsRunning());
}

}  // namespace
}  // namespace halvane::vre
