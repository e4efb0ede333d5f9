// Typed reads: the user/default choice, type mismatches, the fallback forms, floats held as
// text, the 16-bit string form, and the "Preference Read" marker left after each read.
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Fills the store with preferences that differ in default, user value, lock and type, then reads
// them through the "Into" and "Or" forms. For ints, "Into" reports a result and leaves the
// variable alone on failure, while "Or" hands back the fallback; one table checks both. Strings
// and floats follow rules of their own on failure, which have separate tests. Markers are recorded
// only after gProfilerOn is set, and the last fixture starts without a store to see it being
// created.
constexpr PrefValueKind D = PrefValueKind::Default;
constexpr PrefValueKind U = PrefValueKind::User;

class GettersTest : public PrefsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SetInt("int.both", 1, D), BQ_OK);
    ASSERT_EQ(SetInt("int.both", 2, U), BQ_OK);
    ASSERT_EQ(SetInt("int.default", 3, D), BQ_OK);
    ASSERT_EQ(SetInt("int.user", 4, U), BQ_OK);
    // The last two arguments are sticky and locked, so the lock is already in place when the user
    // value 6 arrives.
    ASSERT_EQ(SetInt("int.locked", 5, D, false, true), BQ_OK);
    // Writing a user value to a locked preference succeeds; the lock shows at the read, not here.
    ASSERT_EQ(SetInt("int.locked", 6, U), BQ_OK);
    ASSERT_EQ(SetInt("int.locked.user", 7, U), BQ_OK);
    // This one has no default. Once locked, its 7 is passed over and nothing remains to return, so
    // a user read of it fails below.
    ASSERT_EQ(Preferences::Lock("int.locked.user"), BQ_OK);
    ASSERT_EQ(SetBool("bool.on", true, D), BQ_OK);
    // C3 A9 is the UTF-8 form of one letter, U+00E9, which the 16-bit read below has to give back
    // as a single unit. The hex escape ends before the l, as that is no hex digit.
    ASSERT_EQ(SetString("str", "h\xC3\xA9llo", D), BQ_OK);
  }
};

TEST_F(GettersTest, IntReads) {
  struct {
    const char* mName;
    PrefValueKind mKind;
    bqresult mResult;
    int32_t mValue;  // -1: untouched
  } const kCases[] = {
      {"int.both", U, BQ_OK, 2},
      {"int.both", D, BQ_OK, 1},
      {"int.default", U, BQ_OK, 3},
      {"int.user", U, BQ_OK, 4},
      {"int.user", D, BQ_ERROR_UNEXPECTED, -1},
      {"int.locked", U, BQ_OK, 5},  // locked: the default, though a user value is stored
      {"int.locked.user", U, BQ_ERROR_UNEXPECTED, -1},
      {"bool.on", U, BQ_ERROR_UNEXPECTED, -1},
      {"str", U, BQ_ERROR_UNEXPECTED, -1},
      {"missing", U, BQ_ERROR_UNEXPECTED, -1},
  };
  for (const auto& row : kCases) {
    int32_t value = -1;
    EXPECT_EQ(Preferences::GetIntInto(row.mName, &value, row.mKind), row.mResult) << row.mName;
    EXPECT_EQ(value, row.mValue) << row.mName;
    // With -1 as the fallback, the column that says "untouched" for the form above is also the
    // right answer here.
    EXPECT_EQ(Preferences::GetIntOr(row.mName, -1, row.mKind), row.mValue) << row.mName;
  }
}

