/*
 * Finds the version resource of a Windows executable by walking the raw file, and answers queries
 * on it. GetFileVersionInfoSizeW and GetFileVersionInfoW each read the file anew and locate the
 * block through FindVersionResource, so nothing is cached between the two calls. A caller asks for
 * the size, has the block copied into its own buffer, then hands that buffer to VerQueryValueW,
 * which walks the tree of nodes in it. Numeric fields are read through Reader, so a field past the
 * known size fails the lookup.
 */
#include "platform/win/version.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/win/core/LastError.h"
#include "platform/win/core/Paths.h"

namespace {

// Bounded little-endian reads of outside bytes: a field outside the data fails the read.
class Reader {
 public:
  Reader(const uint8_t* aData, size_t aLength) : mData(aData), mLength(aLength) {}
  // The order of the tests keeps the arithmetic from wrapping: the subtraction runs only once
  // aOffset is known to be within mLength. With 10 bytes, offset 8 and size 4, 10 - 8 = 2 is less
  // than 4 and the read fails.
  bool Has(size_t aOffset, size_t aSize) const {
    return aOffset <= mLength && mLength - aOffset >= aSize;
  }
  bool U16(size_t aOffset, uint32_t* aOut) const { return Read(aOffset, 2, aOut); }
  bool U32(size_t aOffset, uint32_t* aOut) const { return Read(aOffset, 4, aOut); }
  size_t Length() const { return mLength; }
  // Does no bounds check, so the offset must have been validated before, as ReadNode does for a
  // node's value.
  const uint8_t* At(size_t aOffset) const { return mData + aOffset; }

 private:
  bool Read(size_t aOffset, size_t aSize, uint32_t* aOut) const {
    if (!Has(aOffset, aSize)) {
      return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < aSize; ++i) {
      value |= uint32_t(mData[aOffset + i]) << (8 * i);
    }
    *aOut = value;
    return true;
  }
  const uint8_t* mData;
  size_t mLength;
};

constexpr uint32_t kVersionResourceType = 16;
constexpr size_t kMaxFileSize = 256u << 20;

bool ReadWholeFile(LPCWSTR aFileName, std::vector<uint8_t>& aBytes) {
  std::string host;
  if (!winpal::WindowsPathToHost(aFileName, host)) {
    return false;
  }
  FILE* file = fopen(host.c_str(), "rb");
  if (!file) {
    winpal::SetLastErrorFromErrno(errno);
    return false;
  }
  uint8_t buffer[65536];
  size_t read;
  // Reading stops without an error once 256 MiB are held; fields beyond that then count as outside
  // the file.
  while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0 && aBytes.size() < kMaxFileSize) {
    aBytes.insert(aBytes.end(), buffer, buffer + read);
  }
  fclose(file);
  return true;
}

// The file offset of aRva through the section table; false when no section holds it.
bool RvaToOffset(const Reader& aFile, size_t aSections, uint32_t aCount, uint32_t aRva,
                 size_t* aOut) {
  for (uint32_t i = 0; i < aCount; ++i) {
    const size_t header = aSections + size_t(i) * 40;
    uint32_t virtualAddress, rawSize, rawPointer;
    if (!aFile.U32(header + 12, &virtualAddress) || !aFile.U32(header + 16, &rawSize) ||
        !aFile.U32(header + 20, &rawPointer)) {
      return false;
    }
    // The distance into the section is compared with its size in the file, since bytes that exist
    // only in memory have no file offset. Address 0x3050 in a section at 0x3000 whose raw data
    // starts at 0x1200 gives 0x1250.
    if (aRva >= virtualAddress && aRva - virtualAddress < rawSize) {
      *aOut = size_t(rawPointer) + (aRva - virtualAddress);
      return true;
    }
  }
  return false;
}

