// Version resources of PE files built in the test, read through the local file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelcom/io/tests/IoTestSupport.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/version.h"

namespace halvane {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& aBytes, size_t aAt, uint32_t aValue) {
  aBytes[aAt] = uint8_t(aValue);
  aBytes[aAt + 1] = uint8_t(aValue >> 8);
}
void Put32(Bytes& aBytes, size_t aAt, uint32_t aValue) {
  Put16(aBytes, aAt, aValue & 0xFFFF);
  Put16(aBytes, aAt + 2, aValue >> 16);
}
void Pad4(Bytes& aBytes) {
  while (aBytes.size() % 4) {
    aBytes.push_back(0);
  }
}

// One node of a version block: length, value length, type, key, value, children.
Bytes Node(const std::u16string& aKey, uint32_t aType, const Bytes& aValue, uint32_t aValueLength,
           const std::vector<Bytes>& aChildren) {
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

Bytes Text(const std::u16string& aText) {
  Bytes bytes;
  for (char16_t c : aText) {
    bytes.push_back(uint8_t(c));
    bytes.push_back(uint8_t(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

Bytes StringEntry(const std::u16string& aKey, const std::u16string& aValue) {
  return Node(aKey, 1, Text(aValue), uint32_t(aValue.size() + 1), {});
}

// A 64-bit PE image with one ".rsrc" section holding a version resource whose translation is
// 0409/04b0 and whose string table is under aTable.
Bytes PeWithVersion(const std::u16string& aTable) {
  Bytes translation(4);
  Put16(translation, 0, 0x0409);
  Put16(translation, 2, 0x04b0);
  const Bytes info = Node(
      u"VS_VERSION_INFO", 0, Bytes(52, 0), 52,
      {Node(u"StringFileInfo", 1, {}, 0,
            {Node(aTable, 1, {}, 0,
                  {StringEntry(u"FileDescription", u"Test application"),
                   StringEntry(u"ProductVersion", u"1.2.3")})}),
       Node(u"VarFileInfo", 1, {}, 0, {Node(u"Translation", 0, translation, 4, {})})});
  constexpr uint32_t kSectionRva = 0x1000;
  constexpr uint32_t kBlobOffset = 0x58;
  Bytes section(kBlobOffset, 0);
  Put16(section, 14, 1);                    // root: one id entry
  Put32(section, 16, 16);                   // type 16: version
  Put32(section, 20, 0x80000000u | 0x18);
  Put16(section, 0x18 + 14, 1);             // names: id 1
  Put32(section, 0x18 + 16, 1);
  Put32(section, 0x18 + 20, 0x80000000u | 0x30);
  Put16(section, 0x30 + 14, 1);             // languages: 0409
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

class VersionInfoTest : public io::testing::ScratchTest {
 protected:
  void Write(const std::string& aName, const Bytes& aBytes) {
    std::ofstream(Host(aName), std::ios::binary)
        .write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  }
  std::string Field(const std::string& aName, const char* aField, bqresult* aResult) {
    bqString value;
    bqCOMPtr<bqILocalFileWin> file;
    EXPECT_EQ(File(aName)->QueryInterface(bqILocalFileWin::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(file))),
              BQ_OK);
    *aResult = file->GetVersionInfoField(aField, value);
    return std::string(value.get(), value.get() + value.Length());
  }
};

TEST_F(VersionInfoTest, ReadsStringsOfTheFirstTranslation) {
  Write("app.exe", PeWithVersion(u"040904b0"));
  bqresult rv;
  EXPECT_EQ(Field("app.exe", "ProductVersion", &rv), "1.2.3");
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_EQ(Field("app.exe", "FileDescription", &rv), "Test application");
  EXPECT_EQ(Field("app.exe", "CompanyName", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
}

TEST_F(VersionInfoTest, FallsBackToTheUsersLanguage) {
  Write("german.exe", PeWithVersion(u"040704b0"));
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  bqresult rv;
  EXPECT_EQ(Field("german.exe", "ProductVersion", &rv), "1.2.3");
  EXPECT_EQ(rv, BQ_OK);
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(Field("german.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
  unsetenv("LC_ALL");
}

TEST_F(VersionInfoTest, FilesWithoutAVersionResource) {
  Bytes elf = {0x7F, 'E', 'L', 'F'};
  elf.resize(256, 0);
  Write("lib.so", elf);
  DWORD handle = 7;
  const bqString path = Win("lib.so");
  EXPECT_EQ(GetFileVersionInfoSizeW(reinterpret_cast<LPCWSTR>(path.get()), &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(handle, 0u);
  Bytes truncated = PeWithVersion(u"040904b0");
  truncated.resize(0x230);  // the resource directory is cut off
  Write("cut.exe", truncated);
  bqresult rv;
  EXPECT_EQ(Field("cut.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
  EXPECT_EQ(Field("absent.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane
