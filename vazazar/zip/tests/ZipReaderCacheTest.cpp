// The reader cache: hits and misses, nested readers, eviction of the oldest reader handed back,
// and the memory-pressure and flush topics, directly and through the observer service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "vazazar/zip/tests/JarTestSupport.h"

using namespace ziptest;

namespace {

std::string Inner() { return Build({Entry("in.txt", "in")}).bytes; }

class ZipReaderCacheTest : public JarTest {
 protected:
  void SetUp() override {
    JarTest::SetUp();
    halvane::services::detail::ResetObserverServiceForTesting();
    for (int i = 0; i < 3; ++i) {
      const std::u16string leaf = u"jar-cache-" + std::u16string(1, char16_t(u'a' + i)) + u".zip";
      mFiles.push_back(std::make_unique<ArchiveFile>(
          leaf, Build({Entry("x.txt", "x"), Entry("inner.zip", Inner())}).bytes));
    }
    mCache = new bqZipReaderCache();
  }
  void TearDown() override {
    mCache = nullptr;
    halvane::services::detail::ResetObserverServiceForTesting();
    JarTest::TearDown();
  }

  bqIFile* File(int aIndex) { return mFiles[aIndex]->file; }

  RefPtr<bqJAR> Get(int aIndex) {
    bqCOMPtr<bqIZipReader> reader;
    EXPECT_EQ(mCache->GetZip(File(aIndex), getter_AddRefs(reader)), BQ_OK);
    RefPtr<bqJAR> jar;
    if (reader) {
      EXPECT_EQ(CallQueryInterface(reader.get(), getter_AddRefs(jar)), BQ_OK);
    }
    return jar;
  }

  bool Cached(int aIndex) {
    bool cached = false;
    EXPECT_EQ(mCache->IsCached(File(aIndex), &cached), BQ_OK);
    return cached;
  }

  std::vector<std::unique_ptr<ArchiveFile>> mFiles;
  RefPtr<bqZipReaderCache> mCache;
};

}  // namespace

