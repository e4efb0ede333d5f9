// The shared preference map: a read-only image of the parent's preferences, built once into a
// shared-memory section that the parent and every child map unchanged. FrozenPrefMapBuilder
// lays the image out (header, 12-byte entries sorted by name, then the key texts, the integer and
// string value arrays and the value texts); FrozenPrefMapView reads an image in place after
// checking every offset, size, slot and text of it against the bytes it has, so a broken image
// from another process is refused before any lookup and never read outside its bounds.
//
//   FrozenPrefMapBuilder builder;
//   builder.AddInt(name, flags, 5, 0);
//   std::vector<uint8_t> image = builder.BuildImage();
//   std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
//
// The builder is used by one thread and keeps pointers to the names it is given until it is
// built; a view borrows the bytes it reads and may be shared by any threads.
#ifndef MODULES_LIBPREF_SHAREDMAP_SHAREDPREFMAP_H_
#define MODULES_LIBPREF_SHAREDMAP_SHAREDPREFMAP_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/glue/SharedMemory.h"
#include "kelcom/base/bqError.h"
#include "modules/libpref/parser/PrefValue.h"

// The flags a caller hands to every Add.
struct SharedPrefFlags {
  bool mHasDefaultValue = false;
  bool mHasUserValue = false;
  bool mIsSticky = false;
  bool mIsLocked = false;
  bool mIsSanitized = false;
  bool mIsSkippedByIteration = false;

  uint8_t Byte() const {
    return uint8_t(mHasDefaultValue | (mHasUserValue << 1) | (mIsSticky << 2) | (mIsLocked << 3) |
                   (mIsSanitized << 4) | (mIsSkippedByIteration << 5));
  }
};

// The bits of an entry's flag byte.
namespace SharedPrefEntryBits {
constexpr uint8_t kTypeMask = 0x03;
constexpr uint8_t kHasDefault = 0x04;
constexpr uint8_t kHasUser = 0x08;
constexpr uint8_t kSticky = 0x10;
constexpr uint8_t kLocked = 0x20;
constexpr uint8_t kSanitized = 0x40;
constexpr uint8_t kSkippedByIteration = 0x80;
}  // namespace SharedPrefEntryBits

constexpr uint32_t kFrozenPrefMapHeaderSize = 104;
constexpr uint32_t kSharedPrefEntrySize = 12;
// Slot numbers are 16 bits wide.
constexpr uint32_t kMaxSharedPrefSlots = 65536;

class FrozenPrefMapBuilder {
 public:
  FrozenPrefMapBuilder();

  // aName's characters must stay valid until the image is built; each name is added once.
  // Values that the flags say are absent are passed as false, 0 or the empty text.
  void AddBool(std::string_view aName, const SharedPrefFlags& aFlags, bool aDefault, bool aUser);
  void AddInt(std::string_view aName, const SharedPrefFlags& aFlags, int32_t aDefault,
              int32_t aUser);
  // The texts are copied.
  void AddString(std::string_view aName, const SharedPrefFlags& aFlags, std::string_view aDefault,
                 std::string_view aUser);

  // The image bytes; the builder is empty afterwards. More than 65,536 slots in one value array
  // stop the process: 16-bit slot numbers could not address them.
  std::vector<uint8_t> BuildImage();
  // The image in a new shared-memory section, frozen read-only. BQ_ERROR_FAILURE with an empty
  // handle when the section cannot be made (the builder keeps its contents) or frozen.
  bqresult Build(halvane::ipc::ReadOnlySharedMemoryHandle* aHandle, uint64_t* aSize);

 private:
  struct TextRef {
    uint32_t mOffset = 0;
    uint32_t mLength = 0;
  };
  struct Entry {
    std::string_view mName;
    TextRef mNameRef;
    uint16_t mSlot = 0;   // integers and strings
    bool mHasUser = false;
    uint8_t mBoolDefault = 0;
    uint8_t mBoolUser = 0;
    uint8_t mFlags = 0;
  };
  struct IntRow {
    int32_t mDefault;
    int32_t mUser;
  };
  struct StringRow {
    TextRef mDefault;
    TextRef mUser;
  };

