// The installation's names: the install hash, its text form and the maintenance service's key,
// and the MD5 digests the key is made of.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/InstallHash.h"

namespace {

using halvane::vre::BuildMaintenanceServiceKey;
using halvane::vre::CityHash64;
using halvane::vre::FormatInstallHash;
using halvane::vre::GetInstallHash;

// Checks the texts derived from an installation path against known answers and against rules on
// letter case, separators, length and buffer size. Md5Hex runs a text through the crypto calls; it
// is checked with well-known digests and then serves as the reference for the digest inside the
// maintenance service's key. Narrow makes the char16_t results comparable with ordinary strings;
// it keeps one char of each unit, which is enough for the ASCII texts compared here.
std::string Narrow(const char16_t* aText) {
  std::string narrow;
  for (; *aText; ++aText) {
    narrow.push_back(char(*aText));
  }
  return narrow;
}

// The calls build on each other: the provider makes the hash object, the data goes in before the
// digest is read, and the hash is destroyed before its provider is released.
std::string Md5Hex(const std::string& aText) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  EXPECT_TRUE(CryptCreateHash(provider, CALG_MD5, 0, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(aText.data()),
                            DWORD(aText.size()), 0));
  // An MD5 digest has 16 bytes. The size goes in as the room available and is passed by address
  // because the call writes the length back.
  BYTE digest[16];
  DWORD size = sizeof(digest);
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
  EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0))
      << "a read hash takes no more data";
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  std::string hex;
  // Room for two digits and the terminator. "%02x" keeps a leading zero, so 16 bytes give 32
  // characters in each case.
  char two[3];
  for (BYTE b : digest) {
    snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(InstallHashTest, MD5KnownAnswers) {
  // The texts run from empty to 80 characters. The last is longer than one 64-byte MD5 block, so
  // it also covers carrying the state from one block to the next.
  struct Row {
    std::string mText;
    const char* mDigest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Md5Hex(row.mText), row.mDigest) << row.mText;
  }
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(CryptCreateHash(provider, 0x8004, 0, 0, &hash)) << "only MD5";
  // The error code belongs to the last failing call, so it is read before any other API call.
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
}

TEST(InstallHashTest, TheHashOfThePathAndItsText) {
  // The empty input has a fixed result, which pins the hash function itself without any path.
  EXPECT_EQ(CityHash64("", 0), 0x9ae16a3b2f90404fULL);
  char16_t* upper = nullptr;
  char16_t* lower = nullptr;
  char16_t* again = nullptr;
  // Each successful call hands over an allocated text that the caller releases with free().
  ASSERT_TRUE(GetInstallHash(u"C:\\Program Files\\Orlest", &upper));
  ASSERT_TRUE(GetInstallHash(u"c:\\program files\\orlest", &lower));
  ASSERT_TRUE(GetInstallHash(u"C:\\Program Files\\Orlest", &again));
  EXPECT_EQ(Narrow(upper), Narrow(again));
  EXPECT_NE(Narrow(upper), Narrow(lower)) << "the path is hashed as it is";
  for (const char16_t* text : {upper, lower}) {
    const std::string hash = Narrow(text);
    // A 64-bit value has at most 16 hexadecimal digits, and without leading zeros it may have as
    // few as one.
    EXPECT_GE(hash.size(), 1u);
    EXPECT_LE(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;
    EXPECT_NE(hash.front(), '0') << "no leading zeros";
  }
  free(upper);
  free(lower);
  free(again);

  // Every length class of the hash gives stable, distinct values.
  std::string data;
  uint64_t previous = 0;
  // CityHash64 takes different paths for up to 16, 17 to 32, 33 to 64 and more than 64 bytes, so
  // the lengths sit on and just past these bounds.
  for (size_t length : {1, 3, 4, 8, 9, 16, 17, 32, 33, 64, 65, 128, 200}) {
    data.assign(length, 'a');
    // Breaks up the run of equal letters: length 3 gives "aba", and length 1 gives just "b".
    data[length / 2] = 'b';
    const uint64_t value = CityHash64(data.data(), data.size());
    EXPECT_EQ(value, CityHash64(data.data(), data.size()));
    // Each value is compared with that of the length before it; for the first length this means it
    // must not be 0.
    EXPECT_NE(value, previous) << length;
    previous = value;
  }
}

TEST(InstallHashTest, FormattingHasNoLeadingZerosAndNeverOverflows) {
  // mSize counts the terminator. 0xABCDEF in 4 units therefore leaves room for "ABC", returns -1
  // and is still terminated. 0x0FFFFFFFFFFFFFFF loses its leading zero and gives 15 digits.
  struct Row {
    uint64_t mValue;
    size_t mSize;
    int mWritten;
    const char* mText;
  } rows[] = {
      {0x0FFFFFFFFFFFFFFFULL, 17, 15, "FFFFFFFFFFFFFFF"},
      {0x1000000000000000ULL, 17, 16, "1000000000000000"},
      {0xABCULL, 17, 3, "ABC"},
      {0xABCDEFULL, 4, -1, "ABC"},
  };
  for (const Row& row : rows) {
    char16_t buffer[17];
    // The filler makes sure that the terminator comes from FormatInstallHash: without one after
    // "ABC", Narrow would run on into the '#' units.
    for (char16_t& unit : buffer) {
      unit = u'#';
    }
    EXPECT_EQ(FormatInstallHash(buffer, row.mSize, row.mValue), row.mWritten);
    EXPECT_EQ(Narrow(buffer), row.mText);
  }
}

TEST(InstallHashTest, MaintenanceServiceKeys) {
  // "(none)" stands for a refused path and cannot be mistaken for a key, which begins with
  // "SOFTWARE".
  auto key = [](const char16_t* aPath) {
    char16_t buffer[260];
    return BuildMaintenanceServiceKey(aPath, buffer) ? Narrow(buffer) : std::string("(none)");
  };
  const std::string plain = key(u"C:\\Program Files\\Orlest");
  // 36 characters of prefix and 32 hexadecimal digits for the 16 digest bytes make 68.
  EXPECT_EQ(plain.size(), 68u);
  EXPECT_EQ(plain.compare(0, 36, "SOFTWARE\\Halvane\\MaintenanceService\\"), 0);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef", 36), std::string::npos);
  EXPECT_EQ(key(u"c:\\PROGRAM FILES\\orlest"), plain) << "letter case does not count";
  EXPECT_EQ(key(u"C:\\Program Files\\Orlest\\"), plain);
  EXPECT_EQ(key(u"C:\\Program Files\\Orlest/"), plain);
  EXPECT_NE(key(u"C:\\Program Files\\Orlest\\\\"), plain) << "only one separator is dropped";
  EXPECT_EQ(key(u""), "(none)");
  // The digest of the lower-cased UTF-16LE bytes.
  std::string bytes;
  // Each ASCII character becomes its own byte followed by a zero byte, so 'c' gives 63 00. The 23
  // characters make 46 bytes, with neither a terminator nor a trailing separator among them.
  for (char c : std::string("c:\\program files\\orlest")) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  EXPECT_EQ(plain.substr(36), Md5Hex(bytes));
}

}  // namespace
