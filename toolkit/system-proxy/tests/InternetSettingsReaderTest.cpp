// The reader's cache: one query for repeated reads, invalidation by the registry (also written
// by another store of the hive file, as another process writes it), by link changes and by a
// change of the dial-up connection, and nothing invalidated after shutdown.
#include <gtest/gtest.h>

#include "kelcom/threads/TailDispatch.h"
#include "platform/win/posix/RegistryStore.h"
#include "toolkit/system-proxy/tests/SystemProxyTestSupport.h"

namespace halvane::toolkit::system {
namespace {

using testing::CountingWrapper;

class InternetSettingsReaderTest : public testing::ScratchHiveTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, and both values are written before the wrapper exists, so they
    // belong to its starting state and cannot count as a change.
    ScratchHiveTest::SetUp();
    SetText(u"ProxyServer", u"proxy:3128");
    SetNumber(u"ProxyEnable", 1);
    mWrapper = new CountingWrapper();
    mWrapper->Init();
  }
  // Drops the fixture's reference when the base class asks, ahead of the destruction of the
  // fixture's own members.
  void ReleaseReaders() override { mWrapper = nullptr; }
  // Expects the read to succeed, so a test of a failing read has to call ReadInternetOption
  // itself.
  std::u16string Read(uint32_t aOption, uint32_t* aFlags = nullptr) {
    uint32_t flags = 0;
    bqString value;
    EXPECT_EQ(mWrapper->ReadInternetOption(aOption, flags, value), BQ_OK);
    if (aFlags) *aFlags = flags;
    return std::u16string(value.get(), value.Length());
  }
  RefPtr<CountingWrapper> mWrapper;
};

TEST_F(InternetSettingsReaderTest, RepeatedReadsQueryOnce) {
  uint32_t flags = 0;
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer, &flags), u"proxy:3128");
  EXPECT_EQ(flags, 3u);
  EXPECT_EQ(mWrapper->LastFlags(), 3);
  // A different option is served from the same cache, so one query covers the server and the
  // bypass list together.
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyBypass), u"");
  EXPECT_EQ(mWrapper->mQueries, 1);
  EXPECT_EQ(mWrapper->mStateReads, 1);
}

TEST_F(InternetSettingsReaderTest, OtherOptionNumbersGiveAnEmptyValueAndTheFlags) {
  for (uint32_t option : {0u, 1u, 5u, 10u, 75u}) {
    uint32_t flags = 0;
    EXPECT_EQ(Read(option, &flags), u"") << option;
    // An option without a text is still a successful read with valid flags, not an error.
    EXPECT_EQ(flags, 3u) << option;
  }
}

TEST_F(InternetSettingsReaderTest, ARegistryChangeCausesASecondQuery) {
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer), u"proxy:3128");
  SetText(u"ProxyServer", u"other:8080");
  // The registry notification arrives asynchronously, so the test runs events until the flags turn
  // to -1; reading sooner could still return the cached proxy.
  ASSERT_TRUE(RunUntil([&] { return mWrapper->LastFlags() == -1; }));
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer), u"other:8080");
  EXPECT_EQ(mWrapper->mQueries, 2);
  EXPECT_EQ(mWrapper->mStateReads, 1);  // the connection state is not touched
}

TEST_F(InternetSettingsReaderTest, AChangeByAnotherProcessIsSeen) {
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer), u"proxy:3128");
  // A second store on the same hive file bypasses the one this process uses, so the change can be
  // noticed only through the file.
  std::unique_ptr<winpal::RegistryStore> other =
      winpal::RegistryStore::OpenFile(mDir + "/registry.dat");
  const char16_t text[] = u"<local>";
  // The size is in bytes and includes the terminator: eight UTF-16 units make 16.
  ASSERT_EQ(other->SetValue(u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                            u"ProxyOverride", REG_SZ, reinterpret_cast<const uint8_t*>(text),
                            sizeof(text)),
            0u);
  ASSERT_TRUE(RunUntil([&] { return mWrapper->LastFlags() == -1; }));
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyBypass), u"<local>");
  EXPECT_EQ(mWrapper->mQueries, 2);
}

TEST_F(InternetSettingsReaderTest, ALinkChangeForcesBothReads) {
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  Notify("network:link-status-changed");
  // No waiting is needed here: the cache is already invalid when Notify returns.
  EXPECT_EQ(mWrapper->LastFlags(), -1);
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  EXPECT_EQ(mWrapper->mQueries, 2);
  EXPECT_EQ(mWrapper->mStateReads, 2);
}

TEST_F(InternetSettingsReaderTest, ANewDialUpConnectionInvalidatesAfterALinkChange) {
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  mWrapper->mModemName = u"Dial-up";
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  EXPECT_EQ(mWrapper->mQueries, 1);  // the connection state is only read again after a change
  Notify("network:link-status-changed");
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  // Of the two reads after the link change only the first queries. The new connection name has
  // then been taken over and does not invalidate the cache again.
  EXPECT_EQ(mWrapper->mQueries, 2);
  EXPECT_EQ(mWrapper->mStateReads, 2);
}

TEST_F(InternetSettingsReaderTest, AFailedQueryFailsAndCachesNothing) {
  mWrapper->mFailQueries = true;
  uint32_t flags = 0;
  bqString value;
  // Called directly because Read would report the expected failure as a test error.
  EXPECT_EQ(mWrapper->ReadInternetOption(WindowsInternetFunctionsWrapper::kProxyServer, flags,
                                         value),
            BQ_ERROR_FAILURE);
  EXPECT_EQ(mWrapper->LastFlags(), -1);
  mWrapper->mFailQueries = false;
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer), u"proxy:3128");
  // The failed attempt counts as a query too, and the retry is the second.
  EXPECT_EQ(mWrapper->mQueries, 2);
}

TEST_F(InternetSettingsReaderTest, AfterShutdownAValidCacheStaysValid) {
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  // Shutdown comes before both changes below, either of which would otherwise invalidate the
  // cache.
  Notify("kelcom-shutdown");
  SetText(u"ProxyServer", u"later:1");
  Notify("network:link-status-changed");
  // The settled notification of another watcher shows the hive change has been looked at.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
  // Declared outside the block so that it outlives the watcher whose callback writes to it.
  bool changed = false;
  {
    widget::RegistryKeyWatcher probe(key, halvane::CallerSerialEventTarget(), [&] { changed = true; });
    SetNumber(u"Probe", 1);
    ASSERT_TRUE(RunUntil([&] { return changed; }));
  }
  // The hive now holds "later:1", so the old value and the single query show that the answer came
  // from the cache.
  EXPECT_EQ(Read(WindowsInternetFunctionsWrapper::kProxyServer), u"proxy:3128");
  EXPECT_EQ(mWrapper->mQueries, 1);
}

// After shutdown no change would invalidate a newly filled cache, so it could go stale unnoticed.
// Each read therefore queries again, two reads making two queries.
TEST_F(InternetSettingsReaderTest, AfterShutdownAnInvalidCacheIsNeverFilled) {
  Notify("kelcom-shutdown");
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  (void)Read(WindowsInternetFunctionsWrapper::kProxyServer);
  EXPECT_EQ(mWrapper->mQueries, 2);
}

}  // namespace
}  // namespace halvane::toolkit::system
