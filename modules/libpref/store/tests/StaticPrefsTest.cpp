// The static preference table and its mirrors: every row's default against the running store,
// always mirrors following changes, once mirrors frozen at their first read, float text, the
// flat accessors and the locked strings.
#include <math.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

using namespace StaticPrefMirrors;

// Compares four views of the static preferences: the table file, the generated rows, the store and
// the mirrors. ReadTable parses the file by itself, and the first test walks it in step with
// kStaticPrefRows. StartStore keeps the needed order of creating the store, writing the defaults
// and registering the always mirrors, while tests of a single stage call those steps themselves.
// Mirrors are shared by the whole process, so the fixture resets them before and after a test, in
// addition to the store.
struct TableRow {
  int mLine;
  std::string mName, mType, mPolicy, mStorage, mDefault;
};

// StaticPrefList.tsv as written in the tree, independent of the generator.
std::vector<TableRow> ReadTable() {
  std::ifstream in(STATIC_PREF_LIST_PATH);
  EXPECT_TRUE(in.good()) << STATIC_PREF_LIST_PATH;
  std::vector<TableRow> rows;
  std::string line;
  // Counts skipped lines too, so mLine is the line number an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string> f;
    std::stringstream fields(line);
    // Empty fields between tabs are kept, but getline yields no field after a final tab. A row
    // with an empty eighth column would count as seven and fail the check below.
    for (std::string field; std::getline(fields, field, '\t');) {
      f.push_back(field);
    }
    EXPECT_EQ(f.size(), 8u) << "line " << number;
    // EXPECT does not stop the function, so a short row must be skipped here before f[6] is read.
    // The row count in the test then fails as well.
    if (f.size() == 8) {
      rows.push_back({number, f[2], f[3], f[4], f[5], f[6]});
    }
  }
  return rows;
}

std::string StoreText(const char* aName, PrefValueKind aKind) {
  bqCString text;
  EXPECT_EQ(Preferences::GetCStringInto(aName, text, aKind), BQ_OK) << aName;
  return std::string(text.get(), text.Length());
}

// Starts from an empty string, so the result is the mirror's own text.
std::string MirrorString(LockedStringMirror& aMirror) {
  bqCString text;
  aMirror.Get(text);
  return std::string(text.get(), text.Length());
}

// The mirror's present value, as the store would show it (bool and int as their decimal text).
std::string MirrorText(const StaticPrefRow& aRow) {
  // mMirror is an untyped pointer and mStorage alone tells its real type, so a cast must agree
  // with its case label.
  switch (aRow.mStorage) {
    case MirrorStorage::Bool8:
      return static_cast<std::atomic<bool>*>(aRow.mMirror)->load() ? "true" : "false";
    case MirrorStorage::AtomicBool32:
    case MirrorStorage::SeqCstBool32: {
      uint32_t word = static_cast<std::atomic<uint32_t>*>(aRow.mMirror)->load();
      // These mirrors keep a bool in a 32-bit word. A value such as 2 would still read as true, so
      // the range is checked separately.
      EXPECT_LE(word, 1u) << aRow.mName;
      return word ? "true" : "false";
    }
    case MirrorStorage::Int32:
      return std::to_string(static_cast<std::atomic<int32_t>*>(aRow.mMirror)->load());
    case MirrorStorage::Float32:
    case MirrorStorage::AtomicFloat32: {
      char text[64];
      // Nine significant digits tell any two different floats apart, so equal text means equal
      // values.
      snprintf(text, sizeof(text), "%.9g", static_cast<std::atomic<float>*>(aRow.mMirror)->load());
      return text;
    }
    case MirrorStorage::LockedString:
      return MirrorString(*static_cast<LockedStringMirror*>(aRow.mMirror));
    case MirrorStorage::None:
      break;
  }
  return "(no mirror)";
}

// The table writes an empty string as the bare word empty. Other strings stand in quotes, and
// cutting the first and last character turns "abc" with its quotes into abc.
std::string Unquoted(const std::string& aDefault) {
  return aDefault == "empty" ? std::string() : aDefault.substr(1, aDefault.size() - 2);
}

