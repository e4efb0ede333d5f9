/*
 * Packs preferences into one flat little-endian image and reads values back from such an image in
 * place. Adding a preference only collects it: names and value texts get offsets, integers and
 * strings get slot numbers, booleans stay in their entry. Building derives the block layout from
 * the collected counts, writes the image and empties the builder. On the reading side Open must
 * succeed first, because the other accessors index the bytes by what it has checked. A lookup goes
 * from a name to an entry index by binary search, then through the entry's slot to the value.
 */
#include "modules/libpref/sharedmap/SharedPrefMap.h"

#include <string.h>

#include <algorithm>

#include "kelcom/base/ProcessStops.h"
#include "vazazar/zip/ZipSpanReader.h"

namespace {

// The archive reader's bounded little-endian cursor serves this image as well.
using SpanReader = halvane::zip_detail::ZipSpanReader;

// Adding 3 and clearing the low two bits leaves multiples of 4 alone: 119 becomes 120, and 120
// stays 120.
constexpr uint64_t RoundUp4(uint64_t aValue) { return (aValue + 3) & ~uint64_t(3); }

// The Put helpers store single bytes, low byte first, so the image is the same on any host and aAt
// needs no alignment.
void PutLe16(uint8_t* aAt, uint16_t aValue) {
  aAt[0] = uint8_t(aValue);
  aAt[1] = uint8_t(aValue >> 8);
}
void PutLe32(uint8_t* aAt, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) {
    aAt[i] = uint8_t(aValue >> (8 * i));
  }
}
void PutLe64(uint8_t* aAt, uint64_t aValue) {
  PutLe32(aAt, uint32_t(aValue));
  PutLe32(aAt + 4, uint32_t(aValue >> 32));
}

// Offsets and sizes in the order keys, user integers, default integers, user strings, default
// strings, value texts. The indexes must match FrozenPrefMapView::BlockIndex. Two 4-byte words and
// six 16-byte pairs make up the 104-byte header, so another block would change that constant too.
struct Layout {
  uint64_t mOffsets[6];
  uint64_t mSizes[6];
  uint64_t mTotal;
};

}  // namespace

// ---- The builder -------------------------------------------------------------------------------

FrozenPrefMapBuilder::FrozenPrefMapBuilder() {
  mKeyTexts.reserve(4000);
  mEntries.reserve(4000);
  mIntUserRows.reserve(256);
  mStringUserRows.reserve(256);
}

// Gives the name the next free offset in the key block, counting one more byte for its closing
// zero. Offsets follow the order of adding, not the sorted order: "b" and then "a" get 0 and 2.
// Only the view is kept, not the characters.
FrozenPrefMapBuilder::TextRef FrozenPrefMapBuilder::AddName(std::string_view aName) {
  TextRef ref{mKeyTextSize, uint32_t(aName.size())};
  mKeyTexts.push_back(aName);
  mKeyTextSize += uint32_t(aName.size()) + 1;
  return ref;
}

// Stores each distinct text once. A repeated text finds its old entry in the map and returns the
// offset given the first time, so equal texts have equal offsets.
FrozenPrefMapBuilder::TextRef FrozenPrefMapBuilder::AddValueText(std::string_view aText) {
  auto [it, added] = mValueTexts.try_emplace(std::string(aText), mValueTextSize);
  if (added) {
    // Pointers to the keys of an unordered_map stay valid when it rehashes, so the order list can
    // refer to them while more texts are added.
    mValueTextOrder.push_back(&it->first);
    mValueTextSize += uint32_t(aText.size()) + 1;
  }
  return TextRef{it->second, uint32_t(aText.size())};
}

uint16_t FrozenPrefMapBuilder::NextSlot(size_t aCount) {
  // Build refuses the image once any array has more slots than 16 bits can number.
  return uint16_t(aCount);
}

void FrozenPrefMapBuilder::AddBool(std::string_view aName, const SharedPrefFlags& aFlags,
                                   bool aDefault, bool aUser) {
  Entry entry;
  entry.mName = aName;
  entry.mNameRef = AddName(aName);
  entry.mBoolDefault = aDefault ? 1 : 0;
  entry.mBoolUser = aUser ? 1 : 0;
  // Byte() fills six bits, so the shift leaves the low two free for the type. A boolean with only
  // a default gives 1 << 2 | 3 = 0x07.
  entry.mFlags = uint8_t(aFlags.Byte() << 2) | uint8_t(PrefType::Bool);
  mEntries.push_back(entry);
}

