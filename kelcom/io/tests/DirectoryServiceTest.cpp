// The directory service: the provider chain, the cache, enumerations and its built-in keys.
#include <gtest/gtest.h>

#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/tests/IoTestSupport.h"

namespace halvane::io::testing {
namespace {

// A provider answering one key with one path (or a list, through GetFiles).
class TestProvider final : public bqIDirectoryServiceProvider2 {
  BQ_DECL_ISUPPORTS

 public:
  TestProvider(const char* aKey, bqString aPath, bool aPersistent = true,
               bqresult aFilesResult = BQ_OK)
      : mKey(aKey), mPath(std::move(aPath)), mPersistent(aPersistent), mFilesResult(aFilesResult) {}

  bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) override {
    ++mCalls;
    if (mKey != aKey) {
      return BQ_ERROR_FAILURE;
    }
    *aPersistent = mPersistent;
    return BQ_NewLocalFile(mPath, aResult);
  }
  bqresult GetFiles(const char* aKey, bqISimpleEnumerator** aResult) override {
    if (mKey != aKey) {
      return BQ_ERROR_FAILURE;
    }
    bqCOMPtr<bqIFile> file;
    EXPECT_EQ(BQ_NewLocalFile(mPath, getter_AddRefs(file)), BQ_OK);
    bqCOMArray<bqISupports> elements;
    elements.AppendObject(file);
    *aResult = MakeArrayEnumerator(elements, bqIFile::kIID).forget();
    return mFilesResult;
  }

  int mCalls = 0;

 private:
  ~TestProvider() = default;
  std::string mKey;
  bqString mPath;
  bool mPersistent;
  bqresult mFilesResult;
};

BQ_IMPL_ISUPPORTS(TestProvider, bqIDirectoryServiceProvider2, bqIDirectoryServiceProvider)

class DirectoryServiceTest : public ScratchTest {
 public:
  void SetUp() override {
    ScratchTest::SetUp();
    bqDirectoryService::Create();
    mService = bqDirectoryService::gService;
  }
  void TearDown() override {
    mService = nullptr;
    bqDirectoryService::Shutdown();
    ScratchTest::TearDown();
  }
  bqCOMPtr<bqIFile> Get(const char* aKey, bqresult* aResult = nullptr) {
    bqCOMPtr<bqIFile> file;
    const bqresult rv =
        mService->Get(aKey, bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)));
    if (aResult) {
      *aResult = rv;
    }
    return file;
  }
  static std::string PathOf(bqIFile* aFile) {
    bqString path;
    if (aFile) {
      EXPECT_EQ(aFile->GetPath(path), BQ_OK);
    }
    return Narrow(path);
  }
  static std::vector<std::string> Paths(bqISimpleEnumerator* aFiles) {
    std::vector<std::string> paths;
    bool more = false;
    while (BQ_SUCCEEDED(aFiles->HasMoreElements(&more)) && more) {
      bqCOMPtr<bqISupports> next;
      EXPECT_EQ(aFiles->GetNext(getter_AddRefs(next)), BQ_OK);
      bqCOMPtr<bqIFile> file;
      EXPECT_EQ(CallQueryInterface(next.get(), getter_AddRefs(file)), BQ_OK);
      paths.push_back(PathOf(file));
    }
    return paths;
  }

  RefPtr<bqDirectoryService> mService;
};