class StaticPrefsTest : public PrefsTest {
 protected:
  // The PrefsTest constructor has already run, so the store is gone when the mirrors return to
  // their table defaults.
  StaticPrefsTest() { StaticPrefMirrors::ResetForTesting(); }
  ~StaticPrefsTest() override { StaticPrefMirrors::ResetForTesting(); }

  // Registration reads the store, so the defaults must be there first. A failed ASSERT leaves just
  // this function, and the calling test goes on.
  static void StartStore() {
    ASSERT_TRUE(Preferences::InitStaticMembers());
    InitDefaults();
    RegisterAlwaysMirrors();
  }
};

TEST_F(StaticPrefsTest, EveryRowHasItsDefaultInTheStoreAndItsMirror) {
  std::vector<TableRow> table = ReadTable();
  // The loop indexes both tables with one counter, so unequal sizes must end the test here.
  ASSERT_EQ(table.size(), kStaticPrefCount);
  StartStore();
  for (uint32_t i = 0; i < kStaticPrefCount; ++i) {
    const TableRow& want = table[i];
    const StaticPrefRow& row = kStaticPrefRows[i];
    SCOPED_TRACE(want.mName + " (line " + std::to_string(want.mLine) + ")");
    // Fatal, because after a shift in order the remaining checks would compare different
    // preferences.
    ASSERT_EQ(want.mName, row.mName) << "generated rows keep the table order";
    const char* name = want.mName.c_str();
    EXPECT_TRUE(Preferences::HasDefaultValue(name));
    EXPECT_FALSE(Preferences::HasUserValue(name));
    std::string storeText;
    if (want.mType == "bool") {
      EXPECT_EQ(Preferences::GetType(name), Preferences::PREF_BOOL);
      // The fallback is the opposite of the expected default, so a failed read cannot pass: for
      // "true" the fallback is false, and the text becomes "false".
      storeText = Preferences::GetBoolOr(name, want.mDefault != "true") ? "true" : "false";
      EXPECT_EQ(storeText, want.mDefault);
    } else if (want.mType == "int") {
      EXPECT_EQ(Preferences::GetType(name), Preferences::PREF_INT);
      int32_t value = 0;
      EXPECT_EQ(Preferences::GetIntInto(name, &value), BQ_OK);
      storeText = std::to_string(value);
      EXPECT_EQ(storeText, want.mDefault);
    } else if (want.mType == "float") {
      // Floats are stored as strings, and GetFloatInto parses them. The tolerance below is
      // relative, about 2e-6 for 0.3926991, and its small constant keeps it above zero for a
      // default of 0.
      EXPECT_EQ(Preferences::GetType(name), Preferences::PREF_STRING);
      float value = 0;
      EXPECT_EQ(Preferences::GetFloatInto(name, &value), BQ_OK);
      // Six significant digits of the table's value.
      EXPECT_NEAR(value, strtod(want.mDefault.c_str(), nullptr),
                  5e-6 * fabs(strtod(want.mDefault.c_str(), nullptr)) + 1e-12);
      // The same format as in MirrorText, so the comparison at the end of the loop can be made on
      // text.
      char text[64];
      snprintf(text, sizeof(text), "%.9g", value);
      storeText = text;
    } else {
      EXPECT_EQ(Preferences::GetType(name), Preferences::PREF_STRING);
      storeText = StoreText(name, PrefValueKind::Default);
      EXPECT_EQ(storeText, Unquoted(want.mDefault));
    }
    // Rows with the remaining policy are not compared here, since once mirrors take the store's
    // value at their first read through the accessor.
    if (want.mPolicy == "never") {
      EXPECT_EQ(row.mMirror, nullptr);
    } else if (want.mPolicy == "always") {
      EXPECT_EQ(MirrorText(row), storeText) << "an always mirror holds the store's value";
    }
  }
}