void FrozenPrefMapBuilder::AddInt(std::string_view aName, const SharedPrefFlags& aFlags,
                                  int32_t aDefault, int32_t aUser) {
  Entry entry;
  // A preference with a user value gets a row of its own, because its one slot number must find
  // both the default and the user value. Without one, only the default matters and equal defaults
  // can share a slot.
  if (aFlags.mHasUserValue) {
    entry.mSlot = NextSlot(mIntUserRows.size());
    entry.mHasUser = true;
    mIntUserRows.push_back({aDefault, aUser});
  } else {
    // The size is taken before the insertion, so a new default gets the next number and a known
    // one keeps its first. These numbers start at 0 and are moved behind the user rows in
    // WriteImage, when the count of those is final.
    auto [it, added] = mIntDefaults.try_emplace(aDefault, NextSlot(mIntDefaults.size()));
    if (added) {
      mIntDefaultOrder.push_back(aDefault);
    }
    entry.mSlot = it->second;
  }
  entry.mName = aName;
  entry.mNameRef = AddName(aName);
  entry.mFlags = uint8_t(aFlags.Byte() << 2) | uint8_t(PrefType::Int);
  mEntries.push_back(entry);
}

void FrozenPrefMapBuilder::AddString(std::string_view aName, const SharedPrefFlags& aFlags,
                                     std::string_view aDefault, std::string_view aUser) {
  Entry entry;
  const TextRef defaultRef = AddValueText(aDefault);
  if (aFlags.mHasUserValue) {
    const TextRef userRef = AddValueText(aUser);
    entry.mSlot = NextSlot(mStringUserRows.size());
    entry.mHasUser = true;
    mStringUserRows.push_back({defaultRef, userRef});
  } else {
    // Value texts are stored once and take at least their zero byte, so offset and length together
    // identify a text and can stand in for it as the key.
    const uint64_t key = uint64_t(defaultRef.mOffset) | (uint64_t(defaultRef.mLength) << 32);
    auto [it, added] = mStringDefaults.try_emplace(key, NextSlot(mStringDefaults.size()));
    if (added) {
      mStringDefaultOrder.push_back(defaultRef);
    }
    entry.mSlot = it->second;
  }
  entry.mName = aName;
  entry.mNameRef = AddName(aName);
  entry.mFlags = uint8_t(aFlags.Byte() << 2) | uint8_t(PrefType::String);
  mEntries.push_back(entry);
}

namespace {

// Places the blocks one after another behind the entries. ImageSize and WriteImage both rely on
// it, so the allocated size and the written offsets agree. One entry named "ab" ends the entries
// at 104 + 12 = 116; its 3 key bytes end at 119, and the next block starts at 120.
Layout ComputeLayout(uint64_t aCount, uint64_t aKeySize, uint64_t aUserInts, uint64_t aDefaultInts,
                     uint64_t aUserStrings, uint64_t aDefaultStrings, uint64_t aValueSize) {
  Layout layout;
  layout.mOffsets[0] = kFrozenPrefMapHeaderSize + kSharedPrefEntrySize * aCount;
  layout.mSizes[0] = aKeySize;
  layout.mOffsets[1] = RoundUp4(layout.mOffsets[0] + aKeySize);
  layout.mSizes[1] = 4 * aUserInts;
  layout.mOffsets[2] = RoundUp4(layout.mOffsets[1] + layout.mSizes[1]);
  // The default array also holds the defaults of the user rows, in its first aUserInts places. The
  // string arrays follow the same scheme with 8-byte offset and length pairs.
  layout.mSizes[2] = 4 * (aUserInts + aDefaultInts);
  layout.mOffsets[3] = RoundUp4(layout.mOffsets[2] + layout.mSizes[2]);
  layout.mSizes[3] = 8 * aUserStrings;
  layout.mOffsets[4] = RoundUp4(layout.mOffsets[3] + layout.mSizes[3]);
  layout.mSizes[4] = 8 * (aUserStrings + aDefaultStrings);
  // No rounding is needed here: the block before starts on a multiple of 4 and its size is a
  // multiple of 8.
  layout.mOffsets[5] = layout.mOffsets[4] + layout.mSizes[4];
  layout.mSizes[5] = aValueSize;
  layout.mTotal = layout.mOffsets[5] + aValueSize;
  return layout;
}

}  // namespace

