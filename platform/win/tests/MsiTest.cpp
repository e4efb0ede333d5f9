// The Windows Installer: a product's cached package from the Installer's registry records, and
// the views and records of in-memory package databases.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/MachineOverlay.h"
#include "platform/win/msi.h"
#include "platform/win/posix/RegistryStore.h"

namespace {

// Plants known state, then checks what the Installer calls answer from it. The product tests write
// registry values straight into a machine overlay file in a scratch directory, so the fixture must
// redirect the store paths before Put runs, and then ask MsiGetProductInfoW. The database tests
// register tables in memory, open them by path and go from database handle to view to record.
// RunQuery and Field turn a whole result set into one string that a table of cases can compare.
constexpr char16_t kProduct[] = u"{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
// kProduct as the registry spells it: the first three groups are reversed whole (9ABC gives CBA9),
// and in the last two the digits of each pair change places (1234 gives 2143). The two constants
// must change together.
constexpr char16_t kPackedProduct[] = u"87654321CBA90FED21436587A9CBED0F";
// Ends in a backslash, so a packed product code can be appended directly.
constexpr char16_t kProducts[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\";

class MsiProducts : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/winpal-msi-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why dir is a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    winpal::SetRegistryFilePath(mDir + "/user.dat");
    winpal::SetMachineOverlayPath(mDir + "/machine.dat");
  }
  void TearDown() override {
    // The paths are let go before the directory is deleted; the other way round, the settings
    // would still point at files that are gone.
    winpal::SetMachineOverlayPath("");
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  // Opens the overlay file afresh on each call and creates the key before setting the value. A
  // failed ASSERT leaves only Put, so the calling test still runs on.
  void Put(std::u16string_view aKey, std::u16string_view aName, std::u16string_view aText) {
    auto store = winpal::RegistryStore::OpenFile(mDir + "/machine.dat");
    ASSERT_EQ(store->CreateKey(u"", aKey, nullptr, nullptr), 0u);
    // A string_view need not end in a null, so the text is copied to get one. The size below is in
    // bytes and counts that null: "Bare" is stored as 10 bytes.
    std::u16string data(aText);
    ASSERT_EQ(store->SetValue(aKey, aName, REG_SZ, reinterpret_cast<const uint8_t*>(data.c_str()),
                              (data.size() + 1) * 2),
              0u);
  }

  std::string mDir;
};

TEST_F(MsiProducts, LocalPackageFromTheInstallersRecords) {
  const std::u16string properties = kProducts + std::u16string(kPackedProduct) +
                                    u"\\InstallProperties";
  Put(properties, u"LocalPackage", u"C:\\Windows\\Installer\\1a2b.msi");
  Put(properties, u"DisplayName", u"Product");
  // A product whose records hold no package.
  Put(kProducts + std::u16string(u"98BADCFE54761032FEDCBA9876543210\\InstallProperties"),
      u"DisplayName", u"Bare");

  // The second row's code packs to 98BADCFE54761032FEDCBA9876543210, the product without a
  // package, so a known product and an unknown one give different errors. The last two rows are
  // malformed: one lacks the braces, the other has a Z among its hex digits.
  const struct {
    const char16_t* mProduct;
    const char16_t* mAttribute;
    UINT mResult;
  } cases[] = {
      {kProduct, u"LocalPackage", ERROR_SUCCESS},
      {u"{EFCDAB89-6745-2301-EFCD-AB8967452301}", u"LocalPackage", ERROR_UNKNOWN_PROPERTY},
      {u"{00000000-0000-0000-0000-000000000000}", u"LocalPackage", ERROR_UNKNOWN_PRODUCT},
      {kProduct, u"DisplayName", ERROR_UNKNOWN_PROPERTY},
      {u"12345678-9ABC-DEF0-1234-56789ABCDEF0", u"LocalPackage", ERROR_INVALID_PARAMETER},
      {u"{12345678-9ABC-DEF0-1234-56789ABCDEFZ}", u"LocalPackage", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a path left by an earlier success cannot satisfy a later one.
    char16_t buffer[MAX_PATH] = u"";
    DWORD size = MAX_PATH;
    EXPECT_EQ(MsiGetProductInfoW(c.mProduct, c.mAttribute, buffer, &size), c.mResult)
        << std::string(c.mProduct, c.mProduct + 38);
    if (c.mResult == ERROR_SUCCESS) {
      EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\Installer\\1a2b.msi");
      // The length comes back in characters and without the terminator, though the size passed in
      // counts the whole buffer.
      EXPECT_EQ(size, 29u);
    }
  }
}

TEST_F(MsiProducts, ShortBuffersAnswerTheLength) {
  Put(kProducts + std::u16string(kPackedProduct) + u"\\InstallProperties", u"LocalPackage",
      u"C:\\p.msi");
  // With no buffer the call is a pure size query: it succeeds and reports the 8 characters of
  // C:\p.msi.
  DWORD size = 0;
  EXPECT_EQ(MsiGetProductInfoW(kProduct, INSTALLPROPERTY_LOCALPACKAGE, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  char16_t buffer[8] = u"xxxxxxx";
  size = 8;  // no room for the terminator
  EXPECT_EQ(MsiGetProductInfoW(kProduct, INSTALLPROPERTY_LOCALPACKAGE, buffer, &size),
            ERROR_MORE_DATA);
  // The full length is reported again, still without the terminator, so a caller has to add one
  // before it retries.
  EXPECT_EQ(size, 8u);
  // Seven characters and a terminator fill the buffer of 8; the text is cut but still terminated.
  EXPECT_EQ(std::u16string(buffer), u"C:\\p.ms");
  char16_t exact[9];
  // The smallest size that works: 8 characters plus the terminator.
  size = 9;
  EXPECT_EQ(MsiGetProductInfoW(kProduct, INSTALLPROPERTY_LOCALPACKAGE, exact, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(exact), u"C:\\p.msi");
  EXPECT_EQ(MsiGetProductInfoW(kProduct, INSTALLPROPERTY_LOCALPACKAGE, exact, nullptr),
            ERROR_INVALID_PARAMETER);
}

// Text of field aField, through the size query and an exact buffer.
std::u16string Field(MSIHANDLE aRecord, UINT aField) {
  DWORD size = 0;
  EXPECT_EQ(MsiRecordGetStringW(aRecord, aField, nullptr, &size), ERROR_SUCCESS);
  // For "{1}" the query gives 3, the buffer gets 4 to hold the terminator, and the final resize
  // goes back to 3.
  std::u16string text(size + 1, u'\0');
  size = DWORD(text.size());
  EXPECT_EQ(MsiRecordGetStringW(aRecord, aField, text.data(), &size), ERROR_SUCCESS);
  text.resize(size);
  return text;
}

// Every row of a query as "a|b" lines, or "<error N>".
std::u16string RunQuery(MSIHANDLE aDatabase, const char16_t* aQuery) {
  MSIHANDLE view = 0;
  UINT result = MsiDatabaseOpenViewW(aDatabase, aQuery, &view);
  if (result == ERROR_SUCCESS) result = MsiViewExecute(view, 0);
  if (result != ERROR_SUCCESS) {
    // If the open failed and left view at 0, this closes 0, which the next test shows to be
    // accepted.
    MsiCloseHandle(view);
    std::string text = "<error " + std::to_string(result) + ">";
    return std::u16string(text.begin(), text.end());
  }
  std::u16string rows;
  MSIHANDLE record = 0;
  while ((result = MsiViewFetch(view, &record)) == ERROR_SUCCESS) {
    // Two fields are read whatever the query selected; with a single column the second is empty,
    // giving lines such as "{1}|".
    rows += Field(record, 1) + u"|" + Field(record, 2) + u"\n";
    EXPECT_EQ(MsiCloseHandle(record), UINT(ERROR_SUCCESS));
  }
  EXPECT_EQ(result, UINT(ERROR_NO_MORE_ITEMS));
  // The fetch that finds no more rows also clears the handle, so the record closed last is not
  // left in it.
  EXPECT_EQ(record, 0u);
  EXPECT_EQ(MsiCloseHandle(view), UINT(ERROR_SUCCESS));
  return rows;
}

TEST(MsiDatabases, OnlyRegisteredDatabasesOpen) {
  // Starts non-zero so that the check below proves a failed open clears it.
  MSIHANDLE database = 7;
  EXPECT_EQ(MsiOpenDatabaseW(u"C:\\Windows\\Installer\\none.msi", MSIDBOPEN_READONLY, &database),
            UINT(ERROR_OPEN_FAILED));
  EXPECT_EQ(database, 0u);
  winpal::RegisterMsiDatabaseForTesting(u"C:\\Cache\\P.msi", {});
  EXPECT_EQ(MsiOpenDatabaseW(u"c:\\cache\\p.MSI", reinterpret_cast<LPCWSTR>(uintptr_t(1)),
                             &database),
            UINT(ERROR_OPEN_FAILED));  // not read-only
  // The path was registered in another case, so this also checks that the lookup ignores case.
  ASSERT_EQ(MsiOpenDatabaseW(u"c:\\cache\\p.MSI", MSIDBOPEN_READONLY, &database),
            UINT(ERROR_SUCCESS));
  EXPECT_EQ(MsiCloseHandle(database), UINT(ERROR_SUCCESS));
  EXPECT_EQ(MsiCloseHandle(database), UINT(ERROR_INVALID_HANDLE));
  EXPECT_EQ(MsiCloseHandle(0), UINT(ERROR_SUCCESS));
  winpal::UnregisterMsiDatabaseForTesting(u"C:\\Cache\\P.msi");
  EXPECT_EQ(MsiOpenDatabaseW(u"C:\\Cache\\P.msi", MSIDBOPEN_READONLY, &database),
            UINT(ERROR_OPEN_FAILED));
}

TEST(MsiDatabases, ViewsSelectColumnsAndDistinctRows) {
  // Taken first and compared at the end, so handles that were already open do not matter.
  size_t before = winpal::OpenMsiHandleCountForTesting();
  winpal::RegisterMsiDatabaseForTesting(
      u"C:\\Cache\\Q.msi",
      {{u"Component",
        {u"Component", u"ComponentId", u"Directory_"},
        {{u"A", u"{1}", u"D1"}, {u"B", u"{2}", u"D1"}, {u"C", u"{1}", u"D2"}, {u"D"}}}});
  MSIHANDLE database = 0;
  ASSERT_EQ(MsiOpenDatabaseW(u"C:\\Cache\\Q.msi", MSIDBOPEN_READONLY, &database),
            UINT(ERROR_SUCCESS));
  winpal::UnregisterMsiDatabaseForTesting(u"C:\\Cache\\Q.msi");  // the open one stays usable

  const struct {
    const char16_t* mQuery;
    const char16_t* mRows;
  } cases[] = {
      {u"SELECT DISTINCT ComponentId FROM Component", u"{1}|\n{2}|\n|\n"},
      {u"select `ComponentId`, Directory_ from `Component`", u"{1}|D1\n{2}|D1\n{1}|D2\n|\n"},
      {u"SELECT DISTINCT Directory_,ComponentId FROM Component", u"D1|{1}\nD1|{2}\nD2|{1}\n|\n"},
      {u"SELECT ComponentId FROM Feature", u"<error 1615>"},
      {u"SELECT KeyPath FROM Component", u"<error 1615>"},
      {u"SELECT ComponentId FROM Component WHERE Component = 'A'", u"<error 1615>"},
      {u"SELECT FROM Component", u"<error 1615>"},
      {u"SELECT ComponentId, FROM Component", u"<error 1615>"},
      {u"DELETE FROM Component", u"<error 1615>"},
      {u"SELECT ComponentId FROM component", u"<error 1615>"},  // names keep their case
  };
  for (const auto& c : cases) {
    std::u16string query(c.mQuery);
    EXPECT_EQ(RunQuery(database, c.mQuery), c.mRows) << std::string(query.begin(), query.end());
  }

  MSIHANDLE view = 0, record = 5;
  ASSERT_EQ(MsiDatabaseOpenViewW(database, u"SELECT Component FROM Component", &view),
            UINT(ERROR_SUCCESS));
  // The record and view checks from here on share one view, so their order matters: fetch before
  // execute, then execute, then fetch.
  EXPECT_EQ(MsiViewFetch(view, &record), UINT(ERROR_FUNCTION_FAILED));  // not executed
  EXPECT_EQ(MsiViewExecute(view, database), UINT(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MsiCloseHandle(database), UINT(ERROR_SUCCESS));
  ASSERT_EQ(MsiViewExecute(view, 0), UINT(ERROR_SUCCESS));  // after its database closed
  ASSERT_EQ(MsiViewFetch(view, &record), UINT(ERROR_SUCCESS));
  EXPECT_EQ(Field(record, 1), u"A");
  // A field beyond the last column reads as empty text and is not an error.
  EXPECT_EQ(Field(record, 9), u"");
  // Room for the terminator only, so even "A" does not fit; size comes back as 1, the length
  // needed without the terminator.
  DWORD size = 1;
  char16_t one[1];
  EXPECT_EQ(MsiRecordGetStringW(record, 1, one, &size), UINT(ERROR_MORE_DATA));
  EXPECT_EQ(size, 1u);
  // Handles carry their kind: a view is not accepted as a record here, nor a record as a view
  // below.
  EXPECT_EQ(MsiRecordGetStringW(view, 1, one, &size), UINT(ERROR_INVALID_HANDLE));
  MSIHANDLE none = 3;
  EXPECT_EQ(MsiViewFetch(record, &none), UINT(ERROR_INVALID_HANDLE));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(MsiCloseHandle(record), UINT(ERROR_SUCCESS));
  EXPECT_EQ(MsiCloseHandle(view), UINT(ERROR_SUCCESS));
  EXPECT_EQ(winpal::OpenMsiHandleCountForTesting(), before);
}

}  // namespace
