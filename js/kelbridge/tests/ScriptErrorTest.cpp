#include <gtest/gtest.h>

#include <string>

#include "js/kelbridge/bqScriptError.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "vazazar/base/URICreation.h"

namespace {

std::string Narrow(const bqAString& aText) {
  bqCString out;
  AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0);
  return std::string(out.BeginReading(), out.Length());
}

bqString Wide(const std::string& aText) {
  bqString out;
  AssignUtf8AsUtf16(out, std::span<const char>(aText.data(), aText.size()));
  return out;
}

class ScriptErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    halvane::LogModuleManager::Init(0, nullptr);
    ASSERT_EQ(bqComponentManager::InitGlobal(), BQ_OK);
  }
  void TearDown() override {
    halvane::ProcessPendingMainThreadEvents();
    bqComponentManager::ShutdownGlobal();
    halvane::components::SetKelcomShuttingDown(false);
    halvane::services::detail::ResetConsoleServiceForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }

  static bqCOMPtr<bqIScriptError> Make() {
    bqCOMPtr<bqIScriptError> error;
    EXPECT_EQ(CallCreateInstance(BQ_SCRIPTERROR_CONTRACTID, getter_AddRefs(error)), BQ_OK);
    return error;
  }
  static std::string Text(bqIConsoleMessage* aMessage) {
    bqString text;
    EXPECT_EQ(aMessage->GetMessage(text), BQ_OK);
    return Narrow(text);
  }
  static std::string SourceName(bqIScriptError* aError) {
    bqString name;
    EXPECT_EQ(aError->GetSourceName(name), BQ_OK);
    return Narrow(name);
  }
};

TEST_F(ScriptErrorTest, TextFormsAndLogLevels) {
  const std::string longName = "file:///" + std::string(600, 'x') + ".js";
  const struct {
    const char* mMessage;
    std::string mSource;
    uint32_t mFlags;
    uint32_t mLevel;
    std::string mText;
  } rows[] = {
      {"bad thing", "chrome://app/a.js", bqIScriptError::errorFlag, bqIConsoleMessage::error,
       "[JavaScript Error: \"bad thing\" {file: \"chrome://app/a.js\" line: 7}]"},
      {"careful", "", bqIScriptError::warningFlag, bqIConsoleMessage::warn,
       "[JavaScript Warning: \"careful\"]"},
      {"fyi", "", bqIScriptError::warningFlag | bqIScriptError::infoFlag, bqIConsoleMessage::info,
       "[JavaScript Warning: \"fyi\"]"},
      {"", "", bqIScriptError::errorFlag, bqIConsoleMessage::error,
       "[JavaScript Error: \"(null)\"]"},
      {"caf\xc3\xa9", longName, bqIScriptError::errorFlag, bqIConsoleMessage::error,
       "[JavaScript Error: \"caf\xc3\xa9\" {file: \"" + longName.substr(0, 512) + "\" line: 7}]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mMessage);
    bqCOMPtr<bqIScriptError> error = Make();
    ASSERT_TRUE(error);
    ASSERT_EQ(error->Init(Wide(row.mMessage), Wide(row.mSource), 7, 3, row.mFlags,
                          bqDependentCString("test"), false, true),
              BQ_OK);
    uint32_t level = 0;
    ASSERT_EQ(error->GetLogLevel(&level), BQ_OK);
    EXPECT_EQ(level, row.mLevel);
    EXPECT_EQ(Text(error), row.mText);
    // The source name is cut only in the text.
    EXPECT_EQ(SourceName(error), row.mSource);
  }
}

TEST_F(ScriptErrorTest, FieldsAfterInitialisation) {
  bqCOMPtr<bqIScriptError> error = Make();
  ASSERT_TRUE(error);
  int64_t before = 0;
  {
    bqCOMPtr<bqIScriptError> probe = Make();
    ASSERT_EQ(probe->Init(Wide("x"), Wide(""), 0, 0, 0, bqDependentCString(""), false, false),
              BQ_OK);
    ASSERT_EQ(probe->GetMicroSecondTimeStamp(&before), BQ_OK);
  }
  ASSERT_EQ(error->InitWithWindowID(Wide("m"), Wide("s.js"), 2, 5, 1, bqDependentCString("l10n"), 0,
                                    true),
            BQ_OK);
  ASSERT_EQ(error->InitSourceId(9), BQ_OK);
  uint32_t line = 0, column = 0, flags = 0, sourceId = 0;
  uint64_t inner = 1, outer = 1;
  bool chrome = false, privateWindow = true, exception = true;
  bqCString category;
  int64_t micro = 0, milli = 0;
  EXPECT_EQ(error->GetLineNumber(&line), BQ_OK);
  EXPECT_EQ(error->GetColumnNumber(&column), BQ_OK);
  EXPECT_EQ(error->GetFlags(&flags), BQ_OK);
  EXPECT_EQ(error->GetSourceId(&sourceId), BQ_OK);
  EXPECT_EQ(error->GetInnerWindowID(&inner), BQ_OK);
  EXPECT_EQ(error->GetOuterWindowID(&outer), BQ_OK);
  EXPECT_EQ(error->GetIsFromChromeContext(&chrome), BQ_OK);
  EXPECT_EQ(error->GetIsFromPrivateWindow(&privateWindow), BQ_OK);
  EXPECT_EQ(error->GetHasException(&exception), BQ_OK);
  EXPECT_EQ(error->GetCategory(category), BQ_OK);
  EXPECT_EQ(error->GetMicroSecondTimeStamp(&micro), BQ_OK);
  EXPECT_EQ(error->GetTimeStamp(&milli), BQ_OK);
  EXPECT_EQ(line, 2u);
  EXPECT_EQ(column, 5u);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(sourceId, 9u);
  EXPECT_EQ(inner, 0u);
  EXPECT_EQ(outer, 0u);
  EXPECT_TRUE(chrome);
  EXPECT_FALSE(privateWindow);
  EXPECT_FALSE(exception);
  EXPECT_EQ(std::string(category.BeginReading(), category.Length()), "l10n");
  EXPECT_GE(micro, before);
  EXPECT_EQ(milli, micro / 1000);
}

// Credentials in a source URL never reach the console; the sanitized initialiser trusts its
// caller.
TEST_F(ScriptErrorTest, SourceNamesLoseTheirPasswords) {
  const char kSecret[] = "https://user:secret@example.com/app.js";
  const char kHidden[] = "https://user:****@example.com/app.js";
  bqCOMPtr<bqIScriptError> plain = Make();
  ASSERT_EQ(plain->Init(Wide("m"), Wide(kSecret), 1, 0, 0, bqDependentCString("c"), false, true),
            BQ_OK);
  EXPECT_EQ(SourceName(plain), kHidden);
  EXPECT_EQ(Text(plain),
            std::string("[JavaScript Error: \"m\" {file: \"") + kHidden + "\" line: 1}]");

  bqCOMPtr<bqIScriptError> sanitized = Make();
  ASSERT_EQ(sanitized->InitWithSanitizedSource(Wide("m"), Wide(kSecret), 1, 0, 0,
                                               bqDependentCString("c"), 0, true),
            BQ_OK);
  EXPECT_EQ(SourceName(sanitized), kSecret);

  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(kSecret)), BQ_OK);
  bqCOMPtr<bqIScriptError> fromURI = Make();
  ASSERT_EQ(fromURI->InitWithSourceURI(Wide("m"), uri, 1, 0, 0, bqDependentCString("c"), 0, true),
            BQ_OK);
  EXPECT_EQ(SourceName(fromURI), kHidden);
  ASSERT_EQ(
      fromURI->InitWithSourceURI(Wide("m"), nullptr, 1, 0, 0, bqDependentCString("c"), 0, true),
      BQ_OK);
  EXPECT_EQ(SourceName(fromURI), kHidden);  // a null URI leaves the name

  const char kNoPassword[] = "https://user@example.com/app.js";
  bqCOMPtr<bqIScriptError> user = Make();
  ASSERT_EQ(user->Init(Wide("m"), Wide(kNoPassword), 1, 0, 0, bqDependentCString("c"), false, true),
            BQ_OK);
  EXPECT_EQ(SourceName(user), kNoPassword);
}

