// The scriptable INI parser and its factory: parsing from text and files, enumerating sections
// and keys, editing, writing, and the arguments refused before the parser sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/ds/bqINIParserImpl.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/kernel32.h"

namespace {

// Drains the enumerator, so a second call on the same one would find nothing left. Each name is
// copied with its length, which keeps a zero character inside a name visible to the comparison.
std::vector<std::string> All(bqIUTF8StringEnumerator* aNames) {
  std::vector<std::string> names;
  bool more = false;
  while (BQ_SUCCEEDED(aNames->HasMore(&more)) && more) {
    bqCString name;
    EXPECT_EQ(aNames->GetNext(name), BQ_OK);
    names.emplace_back(name.get(), name.Length());
  }
  return names;
}

// Goes through the factory on each call, so every test covers that path too. A failed creation is
// checked against aExpected and gives back a null pointer, which is why callers assert the parser
// before using it.
RefPtr<bqIINIParser> NewParser(bqIFile* aFile = nullptr, bool* aHadErrors = nullptr,
                               bqresult aExpected = BQ_OK) {
  RefPtr<bqIINIParserFactory> factory;
  EXPECT_EQ(halvane::ds::CreateINIParserFactory(BQ_GET_IID(bqIINIParserFactory),
                                                reinterpret_cast<void**>(getter_AddRefs(factory))),
            BQ_OK);
  RefPtr<bqIINIParser> parser;
  EXPECT_EQ(factory->CreateINIParser(aFile, aHadErrors, getter_AddRefs(parser)), aExpected);
  return parser;
}

// The writer is another interface of the same object, so what is set through it can be read back
// through the parser it came from.
RefPtr<bqIINIParserWriter> Writer(bqIINIParser* aParser) {
  RefPtr<bqIINIParserWriter> writer;
  EXPECT_EQ(CallQueryInterface(aParser, getter_AddRefs(writer)), BQ_OK);
  return writer;
}

bqCString C(const char* aText) { return bqCString(aText); }
// Passes the size along, so zero characters inside the text reach the parser. The overload above
// takes a plain C string, which ends at its first zero.
bqCString C(const std::string& aText) { return bqCString(aText.data(), aText.size()); }

// Names a file in the temporary directory after the running test plus a leaf, so tests do not
// share files. It is removed at both ends of the object's life, and the constructor creates
// nothing on disk.
class TempIniFile {
 public:
  explicit TempIniFile(const char16_t* aLeaf) {
    char16_t dir[1024];
    // The returned path ends in a backslash and n leaves out the terminating null, so the test
    // name can be appended directly.
    DWORD n = GetTempPathW(1024, reinterpret_cast<LPWSTR>(dir));
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::u16string path(dir, n);
    for (const char* p = info->name(); *p; ++p) {
      path.push_back(char16_t(*p));
    }
    path += aLeaf;
    EXPECT_EQ(BQ_NewLocalFile(bqString(path.data(), path.size()), getter_AddRefs(mFile)), BQ_OK);
    // Left over from an earlier run, or not there at all.
    (void)mFile->Remove(false);
  }
  // The test may have removed the file itself.
  ~TempIniFile() { (void)mFile->Remove(false); }
  // Borrowed pointer: it is good only while this object lives.
  bqIFile* File() { return mFile; }

 private:
  bqCOMPtr<bqIFile> mFile;
};

}  // namespace

