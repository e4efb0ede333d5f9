// Writing and reading ".lnk" files; see ShellLinkFormat.h.

#include "platform/win/posix/ShellLinkFormat.h"

#include <string.h>

#include <string_view>

namespace winpal {

namespace {

// The fixed header's length, counting this size field: the fields SerializeShellLink writes up to
// the link info add up to 76 bytes. ParseShellLink accepts no other value.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Each bit but the last says that an optional section is present. Sections carry no tag of their
// own, so a wrong bit makes a reader take one section for the next.
constexpr uint32_t kHasLinkTargetIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4,
                   kHasRelativePath = 0x8, kHasWorkingDir = 0x10, kHasArguments = 0x20,
                   kHasIconLocation = 0x40, kIsUnicode = 0x80;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kPropertyStoreSignature = 0xA0000009;
constexpr uint32_t kPropertyStorageVersion = 0x53505331;  // "1SPS"
constexpr uint16_t kVtLpwstr = 0x1F;
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} as stored (little-endian fields).
constexpr uint8_t kAppUserModelFormat[16] = {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                                             0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};
constexpr uint32_t kAppUserModelIdProperty = 5;

// Appends little-endian values byte by byte, whatever the host's byte order. Sizes not yet known
// are written as 0 and filled in later through PatchU32.
class Writer {
 public:
  void U8(uint8_t aValue) { mOut.push_back(aValue); }
  void U16(uint16_t aValue) {
    U8(uint8_t(aValue));
    U8(uint8_t(aValue >> 8));
  }
  void U32(uint32_t aValue) {
    U16(uint16_t(aValue));
    U16(uint16_t(aValue >> 16));
  }
  void Bytes(const uint8_t* aData, size_t aLength) {
    mOut.insert(mOut.end(), aData, aData + aLength);
  }
  void Units(std::u16string_view aText) {
    for (char16_t unit : aText) U16(uint16_t(unit));
  }
  // Overwrites four bytes that must already have been written; it does not grow the buffer.
  void PatchU32(size_t aAt, uint32_t aValue) {
    for (int i = 0; i < 4; ++i) mOut[aAt + i] = uint8_t(aValue >> (8 * i));
  }
  size_t Size() const { return mOut.size(); }
  std::vector<uint8_t> Take() { return std::move(mOut); }

 private:
  std::vector<uint8_t> mOut;
};

// Every bounds check of the reader lives here.
class Reader {
 public:
  // Keeps a pointer to the caller's bytes without copying them, so they must outlive this reader
  // and its sub-readers.
  Reader(const uint8_t* aData, size_t aLength) : mData(aData), mLength(aLength) {}
  // Cannot wrap, because mPos moves only after a check that keeps it at or below mLength.
  size_t Remaining() const { return mLength - mPos; }
  size_t Position() const { return mPos; }
  bool Skip(size_t aCount) {
    // Comparing with what remains, rather than adding to mPos, keeps a huge count from overflowing
    // the test.
    if (aCount > Remaining()) return false;
    mPos += aCount;
    return true;
  }
  bool U16(uint16_t* aOut) {
    if (Remaining() < 2) return false;
    *aOut = uint16_t(mData[mPos] | (mData[mPos + 1] << 8));
    mPos += 2;
    return true;
  }
  bool U32(uint32_t* aOut) {
    uint16_t low, high;
    // All four bytes are checked first, so a failed read does not consume half of the value.
    if (Remaining() < 4 || !U16(&low) || !U16(&high)) return false;
    *aOut = uint32_t(low) | (uint32_t(high) << 16);
    return true;
  }
  bool Bytes(uint8_t* aOut, size_t aCount) {
    if (aCount > Remaining()) return false;
    memcpy(aOut, mData + mPos, aCount);
    mPos += aCount;
    return true;
  }
  bool Units(size_t aCount, std::u16string* aOut) {
    // Dividing the remainder avoids overflow in aCount * 2 and bounds the resize below by the data
    // really present.
    if (aCount > Remaining() / 2) return false;
    aOut->resize(aCount);
    for (size_t i = 0; i < aCount; ++i) {
      uint16_t unit;
      U16(&unit);
      (*aOut)[i] = char16_t(unit);
    }
    return true;
  }
  // A sub-reader over the next aCount bytes, which this reader then skips.
  bool Sub(size_t aCount, Reader* aOut) {
    if (aCount > Remaining()) return false;
    *aOut = Reader(mData + mPos, aCount);
    mPos += aCount;
    return true;
  }
  // A terminated UTF-16 string starting at aOffset of this reader's range.
  bool WideAt(size_t aOffset, std::u16string* aOut) const {
    // The offset counts from the start of the range, not from the current position, and the
    // position is left alone. Text that reaches the end without a terminator is a failure.
    if (aOffset > mLength) return false;
    Reader at(mData + aOffset, mLength - aOffset);
    aOut->clear();
    for (uint16_t unit;;) {
      if (!at.U16(&unit)) return false;
      if (unit == 0) return true;
      aOut->push_back(char16_t(unit));
    }
  }
  bool AnsiAt(size_t aOffset, std::u16string* aOut) const {
    if (aOffset > mLength) return false;
    aOut->clear();
    for (size_t i = aOffset; i < mLength; ++i) {
      if (mData[i] == 0) return true;
      aOut->push_back(char16_t(mData[i]));  // Latin-1 view of the ANSI text
    }
    return false;
  }

