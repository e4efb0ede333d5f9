// Preferences for child processes: which ones web content never sees, the launch snapshot's
// lines and its parser, the shared map in the parent (reads, changes, the refused reset) and a
// child started from the map and the snapshot, with the updates that follow.
#include <random>
#include <string>
#include <vector>

#include "ipc/glue/SharedMemory.h"
#include "modules/libpref/sharedmap/SharedPrefMap.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/PrefsHandOver.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/tests/PrefsServiceTestSupport.h"

namespace prefs_test {
namespace {

using halvane::dom::Pref;

TEST(PrefsWithheldTest, DenyAllowAndTheFiveExceptions) {
  // A denied name is withheld whatever its type, unless it is one of the exceptions, which match
  // whole names: "services.settings.server" passes but "services.settings.server.backup" does not.
  // For other names only a string without a default is withheld, as the three "made.at.run.time"
  // rows show. The "$$$" in front keeps "$$$services.x$$$" from matching the denied "services."
  // names.
  struct Row {
    const char* mName;
    PrefType mType;
    bool mHasDefault;
    bool mWithheld;
  } rows[] = {
      {"services.sync.username", PrefType::String, true, true},
      {"services.settings.server", PrefType::String, true, false},
      {"services.settings.loglevel", PrefType::String, true, false},
      {"services.settings.server.backup", PrefType::String, true, true},
      {"services.settings.server_token", PrefType::String, false, true},
      {"browser.urlbar.suggest.x", PrefType::Bool, true, true},
      {"toolkit.telemetry.cachedClientID", PrefType::String, true, true},
      {"$$$services.x$$$", PrefType::Bool, true, false},
      {"ui.key.accelKey", PrefType::String, false, false},
      {"made.at.run.time", PrefType::String, false, true},
      {"made.at.run.time", PrefType::String, true, false},
      {"made.at.run.time", PrefType::Int, false, false},
      {"browser.urlbar.loglevel", PrefType::String, false, true},  // deny wins over allow
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsPrefWithheldFromChildren(row.mName, row.mType, row.mHasDefault), row.mWithheld)
        << row.mName << " " << int(row.mType) << " " << row.mHasDefault;
  }
  // Both arguments count. Process type 2 is web content for the remote types listed except
  // "extension", while type 1 is not even with "web", and a missing remote type gives false.
  struct Child {
    uint32_t mType;
    const char* mRemoteType;
    bool mWeb;
  } children[] = {{2, "web", true},          {2, "webIsolated=x", true}, {2, "prealloc", true},
                  {2, "privilegedhalvane", true}, {2, "extension", false},  {1, "web", false},
                  {2, nullptr, false}};
  for (const Child& child : children) {
    EXPECT_EQ(IsWebContentChild(child.mType, child.mRemoteType), child.mWeb)
        << child.mType << " " << (child.mRemoteType ? child.mRemoteType : "(none)");
  }
}

// ---- The snapshot text -----------------------------------------------------------------------

class PrefsSnapshotTest : public PrefsTest {
 protected:
  static std::string Snapshot(bool aWebContent) {
    bqCString text;
    Preferences::SerializeTable(text, aWebContent);
    return std::string(text.get(), text.Length());
  }
};

TEST_F(PrefsSnapshotTest, LinesByteForByte) {
  ASSERT_EQ(SetBool("b.locked", true, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(Preferences::Lock("b.locked"), BQ_OK);
  // The three leading characters are the type, the lock and the sanitized mark. Then come the name
  // with its length in front, the default value and the user value, which is empty here: 8 is the
  // length of "b.locked" and T stands for true.
  EXPECT_EQ(Snapshot(false), "BL-:8/b.locked:T:\n");
}

TEST_F(PrefsSnapshotTest, WebContentGetsWithheldRecordsMarkedAndWithoutUserValues) {
  ASSERT_EQ(SetString("services.sync.id", "dflt", PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetString("services.sync.id", "us:er\n", PrefValueKind::User), BQ_OK);
  // The omit setting follows its preference.
  ASSERT_EQ(RegisterBlocklistSwitchCallbacks(), BQ_OK);
  // The callback has to be registered before this, because the change of the preference is what
  // turns the setting on.
  ASSERT_EQ(SetBool("splinta.omitBlocklistedPrefsInSubprocesses", true, PrefValueKind::Default),
            BQ_OK);
  // The third character is S for sanitized, and the user part after the last colon is empty
  // although a user value is set.
  const std::string omitted = Snapshot(true);
  EXPECT_NE(omitted.find("S-S:16/services.sync.id:4/dflt:\n"), std::string::npos) << omitted;
  // The user value holds a colon and a newline of its own and is written unescaped. Its length, 6,
  // tells the parser where it ends; the second newline ends the record.
  const std::string full = Snapshot(false);
  EXPECT_NE(full.find("S--:16/services.sync.id:4/dflt:6/us:er\n\n"), std::string::npos) << full;

  std::vector<Pref> records;
  // The parser wants a zero byte at the end and the size to include it.
  const std::string text = omitted + '\0';
  ASSERT_TRUE(ParseLaunchSnapshot(text.data(), text.size(), &records));
  auto it = std::find_if(records.begin(), records.end(),
                         [](const Pref& aPref) { return aPref.name.EqualsString(bqCString("services.sync.id")); });
  // The iterator is used below, so a missing record has to stop the test here.
  ASSERT_NE(it, records.end());
  EXPECT_TRUE(it->isSanitized);
  EXPECT_FALSE(it->userValue);
}

TEST_F(PrefsSnapshotTest, StringsLongerThan4096BytesStayOut) {
  // 4096 bytes is the last length that is written. One byte more drops the whole record, name
  // included.
  ASSERT_EQ(SetString("long.ok", std::string(4096, 'a').c_str(), PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetString("long.no", std::string(4097, 'a').c_str(), PrefValueKind::Default), BQ_OK);
  const std::string text = Snapshot(false);
  EXPECT_NE(text.find("7/long.ok:4096/"), std::string::npos);
  EXPECT_EQ(text.find("long.no"), std::string::npos);
  // The static members have to be set up again after the reset, before the table can be
  // serialized.
  Preferences::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  EXPECT_EQ(Snapshot(false), "") << "an empty table: only the terminating zero is mapped";
}

TEST_F(PrefsSnapshotTest, RandomRecordsRoundTrip) {
  // The fixed seed gives the same records on every run, so a failure can be repeated.
  std::mt19937 random(4242);
  for (int round = 0; round < 30; ++round) {
    std::vector<Pref> records(random() % 20);
    std::vector<PrefType> types;
    bqCString text;
    for (Pref& record : records) {
      const PrefType type = PrefType(1 + random() % 3);
      types.push_back(type);
      record.name.AssignChars(std::string(1 + random() % 5, char('a' + random() % 26)).c_str());
      // Each name ends in the characters the format uses as separators, so a parser that searched
      // for them instead of counting bytes would split it.
      record.name.AppendChars(":\n/");
      record.isLocked = random() % 2;
      record.isSanitized = random() % 2;
      // Each of the two values is left out about one time in three, so records with both, one or
      // neither of them occur.
      for (std::optional<PrefIpcValue>* slot : {&record.defaultValue, &record.userValue}) {
        if (random() % 3 == 0) {
          continue;
        }
        PrefIpcValue value;
        value.mType = type;
        value.mBool = random() % 2;
        value.mInt = int32_t(uint32_t(random()));
        // String values consist of nothing but colons or newlines, or are empty. An empty string
        // must come back as a value that is present, not as an absent one.
        value.mString.AssignChars(std::string(random() % 6, char(random() % 2 ? ':' : '\n')).c_str());
        // The text carries only the field that belongs to the type. The others go back to their
        // defaults, or the comparison with the parsed record could fail on data that was never
        // written.
        if (type != PrefType::String) {
          value.mString.Truncate();
        }
        if (type != PrefType::Int) {
          value.mInt = 0;
        }
        if (type != PrefType::Bool) {
          value.mBool = false;
        }
        *slot = value;
      }
      // The type is passed separately because a record without any value has none to take it from.
      AppendSnapshotRecord(record, type, text);
    }
    std::string bytes(text.get(), text.Length());
    bytes.push_back('\0');
    std::vector<Pref> back;
    ASSERT_TRUE(ParseLaunchSnapshot(bytes.data(), bytes.size(), &back)) << bytes;
    ASSERT_EQ(back.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(back[i].name.EqualsString(records[i].name));
      EXPECT_EQ(back[i].isLocked, records[i].isLocked);
      EXPECT_EQ(back[i].isSanitized, records[i].isSanitized);
      // Presence is compared apart from the value, so a lost value and a changed one are reported
      // differently.
      EXPECT_EQ(back[i].defaultValue.has_value(), records[i].defaultValue.has_value());
      EXPECT_EQ(back[i].userValue.has_value(), records[i].userValue.has_value());
      EXPECT_EQ(back[i].defaultValue, records[i].defaultValue);
      EXPECT_EQ(back[i].userValue, records[i].userValue);
    }
  }
}

TEST_F(PrefsSnapshotTest, MalformedSnapshotsAreRefused) {
  // Apart from the first, every row ends in the zero byte, so it is refused for the reason it
  // names. The rows with a zero inside give the literal's length, 13 or 15, since the string would
  // otherwise stop at that zero. 2147483648 is one more than the largest int32_t.
  struct Row {
    const char* mName;
    std::string mText;
  } rows[] = {
      {"no terminating zero", "B--:1/a:T:\n"},
      {"name longer than the text", std::string("B--:99/a:T:\n", 12) + '\0'},
      {"huge name length", std::string("B--:99999999999999999999999/a:T:\n") + '\0'},
      {"signed name length", std::string("B--:-1/a:T:\n") + '\0'},
      {"string value past the end", std::string("S--:1/a:50/x:\n") + '\0'},
      {"integer overflow", std::string("I--:1/a:2147483648:\n") + '\0'},
      {"integer without digits", std::string("I--:1/a:-:\n") + '\0'},
      {"value on a record of no type", std::string("X--:1/a:1:\n") + '\0'},
      {"missing newline", std::string("B--:1/a:T:") + '\0'},
      {"cut after the name", std::string("B--:1/a") + '\0'},
      {"zero byte in the name", std::string("B--:3/a\0b:T:\n", 13) + '\0'},
      {"zero byte in a string value", std::string("S--:1/a:3/x\0y:\n", 15) + '\0'},
  };
  for (const Row& row : rows) {
    std::vector<Pref> records;
    EXPECT_FALSE(ParseLaunchSnapshot(row.mText.data(), row.mText.size(), &records)) << row.mName;
  }
  std::vector<Pref> records;
  // These are the accepted neighbours of refused rows: -2147483648 is the smallest int32_t, and a
  // record of no type is fine as long as both of its values are empty.
  const std::string ok = std::string("I--:1/a:-2147483648:\nX--:1/b::\n") + '\0';
  ASSERT_TRUE(ParseLaunchSnapshot(ok.data(), ok.size(), &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].defaultValue->mInt, INT32_MIN);
  EXPECT_FALSE(records[1].defaultValue);
}

TEST(PrefsSnapshotDeathTest, AMalformedLaunchSnapshotStopsTheChild) {
  // The name claims 9 bytes but one is left. The size of 7 leaves out the literal's own zero. What
  // the parser reports as false ends the process here.
  EXPECT_DEATH(Preferences::DeserializeTable("B--:9/a", 7), "malformed");
}

// ---- The shared map --------------------------------------------------------------------------

class PrefsSharedMapTest : public PrefsServiceTest {
 protected:
  PrefsSharedMapTest() : PrefsServiceTest(WithComponentManager::No) {}
  // The parent's map, built once.
  void BuildMap(halvane::ipc::ReadOnlySharedMemoryHandle* aHandle, uint64_t* aSize) {
    ASSERT_EQ(Preferences::EnsureFrozenPrefMap(aHandle, aSize), BQ_OK);
    ASSERT_TRUE(*aHandle);
  }
};

TEST_F(PrefsSharedMapTest, TheParentReadsFromItsMapAndCopiesOnChange) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("m.int", 1, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("m.int", 2, PrefValueKind::User), BQ_OK);
  // This name is on the denied list, so it has to stay out of a map that children can read.
  ASSERT_EQ(SetString("services.sync.id", "secret", PrefValueKind::User), BQ_OK);
  halvane::ipc::ReadOnlySharedMemoryHandle handle;
  uint64_t size = 0;
  BuildMap(&handle, &size);

  PrefTable* table = Preferences::Table();
  // Building the map moves the shareable records out of the table. From here on a lookup that
  // misses the table goes on to the map.
  EXPECT_EQ(table->Lookup("m.int"), nullptr) << "answered by the map now";
  EXPECT_NE(table->Lookup("services.sync.id"), nullptr) << "withheld records stay";
  const FrozenPrefMapView* map = SharedPrefMapForLookups();
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(map->Find("services.sync.id"));
  std::optional<uint32_t> once = map->Find("$$$apz.fling_curve_function_x1$$$");
  ASSERT_TRUE(once) << "the once values are in the map";
  EXPECT_EQ(map->StringAt(*once, PrefValueKind::Default), "0.0") << "a float as its text";
  EXPECT_TRUE(map->IsLockedAt(*once) && map->IsStickyAt(*once) && map->IsSkippedByIterationAt(*once));

  // The profiler is on for this one read, so the last marker must come from it. Its kind "Shared"
  // shows that the map gave the answer.
  gProfilerOn = true;
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0), 2);
  gProfilerOn = false;
  ASSERT_FALSE(gMarkers.empty());
  EXPECT_EQ(gMarkers.back().mKind, "Shared");
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0, PrefValueKind::Default), 1);

