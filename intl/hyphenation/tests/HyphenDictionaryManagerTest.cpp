/*
 * Exercises the dictionary manager and WordHyphenator on real files in a scratch directory. Tests
 * write a compiled table or plain pattern text, reach it through a registered locale or directly
 * by URL, and compare the text with a dash put in at each marked break. The fixture tests share
 * the manager behind Instance(), so TearDown shuts it down after each of them. One test also plays
 * a content process by overriding the service and IPC hooks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "intl/hyphenation/HyphenDictionaryManager.h"
#include "intl/hyphenation/HyphenationCompiler.h"
#include "kelcom/services/ServicesHooks.h"

namespace halvane::hyphenation {
namespace {

// Every letter pair may break: words show their marks plainly.
const char kPatterns[] = "UTF-8\nLEFTHYPHENMIN 1\nRIGHTHYPHENMIN 1\n1a1\n1b1\n1c1\n1d1\n";

class HyphenDictionaryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/hyph_managerXXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    mDir = pattern;
  }
  void TearDown() override {
    HyphenDictionaryManager::Shutdown();
    // rmdir removes only an empty directory, so the files that Write recorded go first.
    for (const std::string& file : mFiles) unlink(file.c_str());
    rmdir(mDir.c_str());
  }
  // A file in the scratch directory and its URL.
  std::string Write(const std::string& aName, const std::string& aBytes) {
    std::string path = mDir + "/" + aName;
    std::ofstream(path, std::ios::binary) << aBytes;
    mFiles.push_back(path);
    return "file:///C:" + path;
  }
  std::string Compiled() {
    // The - 1 keeps the literal's closing NUL out of the pattern text.
    std::optional<std::vector<uint8_t>> table =
        CompileBuffer(reinterpret_cast<const uint8_t*>(kPatterns), sizeof(kPatterns) - 1, false);
    return std::string(table->begin(), table->end());
  }

  std::string mDir;
  std::vector<std::string> mFiles;
};

// A flag at i means a break after character i: "abc" with flags 1, 1, 0 gives "a-b-c". Characters
// are narrowed to char, so the texts have to be ASCII.
std::string Marks(WordHyphenator* aHyphenator, std::u16string_view aText) {
  bqTArray<bool> flags;
  EXPECT_EQ(aHyphenator->MarkBreaks(bqString(aText.data(), aText.size()), flags), BQ_OK);
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    out.push_back(char(aText[i]));
    if (flags[i]) out.push_back('-');
  }
  return out;
}

TEST(HyphenLocaleKeyTest, FileNamesGiveLocaleKeys) {
  struct Row {
    const char* leaf;
    const char* key;
  } rows[] = {{"hyph_de.hyf", "de"},       {"hyph_de_CH.dic", "de-ch"},
              {"HYPH_EN_US.DIC", "en-us"}, {"sv.hyf", "sv"},
              {"hyph_de.txt", ""},         {"hyph_pt_BR_1990.dic", "pt-br-1990"}};
  for (const Row& row : rows) {
    EXPECT_EQ(HyphenDictionaryManager::LocaleKeyFor(row.leaf), row.key) << row.leaf;
  }
}

TEST_F(HyphenDictionaryManagerTest, AliasesWildcardsAndTheCache) {
  HyphenDictionaryManager* manager = HyphenDictionaryManager::Instance();
  manager->RegisterDictionary("en-us", Write("hyph_en_US.hyf", Compiled()));
  // The target is written in capitals while the dictionary is registered in lower case, so the
  // lookup below also covers case folding.
  manager->RegisterAlias("en-*", "EN-US");
  RefPtr<WordHyphenator> british = manager->HyphenatorFor("en-gb");
  ASSERT_TRUE(british) << "en-gb reaches en-us through en-*";
  EXPECT_EQ(british->DictionaryKind(), WordHyphenator::Kind::LoadedTable);
  EXPECT_EQ(Marks(british, u"abc"), "a-b-c");
  EXPECT_EQ(manager->HyphenatorFor("en-us"), british) << "one hyphenator per dictionary key";
  EXPECT_FALSE(manager->HyphenatorFor("x-ab")) << "a dash at index 1: no wildcard";
  EXPECT_FALSE(manager->HyphenatorFor("fr"));

  ASSERT_EQ(manager->Observe(nullptr, "memory-pressure", nullptr), BQ_OK);
  RefPtr<WordHyphenator> reloaded = manager->HyphenatorFor("en-us");
  ASSERT_TRUE(reloaded);
  // british still holds the first hyphenator, so its address cannot be reused and the comparison
  // proves a new object.
  EXPECT_NE(reloaded, british) << "loaded again after memory pressure";
}

TEST_F(HyphenDictionaryManagerTest, DamagedTablesAreDroppedAndNeverRetried) {
  HyphenDictionaryManager* manager = HyphenDictionaryManager::Instance();
  std::string damaged = Compiled();
  // The level count is little-endian at bytes 4 to 7, so this clears its low byte.
  damaged[4] = 0;  // zero levels
  manager->RegisterDictionary("de", Write("hyph_de.hyf", damaged));
  EXPECT_FALSE(manager->HyphenatorFor("de"));
  EXPECT_EQ(manager->DictionaryFor("de"), "") << "the file is not tried again";
}

// A pattern file is compiled in the parent into shared memory: the parent hyphenates with its
// own read-only view of it, and a content process maps the same table from the handle.
TEST_F(HyphenDictionaryManagerTest, PatternFilesAreSharedWithContentProcesses) {
  HyphenDictionaryManager* manager = HyphenDictionaryManager::Instance();
  const std::string url = Write("hyph_de.dic", kPatterns);
  manager->RegisterDictionary("de", url);
  RefPtr<WordHyphenator> parent = manager->HyphenatorFor("de");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->DictionaryKind(), WordHyphenator::Kind::SharedHandle);
  EXPECT_EQ(Marks(parent, u"abc dab"), "a-b-c d-a-b") << "the parent's text is hyphenated too";

  ipc::ReadOnlySharedMemoryHandle handle = manager->ShareDictionaryHandle(bqCString(url.c_str()));
  ASSERT_TRUE(handle);

  // Starts from the current hooks and replaces just the process type.
  ServicesHooks content = GetServicesHooks();
  content.currentProcessType = [] { return uint32_t(2); };
  AutoSeamOverride processGuard(ServicesSeam(), content);
  // Both sides run in this one process: the hook answers the child from the same manager that
  // compiled the table.
  AutoSeamOverride ipcGuard(
      HyphenationIPCSeam(), {.getHyphDict = [](const bqACString& aURI) {
        return HyphenDictionaryManager::Instance()->ShareDictionaryHandle(aURI);
      }});
  // Built directly, since HyphenatorFor would return the parent's cached hyphenator.
  RefPtr<WordHyphenator> child = new WordHyphenator(bqCString(url.c_str()), false);
  ASSERT_TRUE(child->IsValid());
  EXPECT_EQ(child->DictionaryKind(), WordHyphenator::Kind::SharedMapping);
  EXPECT_EQ(Marks(child, u"cab"), "c-a-b");
  // The default hooks displace the lambda above while the process type stays overridden, so the
  // orphan gets no table although the pattern file is still there.
  AutoSeamOverride noParent(HyphenationIPCSeam(), HyphenationIPCSeam().Defaults());
  RefPtr<WordHyphenator> orphan = new WordHyphenator(bqCString(url.c_str()), false);
  EXPECT_FALSE(orphan->IsValid()) << "content processes never compile";
}

// The second constructor argument decides whether a word with a capital first letter is
// hyphenated.
TEST_F(HyphenDictionaryManagerTest, WordsCaseAndDigits) {
  const std::string url = Write("hyph_xx.hyf", Compiled());
  RefPtr<WordHyphenator> plain = new WordHyphenator(bqCString(url.c_str()), false);
  RefPtr<WordHyphenator> capitals = new WordHyphenator(bqCString(url.c_str()), true);
  ASSERT_TRUE(plain->IsValid() && capitals->IsValid());
  EXPECT_EQ(Marks(plain, u"Abc"), "Abc") << "capitalized words are left alone";
  EXPECT_EQ(Marks(capitals, u"Abc"), "A-b-c");
  EXPECT_EQ(Marks(capitals, u"aBc"), "aBc") << "a capital after the first letter: no marks";
  // "ab" and "cd" are searched as separate words, so no mark appears next to the digit although
  // the patterns allow a break after b and before c.
  EXPECT_EQ(Marks(plain, u"ab1cd"), "a-b1c-d") << "a digit splits the word";
}

}  // namespace
}  // namespace halvane::hyphenation