TEST_F(ZipReaderCacheTest, HitsReturnTheSameReaderAndMissesCacheNothing) {
  ASSERT_EQ(mCache->Init(4), BQ_OK);
  bqCOMPtr<bqIZipReader> cachedOnly;
  EXPECT_EQ(mCache->GetZipIfCached(File(0), getter_AddRefs(cachedOnly)),
            BQ_ERROR_CACHE_KEY_NOT_FOUND);
  EXPECT_FALSE(Cached(0));
  EXPECT_EQ(mCache->CountForTesting(), 0u);

  RefPtr<bqJAR> first = Get(0);
  RefPtr<bqJAR> second = Get(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(Cached(0));
  ASSERT_EQ(mCache->GetZipIfCached(File(0), getter_AddRefs(cachedOnly)), BQ_OK);
  EXPECT_EQ(static_cast<bqIZipReader*>(first.get()), cachedOnly.get());
  EXPECT_EQ(first->ReleaseTime(), bqJAR::kInUse);

  // A second bqIFile object for the same path finds the same reader.
  bqCOMPtr<bqIFile> samePath = FileFor(mFiles[0]->temp.Path());
  bqCOMPtr<bqIZipReader> again;
  ASSERT_EQ(mCache->GetZip(samePath, getter_AddRefs(again)), BQ_OK);
  EXPECT_EQ(static_cast<bqIZipReader*>(first.get()), again.get());
}

TEST_F(ZipReaderCacheTest, FailuresCacheNothing) {
  ASSERT_EQ(mCache->Init(4), BQ_OK);
  ArchiveFile notZip(u"jar-cache-not-a-zip.zip", "nothing here");
  bqCOMPtr<bqIZipReader> reader;
  EXPECT_EQ(mCache->GetZip(notZip.file, getter_AddRefs(reader)), BQ_ERROR_FAILURE);
  EXPECT_EQ(mCache->GetInnerZip(File(0), CStr("absent.zip"), getter_AddRefs(reader)),
            BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mCache->GetInnerZip(File(0), CStr("x.txt"), getter_AddRefs(reader)), BQ_ERROR_FAILURE);
  // Only the outer reader of the two nested attempts is left.
  EXPECT_EQ(mCache->CountForTesting(), 1u);
  EXPECT_EQ(mCache->GetZip(nullptr, getter_AddRefs(reader)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mCache->GetZipIfCached(nullptr, getter_AddRefs(reader)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mCache->GetInnerZip(nullptr, CStr("inner.zip"), getter_AddRefs(reader)),
            BQ_ERROR_INVALID_ARG);
  bool cached;
  EXPECT_EQ(mCache->IsCached(nullptr, &cached), BQ_ERROR_INVALID_ARG);
  KTFileDesc* fd = nullptr;
  EXPECT_EQ(mCache->GetFd(File(0), &fd), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(ZipReaderCacheTest, NestedReadersAreKeyedByFileAndEntry) {
  ASSERT_EQ(mCache->Init(4), BQ_OK);
  bqCOMPtr<bqIZipReader> inner, innerAgain;
  ASSERT_EQ(mCache->GetInnerZip(File(0), CStr("inner.zip"), getter_AddRefs(inner)), BQ_OK);
  ASSERT_EQ(mCache->GetInnerZip(File(0), CStr("inner.zip"), getter_AddRefs(innerAgain)), BQ_OK);
  EXPECT_EQ(inner.get(), innerAgain.get());
  bool has = false;
  ASSERT_EQ(inner->HasEntry(CStr("in.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);
  // The outer reader stays cached beside the nested one.
  EXPECT_TRUE(Cached(0));
  EXPECT_EQ(mCache->CountForTesting(), 2u);
}

TEST_F(ZipReaderCacheTest, HandingBackEvictsTheOldestReleasedReaderAboveTheSize) {
  ASSERT_EQ(mCache->Init(1), BQ_OK);
  RefPtr<bqJAR> a = Get(0);
  RefPtr<bqJAR> b = Get(1);
  RefPtr<bqJAR> c = Get(2);
  EXPECT_EQ(mCache->CountForTesting(), 3u);
  // Readers held outside are never evicted: handing back a leaves it the only released one.
  a = nullptr;
  EXPECT_FALSE(Cached(0));
  EXPECT_TRUE(Cached(1));
  EXPECT_TRUE(Cached(2));
  b = nullptr;
  EXPECT_FALSE(Cached(1));
  // One reader is not above the size: the last one handed back stays.
  c = nullptr;
  EXPECT_TRUE(Cached(2));
  EXPECT_EQ(mCache->CountForTesting(), 1u);
}

TEST_F(ZipReaderCacheTest, AReaderFoundAgainAfterItsFirstHandBackStaysInUse) {
  ASSERT_EQ(mCache->Init(1), BQ_OK);
  RefPtr<bqJAR> a = Get(0);
  a = nullptr;
  a = Get(0);
  EXPECT_EQ(a->ReleaseTime(), bqJAR::kInUse);
  // The cache link went with the first hand-back, so this release is not reported.
  EXPECT_EQ(a->ZipReaderCacheForTesting(), nullptr);
  a = nullptr;
  RefPtr<bqJAR> b = Get(1);
  b = nullptr;
  // b was the only released reader, so it went; a is still taken for in use.
  EXPECT_TRUE(Cached(0));
  EXPECT_FALSE(Cached(1));
  ASSERT_EQ(mCache->Observe(nullptr, "memory-pressure", nullptr), BQ_OK);
  EXPECT_TRUE(Cached(0));
}

TEST_F(ZipReaderCacheTest, MemoryPressureDropsOnlyReleasedReaders) {
  ASSERT_EQ(mCache->Init(8), BQ_OK);
  RefPtr<bqJAR> held = Get(0);
  RefPtr<bqJAR> released = Get(1);
  released = nullptr;
  ASSERT_EQ(mCache->Observe(nullptr, "memory-pressure", u"heap-minimize"), BQ_OK);
  EXPECT_TRUE(Cached(0));
  EXPECT_FALSE(Cached(1));
  bool has = false;
  EXPECT_EQ(held->HasEntry(CStr("x.txt"), &has), BQ_OK);
  EXPECT_TRUE(has);
}

TEST_F(ZipReaderCacheTest, ChromeFlushDropsEveryReaderAndUnlinksHeldOnes) {
  ASSERT_EQ(mCache->Init(8), BQ_OK);
  RefPtr<bqJAR> held = Get(0);
  RefPtr<bqJAR> released = Get(1);
  released = nullptr;
  ASSERT_EQ(mCache->Observe(nullptr, "chrome-flush-caches", nullptr), BQ_OK);
  EXPECT_EQ(mCache->CountForTesting(), 0u);
  EXPECT_EQ(held->ZipReaderCacheForTesting(), nullptr);
  EXPECT_EQ(held->RefCountForTesting(), 1u);
  // A reader asked for after the flush is a new one.
  RefPtr<bqJAR> fresh = Get(0);
  EXPECT_NE(fresh.get(), held.get());
}

TEST_F(ZipReaderCacheTest, FlushCacheEntryDropsTheFileReaderButNotNestedOnes) {
  ASSERT_EQ(mCache->Init(8), BQ_OK);
  bqCOMPtr<bqIZipReader> inner;
  ASSERT_EQ(mCache->GetInnerZip(File(0), CStr("inner.zip"), getter_AddRefs(inner)), BQ_OK);
  RefPtr<bqJAR> other = Get(1);
  ASSERT_EQ(mCache->Observe(File(0), "flush-cache-entry", nullptr), BQ_OK);
  EXPECT_FALSE(Cached(0));
  EXPECT_TRUE(Cached(1));
  EXPECT_EQ(mCache->CountForTesting(), 2u);

  // With no subject the data names the file by its path.
  bqString path;
  ASSERT_EQ(File(1)->GetPath(path), BQ_OK);
  ASSERT_EQ(mCache->Observe(nullptr, "flush-cache-entry", path.get()), BQ_OK);
  EXPECT_FALSE(Cached(1));
  // Nothing named, or an unknown file: nothing happens.
  ASSERT_EQ(mCache->Observe(nullptr, "flush-cache-entry", nullptr), BQ_OK);
  ASSERT_EQ(mCache->Observe(File(2), "flush-cache-entry", nullptr), BQ_OK);
  EXPECT_EQ(mCache->CountForTesting(), 1u);
}

TEST_F(ZipReaderCacheTest, TheTopicsArriveThroughTheObserverServiceWhileTheCacheLives) {
  bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance();
  ASSERT_TRUE(obs);
  ASSERT_EQ(mCache->Init(8), BQ_OK);
  RefPtr<bqJAR> released = Get(0);
  RefPtr<bqJAR> held = Get(1);
  released = nullptr;
  EXPECT_EQ(obs->NotifyObservers(nullptr, "memory-pressure", u"low-memory"), BQ_OK);
  EXPECT_FALSE(Cached(0));
  EXPECT_TRUE(Cached(1));
  EXPECT_EQ(obs->NotifyObservers(File(1), "flush-cache-entry", nullptr), BQ_OK);
  EXPECT_FALSE(Cached(1));
  released = Get(2);
  EXPECT_EQ(obs->NotifyObservers(nullptr, "chrome-flush-caches", nullptr), BQ_OK);
  EXPECT_EQ(mCache->CountForTesting(), 0u);

  // The service holds the cache weakly: it goes with its owner, and later topics find nothing.
  const uint64_t before = mCache->RefCountForTesting();
  EXPECT_EQ(before, 1u);
  mCache = nullptr;
  EXPECT_EQ(obs->NotifyObservers(nullptr, "memory-pressure", nullptr), BQ_OK);
  EXPECT_EQ(obs->NotifyObservers(nullptr, "chrome-flush-caches", nullptr), BQ_OK);
  // Readers that outlive their cache are plain readers.
  EXPECT_EQ(released->ZipReaderCacheForTesting(), nullptr);
  bool has = false;
  EXPECT_EQ(released->HasEntry(CStr("x.txt"), &has), BQ_OK);
}

TEST_F(ZipReaderCacheTest, DestroyingTheCacheUnlinksReadersStillHeld) {
  ASSERT_EQ(mCache->Init(8), BQ_OK);
  RefPtr<bqJAR> held = Get(0);
  EXPECT_EQ(held->ZipReaderCacheForTesting(), mCache.get());
  mCache = nullptr;
  EXPECT_EQ(held->ZipReaderCacheForTesting(), nullptr);
  EXPECT_EQ(held->RefCountForTesting(), 1u);
  held = nullptr;
}
