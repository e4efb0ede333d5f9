// The registry-key component over the current user's hive of a scratch registry file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/services/bqRegistryKey.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_process.h"

namespace {

bqString W(const char16_t* aText) { return bqString(aText); }

// Gives each test a registry file in its own temporary directory and an open, writable key in it,
// so no values carry over from one test to the next.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and its text
    // can be copied into mDir only after the call.
    char pattern[] = "/tmp/regkeytest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
    // Must come before the key is created, or the key would end up in whichever registry file was
    // set before.
    winpal::SetRegistryFilePath(mDir + "/registry");
    void* raw = nullptr;
    ASSERT_EQ(bqRegistryKey::ComponentConstructor(bqIWindowsRegKey::kIID, &raw), BQ_OK);
    // The constructor hands over a reference through the raw pointer; dont_AddRef adopts it
    // instead of adding another.
    mKey = RefPtr<bqIWindowsRegKey>::dont_AddRef(static_cast<bqIWindowsRegKey*>(raw));
    ASSERT_EQ(mKey->Create(bqIWindowsRegKey::ROOT_KEY_CURRENT_USER, W(u"Software\\RegKeyTest"),
                           bqIWindowsRegKey::ACCESS_ALL),
              BQ_OK);
  }
  void TearDown() override {
    // Lets go of the key while its registry file is still configured and present.
    mKey = nullptr;
    winpal::ResetHostSettings();
    (void)system(("rm -rf '" + mDir + "'").c_str());
  }
  // Stores raw bytes the component would never write itself.
  void StoreRaw(const char16_t* aName, DWORD aType, const void* aData, DWORD aSize) {
    // Opens a second handle to the same key through the Win32 API, bypassing mKey. The size is in
    // bytes, not characters.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(u"Software\\RegKeyTest"),
                            0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, reinterpret_cast<LPCWSTR>(aName), 0, aType,
                             static_cast<const BYTE*>(aData), aSize),
              ERROR_SUCCESS);
    (void)RegCloseKey(key);
  }

  std::string mDir;
  RefPtr<bqIWindowsRegKey> mKey;
};

TEST_F(RegistryKeyTest, WritesAndReadsEachType) {
  ASSERT_EQ(mKey->WriteStringValue(W(u"s"), W(u"text")), BQ_OK);
  ASSERT_EQ(mKey->WriteIntValue(W(u"i"), 0xfeedbeef), BQ_OK);
  ASSERT_EQ(mKey->WriteInt64Value(W(u"q"), 0x0123456789abcdefull), BQ_OK);
  // The length is given because the data contains a zero byte, at which a plain C string would end
  // after one byte.
  ASSERT_EQ(mKey->WriteBinaryValue(W(u"b"), bqCString("\x01\x00\xff", 3)), BQ_OK);
  ASSERT_EQ(mKey->WriteStringValue(W(u"empty"), W(u"")), BQ_OK);

  bqString text;
  EXPECT_EQ(mKey->ReadStringValue(W(u"s"), text), BQ_OK);
  EXPECT_TRUE(text.EqualsCharsZ("text"));
  uint32_t i = 0;
  EXPECT_EQ(mKey->ReadIntValue(W(u"i"), &i), BQ_OK);
  EXPECT_EQ(i, 0xfeedbeefu);
  uint64_t q = 0;
  EXPECT_EQ(mKey->ReadInt64Value(W(u"q"), &q), BQ_OK);
  EXPECT_EQ(q, 0x0123456789abcdefull);
  bqCString bytes;
  EXPECT_EQ(mKey->ReadBinaryValue(W(u"b"), bytes), BQ_OK);
  EXPECT_EQ(std::string(bytes.get(), bytes.Length()), std::string("\x01\x00\xff", 3));
  // An empty string is stored as its terminator alone.
  HKEY raw = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(u"Software\\RegKeyTest"), 0,
                          KEY_READ, &raw),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(raw, reinterpret_cast<LPCWSTR>(u"empty"), nullptr, nullptr, nullptr,
                             &size),
            ERROR_SUCCESS);
  // Two bytes are one UTF-16 unit, the terminator.
  EXPECT_EQ(size, 2u);
  (void)RegCloseKey(raw);

  struct TypeRow {
    const char16_t* name;
    uint32_t type;
  } types[] = {{u"s", bqIWindowsRegKey::TYPE_STRING},
               {u"i", bqIWindowsRegKey::TYPE_INT},
               {u"q", bqIWindowsRegKey::TYPE_INT64},
               {u"b", bqIWindowsRegKey::TYPE_BINARY},
               {u"absent", bqIWindowsRegKey::TYPE_NONE}};
  for (const TypeRow& row : types) {
    // 99 is none of the expected types, so a call that succeeds without writing its result is
    // noticed. That matters for "absent", where the call succeeds and reports TYPE_NONE.
    uint32_t type = 99;
    EXPECT_EQ(mKey->GetValueType(W(row.name), &type), BQ_OK);
    EXPECT_EQ(type, row.type);
  }
}

