// Listing add-on archives through the zip-reader cache: whole archives, directories of them,
// archives inside archives, and the pattern characters that must match literally.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/addons/AddonStartupHooks.h"
#include "toolkit/addons/ArchiveListing.h"
#include "toolkit/addons/tests/AddonsTestSupport.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

namespace halvane::addons {
namespace {

// The initializer runs before main, early enough for the environment to be registered ahead of the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new testing::LoggingEnvironment());

// The cache hook below captures nothing and reaches the current test's cache through this pointer.
// It owns nothing: mCache holds the reference, and TearDown clears both.
bqZipReaderCache* sCache = nullptr;

class ArchiveListingTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    const std::string inner =
        ziptest::Build({ziptest::Entry("in/1.txt", "1"), ziptest::Entry("in/2.txt", "2"),
                        ziptest::Entry("other.txt", "o")})
            .bytes;
    // The names come in pairs that a careless pattern would mix up: "dir" and "dirt", "we(ird)"
    // and "weird", "cost$" and "costs". The inner archive is stored as the bytes of an ordinary
    // entry.
    Write("outer.xpi",
          ziptest::Build({ziptest::Entry("a.txt", "a"), ziptest::Entry("dir/b.txt", "b"),
                          ziptest::Entry("dir/sub/c.txt", "c"), ziptest::Entry("dirt/d.txt", "d"),
                          ziptest::Entry("we(ird)/x.txt", "x"), ziptest::Entry("weird/y.txt", "y"),
                          ziptest::Entry("cost$/z.txt", "z"), ziptest::Entry("costs/w.txt", "w"),
                          ziptest::Entry("inner.zip", inner)})
              .bytes);
    mCache = new bqZipReaderCache();
    ASSERT_EQ(mCache->Init(4), BQ_OK);
    sCache = mCache;
    AddonStartupHooks hooks = GetAddonStartupHooks();
    // The hook gives the caller a reference of its own: the temporary smart pointer adds one and
    // forget() passes it on without releasing it.
    hooks.getJarZipReaderCache = [](bqIZipReaderCache** aCache) {
      *aCache = bqCOMPtr<bqIZipReaderCache>(sCache).forget();
      return BQ_OK;
    };
    AddonStartupSeam().Install(hooks);
    mService = AddonStartupService::GetInstance();
  }
  // The hooks go first, so that no lookup can reach the cache while it is being dropped. The final
  // shutdown phase must come before the base TearDown, which resets the phase again.
  void TearDown() override {
    AddonStartupSeam().Reset();
    sCache = nullptr;
    mCache = nullptr;
    mService = nullptr;
    AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownFinal);
    ScratchTest::TearDown();
  }

  std::string OuterSpec() const {
    std::string spec = "file:///" + Win("outer.xpi");
    for (char& c : spec) c = c == '\\' ? '/' : c;
    return spec;
  }
  bqCOMPtr<bqIURI> URI(const std::string& aSpec) const {
    bqCOMPtr<bqIURI> uri;
    EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqCString(aSpec.c_str())), BQ_OK) << aSpec;
    return uri;
  }
  // Folds both outcomes into one string, so that a table can compare them alike: a failure becomes
  // its code in hexadecimal, a success the names joined by spaces. Sorting makes the comparison
  // independent of the order in which the service lists them.
  static std::string Names(bqresult aResult, const bqTArray<bqString>& aNames) {
    if (BQ_FAILED(aResult)) {
      char text[16];
      snprintf(text, sizeof(text), "0x%08X", unsigned(aResult));
      return text;
    }
    std::vector<std::string> names;
    for (const bqString& name : aNames)
      names.emplace_back(name.Data(), name.Data() + name.Length());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }
  std::string Subtree(const std::string& aSpec) {
    bqTArray<bqString> names;
    const bqresult rv = mService->EnumerateJARSubtree(URI(aSpec), names);
    return Names(rv, names);
  }
  std::string List(const std::string& aSpec, const char* aPattern) {
    bqTArray<bqString> names;
    const bqresult rv = mService->EnumerateJAR(URI(aSpec), bqCString(aPattern), names);
    return Names(rv, names);
  }

  RefPtr<bqZipReaderCache> mCache;
  RefPtr<AddonStartupService> mService;
};

TEST_F(ArchiveListingTest, Listings) {
  const std::string jar = "jar:" + OuterSpec() + "!";
  const std::string everything =
      "a.txt cost$/ cost$/z.txt costs/ costs/w.txt dir/ dir/b.txt dir/sub/ dir/sub/c.txt dirt/ "
      "dirt/d.txt inner.zip we(ird)/ we(ird)/x.txt weird/ weird/y.txt";
  // The listings run while this table is being initialized, so the loop below only compares
  // finished strings.
  struct Case {
    const char* mName;
    std::string mResult;
    std::string mExpected;
  } cases[] = {
      {"archive root", Subtree(jar + "/"), everything},
      {"directory without a slash", Subtree(jar + "/dir"), "dir/ dir/b.txt dir/sub/ dir/sub/c.txt"},
      {"directory with a slash", Subtree(jar + "/dir/"), "dir/ dir/b.txt dir/sub/ dir/sub/c.txt"},
      {"parenthesis literal", Subtree(jar + "/we(ird)"), "we(ird)/ we(ird)/x.txt"},
      {"dollar literal", Subtree(jar + "/cost$/"), "cost$/ cost$/z.txt"},
      {"subtree of a file URL", Subtree(OuterSpec()), "0x80004002"},
      {"file URL lists the archive", List(OuterSpec(), "*"), everything},
      {"file URL with a pattern", List(OuterSpec(), "dir/*.txt"), "dir/b.txt dir/sub/c.txt"},
      {"jar URI lists the inner archive", List(jar + "/inner.zip", "*"),
       "in/ in/1.txt in/2.txt other.txt"},
      {"jar URI over a jar URI", Subtree("jar:" + jar + "/inner.zip!/in"), "in/ in/1.txt in/2.txt"},
      {"missing archive", List("file:///" + Win("none.xpi"), "*"), "error"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.mName);
    if (c.mExpected == "error") {
      // "error" stands for any failure code: rfind with position 0 finds "0x8" only at the very
      // start of the text.
      EXPECT_EQ(c.mResult.rfind("0x8", 0), 0u) << c.mResult;
    } else {
      EXPECT_EQ(c.mResult, c.mExpected);
    }
  }
}

TEST_F(ArchiveListingTest, SubtreePatterns) {
  struct Case {
    const char* mEntry;
    const char* mPattern;
  } cases[] = {
      {"/", "*"},
      {"", "*"},
      {"/dir", "dir/*"},
      {"/dir/", "dir/*"},
      {"/a[b]c(d)e?f*g~h|i$j\\k/", "a\\[b\\]c\\(d\\)e\\?f\\*g\\~h\\|i\\$j\\\\k/*"},
  };
  for (const Case& c : cases) {
    bqCString pattern;
    SubtreePattern(bqCString(c.mEntry), pattern);
    EXPECT_STREQ(pattern.get(), c.mPattern) << c.mEntry;
  }
}

TEST_F(ArchiveListingTest, WithoutAJarHandlerListingsFail) {
  // Takes away the cache hook that SetUp installed, after which both ways of listing must fail
  // with the same code.
  AddonStartupSeam().Reset();
  EXPECT_EQ(List(OuterSpec(), "*"), "0x80004001");
  EXPECT_EQ(Subtree("jar:" + OuterSpec() + "!/"), "0x80004001");
}

}  // namespace
}  // namespace halvane::addons
