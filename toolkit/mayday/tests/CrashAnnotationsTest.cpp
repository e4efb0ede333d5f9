// The annotation table, the recording operations, the crash-time writer and the ".extra" reader.
#include <gtest/gtest.h>

#include "platform/hlvglue/Assertions.h"
#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"

namespace Mayday {
namespace {

using testing::AutoRecording;
using testing::CrashTimeObject;
using testing::Member;

// Each test records values through the public calls, asks CrashTimeObject for the text the writer
// would leave at a crash, and searches it for whole members built by Member. AutoRecording opens
// the tests that need recording, since with it off the calls store nothing. The reader tests run
// the opposite way, from text to an AnnotationValueTable, and the last test joins both directions
// through a real file. Recording, the crash reason and the pending-directory getter are shared by
// the whole process, so a test that sets one must put it back before the next runs.
TEST(CrashAnnotationTable, NamesTypesAndFilters) {
  // These literals are tied to the annotation list: a change to its length or to DumperError's
  // number must be matched here. KelcomSpinEventLoopStack below has 191, one less than the count.
  EXPECT_EQ(kAnnotationCount, 192u);
  EXPECT_EQ(uint32_t(Annotation::DumperError), 57u);
  EXPECT_EQ(LookUpAnnotation(bqCString("BuildID")), Annotation::BuildID);
  // Lookup is case-sensitive, and it goes by the written name, so "Add-ons" with its hyphen finds
  // the enumerator Add_ons.
  EXPECT_EQ(LookUpAnnotation(bqCString("buildid")), std::nullopt);
  EXPECT_EQ(LookUpAnnotation(bqCString("Add-ons")), Annotation::Add_ons);
  EXPECT_EQ(LookUpAnnotation(bqCString("KelcomSpinEventLoopStack")), Annotation(191));
  EXPECT_STREQ(AnnotationToString(Annotation::AbortMessage), "AbortMessage");

  struct {
    Annotation mAnnotation;
    AnnotationType mType;
    bool mReportable;
  } rows[] = {
      {Annotation::ServerURL, AnnotationType::String, false},
      {Annotation::TelemetryClientId, AnnotationType::String, false},
      {Annotation::ProfileDirectory, AnnotationType::String, false},
      {Annotation::URL, AnnotationType::String, true},
      {Annotation::StartupCrash, AnnotationType::Boolean, true},
      {Annotation::GPUProcessLaunchCount, AnnotationType::U32, true},
      {Annotation::InstallTime, AnnotationType::U64, true},
      {Annotation::OOMAllocationSize, AnnotationType::USize, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(AnnotationToString(row.mAnnotation));
    EXPECT_EQ(TypeOfAnnotation(row.mAnnotation), row.mType);
    EXPECT_EQ(IsAnnotationAllowedForReport(row.mAnnotation), row.mReportable);
  }
  // The skip value belongs to one annotation and is compared as whole text: "0" is dropped for
  // TextureUsage, while "00" passes, as does "0" for GPUProcessLaunchCount.
  EXPECT_FALSE(PassesSkipList(Annotation::TextureUsage, bqCString("0")));
  EXPECT_TRUE(PassesSkipList(Annotation::TextureUsage, bqCString("00")));
  EXPECT_TRUE(PassesSkipList(Annotation::GPUProcessLaunchCount, bqCString("0")));
}

TEST(CrashAnnotationRecording, OffAnswersNotInitializedAndStoresNothing) {
  // Holds only if every earlier test in the process has turned recording off again.
  ASSERT_FALSE(IsRecordingOn());
  EXPECT_EQ(RecordAnnotationCString(Annotation::TestKey, "lost"), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(RecordAnnotationBool(Annotation::TestBoolean, true), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(RecordAnnotationU32(Annotation::TestInteger, 4), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(UnrecordAnnotation(Annotation::TestKey), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(AddToNotes(bqCString("x")), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(MarkGarbageCollecting(true), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(RecordPlatformAnnotations(), BQ_ERROR_NOT_INITIALIZED);
  bqCString url;
  EXPECT_FALSE(GetServerURL(url));
  static const bool kFlag = true;
  EXPECT_EQ(RegisterAnnotationBool(Annotation::TestBoolean, &kFlag), nullptr);

  // Recording starts only now, so finding "lost" would mean that a refused call had still kept its
  // value.
  AutoRecording on;
  EXPECT_EQ(CrashTimeObject().find("lost"), std::string::npos);
}

TEST(CrashAnnotationWriter, WritesSetValuesAndLeavesOutEmptyAndSkipped) {
  AutoRecording on;
  // An empty string and a false boolean count as nothing to report and are left out, but an
  // integer 0 is a value and is written as "0".
  ASSERT_EQ(RecordAnnotationCString(Annotation::TestKey, ""), BQ_OK);
  ASSERT_EQ(RecordAnnotationBool(Annotation::BlocklistInitFailed, false), BQ_OK);
  ASSERT_EQ(RecordAnnotationU32(Annotation::GPUProcessLaunchCount, 0), BQ_OK);
  ASSERT_EQ(RecordAnnotationCString(Annotation::URL, "q\"b\\l\nx\xc3\xa9"), BQ_OK);
  ASSERT_EQ(RecordAnnotationBool(Annotation::StartupCrash, true), BQ_OK);
  ASSERT_EQ(RecordAnnotationUTF16(Annotation::ProductName, bqString(u"Quillfin")), BQ_OK);
  // Unlike the recorded integer above, a zero nesting level or allocation size leaves its member
  // out.
  StoreEventLoopNesting(0);
  StoreFailedAllocationSize(0);
  ASSERT_EQ(AddToNotes(bqCString("one ")), BQ_OK);
  ASSERT_EQ(AddToNotes(bqCString("two")), BQ_OK);
  // A plain global that the writer reads when the object is made. It is cleared right after, or
  // the reason would show up in later tests' objects.
  gHlvCrashReason = "HLV_CRASH(test)";

  std::string object = CrashTimeObject();
  gHlvCrashReason = nullptr;
  // Stops the test here on a shorter object, since front and back on an empty string are
  // undefined.
  ASSERT_GE(object.size(), 2u);
  EXPECT_EQ(object.front(), '{');
  EXPECT_EQ(object.back(), '}');
  EXPECT_EQ(object.find('\n'), std::string::npos);

  struct {
    const char* mName;
    const char* mValue;  // null: absent
  } rows[] = {
      {"TestKey", nullptr},
      {"BlocklistInitFailed", nullptr},
      {"EventLoopNestingLevel", nullptr},
      {"OOMAllocationSize", nullptr},
      {"GPUProcessLaunchCount", "0"},
      {"URL", "q\\u0022b\\u005cl\\u000ax\xc3\xa9"},
      {"StartupCrash", "1"},
      {"ProductName", "Quillfin"},
      {"Notes", "one two"},
      {"HlvCrashReason", "HLV_CRASH(test)"},
      {"CrashTime", "1000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    if (row.mValue) {
      EXPECT_NE(object.find(Member(row.mName, row.mValue)), std::string::npos) << object;
    } else {
      // Searches for the quoted name alone, so the member is caught whatever value it has.
      EXPECT_EQ(object.find(std::string("\"") + row.mName + "\""), std::string::npos) << object;
    }
  }
  // Members in identifier order, then the crash-time ones.
  EXPECT_LT(object.find("\"GPUProcessLaunchCount\""), object.find("\"HlvCrashReason\""));
  EXPECT_LT(object.find("\"URL\""), object.find("\"CrashTime\""));
  // The brace is followed directly by a name, so the values left out before the first member leave
  // no stray comma.
  EXPECT_EQ(object.compare(0, 2, "{\""), 0);
}

TEST(CrashAnnotationWriter, NestedScopesRestoreTheOuterValue) {
  AutoRecording on;
  const std::string name = "MainThreadRunnableName";
  {
    // Nothing was recorded before this scope, so its end restores an empty value and the name
    // vanishes from the object; the inner scope's end brings back "outer".
    AutoRecordAnnotation outer(Annotation::MainThreadRunnableName, bqCString("outer"));
    {
      AutoRecordAnnotation inner(Annotation::MainThreadRunnableName, bqCString("inner"));
      EXPECT_NE(CrashTimeObject().find(Member(name, "inner")), std::string::npos);
    }
    EXPECT_NE(CrashTimeObject().find(Member(name, "outer")), std::string::npos);
  }
  EXPECT_EQ(CrashTimeObject().find(name), std::string::npos);
}

TEST(CrashAnnotationWriter, LiveRegistrationsAreReadAtCrashTime) {
  AutoRecording on;
  // The writer reads through the registered addresses later, so both variables are static and
  // outlive the test body.
  static uint32_t counter = 1;
  static bqCString text(bqCString("first"));
  EXPECT_EQ(RegisterAnnotationU32(Annotation::TestInteger, &counter), nullptr);
  EXPECT_EQ(RegisterAnnotationBQCString(Annotation::TestKey, &text), nullptr);
  // Changed after registration with no further recording call: the object must show 42 and
  // "second", not the values at registration.
  counter = 42;
  text.AssignChars("second");
  std::string object = CrashTimeObject();
  EXPECT_NE(object.find(Member("TestInteger", "42")), std::string::npos);
  EXPECT_NE(object.find(Member("TestKey", "second")), std::string::npos);
  // Registering null ends the live registration and hands back the address it replaced.
  EXPECT_EQ(RegisterAnnotationU32(Annotation::TestInteger, nullptr), &counter);
  ASSERT_EQ(RecordAnnotationU32(Annotation::TestInteger, 7), BQ_OK);
  // An owned copy is no live address to hand back.
  EXPECT_EQ(RegisterAnnotationU32(Annotation::TestInteger, &counter), nullptr);
  // Unrecording also drops a live registration, not just an owned copy.
  EXPECT_EQ(UnrecordAnnotation(Annotation::TestKey), BQ_OK);
  EXPECT_EQ(CrashTimeObject().find("TestKey"), std::string::npos);
}

TEST(CrashAnnotationWriter, AddressInfoMembers) {
  AutoRecording on;
  AddressInfo info{};
  EXPECT_EQ(CrashTimeObject(&info).find("PHC"), std::string::npos);
  // A kind without a name is still reported, with a placeholder text; kind 3 further down has one.
  info.mKind = 9;
  info.mBaseAddress = 4096;
  info.mUsableSize = 16;
  // The frames are written in decimal and joined by commas. The free stack stays zeroed, so it
  // gets no member.
  info.mAllocStack = {3, {10, 20, 30}, 1};
  std::string object = CrashTimeObject(&info);
  EXPECT_NE(object.find(Member("PHCKind", "Unmatched(?!)")), std::string::npos);
  EXPECT_NE(object.find(Member("PHCBaseAddress", "4096")), std::string::npos);
  EXPECT_NE(object.find(Member("PHCAllocStack", "10,20,30")), std::string::npos);
  EXPECT_EQ(object.find("PHCFreeStack"), std::string::npos);
  info.mKind = 3;
  EXPECT_NE(CrashTimeObject(&info).find(Member("PHCKind", "FreedPage")), std::string::npos);
}

TEST(CrashAnnotationWriter, UptimeIsPlainDecimal) {
  struct {
    double mSeconds;
    const char* mText;
  } rows[] = {{12.5, "12.5"}, {1200, "1200"}, {0.05, "0.05"}, {1e21, "1000000000000000000000"}};
  // No exponent and no trailing ".0" may appear: 1e21 becomes a 1 and 21 zeros, and 1200 stays
  // "1200". The text is taken by the returned length, and a negative uptime gives length 0.
  for (const auto& row : rows) {
    char text[64];
    size_t length = detail::FormatUptime(row.mSeconds, text, sizeof(text));
    EXPECT_EQ(std::string(text, length), row.mText);
  }
  char text[64];
  EXPECT_EQ(detail::FormatUptime(-1, text, sizeof(text)), 0u);
}

TEST(CrashAnnotationWriter, LongValuesCrossTheBufferIntact) {
  AutoRecording on;
  std::string value(5000, 'v');
  ASSERT_EQ(RecordAnnotationCString(Annotation::Comments, value.c_str()), BQ_OK);
  EXPECT_NE(CrashTimeObject().find(Member("Comments", value)), std::string::npos);
}

TEST(ExtraFileReader, AcceptsStringObjectsAndRejectsTheRest) {
  struct {
    const char* mName;
    const char* mText;
    bool mAccepted;
  } rows[] = {
      {"plain", R"({"BuildID":"2026","URL":"a\"b\u00e9"})", true},
      {"empty object", "{}", true},
      {"spaces", " { \"BuildID\" : \"1\" } ", true},
      {"number value", R"({"BuildID":2026})", false},
      {"unknown key", R"({"BuildID":"1","NoSuchKey":"x"})", false},
      {"case differs", R"({"buildid":"1"})", false},
      {"nested", R"({"BuildID":{"a":"b"}})", false},
      {"array", R"(["BuildID"])", false},
      {"trailing", R"({"BuildID":"1"}x)", false},
      {"unterminated", R"({"BuildID":"1")", false},
      {"control byte", "{\"BuildID\":\"a\nb\"}", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    AnnotationValueTable table;
    // Filled beforehand so that a rejected read has to clear what the table already held, not
    // merely add nothing.
    table[Annotation::Notes].AssignChars("before");
    EXPECT_EQ(ReadExtraFile(row.mText, strlen(row.mText), table), row.mAccepted);
    if (!row.mAccepted) {
      for (const auto& value : table.mValues) EXPECT_TRUE(value.IsEmpty());
    }
  }
  AnnotationValueTable table;
  const char text[] = R"({"BuildID":"1","URL":"a\"b\u00e9\ud83d\ude00","BuildID":"2"})";
  ASSERT_TRUE(ReadExtraFile(text, strlen(text), table));
  EXPECT_STREQ(table[Annotation::BuildID].get(), "2");
  EXPECT_STREQ(table[Annotation::URL].get(), "a\"b\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ExtraFileWriter, ChildTableIsCompletedAndWrittenBesideTheDump) {
  AutoRecording on;
  testing::ScratchDir dir;
  // Static so that the getter's lambda can read it without a capture. It is assigned separately
  // because an initializer would run only once, and a repeated run has a new directory.
  static std::string pending;
  pending = dir.Path();
  detail::SetPendingDirectoryGetter([](bqAString& aPath) {
    aPath.AssignString(testing::Wide(pending));
    return true;
  });
  ASSERT_EQ(RecordAnnotationCString(Annotation::Version, "150.0"), BQ_OK);
  ASSERT_EQ(RecordAnnotationU32(Annotation::GPUProcessLaunchCount, 3), BQ_OK);
  AnnotationValueTable table;
  // The child's own value must survive completion, which takes this process's values only for
  // entries the child lacks, here the launch count 3.
  table[Annotation::Version].AssignChars("child's own");
  // Stays in the table, but the writer applies the skip list, so the file must not mention it.
  table[Annotation::TextureUsage].AssignChars("0");
  CompleteChildAnnotations(table);
  EXPECT_STREQ(table[Annotation::Version].get(), "child's own");
  EXPECT_STREQ(table[Annotation::GPUProcessLaunchCount].get(), "3");
  EXPECT_FALSE(table[Annotation::CrashTime].IsEmpty());
  EXPECT_FALSE(table[Annotation::UptimeTS].IsEmpty());

  ASSERT_TRUE(WriteExtraForIdentifier(bqString(u"abc"), table));
  std::string written = testing::ReadAll(dir.File("abc.extra"));
  EXPECT_NE(written.find(Member("Version", "child's own")), std::string::npos);
  EXPECT_EQ(written.find("TextureUsage"), std::string::npos);
  AnnotationValueTable reread;
  EXPECT_TRUE(ReadExtraFile(written.data(), written.size(), reread));
  // Removes the process-wide getter, and shows that without a pending directory the same write
  // reports failure.
  detail::SetPendingDirectoryGetter(nullptr);
  EXPECT_FALSE(WriteExtraForIdentifier(bqString(u"abc"), table));
}

}  // namespace
}  // namespace Mayday