TEST_F(RegistryKeyTest, WrongTypeReadsFailAndLeaveTheOutValue) {
  ASSERT_EQ(mKey->WriteStringValue(W(u"s"), W(u"text")), BQ_OK);
  ASSERT_EQ(mKey->WriteIntValue(W(u"i"), 7), BQ_OK);
  ASSERT_EQ(mKey->WriteInt64Value(W(u"q"), 7), BQ_OK);
  const uint32_t four = 5;
  // Has exactly the size of an int, so only a check of the stored type can reject it.
  StoreRaw(u"binary4", REG_BINARY, &four, 4);

  // The out values start with known contents that no stored value matches; after all the failed
  // reads they must still be there.
  uint32_t i = 42;
  uint64_t q = 42;
  bqString text(u"keep");
  bqCString bytes("keep");
  // The reads happen while the array is built, all sharing the four out values, and the loop then
  // checks their results.
  struct Row {
    const char* what;
    bqresult rv;
  } rows[] = {
      {"int of a string", mKey->ReadIntValue(W(u"s"), &i)},
      {"int of a 4-byte binary", mKey->ReadIntValue(W(u"binary4"), &i)},
      {"int of an int64", mKey->ReadIntValue(W(u"q"), &i)},
      {"int64 of an int", mKey->ReadInt64Value(W(u"i"), &q)},
      {"string of an int", mKey->ReadStringValue(W(u"i"), text)},
      {"binary of a string", mKey->ReadBinaryValue(W(u"s"), bytes)},
      {"missing string", mKey->ReadStringValue(W(u"absent"), text)},
      {"missing binary", mKey->ReadBinaryValue(W(u"absent"), bytes)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.rv, BQ_ERROR_FAILURE) << row.what;
  }
  EXPECT_EQ(i, 42u);
  EXPECT_EQ(q, 42u);
  EXPECT_TRUE(text.EqualsCharsZ("keep"));
  EXPECT_TRUE(bytes.EqualsCharsZ("keep"));
}