TEST_F(StaticPrefsTest, MirrorsHoldTheirDefaultsBeforeTheStoreExists) {
  EXPECT_FALSE(Preferences::IsServiceAvailable());
  // The flat functions and the ones in the namespace read the same mirrors, so the test mixes both
  // forms.
  EXPECT_EQ(StaticPrefMirrors_layout_css_vestry_work_unit_size(), 16);
  EXPECT_EQ(StaticPrefMirrors_telemetry_murkel_test_activity_limit(), 120);
  EXPECT_EQ(layout_css_vestry_threads(), -1);
  EXPECT_EQ(webgl_max_bytes_per_row(), 2147483647);
  EXPECT_EQ(network_fetchpriority_adjustments_images_high(), -20);
  EXPECT_FLOAT_EQ(apz_axis_lock_breakout_angle(), 0.3926991f);
  EXPECT_FALSE(dom_quotaManager_testing());
  // A string accessor appends nothing while the mirror is empty, and appends behind text.
  bqCString text;
  // The text in front would be lost if the accessor assigned instead of appending.
  text.AssignLiteral("x:");
  StaticPrefMirrors_dom_webgpu_trevik_backend(text);
  EXPECT_TRUE(text.EqualsLiteral("x:"));
  EXPECT_FALSE(Preferences::IsServiceAvailable()) << "no accessor creates the store";
}

TEST_F(StaticPrefsTest, FloatDefaultsAreSixDigitText) {
  // The texts cover the forms of the float writer: whole numbers get ".0", short fractions stay
  // short, 0.3926991 is cut to six digits, and a tiny value uses an exponent without padding.
  struct Case {
    const char* mName;
    const char* mText;
  } cases[] = {
      {"apz.max_zoom", "10.0"},
      {"apz.min_zoom", "0.25"},
      {"apz.doubletapzoom.defaultzoomin", "1.2"},
      {"apz.axis_lock.breakout_angle", "0.392699"},
      {"widget.swipe.velocity-twitch-tolerance", "1e-7"},
      {"apz.fling_curve_function_x2", "1.0"},
  };
  // StartStore is not used because registration must wait until the mirror has been checked with
  // the table's float.
  ASSERT_TRUE(Preferences::InitStaticMembers());
  InitDefaults();
  for (const Case& c : cases) {
    EXPECT_EQ(StoreText(c.mName, PrefValueKind::Default), c.mText) << c.mName;
  }
  // InitDefaults gives the mirror the table's float; registration the value of the text.
  EXPECT_EQ(apz_axis_lock_breakout_angle(), 0.3926991f);
  RegisterAlwaysMirrors();
  // Exact comparison is intended: 0.3926991f and 0.392699f are different floats, so this shows
  // that the mirror was reloaded from the text.
  EXPECT_EQ(apz_axis_lock_breakout_angle(), 0.392699f);
}

std::vector<std::string> gSeenByOrdinaryCallback;
// Records what the accessor returns while the callback runs. A mirror updated too late would leave
// "16" here instead of "64".
void OrdinaryCallback(const char*, void*) {
  gSeenByOrdinaryCallback.push_back(std::to_string(layout_css_vestry_work_unit_size()));
}

