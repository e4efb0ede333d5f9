/*
 * Steps a choice vector through the cells of a table, where a cell is usable until it is known to
 * be Missing. NextRow and NextColumn move within the current choice. RejectCurrent falls back to
 * an earlier row when the current one has no column left, and ResetFollowingRows then restarts the
 * rows after it.
 */
#include "intl/l10n/BundleSolver.h"

namespace halvane::l10n {

BundleSolver::BundleSolver(size_t aRows, size_t aColumns)
    : mRows(aRows), mColumns(aColumns), mCells(aRows * aColumns, Untested), mChoice(aRows, 0) {}

bool BundleSolver::NextRow() {
  if (mRows == 0 || mCurrentRow >= mRows - 1) {
    return false;
  }
  ++mCurrentRow;
  while (!Usable(mCurrentRow, mChoice[mCurrentRow])) {
    if (!NextColumn()) {
      return false;
    }
  }
  return true;
}

bool BundleSolver::NextColumn() {
  while (mChoice[mCurrentRow] + 1 < mColumns) {
    ++mChoice[mCurrentRow];
    if (Usable(mCurrentRow, mChoice[mCurrentRow])) {
      return true;
    }
  }
  return false;
}

bool BundleSolver::RejectCurrent() {
  if (NextColumn()) {
    return true;
  }
  while (mChoice[mCurrentRow] + 1 == mColumns) {
    if (mCurrentRow == 0) {
      return false;
    }
    --mCurrentRow;
  }
  ++mChoice[mCurrentRow];
  return ResetFollowingRows();
}

bool BundleSolver::ResetFollowingRows() {
  for (size_t r = mCurrentRow + 1; r < mRows; ++r) {
    size_t c = 0;
    while (c < mColumns && !Usable(r, c)) {
      ++c;
    }
    if (c == mColumns) {
      return false;
    }
    mChoice[r] = c;
  }
  return true;
}

bool BundleSolver::MovePastHandedOut() {
  if (!mHandedOut) {
    return true;
  }
  // Cleared first, so a handed-out choice is rejected only once.
  mHandedOut = false;
  return RejectCurrent();
}

}  // namespace halvane::l10n