TEST(INIParserComponent, ParsesTextAndEnumeratesSectionsAndKeys) {
  RefPtr<bqIINIParser> parser = NewParser();
  ASSERT_TRUE(parser);
  // Starts as true so that the false expected below proves the parser wrote the flag.
  bool hadErrors = true;
  ASSERT_EQ(parser->InitFromString(
                C("[General]\nStartWithLastProfile=1\n[Profile0]\nName=default\nIsRelative=1\n"
                  "Path=Profiles/abc.default\n"),
                &hadErrors),
            BQ_OK);
  EXPECT_FALSE(hadErrors);

  RefPtr<bqIUTF8StringEnumerator> sections;
  ASSERT_EQ(parser->GetSections(getter_AddRefs(sections)), BQ_OK);
  std::vector<std::string> names = All(sections);
  // Sorted because the order of sections is not part of the check. The keys further down are
  // compared unsorted, so they must come out in the order of the text.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"General", "Profile0"}));

  RefPtr<bqIUTF8StringEnumerator> keys;
  ASSERT_EQ(parser->GetKeys(C("Profile0"), getter_AddRefs(keys)), BQ_OK);
  EXPECT_EQ(All(keys), (std::vector<std::string>{"Name", "IsRelative", "Path"}));
  // A section that does not exist is no error and gives an empty enumerator, while a name holding
  // a closing bracket, which could not stand in a section header, is refused outright.
  ASSERT_EQ(parser->GetKeys(C("Absent"), getter_AddRefs(keys)), BQ_OK);
  EXPECT_TRUE(All(keys).empty());
  EXPECT_EQ(parser->GetKeys(C("Bad]"), getter_AddRefs(keys)), BQ_ERROR_ILLEGAL_VALUE);

  bqCString value;
  ASSERT_EQ(parser->GetString(C("Profile0"), C("Path"), value), BQ_OK);
  EXPECT_STREQ(value.get(), "Profiles/abc.default");
  EXPECT_EQ(parser->GetString(C("Profile0"), C("Absent"), value), BQ_ERROR_FAILURE);

  // Malformed lines are only reported; a second text adds to what is there.
  ASSERT_EQ(parser->InitFromString(C("key without section\n[Profile0]\nName=other\n"), &hadErrors),
            BQ_OK);
  // The first line stands before any section header and raises the flag, yet parsing goes on and
  // the Name that follows replaces "default".
  EXPECT_TRUE(hadErrors);
  ASSERT_EQ(parser->GetString(C("Profile0"), C("Name"), value), BQ_OK);
  EXPECT_STREQ(value.get(), "other");
  // The flag pointer is optional.
  ASSERT_EQ(parser->InitFromString(C("[X]\na=b\n"), nullptr), BQ_OK);
}

