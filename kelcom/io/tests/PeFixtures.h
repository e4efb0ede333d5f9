// PE images with a version resource, built in tests: a 64-bit image with one ".rsrc" section.
#ifndef KELCOM_IO_TESTS_PEFIXTURES_H_
#define KELCOM_IO_TESTS_PEFIXTURES_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace halvane::testing {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& aBytes, size_t aAt, uint32_t aValue) {
  aBytes[aAt] = uint8_t(aValue);
  aBytes[aAt + 1] = uint8_t(aValue >> 8);
}
inline void Put32(Bytes& aBytes, size_t aAt, uint32_t aValue) {
  Put16(aBytes, aAt, aValue & 0xFFFF);
  Put16(aBytes, aAt + 2, aValue >> 16);
}
inline void Pad4(Bytes& aBytes) {
  while (aBytes.size() % 4) {
    aBytes.push_back(0);
  }
}

// One node of a version block: length, value length, type, key, value, children.
inline Bytes Node(const std::u16string& aKey, uint32_t aType, const Bytes& aValue,
                  uint32_t aValueLength, const std::vector<Bytes>& aChildren) {
  Bytes node(6, 0);
  for (char16_t c : aKey) {
    node.push_back(uint8_t(c));
    node.push_back(uint8_t(c >> 8));
  }
  node.push_back(0);
  node.push_back(0);
  Pad4(node);
  node.insert(node.end(), aValue.begin(), aValue.end());
  for (const Bytes& child : aChildren) {
    Pad4(node);
    node.insert(node.end(), child.begin(), child.end());
  }
  Put16(node, 0, uint32_t(node.size()));
  Put16(node, 2, aValueLength);
  Put16(node, 4, aType);
  return node;
}

inline Bytes Text(const std::u16string& aText) {
  Bytes bytes;
  for (char16_t c : aText) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(uint8_t(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

inline Bytes StringEntry(const std::u16string& aKey, const std::u16string& aValue) {
  return Node(aKey, 1, Text(aValue), uint32_t(aValue.size() + 1), {});
}

// A 64-bit PE image with one ".rsrc" section holding a version resource: aStrings under the
// string table aTable, the fixed file version aFileVersion (most significant word in the high
// 32 bits) and, with aTranslation, the translation list 0409/04b0.
inline Bytes PeWithVersionStrings(
    const std::u16string& aTable,
    const std::vector<std::pair<std::u16string, std::u16string>>& aStrings,
    uint64_t aFileVersion = 0, bool aTranslation = true) {
  Bytes translation(4);
  Put16(translation, 0, 0x0409);
  Put16(translation, 2, 0x04b0);
  Bytes fixed(52, 0);
  Put32(fixed, 0, 0xFEEF04BD);
  Put32(fixed, 8, uint32_t(aFileVersion >> 32));
  Put32(fixed, 12, uint32_t(aFileVersion));
  std::vector<Bytes> strings;
  for (const auto& [key, value] : aStrings) strings.push_back(StringEntry(key, value));
  std::vector<Bytes> children = {
      Node(u"StringFileInfo", 1, {}, 0, {Node(aTable, 1, {}, 0, strings)})};
  if (aTranslation) {
    children.push_back(
        Node(u"VarFileInfo", 1, {}, 0, {Node(u"Translation", 0, translation, 4, {})}));
  }
  const Bytes info = Node(u"VS_VERSION_INFO", 0, fixed, 52, children);
  constexpr uint32_t kSectionRva = 0x1000;
  constexpr uint32_t kBlobOffset = 0x58;
  Bytes section(kBlobOffset, 0);
  Put16(section, 14, 1);   // root: one id entry
  Put32(section, 16, 16);  // type 16: version
  Put32(section, 20, 0x80000000u | 0x18);
  Put16(section, 0x18 + 14, 1);  // names: id 1
  Put32(section, 0x18 + 16, 1);
  Put32(section, 0x18 + 20, 0x80000000u | 0x30);
  Put16(section, 0x30 + 14, 1);  // languages: 0409
  Put32(section, 0x30 + 16, 0x0409);
  Put32(section, 0x30 + 20, 0x48);
  Put32(section, 0x48, kSectionRva + kBlobOffset);  // the data entry
  Put32(section, 0x4C, uint32_t(info.size()));
  section.insert(section.end(), info.begin(), info.end());

  Bytes image(0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 60, 0x40);
  Put32(image, 0x40, 0x00004550);
  Put16(image, 0x44, 0x8664);
  Put16(image, 0x46, 1);    // sections
  Put16(image, 0x54, 240);  // optional header size
  Put16(image, 0x58, 0x20B);
  Put32(image, 0x58 + 112 + 16, kSectionRva);  // resource directory
  Put32(image, 0x58 + 112 + 20, uint32_t(section.size()));
  const size_t header = 0x58 + 240;
  memcpy(&image[header], ".rsrc", 5);
  Put32(image, header + 8, uint32_t(section.size()));
  Put32(image, header + 12, kSectionRva);
  Put32(image, header + 16, uint32_t(section.size()));
  Put32(image, header + 20, 0x200);
  image.insert(image.end(), section.begin(), section.end());
  return image;
}

// The image the version tests read: a description and a product version under aTable.
inline Bytes PeWithVersion(const std::u16string& aTable) {
  return PeWithVersionStrings(
      aTable, {{u"FileDescription", u"Test application"}, {u"ProductVersion", u"1.2.3"}});
}

}  // namespace halvane::testing

#endif  // KELCOM_IO_TESTS_PEFIXTURES_H_
