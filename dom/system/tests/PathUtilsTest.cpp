// The path functions against golden strings, and the special directories.
#include <string>
#include <vector>

#include "dom/system/PathUtils.h"
#include "dom/system/tests/SystemTestSupport.h"
#include "kelcom/io/bqDirectoryService.h"

namespace halvane::dom {
namespace {

using halvane::io::testing::Narrow;
using halvane::io::testing::U;

// "value" or "Name: message" of a call.
template <typename F>
std::string Outcome(F&& aCall) {
  // The error is looked at before the result, so a failed call shows up as its error text whatever
  // value it returned.
  DOMErrorResult err;
  auto result = aCall(err);
  if (err.Failed()) {
    return std::string(err.Name()) + ": " +
           std::string(err.Message().get(), err.Message().Length());
  }
  // The branches must be chosen at compile time, because a string cannot be looped over as a list
  // of parts and a list has no IsVoid.
  if constexpr (std::is_same_v<decltype(result), bqString>) {
    // A void string is shown as "null" to keep it apart from an empty one. A path without a parent
    // gives the former.
    return result.IsVoid() ? "null" : Narrow(result);
  } else if constexpr (std::is_same_v<decltype(result), bqCString>) {
    return std::string(result.get(), result.Length());
  } else {
    std::string joined;
    // Brackets make empty components visible: a, an empty part and b come out as "[a][][b]".
    for (const bqString& part : result) joined += "[" + Narrow(part) + "]";
    return joined;
  }
}

// Each path goes through all three functions. A drive or a server counts as one component, a
// trailing backslash adds none, and forward slashes are not accepted as separators.
TEST(PathUtils, TakingPathsApart) {
  struct Row {
    const char16_t* mPath;
    const char* mFilename;
    // For a depth of 1. "C:\" has nothing above it, so its parent is "null" and not an error.
    const char* mParent;
    const char* mSplit;
  } rows[] = {
      {u"C:\\a\\b.txt", "b.txt", "C:\\a", "[C:][a][b.txt]"},
      {u"C:\\a\\b\\", "b", "C:\\a", "[C:][a][b]"},
      {u"C:\\", "C:", "null", "[C:]"},
      {u"\\\\server\\share\\x", "x", "\\\\server\\share", "[\\\\server][share][x]"},
      {u"", "NotAllowedError: PathUtils does not support empty paths",
       "NotAllowedError: PathUtils does not support empty paths",
       "NotAllowedError: PathUtils does not support empty paths"},
      {u"a\\b", "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH"},
      {u"C:/a", "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH"},
  };
  for (const Row& row : rows) {
    const bqString path(row.mPath);
    EXPECT_EQ(row.mFilename,
              Outcome([&](DOMErrorResult& e) { return PathUtils::Filename(path, e); }))
        << Narrow(path);
    EXPECT_EQ(row.mParent,
              Outcome([&](DOMErrorResult& e) { return PathUtils::Parent(path, 1, e); }))
        << Narrow(path);
    EXPECT_EQ(row.mSplit, Outcome([&](DOMErrorResult& e) { return PathUtils::Split(path, e); }))
        << Narrow(path);
  }
  // Two steps up from C:\a\b\c: first C:\a\b, then C:\a.
  EXPECT_EQ("C:\\a",
            Outcome([](DOMErrorResult& e) { return PathUtils::Parent(U(u"C:\\a\\b\\c"), 2, e); }));
  // Climbing past the root ends in null, however many steps are left over.
  EXPECT_EQ("null",
            Outcome([](DOMErrorResult& e) { return PathUtils::Parent(U(u"C:\\a"), 5, e); }));
  EXPECT_EQ("NotSupportedError: A depth of at least 1 is required",
            Outcome([](DOMErrorResult& e) { return PathUtils::Parent(U(u"C:\\a"), 0, e); }));
  // Both arguments are bad here, which pins the order of the checks: the empty path is reported
  // before the depth of 0.
  EXPECT_EQ("NotAllowedError: PathUtils does not support empty paths",
            Outcome([](DOMErrorResult& e) { return PathUtils::Parent(U(u""), 0, e); }));
}

TEST(PathUtils, PuttingPathsTogether) {
  // Taking the vector by value lets the cases below pass braced lists, including an empty one.
  auto join = [](std::vector<bqString> aParts) {
    return Outcome([&](DOMErrorResult& e) { return PathUtils::Join(aParts, e); });
  };
  EXPECT_EQ("C:\\a\\b\\c", join({U(u"C:\\a"), U(u"b"), U(u"c")}));
  // No parts at all is treated like an empty first part.
  EXPECT_EQ("NotAllowedError: PathUtils does not support empty paths", join({}));
  EXPECT_EQ("NotAllowedError: PathUtils does not support empty paths", join({U(u""), U(u"b")}));
  // The first part must be an absolute path by itself, so this fails at "initialize". Bad later
  // parts fail at "append".
  EXPECT_EQ("OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
            join({U(u"a"), U(u"b")}));
  // Each later part has to be a single component. A relative path of several components is the
  // business of JoinRelative, whose first case below accepts the same b\c.
  EXPECT_EQ("OperationError: Could not append to path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
            join({U(u"C:\\a"), U(u"b\\c")}));
  EXPECT_EQ("OperationError: Could not append to path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
            join({U(u"C:\\a"), U(u"..")}));

  auto joinRelative = [](const char16_t* aBase, const char16_t* aRelative) {
    return Outcome(
        [&](DOMErrorResult& e) { return PathUtils::JoinRelative(U(aBase), U(aRelative), e); });
  };
  EXPECT_EQ("C:\\a\\b\\c", joinRelative(u"C:\\a", u"b\\c"));
  // An empty relative part returns the base as it is, without parsing it; otherwise this text
  // would be refused.
  EXPECT_EQ("not a path", joinRelative(u"not a path", u""));
  EXPECT_EQ("OperationError: Could not append to path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
            joinRelative(u"C:\\a", u"..\\b"));
  // With something to append the base is parsed, and an empty one fails with a different name and
  // code than in Join.
  EXPECT_EQ("UnknownError: Could not initialize path: BQ_ERROR_FAILURE", joinRelative(u"", u"b"));
}

TEST(PathUtils, NormalisingAndOtherForms) {
  struct Row {
    const char16_t* mPath;
    // "." components vanish and ".." removes the one before it, so C:\a\.\b\..\c becomes C:\a\c. A
    // last component made of a blank is dropped as well.
    const char* mNormalized;
    // Only the prefix is added: dots and blanks stay as they were, and even the relative a\b is
    // accepted. A server path swaps its two leading backslashes for \\?\UNC\.
    const char* mExtended;
    // The path is converted without being normalised, so "." and ".." remain. A blank is written
    // as %20 and a semicolon as %3b.
    const char* mURI;
    bool mAbsolute;
  } rows[] = {
      {u"C:\\a\\.\\b\\..\\c", "C:\\a\\c", "\\\\?\\C:\\a\\.\\b\\..\\c", "file:///C:/a/./b/../c",
       true},
      {u"C:\\a", "C:\\a", "\\\\?\\C:\\a", "file:///C:/a", true},
      {u"C:\\a\\ ", "C:\\a", "\\\\?\\C:\\a\\ ", "file:///C:/a/%20", true},
      {u"C:\\a b;c", "C:\\a b;c", "\\\\?\\C:\\a b;c", "file:///C:/a%20b%3bc", true},
      {u"\\\\server\\share", "\\\\server\\share", "\\\\?\\UNC\\server\\share",
       "file://///server/share", true},
      {u"a\\b", "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       "\\\\?\\a\\b", "OperationError: Could not initialize path: BQ_ERROR_FILE_UNRECOGNIZED_PATH",
       false},
  };
  for (const Row& row : rows) {
    const bqString path(row.mPath);
    EXPECT_EQ(row.mNormalized,
              Outcome([&](DOMErrorResult& e) { return PathUtils::Normalize(path, e); }))
        << Narrow(path);
    EXPECT_EQ(row.mExtended,
              Outcome([&](DOMErrorResult& e) { return PathUtils::ToExtendedWindowsPath(path, e); }))
        << Narrow(path);
    EXPECT_EQ(row.mURI, Outcome([&](DOMErrorResult& e) { return PathUtils::ToFileURI(path, e); }))
        << Narrow(path);
    // IsAbsolute takes no error object; a path that cannot be parsed, or an empty one as below, is
    // simply not absolute.
    EXPECT_EQ(row.mAbsolute, PathUtils::IsAbsolute(path)) << Narrow(path);
  }
  EXPECT_FALSE(PathUtils::IsAbsolute(U(u"")));
  EXPECT_TRUE(PathUtils::IsAbsolute(U(u"C:\\")));
}

TEST(PathUtils, SplitRelative) {
  using Options = PathUtils::SplitRelativeOptions;
  auto split = [](const char16_t* aPath, Options aOptions) {
    return Outcome(
        [&](DOMErrorResult& e) { return PathUtils::SplitRelative(U(aPath), aOptions, e); });
  };
  // The trailing backslash does not count as an empty component, so this passes without
  // mAllowEmpty.
  EXPECT_EQ("[a][b]", split(u"a\\b\\", {}));
  // Only the backslash separates here; a forward slash stays inside its component.
  EXPECT_EQ("[a/b][c]", split(u"a/b\\c", {}));
  EXPECT_EQ(
      "NotAllowedError: PathUtils.splitRelative: Empty directory components (\"\") not allowed by "
      "options",
      split(u"a\\\\b", {}));
  // Each option lifts just the matching refusal, and the component it lets through is kept in the
  // result.
  EXPECT_EQ("[a][][b]", split(u"a\\\\b", {.mAllowEmpty = true}));
  EXPECT_EQ(
      "NotAllowedError: PathUtils.splitRelative: Parent directory components (\"..\") not allowed "
      "by options",
      split(u"..\\a", {}));
  EXPECT_EQ("[..][a]", split(u"..\\a", {.mAllowParentDir = true}));
  EXPECT_EQ(
      "NotAllowedError: PathUtils.splitRelative: Current directory components (\".\") not allowed "
      "by options",
      split(u".\\a", {}));
  EXPECT_EQ("[.][a]", split(u".\\a", {.mAllowCurrentDir = true}));
  // No option applies here: an absolute path is refused as such.
  EXPECT_EQ("NotAllowedError: PathUtils.splitRelative requires a relative path",
            split(u"C:\\a", {}));
}

class PathUtilsDirectoryTest : public testing::SystemTest {
 protected:
  // The service must exist before an entry can be set on it. ProfLD is left undefined, and
  // AFailedFillIsRetried relies on that.
  void SetUp() override {
    SystemTest::SetUp();
    bqDirectoryService::Create();
    MakeDir("profile");
    ASSERT_EQ(BQ_OK, bqDirectoryService::gService->Set("ProfD", File("profile")));
  }
  void TearDown() override {
    // The cached directories outlive a single test. Without clearing them, the next test would be
    // given the profile path of this one.
    PathUtils::ClearDirectoryCache();
    bqDirectoryService::Shutdown();
    SystemTest::TearDown();
  }
};

TEST_F(PathUtilsDirectoryTest, AskedOnceAndSharedAcrossThreads) {
  DOMErrorResult err;
  // Two waiters off the main thread share one main-thread fill.
  RefPtr<IOUtilsPromise> first = new testing::RecordingPromise();
  RefPtr<IOUtilsPromise> second = new testing::RecordingPromise();
  bqCOMPtr<bqIThread> worker;
  ASSERT_EQ(BQ_OK, BQ_NewNamedThread(bqCString("PathUtils worker"), getter_AddRefs(worker)));
  std::atomic<bool> done{false};
  ASSERT_EQ(BQ_OK,
            worker->Dispatch(NewRunnableFunction("ask",
                                                 [&] {
                                                   // Both requests are made before the worker spins its
                                                   // loop, so neither promise has been settled by an
                                                   // event when the second is asked for.
                                                   PathUtils::GetDirectoryAsync(
                                                       PathUtils::Directory::Profile, first);
                                                   PathUtils::GetDirectoryAsync(
                                                       PathUtils::Directory::Profile, second);
                                                   (void)SpinEventLoopUntil("both", [&] {
                                                     return testing::Recorded(first)->Settled() &&
                                                            testing::Recorded(second)->Settled();
                                                   });
                                                   // Set before the wake-up is sent, so the main thread
                                                   // sees it when it checks its condition again.
                                                   done = true;
                                                   (void)DispatchToMainThread(NewRunnableFunction(
                                                       "wake", [] {}));  // only a wake-up
                                                 }),
                             0));
  // The main thread must spin here and not block, because the fill the worker is waiting for runs
  // on it.
  ASSERT_TRUE(SpinEventLoopUntil("worker", [&] { return done.load(); }));
  for (const RefPtr<IOUtilsPromise>& promise : {first, second}) {
    ASSERT_TRUE(testing::Recorded(promise)->mValue);
    EXPECT_EQ(Win("profile"), testing::Recorded(promise)->mValue->mString);
  }
  // The directory service is not asked again once the entry is known.
  ASSERT_EQ(BQ_OK, bqDirectoryService::gService->Undefine("ProfD"));
  // ProfD is now undefined, so a fresh lookup would fail. Getting the path anyway shows that it
  // came from the cache.
  EXPECT_EQ(Win("profile"), PathUtils::GetDirectory(PathUtils::Directory::Profile, err));
  RefPtr<IOUtilsPromise> known = new testing::RecordingPromise();
  PathUtils::GetDirectoryAsync(PathUtils::Directory::Profile, known);
  EXPECT_TRUE(testing::Recorded(known)->Settled());  // at once, without visiting the main thread
  ASSERT_EQ(BQ_OK, worker->Shutdown());
}

TEST_F(PathUtilsDirectoryTest, AFailedFillIsRetried) {
  DOMErrorResult err;
  // On failure the result is an empty string, and the reason is in the error object.
  EXPECT_TRUE(PathUtils::GetDirectory(PathUtils::Directory::LocalProfile, err).IsEmpty());
  EXPECT_STREQ("UnknownError", err.Name());
  // A position of 0 means the message starts with this text; the error code after it is left open.
  EXPECT_EQ(0u, std::string(err.Message().get()).find("Could not retrieve directory ProfLD: "));
  RefPtr<IOUtilsPromise> rejected = new testing::RecordingPromise();
  // The asynchronous form fails for the same missing entry, but reports it by rejecting with a
  // code.
  PathUtils::GetDirectoryAsync(PathUtils::Directory::LocalProfile, rejected);
  ASSERT_TRUE(SpinEventLoopUntil("fill", [&] { return testing::Recorded(rejected)->Settled(); }));
  EXPECT_TRUE(BQ_FAILED(testing::Recorded(rejected)->mRejectCode));

  MakeDir("local");
  ASSERT_EQ(BQ_OK, bqDirectoryService::gService->Set("ProfLD", File("local")));
  // A new object, because err still holds the first failure. The lookup now succeeds, so neither
  // failed attempt was remembered.
  DOMErrorResult again;
  EXPECT_EQ(Win("local"), PathUtils::GetDirectory(PathUtils::Directory::LocalProfile, again));
  EXPECT_FALSE(again.Failed());
}

TEST(PathUtils, NormalisingTwiceChangesNothing) {
  // Bare prefixes of a server path once normalised to a single backslash, which no path
  // accepts, so the second normalisation failed; a server root ending in several backslashes
  // lost only one of them each time, dropping a last blank component uncovered blanks, and a
  // drive root (kept as the bare drive) was read as the drive's current directory.
  struct Row {
    const char16_t* mPath;
    const char* mNormalized;
  } rows[] = {
      {u"\\\\\\", "\\\\"},
      {u"\\\\\\\\", "\\\\"},
      {u"\\\\", "\\\\"},
      {u"\\\\a\\b\\..", "\\\\a\\b"},
      {u"\\\\.\\", "\\\\."},
      {u"\\\\a.\\\\\\", "\\\\a."},
      {u"\\\\s\\\\b\\.\\c \\ ", "\\\\s\\\\b\\c"},
      {u"C:\\", "C:"},
      {u"C:\\a\\..", "C:"},
      {u"H:\\...", "H:"},
      {u"H:\\\\", "H:"},
      {u"C:\\a\\. .\\", "C:\\a"},
  };
  for (const Row& row : rows) {
    const bqString path(row.mPath);
    const std::string once =
        Outcome([&](DOMErrorResult& e) { return PathUtils::Normalize(path, e); });
    EXPECT_EQ(row.mNormalized, once) << Narrow(path);
    // Widens byte by byte, which is correct only because every expected result here is plain
    // ASCII.
    const bqString first(std::u16string(once.begin(), once.end()).c_str());
    // The second pass has to accept the first result and return it unchanged; a refusal would show
    // up as an error text and fail the comparison.
    EXPECT_EQ(once, Outcome([&](DOMErrorResult& e) { return PathUtils::Normalize(first, e); }))
        << Narrow(path);
  }
}

}  // namespace
}  // namespace halvane::dom