 private:
  const uint8_t* mData;
  size_t mLength;
  size_t mPos = 0;
};

// The text is stored as a 16-bit unit count and then the units, with no terminator. The caller
// must keep it within 65535 units, or the count would not match.
void WriteStringData(Writer& aOut, const std::u16string& aText) {
  aOut.U16(uint16_t(aText.size()));
  aOut.Units(aText);
}

// Offsets count from the start of this section and are computed up front, so the writes below must
// keep exactly this order and these sizes. For "C:\a": volume at 36, ANSI path at 36 + 17 = 53,
// suffix at 58, wide path at 59, wide suffix at 69, total 71.
void WriteLinkInfo(Writer& aOut, const std::u16string& aTarget) {
  // The ANSI copy of the path for old readers: ASCII kept, anything else as '?'.
  std::string ansi;
  for (char16_t unit : aTarget) ansi.push_back(unit < 0x80 ? char(unit) : '?');
  constexpr uint32_t kInfoHeader = 0x24, kVolumeIdSize = 0x11;
  const uint32_t volumeOffset = kInfoHeader;
  const uint32_t baseOffset = volumeOffset + kVolumeIdSize;
  const uint32_t suffixOffset = baseOffset + uint32_t(ansi.size()) + 1;
  const uint32_t baseUnicodeOffset = suffixOffset + 1;
  const uint32_t suffixUnicodeOffset = baseUnicodeOffset + uint32_t(aTarget.size() + 1) * 2;
  const uint32_t total = suffixUnicodeOffset + 2;
  aOut.U32(total);
  aOut.U32(kInfoHeader);
  aOut.U32(kVolumeIdAndLocalBasePath);
  aOut.U32(volumeOffset);
  aOut.U32(baseOffset);
  aOut.U32(0);  // no network location
  aOut.U32(suffixOffset);
  aOut.U32(baseUnicodeOffset);
  aOut.U32(suffixUnicodeOffset);
  aOut.U32(kVolumeIdSize);
  aOut.U32(3);  // DRIVE_FIXED
  aOut.U32(0);  // serial number
  // Offset of the label inside the volume record: it follows the four 4-byte fields, and with its
  // single zero byte makes up the 17 bytes of kVolumeIdSize.
  aOut.U32(0x10);
  aOut.U8(0);  // empty label
  aOut.Bytes(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size());
  aOut.U8(0);
  aOut.U8(0);  // empty common path suffix
  aOut.Units(aTarget);
  aOut.U16(0);
  aOut.U16(0);
}

// Nests a value in a storage in a block. Each size includes its own four bytes, and the inner ones
// are patched first as their ends are reached. For the ID "App" the value takes 25 bytes, padded
// to 28, the storage 24 + 28 + 4 = 56 and the block 8 + 56 + 4 = 68.
void WritePropertyStore(Writer& aOut, const std::u16string& aId) {
  size_t blockStart = aOut.Size();
  aOut.U32(0);  // block size, patched
  aOut.U32(kPropertyStoreSignature);
  size_t storageStart = aOut.Size();
  aOut.U32(0);  // storage size, patched
  aOut.U32(kPropertyStorageVersion);
  aOut.Bytes(kAppUserModelFormat, sizeof(kAppUserModelFormat));
  size_t valueStart = aOut.Size();
  aOut.U32(0);  // value size, patched
  aOut.U32(kAppUserModelIdProperty);
  aOut.U8(0);
  aOut.U16(kVtLpwstr);
  aOut.U16(0);
  // The count includes the terminator; ReadPropertyStore relies on that when it drops the last
  // unit.
  aOut.U32(uint32_t(aId.size() + 1));
  aOut.Units(aId);
  aOut.U16(0);
  while ((aOut.Size() - valueStart) % 4 != 0) aOut.U8(0);
  aOut.PatchU32(valueStart, uint32_t(aOut.Size() - valueStart));
  aOut.U32(0);  // end of the values
  aOut.PatchU32(storageStart, uint32_t(aOut.Size() - storageStart));
  aOut.U32(0);  // end of the storages
  aOut.PatchU32(blockStart, uint32_t(aOut.Size() - blockStart));
}

bool ReadLinkInfo(Reader& aIn, std::u16string* aTarget) {
  // The size is read through a copy, so aIn still stands at the section's start. The sub-reader
  // then includes the size field, and the stored offsets can be used in it directly.
  Reader probe = aIn;
  uint32_t size;
  // 0x1C covers the seven 4-byte fields read below, up to the suffix offset.
  if (!probe.U32(&size) || size < 0x1C) return false;
  Reader info(nullptr, 0);
  if (!aIn.Sub(size, &info)) return false;
  uint32_t headerSize, flags, volumeOffset, baseOffset, networkOffset, suffixOffset;
  if (!info.U32(&size) || !info.U32(&headerSize) || !info.U32(&flags) || !info.U32(&volumeOffset) ||
      !info.U32(&baseOffset) || !info.U32(&networkOffset) || !info.U32(&suffixOffset) ||
      headerSize < 0x1C || headerSize > size) {
    return false;
  }
  // Success with an empty target; aIn has already moved past the section, so parsing can go on.
  if (!(flags & kVolumeIdAndLocalBasePath)) return true;  // a network target: none kept here
  std::u16string suffix;
  // Only a header of at least 0x24 bytes has room for the two wide offsets. A shorter one falls
  // back to the ANSI strings.
  if (headerSize >= 0x24) {
    uint32_t baseUnicode, suffixUnicode;
    if (!info.U32(&baseUnicode) || !info.U32(&suffixUnicode)) return false;
    if (!info.WideAt(baseUnicode, aTarget) || !info.WideAt(suffixUnicode, &suffix)) return false;
  } else if (!info.AnsiAt(baseOffset, aTarget) || !info.AnsiAt(suffixOffset, &suffix)) {
    return false;
  }
  // The full path is the base followed by the suffix, which is empty in links written by
  // WriteLinkInfo.
  aTarget->append(suffix);
  return true;
}

// Finds the user model ID in a property-store block; other properties are skipped.
bool ReadPropertyStore(Reader aIn, std::u16string* aId) {
  for (;;) {
    uint32_t storageSize;
    if (!aIn.U32(&storageSize)) return false;
    if (storageSize == 0) return true;
    Reader storage(nullptr, 0);
    // The minimum of 24 is the size field, the version and the 16-byte format. The size counts its
    // own four bytes, already read, hence the subtraction.
    if (storageSize < 24 || !aIn.Sub(storageSize - 4, &storage)) return false;
    uint32_t version;
    uint8_t format[16];
    if (!storage.U32(&version) || version != kPropertyStorageVersion ||
        !storage.Bytes(format, sizeof(format))) {
      return false;
    }
    const bool ours = memcmp(format, kAppUserModelFormat, sizeof(format)) == 0;
    for (;;) {
      uint32_t valueSize;
      if (!storage.U32(&valueSize)) return false;
      if (valueSize == 0) break;
      Reader value(nullptr, 0);
      // Taking the whole value as a sub-reader moves storage to the next one, so the skips below
      // need no further reading and padding is passed over.
      if (valueSize < 4 || !storage.Sub(valueSize - 4, &value)) return false;
      uint32_t id;
      uint16_t type, padding;
      // Named-property storages (the string-name format) have other fields; they are skipped.
      if (!ours) continue;
      if (!value.U32(&id) || !value.Skip(1) || !value.U16(&type) || !value.U16(&padding)) {
        return false;
      }
      if (id != kAppUserModelIdProperty || type != kVtLpwstr) continue;
      uint32_t length;
      // The length counts the terminator, so zero is malformed, and rejecting it keeps the index
      // length - 1 below in range.
      if (!value.U32(&length) || length == 0 || !value.Units(length, aId)) return false;
      if ((*aId)[length - 1] != u'\0') return false;
      aId->resize(length - 1);
    }
  }
}

}  // namespace