TEST_F(StaticPrefsTest, AlwaysMirrorsFollowChanges) {
  StartStore();
  const char* kInt = "layout.css.vestry-work-unit-size";
  // The list is global and compared as a whole, so an old entry or a second call would fail the
  // test.
  gSeenByOrdinaryCallback.clear();
  ASSERT_EQ(Preferences::RegisterCallback(OrdinaryCallback, bqDependentCString(kInt), nullptr,
                                          CallbackMatch::Exact),
            BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue(kInt, 64), BQ_OK);
  EXPECT_EQ(StaticPrefMirrors_layout_css_vestry_work_unit_size(), 64);
  EXPECT_EQ(gSeenByOrdinaryCallback, std::vector<std::string>{"64"})
      << "the mirror changes before ordinary callbacks run";
  ASSERT_EQ(Preferences::Lock(kInt), BQ_OK);
  EXPECT_EQ(layout_css_vestry_work_unit_size(), 16) << "locked: the default";
  // The user value was kept under the lock, so 64 returns without being set again; clearing it
  // then brings back the default 16.
  ASSERT_EQ(Preferences::Unlock(kInt), BQ_OK);
  EXPECT_EQ(layout_css_vestry_work_unit_size(), 64);
  ASSERT_EQ(Preferences::ClearUser(kInt), BQ_OK);
  EXPECT_EQ(layout_css_vestry_work_unit_size(), 16);

  ASSERT_EQ(Preferences::SetBoolValue("dom.quotaManager.testing", true), BQ_OK);
  EXPECT_TRUE(dom_quotaManager_testing());
  ASSERT_EQ(Preferences::SetBoolValue("accessibility.monoaudio.enable", true), BQ_OK);
  EXPECT_TRUE(accessibility_monoaudio_enable());

  // Floats: clean text moves the mirror, text with a tail leaves it.
  ASSERT_EQ(Preferences::SetCStringValue("apz.max_zoom", bqDependentCString("1.5")), BQ_OK);
  EXPECT_EQ(apz_max_zoom(), 1.5f);
  // The store takes "2.5x" like any other string. Only the conversion for the mirror fails, which
  // keeps 1.5; at registration the same text would give 2.5, as the next test shows.
  ASSERT_EQ(Preferences::SetCStringValue("apz.max_zoom", bqDependentCString("2.5x")), BQ_OK);
  EXPECT_EQ(apz_max_zoom(), 1.5f);

  ASSERT_EQ(Preferences::SetCStringValue("network.generic-ntlm-auth.workstation",
                                         bqDependentCString("HOST")),
            BQ_OK);
  bqCString text;
  network_generic_ntlm_auth_workstation(text);
  EXPECT_TRUE(text.EqualsLiteral("HOST"));
}