TEST(INIParserComponent, EditsAndWritesText) {
  RefPtr<bqIINIParser> parser = NewParser();
  RefPtr<bqIINIParserWriter> writer = Writer(parser);
  ASSERT_EQ(writer->SetString(C("S"), C("one"), C("1")), BQ_OK);
  // An empty value still makes a key: it is written below as "two=".
  ASSERT_EQ(writer->SetString(C("S"), C("two"), C("")), BQ_OK);
  // Setting a key again changes its value in place, so "one" stays ahead of "two" in the output.
  ASSERT_EQ(writer->SetString(C("S"), C("one"), C("uno")), BQ_OK);
  // Filled beforehand to show that writing replaces the string and does not append to it.
  bqCString text("something already here");
  ASSERT_EQ(writer->WriteToString(text), BQ_OK);
  EXPECT_STREQ(text.get(), "[S]\none=uno\ntwo=\n\n");

  ASSERT_EQ(writer->DeleteString(C("S"), C("one")), BQ_OK);
  EXPECT_EQ(writer->DeleteString(C("S"), C("one")), BQ_ERROR_FAILURE);
  ASSERT_EQ(writer->DeleteString(C("S"), C("two")), BQ_OK);
  // The section went with its last key.
  ASSERT_EQ(writer->WriteToString(text), BQ_OK);
  EXPECT_TRUE(text.IsEmpty());
  // Written out, this would be the line "k=v=x", which no longer shows where the key ends. A line
  // break in a value would likewise start a new line in the file.
  EXPECT_EQ(writer->SetString(C("S"), C("k=v"), C("x")), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(writer->SetString(C("S"), C("k"), C("line\nbreak")), BQ_ERROR_ILLEGAL_VALUE);
}

TEST(INIParserComponent, ArgumentsWithAZeroCharacterAreRefused) {
  RefPtr<bqIINIParser> parser = NewParser();
  RefPtr<bqIINIParserWriter> writer = Writer(parser);
  ASSERT_EQ(writer->SetString(C("S"), C("k"), C("v")), BQ_OK);
  // The length of 8 counts S, the zero and the six letters after it. Cut at the zero, the name
  // would be "S", a section that exists, and the calls below would succeed instead of being
  // refused.
  const std::string withZero("S\0hidden", 8);
  // Built the same way: cut short, it would be the existing key "k".
  const std::string keyZero("k\0x", 3);
  bqCString value;
  RefPtr<bqIUTF8StringEnumerator> keys;
  EXPECT_EQ(parser->GetString(C(withZero), C("k"), value), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(parser->GetString(C("S"), C(keyZero), value), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(parser->GetKeys(C(withZero), getter_AddRefs(keys)), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(writer->SetString(C(withZero), C("k"), C("v")), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(writer->SetString(C("S"), C(keyZero), C("v")), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(writer->SetString(C("S"), C("k"), C(std::string("v\0w", 3))), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(writer->DeleteString(C("S"), C(keyZero)), BQ_ERROR_ILLEGAL_VALUE);
  // Nothing was changed by the refused calls.
  ASSERT_EQ(parser->GetString(C("S"), C("k"), value), BQ_OK);
  EXPECT_STREQ(value.get(), "v");
}

TEST(INIParserComponent, FilesRoundTripThroughTheFactory) {
  TempIniFile ini(u"-component.ini");
  RefPtr<bqIINIParser> parser = NewParser();
  RefPtr<bqIINIParserWriter> writer = Writer(parser);
  ASSERT_EQ(writer->SetString(C("Install"), C("Default"), C("Profiles/x")), BQ_OK);
  ASSERT_EQ(writer->SetString(C("Install"), C("Locked"), C("1")), BQ_OK);
  ASSERT_EQ(writer->WriteFile(ini.File()), BQ_OK);

  bool hadErrors = true;
  // A second parser reads the file, so the values below can only have come from disk.
  RefPtr<bqIINIParser> reread = NewParser(ini.File(), &hadErrors);
  ASSERT_TRUE(reread);
  EXPECT_FALSE(hadErrors);
  bqCString value;
  ASSERT_EQ(reread->GetString(C("Install"), C("Locked"), value), BQ_OK);
  EXPECT_STREQ(value.get(), "1");
  bqCString text;
  ASSERT_EQ(Writer(reread)->WriteToString(text), BQ_OK);
  // The keys come back in the order they were set, and a blank line closes the section.
  EXPECT_STREQ(text.get(), "[Install]\nDefault=Profiles/x\nLocked=1\n\n");
  EXPECT_EQ(writer->WriteFile(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST(INIParserComponent, TheFactoryReportsAnUnreadableFileAndMakesNoParser) {
  // The constructor has removed any leftover, so the path names no file.
  TempIniFile missing(u"-missing.ini");
  bool hadErrors = true;
  RefPtr<bqIINIParser> parser = NewParser(missing.File(), &hadErrors, BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(parser);
  // Without a file the flag is not written.
  hadErrors = true;
  parser = NewParser(nullptr, &hadErrors);
  ASSERT_TRUE(parser);
  // Still true from the line above the call, which shows that no file means no report.
  EXPECT_TRUE(hadErrors);

  RefPtr<bqIINIParserFactory> factory;
  ASSERT_EQ(halvane::ds::CreateINIParserFactory(BQ_GET_IID(bqIINIParserFactory),
                                                reinterpret_cast<void**>(getter_AddRefs(factory))),
            BQ_OK);
  // A missing place for the result is refused before a parser could be handed out.
  EXPECT_EQ(factory->CreateINIParser(nullptr, nullptr, nullptr), BQ_ERROR_INVALID_ARG);
  RefPtr<bqIINIParser> notAFactory;
  // Asks the factory for the interface of the parser, which the factory object does not have.
  EXPECT_EQ(halvane::ds::CreateINIParserFactory(
                BQ_GET_IID(bqIINIParser), reinterpret_cast<void**>(getter_AddRefs(notAFactory))),
            BQ_NOINTERFACE);
}