TEST_F(ScriptErrorTest, NotesComeBackInOrder) {
  // The array of the main thread is cycle-collected: a collector frees it when the test ends.
  (void)bqCycleCollector_init();  // always true
  bqCycleCollector_startThread();
  RefPtr<bqScriptError> error = new bqScriptError();
  ASSERT_EQ(error->Init(Wide("m"), Wide(""), 0, 0, 0, bqDependentCString("c"), false, true), BQ_OK);
  const char* const texts[] = {"first", "second"};
  for (uint32_t i = 0; i < 2; ++i) {
    RefPtr<bqScriptErrorNote> note = new bqScriptErrorNote();
    note->Init(Wide(texts[i]), bqDependentCString(i == 0 ? "a.js" : ""), i, 10 + i, 1);
    error->AddNote(note);
  }
  bqCOMPtr<bqIArray> notes;
  ASSERT_EQ(error->GetNotes(getter_AddRefs(notes)), BQ_OK);
  uint32_t length = 0;
  ASSERT_EQ(notes->GetLength(&length), BQ_OK);
  ASSERT_EQ(length, 2u);
  std::string seen[2];
  for (uint32_t i = 0; i < 2; ++i) {
    bqCOMPtr<bqIScriptErrorNote> note;
    ASSERT_EQ(notes->QueryElementAt(i, bqIScriptErrorNote::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(note))),
              BQ_OK);
    bqCString text;
    ASSERT_EQ(note->ToString(text), BQ_OK);
    seen[i].assign(text.BeginReading(), text.Length());
  }
  EXPECT_EQ(seen[0], "[JavaScript Note: \"first\" {file: \"a.js\" line: 10}]");
  EXPECT_EQ(seen[1], "[JavaScript Note: \"second\"]");
  notes = nullptr;
  bqCycleCollector_shutdown(false);
}

}  // namespace