TEST_F(DirectoryServiceTest, LaterProvidersShadowEarlierOnesAndAnswersAreCached) {
  RefPtr<TestProvider> early = new TestProvider("K", U(u"C:\\early"));
  RefPtr<TestProvider> late = new TestProvider("K", U(u"C:\\late"));
  ASSERT_EQ(mService->RegisterProvider(early), BQ_OK);
  ASSERT_EQ(mService->RegisterProvider(late), BQ_OK);

  bqCOMPtr<bqIFile> first = Get("K");
  EXPECT_EQ(PathOf(first), "C:\\late");
  EXPECT_EQ(early->mCalls, 0);
  bqCOMPtr<bqIFile> second = Get("K");
  EXPECT_EQ(PathOf(second), "C:\\late");
  EXPECT_NE(first.get(), second.get()) << "every answer is a clone";
  EXPECT_EQ(late->mCalls, 1) << "the second answer came from the cache";

  // Changing a handed-out file does not change the cached one.
  EXPECT_EQ(first->Append(U(u"changed")), BQ_OK);
  EXPECT_EQ(PathOf(Get("K")), "C:\\late");

  // Unregistering changes nothing for a cached key; after undefine the earlier answer returns.
  ASSERT_EQ(mService->UnregisterProvider(late), BQ_OK);
  EXPECT_EQ(PathOf(Get("K")), "C:\\late");
  EXPECT_EQ(mService->Undefine("K"), BQ_OK);
  EXPECT_EQ(PathOf(Get("K")), "C:\\early");
  EXPECT_EQ(mService->Undefine("never"), BQ_ERROR_FAILURE);
  RefPtr<TestProvider> stranger = new TestProvider("S", U(u"C:\\s"));
  EXPECT_EQ(mService->UnregisterProvider(stranger), BQ_OK);
  EXPECT_EQ(mService->RegisterProvider(nullptr), BQ_ERROR_FAILURE);
}

TEST_F(DirectoryServiceTest, NonPersistentAnswersAreAskedAgain) {
  RefPtr<TestProvider> volatileProvider = new TestProvider("V", U(u"C:\\v"), false);
  EXPECT_EQ(mService->RegisterProvider(volatileProvider), BQ_OK);
  Get("V");
  Get("V");
  EXPECT_EQ(volatileProvider->mCalls, 2);
}

