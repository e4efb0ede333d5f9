// Entry-name enumeration over an archive search.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vazazar/zip/bqJAREnumerator.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

using namespace ziptest;

namespace {

// Opens an in-memory archive and lists its entry names through bqJAREnumerator. Fixture builds the
// bytes, opens the reader over them and turns a search pattern into an enumerator. The tests cover
// the HasMore and GetNext protocol, the UTF-16 view of UTF-8 names, and an enumerator used after
// the fixture's archive reference is gone.
struct Fixture {
  explicit Fixture(const std::vector<Entry>& aEntries) : buffer(Build(aEntries).bytes) {
    RefPtr<bqZipHandle> handle;
    EXPECT_EQ(bqZipHandle::Init(buffer.Data(), buffer.Size(), getter_AddRefs(handle)), BQ_OK);
    zip = bqZipArchive::OpenArchive(handle, nullptr, false);
  }
  RefPtr<bqJAREnumerator> Enumerate(const char* aPattern) {
    bqZipFind* find = nullptr;
    EXPECT_EQ(zip->FindInit(aPattern, &find), BQ_OK);
    return new bqJAREnumerator(find);
  }
  // Declared before zip, so it is destroyed after it.
  ExactBuffer buffer;
  RefPtr<bqZipArchive> zip;
};

}  // namespace

TEST(ZipEnumerator, ListsEveryNameOnceThenStops) {
  Fixture f({Entry("a/b.txt", "b"), Entry("c", "c", 8), Entry("a/d/", "")});
  ASSERT_TRUE(f.zip);
  RefPtr<bqJAREnumerator> names = f.Enumerate(nullptr);
  std::set<std::string> seen;
  bool more = false;
  while (names->HasMore(&more) == BQ_OK && more) {
    // A second question does not skip the pending name.
    ASSERT_EQ(names->HasMore(&more), BQ_OK);
    bqCString name;
    ASSERT_EQ(names->GetNext(name), BQ_OK);
    EXPECT_TRUE(seen.insert(std::string(name.get(), name.Length())).second);
  }
  // "a/" was never added as an entry: the reader supplies the missing parent directory of
  // "a/b.txt" and "a/d/".
  EXPECT_EQ(seen, (std::set<std::string>{"a/", "a/b.txt", "a/d/", "c"}));
  EXPECT_FALSE(more);
  bqCString past;
  EXPECT_EQ(names->GetNext(past), BQ_ERROR_FAILURE);
  EXPECT_EQ(names->HasMore(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST(ZipEnumerator, WideNamesAndEnumeratorOutlivingItsArchiveReference) {
  Fixture f({Entry("caf\xC3\xA9.txt", "x"), Entry("other", "y")});
  ASSERT_TRUE(f.zip);
  RefPtr<bqJAREnumerator> names = f.Enumerate("*.txt");
  f.zip = nullptr;  // the search keeps the archive
  bqString wide;
  // The cast selects the UTF-16 GetNext; the bytes C3 A9 must arrive as the single unit U+00E9.
  ASSERT_EQ(static_cast<bqIStringEnumerator*>(names.get())->GetNext(wide), BQ_OK);
  EXPECT_EQ(std::u16string(wide.get(), wide.Length()), u"caf\u00e9.txt");
  bool more = true;
  EXPECT_EQ(names->HasMore(&more), BQ_OK);
  EXPECT_FALSE(more);

  bqIUTF8StringEnumerator* asUtf8 = nullptr;
  ASSERT_EQ(CallQueryInterface(static_cast<bqIStringEnumerator*>(names.get()), &asUtf8), BQ_OK);
  EXPECT_EQ(asUtf8, static_cast<bqIUTF8StringEnumerator*>(names.get()));
  // The query above added a reference to a raw pointer, so it has to be released by hand.
  asUtf8->Release();
}
