#include <gtest/gtest.h>

#include <vector>

#include "intl/l10n/BundleSolver.h"

using halvane::l10n::BundleSolver;

namespace {

// Drives the solver as the generators do, with a table of which cells are present.
std::vector<std::vector<size_t>> Solutions(size_t aRows, size_t aColumns,
                                           const std::vector<std::vector<bool>>& aPresent) {
  BundleSolver solver(aRows, aColumns);
  std::vector<std::vector<size_t>> out;
  for (;;) {
    size_t row = solver.CurrentRow();
    size_t col = solver.Choice()[row];
    if (solver.At(row, col) == BundleSolver::Untested) {
      solver.Set(row, col, aPresent[row][col] ? BundleSolver::Present : BundleSolver::Missing);
    }
    if (solver.At(row, col) != BundleSolver::Missing) {
      if (row + 1 == aRows) {
        out.push_back(solver.Choice());
        if (!solver.RejectCurrent()) {
          return out;
        }
        continue;
      }
      if (!solver.NextRow()) {
        return out;
      }
    } else if (!solver.RejectCurrent()) {
      return out;
    }
  }
}

TEST(BundleSolver, EveryChoiceInLexicographicOrder) {
  auto all = Solutions(3, 2, {{true, true}, {true, true}, {true, true}});
  std::vector<std::vector<size_t>> expected = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1},
                                               {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
  EXPECT_EQ(all, expected);
}

TEST(BundleSolver, PruningByKnownGaps) {
  // Row 1 lacks column 0: every solution takes column 1 there.
  auto some = Solutions(2, 2, {{true, true}, {false, true}});
  EXPECT_EQ(some, (std::vector<std::vector<size_t>>{{0, 1}, {1, 1}}));
  // A row missing everywhere yields nothing.
  EXPECT_TRUE(Solutions(2, 2, {{true, true}, {false, false}}).empty());
}

TEST(BundleSolver, Steps) {
  BundleSolver s(2, 2);
  s.SetCurrentRow(1);
  EXPECT_TRUE(s.NextColumn());
  EXPECT_FALSE(s.NextColumn());
  EXPECT_EQ(s.Choice()[1], 1u);

  BundleSolver last(2, 2);
  EXPECT_TRUE(last.NextColumn());
  last.SetCurrentRow(1);
  EXPECT_TRUE(last.NextColumn());
  EXPECT_FALSE(last.RejectCurrent());
  EXPECT_EQ(last.CurrentRow(), 0u);

  // After a reject moves row 0 on, row 1 restarts at its first column not known missing.
  BundleSolver reset(2, 3);
  reset.Set(1, 0, BundleSolver::Missing);
  reset.SetCurrentRow(0);
  EXPECT_TRUE(reset.ResetFollowingRows());
  EXPECT_EQ(reset.Choice()[1], 1u);
}

}  // namespace