TEST_F(DirectoryServiceTest, SetUndefineHasAndUnknownKeys) {
  bqCOMPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFile(U(u"C:\\mine"), getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(mService->Set("Mine", file), BQ_OK);
  bqCOMPtr<bqIFile> other;
  EXPECT_EQ(BQ_NewLocalFile(U(u"C:\\other"), getter_AddRefs(other)), BQ_OK);
  EXPECT_EQ(mService->Set("Mine", other), BQ_ERROR_FAILURE);
  EXPECT_EQ(PathOf(Get("Mine")), "C:\\mine");
  // The caller's object is never stored.
  EXPECT_EQ(file->Append(U(u"x")), BQ_OK);
  EXPECT_EQ(PathOf(Get("Mine")), "C:\\mine");
  EXPECT_EQ(mService->Undefine("Mine"), BQ_OK);
  EXPECT_EQ(mService->Set("Mine", other), BQ_OK);
  EXPECT_EQ(mService->Set(nullptr, other), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->Set("Null", nullptr), BQ_ERROR_FAILURE);
  RefPtr<TestProvider> notAFile = new TestProvider("X", U(u"C:\\x"));
  EXPECT_EQ(mService->Set("NotFile", static_cast<bqIDirectoryServiceProvider*>(notAFile)),
            BQ_ERROR_FAILURE);

  bool has = true;
  EXPECT_EQ(mService->Has("NoSuchKey", &has), BQ_OK);
  EXPECT_FALSE(has);
  EXPECT_EQ(mService->Has("Mine", &has), BQ_OK);
  EXPECT_TRUE(has);
  bqresult rv;
  EXPECT_FALSE(Get("NoSuchKey", &rv));
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
  EXPECT_EQ(mService->Get(nullptr, bqIFile::kIID, nullptr), BQ_ERROR_INVALID_ARG);
  uint32_t count;
  char** keys;
  EXPECT_EQ(mService->GetKeys(&count, &keys), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(DirectoryServiceTest, EnumerationsJoinAggregatingProvidersAndAreNeverCached) {
  RefPtr<TestProvider> a = new TestProvider("L", U(u"C:\\a"), true, BQ_SUCCESS_AGGREGATE_RESULT);
  RefPtr<TestProvider> b = new TestProvider("L", U(u"C:\\b"), true, BQ_SUCCESS_AGGREGATE_RESULT);
  RefPtr<TestProvider> c = new TestProvider("L", U(u"C:\\c"), true, BQ_OK);
  EXPECT_EQ(mService->RegisterProvider(c), BQ_OK);
  EXPECT_EQ(mService->RegisterProvider(a), BQ_OK);
  EXPECT_EQ(mService->RegisterProvider(b), BQ_OK);
  bqCOMPtr<bqISimpleEnumerator> files;
  ASSERT_EQ(mService->Get("L", bqISimpleEnumerator::kIID,
                          reinterpret_cast<void**>(getter_AddRefs(files))),
            BQ_OK);
  // b and a aggregate; c settles the lookup.
  EXPECT_EQ(Paths(files), (std::vector<std::string>{"C:\\b", "C:\\a", "C:\\c"}));
  bool has = true;
  EXPECT_EQ(mService->Undefine("L"), BQ_ERROR_FAILURE) << "nothing was cached";
  EXPECT_EQ(mService->Undefine("L"), BQ_ERROR_FAILURE) << "nothing was cached";
  (void)has;
}

TEST_F(DirectoryServiceTest, BuiltInKeys) {
  bqCOMPtr<bqIFile> exe = Get("XCurProcD");
  ASSERT_TRUE(exe);
  for (const char* key : {"CurProcD", "ZreD", "ZreBinD"}) {
    bool equal = false;
    EXPECT_EQ(exe->Equals(Get(key), &equal), BQ_OK);
    EXPECT_TRUE(equal) << key;
  }
  bqCOMPtr<bqIFile> exeDir;
  EXPECT_EQ(bqDirectoryService::GetExecutableDirectory(getter_AddRefs(exeDir)), BQ_OK);
  EXPECT_EQ(PathOf(exeDir), PathOf(exe));

  // The temporary folder comes from the system's temp path, a private directory under the root.
  bqCOMPtr<bqIFile> tmp = Get("TmpD");
  ASSERT_TRUE(tmp);
  bool contains = false;
  EXPECT_EQ(File("temp")->Contains(tmp, &contains), BQ_OK);
  EXPECT_TRUE(contains) << PathOf(tmp);

  // Application keys go through the provider chain themselves.
  bqCOMPtr<bqIFile> res = Get("ARes");
  ASSERT_TRUE(res);
  EXPECT_EQ(PathOf(res), PathOf(exe) + "\\res");
  bqCOMPtr<bqIFile> prefs = Get("PrfDef");
  EXPECT_EQ(PathOf(prefs), PathOf(exe) + "\\defaults\\pref");

  bqresult rv;
  EXPECT_FALSE(Get("OneDrPD", &rv));
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);

  // A service that does not exist hands out nothing.
  mService = nullptr;
  bqDirectoryService::Shutdown();
  void* result = nullptr;
  EXPECT_EQ(bqDirectoryService::ComponentConstructor(bqIProperties::kIID, &result),
            BQ_ERROR_NOT_INITIALIZED);
  bqDirectoryService::Create();
  mService = bqDirectoryService::gService;
  EXPECT_EQ(bqDirectoryService::ComponentConstructor(bqIProperties::kIID, &result), BQ_OK);
  EXPECT_EQ(result, static_cast<bqIProperties*>(mService.get()));
  static_cast<bqIProperties*>(result)->Release();
}

TEST_F(DirectoryServiceTest, SpecialDirectoriesOnSharesStayReachableWhenUncIsBlocked) {
  using namespace halvane::FilePathPolicy;
  ClearAllowedDirectories();
  RefPtr<TestProvider> runtime = new TestProvider("ZreD", U(u"\\\\srv\\app"));
  EXPECT_EQ(mService->RegisterProvider(runtime), BQ_OK);
  AllowSpecialDirectories();
  SetBlockUncPaths(true);
  bqCOMPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFile(U(u"\\\\srv\\app\\omni.ja"), getter_AddRefs(file)), BQ_OK);
  EXPECT_EQ(BQ_NewLocalFile(U(u"\\\\srv\\other"), getter_AddRefs(file)),
            BQ_ERROR_FILE_ACCESS_DENIED);
  SetBlockUncPaths(false);
  ClearAllowedDirectories();
}

}  // namespace
}  // namespace halvane::io::testing
