/*
 * Runs string bundles and their service against property files on disk, an archive entry, data:
 * URLs and a shared table built in memory. Each test makes its own service through NewService, so
 * cached bundles do not carry over from one test to the next. Bundle asks that service for a URL,
 * and the first lookup on the result triggers the load; the cache and flush tests make no lookups
 * and use URLs purely as keys. There, entry counts and pointer comparisons show which entries
 * survived.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intl/strres/ResourceReader.h"
#include "intl/strres/StringBundle.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::intl {
namespace {

// URLs and files log.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
  }
};
// Registered during static initialisation, so SetUp has marked the main thread before the first
// test makes a service. The test framework owns the object and deletes it.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

// The drive is already in the prefix, so VORNIX_TEST_DATA_DIR has to be an absolute path that
// starts with a slash and has no drive letter.
std::string FileURL(const char* aName) {
  return std::string("file:///C:") + VORNIX_TEST_DATA_DIR + "/" + aName;
}

bqString Text(std::u16string_view aText) { return bqString(aText.data(), aText.size()); }

// Create returns the interface pointer as void*, so the cast goes back through that same interface
// before reaching the class. The reference that came with it is adopted by dont_AddRef; a plain
// RefPtr would add a second one and leak the service.
RefPtr<StringBundleService> NewService() {
  void* raw = nullptr;
  EXPECT_EQ(StringBundleService::Create(bqIStringBundleService::kIID, &raw), BQ_OK);
  return RefPtr<StringBundleService>::dont_AddRef(
      static_cast<StringBundleService*>(static_cast<bqIStringBundleService*>(raw)));
}

// The status check holds even for URLs that cannot be read, because creation does not load; such
// failures show up at the first lookup.
bqCOMPtr<bqIStringBundle> Bundle(StringBundleService* aService, const std::string& aURL) {
  bqCOMPtr<bqIStringBundle> bundle;
  EXPECT_EQ(aService->CreateBundle(aURL.c_str(), getter_AddRefs(bundle)), BQ_OK);
  return bundle;
}

bqTArray<bqString> Params(std::initializer_list<std::u16string_view> aParams) {
  bqTArray<bqString> params;
  for (std::u16string_view param : aParams) params.AppendElement(Text(param));
  return params;
}

TEST(StringBundleTest, LookupsFromAPropertiesFile) {
  RefPtr<StringBundleService> service = NewService();
  bqCOMPtr<bqIStringBundle> bundle = Bundle(service, FileURL("test.properties"));
  bqString value;
  ASSERT_EQ(bundle->GetStringFromName("hello", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"Hello, world")));
  ASSERT_EQ(bundle->GetStringFromName("escaped", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"tab\tand \u00e9")));
  ASSERT_EQ(bundle->GetStringFromID(42, value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"forty-two")));
  // 4294967295 converts to -1 as a signed 32-bit value, so the key looked up is "-1", not
  // "4294967295".
  ASSERT_EQ(bundle->GetStringFromID(int32_t(4294967295u), value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"minus one")));

  bqString untouched = Text(u"kept");
  EXPECT_EQ(bundle->GetStringFromName("missing", untouched), BQ_ERROR_FAILURE);
  EXPECT_TRUE(untouched.EqualsString(Text(u"kept")));
  EXPECT_EQ(bundle->GetStringFromName(nullptr, value), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(bundle->GetSimpleEnumeration(nullptr), BQ_ERROR_INVALID_ARG);

  bqCOMPtr<bqISimpleEnumerator> elements;
  ASSERT_EQ(bundle->GetSimpleEnumeration(getter_AddRefs(elements)), BQ_OK);
  int count = 0;
  bool more = false;
  while (BQ_SUCCEEDED(elements->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> item;
    ASSERT_EQ(elements->GetNext(getter_AddRefs(item)), BQ_OK);
    ++count;
  }
  // The six are hello, escaped, 42, -1, greet and ordered, the keys these tests look up; adding an
  // entry to test.properties changes this count.
  EXPECT_EQ(count, 6);
}

TEST(StringBundleTest, FormatStringFromName) {
  RefPtr<StringBundleService> service = NewService();
  bqCOMPtr<bqIStringBundle> bundle = Bundle(service, FileURL("test.properties"));
  bqString value;
  ASSERT_EQ(bundle->FormatStringFromName("greet", Params({u"you"}), value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"Hello you!")));
  ASSERT_EQ(bundle->FormatStringFromName("ordered", Params({u"one", u"two"}), value), BQ_OK);
  // "one" is passed but not used by the text, and "(null)" appears where the text asks for a
  // parameter that was not supplied.
  EXPECT_TRUE(value.EqualsString(Text(u"two then (null)")));
  bqTArray<bqString> eleven =
      Params({u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11"});
  EXPECT_EQ(bundle->FormatStringFromName("greet", eleven, value), BQ_ERROR_INVALID_ARG);
  // The same eleven parameters give a different error here: an unknown key is reported ahead of
  // the limit of 10.
  EXPECT_EQ(bundle->FormatStringFromName("missing", eleven, value), BQ_ERROR_FAILURE);
  ASSERT_EQ(bundle->FormatStringFromUtf8Name(bqCString("greet"), Params({u"x"}), value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"Hello x!")));
}

TEST(StringBundleTest, BundleFromAnArchiveEntry) {
  RefPtr<StringBundleService> service = NewService();
  bqCOMPtr<bqIStringBundle> bundle =
      Bundle(service, "jar:" + FileURL("bundles.zip") + "!/locale/app.properties");
  bqString value;
  ASSERT_EQ(bundle->GetStringFromName("title", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"From the archive")));
  // A key with an empty value counts as found: the call succeeds and clears the earlier text,
  // unlike an unknown key.
  ASSERT_EQ(bundle->GetStringFromName("empty", value), BQ_OK);
  EXPECT_TRUE(value.IsEmpty());
  bqCOMPtr<bqIStringBundle> missing =
      Bundle(service, "jar:" + FileURL("bundles.zip") + "!/locale/none.properties");
  // The first lookup returns the load's own error; later ones return BQ_ERROR_UNEXPECTED because
  // the load is not tried again.
  EXPECT_EQ(missing->GetStringFromName("title", value), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing->GetStringFromName("title", value), BQ_ERROR_UNEXPECTED) << "one attempt";
}

TEST(StringBundleTest, LoadFailuresAreRemembered) {
  RefPtr<StringBundleService> service = NewService();
  bqString value;
  bqCOMPtr<bqIStringBundle> web = Bundle(service, "https://example.com/a.properties");
  EXPECT_EQ(web->GetStringFromName("a", value), BQ_ERROR_ABORT);
  EXPECT_EQ(web->GetStringFromName("a", value), BQ_ERROR_UNEXPECTED);
  // %3D decodes to "=", so the bundle's whole text is "k=v".
  bqCOMPtr<bqIStringBundle> data = Bundle(service, "data:text/plain,k%3Dv");
  ASSERT_EQ(data->GetStringFromName("k", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"v")));
  bqCOMPtr<bqIStringBundle> base64 = Bundle(service, "data:text/plain;base64,az12");  // k=v
  ASSERT_EQ(base64->GetStringFromName("k", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"v")));
}

TEST(StringBundleServiceTest, CacheKeepsSixteenAndReusesTheLeastRecentlyUnheld) {
  RefPtr<StringBundleService> service = NewService();
  // A differing query makes a separate cache key for the same file, so one file can stand for many
  // bundles.
  const std::string base = FileURL("test.properties") + "?";
  bqCOMPtr<bqIStringBundle> first = Bundle(service, base + "0");
  EXPECT_EQ(Bundle(service, base + "0").get(), first.get()) << "the same object while cached";

  std::vector<bqCOMPtr<bqIStringBundle>> held;
  // Bundle i lands in held[i - 1]. With first holding bundle 0, that makes 20 bundles, none of
  // which can be reused.
  for (int i = 1; i < 20; ++i) held.push_back(Bundle(service, base + std::to_string(i)));
  EXPECT_EQ(service->MapCount(), 20u) << "all held elsewhere: the cache grows past 16";

  // Release 3 and 5; touch 3 again so 5 is the least recently used unheld one.
  bqIStringBundle* three = held[2].get();
  bqIStringBundle* five = held[4].get();
  held[4] = nullptr;
  held[2] = nullptr;
  (void)five;
  bqCOMPtr<bqIStringBundle> again = Bundle(service, base + "3");
  EXPECT_EQ(again.get(), three);
  // Without this release bundle 3 would still be held and so could not be picked anyway, and the
  // check below would prove nothing about the order of use.
  again = nullptr;
  bqCOMPtr<bqIStringBundle> fresh = Bundle(service, base + "new");
  EXPECT_EQ(service->MapCount(), 20u) << "an entry was reused";
  bqCOMPtr<bqIStringBundle> probe = Bundle(service, base + "3");
  EXPECT_EQ(probe.get(), three) << "3 was used more recently than 5";
}

TEST(StringBundleServiceTest, TopicsFlushAsTheyShould) {
  RefPtr<StringBundleService> service = NewService();
  const std::string base = FileURL("test.properties") + "?";
  bqCOMPtr<bqIStringBundle> kept = Bundle(service, base + "kept");
  // The temporary reference ends with this statement, leaving the cache as the sole holder.
  bqIStringBundle* dropped = Bundle(service, base + "dropped").get();
  (void)dropped;
  EXPECT_EQ(service->CachedBundleCount(), 2u);
  EXPECT_EQ(service->Observe(nullptr, "memory-pressure", nullptr), BQ_OK);
  EXPECT_EQ(service->CachedBundleCount(), 1u) << "only the held bundle stays";
  EXPECT_EQ(Bundle(service, base + "kept").get(), kept.get());
  EXPECT_EQ(service->Observe(nullptr, "some-other-topic", nullptr), BQ_OK);
  EXPECT_EQ(service->CachedBundleCount(), 1u);
  // Unlike memory pressure, these topics drop held bundles too. The bundle is requested again on
  // each pass so that every flush has an entry to remove.
  for (const char* topic :
       {"intl:app-locales-changed", "profile-do-change", "chrome-flush-caches"}) {
    (void)Bundle(service, base + "kept");
    EXPECT_EQ(service->Observe(nullptr, topic, nullptr), BQ_OK);
    EXPECT_EQ(service->MapCount(), 0u) << topic;
    EXPECT_EQ(service->CachedBundleCount(), 0u) << topic;
  }
  // Since kept still owns the old bundle, its address cannot be reused, so differing pointers do
  // mean a new object.
  EXPECT_NE(Bundle(service, base + "kept").get(), kept.get()) << "a new bundle after the flush";
  ASSERT_EQ(service->FlushBundles(), BQ_OK);
  EXPECT_EQ(service->CachedBundleCount(), 0u);
}

// A content process: a listed bundle asked for early is a forwarder over a plain bundle, and
// keeps answering (now from the shared table) once the parent's descriptor is installed.
TEST(StringBundleServiceTest, SharedBundlesReachContentProcesses) {
  const char* kCss = "chrome://global/locale/css.properties";
  SharedStringMapBuilder builder;
  builder.Add(bqCString("PEUnexpEOF"), Text(u"Unexpected end of file"));
  builder.Add(bqCString("a"), Text(u"first"));
  RefPtr<SharedStringMap> table = builder.Finish();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->Count(), 2u);

  ServicesHooks content = GetServicesHooks();
  content.currentProcessType = [] { return uint32_t(2); };
  // Set before the service is made and, being declared earlier, undone after the service is
  // destroyed, so the service spends its whole life under the override.
  AutoSeamOverride guard(ServicesSeam(), content);
  RefPtr<StringBundleService> service = NewService();
  bqCOMPtr<bqIStringBundle> early = Bundle(service, kCss);
  EXPECT_FALSE(AsSharedBundle(early));
  // The service gets its own cloned handle, and early has not been looked up yet, so its first
  // answer already comes from the table.
  service->RegisterSharedBundle(bqCString(kCss), table->CloneHandle());
  bqString value;
  ASSERT_EQ(early->GetStringFromName("PEUnexpEOF", value), BQ_OK);
  EXPECT_TRUE(value.EqualsString(Text(u"Unexpected end of file")));
  EXPECT_EQ(early->GetStringFromName("missing", value), BQ_ERROR_FAILURE);
  // Once the table is installed, a new request gets the shared bundle itself instead of a
  // forwarder.
  bqCOMPtr<bqIStringBundle> later = Bundle(service, kCss);
  ASSERT_TRUE(AsSharedBundle(later));
  std::vector<StringBundleDescriptor> descriptors;
  service->GetSharedBundleDescriptors(descriptors);
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_TRUE(descriptors[0].mBundleURL.EqualsCharsZ(kCss));
  // Mapping the descriptor's handle afresh shows that it carries the full table and could be
  // passed on to another process.
  RefPtr<SharedStringMap> mapped = SharedStringMap::FromHandle(descriptors[0].mMapHandle);
  ASSERT_TRUE(mapped);
  ASSERT_TRUE(mapped->Get(bqCString("a"), value));
  EXPECT_TRUE(value.EqualsString(Text(u"first")));
}

// Keeps just the path of each report, in the order of arrival; sizes and descriptions are ignored.
class Collector final : public bqIHandleReportCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Callback(const bqACString&, const bqACString& aPath, int32_t, int32_t, int64_t,
                    const bqACString&, bqISupports*) override {
    mPaths.push_back(std::string(aPath.get(), aPath.Length()));
    return BQ_OK;
  }
  std::vector<std::string> mPaths;

 private:
  ~Collector() = default;
};
BQ_IMPL_ISUPPORTS(Collector, bqIHandleReportCallback)

TEST(StringBundleServiceTest, MemoryReportPaths) {
  RefPtr<StringBundleService> service = NewService();
  RefPtr<Collector> collector = new Collector();
  ASSERT_EQ(service->CollectReports(collector, nullptr, false), BQ_OK);
  bqCOMPtr<bqIStringBundle> bundle = Bundle(service, "file:///a/b.properties");
  bqCOMPtr<bqIMemoryReporter> reporter;
  ASSERT_EQ(CallQueryInterface(bundle.get(), getter_AddRefs(reporter)), BQ_OK);
  ASSERT_EQ(reporter->CollectReports(collector, nullptr, false), BQ_OK);
  ASSERT_EQ(collector->mPaths.size(), 2u);
  EXPECT_EQ(collector->mPaths[0], "explicit/string-bundles/service");
  // Slashes separate the levels of a report path, so those in the URL appear as backslashes. The
  // cache, bundle and reporter hold three references, and the reported count is one less.
  EXPECT_EQ(collector->mPaths[1],
            "explicit/string-bundles/bqStringBundle(url=\"file:\\\\\\a\\b.properties\", "
            "shared=true, refCount=2)");
}

}  // namespace
}  // namespace halvane::intl
