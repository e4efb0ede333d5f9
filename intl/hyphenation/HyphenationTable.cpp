/*
 * Finds the break points of a UTF-8 word in a compiled table, and checks and maps such tables.
 * Level 0 runs over the whole word; the odd values it leaves split the word into parts, each later
 * level runs on the parts, and the first level's no-hyphen strings take breaks away at the end.
 * States and strings are named by offsets from a base, so the bytes work at whatever address they
 * are mapped. Lookup trusts the fallback chains to end, so ValidateHyphenationTable has to accept
 * a table first, as LoadedTable::Load makes sure.
 */
#include "intl/hyphenation/HyphenationTable.h"

#include <string.h>

#include <vector>

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32.h"

namespace halvane::hyphenation {

namespace {

constexpr uint8_t kMagic[4] = {'H', 'y', 'f', '0'};

// A read that does not fit gives 0. The test compares with the bytes left after aOffset, because
// aOffset + 4 could wrap and pass.
uint32_t ReadLE32(const uint8_t* aData, size_t aLength, size_t aOffset) {
  if (aOffset > aLength || aLength - aOffset < 4) {
    return 0;
  }
  const uint8_t* p = aData + aOffset;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The presentation-form ligatures U+FB00..U+FB06 count as several characters.
uint32_t LigatureLength(uint8_t aLastByte) {
  // The argument is the third byte of a sequence EF AC xx: U+FB03 (ffi, EF AC 83) gives 3, U+FB01
  // (fi, EF AC 81) gives 2, and a later character of the same block gives 1.
  return (aLastByte == 0x83 || aLastByte == 0x84)   ? 3
         : (aLastByte >= 0x80 && aLastByte <= 0x86) ? 2
                                                    : 1;
}

bool IsAsciiDigit(uint8_t aByte) { return aByte >= '0' && aByte <= '9'; }

}  // namespace

// ---- TableLevel ------------------------------------------------------------------------------

TableLevel::TableLevel(const uint8_t* aData, uint32_t aLength)
    : mData(aData), mLength(aLength), mStateDataBase(Read32(0)), mStringDataBase(Read32(4)) {}

uint16_t TableLevel::Read16(uint32_t aOffset) const {
  if (aOffset >= mLength || mLength - aOffset < 2) {
    return 0;
  }
  return uint16_t(mData[aOffset] | mData[aOffset + 1] << 8);
}

uint32_t TableLevel::Read32(uint32_t aOffset) const { return ReadLE32(mData, mLength, aOffset); }

// Reads bytes 12 to 15 of the level's header. FindLevelValues depends on a left minimum of at
// least 1: it writes aValues[idx - 1] with idx as low as aLeftMin.
uint8_t TableLevel::Minimum(uint32_t aIndex) const {
  uint8_t value = Byte(12 + aIndex);
  return value ? value : 1;
}

// A state is named by its record's byte offset from the state base. The record holds the fallback
// (4 bytes), the match string's offset (2), the transition count (1) and a flag byte (1), then 4
// more bytes if the flag is set, and 4 per transition: 3 transitions without the flag make 8 + 12
// = 20. The first bound lets the count and flag be read, the second covers the transitions they
// announce.
std::optional<uint32_t> TableLevel::StateRecordSize(uint32_t aState) const {
  if (aState == kNoState) {
    return std::nullopt;
  }
  // Fallbacks arrive as full 32-bit values, so a 32-bit sum could wrap back into the table.
  uint64_t start = uint64_t(mStateDataBase) + aState;
  if (start + 8 > mStringDataBase) {
    return std::nullopt;
  }
  uint32_t size = 8 + (Byte(uint32_t(start) + 7) ? 4 : 0) + 4 * Byte(uint32_t(start) + 6);
  if (start + size > mStringDataBase) {
    return std::nullopt;
  }
  return size;
}

// A string is a length byte followed by that many bytes, so it holds at most 255 and may contain
// NULs. On false the out parameters are left unset.
bool TableLevel::StringAt(uint16_t aOffset, const uint8_t** aBytes, uint32_t* aLength) const {
  if (aOffset == kNoString) {
    return false;
  }
  uint64_t start = uint64_t(mStringDataBase) + aOffset;
  if (start >= mLength) {
    return false;
  }
  uint32_t length = mData[start];
  if (start + 1 + length > mLength) {
    return false;
  }
  *aBytes = mData + start + 1;
  *aLength = length;
  return true;
}

// Walks the word, framed by a '.' at each end, through the automaton and raises aValues to the
// digits of the states it enters. The walk applies the minimums in bytes; the two passes after it
// apply them again in characters, which multi-byte letters, digits and ligatures make necessary.
int32_t TableLevel::FindLevelValues(const uint8_t* aWord, uint8_t* aValues, uint32_t aLength,
                                    uint32_t aLeftMin, uint32_t aRightMin) const {
  const uint32_t n = aLength;
  if (uint64_t(n) < uint64_t(aLeftMin) + aRightMin) {
    return 0;
  }
  int32_t count = 0;
  const bool startPresent = StateRecordSize(0).has_value();
  std::optional<uint32_t> st;
  if (startPresent) {
    st = 0;
  }
  for (uint32_t i = 0; i <= n + 1; ++i) {
    const uint8_t b = (i == 0 || i == n + 1) ? uint8_t('.') : aWord[i - 1];
    // The previous byte led to an absent state. This byte only brings the start state back and is
    // not matched itself.
    if (!st) {
      if (startPresent) {
        st = 0;
      }
      continue;
    }
    // Validated tables guarantee that each fallback leads to a shorter text, so this ends.
    for (;;) {
      const uint32_t record = mStateDataBase + *st;
      const uint32_t transitionCount = Byte(record + 6);
      const uint32_t transitions = record + (Byte(record + 7) ? 12 : 8);
      bool found = false;
      uint32_t target = kNoState;
      for (uint32_t t = 0; t < transitionCount; ++t) {
        // A transition is a 24-bit little-endian target followed by the byte it is taken on.
        const uint32_t at = transitions + 4 * t;
        if (Byte(at + 3) == b) {
          target = uint32_t(Byte(at)) | uint32_t(Byte(at + 1)) << 8 | uint32_t(Byte(at + 2)) << 16;
          found = true;
          break;
        }
      }
      if (found) {
        if (StateRecordSize(target)) {
          st = target;
          const uint32_t next = mStateDataBase + target;
          const uint8_t* match;
          uint32_t matchLength;
          // Only the state landed on supplies digits, not its fallbacks, and a record with the
          // flag byte set supplies none.
          if (!Byte(next + 7) && StringAt(Read16(next + 4), &match, &matchLength)) {
            for (uint32_t j = 0; j < matchLength; ++j) {
              // The last digit belongs to the gap after the byte just read. With the string "11"
              // at i = 2 in "cab", idx is 1, then 2, so aValues[0] and aValues[1] are raised: the
              // gaps on both sides of the 'a'.
              const int64_t idx = int64_t(i) + 1 - int64_t(matchLength) + j;
              if (idx >= int64_t(aLeftMin) && idx <= int64_t(n) - int64_t(aRightMin)) {
                const uint8_t d = uint8_t(match[j] - '0');
                uint8_t& value = aValues[idx - 1];
                // The highest digit wins a gap, and count moves only when the parity changes: 1
                // raised to 2 takes a break away, 2 raised to 3 adds one, 1 raised to 3 changes
                // nothing.
                if (d > value) {
                  if ((d & 1) != (value & 1)) {
                    count += (d & 1) ? 1 : -1;
                  }
                  value = d;
                }
              }
            }
          }
        } else {
          st.reset();
        }
        break;
      }
      const uint32_t fallback = Read32(record);
      // A usable fallback tries the same byte again. Without one the byte is given up and the walk
      // goes on from the start state.
      if (fallback == kNoState || !StateRecordSize(fallback)) {
        st = startPresent ? std::optional<uint32_t>(0) : std::nullopt;
        break;
      }
      st = fallback;
    }
  }

  auto clear = [&](uint32_t aIndex) {
    if (aValues[aIndex] & 1) {
      --count;
    }
    aValues[aIndex] = 0;
  };
  // Clears the gaps inside and after the first aLeftMin - 1 characters. With aLeftMin = 3 and
  // "äbc", the two bytes of ä count 1 and b makes 2, so aValues[0] to aValues[2] become 0 and the
  // first break can only come after c.
  if (aLeftMin >= 2) {
    uint32_t k = 0;
    uint32_t chars = 0;
    do {
      clear(k);
      if (aWord[k] < 0x80) {
        // Digits add nothing, so they cannot help to fill a minimum.
        chars += IsAsciiDigit(aWord[k]) ? 0 : 1;
        k += 1;
      } else if (aWord[k] == 0xEF && k + 2 < n && aWord[k + 1] == 0xAC) {
        chars += LigatureLength(aWord[k + 2]);
        clear(k + 1);
        clear(k + 2);
        k += 3;
      } else {
        k += 1;
        while (k < n && aWord[k] >= 0x80 && aWord[k] <= 0xBF) {
          clear(k);
          k += 1;
        }
        chars += 1;
      }
    } while (chars < aLeftMin - 1 && k < n);
  }
  {
    // Counts characters backwards, at their lead bytes, clearing the gaps passed. With aRightMin =
    // 2 and "abcd", d makes 1, then aValues[2] is cleared and c makes 2, so the last possible
    // break is after b. The length test at the top has already refused n = 0, so n - 1 does not
    // wrap.
    uint32_t k = n - 1;
    uint32_t chars = 0;
    for (;;) {
      // The last byte's value is passed over: for a part of a compound it holds the boundary an
      // earlier level set.
      if (k < n - 1) {
        clear(k);
      }
      if (aWord[k] < 0x80) {
        chars += IsAsciiDigit(aWord[k]) ? 0 : 1;
      } else if (aWord[k] >= 0xC0) {
        chars += (aWord[k] == 0xEF && k + 2 < n && aWord[k + 1] == 0xAC)
                     ? LigatureLength(aWord[k + 2])
                     : 1;
      }
      if (k == 0) {
        break;
      }
      k -= 1;
      if (chars >= aRightMin) {
        break;
      }
    }
  }
  return count;
}

// ---- HyphenationTable ------------------------------------------------------------------------

uint32_t HyphenationTable::LevelCount() const { return ReadLE32(mData, mLength, 4); }

// The level offsets stand from byte 8 on, 4 bytes each. A level ends where the next one starts,
// the last at the end of the table; it needs 8 bytes for its two bases.
std::optional<TableLevel> HyphenationTable::Level(uint32_t aIndex) const {
  const uint64_t entry = 8 + 4 * uint64_t(aIndex);
  if (entry + 4 > mLength) {
    return std::nullopt;
  }
  const uint64_t start = ReadLE32(mData, mLength, size_t(entry));
  uint64_t end = mLength;
  if (uint64_t(aIndex) + 1 < LevelCount()) {
    if (entry + 8 > mLength) {
      return std::nullopt;
    }
    end = ReadLE32(mData, mLength, size_t(entry + 4));
  }
  if (start > end || end > mLength || end - start < 8) {
    return std::nullopt;
  }
  return TableLevel(mData + start, uint32_t(end - start));
}

int32_t HyphenationTable::FindHyphenValues(const uint8_t* aWord, uint32_t aLength, uint8_t* aValues,
                                           uint32_t aValuesLength) const {
  memset(aValues, 0, aValuesLength);
  std::optional<TableLevel> top = Level(0);
  if (!top) {
    return 0;
  }
  const uint32_t n = aLength;
  const uint32_t lh = top->Minimum(0), rh = top->Minimum(1);
  const uint32_t clh = top->Minimum(2), crh = top->Minimum(3);
  if (n < lh + rh) {
    return 0;
  }
  // Kept apart from count because the no-hyphen pass runs only if the first level itself found a
  // break.
  const int32_t topCount = top->FindLevelValues(aWord, aValues, n, lh, rh);
  int32_t count = topCount;
  const uint32_t levels = LevelCount();
  for (uint32_t l = 1; l < levels; ++l) {
    std::optional<TableLevel> level = Level(l);
    if (!level) {
      break;
    }
    if (count > 0) {
      uint32_t begin = 0;
      uint32_t left = lh;
      // Here aValues[p - 1] is the gap before byte p. If aValues[4] is the only odd value of a
      // 12-byte word, the first 5 bytes are searched with lh and crh, the other 7 with clh and rh.
      // The nested call writes only below index p, so the scan never takes its new breaks for
      // boundaries.
      for (uint32_t p = lh; p + rh <= n; ++p) {
        if (!(aValues[p - 1] & 1)) {
          continue;
        }
        if (p - 1 > begin) {
          // Values left inside the part would compete with this level's digits, so they go; the
          // boundary at p - 1 stays.
          for (uint32_t k = begin; k + 1 < p; ++k) {
            if (aValues[k] & 1) {
              --count;
            }
            aValues[k] = 0;
          }
          count += level->FindLevelValues(aWord + begin, aValues + begin, p - begin, left, crh);
        }
        begin = p;
        left = clh;
      }
      if (begin == 0) {
        count += level->FindLevelValues(aWord, aValues, n, lh, rh);
      } else if (begin < n) {
        count += level->FindLevelValues(aWord + begin, aValues + begin, n - begin, clh, rh);
      }
    } else {
      count += level->FindLevelValues(aWord, aValues, n, lh, rh);
    }
  }

  const uint8_t* noHyphen;
  uint32_t noHyphenLength;
  if (topCount > 0 && count > 0 && top->StringAt(top->Read16(8), &noHyphen, &noHyphenLength) &&
      noHyphenLength >= 1) {
    for (uint32_t p = lh; p + rh <= n; ++p) {
      if (!(aValues[p - 1] & 1)) {
        continue;
      }
      // The items are the NUL-separated pieces of the string, empty ones included.
      uint32_t itemStart = 0;
      for (uint32_t k = 0; k <= noHyphenLength; ++k) {
        if (k < noHyphenLength && noHyphen[k] != 0) {
          continue;
        }
        const uint8_t* item = noHyphen + itemStart;
        const uint32_t size = k - itemStart;
        itemStart = k + 1;
        // An item removes the break if it stands directly after the gap or directly before it. An
        // item of size 0 fits at each gap.
        const bool starts = p + size <= n && memcmp(aWord + p, item, size) == 0;
        const bool ends = size <= p && memcmp(aWord + p - size, item, size) == 0;
        if (starts || ends) {
          aValues[p - 1] = 0;
          --count;
          break;
        }
      }
    }
  }
  return count;
}

// ---- Validation and lookup entries -----------------------------------------------------------

namespace {

// The fallbacks of the states that lookup can reach must not form a cycle, or the fallback walk
// would never end. Written tables fall back to shorter texts (or, compressed, to merged states
// of such texts), so their fallback chains always end.
bool ValidateLevelFallbacks(const TableLevel& aLevel) {
  if (!aLevel.StateRecordSize(0)) {
    return true;  // lookup never leaves the (absent) start state
  }
  const uint32_t stateBytes = aLevel.StringDataBase() - aLevel.StateDataBase();
  enum : uint8_t { kUnseen, kReached, kOnChain, kDone };
  std::vector<uint8_t> mark(stateBytes, kUnseen);
  std::vector<uint32_t> queue{0};
  mark[0] = kReached;
  auto fallbackOf = [&](uint32_t aState) -> std::optional<uint32_t> {
    const uint32_t fallback = aLevel.Read32(aLevel.StateDataBase() + aState);
    if (fallback == kNoState || !aLevel.StateRecordSize(fallback)) {
      return std::nullopt;
    }
    return fallback;
  };
  // Collects the states that transitions and fallbacks reach from state 0, each once.
  // StateRecordSize has to be asked before mark is indexed, since an absent target may lie beyond
  // the vector.
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t state = queue[head];
    const uint32_t record = aLevel.StateDataBase() + state;
    const uint32_t transitions = record + (aLevel.Byte(record + 7) ? 12 : 8);
    for (uint32_t t = 0; t < aLevel.Byte(record + 6); ++t) {
      const uint32_t at = transitions + 4 * t;
      const uint32_t target = uint32_t(aLevel.Byte(at)) | uint32_t(aLevel.Byte(at + 1)) << 8 |
                              uint32_t(aLevel.Byte(at + 2)) << 16;
      if (aLevel.StateRecordSize(target) && mark[target] == kUnseen) {
        mark[target] = kReached;
        queue.push_back(target);
      }
    }
    if (std::optional<uint32_t> fallback = fallbackOf(state);
        fallback && mark[*fallback] == kUnseen) {
      mark[*fallback] = kReached;
      queue.push_back(*fallback);
    }
  }
  std::vector<uint32_t> chain;
  // Follows each chain until it ends, joins a finished one or meets itself: with fallbacks 20 to
  // 40 and 40 to 20, the walk finds 20 still kOnChain and refuses. Marking finished chains kDone
  // keeps a state from being walked twice.
  for (uint32_t start : queue) {
    chain.clear();
    std::optional<uint32_t> state = start;
    while (state && mark[*state] == kReached) {
      mark[*state] = kOnChain;
      chain.push_back(*state);
      state = fallbackOf(*state);
    }
    if (state && mark[*state] == kOnChain) {
      return false;
    }
    for (uint32_t done : chain) {
      mark[done] = kDone;
    }
  }
  return true;
}

bool IsValidUtf8(const char* aWord, uint32_t aLength) {
  const char* p = aWord;
  const char* end = aWord + aLength;
  while (p < end) {
    bool error = false;
    (void)unicode::NextUtf8CodePoint(&p, end, &error);  // only validity matters here
    if (error) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidateHyphenationTable(const uint8_t* aData, size_t aLength) {
  if (!aData || aLength < 8 || memcmp(aData, kMagic, 4) != 0) {
    return false;
  }
  HyphenationTable table(aData, aLength);
  const uint32_t levels = table.LevelCount();
  // Each level has a 16-byte header, so an impossible count is refused before the loop; 64 bits
  // keep the product from wrapping.
  if (levels == 0 || uint64_t(levels) * 16 + 8 > aLength) {
    return false;
  }
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < levels; ++i) {
    std::optional<TableLevel> level = table.Level(i);
    if (!level) {
      return false;
    }
    const uint64_t start = uint64_t(ReadLE32(aData, aLength, 8 + 4 * size_t(i)));
    if (start < previousEnd) {
      return false;
    }
    previousEnd = start + level->Length();
    // States lie behind the 16-byte header and strings behind the states. ValidateLevelFallbacks
    // needs this settled, as it sizes a vector by the difference of the two bases.
    if (level->Length() < 16 || level->StateDataBase() < 16 ||
        level->StringDataBase() < level->StateDataBase() ||
        level->Length() < level->StringDataBase()) {
      return false;
    }
    if (!ValidateLevelFallbacks(*level)) {
      return false;
    }
  }
  return true;
}

int32_t FindHyphenValuesChecked(const uint8_t* aTable, size_t aTableLength, const char* aWord,
                                uint32_t aWordLength, uint8_t* aValues, uint32_t aValuesLength) {
  // A refused call leaves aValues untouched.
  if (aValuesLength < aWordLength || !IsValidUtf8(aWord, aWordLength)) {
    return -1;
  }
  return HyphenationTable(aTable, aTableLength)
      .FindHyphenValues(reinterpret_cast<const uint8_t*>(aWord), aWordLength, aValues,
                        aValuesLength);
}

// ---- LoadedTable -----------------------------------------------------------------------------

LoadedTable* LoadedTable::Load(const char* aUtf8Path) {
  bqCString path8(aUtf8Path);
  if (!IsValidUtf8(path8.get(), path8.Length())) {
    return nullptr;
  }
  bqString path;
  AssignUtf8AsUtf16(path, std::span<const char>(path8.get(), path8.Length()));
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.get()), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  LARGE_INTEGER size{};
  HANDLE mapping = nullptr;
  // The lower bound is the magic and the level count; the upper one keeps level lengths within 32
  // bits.
  if (GetFileSizeEx(file, &size) && size.QuadPart >= 8 && size.QuadPart < (int64_t(1) << 32)) {
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  }
  // The mapping object keeps the file's contents available, so the file handle can go now, whether
  // or not the mapping succeeded.
  CloseHandle(file);
  if (!mapping) {
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  // Validation comes before the object exists, so a LoadedTable never holds a refused table. The
  // caller owns the returned object.
  if (!view ||
      !ValidateHyphenationTable(static_cast<const uint8_t*>(view), size_t(size.QuadPart))) {
    if (view) {
      UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return nullptr;
  }
  auto* table = new LoadedTable();
  table->mMapping = mapping;
  table->mData = static_cast<const uint8_t*>(view);
  table->mLength = size_t(size.QuadPart);
  return table;
}

LoadedTable::~LoadedTable() {
  // Pointers obtained from Data() end with the view.
  if (mData) {
    UnmapViewOfFile(mData);
  }
  if (mMapping) {
    CloseHandle(mMapping);
  }
}

}  // namespace halvane::hyphenation
