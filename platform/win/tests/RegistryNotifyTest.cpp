// Registry change notification: what signals, what does not, one-shot registrations, changes
// written by another store of the same file (as another process writes it) and closed keys.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/win/advapi32.h"
#include "platform/win/advapi32_notify.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/posix/RegistryStore.h"

namespace {

// Each test gets a registry file of its own in a fresh directory, a key opened for notification
// and an event. The usual course is Arm, then a write, then Signalled, which waits for the event
// and resets it by doing so. Where nothing should arrive, SettleWithUnrelatedChange comes first
// and the event is then looked at without waiting, so silence is proved by the order of events and
// not by a pause of guessed length.
constexpr DWORD kAllChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                              REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
// Generous: a signal normally arrives within milliseconds.
constexpr DWORD kSignalDeadline = 30000;

class RegistryNotifyTest : public ::testing::Test {
 protected:
  // The file path is set before the first key is created, so that the keys land in this test's
  // file. Creating Inner creates Watched above it too, which is why Watched only has to be opened.
  void SetUp() override {
    char dir[] = "/tmp/winpal-regnotify-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Watched\\Inner", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &mInner, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, KEY_NOTIFY, &mWatched),
              ERROR_SUCCESS);
    // Auto-reset and unsignalled at first: a successful wait clears it, so one signal cannot be
    // counted twice.
    mEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(mEvent, nullptr);
  }
  // Closing the keys first ends registrations that are still waiting, before the settings are
  // reset and the directory is removed.
  void TearDown() override {
    RegCloseKey(mWatched);
    RegCloseKey(mInner);
    CloseHandle(mEvent);
    winpal::ResetHostSettings();
    ASSERT_EQ(system(("rm -rf '" + mDir + "'").c_str()), 0);
  }

  // Must come before the write that it is meant to catch. The final TRUE makes the call
  // asynchronous: it returns at once and the event brings the news.
  void Arm(BOOL aSubtree, DWORD aFilter) {
    ASSERT_EQ(RegNotifyChangeKeyValue(mWatched, aSubtree, aFilter, mEvent, TRUE), ERROR_SUCCESS);
  }
  // A wait of 0 only asks for the present state, which says something about silence only after a
  // settle.
  bool Signalled(DWORD aWait = kSignalDeadline) {
    return WaitForSingleObject(mEvent, aWait) == WAIT_OBJECT_0;
  }
  // A change elsewhere in the hive, then a wait for a second registration on that key to fire:
  // once it has, the watcher thread has looked at every registration since that write.
  void SettleWithUnrelatedChange() {
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Elsewhere", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    HANDLE settled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Registered before the write below, since a change made earlier would not signal it and the
    // wait would run into its deadline.
    ASSERT_EQ(RegNotifyChangeKeyValue(other, FALSE, kAllChanges, settled, TRUE), ERROR_SUCCESS);
    ++mTicks;  // a new value each time, so that the write is a change
    ASSERT_EQ(RegSetValueExW(other, u"Tick", 0, REG_DWORD, reinterpret_cast<BYTE*>(&mTicks), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(settled, kSignalDeadline), WAIT_OBJECT_0);
    CloseHandle(settled);
    RegCloseKey(other);
  }

  std::string mDir;
  HKEY mInner = nullptr;
  HKEY mWatched = nullptr;
  HANDLE mEvent = nullptr;
  // Kept in the fixture, so several settles in one test write different values.
  DWORD mTicks = 0;
};

TEST_F(RegistryNotifyTest, ChangesSignalAccordingToFilterAndDepth) {
  // A row expects a signal only if the filter includes the kind of change and the key lies within
  // the chosen depth. A value set in Inner therefore reaches a watcher of Watched only with the
  // subtree flag.
  struct Case {
    const char* mWhat;
    BOOL mSubtree;
    DWORD mFilter;
    bool mInnerValue;  // else a value of the watched key itself
    bool mExpected;
  } cases[] = {
      {"own value, values watched", FALSE, REG_NOTIFY_CHANGE_LAST_SET, false, true},
      {"own value, names watched only", FALSE, REG_NOTIFY_CHANGE_NAME, false, false},
      {"inner value, subtree", TRUE, REG_NOTIFY_CHANGE_LAST_SET, true, true},
      {"inner value, key only", FALSE, REG_NOTIFY_CHANGE_LAST_SET, true, false},
      {"own value, attributes only", FALSE, REG_NOTIFY_CHANGE_ATTRIBUTES, false, false},
  };
  DWORD counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mWhat);
    Arm(c.mSubtree, c.mFilter);
    // A different number in each round makes every write a real change of the value.
    ++counter;
    HKEY target = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                            c.mInnerValue ? u"Software\\Watched\\Inner" : u"Software\\Watched", 0,
                            KEY_SET_VALUE, &target),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(target, u"Counter", 0, REG_DWORD, reinterpret_cast<BYTE*>(&counter),
                             sizeof(counter)),
              ERROR_SUCCESS);
    RegCloseKey(target);
    if (c.mExpected) {
      EXPECT_TRUE(Signalled());
    } else {
      // Only a silent case leaves its registration in force; one that fired has used it up, so the
      // other branch needs no cleaning up.
      SettleWithUnrelatedChange();
      EXPECT_FALSE(Signalled(0));
      // Take the registration away before the next case: closing the key ends it.
      RegCloseKey(mWatched);
      ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, KEY_NOTIFY, &mWatched),
                ERROR_SUCCESS);
    }
  }
}