// Each flag is set from a non-empty field and then decides whether that section is written, so
// header and body agree. The section order must match the one ParseShellLink reads.
std::vector<uint8_t> SerializeShellLink(const ShellLinkData& aLink) {
  Writer out;
  uint32_t flags = kIsUnicode;
  if (!aLink.mTarget.empty()) flags |= kHasLinkInfo;
  if (!aLink.mDescription.empty()) flags |= kHasName;
  if (!aLink.mRelativePath.empty()) flags |= kHasRelativePath;
  if (!aLink.mWorkingDirectory.empty()) flags |= kHasWorkingDir;
  if (!aLink.mArguments.empty()) flags |= kHasArguments;
  if (!aLink.mIconLocation.empty()) flags |= kHasIconLocation;
  out.U32(kHeaderSize);
  out.Bytes(kLinkClsid, sizeof(kLinkClsid));
  out.U32(flags);
  out.U32(0);                              // file attributes
  for (int i = 0; i < 6; ++i) out.U32(0);  // creation, access and write times
  out.U32(0);                              // target size
  out.U32(uint32_t(aLink.mIconIndex));
  out.U32(aLink.mShowCommand);
  out.U16(aLink.mHotkey);
  out.U16(0);
  out.U32(0);
  out.U32(0);
  if (flags & kHasLinkInfo) WriteLinkInfo(out, aLink.mTarget);
  // String data holds at most 65535 units each; longer texts are cut, as a counted field must.
  auto bounded = [](const std::u16string& aText) { return aText.substr(0, 0xFFFF); };
  if (flags & kHasName) WriteStringData(out, bounded(aLink.mDescription));
  if (flags & kHasRelativePath) WriteStringData(out, bounded(aLink.mRelativePath));
  if (flags & kHasWorkingDir) WriteStringData(out, bounded(aLink.mWorkingDirectory));
  if (flags & kHasArguments) WriteStringData(out, bounded(aLink.mArguments));
  if (flags & kHasIconLocation) WriteStringData(out, bounded(aLink.mIconLocation));
  // The property store has no header flag; readers find it by its signature among the extra
  // blocks.
  if (!aLink.mAppUserModelId.empty()) WritePropertyStore(out, aLink.mAppUserModelId);
  out.U32(0);  // terminal block
  return out.Take();
}