size_t FrozenPrefMapBuilder::ImageSize() const {
  return size_t(ComputeLayout(mEntries.size(), mKeyTextSize, mIntUserRows.size(),
                              mIntDefaults.size(), mStringUserRows.size(), mStringDefaults.size(),
                              mValueTextSize)
                    .mTotal);
}

void FrozenPrefMapBuilder::WriteImage(uint8_t* aImage) {
  // User rows and shared defaults are counted together because both take places in the default
  // array. The check must come before any slot is written, since NextSlot has already cut the
  // numbers to 16 bits and a 65,537th value would carry a used one.
  if (mIntUserRows.size() + mIntDefaults.size() > kMaxSharedPrefSlots ||
      mStringUserRows.size() + mStringDefaults.size() > kMaxSharedPrefSlots) {
    HLV_CRASH("The shared preference map cannot hold more than 65536 values of one type");
  }
  const uint32_t userInts = uint32_t(mIntUserRows.size());
  const uint32_t userStrings = uint32_t(mStringUserRows.size());
  const Layout layout =
      ComputeLayout(mEntries.size(), mKeyTextSize, userInts, mIntDefaults.size(), userStrings,
                    mStringDefaults.size(), mValueTextSize);

  PutLe32(aImage, uint32_t(mEntries.size()));
  for (int i = 0; i < 6; ++i) {
    PutLe64(aImage + 8 + 16 * i, layout.mOffsets[i]);
    PutLe64(aImage + 16 + 16 * i, layout.mSizes[i]);
  }

  // Sorting pointers leaves mEntries as it is. The comparison reads the caller's name characters,
  // so they must still be alive here.
  std::vector<const Entry*> sorted;
  sorted.reserve(mEntries.size());
  for (const Entry& entry : mEntries) {
    sorted.push_back(&entry);
  }
  // Unsigned byte order, a name before every longer one that begins with it.
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* aLeft, const Entry* aRight) { return aLeft->mName < aRight->mName; });
  uint8_t* at = aImage + kFrozenPrefMapHeaderSize;
  for (const Entry* entry : sorted) {
    PutLe32(at, entry->mNameRef.mOffset);
    PutLe32(at + 4, entry->mNameRef.mLength);
    uint16_t value = 0;
    switch (PrefType(entry->mFlags & SharedPrefEntryBits::kTypeMask)) {
      case PrefType::Bool:
        // The default sits in the low byte and the user value in the high byte; BoolAt takes them
        // apart the same way.
        value = uint16_t(entry->mBoolDefault | (entry->mBoolUser << 8));
        break;
      case PrefType::Int:
        // Shared defaults lie behind the user rows. With one user row, shared slot 0 is stored as
        // 1, while the user row itself keeps slot 0.
        value = uint16_t(entry->mHasUser ? entry->mSlot : userInts + entry->mSlot);
        break;
      case PrefType::String:
        value = uint16_t(entry->mHasUser ? entry->mSlot : userStrings + entry->mSlot);
        break;
      case PrefType::None:
        break;
    }
    PutLe16(at + 8, value);
    at[10] = entry->mFlags;
    at += kSharedPrefEntrySize;
  }

  uint8_t* keys = aImage + layout.mOffsets[0];
  uint32_t offset = 0;
  // This must run in the order of AddName and step by the same size plus one, or the offsets
  // already stored in the entries would point at other names.
  for (std::string_view name : mKeyTexts) {
    memcpy(keys + offset, name.data(), name.size());
    offset += uint32_t(name.size()) + 1;
  }
  uint8_t* texts = aImage + layout.mOffsets[5];
  for (const std::string* text : mValueTextOrder) {
    memcpy(texts + mValueTexts[*text], text->data(), text->size());
  }

  uint8_t* userIntBlock = aImage + layout.mOffsets[1];
  uint8_t* defaultIntBlock = aImage + layout.mOffsets[2];
  // Both halves of a row go to the same slot of their arrays, which lets one number in the entry
  // serve either kind of read.
  for (uint32_t slot = 0; slot < userInts; ++slot) {
    PutLe32(defaultIntBlock + 4 * slot, uint32_t(mIntUserRows[slot].mDefault));
    PutLe32(userIntBlock + 4 * slot, uint32_t(mIntUserRows[slot].mUser));
  }
  for (uint32_t k = 0; k < mIntDefaultOrder.size(); ++k) {
    PutLe32(defaultIntBlock + 4 * (userInts + k), uint32_t(mIntDefaultOrder[k]));
  }
  uint8_t* userStringBlock = aImage + layout.mOffsets[3];
  uint8_t* defaultStringBlock = aImage + layout.mOffsets[4];
  auto putRef = [](uint8_t* aAt, const TextRef& aRef) {
    PutLe32(aAt, aRef.mOffset);
    PutLe32(aAt + 4, aRef.mLength);
  };
  for (uint32_t slot = 0; slot < userStrings; ++slot) {
    putRef(defaultStringBlock + 8 * slot, mStringUserRows[slot].mDefault);
    putRef(userStringBlock + 8 * slot, mStringUserRows[slot].mUser);
  }
  for (uint32_t k = 0; k < mStringDefaultOrder.size(); ++k) {
    putRef(defaultStringBlock + 8 * (userStrings + k), mStringDefaultOrder[k]);
  }
}