// The first entry of a resource directory at aDirectory (relative to aRoot): its id (or name
// offset) and target; with aWantId only an entry of that id.
bool DirectoryEntry(const Reader& aFile, size_t aRoot, size_t aDirectory, const uint32_t* aWantId,
                    uint32_t* aTarget) {
  uint32_t named, ids;
  if (!aFile.U16(aRoot + aDirectory + 12, &named) || !aFile.U16(aRoot + aDirectory + 14, &ids)) {
    return false;
  }
  for (uint32_t i = 0; i < named + ids; ++i) {
    uint32_t name, target;
    const size_t entry = aRoot + aDirectory + 16 + size_t(i) * 8;
    if (!aFile.U32(entry, &name) || !aFile.U32(entry + 4, &target)) {
      return false;
    }
    // An entry with the top bit set holds the offset of a name, so it must not be compared as an
    // id. Without aWantId the first entry of either kind is taken.
    if (!aWantId || (!(name & 0x80000000u) && name == *aWantId)) {
      *aTarget = target;
      return true;
    }
  }
  return false;
}

// The version resource's bytes inside aBytes, or false with the error set.
bool FindVersionResource(const std::vector<uint8_t>& aBytes, size_t* aOffset, size_t* aSize) {
  const Reader file(aBytes.data(), aBytes.size());
  uint32_t peOffset, signature, sectionCount, optionalSize, magic;
  // The field at 60 leads to the PE header. The optional header starts 24 bytes into that, after
  // the 4-byte signature and the 20-byte file header.
  if (!file.U32(60, &peOffset) || !file.U32(peOffset, &signature) || signature != 0x00004550 ||
      !file.U16(peOffset + 6, &sectionCount) || !file.U16(peOffset + 20, &optionalSize) ||
      !file.U16(peOffset + 24, &magic)) {
    winpal::SetThreadLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  const size_t optional = size_t(peOffset) + 24;
  // PE32+ (magic 0x20B) has wider fields ahead of the data directories, which moves them from 96
  // to 112. The resource directory is number 2, at 8 bytes an entry.
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  uint32_t resourceRva, resourceSize;
  size_t root;
  if (!file.U32(directories + 2 * 8, &resourceRva) ||
      !file.U32(directories + 2 * 8 + 4, &resourceSize) || resourceRva == 0 ||
      !RvaToOffset(file, optional + optionalSize, sectionCount, resourceRva, &root)) {
    winpal::SetThreadLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  uint32_t target;
  if (!DirectoryEntry(file, root, 0, &kVersionResourceType, &target) ||
      !(target & 0x80000000u)) {
    winpal::SetThreadLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // The first name, then its first language.
  for (int level = 0; level < 2; ++level) {
    if (!(target & 0x80000000u) ||
        !DirectoryEntry(file, root, target & 0x7FFFFFFFu, nullptr, &target)) {
      winpal::SetThreadLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
      return false;
    }
  }
  uint32_t dataRva, dataSize;
  size_t data;
  // Below type, name and language the target must be a data entry, not another directory. That
  // entry holds an RVA rather than an offset from root, so it goes through the section table
  // again.
  if ((target & 0x80000000u) || !file.U32(root + target, &dataRva) ||
      !file.U32(root + target + 4, &dataSize) ||
      !RvaToOffset(file, optional + optionalSize, sectionCount, dataRva, &data) ||
      !file.Has(data, dataSize) || dataSize == 0) {
    winpal::SetThreadLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  // VerQueryValueW walks the block by its own length: it must lie within the resource.
  uint32_t blockLength;
  if (!file.U16(data, &blockLength) || blockLength < 6 || blockLength > dataSize) {
    winpal::SetThreadLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  *aOffset = data;
  *aSize = dataSize;
  return true;
}

size_t Align4(size_t aValue) { return (aValue + 3) & ~size_t(3); }

struct Node {
  size_t mStart;
  size_t mEnd;
  std::u16string mKey;
  size_t mValue;
  uint32_t mValueLength;
  uint32_t mType;
  size_t mChildren;
};

// The node at aStart within aLimit of the block.
bool ReadNode(const Reader& aBlock, size_t aStart, size_t aLimit, Node* aNode) {
  // A node is three 16-bit fields, a null-terminated key, then the value and the children, each on
  // a 4-byte boundary counted from the block's start. With the 15-letter key VS_VERSION_INFO the
  // key ends at 38, the value starts at 40, and 52 bytes of binary value put the children at 92.
  uint32_t length, valueLength, type;
  // Refusing lengths below 6 also guarantees that the sibling walk in VerQueryValueW moves
  // forward.
  if (!aBlock.U16(aStart, &length) || !aBlock.U16(aStart + 2, &valueLength) ||
      !aBlock.U16(aStart + 4, &type) || length < 6 || aStart + length > aLimit) {
    return false;
  }
  aNode->mStart = aStart;
  aNode->mEnd = aStart + length;
  aNode->mKey.clear();
  size_t at = aStart + 6;
  for (;;) {
    uint32_t unit;
    if (at + 2 > aNode->mEnd || !aBlock.U16(at, &unit)) {
      return false;
    }
    at += 2;
    if (unit == 0) {
      break;
    }
    aNode->mKey.push_back(char16_t(unit));
  }
  aNode->mValue = Align4(at);
  aNode->mValueLength = valueLength;
  aNode->mType = type;
  // Text nodes (type 1) count their value in 16-bit units, other nodes in bytes.
  const size_t valueBytes = type == 1 ? size_t(valueLength) * 2 : valueLength;
  aNode->mChildren = Align4(aNode->mValue + valueBytes);
  return aNode->mValue + valueBytes <= aNode->mEnd;
}

bool SameKey(const std::u16string& aA, std::u16string_view aB) {
  if (aA.size() != aB.size()) {
    return false;
  }
  for (size_t i = 0; i < aA.size(); ++i) {
    char16_t a = aA[i], b = aB[i];
    a = (a >= u'A' && a <= u'Z') ? char16_t(a + 32) : a;
    b = (b >= u'A' && b <= u'Z') ? char16_t(b + 32) : b;
    if (a != b) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR aFileName, LPDWORD aHandle) {
  if (aHandle) {
    *aHandle = 0;
  }
  std::vector<uint8_t> bytes;
  size_t offset, size;
  if (!aFileName || !ReadWholeFile(aFileName, bytes) || !FindVersionResource(bytes, &offset, &size)) {
    return 0;
  }
  return DWORD(size);
}

BOOL GetFileVersionInfoW(LPCWSTR aFileName, DWORD, DWORD aSize, LPVOID aData) {
  std::vector<uint8_t> bytes;
  size_t offset, size;
  if (!aFileName || !aData || !ReadWholeFile(aFileName, bytes) ||
      !FindVersionResource(bytes, &offset, &size)) {
    return FALSE;
  }
  memcpy(aData, bytes.data() + offset, size < aSize ? size : aSize);
  return TRUE;
}

// The block carries its own length in its first 16 bits and no size is passed in, so the buffer
// must really hold that many bytes. The result points into the caller's block, without a copy, and
// lives as long as that block does. The length is the node's own count, in characters for text.
BOOL VerQueryValueW(LPCVOID aBlock, LPCWSTR aSubBlock, LPVOID* aBuffer, UINT* aLength) {
  if (!aBlock || !aSubBlock || !aBuffer || !aLength) {
    return FALSE;
  }
  uint32_t total;
  const Reader header(static_cast<const uint8_t*>(aBlock), 2);
  if (!header.U16(0, &total)) {
    return FALSE;
  }
  const Reader block(static_cast<const uint8_t*>(aBlock), total);
  Node node;
  if (!ReadNode(block, 0, total, &node)) {
    return FALSE;
  }
  std::u16string_view path(reinterpret_cast<const char16_t*>(aSubBlock));
  while (!path.empty()) {
    while (!path.empty() && path.front() == u'\\') {
      path.remove_prefix(1);
    }
    if (path.empty()) {
      break;
    }
    const size_t slash = path.find(u'\\');
    // Takes one path component per round and descends one level for it; repeated backslashes are
    // skipped. A path of just "\" has no component and yields the root node's value.
    const std::u16string_view key = path.substr(0, slash);
    path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash);
    bool found = false;
    for (size_t child = node.mChildren; child + 6 <= node.mEnd;) {
      Node candidate;
      if (!ReadNode(block, child, node.mEnd, &candidate)) {
        return FALSE;
      }
      if (SameKey(candidate.mKey, key)) {
        node = candidate;
        found = true;
        break;
      }
      child = Align4(candidate.mEnd);
    }
    if (!found) {
      return FALSE;
    }
  }
  *aBuffer = const_cast<uint8_t*>(block.At(node.mValue));
  *aLength = node.mValueLength;
  return TRUE;
}

}  // extern "C"