TEST_F(RegistryKeyTest, StringValuesOfEveryShapeReadSafely) {
  const char16_t unterminated[] = {u'a', u'b', u'c'};
  StoreRaw(u"unterminated", REG_SZ, unterminated, sizeof(unterminated));
  const char16_t multi[] = u"one\0two\0";  // and the literal's own terminator
  // sizeof covers nine units: "one", a null, "two", a null and the literal's own null. The read is
  // expected to give seven, dropping both trailing nulls but keeping the one between the words.
  StoreRaw(u"multi", REG_MULTI_SZ, multi, sizeof(multi));
  // Three bytes are one and a half UTF-16 units, so the value can't be a whole string and the read
  // fails.
  StoreRaw(u"odd", REG_SZ, "abc", 3);
  // A value without any data, not even a terminator, reads as an empty string.
  StoreRaw(u"zero", REG_SZ, nullptr, 0);
  const char16_t none[] = u"x";
  // The bytes are well-formed text, so the failure expected below comes from the type alone.
  StoreRaw(u"none", REG_NONE, none, sizeof(none));
  // Must be set before the read, since the variable is expanded then and not when the value is
  // stored.
  setenv("REGKEYTEST_VAR", "expanded", 1);
  const char16_t expand[] = u"[%REGKEYTEST_VAR%]";
  StoreRaw(u"expand", REG_EXPAND_SZ, expand, sizeof(expand));

  struct Row {
    const char16_t* name;
    bqresult rv;
    const char* text;
  } rows[] = {
      {u"unterminated", BQ_OK, "abc"},
      {u"multi", BQ_OK, std::string("one\0two", 7).c_str()},
      {u"odd", BQ_ERROR_FAILURE, nullptr},
      {u"zero", BQ_OK, ""},
      {u"none", BQ_ERROR_FAILURE, nullptr},
      {u"expand", BQ_OK, "[expanded]"},
  };
  for (const Row& row : rows) {
    bqString text;
    EXPECT_EQ(mKey->ReadStringValue(W(row.name), text), row.rv);
    if (row.text && row.name != std::u16string_view(u"multi")) {
      EXPECT_TRUE(text.EqualsCharsZ(row.text)) << row.text;
    }
    // Compared by length, because a comparison up to the first null would end after "one".
    if (row.name == std::u16string_view(u"multi")) {
      EXPECT_EQ(std::u16string(text.get(), text.Length()), std::u16string(u"one\0two", 7));
    }
  }
  bool has = true;
  // A REG_NONE value counts as absent although it is stored, whereas "odd" counts as present
  // although it can't be read as a string.
  EXPECT_EQ(mKey->HasValue(W(u"none"), &has), BQ_OK);
  EXPECT_FALSE(has);
  EXPECT_EQ(mKey->HasValue(W(u"odd"), &has), BQ_OK);
  EXPECT_TRUE(has);
  unsetenv("REGKEYTEST_VAR");
}

