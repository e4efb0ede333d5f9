/*
 * Builds and reads a sorted string table that lives in one shared memory region. The builder
 * collects pairs in an ordered map, and Finish lays them out, freezes the region and opens it
 * through FromHandle, the same entry point used for a handle that was received. FromHandle checks
 * the header and the bounds of the entries once, and the lookups rely on that and do no bounds
 * checks of their own.
 */
#include "intl/strres/SharedStringMap.h"

#include <string.h>

#include <string_view>

namespace halvane::intl {

namespace {
// "SSM1", the entry count, then {key offset, key length, value offset, value length} per entry
// sorted by key bytes; offsets are from the start of the region, values are 16-bit units.
constexpr uint8_t kMagic[4] = {'S', 'S', 'M', '1'};
constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kEntrySize = 16;

// Copying with memcpy avoids any alignment demand on the address; the bytes are taken in the
// machine's own order, as Finish wrote them.
uint32_t Read32(const uint8_t* aBytes) {
  uint32_t value;
  memcpy(&value, aBytes, 4);
  return value;
}
}  // namespace

uint32_t SharedStringMap::Release() {
  // The decremented value is kept in a local because the object must not be touched once another
  // thread may have released the last reference.
  uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

// Does no range check, so aIndex must be below mCount. Entry 2 starts at 8 + 16 * 2 = 40.
SharedStringMap::Entry SharedStringMap::EntryAt(uint32_t aIndex) const {
  const uint8_t* at = mMapping.Bytes() + kHeaderSize + kEntrySize * aIndex;
  return {Read32(at), Read32(at + 4), Read32(at + 8), Read32(at + 12)};
}

RefPtr<SharedStringMap> SharedStringMap::FromHandle(
    const ipc::ReadOnlySharedMemoryHandle& aHandle) {
  if (!aHandle) {
    return nullptr;
  }
  RefPtr<SharedStringMap> map = new SharedStringMap();
  // The map keeps its own handle beside the mapping so that CloneHandle can pass the region on
  // later.
  map->mHandle = aHandle.Clone();
  map->mMapping = map->mHandle.Map();
  if (!map->mMapping || map->mMapping.Size() < kHeaderSize ||
      memcmp(map->mMapping.Bytes(), kMagic, 4) != 0) {
    return nullptr;
  }
  const uint64_t size = map->mMapping.Size();
  const uint32_t count = Read32(map->mMapping.Bytes() + 4);
  // Three entries need 8 + 48 = 56 bytes. The sum is done in 64 bits so that a huge count cannot
  // wrap round to a small size.
  if (kHeaderSize + kEntrySize * uint64_t(count) > size) {
    return nullptr;
  }
  map->mCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    Entry entry = map->EntryAt(i);
    // The 64-bit sums matter here too: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits. Value
    // offsets must be even because GetValueAt reads them as char16_t. Key order is not checked,
    // though Get depends on it.
    if (uint64_t(entry.mKeyOffset) + entry.mKeyLength > size || entry.mValueOffset % 2 != 0 ||
        uint64_t(entry.mValueOffset) + 2 * uint64_t(entry.mValueLength) > size) {
      return nullptr;
    }
  }
  return map;
}

// Binary search over the half-open range from low to high. It compares bytes just as the builder's
// std::map orders its keys; on a miss aValue is left alone.
bool SharedStringMap::Get(const bqACString& aKey, bqAString& aValue) const {
  const std::string_view key(aKey.get(), aKey.Length());
  uint32_t low = 0, high = mCount;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const Entry entry = EntryAt(middle);
    const std::string_view here(reinterpret_cast<const char*>(mMapping.Bytes()) + entry.mKeyOffset,
                                entry.mKeyLength);
    const int order = here.compare(key);
    if (order == 0) {
      GetValueAt(middle, aValue);
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

void SharedStringMap::GetKeyAt(uint32_t aIndex, bqACString& aKey) const {
  const Entry entry = EntryAt(aIndex);
  aKey.AssignChars(reinterpret_cast<const char*>(mMapping.Bytes()) + entry.mKeyOffset,
                   entry.mKeyLength);
}

void SharedStringMap::GetValueAt(uint32_t aIndex, bqAString& aValue) const {
  const Entry entry = EntryAt(aIndex);
  aValue.AssignChars(reinterpret_cast<const char16_t*>(mMapping.Bytes() + entry.mValueOffset),
                     entry.mValueLength);
}

void SharedStringMapBuilder::Add(const bqACString& aKey, const bqAString& aValue) {
  // A key added twice keeps the later value.
  mEntries.insert_or_assign(std::string(aKey.get(), aKey.Length()),
                            std::u16string(aValue.get(), aValue.Length()));
}

RefPtr<SharedStringMap> SharedStringMapBuilder::Finish() {
  uint64_t keyBytes = 0, valueUnits = 0;
  for (const auto& [key, value] : mEntries) {
    keyBytes += key.size();
    valueUnits += value.size();
  }
  const uint64_t entries = kHeaderSize + kEntrySize * mEntries.size();
  // Rounds up to an even offset for the 16-bit values. One entry with a 3-byte key ends at 24 + 3
  // = 27, so values start at 28; with a 4-byte key they start at 28 as well.
  const uint64_t valueStart = (entries + keyBytes + 1) & ~uint64_t(1);
  const uint64_t size = valueStart + 2 * valueUnits;
  // Offsets are stored in 32 bits, so a larger table cannot be described.
  if (size > 0xFFFFFFFFu) {
    return nullptr;
  }
  ipc::FreezableSharedMemoryHandle handle = ipc::FreezableSharedMemoryHandle::Create(size);
  if (!handle) {
    return nullptr;
  }
  ipc::FreezableSharedMemoryMapping mapping = std::move(handle).Map();
  if (!mapping) {
    return nullptr;
  }
  uint8_t* bytes = mapping.Bytes();
  memcpy(bytes, kMagic, 4);
  const uint32_t count = uint32_t(mEntries.size());
  memcpy(bytes + 4, &count, 4);
  uint32_t keyAt = uint32_t(entries);
  uint32_t valueAt = uint32_t(valueStart);
  uint32_t index = 0;
  // The map iterates in key order, which gives the sorted entries that Get needs.
  for (const auto& [key, value] : mEntries) {
    const uint32_t fields[4] = {keyAt, uint32_t(key.size()), valueAt, uint32_t(value.size())};
    memcpy(bytes + kHeaderSize + kEntrySize * index++, fields, sizeof(fields));
    memcpy(bytes + keyAt, key.data(), key.size());
    memcpy(bytes + valueAt, value.data(), value.size() * 2);
    keyAt += uint32_t(key.size());
    valueAt += uint32_t(value.size() * 2);
  }
  ipc::ReadOnlySharedMemoryHandle readOnly = std::move(mapping).Freeze();
  return SharedStringMap::FromHandle(readOnly);
}

}  // namespace halvane::intl