  TextRef AddName(std::string_view aName);
  TextRef AddValueText(std::string_view aText);
  uint16_t NextSlot(size_t aCount);
  size_t ImageSize() const;
  void WriteImage(uint8_t* aImage);
  void Clear();

  std::vector<std::string_view> mKeyTexts;
  uint32_t mKeyTextSize = 0;
  std::unordered_map<std::string, uint32_t> mValueTexts;
  std::vector<const std::string*> mValueTextOrder;
  uint32_t mValueTextSize = 0;
  std::vector<IntRow> mIntUserRows;
  std::unordered_map<int32_t, uint16_t> mIntDefaults;
  std::vector<int32_t> mIntDefaultOrder;
  std::vector<StringRow> mStringUserRows;
  std::unordered_map<uint64_t, uint16_t> mStringDefaults;
  std::vector<TextRef> mStringDefaultOrder;
  std::vector<Entry> mEntries;
};

// A checked image. Names and texts point into the image and live as long as its bytes.
class FrozenPrefMapView {
 public:
  // The view of aLength bytes at aData, or nothing when any header offset or size, entry, slot
  // or text lies outside the image or a text is not zero-terminated.
  static std::optional<FrozenPrefMapView> Open(const uint8_t* aData, size_t aLength);

  uint32_t Count() const { return mCount; }
  // The index of the entry named aName (a whole-name match), or nothing.
  std::optional<uint32_t> Find(std::string_view aName) const;

  std::string_view NameAt(uint32_t aIndex) const;
  uint8_t FlagsAt(uint32_t aIndex) const;
  PrefType TypeAt(uint32_t aIndex) const {
    return PrefType(FlagsAt(aIndex) & SharedPrefEntryBits::kTypeMask);
  }
  bool HasDefaultAt(uint32_t aIndex) const {
    return FlagsAt(aIndex) & SharedPrefEntryBits::kHasDefault;
  }
  bool HasUserAt(uint32_t aIndex) const { return FlagsAt(aIndex) & SharedPrefEntryBits::kHasUser; }
  bool IsStickyAt(uint32_t aIndex) const { return FlagsAt(aIndex) & SharedPrefEntryBits::kSticky; }
  bool IsLockedAt(uint32_t aIndex) const { return FlagsAt(aIndex) & SharedPrefEntryBits::kLocked; }
  bool IsSkippedByIterationAt(uint32_t aIndex) const {
    return FlagsAt(aIndex) & SharedPrefEntryBits::kSkippedByIteration;
  }
  // Values of aKind as stored (absent values read as false, 0 or the empty text).
  bool BoolAt(uint32_t aIndex, PrefValueKind aKind) const;
  int32_t IntAt(uint32_t aIndex, PrefValueKind aKind) const;
  // Zero-terminated in the image.
  std::string_view StringAt(uint32_t aIndex, PrefValueKind aKind) const;

  // The kind a read of aType and aKind answers from: BQ_ERROR_UNEXPECTED for another type or a
  // missing value; a locked entry answers user reads with its default.
  bqresult ChooseValueKind(uint32_t aIndex, PrefType aType, PrefValueKind aKind,
                           PrefValueKind* aChosen) const;

 private:
  struct Block {
    uint64_t mOffset;
    uint64_t mSize;
  };
  enum BlockIndex { kKeys, kUserInts, kDefaultInts, kUserStrings, kDefaultStrings, kValueTexts };

  FrozenPrefMapView() = default;
  uint32_t Le32(uint64_t aOffset) const;
  uint16_t ValueAt(uint32_t aIndex) const;
  // The zero-terminated text of aLength bytes at aOffset of block aBlock, or nothing.
  std::optional<std::string_view> TextIn(BlockIndex aBlock, uint32_t aOffset,
                                         uint32_t aLength) const;
  std::string_view StringRefAt(BlockIndex aBlock, uint32_t aSlot) const;

  const uint8_t* mData = nullptr;
  size_t mLength = 0;
  uint32_t mCount = 0;
  Block mBlocks[6] = {};
};

#endif  // MODULES_LIBPREF_SHAREDMAP_SHAREDPREFMAP_H_