// The order list points at keys of mValueTexts, and the two size counters are the next offsets, so
// containers and counters have to be reset together.
void FrozenPrefMapBuilder::Clear() {
  mKeyTexts = {};
  mKeyTextSize = 0;
  mValueTextOrder = {};
  mValueTexts = {};
  mValueTextSize = 0;
  mIntUserRows = {};
  mIntDefaults = {};
  mIntDefaultOrder = {};
  mStringUserRows = {};
  mStringDefaults = {};
  mStringDefaultOrder = {};
  mEntries = {};
}

std::vector<uint8_t> FrozenPrefMapBuilder::BuildImage() {
  // The zero fill matters: WriteImage skips the second header word, the last byte of each entry,
  // the padding after the names and the zero that closes each text.
  std::vector<uint8_t> image(ImageSize(), 0);
  WriteImage(image.data());
  Clear();
  return image;
}

bqresult FrozenPrefMapBuilder::Build(halvane::ipc::ReadOnlySharedMemoryHandle* aHandle,
                                     uint64_t* aSize) {
  *aHandle = halvane::ipc::ReadOnlySharedMemoryHandle();
  *aSize = 0;
  const size_t size = ImageSize();
  halvane::ipc::FreezableSharedMemoryMapping region =
      halvane::ipc::FreezableSharedMemoryHandle::Create(size).Map();
  if (!region) {
    return BQ_ERROR_FAILURE;
  }
  // A new section reads as zero, so the gaps need no writing.
  WriteImage(region.Bytes());
  // From here the builder is empty even if the freeze fails, whereas a failed mapping returned
  // earlier with the contents kept.
  Clear();
  halvane::ipc::ReadOnlySharedMemoryHandle handle = std::move(region).Freeze();
  if (!handle) {
    return BQ_ERROR_FAILURE;
  }
  *aSize = size;
  *aHandle = std::move(handle);
  return BQ_OK;
}

// ---- The checked view --------------------------------------------------------------------------