TEST_F(RegistryKeyTest, ChildrenAndValuesEnumerateAndRemove) {
  RefPtr<bqIWindowsRegKey> child;
  // Each round replaces the key held in child, so "Alpha" is left there afterwards. Creating
  // "beta" first shows that the names below come back sorted and not in creation order.
  for (const char16_t* name : {u"beta", u"Alpha"}) {
    ASSERT_EQ(mKey->CreateChild(W(name), bqIWindowsRegKey::ACCESS_ALL, getter_AddRefs(child)),
              BQ_OK);
  }
  ASSERT_EQ(child->WriteIntValue(W(u"v"), 1), BQ_OK);  // a value in "Alpha"
  ASSERT_EQ(mKey->WriteIntValue(W(u"first"), 1), BQ_OK);
  ASSERT_EQ(mKey->WriteIntValue(W(u"second"), 2), BQ_OK);

  uint32_t count = 0;
  ASSERT_EQ(mKey->GetChildCount(&count), BQ_OK);
  ASSERT_EQ(count, 2u);
  bqString name;
  EXPECT_EQ(mKey->GetChildName(0, name), BQ_OK);
  EXPECT_TRUE(name.EqualsCharsZ("Alpha"));
  EXPECT_EQ(mKey->GetChildName(1, name), BQ_OK);
  EXPECT_TRUE(name.EqualsCharsZ("beta"));
  // Valid indices run from 0 to count - 1, so with two children index 2 is the first one past the
  // end. Values follow the same rule.
  EXPECT_EQ(mKey->GetChildName(count, name), BQ_ERROR_NOT_AVAILABLE);

  ASSERT_EQ(mKey->GetValueCount(&count), BQ_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(mKey->GetValueName(0, name), BQ_OK);
  EXPECT_TRUE(name.EqualsCharsZ("first"));
  EXPECT_EQ(mKey->GetValueName(2, name), BQ_ERROR_NOT_AVAILABLE);

  bool has = false;
  // Child names match without regard to case; "alpha" below opens the same key, as the value 1
  // read from it proves.
  EXPECT_EQ(mKey->HasChild(W(u"ALPHA"), &has), BQ_OK);
  EXPECT_TRUE(has);
  RefPtr<bqIWindowsRegKey> opened;
  EXPECT_EQ(mKey->OpenChild(W(u"alpha"), bqIWindowsRegKey::ACCESS_READ, getter_AddRefs(opened)),
            BQ_OK);
  uint32_t v = 0;
  EXPECT_EQ(opened->ReadIntValue(W(u"v"), &v), BQ_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(mKey->OpenChild(W(u"gamma"), bqIWindowsRegKey::ACCESS_READ, getter_AddRefs(opened)),
            BQ_ERROR_FAILURE);

  EXPECT_EQ(mKey->RemoveValue(W(u"first")), BQ_OK);
  // Removing a value that isn't there succeeds, but removing a missing child fails, as the second
  // removal of "beta" shows.
  EXPECT_EQ(mKey->RemoveValue(W(u"never-there")), BQ_OK);
  EXPECT_EQ(mKey->HasValue(W(u"first"), &has), BQ_OK);
  EXPECT_FALSE(has);
  EXPECT_EQ(mKey->RemoveChild(W(u"beta")), BQ_OK);
  EXPECT_EQ(mKey->RemoveChild(W(u"beta")), BQ_ERROR_FAILURE);
  EXPECT_EQ(mKey->HasChild(W(u"beta"), &has), BQ_OK);
  EXPECT_FALSE(has);
}

// The object holds a good key from SetUp, and the failed Open gives it up instead of keeping it.
// Reads, writes and counts then report BQ_ERROR_NOT_INITIALIZED, while Close succeeds even when
// repeated.
TEST_F(RegistryKeyTest, AFailedOpenLeavesNoKey) {
  EXPECT_EQ(mKey->Open(bqIWindowsRegKey::ROOT_KEY_CURRENT_USER, W(u"Software\\NoSuchKeyHere"),
                       bqIWindowsRegKey::ACCESS_READ),
            BQ_ERROR_FAILURE);
  uint32_t value = 0;
  bqString text;
  uint32_t count = 0;
  EXPECT_EQ(mKey->ReadIntValue(W(u"i"), &value), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mKey->ReadStringValue(W(u"s"), text), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mKey->GetChildCount(&count), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mKey->WriteIntValue(W(u"i"), 1), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mKey->Close(), BQ_OK);
  EXPECT_EQ(mKey->Close(), BQ_OK);
}

TEST_F(RegistryKeyTest, ViewBitsAreAcceptedInModes) {
  for (uint32_t view : {bqIWindowsRegKey::WOW64_32, bqIWindowsRegKey::WOW64_64}) {
    // Opens over the key already held, without a Close in between. The write that follows shows
    // that the view bit leaves the access rights intact.
    EXPECT_EQ(mKey->Open(bqIWindowsRegKey::ROOT_KEY_CURRENT_USER, W(u"Software\\RegKeyTest"),
                         bqIWindowsRegKey::ACCESS_ALL | view),
              BQ_OK);
    EXPECT_EQ(mKey->WriteIntValue(W(u"view"), view), BQ_OK);
  }
  // Reading the machine hive works; writing it is refused.
  EXPECT_EQ(mKey->Open(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE, W(u"SOFTWARE"),
                       bqIWindowsRegKey::ACCESS_WRITE | bqIWindowsRegKey::WOW64_64),
            BQ_ERROR_FAILURE);
}

}  // namespace
