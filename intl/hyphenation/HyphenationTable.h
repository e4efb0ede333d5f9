// Compiled hyphenation tables ("Hyf0"): a flat, position-independent byte image of pattern
// automata, one level per pass (the first level finds compound boundaries, the later ones
// hyphenate the parts), used in place from a read-only mapping or shared memory. HyphenationTable
// and TableLevel are non-owning views; lookups keep no state and allocate nothing, so any number
// of threads may search one table at once. Only tables that passed ValidateHyphenationTable (or
// that the compiler wrote) may be searched.
#ifndef INTL_HYPHENATION_HYPHENATIONTABLE_H_
#define INTL_HYPHENATION_HYPHENATIONTABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

namespace halvane::hyphenation {

constexpr uint32_t kNoState = 0xFFFFFF;
constexpr uint16_t kNoString = 0xFFFF;

// One level: its bytes and the two bases from its header.
class TableLevel {
 public:
  TableLevel(const uint8_t* aData, uint32_t aLength);

  uint32_t Length() const { return mLength; }
  uint32_t StateDataBase() const { return mStateDataBase; }
  uint32_t StringDataBase() const { return mStringDataBase; }
  uint8_t Byte(uint32_t aOffset) const { return aOffset < mLength ? mData[aOffset] : 0; }
  uint16_t Read16(uint32_t aOffset) const;
  uint32_t Read32(uint32_t aOffset) const;
  // The four minimums from the header; a stored 0 reads as 1.
  uint8_t Minimum(uint32_t aIndex) const;

  // The record size of the state at aState, or nothing when aState names no present state.
  std::optional<uint32_t> StateRecordSize(uint32_t aState) const;
  // The bytes of a usable string at aOffset of the string data.
  bool StringAt(uint16_t aOffset, const uint8_t** aBytes, uint32_t* aLength) const;

  // Applies this level's patterns to the aLength bytes of aWord; returns the change in the
  // number of odd values of aValues.
  int32_t FindLevelValues(const uint8_t* aWord, uint8_t* aValues, uint32_t aLength,
                          uint32_t aLeftMin, uint32_t aRightMin) const;

 private:
  const uint8_t* mData;
  uint32_t mLength;
  uint32_t mStateDataBase;
  uint32_t mStringDataBase;
};

class HyphenationTable {
 public:
  HyphenationTable(const uint8_t* aData, size_t aLength) : mData(aData), mLength(aLength) {}

  uint32_t LevelCount() const;
  std::optional<TableLevel> Level(uint32_t aIndex) const;
  // Fills one value per byte of aWord (aValues holds at least aLength bytes, all of them are
  // written); odd values mark a break after that byte. Returns the number of odd values.
  int32_t FindHyphenValues(const uint8_t* aWord, uint32_t aLength, uint8_t* aValues,
                           uint32_t aValuesLength) const;

 private:
  const uint8_t* mData;
  size_t mLength;
};

// The header checks, and that the fallbacks of the states lookup can reach form no cycle (so the
// fallback walk ends); a table of zero levels is refused.
bool ValidateHyphenationTable(const uint8_t* aData, size_t aLength);

// The lookup entry: -1 when aValues is shorter than the word or the word is not valid UTF-8,
// else the number of break opportunities.
int32_t FindHyphenValuesChecked(const uint8_t* aTable, size_t aTableLength, const char* aWord,
                                uint32_t aWordLength, uint8_t* aValues, uint32_t aValuesLength);

// A table file mapped read-only; null when it cannot be opened, mapped or validated.
class LoadedTable {
 public:
  static LoadedTable* Load(const char* aUtf8Path);
  ~LoadedTable();
  const uint8_t* Data() const { return mData; }
  size_t Length() const { return mLength; }

 private:
  LoadedTable() = default;
  void* mMapping = nullptr;  // the mapping object's handle
  const uint8_t* mData = nullptr;
  size_t mLength = 0;
};

}  // namespace halvane::hyphenation

#endif  // INTL_HYPHENATION_HYPHENATIONTABLE_H_
