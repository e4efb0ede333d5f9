/*
 * Compares a table of result codes with the list it has to match, then checks the arithmetic that
 * packs a module and a number into one code. The list is read at run time from the path in
 * VORNIX_ERROR_LIST, so a change to either side alone makes the first test fail. Codes outside the
 * table yield a null name, and the last test shows the text built for them instead.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kelcom/containers/ResultCodes.h"

namespace {

TEST(ResultCodes, EveryListedCodeHasItsName) {
  std::ifstream list(VORNIX_ERROR_LIST);
  ASSERT_TRUE(list.is_open());
  std::string line;
  std::set<std::string> names;
  uint32_t named = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    const std::string value = line.substr(tab + 1);
    if (value.rfind("0x", 0) != 0) {
      continue;  // a second spelling; the table prints the first
    }
    const uint32_t code = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    const char* found = ResultCodeNameTable(bqresult(code));
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(name, found);
    // A repeated name fails here, so the total below counts distinct names.
    EXPECT_TRUE(names.insert(name).second) << name;
    ++named;
  }
  EXPECT_EQ(named, 528u);
  EXPECT_EQ(named, kNamedResultCodeCount);
}

TEST(ResultCodes, KnownCodes) {
  struct Case {
    uint32_t mCode;
    const char* mName;
  } const cases[] = {
      {0x00000000, "BQ_OK"},
      {0x80004002, "BQ_NOINTERFACE"},
      {0x80004005, "BQ_ERROR_FAILURE"},
      {0xC1F30001, "BQ_ERROR_NOT_INITIALIZED"},
      {0x004B005A, "BQ_SUCCESS_ADOPTED_DATA"},
      {0x805A0400, "BQ_ERROR_CMS_VERIFY_NOT_SIGNED"},
      {0x80070057, "BQ_ERROR_ILLEGAL_VALUE"},
      {0x804B05E7, "BQ_ERROR_PROXY_NETWORK_AUTHENTICATION_REQUIRED"},
      {0x807807D1, "BQ_ERROR_DOCUMENT_IS_PRINTMODE"},
      {0xC1F30101, "BQ_ERROR_FACTORY_NO_SIGNATURE_SUPPORT"},
  };
  for (const Case& c : cases) {
    const char* name = ResultCodeNameTable(bqresult(c.mCode));
    ASSERT_NE(name, nullptr) << std::hex << c.mCode;
    EXPECT_STREQ(name, c.mName);
    // EXPECT_EQ on two char pointers compares addresses, so the alias must return the very same
    // string, not an equal copy.
    EXPECT_EQ(ResultCodeNameTableAlias(bqresult(c.mCode)), name);
  }
}

TEST(ResultCodes, UnnamedCodesHaveNoName) {
  const uint32_t unnamed[] = {
      0x80004003,               // between two runs
      0x80004005 | 0x20000000,  // differs only in bit 29
      0xC0004005,               // differs only in bit 30
      0x00000001,
      0xFFFFFFFF,
      0x80630007,
  };
  for (uint32_t code : unnamed) {
    EXPECT_EQ(ResultCodeNameTable(bqresult(code)), nullptr) << std::hex << code;
  }
}

TEST(ResultCodes, ConstantsFollowTheModuleLayout) {
  static_assert(BQ_ERROR_GENERATE_FAILURE(21, 0x400) == BQ_ERROR_CMS_VERIFY_NOT_SIGNED);
  // The module is stored with 69 added, in the bits from 16 up: 6 + 69 = 75 = 0x4B, which with
  // 0x5A gives 0x004B005A. A failure also sets bit 31.
  static_assert(BQ_ERROR_GENERATE_SUCCESS(6, 0x5A) == BQ_SUCCESS_ADOPTED_DATA);
  static_assert(BQ_ERROR_INVALID_ARG == BQ_ERROR_ILLEGAL_VALUE);
  static_assert(BQ_ERROR_NO_INTERFACE == BQ_NOINTERFACE);
  EXPECT_TRUE(BQ_FAILED(BQ_ERROR_FAILURE));
  EXPECT_TRUE(BQ_SUCCEEDED(BQ_SUCCESS_ADOPTED_DATA));
  // The module field is 13 bits wide and wraps: a stored 7 minus 69 is -62, which reads back as
  // 8192 - 62 = 8130.
  EXPECT_EQ(BQ_ERROR_GET_MODULE(BQ_ERROR_OUT_OF_MEMORY), 8130u);
  EXPECT_EQ(BQ_ERROR_GET_MODULE(BQ_ERROR_STORAGE_BUSY), 30u);
}

}  // namespace

namespace {

TEST(ResultCodes, TextOfNamedAndUnnamedCodes) {
  struct Case {
    uint32_t mCode;
    const char* mText;
  } const cases[] = {
      {0x80004005, "BQ_ERROR_FAILURE"},
      {0x00000000, "BQ_OK"},
      {0x805A0400, "BQ_ERROR_CMS_VERIFY_NOT_SIGNED"},  // named, so no security lookup
      {0x80630007, "BQ_ERROR_GENERATE_FAILURE(30, 7)"},
      {0x00460009, "BQ_ERROR_GENERATE_SUCCESS(1, 9)"},
      {0x8007FFFF, "BQ_ERROR_GENERATE_FAILURE(8130, 65535)"},  // outside the module scheme
      {0x805A1234, "BQ_ERROR_GENERATE_FAILURE(BQ_ERROR_MODULE_SECURITY, 4660)"},
      {0xC0004005, "BQ_ERROR_GENERATE_FAILURE(8123, 16389)"},  // bit 30 makes it unnamed
  };
  for (const Case& c : cases) {
    bqCString text;
    // Starting from a filled string shows that the result replaces the old text and is not
    // appended to it.
    text.AssignChars("previous contents");
    ResultCodeToName(bqresult(c.mCode), text);
    EXPECT_STREQ(text.get(), c.mText) << std::hex << c.mCode;
    EXPECT_STREQ(ResultCodeToString(bqresult(c.mCode)).get(), c.mText);
  }
}

}  // namespace