TEST_F(GettersTest, BoolStringAndTypeQueries) {
  bool flag = false;
  EXPECT_EQ(Preferences::GetBoolInto("bool.on", &flag), BQ_OK);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(Preferences::GetBoolOr("missing", true));
  EXPECT_FALSE(Preferences::GetBoolOr("int.both", false));

  bqCString text;
  EXPECT_EQ(Preferences::GetCStringInto("str", text), BQ_OK);
  EXPECT_STREQ(text.get(), "h\xC3\xA9llo");
  // A failed read does not keep the old text here: the string becomes void. The 16-bit form below
  // differs and still holds its earlier text after a failure.
  EXPECT_EQ(Preferences::GetCStringInto("int.both", text), BQ_ERROR_UNEXPECTED);
  EXPECT_TRUE(text.IsVoid());

  bqString wide;
  EXPECT_EQ(Preferences::GetStringInto("str", wide), BQ_OK);
  EXPECT_EQ(std::u16string(wide.get()), u"h\u00E9llo");
  EXPECT_EQ(Preferences::GetStringInto("missing", wide), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(std::u16string(wide.get()), u"h\u00E9llo");

  EXPECT_EQ(Preferences::GetType("str"), Preferences::PREF_STRING);
  EXPECT_EQ(Preferences::GetType("int.user"), Preferences::PREF_INT);
  EXPECT_EQ(Preferences::GetType("bool.on"), Preferences::PREF_BOOL);
  EXPECT_EQ(Preferences::GetType("missing"), Preferences::PREF_INVALID);
}

TEST_F(GettersTest, FloatsAreReadFromText) {
  // A number at the front is stored even when the rest makes the text invalid: "1.5abc" reports an
  // error and still yields 1.5. Text without a usable number, "nan" included, yields 0.
  struct {
    const char* mText;
    bqresult mResult;
    float mValue;
  } const kCases[] = {
      {"2.5", BQ_OK, 2.5f},
      {"-1e3", BQ_OK, -1000.0f},
      {"", BQ_ERROR_INVALID_ARG, 0.0f},
      {"nan", BQ_ERROR_INVALID_ARG, 0.0f},
      {"abc", BQ_ERROR_INVALID_ARG, 0.0f},
      {"1.5abc", BQ_ERROR_INVALID_ARG, 1.5f},
      {"3x", BQ_ERROR_INVALID_ARG, 3.0f},
  };
  for (const auto& row : kCases) {
    ASSERT_EQ(SetString("float", row.mText, U), BQ_OK);
    // 42 is in none of the rows, so a variable that was not written would show up.
    float value = 42.0f;
    EXPECT_EQ(Preferences::GetFloatInto("float", &value), row.mResult) << row.mText;
    EXPECT_EQ(value, row.mValue) << row.mText;
    // Unreadable text still writes over the fallback.
    EXPECT_EQ(Preferences::GetFloatOr("float", 42.0f), row.mValue) << row.mText;
  }
  float value = 42.0f;
  // Here there is no text to parse at all, so unlike the rows above the variable keeps its 42.
  EXPECT_EQ(Preferences::GetFloatInto("int.both", &value), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(value, 42.0f);
  EXPECT_EQ(Preferences::GetFloatOr("missing", 42.0f), 42.0f);
}

TEST_F(GettersTest, EachReadLeavesAMarkerWhileProfiling) {
  int32_t number = 0;
  EXPECT_EQ(Preferences::GetIntInto("int.both", &number), BQ_OK);
  EXPECT_TRUE(gMarkers.empty());

  gProfilerOn = true;
  bool flag = true;
  float real = 0;
  bqCString text;
  EXPECT_EQ(Preferences::GetIntInto("int.both", &number, D), BQ_OK);
  // A mismatch still leaves a marker with the preference's own type and the caller's value.
  EXPECT_EQ(Preferences::GetBoolInto("int.user", &flag), BQ_ERROR_UNEXPECTED);
  // The write leaves a marker of its own, the third in the list below.
  ASSERT_EQ(SetString("float", "1.5", U), BQ_OK);
  // The marker shows the parsed number with six decimals, 1.500000, but keeps the stored type,
  // String.
  EXPECT_EQ(Preferences::GetFloatInto("float", &real), BQ_OK);
  EXPECT_EQ(Preferences::GetCStringInto("str", text), BQ_OK);
  // No preference: no marker.
  EXPECT_EQ(Preferences::GetIntInto("missing", &number), BQ_ERROR_UNEXPECTED);
  // str has only a default, yet its marker says "User": the kind shown is the one the caller asked
  // for, not the one that supplied the value.
  EXPECT_EQ(gMarkers, (std::vector<RecordedMarker>{
                          {"Preference Read", 2, "int.both", "Default", "Int", "1"},
                          {"Preference Read", 2, "int.user", "User", "Int", "true"},
                          {"Preference Write", 2, "float", "User", "String", "1.5"},
                          {"Preference Read", 2, "float", "User", "String", "1.500000"},
                          {"Preference Read", 2, "str", "User", "String", "h\xC3\xA9llo"},
                      }));
}

TEST_F(GettersTest, MarkerTexts) {
  EXPECT_STREQ(PreferenceMarkerKindText(std::nullopt), "Shared");
  EXPECT_STREQ(PreferenceMarkerKindText(D), "Default");
  EXPECT_STREQ(PreferenceMarkerKindText(U), "User");
  const char* kTypes[] = {"None", "String", "Int", "Bool", "Unknown", "Unknown"};
  for (uint8_t type = 0; type < 6; ++type) {
    // The last round passes 255 in place of 5, so both the first number after Bool and the largest
    // a byte can hold are checked.
    EXPECT_STREQ(PreferenceMarkerTypeText(type == 5 ? 255 : type), kTypes[type]);
  }
}

// Kept apart from GettersTest, whose SetUp writes preferences before the test body runs and so
// leaves no first read to observe.
class FirstReadTest : public PrefsTest {};

TEST_F(FirstReadTest, FirstReadCreatesTheStore) {
  EXPECT_FALSE(Preferences::IsServiceAvailable());
  EXPECT_EQ(Preferences::GetIntOr("any", 9), 9);
  EXPECT_TRUE(Preferences::IsServiceAvailable());
  EXPECT_EQ(Preferences::Table()->HashShift(), 20u);
}

TEST_F(FirstReadTest, ChildTableStartsSmaller) {
  // Set before the store is created, because the process type decides the starting size of the
  // table.
  gProcessType = 2;
  ASSERT_TRUE(Preferences::InitStaticMembers());
  // A larger shift means fewer slots, so 25 is a smaller table than the 20 of the test above.
  EXPECT_EQ(Preferences::Table()->HashShift(), 25u);
}

}  // namespace
}  // namespace prefs_test
