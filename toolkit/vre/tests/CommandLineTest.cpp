// The command-line object: normalisation, queries and consumption, resolution against the
// working directory, and the validators and handlers of the categories.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "toolkit/vre/bqCommandLine.h"

namespace {

using halvane::testing::FileFor;
using halvane::testing::Narrow;

// Drives the command-line object from raw arguments to handlers. Make builds an object from narrow
// strings and Args reads back what is left, so most checks compare whole argument lists before and
// after a call. The plain tests need just the object itself. Those on CommandLineRunTest start the
// component system first, because Run finds its validators and handlers through category entries
// that lead to contract IDs and then to factories. Register sets up that chain, and the hooks it
// installs log their calls in the global gCalls, which shows their order and where a run stopped.
std::string Utf8(const bqAString& aText) {
  bqCString utf8;
  EXPECT_TRUE(AppendUtf16AsUtf8(utf8, aText.get(), aText.Length(), 0));
  return std::string(utf8.get(), utf8.Length());
}

bqString Wide(const char* aText) {
  bqString wide;
  EXPECT_TRUE(AppendUtf8AsUtf16(wide, aText, strlen(aText), 0));
  return wide;
}

// The program name goes in as argv[0], which Init does not keep as an argument, so index 0 is the
// first of aArgs. The vector is taken by value, so the insertion does not touch the caller's list.
RefPtr<bqCommandLine> Make(std::vector<const char*> aArgs, bqIFile* aWorkingDir = nullptr,
                           uint32_t aState = bqICommandLine::STATE_INITIAL_LAUNCH) {
  aArgs.insert(aArgs.begin(), "orlest");
  RefPtr<bqCommandLine> cmdLine = new bqCommandLine();
  EXPECT_EQ(cmdLine->Init(int32_t(aArgs.size()), aArgs.data(), aWorkingDir, aState), BQ_OK);
  return cmdLine;
}

// Goes through the public getters, so the result is what a handler would see, after normalisation
// and any consumption.
std::vector<std::string> Args(bqICommandLine* aCmdLine) {
  int32_t length = 0;
  EXPECT_EQ(aCmdLine->GetLength(&length), BQ_OK);
  std::vector<std::string> args;
  for (int32_t i = 0; i < length; ++i) {
    bqString arg;
    EXPECT_EQ(aCmdLine->GetArgument(i, arg), BQ_OK);
    args.push_back(Utf8(arg));
  }
  return args;
}

using Strings = std::vector<std::string>;

TEST(CommandLineTest, InitNormalisesDashesSlashesAndSeparators) {
  // A leading "--" loses one dash and a leading slash becomes a dash. A dashed flag is split at
  // its first '=' and a slashed one at its ':', while the opposite pairings stay whole. So "-x==y"
  // gives "-x" and "=y", "---x" gives "--x", "-x=" gives an empty value, and "a=b" is left alone
  // because it has no prefix.
  struct Row {
    std::vector<const char*> mArgs;
    Strings mExpected;
  } rows[] = {
      {{}, {}},
      {{"-url", "/URL:x"}, {"-url", "-URL", "x"}},
      {{"--x=v", "-x=v", "/x:v"}, {"-x", "v", "-x", "v", "-x", "v"}},
      {{"/x=v", "-x:v", "--x:v"}, {"-x=v", "-x:v", "-x:v"}},
      {{"-", "--", "---x"}, {"-", "-", "--x"}},
      {{"plain", "a=b", "C:\\dir\\f.html"}, {"plain", "a=b", "C:\\dir\\f.html"}},
      {{"-x=", "-x==y", "/:v"}, {"-x", "", "-x", "=y", "-", "v"}},
      {{"-\xc3\xa9t\xc3\xa9"}, {"-\xc3\xa9t\xc3\xa9"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Args(Make(row.mArgs)), row.mExpected) << row.mArgs.size();
  }
  RefPtr<bqCommandLine> cmdLine = new bqCommandLine();
  const char* argv[] = {"orlest", "-x"};
  EXPECT_EQ(cmdLine->Init(2, argv, nullptr, 3), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(Args(cmdLine), Strings{}) << "a refused state changes nothing";
  // Starts at a value no state check expects, so a getter that wrote nothing would be noticed.
  uint32_t state = 9;
  ASSERT_EQ(Make({}, nullptr, bqICommandLine::STATE_REMOTE_EXPLICIT)->GetState(&state), BQ_OK);
  EXPECT_EQ(state, bqICommandLine::STATE_REMOTE_EXPLICIT);
}

TEST(CommandLineTest, FindFlagWithAndWithoutCase) {
  // Init turns these five into six: "-url", "-URL", "x", "-", "-" and the accented flag, at
  // indices 0 to 5. The expected results count in that list.
  RefPtr<bqCommandLine> cmdLine = Make({"-url", "/URL:x", "-", "--", "-\xc3\x89T\xc3\x89"});
  // The flag is given without its dash. "URL" without case stops at the earlier "-url", index 0,
  // and with case goes on to 1. "x" is present at 2 but has no dash, so it is not found; looking
  // for "-" would take an argument "--", and normalisation left none. The accented flag at 5 shows
  // that case folding reaches beyond ASCII.
  struct Row {
    const char* mFlag;
    bool mCaseSensitive;
    int32_t mExpected;
  } rows[] = {
      {"url", true, 0},
      {"url", false, 0},
      {"URL", true, 1},
      {"URL", false, 0},
      {"x", false, -1},
      {"-", false, -1},
      {"", true, -1},
      {"\xc3\xa9t\xc3\xa9", false, 5},
      {"\xc3\xa9t\xc3\xa9", true, -1},
  };
  for (const Row& row : rows) {
    // 7 is not an expected answer, so -1 has to be written even when the empty flag is refused.
    int32_t found = 7;
    const bqresult rv = cmdLine->FindFlag(Wide(row.mFlag), row.mCaseSensitive, &found);
    EXPECT_EQ(rv, *row.mFlag ? BQ_OK : BQ_ERROR_INVALID_ARG) << row.mFlag;
    EXPECT_EQ(found, row.mExpected) << row.mFlag << " " << row.mCaseSensitive;
  }
}

TEST(CommandLineTest, FlagsAndTheirValuesAreConsumed) {
  // The value is the next argument, and it may be empty but may not start with a dash. When it is
  // missing or is itself a flag, the call fails and consumes nothing. An absent flag is no error:
  // the result is BQ_OK with a void string, which is how a caller tells it from an empty value.
  // "--A=1" is already "-A" and "1" after Init, so both are removed.
  struct Row {
    std::vector<const char*> mArgs;
    const char* mFlag;
    bqresult mResult;
    const char* mValue;  // null: the void string
    Strings mLeft;
  } rows[] = {
      {{"-a", "v", "-b"}, "a", BQ_OK, "v", {"-b"}},
      {{"-a", "", "-b"}, "a", BQ_OK, "", {"-b"}},
      {{"-a", "-b"}, "a", BQ_ERROR_INVALID_ARG, "", {"-a", "-b"}},
      {{"x", "-a"}, "a", BQ_ERROR_INVALID_ARG, "", {"x", "-a"}},
      {{"x"}, "a", BQ_OK, nullptr, {"x"}},
      {{"--A=1"}, "a", BQ_OK, "1", {}},
  };
  for (const Row& row : rows) {
    RefPtr<bqCommandLine> cmdLine = Make(row.mArgs);
    bqString value;
    EXPECT_EQ(cmdLine->HandleFlagWithParam(Wide(row.mFlag), false, value), row.mResult)
        << row.mLeft.size();
    // The value is checked after a success alone; what is left of the arguments is checked either
    // way.
    if (row.mResult == BQ_OK) {
      EXPECT_EQ(value.IsVoid(), row.mValue == nullptr);
      EXPECT_EQ(Utf8(value), row.mValue ? row.mValue : "");
    }
    EXPECT_EQ(Args(cmdLine), row.mLeft);
  }

  RefPtr<bqCommandLine> cmdLine = Make({"-a", "b", "-c", "d", "-a"});
  bool found = false;
  ASSERT_EQ(cmdLine->HandleFlag(Wide("a"), true, &found), BQ_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(Args(cmdLine), (Strings{"b", "-c", "d", "-a"})) << "only the first is consumed";
  ASSERT_EQ(cmdLine->HandleFlag(Wide("z"), true, &found), BQ_OK);
  EXPECT_FALSE(found);
  // Both ends are inclusive. Four arguments are left here, so 3 is the last valid end and 4 is
  // refused. The range (2, 1) removes nothing, and (1, 2) takes out "-c" and "d".
  EXPECT_EQ(cmdLine->RemoveArguments(-1, 0), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(cmdLine->RemoveArguments(0, 4), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(cmdLine->RemoveArguments(2, 1), BQ_OK) << "an empty range";
  EXPECT_EQ(cmdLine->RemoveArguments(1, 2), BQ_OK);
  EXPECT_EQ(Args(cmdLine), (Strings{"b", "-a"}));
  bqString arg;
  EXPECT_EQ(cmdLine->GetArgument(2, arg), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(cmdLine->GetArgument(-1, arg), BQ_ERROR_INVALID_ARG);
}

// A validator and handler that records its calls and answers as told.
std::vector<std::string> gCalls;

// Implements both interfaces, so the same class serves in either category and Register needs no
// second kind of hook.
class RecordingHook final : public bqICommandLineValidator, public bqICommandLineHandler {
  BQ_DECL_ISUPPORTS
 public:
  RecordingHook(const char* aName, bqresult aAnswer) : mName(aName), mAnswer(aAnswer) {}
  // Removes a "-seen" flag if there is one, so that a handler which runs later finds a shorter
  // line.
  bqresult Validate(bqICommandLine* aCmdLine) override {
    gCalls.push_back("validate " + mName);
    bool consumed = false;
    (void)aCmdLine->HandleFlag(Wide("seen"), false, &consumed);  // a validator may consume too
    return mAnswer;
  }
  // Logs the number of arguments still present, which shows whether the validators' consumption
  // reached the handlers.
  bqresult Handle(bqICommandLine* aCmdLine) override {
    int32_t length = 0;
    EXPECT_EQ(aCmdLine->GetLength(&length), BQ_OK);
    gCalls.push_back("handle " + mName + " " + std::to_string(length));
    return mAnswer;
  }
  bqresult GetHelpInfo(bqACString& aHelp) override {
    if (mName == "silent") {
      return BQ_ERROR_FAILURE;
    }
    aHelp.AssignChars(("  -" + mName + "\n").c_str());
    return BQ_OK;
  }

 private:
  // Private because the object is reference counted: it cannot be put on the stack or deleted from
  // outside.
  ~RecordingHook() = default;
  const std::string mName;
  const bqresult mAnswer;
};
BQ_IMPL_ISUPPORTS(RecordingHook, bqICommandLineValidator, bqICommandLineHandler)

class HookFactory final : public bqIFactory {
  BQ_DECL_ISUPPORTS
 public:
  explicit HookFactory(RecordingHook* aHook) : mHook(aHook) {}
  // Gives out the one hook on each call and makes no new object. QueryInterface picks the pointer
  // for the interface asked for, and fails if the hook lacks it.
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return mHook->QueryInterface(aIID, aResult);
  }

 private:
  ~HookFactory() = default;
  RefPtr<RecordingHook> mHook;
};
BQ_IMPL_ISUPPORTS(HookFactory, bqIFactory)

class CommandLineRunTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The log is global and would otherwise still hold the calls of an earlier test.
    gCalls.clear();
    ASSERT_EQ(BQ_InitKelcom(nullptr, FileFor(Root()), nullptr), BQ_OK);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the component system goes down before the directory it was started
    // with is removed.
    EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
    halvane::detail::ResetKelcomForTesting();
    ScratchDirTest::TearDown();
  }
  // Registers a hook under aEntry of aCategory; a null name leaves the contract ID without a
  // factory.
  void Register(const char* aCategory, const char* aEntry, const char* aName,
                bqresult aAnswer = BQ_OK) {
    // The contract ID is made from the entry name alone, so using an entry name again in one test
    // would lead to the same contract, even in the other category.
    const std::string contract = std::string("@halvane/test/cmdline-") + aEntry + ";1";
    if (aName) {
      // The counter alters the first field, so each factory registered in a test has a class ID of
      // its own.
      bqCID cid = {0x6b1d0c00u + uint32_t(++mNextCID),
                   0x1c2d,
                   0x4e3f,
                   {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};
      RefPtr<bqIFactory> factory = new HookFactory(new RecordingHook(aName, aAnswer));
      ASSERT_EQ(bqComponentManager::gComponentManager->RegisterFactory(cid, nullptr,
                                                                       contract.c_str(), factory),
                BQ_OK);
    }
    bqCString old;
    // The entry is added whether or not a factory was registered, which is how a test gets an
    // entry whose object cannot be created.
    ASSERT_EQ(bqCategoryManager::GetSingleton()->AddCategoryEntry(
                  bqDependentCString(aCategory), bqDependentCString(aEntry),
                  bqDependentCString(contract.c_str()), false, true, old),
              BQ_OK);
  }
  int mNextCID = 0;
};

constexpr char kValidators[] = "command-line-validator";
constexpr char kHandlers[] = "command-line-handler";

TEST_F(CommandLineRunTest, ValidatorsRunBeforeHandlersInCategoryOrder) {
  // Added out of order on purpose: the handlers run by entry name, so "a-first" comes before
  // "b-second".
  Register(kHandlers, "b-second", "second");
  Register(kHandlers, "a-first", "first");
  Register(kHandlers, "c-missing", nullptr);
  Register(kValidators, "v-only", "check");
  Register(kValidators, "v-missing", nullptr);
  // The validator consumes "-seen" and leaves "-other", hence the 1 in both handler calls. The two
  // entries without a factory are passed over, and Run still succeeds.
  RefPtr<bqCommandLine> cmdLine = Make({"-seen", "-other"});
  EXPECT_EQ(cmdLine->Run(), BQ_OK);
  EXPECT_EQ(gCalls, (Strings{"validate check", "handle first 1", "handle second 1"}));

  bqCString help;
  ASSERT_EQ(cmdLine->GetHelpText(help), BQ_OK);
  // The help text is built from the handlers in the same order; the validator "check" adds nothing
  // to it.
  EXPECT_EQ(Narrow(help), "  -first\n  -second\n");

  bqCOMPtr<bqIConsoleService> console;
  ASSERT_EQ(CallGetService("@halvane/consoleservice;1", getter_AddRefs(console)), BQ_OK);
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  ASSERT_EQ(console->GetMessageArray(&messages), BQ_OK);
  int reports = 0;
  // The service may hold other messages too, so the exact text is counted and not the length of
  // the list.
  for (const bqCOMPtr<bqIConsoleMessage>& message : messages) {
    bqString text;
    ASSERT_EQ(message->GetMessage(text), BQ_OK);
    if (Utf8(text) ==
        "Contract ID '@halvane/test/cmdline-c-missing;1' was registered as a command line "
        "handler for entry 'c-missing', but could not be created.") {
      ++reports;
    }
  }
  EXPECT_EQ(reports, 2) << "once for the run, once for the help text; validators are not reported";
}

TEST_F(CommandLineRunTest, AnAbortStopsEverythingAfterIt) {
  // The hooks that do not abort answer BQ_ERROR_FAILURE, and the run goes on past them. In the
  // last row, for example, v1, v2 and h1 all fail and h2 is still called.
  struct Row {
    const char* mAborting;  // which hook aborts
    Strings mCalls;
  } rows[] = {
      {"v1", {"validate v1"}},
      {"v2", {"validate v1", "validate v2"}},
      {"h1", {"validate v1", "validate v2", "handle h1 0"}},
      {"h2", {"validate v1", "validate v2", "handle h1 0", "handle h2 0"}},
  };
  int round = 0;
  for (const Row& row : rows) {
    ++round;
    // Deleting the categories below does not unregister the factories. A new suffix gives each
    // round fresh entry names and so fresh contract IDs, and keeps the order: round 3 uses "v13"
    // before "v23".
    const std::string suffix = std::to_string(round);
    for (const char* name : {"v1", "v2"}) {
      Register(kValidators, (name + suffix).c_str(), name,
               strcmp(name, row.mAborting) == 0 ? BQ_ERROR_ABORT : BQ_ERROR_FAILURE);
    }
    for (const char* name : {"h1", "h2"}) {
      Register(kHandlers, (name + suffix).c_str(), name,
               strcmp(name, row.mAborting) == 0 ? BQ_ERROR_ABORT : BQ_ERROR_FAILURE);
    }
    gCalls.clear();
    EXPECT_EQ(Make({})->Run(), BQ_ERROR_ABORT) << row.mAborting;
    EXPECT_EQ(gCalls, row.mCalls) << row.mAborting;
    ASSERT_EQ(bqCategoryManager::GetSingleton()->DeleteCategory(bqDependentCString(kValidators)),
              BQ_OK);
    ASSERT_EQ(bqCategoryManager::GetSingleton()->DeleteCategory(bqDependentCString(kHandlers)),
              BQ_OK);
  }
}

// The URI parser needs the component model's URL statics.
TEST_F(CommandLineRunTest, FilesAndURIsResolveAgainstTheWorkingDirectory) {
  bqCOMPtr<bqIFile> dir = FileFor(Root());
  RefPtr<bqCommandLine> withDir = Make({}, dir, bqICommandLine::STATE_REMOTE_AUTO);
  RefPtr<bqCommandLine> without = Make({});
  bqString rootPath;
  ASSERT_EQ(dir->GetPath(rootPath), BQ_OK);

  bqCOMPtr<bqIFile> file;
  // The path comes back with "sub\.." folded away, although nothing here creates that directory.
  ASSERT_EQ(withDir->ResolveFile(Wide("sub\\..\\page.html"), getter_AddRefs(file)), BQ_OK);
  bqString path;
  ASSERT_EQ(file->GetPath(path), BQ_OK);
  EXPECT_EQ(Utf8(path), Utf8(rootPath) + "\\page.html");
  // This is a success that sets the pointer to null, replacing the file found just before. A
  // caller has to look at the pointer as well as the result.
  ASSERT_EQ(without->ResolveFile(Wide("page.html"), getter_AddRefs(file)), BQ_OK);
  EXPECT_FALSE(file) << "a relative path without a working directory";
  ASSERT_EQ(without->ResolveFile(rootPath, getter_AddRefs(file)), BQ_OK);
  ASSERT_TRUE(file) << "an absolute path needs no working directory";

  bqCOMPtr<bqIFile> back;
  ASSERT_EQ(withDir->GetWorkingDirectory(getter_AddRefs(back)), BQ_OK);
  EXPECT_EQ(back.get(), dir.get());
  // Asking for the directory itself is an error when there is none, where ResolveFile above gave a
  // null file.
  EXPECT_EQ(without->GetWorkingDirectory(getter_AddRefs(back)), BQ_ERROR_NOT_INITIALIZED);

  bqCOMPtr<bqIURI> uri;
  bqCString spec;
  ASSERT_EQ(withDir->ResolveURI(Wide("https://example.test/a?b"), getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(uri->GetSpec(spec), BQ_OK);
  EXPECT_EQ(Narrow(spec), "https://example.test/a?b");
  // Text that is not a URL of its own is taken as a file in the working directory, and comes out
  // as a file URL.
  ASSERT_EQ(withDir->ResolveURI(Wide("page.html"), getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(uri->GetSpec(spec), BQ_OK);
  EXPECT_EQ(Narrow(spec), FileURL("page.html"));
  bqString absolute(rootPath);
  absolute.AppendChars(u"\\x.html");
  ASSERT_EQ(without->ResolveURI(absolute, getter_AddRefs(uri)), BQ_OK);
  ASSERT_EQ(uri->GetSpec(spec), BQ_OK);
  EXPECT_EQ(Narrow(spec), FileURL("x.html")) << "an absolute path is a file URL";
  // Where ResolveFile succeeds with null for the same text, a URI that cannot be formed is
  // reported as an error.
  EXPECT_EQ(without->ResolveURI(Wide("page.html"), getter_AddRefs(uri)), BQ_ERROR_MALFORMED_URI);
}

TEST(CommandLineTest, AnswersItsInterfacesAndClassInformation) {
  RefPtr<bqCommandLine> cmdLine = Make({});
  bqCOMPtr<bqICommandLine> line;
  // Starts from the runner interface, so the query has to cross over to the other one.
  EXPECT_EQ(CallQueryInterface(static_cast<bqICommandLineRunner*>(cmdLine), getter_AddRefs(line)),
            BQ_OK);
  bqCOMPtr<bqIClassInfo> info;
  ASSERT_EQ(CallQueryInterface(line.get(), getter_AddRefs(info)), BQ_OK);
  bqTArray<bqIID> interfaces;
  ASSERT_EQ(info->GetInterfaces(interfaces), BQ_OK);
  // The two interfaces are expected in this order. One that is not implemented has to be refused
  // with BQ_NOINTERFACE, as the last check shows.
  ASSERT_EQ(interfaces.Length(), 2u);
  EXPECT_TRUE(interfaces[0].Equals(bqICommandLine::kIID));
  EXPECT_TRUE(interfaces[1].Equals(bqICommandLineRunner::kIID));
  bqCOMPtr<bqICommandLineHandler> notOne;
  EXPECT_EQ(CallQueryInterface(line.get(), getter_AddRefs(notOne)), BQ_NOINTERFACE);
}

}  // namespace
