// The preference store's memory reports and the telemetry default per update channel.
#include <string>
#include <vector>

#include "ipc/glue/SharedMemory.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "modules/libpref/store/PrefsMemoryReporter.h"
#include "modules/libpref/store/tests/PrefsServiceTestSupport.h"

namespace prefs_test {
namespace {

// Feeds the store's memory reporter a callback that records what it is told, then checks the
// paths, kinds, units and amounts; a second part checks the telemetry default from a table of
// channels. Collect() builds a new reporter and a new recorder on every call, so a test that
// changes the store must collect again to see the change. Find() then looks a report up by its
// exact path and hands back a pointer into that recorder. Such a pointer is usable only while the
// recorder is held and records nothing more.
struct Report {
  std::string mPath;
  int32_t mKind;
  int32_t mUnits;
  int64_t mAmount;
};

class RecordingReports final : public bqIHandleReportCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t aKind, int32_t aUnits,
                    int64_t aAmount, const bqACString&, bqISupports*) override {
    // The path is copied with its explicit length, so the record neither needs a terminator nor
    // depends on the caller's string after the call.
    mReports.push_back({std::string(aPath.Data(), aPath.Length()), aKind, aUnits, aAmount});
    return BQ_OK;
  }
  // Returns the first report with this path, or null when there is none, which lets the tests
  // check for absence too.
  const Report* Find(const std::string& aPath) const {
    for (const Report& report : mReports) {
      if (report.mPath == aPath) {
        return &report;
      }
    }
    return nullptr;
  }
  std::vector<Report> mReports;

 private:
  // The destructor is private, so a recorder is heap-allocated and goes away through its reference
  // count.
  ~RecordingReports() = default;
};
BQ_IMPL_ISUPPORTS(RecordingReports, bqIHandleReportCallback)

class NullObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Observe(bqISupports*, const char*, const char16_t*) override { return BQ_OK; }

 private:
  ~NullObserver() = default;
};
BQ_IMPL_ISUPPORTS(NullObserver, bqIObserver)

class PrefsMemoryReporterTest : public PrefsServiceTest {
 protected:
  PrefsMemoryReporterTest() : PrefsServiceTest(WithComponentManager::No) {}
  static RefPtr<RecordingReports> Collect() {
    RefPtr<RecordingReports> reports = new RecordingReports();
    RefPtr<PreferencesMemoryReporter> reporter = new PreferencesMemoryReporter();
    EXPECT_EQ(reporter->CollectReports(reports, nullptr, false), BQ_OK);
    return reports;
  }
};

TEST_F(PrefsMemoryReporterTest, ExplicitReportsInOrder) {
  ASSERT_NE(Service(), nullptr);
  ASSERT_EQ(SetString("mem.s", "some text", PrefValueKind::User), BQ_OK);
  RefPtr<RecordingReports> reports = Collect();
  const char* paths[] = {"explicit/preferences/hash-table",
                         "explicit/preferences/pref-values",
                         "explicit/preferences/string-values",
                         "explicit/preferences/root-branches",
                         "explicit/preferences/pref-name-arena",
                         "explicit/preferences/callbacks/objects",
                         "explicit/preferences/callbacks/domains",
                         "explicit/preferences/misc"};
  // Must be an ASSERT: the loop below indexes mReports by position, and a shorter list would be
  // read past its end. Further reports may follow the eight.
  ASSERT_GE(reports->mReports.size(), std::size(paths));
  for (size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(reports->mReports[i].mPath, paths[i]);
    EXPECT_EQ(reports->mReports[i].mKind, bqIMemoryReporter::KIND_HEAP) << paths[i];
    EXPECT_GT(reports->mReports[i].mAmount, 0) << paths[i];
  }
  EXPECT_FALSE(reports->Find("explicit/preferences/shared-memory-map")) << "no map yet";

  halvane::ipc::ReadOnlySharedMemoryHandle handle;
  uint64_t size = 0;
  // Freezing the preferences creates the map, and size receives the length that the second
  // collection must report exactly.
  ASSERT_EQ(Preferences::EnsureFrozenPrefMap(&handle, &size), BQ_OK);
  reports = Collect();
  const Report* map = reports->Find("explicit/preferences/shared-memory-map");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->mKind, bqIMemoryReporter::KIND_NONHEAP);
  EXPECT_EQ(map->mAmount, int64_t(size));
}