  // A change copies the entry, default included.
  ASSERT_EQ(Preferences::SetIntValue("m.int", 3), BQ_OK);
  ASSERT_NE(table->Lookup("m.int"), nullptr);
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0), 3);
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0, PrefValueKind::Default), 1);
  // Clearing the user value of a map preference keeps hiding nothing: the default remains.
  ASSERT_EQ(Preferences::ClearUser("m.int"), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0), 1);

  // A second request hands out the same section and builds nothing.
  halvane::ipc::ReadOnlySharedMemoryHandle again;
  uint64_t againSize = 0;
  BuildMap(&again, &againSize);
  EXPECT_EQ(againSize, size);
  EXPECT_EQ(SharedPrefMapForLookups(), map);

  // With the map in place a reset is refused.
  EXPECT_EQ(Preferences::Instance()->ResetPrefs(), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::GetIntOr("m.int", 0), 1) << "the refused reset changed nothing";
}

TEST_F(PrefsSharedMapTest, DeletedMapPreferencesStayHiddenAndEnumerationSkipsThem) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetInt("d.a", 1, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("d.b", 1, PrefValueKind::Default), BQ_OK);
  halvane::ipc::ReadOnlySharedMemoryHandle handle;
  uint64_t size = 0;
  BuildMap(&handle, &size);
  bqTArray<bqCString> children;
  ASSERT_EQ(Preferences::Instance()->GetChildList("d.", children), BQ_OK);
  EXPECT_EQ(children.Length(), 2u);
  // The entry cannot be taken out of the read-only map, so the deletion has to be remembered
  // outside it, and both the type query and the enumeration must respect it.
  ASSERT_EQ(Preferences::Instance()->DeleteBranch("d.a"), BQ_OK);
  EXPECT_EQ(Preferences::GetType("d.a"), Preferences::PREF_INVALID);
  children.Clear();
  ASSERT_EQ(Preferences::Instance()->GetChildList("d.", children), BQ_OK);
  ASSERT_EQ(children.Length(), 1u);
  EXPECT_TRUE(children[0].EqualsString(bqCString("d.b")));
  children.Clear();
  ASSERT_EQ(Preferences::Instance()->GetChildList("$$$", children), BQ_OK);
  EXPECT_EQ(children.Length(), 0u) << "once entries are never enumerated";
}