TEST_F(RegistryNotifyTest, NewAndRemovedSubKeysSignalNameWatchers) {
  Arm(FALSE, REG_NOTIFY_CHANGE_NAME);
  HKEY added = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Watched\\Added", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &added, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(added);
  EXPECT_TRUE(Signalled());
  // The creation used up the first registration, so the removal needs its own. Added lies directly
  // below the watched key, which is why FALSE is enough both times.
  Arm(FALSE, REG_NOTIFY_CHANGE_NAME);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Watched\\Added"), ERROR_SUCCESS);
  EXPECT_TRUE(Signalled());
}

TEST_F(RegistryNotifyTest, ARegistrationFiresOnceAndIsArmedAgainByTheCaller) {
  Arm(TRUE, kAllChanges);
  DWORD value = 1;
  ASSERT_EQ(RegSetValueExW(mInner, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);
  EXPECT_TRUE(Signalled());
  value = 2;
  ASSERT_EQ(RegSetValueExW(mInner, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);
  // The second write met no registration, since the first had used it up. After the settle, an
  // unsignalled event shows that the write went unreported.
  SettleWithUnrelatedChange();
  EXPECT_FALSE(Signalled(0));
  Arm(TRUE, kAllChanges);
  value = 3;
  ASSERT_EQ(RegSetValueExW(mInner, u"A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
            ERROR_SUCCESS);
  EXPECT_TRUE(Signalled());
}

TEST_F(RegistryNotifyTest, AWriteByAnotherStoreOfTheFileSignals) {
  Arm(TRUE, REG_NOTIFY_CHANGE_LAST_SET);
  // A store of its own over the same file is what another process's registry is.
  std::unique_ptr<winpal::RegistryStore> other =
      winpal::RegistryStore::OpenFile(mDir + "/registry.dat");
  // sizeof includes the terminator: ten characters and a zero unit make 22 bytes.
  const char16_t text[] = u"proxy:3128";
  // This write does not go through the registry functions that hold the registration, so the
  // signal depends on the change to the file being noticed.
  ASSERT_EQ(other->SetValue(u"Software\\Watched\\Inner", u"ProxyServer", REG_SZ,
                            reinterpret_cast<const uint8_t*>(text), sizeof(text)),
            0u);
  EXPECT_TRUE(Signalled());
}

TEST_F(RegistryNotifyTest, DeletingTheWatchedKeySignals) {
  HKEY leaf = nullptr;
  // The registration sits on the key that goes away, and its handle stays open during the
  // deletion. The filter asks for value changes only, yet the deletion must signal.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Watched\\Inner", 0, KEY_NOTIFY, &leaf),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(leaf, FALSE, REG_NOTIFY_CHANGE_LAST_SET, mEvent, TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Watched\\Inner"), ERROR_SUCCESS);
  EXPECT_TRUE(Signalled());
  RegCloseKey(leaf);
}

TEST_F(RegistryNotifyTest, BadCallsFail) {
  // The waiting form of the call is not supported, the asynchronous one needs an event, a filter
  // bit outside the four known ones is refused, and so is a key handle that was never opened.
  EXPECT_EQ(RegNotifyChangeKeyValue(mWatched, TRUE, kAllChanges, mEvent, FALSE),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegNotifyChangeKeyValue(mWatched, TRUE, kAllChanges, nullptr, TRUE),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(mWatched, TRUE, 0x100, mEvent, TRUE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(reinterpret_cast<HKEY>(uintptr_t(0x7777)), TRUE, kAllChanges,
                                    mEvent, TRUE),
            ERROR_INVALID_HANDLE);
}

TEST_F(RegistryNotifyTest, MachineKeysCanBeWatchedAndNeverChange) {
  HKEY machine = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_NOTIFY, &machine),
            ERROR_SUCCESS);
  EXPECT_EQ(RegNotifyChangeKeyValue(machine, TRUE, kAllChanges, mEvent, TRUE), ERROR_SUCCESS);
  // This write goes to the current user's keys, so the silence also shows that a change there does
  // not reach a watcher of the machine keys.
  SettleWithUnrelatedChange();
  EXPECT_FALSE(Signalled(0));
  RegCloseKey(machine);
}

}  // namespace