TEST_F(PrefsMemoryReporterTest, ManyObserversOfOnePreferenceAreSuspect) {
  ASSERT_NE(Service(), nullptr);
  std::vector<RefPtr<NullObserver>> observers;
  // The ASSERT inside returns from the lambda only, not from the test. Each pass registers a new
  // observer object, so the observers of one name add up.
  auto add = [&](const char* aName, int aCount) {
    for (int i = 0; i < aCount; ++i) {
      observers.push_back(new NullObserver());
      ASSERT_EQ(Preferences::AddStrongObserver(observers.back(), bqDependentCString(aName)),
                BQ_OK);
    }
  };
  // The two counts lie on either side of the suspect limit: 1500 is reported, 999 is not. Together
  // they give the 2499 below, a lower bound because other strong observers may exist.
  add("leak.many", 1500);
  add("leak.fewer", 999);
  RefPtr<RecordingReports> reports = Collect();
  const Report* suspect = reports->Find("preference-service-suspect/referent(pref=leak.many)");
  ASSERT_TRUE(suspect);
  EXPECT_EQ(suspect->mAmount, 1500);
  EXPECT_EQ(suspect->mUnits, bqIMemoryReporter::UNITS_COUNT);
  EXPECT_FALSE(reports->Find("preference-service-suspect/referent(pref=leak.fewer)"));
  const Report* strong = reports->Find("preference-service/referent/strong");
  ASSERT_TRUE(strong);
  EXPECT_GE(strong->mAmount, 2499);
  ASSERT_TRUE(reports->Find("preference-service/referent/weak/alive"));
  ASSERT_TRUE(reports->Find("preference-service/referent/weak/dead"));
}

TEST_F(PrefsMemoryReporterTest, TelemetryDefaultPerChannel) {
  ASSERT_NE(Service(), nullptr);
  // A null mAppUpdateChannel leaves "app.update.channel" unset. The release rows show that it
  // matters there: "beta" enables telemetry, while "release" or no value does not.
  struct Row {
    const char* mChannel;
    const char* mAppUpdateChannel;
    bool mEnabled;
  } rows[] = {{"nightly", nullptr, true}, {"dawnel", nullptr, true},   {"beta", nullptr, true},
              {"default", nullptr, true}, {"release", "beta", true},   {"release", "release", false},
              {"release", nullptr, false}, {"esr", "beta", false}};
  for (const Row& row : rows) {
    // Every row starts from an emptied store, otherwise the locked value of the row before would
    // still be there.
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    if (row.mAppUpdateChannel) {
      ASSERT_EQ(SetString("app.update.channel", row.mAppUpdateChannel, PrefValueKind::Default),
                BQ_OK);
    }
    SetTelemetryDefaultForChannel(row.mChannel);
    // The fallback is the opposite of the expected value, so a preference that was not set at all
    // fails the row too.
    EXPECT_EQ(Preferences::GetBoolOr("toolkit.telemetry.enabled", !row.mEnabled), row.mEnabled)
        << row.mChannel;
    EXPECT_TRUE(Preferences::IsLocked("toolkit.telemetry.enabled")) << row.mChannel;
  }
  // The service's own reset sets it again.
  Preferences::ResetForTesting();
  ASSERT_NE(Service(), nullptr);
  // Unlocked first, so that the lock seen at the end can only come from ResetPrefs.
  ASSERT_EQ(Preferences::Unlock("toolkit.telemetry.enabled"), BQ_OK);
  ASSERT_EQ(Preferences::Instance()->ResetPrefs(), BQ_OK);
  EXPECT_TRUE(Preferences::IsLocked("toolkit.telemetry.enabled"));
  EXPECT_TRUE(Preferences::GetBoolOr("toolkit.telemetry.enabled", false));
}

}  // namespace
}  // namespace prefs_test