TEST_F(StaticPrefsTest, StartUpReadsValuesSetBeforeRegistration) {
  // The steps are written out because the values must be set after InitDefaults, which writes the
  // table's defaults, and before registration.
  ASSERT_TRUE(Preferences::InitStaticMembers());
  InitDefaults();
  // As a default file would, before the mirrors are registered.
  ASSERT_EQ(SetString("apz.max_zoom", "2.5x", PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetString("apz.min_zoom", "", PrefValueKind::Default), BQ_OK);
  ASSERT_EQ(SetInt("layout.css.vestry-threads", 3, PrefValueKind::Default), BQ_OK);
  // No change callback exists for the three values yet, so the mirrors get them from the read made
  // at registration.
  RegisterAlwaysMirrors();
  EXPECT_EQ(apz_max_zoom(), 2.5f) << "the leading number of unclean text";
  EXPECT_EQ(apz_min_zoom(), 0.0f) << "empty text gives 0";
  EXPECT_EQ(layout_css_vestry_threads(), 3);
}

TEST_F(StaticPrefsTest, OnceMirrorsKeepTheirFirstValue) {
  StartStore();
  // Starting the store and registering the always mirrors must not trigger the load of the once
  // values.
  EXPECT_EQ(sOnceValuesLoaded.load(), 0u);
  ASSERT_EQ(Preferences::SetBoolValue("layers.gpu-process.enabled", false), BQ_OK);
  EXPECT_FALSE(layers_gpu_process_enabled()) << "the first read loads the store's value";
  EXPECT_EQ(sOnceValuesLoaded.load(), 1u);
  ASSERT_EQ(Preferences::SetBoolValue("layers.gpu-process.enabled", true), BQ_OK);
  EXPECT_FALSE(layers_gpu_process_enabled());
  // The store did take the second value. With a fallback of false, true can come only from the
  // stored preference.
  EXPECT_TRUE(Preferences::GetBoolOr("layers.gpu-process.enabled", false));
  // A reset of the defaults leaves once mirrors alone.
  InitDefaults();
  EXPECT_FALSE(layers_gpu_process_enabled());
  // Other once mirrors still answer their table defaults, as nothing changed these preferences
  // before the load.
  EXPECT_EQ(gfx_max_alloc_size(), 2147483647);
  EXPECT_EQ(apz_fling_curve_function_x2(), 1.0f);
}

TEST_F(StaticPrefsTest, OnceMirrorsOfAMissingPreferenceKeepTheTableDefault) {
  // No store at all: every read fails, so the table defaults are what the mirrors hold.
  EXPECT_EQ(gfx_max_alloc_size(), 2147483647);
  // StartStore is left out on purpose, and -1 also shows that a failed read does not put 0 into
  // the mirror.
  EXPECT_EQ(gfx_device_reset_threshold_ms(), -1);
  EXPECT_TRUE(widget_transparent_windows());
}

TEST_F(StaticPrefsTest, LockedStringsAreEmptyAfterClearing) {
  StartStore();
  ASSERT_EQ(Preferences::SetCStringValue("webgl.override-unmasked-vendor", bqDependentCString("V")),
            BQ_OK);
  bqCString text;
  webgl_override_unmasked_vendor(text);
  EXPECT_TRUE(text.EqualsLiteral("V"));
  ClearLockedStrings();
  // Goes through the whole list, so mirrors that this test never filled are checked as well.
  for (uint32_t i = 0; i < kStaticPrefLockedStringCount; ++i) {
    EXPECT_EQ(MirrorString(*kLockedStringMirrors[i]), "");
  }
  // Pins the size of the list, so adding or removing a locked string in the table means changing
  // this number too.
  EXPECT_EQ(kStaticPrefLockedStringCount, 11u);
}

TEST_F(StaticPrefsTest, InitFromSharedMapReadsOnceEntriesUnderDecoratedNames) {
  // The reader's lambdas have no captures, and a static variable can be used in them without one.
  static std::vector<std::string> sAsked;
  // A static keeps its content when the test is repeated in one process.
  sAsked.clear();
  // Answers just two names, one per policy, and fails the rest, so both the successful and the
  // failed path are covered.
  SharedPrefReader reader = {
      .getBool = [](const char* aName, bool* aValue) -> bqresult {
        sAsked.push_back(aName);
        // The once entry is recognised only with "$$$" on both sides; a request for the plain name
        // would fail and leave the mirror unchanged.
        if (std::string(aName) == "$$$layers.gpu-process.enabled$$$") {
          *aValue = false;
          return BQ_OK;
        }
        return BQ_ERROR_UNEXPECTED;
      },
      .getInt = [](const char* aName, int32_t* aValue) -> bqresult {
        // An always entry is asked for under its plain name, and its mirror goes from 16 to 8.
        if (std::string(aName) == "layout.css.vestry-work-unit-size") {
          *aValue = 8;
          return BQ_OK;
        }
        return BQ_ERROR_UNEXPECTED;
      },
      .getFloat = [](const char*, float*) -> bqresult { return BQ_ERROR_UNEXPECTED; },
      .getString = [](const char*, bqACString&) -> bqresult { return BQ_ERROR_UNEXPECTED; },
  };
  InitFromSharedMap(reader);
  // The shared map counts as the load of the once values, so the accessor below must not go to the
  // store.
  EXPECT_EQ(sOnceValuesLoaded.load(), 1u);
  EXPECT_FALSE(layers_gpu_process_enabled());
  EXPECT_EQ(layout_css_vestry_work_unit_size(), 8);
  EXPECT_EQ(layout_css_vestry_threads(), -1) << "a failed read keeps the value";
  EXPECT_FALSE(Preferences::IsServiceAvailable()) << "a once read in a child loads nothing";
  // Shows that an always bool is requested under its undecorated name. sAsked holds names from
  // getBool alone, so int, float and string requests do not appear in it.
  EXPECT_NE(std::find(sAsked.begin(), sAsked.end(), "accessibility.monoaudio.enable"),
            sAsked.end());
}

}  // namespace
}  // namespace prefs_test