// Resets the output first, then fills it as it reads, so after a false return it may hold part of
// the link.
bool ParseShellLink(const uint8_t* aData, size_t aLength, ShellLinkData* aOut) {
  *aOut = ShellLinkData();
  Reader in(aData, aLength);
  uint32_t headerSize, flags, attributes, fileSize, iconIndex, showCommand, reserved;
  uint8_t clsid[16];
  uint16_t hotkey, reserved16;
  // Reads the header in file order and stops at the first failure. The 24 skipped bytes are the
  // three 8-byte times.
  if (!in.U32(&headerSize) || headerSize != kHeaderSize || !in.Bytes(clsid, sizeof(clsid)) ||
      memcmp(clsid, kLinkClsid, sizeof(clsid)) != 0 || !in.U32(&flags) || !in.U32(&attributes) ||
      !in.Skip(24) || !in.U32(&fileSize) || !in.U32(&iconIndex) || !in.U32(&showCommand) ||
      !in.U16(&hotkey) || !in.U16(&reserved16) || !in.U32(&reserved) || !in.U32(&reserved)) {
    return false;
  }
  aOut->mIconIndex = int32_t(iconIndex);
  aOut->mShowCommand = showCommand;
  aOut->mHotkey = hotkey;
  if (flags & kHasLinkTargetIdList) {
    uint16_t listSize;
    // The item list is passed over unread; its size does not count its own two bytes.
    if (!in.U16(&listSize) || !in.Skip(listSize)) return false;
  }
  if ((flags & kHasLinkInfo) && !ReadLinkInfo(in, &aOut->mTarget)) return false;
  // An absent string counts as success and stays empty. For a present one the count means UTF-16
  // units or single bytes depending on kIsUnicode, and single bytes are widened one to one.
  auto readString = [&](uint32_t aFlag, std::u16string* aText) {
    if (!(flags & aFlag)) return true;
    uint16_t count;
    if (!in.U16(&count)) return false;
    if (flags & kIsUnicode) return in.Units(count, aText);
    aText->clear();
    for (uint16_t i = 0; i < count; ++i) {
      uint8_t byte;
      if (!in.Bytes(&byte, 1)) return false;
      aText->push_back(char16_t(byte));
    }
    return true;
  };
  // The strings follow one another in the file without tags, so the order of these calls is part
  // of the format.
  if (!readString(kHasName, &aOut->mDescription) ||
      !readString(kHasRelativePath, &aOut->mRelativePath) ||
      !readString(kHasWorkingDir, &aOut->mWorkingDirectory) ||
      !readString(kHasArguments, &aOut->mArguments) ||
      !readString(kHasIconLocation, &aOut->mIconLocation)) {
    return false;
  }
  // Extra data: blocks until one smaller than 4 bytes. A link that ends without the terminal
  // block is still read, as the shell does.
  while (in.Remaining() >= 4) {
    uint32_t blockSize;
    in.U32(&blockSize);
    if (blockSize < 4) break;
    Reader block(nullptr, 0);
    // A block needs its size and signature, 8 bytes in all, so sizes 4 to 7 are rejected while
    // smaller ones have already ended the loop.
    if (blockSize < 8 || !in.Sub(blockSize - 4, &block)) return false;
    uint32_t signature;
    block.U32(&signature);
    // Sub has already moved past the block, so one with another signature is simply skipped. The
    // property-store reader starts right after the signature.
    if (signature == kPropertyStoreSignature && !ReadPropertyStore(block, &aOut->mAppUserModelId)) {
      return false;
    }
  }
  return true;
}

}  // namespace winpal
