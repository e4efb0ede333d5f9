// pref_SetPref and the typed setters: the default- and user-value rules, what a change reports
// (callbacks, the "Preference Write" marker, the unsaved mark) and the refusals.
#include <stdio.h>

#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/tests/PrefsTestSupport.h"

namespace prefs_test {
namespace {

// Replays small sequences of writes and checks what the store holds and reports afterwards. A row
// of kCases runs its setup through Apply on a fresh store, then makes one measured write, whose
// result, State text, callback count, marker and unsaved mark are compared. The later tests cover
// the typed setters, locking, clearing and the refusals without a store, outside the parent and
// during shutdown. gCalls is shared, so a test that counts sets it to zero after registering
// CountCall.
constexpr PrefValueKind D = PrefValueKind::Default;
constexpr PrefValueKind U = PrefValueKind::User;

// mValue has two uses: ValueOf parses it for the write, and the table test expects the same text
// in the marker. It must therefore be spelled as the marker spells it, "5" and not "05".
struct Write {
  PrefValueKind mKind;
  PrefType mType;
  const char* mValue;  // decimal, "true"/"false", or the string
  bool mSticky = false;
  bool mLocked = false;
  bool mFromInit = false;
};

PrefValue ValueOf(const Write& aWrite) {
  switch (aWrite.mType) {
    case PrefType::Int:
      return PrefValue::FromInt(atoi(aWrite.mValue));
    case PrefType::Bool:
      return PrefValue::FromBool(strcmp(aWrite.mValue, "true") == 0);
    default:
      return PrefValue::FromString(aWrite.mValue);
  }
}

bqresult Apply(const Write& aWrite) {
  // The caller's string buffer is reused at once: the record must keep its own copy.
  std::string buffer = aWrite.mValue;
  // The copy points at the local buffer instead of the row's literal, so ValueOf passes the store
  // a pointer whose text is about to change.
  Write write = aWrite;
  write.mValue = buffer.c_str();
  bqresult rv = pref_SetPref("p", write.mType, write.mKind, ValueOf(write), write.mSticky,
                             write.mLocked, write.mFromInit);
  // The size stays the same, so the text is overwritten in place: "xyz" becomes "###". A record
  // that kept the pointer would then show "###" in State and fail the StringsAreCopied row.
  buffer.assign(buffer.size(), '#');
  return rv;
}

// "<type> D=<default> U=<user> [sticky] [locked]"
std::string State(const char* aName) {
  // Table() is used without a check, so the store must exist when State is called.
  PrefRecord* record = Preferences::Table()->Lookup(aName);
  if (!record) {
    return "(none)";
  }
  std::string state;
  // Indexed by the numeric value of PrefType, so the order must follow the enumerators.
  const char* types[] = {"None", "String", "Int", "Bool"};
  state = types[int(record->Type())];
  for (PrefValueKind kind : {D, U}) {
    bool has = kind == D ? record->HasDefaultValue() : record->HasUserValue();
    if (!has) {
      continue;
    }
    bqCString text;
    // A record has one type for both of its values, which is why one type name at the front of the
    // text is enough.
    PrefValueAppendAsText(record->ValueOf(kind), record->Type(), text);
    state += std::string(kind == D ? " D=" : " U=") + text.get();
  }
  if (record->IsSticky()) {
    state += " sticky";
  }
  if (record->IsLocked()) {
    state += " locked";
  }
  return state;
}

int gCalls = 0;
void CountCall(const char*, void*) { ++gCalls; }

// mSetup writes must succeed, since the test asserts BQ_OK for them; a refusal can be expected
// only of mWrite.
struct SetCase {
  const char* mName;
  std::vector<Write> mSetup;
  Write mWrite;
  bqresult mResult;
  bool mReported;  // callbacks ran and a marker was left (unless from start-up loading)
  std::string mState;
};

// With D=1 U=2, writing user value 1 equals the default and removes the user value, leaving D=1. A
// sticky default or a write from start-up loading keeps it instead, giving D=1 U=1. A user write
// may change the type while there is no default, so Int U=1 becomes String U=s, but a mismatch
// with an existing default is refused and leaves the record alone. Some successful writes are
// silent: a default under a user value, a user value under a lock, and a repeated value.
const SetCase kCases[] = {
    {"NewDefault", {}, {D, PrefType::Int, "5"}, BQ_OK, true, "Int D=5"},
    {"SameDefaultAgain",
     {{D, PrefType::Int, "5"}},
     {D, PrefType::Int, "5"},
     BQ_OK,
     false,
     "Int D=5"},
    {"NewDefaultUnderUserValue",
     {{D, PrefType::Int, "1"}, {U, PrefType::Int, "7"}},
     {D, PrefType::Int, "2"},
     BQ_OK,
     false,
     "Int D=2 U=7"},
    {"DefaultOfAnotherType",
     {{D, PrefType::Int, "1"}},
     {D, PrefType::Bool, "true"},
     BQ_ERROR_UNEXPECTED,
     false,
     "Int D=1"},
    {"LockingDefault", {}, {D, PrefType::Int, "3", false, true}, BQ_OK, true, "Int D=3 locked"},
    {"DefaultOnLockedRecord",
     {{D, PrefType::Int, "3", false, true}},
     {D, PrefType::Int, "4", true, false},
     BQ_OK,
     false,
     "Int D=3 locked"},
    {"StickyOnUnchangedDefault",
     {{D, PrefType::Int, "3"}},
     {D, PrefType::Int, "3", true},
     BQ_OK,
     false,
     "Int D=3 sticky"},
    {"NewUserValue",
     {{D, PrefType::Int, "1"}},
     {U, PrefType::Int, "2"},
     BQ_OK,
     true,
     "Int D=1 U=2"},
    {"SameUserValueAgain",
     {{U, PrefType::Int, "2"}},
     {U, PrefType::Int, "2"},
     BQ_OK,
     false,
     "Int U=2"},
    {"UserEqualToDefaultClears",
     {{D, PrefType::Int, "1"}, {U, PrefType::Int, "2"}},
     {U, PrefType::Int, "1"},
     BQ_OK,
     true,
     "Int D=1"},
    {"UserEqualToDefaultWithoutUserValue",
     {{D, PrefType::Int, "1"}},
     {U, PrefType::Int, "1"},
     BQ_OK,
     false,
     "Int D=1"},
    {"UserEqualToStickyDefaultIsKept",
     {{D, PrefType::Int, "1", true}},
     {U, PrefType::Int, "1"},
     BQ_OK,
     true,
     "Int D=1 U=1 sticky"},
    {"UserEqualToDefaultFromInitIsKept",
     {{D, PrefType::Int, "1"}},
     {U, PrefType::Int, "1", false, false, true},
     BQ_OK,
     true,
     "Int D=1 U=1"},
    {"UserOfAnotherTypeWithoutDefault",
     {{U, PrefType::Int, "1"}},
     {U, PrefType::String, "s"},
     BQ_OK,
     true,
     "String U=s"},
    {"DefaultAfterUserChangedTheType",
     {{U, PrefType::Int, "1"}, {U, PrefType::String, "s"}},
     {D, PrefType::Int, "1"},
     BQ_ERROR_UNEXPECTED,
     false,
     "String U=s"},
    {"UserOfAnotherTypeWithDefault",
     {{D, PrefType::Int, "1"}, {U, PrefType::Int, "2"}},
     {U, PrefType::Bool, "true"},
     BQ_ERROR_UNEXPECTED,
     false,
     "Int D=1 U=2"},
    {"UserValueOfLockedRecordIsStoredSilently",
     {{D, PrefType::Int, "1", false, true}},
     {U, PrefType::Int, "9"},
     BQ_OK,
     false,
     "Int D=1 U=9 locked"},
    {"StringsAreCopied",
     {{D, PrefType::String, "abc"}},
     {U, PrefType::String, "xyz"},
     BQ_OK,
     true,
     "String D=abc U=xyz"},
    {"BoolDefault", {}, {D, PrefType::Bool, "false"}, BQ_OK, true, "Bool D=false"},
};

class SetPrefTest : public PrefsTest {};

TEST_F(SetPrefTest, Table) {
  for (const SetCase& row : kCases) {
    SCOPED_TRACE(row.mName);
    // The fixture resets once per test, not per row. Without this, the previous row's record "p"
    // would remain, and its callback registration would raise gCalls above one.
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    for (const Write& write : row.mSetup) {
      ASSERT_EQ(Apply(write), BQ_OK);
    }
    // Taken after the setup, because user values written there may already have set the unsaved
    // mark.
    bool dirtyBefore = Preferences::IsDirty();
    // Registered after the setup writes, so that the callback sees the measured write alone.
    ASSERT_EQ(Preferences::RegisterCallback(CountCall, bqDependentCString(""), nullptr,
                                            CallbackMatch::Prefix),
              BQ_OK);
    gCalls = 0;
    gMarkers.clear();
    // The profiler is on just for the measured write, so one marker at most is expected below.
    gProfilerOn = true;
    EXPECT_EQ(Apply(row.mWrite), row.mResult);
    gProfilerOn = false;

    EXPECT_EQ(State("p"), row.mState);
    EXPECT_EQ(gCalls, row.mReported ? 1 : 0);
    // Start-up loading runs callbacks but leaves no marker. UserEqualToDefaultFromInitIsKept
    // therefore expects one call and no marker.
    bool marker = row.mReported && !row.mWrite.mFromInit;
    ASSERT_EQ(gMarkers.size(), marker ? 1u : 0u);
    if (marker) {
      const char* types[] = {"None", "String", "Int", "Bool"};
      // The marker describes the request, not the resulting record: UserEqualToDefaultClears
      // expects a "User" marker with value "1" although the user value is gone afterwards.
      EXPECT_EQ(gMarkers[0], (RecordedMarker{"Preference Write", 2, "p",
                                             row.mWrite.mKind == D ? "Default" : "User",
                                             types[int(row.mWrite.mType)], row.mWrite.mValue}));
    }
    // Reported defaults are not enough to need a save: NewDefault runs the callback but must leave
    // the mark as it was. So must user writes that changed nothing or were refused.
    if (row.mReported && row.mWrite.mKind == U) {
      EXPECT_TRUE(Preferences::IsDirty());
    } else {
      EXPECT_EQ(Preferences::IsDirty(), dirtyBefore);
    }
  }
}

TEST_F(SetPrefTest, WithoutAStoreNothingIsWritten) {
  // Calls pref_SetPref directly because SetInt would create the store first.
  EXPECT_EQ(pref_SetPref("p", PrefType::Int, U, PrefValue::FromInt(1), false, false, false),
            BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_FALSE(Preferences::IsServiceAvailable());
}

TEST_F(SetPrefTest, WriteAfterShutdownThreadsIsRefusedWithAMessage) {
  ASSERT_EQ(SetInt("late.pref", 1, U), BQ_OK);
  // The phase is process-wide; the fixture's reset takes it back for the next test.
  halvane::AppShutdown::AdvanceShutdownPhaseSilently(halvane::ShutdownPhase::KelcomShutdownThreads);
  testing::internal::CaptureStdout();
  // Refused even when the value would not change.
  EXPECT_EQ(SetInt("late.pref", 1, U), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
  // The typed setter meets the same refusal, so the message is expected twice in the captured
  // output.
  EXPECT_EQ(Preferences::SetIntValue("late.pref", 2), BQ_ERROR_ILLEGAL_DURING_SHUTDOWN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "pref_SetPref: Attempt to write pref late.pref after KelcomShutdownThreads "
            "started.\n"
            "pref_SetPref: Attempt to write pref late.pref after KelcomShutdownThreads "
            "started.\n");
  // Reads still work in this phase and return the value stored before it began.
  EXPECT_EQ(Preferences::GetIntOr("late.pref", 0), 1);
}

TEST_F(SetPrefTest, TypedSettersWriteRunTimeValuesInTheParentOnly) {
  EXPECT_EQ(Preferences::SetBoolValue("b", true), BQ_OK);
  // The third argument selects the default value. The calls without it write user values, as the
  // checks below show for "b".
  EXPECT_EQ(Preferences::SetIntValue("i", 3, D), BQ_OK);
  EXPECT_EQ(Preferences::SetCStringValue("s", bqDependentCString("v")), BQ_OK);
  EXPECT_TRUE(Preferences::HasUserValue("b"));
  EXPECT_TRUE(Preferences::HasDefaultValue("i"));
  EXPECT_FALSE(Preferences::HasUserValue("i"));

  // Tests both sides of the limit: a string of exactly kMaxStringValueLength characters is
  // accepted, and one more character is refused.
  std::string limit(Preferences::kMaxStringValueLength, 'x');
  EXPECT_EQ(Preferences::SetCStringValue("long", bqDependentCString(limit.c_str())), BQ_OK);
  limit += 'x';
  EXPECT_EQ(Preferences::SetCStringValue("long", bqDependentCString(limit.c_str())),
            BQ_ERROR_INVALID_ARG);

  // A non-zero type makes this process a child. The setters, ClearUser and Lock must then refuse,
  // while reading goes on, so "i" still answers 3 and not the 4 just attempted.
  gProcessType = 2;
  EXPECT_EQ(Preferences::SetIntValue("i", 4, D), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::SetBoolValue("b", false), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::ClearUser("b"), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::Lock("i"), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(Preferences::GetIntOr("i", 0, D), 3);
}

TEST_F(SetPrefTest, ClearUserLockAndUnlock) {
  ASSERT_EQ(SetInt("both", 1, D), BQ_OK);
  ASSERT_EQ(SetInt("both", 2, U), BQ_OK);
  ASSERT_EQ(SetInt("user.only", 5, U), BQ_OK);
  ASSERT_EQ(Preferences::RegisterCallback(CountCall, bqDependentCString(""), nullptr,
                                          CallbackMatch::Prefix),
            BQ_OK);
  // From here gCalls grows by one for a change of the visible value: lock 1, unlock 2, clearing
  // "both" 3, clearing "user.only" 4.
  gCalls = 0;

  // Lock: the user value stays stored but reads answer the default.
  EXPECT_EQ(Preferences::Lock("both"), BQ_OK);
  // Locking hides user value 2 behind default 1, so it counts as a change although nothing stored
  // was altered.
  EXPECT_EQ(gCalls, 1);
  EXPECT_TRUE(Preferences::IsLocked("both"));
  EXPECT_EQ(Preferences::GetIntOr("both", 0), 1);
  // Locking a locked preference succeeds without a second report.
  EXPECT_EQ(Preferences::Lock("both"), BQ_OK);
  EXPECT_EQ(gCalls, 1);
  EXPECT_EQ(Preferences::Unlock("both"), BQ_OK);
  EXPECT_EQ(Preferences::GetIntOr("both", 0), 2);
  EXPECT_EQ(Preferences::Lock("missing"), BQ_ERROR_INVALID_ARG);
  // The second call came from Unlock; the failed Lock of a missing name added none.
  EXPECT_EQ(gCalls, 2);

  EXPECT_EQ(Preferences::ClearUser("both"), BQ_OK);
  EXPECT_EQ(gCalls, 3);
  EXPECT_EQ(Preferences::GetIntOr("both", 0), 1);
  // Unlike Lock, ClearUser treats a missing user value or a missing preference as success, and
  // reports nothing.
  EXPECT_EQ(Preferences::ClearUser("both"), BQ_OK);
  EXPECT_EQ(Preferences::ClearUser("missing"), BQ_OK);
  EXPECT_EQ(gCalls, 3);

  // A preference with only a user value goes from the table.
  uint32_t live = Preferences::Table()->LiveCount();
  EXPECT_EQ(Preferences::ClearUser("user.only"), BQ_OK);
  EXPECT_EQ(gCalls, 4);
  EXPECT_EQ(Preferences::Table()->LiveCount(), live - 1);
  // The name is unknown again, not a preference without a value.
  EXPECT_EQ(Preferences::GetType("user.only"), Preferences::PREF_INVALID);
}

TEST_F(SetPrefTest, AfterShutdownEverythingIsRefused) {
  ASSERT_EQ(SetInt("i", 1, U), BQ_OK);
  Preferences::Shutdown();
  // Shutdown is final for the process: the store cannot be created again until ResetForTesting,
  // which the fixture calls.
  EXPECT_FALSE(Preferences::InitStaticMembers());
  EXPECT_EQ(Preferences::SetIntValue("i", 2), BQ_ERROR_NOT_AVAILABLE);
  // The 7 is a marker value: a failed read must leave the caller's variable untouched.
  int32_t value = 7;
  EXPECT_EQ(Preferences::GetIntInto("i", &value), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(value, 7);
  // These two calls return no error code, so they answer as they would for an unknown preference.
  EXPECT_FALSE(Preferences::IsLocked("i"));
  EXPECT_EQ(Preferences::GetType("i"), Preferences::PREF_INVALID);
}

}  // namespace
}  // namespace prefs_test