// ---- A child -----------------------------------------------------------------------------------

int gChildNotified = 0;
void CountChildNotification(const char*, void*) { ++gChildNotified; }

TEST_F(PrefsSharedMapTest, AChildStartsFromTheMapAndTheSnapshotAndFollowsUpdates) {
  ASSERT_NE(Service(), nullptr);
  // The set covers a default alone, a default with a user value, a user value alone and a
  // preference that has a static mirror.
  ASSERT_EQ(SetInt("c.map", 5, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("c.user", 1, PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("c.user", 2, PrefValueKind::User), BQ_OK);
  ASSERT_EQ(SetBool("c.userOnly", true, PrefValueKind::User), BQ_OK);
  ASSERT_EQ(SetInt("layout.css.vestry-work-unit-size", 24, PrefValueKind::User), BQ_OK);
  halvane::ipc::ReadOnlySharedMemoryHandle handle;
  uint64_t size = 0;
  BuildMap(&handle, &size);
  // Set after the map was built, so the snapshot is the only way it can reach the child.
  ASSERT_EQ(Preferences::SetIntValue("c.later", 9), BQ_OK);
  bqCString snapshot;
  Preferences::SerializeTable(snapshot, true);
  std::string text(snapshot.get(), snapshot.Length());
  text.push_back('\0');

  // The same process becomes the child.
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  gProcessType = 2;
  // The order is the one a child start needs: the map first, then the snapshot with what differs
  // from it, then the service. The mirror is checked in between, when only the map can have set it
  // to 24.
  Preferences::InstallFrozenPrefMap(std::move(handle), size);
  EXPECT_EQ(StaticPrefMirrors::layout_css_vestry_work_unit_size(), 24) << "mirrors from the map";
  Preferences::DeserializeTable(text.data(), text.size());
  ASSERT_TRUE(Preferences::CreateService());
  EXPECT_EQ(Preferences::GetIntOr("c.map", 0), 5);
  EXPECT_EQ(Preferences::GetIntOr("c.user", 0), 2);
  EXPECT_EQ(Preferences::GetIntOr("c.later", 0), 9) << "from the snapshot";

  gChildNotified = 0;
  ASSERT_EQ(Preferences::RegisterCallback(CountChildNotification, bqDependentCString("c."),
                                          nullptr, CallbackMatch::Prefix),
            BQ_OK);
  // An update carries the whole state of a preference, not a difference: an empty optional means
  // that the value is gone, not that it is unchanged.
  auto update = [](const char* aName, bool aLocked, std::optional<int32_t> aDefault,
                   std::optional<int32_t> aUser) {
    Pref record;
    record.name.AssignChars(aName);
    record.isLocked = aLocked;
    for (auto [value, slot] : {std::pair{aDefault, &record.defaultValue},
                               std::pair{aUser, &record.userValue}}) {
      if (value) {
        PrefIpcValue ipc;
        ipc.mType = PrefType::Int;
        ipc.mInt = *value;
        *slot = ipc;
      }
    }
    Preferences::ApplyPrefRecord(record);
  };
  // The steps build on each other. A notification is due only if the value that is read changes,
  // and a lock makes the default the one that is read. With default 1 and user value 3, locking
  // turns the read from 3 to 1 and notifies; a new default of 4 under the lock does so again.
  // Locking "c.map" changes nothing, as it reads its default of 5 either way.
  struct Step {
    const char* mWhat;
    const char* mName;
    bool mLocked;
    std::optional<int32_t> mDefault;
    std::optional<int32_t> mUser;
    int mNotified;
    int32_t mReads;
  } steps[] = {
      {"same values", "c.user", false, 1, 2, 0, 2},
      {"new user value", "c.user", false, 1, 3, 1, 3},
      {"locking a record with a user value", "c.user", true, 1, 3, 1, 1},
      {"a new default under the lock", "c.user", true, 4, 3, 1, 4},
      {"unlocking", "c.user", false, 4, 3, 1, 3},
      {"locking a record without a user value", "c.map", true, 5, std::nullopt, 0, 5},
      {"clearing the only value of a map preference", "c.map", false, std::nullopt, std::nullopt,
       1, -1},
  };
  for (const Step& step : steps) {
    // The count starts again for each step, so mNotified is the number for that step alone.
    gChildNotified = 0;
    update(step.mName, step.mLocked, step.mDefault, step.mUser);
    EXPECT_EQ(gChildNotified, step.mNotified) << step.mWhat;
    // -1 is the fallback, so the last step's -1 means that no value was found, not even in the
    // map.
    EXPECT_EQ(Preferences::GetIntOr(step.mName, -1), step.mReads) << step.mWhat;
  }
  EXPECT_EQ(Preferences::GetType("c.map"), Preferences::PREF_INVALID) << "the map entry is hidden";
  // The process type is shared by all tests in this program, so it is set back to the parent's.
  gProcessType = 0;
}

}  // namespace
}  // namespace prefs_test
