// The search state of bundle generation: for every resource (row) one source (column) of a
// metasource group, enumerated in lexicographic order of the choice vector (last row fastest),
// remembering what is known of each (resource, source) pair so that no pair is tested twice.
#ifndef INTL_L10N_BUNDLESOLVER_H_
#define INTL_L10N_BUNDLESOLVER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace halvane::l10n {

class BundleSolver {
 public:
  enum Cell : uint8_t { Missing = 0, Present = 1, Untested = 2 };

  BundleSolver(size_t aRows, size_t aColumns);

  size_t RowCount() const { return mRows; }
  size_t ColumnCount() const { return mColumns; }
  size_t CurrentRow() const { return mCurrentRow; }
  void SetCurrentRow(size_t aRow) { mCurrentRow = aRow; }
  const std::vector<size_t>& Choice() const { return mChoice; }
  Cell At(size_t aRow, size_t aColumn) const { return mCells[aRow * mColumns + aColumn]; }
  void Set(size_t aRow, size_t aColumn, Cell aCell) { mCells[aRow * mColumns + aColumn] = aCell; }
  bool mHandedOut = false;

  bool NextRow();
  bool NextColumn();
  bool RejectCurrent();
  bool ResetFollowingRows();
  // Moves past the choice handed out last, if one was; false when no choice is left.
  bool MovePastHandedOut();

 private:
  bool Usable(size_t aRow, size_t aColumn) const { return At(aRow, aColumn) != Missing; }

  size_t mRows;
  size_t mColumns;
  std::vector<Cell> mCells;
  std::vector<size_t> mChoice;
  size_t mCurrentRow = 0;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_BUNDLESOLVER_H_