std::optional<FrozenPrefMapView> FrozenPrefMapView::Open(const uint8_t* aData, size_t aLength) {
  SpanReader header(aData, aLength);
  FrozenPrefMapView view;
  view.mData = aData;
  view.mLength = aLength;
  uint32_t zero = 0;
  if (!header.ReadLE32(&view.mCount) || !header.ReadLE32(&zero)) {
    return std::nullopt;
  }
  for (Block& block : view.mBlocks) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (!header.ReadLE32(&low) || !header.ReadLE32(&high)) {
      return std::nullopt;
    }
    block.mOffset = low | (uint64_t(high) << 32);
    if (!header.ReadLE32(&low) || !header.ReadLE32(&high)) {
      return std::nullopt;
    }
    block.mSize = low | (uint64_t(high) << 32);
    // The offset is compared first so that the subtraction cannot wrap. An empty block may start
    // exactly at the end of the image.
    if (block.mOffset > aLength || block.mSize > aLength - block.mOffset) {
      return std::nullopt;
    }
  }
  // Computed in 64 bits, so even a count of 0xFFFFFFFF gives a large end that fails the next test
  // instead of wrapping to a small one.
  const uint64_t entriesEnd =
      uint64_t(kFrozenPrefMapHeaderSize) + uint64_t(kSharedPrefEntrySize) * view.mCount;
  if (entriesEnd > aLength || view.mBlocks[kKeys].mOffset < entriesEnd ||
      view.mBlocks[kUserInts].mSize % 4 || view.mBlocks[kDefaultInts].mSize % 4 ||
      view.mBlocks[kUserStrings].mSize % 8 || view.mBlocks[kDefaultStrings].mSize % 8) {
    return std::nullopt;
  }
  const uint64_t userInts = view.mBlocks[kUserInts].mSize / 4;
  const uint64_t allInts = view.mBlocks[kDefaultInts].mSize / 4;
  const uint64_t userStrings = view.mBlocks[kUserStrings].mSize / 8;
  const uint64_t allStrings = view.mBlocks[kDefaultStrings].mSize / 8;
  // Each user row has its default at the same slot, so the default array can't be the shorter one.
  if (userInts > allInts || userStrings > allStrings) {
    return std::nullopt;
  }
  // Every string slot's texts, then every entry's name and value.
  for (uint32_t slot = 0; slot < allStrings; ++slot) {
    const uint64_t at = view.mBlocks[kDefaultStrings].mOffset + 8 * uint64_t(slot);
    if (!view.TextIn(kValueTexts, view.Le32(at), view.Le32(at + 4))) {
      return std::nullopt;
    }
    if (slot < userStrings) {
      const uint64_t userAt = view.mBlocks[kUserStrings].mOffset + 8 * uint64_t(slot);
      if (!view.TextIn(kValueTexts, view.Le32(userAt), view.Le32(userAt + 4))) {
        return std::nullopt;
      }
    }
  }
  for (uint32_t i = 0; i < view.mCount; ++i) {
    const uint64_t at = kFrozenPrefMapHeaderSize + uint64_t(kSharedPrefEntrySize) * i;
    if (!view.TextIn(kKeys, view.Le32(at), view.Le32(at + 4))) {
      return std::nullopt;
    }
    const uint16_t value = view.ValueAt(i);
    const uint8_t flags = view.FlagsAt(i);
    const bool hasUser = flags & SharedPrefEntryBits::kHasUser;
    switch (PrefType(flags & SharedPrefEntryBits::kTypeMask)) {
      case PrefType::Int:
        // Default reads use the slot in the default array, so it must fit there in every case.
        // With the user flag set it must also fit the user array, which may be shorter.
        if (value >= allInts || (hasUser && value >= userInts)) {
          return std::nullopt;
        }
        break;
      case PrefType::String:
        if (value >= allStrings || (hasUser && value >= userStrings)) {
          return std::nullopt;
        }
        break;
      case PrefType::Bool:
      case PrefType::None:
        break;
    }
  }
  return view;
}

uint32_t FrozenPrefMapView::Le32(uint64_t aOffset) const {
  // Callers pass offsets inside the image; one outside reads as 0.
  if (aOffset > mLength || mLength - aOffset < 4) {
    return 0;
  }
  const uint8_t* p = mData + aOffset;
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// aIndex must be below the count; neither this nor FlagsAt checks it. Open calls them only after
// it has found that the entries fit.
uint16_t FrozenPrefMapView::ValueAt(uint32_t aIndex) const {
  const uint64_t at = kFrozenPrefMapHeaderSize + uint64_t(kSharedPrefEntrySize) * aIndex + 8;
  return uint16_t(mData[at] | (mData[at + 1] << 8));
}

uint8_t FrozenPrefMapView::FlagsAt(uint32_t aIndex) const {
  return mData[kFrozenPrefMapHeaderSize + uint64_t(kSharedPrefEntrySize) * aIndex + 10];
}

// The sum is made in 64 bits and cannot wrap. An empty text still needs its zero byte, so it fails
// in an empty block. Zero bytes within the text are accepted, as only the byte behind it is
// tested.
std::optional<std::string_view> FrozenPrefMapView::TextIn(BlockIndex aBlock, uint32_t aOffset,
                                                          uint32_t aLength) const {
  const Block& block = mBlocks[aBlock];
  // The text and its zero byte inside the block.
  if (uint64_t(aOffset) + aLength + 1 > block.mSize ||
      mData[block.mOffset + aOffset + aLength] != 0) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(mData + block.mOffset + aOffset),
                          aLength);
}

std::string_view FrozenPrefMapView::NameAt(uint32_t aIndex) const {
  if (aIndex >= mCount) {
    return std::string_view();
  }
  // Open checked every entry's name against the key block.
  const uint64_t at = kFrozenPrefMapHeaderSize + uint64_t(kSharedPrefEntrySize) * aIndex;
  return std::string_view(
      reinterpret_cast<const char*>(mData + mBlocks[kKeys].mOffset + Le32(at)), Le32(at + 4));
}

// Binary search over the half-open range from low to high. It depends on the order WriteImage
// sorts by, which is the same string_view comparison, and an empty map skips the loop.
std::optional<uint32_t> FrozenPrefMapView::Find(std::string_view aName) const {
  uint32_t low = 0;
  uint32_t high = mCount;
  while (low != high) {
    const uint32_t mid = low + (high - low) / 2;
    const int order = aName.compare(NameAt(mid));
    if (order == 0) {
      return mid;
    }
    if (order > 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return std::nullopt;
}

bool FrozenPrefMapView::BoolAt(uint32_t aIndex, PrefValueKind aKind) const {
  const uint16_t value = ValueAt(aIndex);
  return (aKind == PrefValueKind::Default ? value & 0xFF : value >> 8) != 0;
}

int32_t FrozenPrefMapView::IntAt(uint32_t aIndex, PrefValueKind aKind) const {
  const Block& block = mBlocks[aKind == PrefValueKind::Default ? kDefaultInts : kUserInts];
  const uint64_t slot = ValueAt(aIndex);
  // A user read of an entry without a user value ends here. With one user row, a shared default
  // has slot 1, and 4 * 1 + 4 = 8 exceeds the 4-byte user block, so the result is 0.
  if (4 * slot + 4 > block.mSize) {
    return 0;
  }
  return int32_t(Le32(block.mOffset + 4 * slot));
}

std::string_view FrozenPrefMapView::StringRefAt(BlockIndex aBlock, uint32_t aSlot) const {
  const Block& block = mBlocks[aBlock];
  // As with integers, the slot of a shared default lies behind the user array, so a user read of
  // it gives the empty text.
  if (8 * uint64_t(aSlot) + 8 > block.mSize) {
    return std::string_view();
  }
  const uint64_t at = block.mOffset + 8 * uint64_t(aSlot);
  return TextIn(kValueTexts, Le32(at), Le32(at + 4)).value_or(std::string_view());
}

std::string_view FrozenPrefMapView::StringAt(uint32_t aIndex, PrefValueKind aKind) const {
  return StringRefAt(aKind == PrefValueKind::Default ? kDefaultStrings : kUserStrings,
                     ValueAt(aIndex));
}

// Tests the type first, then the user value, then the default. On an error *aChosen is left
// untouched, so callers must look at the result before using it.
bqresult FrozenPrefMapView::ChooseValueKind(uint32_t aIndex, PrefType aType, PrefValueKind aKind,
                                            PrefValueKind* aChosen) const {
  if (TypeAt(aIndex) != aType) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (aKind == PrefValueKind::User && HasUserAt(aIndex) && !IsLockedAt(aIndex)) {
    *aChosen = PrefValueKind::User;
    return BQ_OK;
  }
  // User reads also arrive here when there is no user value or the entry is locked. A locked entry
  // with only a user value therefore gives an error.
  if (HasDefaultAt(aIndex)) {
    *aChosen = PrefValueKind::Default;
    return BQ_OK;
  }
  return BQ_ERROR_UNEXPECTED;
}
