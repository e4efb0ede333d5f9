// The registry store below the registry functions: its file, reloads and sharing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/posix/RegistryHives.h"
#include "platform/win/posix/RegistryStore.h"

namespace winpal {
namespace {

using namespace regerr;

// Exercises the store that keeps a registry hive in a text file: what survives a reload, how
// several stores and processes share one file, which texts the parser takes, and the rules for
// paths, order and size. It ends with the machine hive built from system facts. The fixture gives
// a test its own directory and a file path in a subdirectory that does not exist yet, so a first
// save also has to create that. Many checks write through one store and read through another on
// the same path, because that proves what reached the file.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/winpal-regstore-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    mFile = mDir + "/sub/registry";
  }
  void TearDown() override {
    std::string command = "rm -rf '" + mDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string ReadFile() {
    std::ifstream in(mFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the whole file behind the store's back. The directory has to exist, since ofstream
  // does not create it.
  void WriteFile(const std::string& aText) {
    std::ofstream out(mFile);
    out << aText;
  }
  static void SetString(RegistryStore& aStore, std::u16string_view aKey, std::u16string_view aName,
                        std::u16string aText) {
    // The text is taken by value so that the terminator can be added to the copy and counted in
    // the size.
    aText.push_back(u'\0');
    ASSERT_EQ(aStore.SetValue(aKey, aName, 1, reinterpret_cast<const uint8_t*>(aText.data()),
                              aText.size() * 2),
              kOk);
  }

  std::string mDir;
  std::string mFile;
};

TEST_F(RegistryStoreTest, ChangesPersistAcrossReload) {
  {
    auto store = RegistryStore::OpenFile(mFile);
    bool created = false;
    ASSERT_EQ(store->CreateKey(u"", u"Software\\Vendor\\App", &created, nullptr), kOk);
    EXPECT_TRUE(created);
    SetString(*store, u"Software\\Vendor\\App", u"Name", u"x");
    const uint8_t bytes[] = {0, 0xFF, 0x10};
    ASSERT_EQ(store->SetValue(u"Software\\Vendor\\App", u"", 3, bytes, 3), kOk);
    // Null data with size 0 stores a value without bytes. That differs from a missing value: the
    // query after the reload finds it and returns kOk.
    ASSERT_EQ(store->SetValue(u"Software\\Vendor\\App", u"Empty", 1, nullptr, 0), kOk);
  }
  struct stat st;
  ASSERT_EQ(stat(mFile.c_str(), &st), 0);
  // The mask drops the file type bits. The rest must grant read and write to the owner and nothing
  // to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reloaded = RegistryStore::OpenFile(mFile);
  RegistryValue value;
  ASSERT_EQ(reloaded->QueryValue(u"SOFTWARE\\vendor\\APP", u"name", &value), kOk);
  // The lookup ignores case, but the value comes back under the spelling it was created with.
  EXPECT_EQ(value.mName, u"Name");
  EXPECT_EQ(value.mType, 1u);
  // "x" and its terminator are two units of two bytes.
  EXPECT_EQ(value.mData.size(), 4u);
  ASSERT_EQ(reloaded->QueryValue(u"Software\\Vendor\\App", u"", &value), kOk);
  EXPECT_EQ(value.mData, (std::vector<uint8_t>{0, 0xFF, 0x10}));
  ASSERT_EQ(reloaded->QueryValue(u"Software\\Vendor\\App", u"Empty", &value), kOk);
  EXPECT_TRUE(value.mData.empty());
  std::u16string name;
  // Vendor was never created by a call of its own; it came into being as a parent of App.
  ASSERT_EQ(reloaded->EnumKey(u"Software", 0, &name, nullptr), kOk);
  EXPECT_EQ(name, u"Vendor");
}

TEST_F(RegistryStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  auto first = RegistryStore::OpenFile(mFile);
  auto second = RegistryStore::OpenFile(mFile);
  ASSERT_EQ(first->CreateKey(u"", u"Shared", nullptr, nullptr), kOk);
  SetString(*first, u"Shared", u"A", u"1");
  RegistryValue value;
  // The second store was opened before the key existed, so it has to pick up the new file contents
  // by itself.
  ASSERT_EQ(second->QueryValue(u"Shared", u"A", &value), kOk);

  // A read-modify-write in the second store keeps the first store's value.
  SetString(*second, u"Shared", u"B", u"2");
  ASSERT_EQ(first->QueryValue(u"Shared", u"B", &value), kOk);
  EXPECT_EQ(first->QueryValue(u"Shared", u"A", &value), kOk);
  ASSERT_EQ(first->DeleteValue(u"Shared", u"A"), kOk);
  // The key is still there and only the value is gone, hence kFileNotFound. Once the key itself is
  // deleted, the same kind of query answers kKeyDeleted.
  EXPECT_EQ(second->QueryValue(u"Shared", u"A", &value), kFileNotFound);
  ASSERT_EQ(second->DeleteKey(u"", u"Shared"), kOk);
  EXPECT_EQ(first->QueryValue(u"Shared", u"B", &value), kKeyDeleted);
}

TEST_F(RegistryStoreTest, NamesOfAnyUnitsRoundTripThroughTheFile) {
  // These names hold characters that mean something in the file, such as the space, the percent
  // sign and the colon, and a lone surrogate, which has no valid UTF-8 form and would be lost in a
  // plain conversion.
  const std::u16string names[] = {u"with space",
                                  u"per%cent",
                                  u"back\\slash",
                                  u"colon:first",
                                  std::u16string(1, char16_t(0xD800)),
                                  u"\u00e9t\u00e9"};
  {
    auto store = RegistryStore::OpenFile(mFile);
    // Three nested keys: "K e y", "%" and the capital accented letter.
    ASSERT_EQ(store->CreateKey(u"", u"K e y\\%\\\u00c9", nullptr, nullptr), kOk);
    for (const std::u16string& name : names) SetString(*store, u"K e y\\%\\\u00c9", name, name);
  }
  auto reloaded = RegistryStore::OpenFile(mFile);
  for (size_t i = 0; i < std::size(names); ++i) {
    RegistryValue value;
    // The small accented letter finds the key made with the capital one, so case folding reaches
    // beyond ASCII. Values enumerate in creation order, which lets index i be compared with
    // names[i].
    ASSERT_EQ(reloaded->EnumValue(u"k e y\\%\\\u00e9", uint32_t(i), &value), kOk) << i;
    EXPECT_EQ(value.mName, names[i]);
  }
}

TEST_F(RegistryStoreTest, BadFileIsReportedAndNeverOverwritten) {
  const char* const kBadFiles[] = {
      "",
      "NotARegistry 1\nK 0 :\n",
      "VornixRegistry 1\n",                                 // no root key
      "VornixRegistry 1\nK 0 :\nK 0 :a\\b\n",               // child before its parent
      "VornixRegistry 1\nK 0 :\nK 0 :a\nK 0 :A\n",          // the same key twice
      "VornixRegistry 1\nK 0 :\nV :x 1 :0\n",               // odd hex
      "VornixRegistry 1\nK 0 :\nV :x 1 :00\nV :X 1 :00\n",  // the same value twice
      "VornixRegistry 1\nK 0 :\nV :x 99999999999 :\n",      // type out of range
      "VornixRegistry 1\nK 0 :\nV :%12 1 :\n",              // short escape
      "VornixRegistry 1\nK 0 :\nJ\n",
      "VornixRegistry 1\nK 0 :\nK 0 :a%005Cb\n",  // a key name holding '\\'
  };
  // The bad text is written before any store could have created the directory.
  mkdir((mDir + "/sub").c_str(), 0700);
  for (const char* bad : kBadFiles) {
    WriteFile(bad);
    auto store = RegistryStore::OpenFile(mFile);
    RegistryValue value;
    // Reads and changes both report the corruption, so a caller cannot mistake a damaged hive for
    // one without the value.
    EXPECT_EQ(store->QueryValue(u"", u"x", &value), kRegistryCorrupt) << bad;
    EXPECT_EQ(store->CreateKey(u"", u"New", nullptr, nullptr), kRegistryCorrupt) << bad;
    // The refused CreateKey must not have saved a fresh hive over the damaged one, which someone
    // may still want to mend.
    EXPECT_EQ(ReadFile(), bad);
  }
  // Once the file is mended, the same store uses it.
  auto store = RegistryStore::OpenFile(mFile);
  // The store was opened while the last bad text was still in place, and it must notice the
  // replacement without being opened again.
  WriteFile("VornixRegistry 1\nK 0 :\nV :x 4 :01000000\n");
  RegistryValue value;
  EXPECT_EQ(store->QueryValue(u"", u"x", &value), kOk);
}

// Every hive the parser accepts is written back in a form it accepts again, unchanged.
TEST(RegistryHiveFormat, ParseThenSerializeIsTheIdentity) {
  std::vector<std::string> hives = {
      "VornixRegistry 1\nK 5 :\n",
      "VornixRegistry 1\nK 0 :\nV : 1 :\nV :%0020x 4 :01000000\n",
      "VornixRegistry 1\nK 0 :\nK 1 :a\nK 2 :a\\%0041b\nK 3 :b%0025\n",
      "VornixRegistry 1\nK 0 :\nK 7 :%00E9\nV :%00C9 3 :ff\nK 8 :%00E9\\x\n",
  };
  // Random hives over a small vocabulary of lines: the ones the parser accepts join the table.
  const char* const kLines[] = {"K 0 :",    "K 1 :a",         "K 2 :A",      "K 3 :a\\b",
                                "K 4 :b",   "K 5 :%005C",     "K 6 :a%0020", "V :x 1 :00",
                                "V :X 1 :", "V :%0025 7 :ab", "V : 0 :",     "K 9 :b\\%00E9"};
  // The fixed seed yields the same hives on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    std::string text = "VornixRegistry 1\nK 0 :\n";
    seed = seed * 1103515245u + 12345u;
    // The top four bits give 0 to 15 further lines after the root key.
    const int lines = int(seed >> 28);
    for (int k = 0; k < lines; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so the choice is made from
      // bits 16 and up.
      text += kLines[(seed >> 16) % std::size(kLines)];
      text += '\n';
    }
    detail::RegistryNode root;
    // Many mixes are invalid, for example "K 1 :a" followed by "K 2 :A", which names the same key
    // twice. They are dropped here without a failure.
    if (RegistryStore::Parse(text, &root)) hives.push_back(text);
  }
  // Four hives are written out above, so this needs at least 17 accepted random ones. Without it,
  // a parser that refused nearly everything would leave the loop below almost nothing to check.
  ASSERT_GT(hives.size(), 20u);
  for (const std::string& text : hives) {
    detail::RegistryNode first;
    ASSERT_TRUE(RegistryStore::Parse(text, &first)) << text;
    const std::string written = RegistryStore::Serialize(first);
    detail::RegistryNode second;
    ASSERT_TRUE(RegistryStore::Parse(written, &second)) << text << "\nwritten as\n" << written;
    // The two serialized texts are compared, not the input, because an accepted file may spell a
    // name differently from the writer, for instance with an escape it does not need.
    EXPECT_EQ(RegistryStore::Serialize(second), written) << text;
  }
}

// Loads one key with 50000 values. Comparing each new name with all earlier ones would take about
// 1.25 billion comparisons, so a duplicate check of that kind would show as a very slow test.
TEST(RegistryHiveFormat, ManyValuesOfOneKeyLoadAndDuplicatesStillFail) {
  std::string text = "VornixRegistry 1\nK 0 :\n";
  for (int i = 0; i < 50000; ++i) text += "V :v" + std::to_string(i) + " 4 :00000000\n";
  detail::RegistryNode root;
  ASSERT_TRUE(RegistryStore::Parse(text, &root));
  EXPECT_EQ(root.mValues.size(), 50000u);
  // The last name in the text is v49999, so this line repeats it in another case and must make the
  // whole parse fail.
  EXPECT_FALSE(RegistryStore::Parse(text + "V :V49999 1 :\n", &root));
  // Value names are unique per key, not per hive.
  detail::RegistryNode other;
  EXPECT_TRUE(
      RegistryStore::Parse("VornixRegistry 1\nK 0 :\nV :x 1 :\nK 0 :k\nV :X 1 :\n", &other));
}

TEST_F(RegistryStoreTest, PathRules) {
  auto store = RegistryStore::InMemory();
  std::u16string canonical;
  // One trailing backslash is accepted and dropped from the canonical path. A leading or doubled
  // one is refused below with kBadPathname.
  ASSERT_EQ(store->CreateKey(u"", u"Alpha\\Beta\\", nullptr, &canonical), kOk);
  EXPECT_EQ(canonical, u"Alpha\\Beta");
  // The canonical path carries the spelling used at creation, not the one asked for.
  EXPECT_EQ(store->OpenKey(u"alpha", u"BETA", &canonical), kOk);
  EXPECT_EQ(canonical, u"Alpha\\Beta");
  EXPECT_EQ(store->OpenKey(u"", u"\\Alpha", nullptr), kBadPathname);
  EXPECT_EQ(store->OpenKey(u"", u"Alpha\\\\Beta", nullptr), kBadPathname);
  EXPECT_EQ(store->OpenKey(u"", u"Gamma", nullptr), kFileNotFound);
  // A missing parent answers kKeyDeleted where a missing subkey answers kFileNotFound: the first
  // argument stands for a key the caller had already opened.
  EXPECT_EQ(store->OpenKey(u"Gamma", u"", nullptr), kKeyDeleted);
  // One key name may have up to 255 units, so 256 is refused and 255 on the next line is accepted.
  EXPECT_EQ(store->CreateKey(u"", std::u16string(256, u'k'), nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(store->CreateKey(u"", std::u16string(255, u'k'), nullptr, nullptr), kOk);
  // Beta still exists below Alpha. Only a key without subkeys can be deleted, so Beta has to go
  // first.
  EXPECT_EQ(store->DeleteKey(u"", u"Alpha"), kAccessDenied);
  EXPECT_EQ(store->DeleteKey(u"", u""), kAccessDenied);
  EXPECT_EQ(store->DeleteKey(u"Alpha", u"beta"), kOk);
  EXPECT_EQ(store->DeleteKey(u"", u"Alpha"), kOk);
}

TEST_F(RegistryStoreTest, SubKeysEnumerateInCaseInsensitiveOrderValuesInCreationOrder) {
  auto store = RegistryStore::InMemory();
  // The creation order differs from the sorted one. A comparison by code unit would put Bravo and
  // Charlie before alpha, so the expected key order also proves that case is ignored.
  for (const char16_t* name : {u"delta", u"Bravo", u"alpha", u"Charlie"}) {
    // From the second pass on this only opens the existing key, which is also kOk.
    ASSERT_EQ(store->CreateKey(u"", u"Root", nullptr, nullptr), kOk);
    ASSERT_EQ(store->CreateKey(u"Root", name, nullptr, nullptr), kOk);
    ASSERT_EQ(store->SetValue(u"Root", name, 4, nullptr, 0), kOk);
  }
  const char16_t* const kKeys[] = {u"alpha", u"Bravo", u"Charlie", u"delta"};
  const char16_t* const kValues[] = {u"delta", u"Bravo", u"alpha", u"Charlie"};
  for (uint32_t i = 0; i < 4; ++i) {
    std::u16string name;
    ASSERT_EQ(store->EnumKey(u"Root", i, &name, nullptr), kOk);
    EXPECT_EQ(name, kKeys[i]);
    RegistryValue value;
    ASSERT_EQ(store->EnumValue(u"Root", i, &value), kOk);
    EXPECT_EQ(value.mName, kValues[i]);
  }
  std::u16string name;
  // Four subkeys have the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(store->EnumKey(u"Root", 4, &name, nullptr), kNoMoreItems);
}

TEST_F(RegistryStoreTest, ConcurrentProcessesLoseNoWrites) {
  constexpr int kChildren = 4;
  constexpr int kWrites = 25;
  {
    auto store = RegistryStore::OpenFile(mFile);
    // The key is made before the fork, so the children only add values and never race to create
    // it.
    ASSERT_EQ(store->CreateKey(u"", u"Race", nullptr, nullptr), kOk);
  }
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because a failed expectation in its copy of the
    // test state would not reach the parent. It leaves with _exit so that it runs neither TearDown
    // nor the parent's exit handlers.
    if (pid == 0) {
      auto store = RegistryStore::OpenFile(mFile);
      for (int i = 0; i < kWrites; ++i) {
        // Names never collide between children, even when case is ignored: the first letter after
        // "v" is the child's, a to d, and the second is the write's, A to Y. The third write of
        // child 1 is "vbC".
        std::u16string name = u"v" + std::u16string(1, char16_t(u'a' + child)) +
                              std::u16string(1, char16_t(u'A' + i));
        uint8_t byte = uint8_t(i);
        if (store->SetValue(u"Race", name, 3, &byte, 1) != kOk) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = RegistryStore::OpenFile(mFile);
  RegistryKeyInfo info;
  ASSERT_EQ(store->QueryInfo(u"Race", &info), kOk);
  // 4 * 25 = 100 values. If one process saved over another's change without having read it, fewer
  // would remain.
  EXPECT_EQ(info.mValues, uint32_t(kChildren * kWrites));
}

// Writers killed at any point leave a file that loads, holding every write that reported
// success before the kill; the next save clears the temporary files they left.
TEST_F(RegistryStoreTest, KilledWritersLeaveALoadableFileAndNoTemporaries) {
  {
    auto store = RegistryStore::OpenFile(mFile);
    ASSERT_EQ(store->CreateKey(u"", u"Kill", nullptr, nullptr), kOk);
  }
  // A temporary of a writer that is certainly gone: a child that has been reaped.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = mFile + ".tmp." + std::to_string(gone) + ".0";
  {
    std::ofstream out(stale);
    // This text is no valid hive, so loading it by mistake would show up as corruption.
    out << "half a hive";
  }

  uint32_t lastCount = 0;
  for (int round = 0; round < 20; ++round) {
    // The pipe tells the parent when the child's first write has succeeded, so the kill cannot
    // come before there is something to lose.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto store = RegistryStore::OpenFile(mFile);
      // Large values make each save write more, which gives the kill a better chance of landing
      // inside one.
      std::vector<uint8_t> bulk(4096, uint8_t(round));
      for (int i = 0;; ++i) {
        // The round supplies a letter from A to T and the write one of 40 characters from '0' to
        // 'W'. None of these are lower case, so a round adds up to 40 distinct values and then
        // overwrites its own.
        std::u16string name = u"r" + std::u16string(1, char16_t(u'A' + round)) +
                              std::u16string(1, char16_t(u'0' + i % 40));
        if (store->SetValue(u"Kill", name, 3, bulk.data(), bulk.size()) != kOk) _exit(1);
        if (i == 0 && write(ready[1], "x", 1) != 1) _exit(1);
      }
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // return 0 instead of blocking forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);  // at least one write went through
    close(ready[0]);
    // The delay grows from 0 to 19 * 700 = 13300 microseconds, so the kills fall at different
    // points of the writing.
    usleep(useconds_t(round * 700));
    kill(pid, SIGKILL);
    // The writer must be dead before the file is examined, or the count could still change.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

    auto store = RegistryStore::OpenFile(mFile);
    RegistryKeyInfo info;
    ASSERT_EQ(store->QueryInfo(u"Kill", &info), kOk) << "round " << round;
    // The round's names are new and one write was confirmed, so the count grows by at least one. A
    // smaller count would mean that a reported write, from this round or an earlier one, was lost.
    EXPECT_GE(info.mValues, lastCount + 1) << "round " << round;
    lastCount = info.mValues;
  }
  auto store = RegistryStore::OpenFile(mFile);
  uint8_t one = 1;
  // One ordinary save after the last kill, since the cleanup is part of saving.
  ASSERT_EQ(store->SetValue(u"Kill", u"after", 3, &one, 1), kOk);
  for (const auto& entry : std::filesystem::directory_iterator(mDir + "/sub")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST_F(RegistryStoreTest, FailedSaveIsReportedAndForgotten) {
  // The registry file's directory is a plain file, so nothing can be written below it.
  std::string blocker = mDir + "/blocker";
  std::ofstream(blocker) << "x";
  auto store = RegistryStore::OpenFile(blocker + "/registry");
  EXPECT_EQ(store->CreateKey(u"", u"Never", nullptr, nullptr), kRegistryIoFailed);
  // The key must not linger in memory after the failed save, or this store would show something
  // the file never held.
  EXPECT_EQ(store->OpenKey(u"", u"Never", nullptr), kFileNotFound);
}

TEST_F(RegistryStoreTest, ChangesBeyondTheSizeLimitAreRefused) {
  // The second argument limits the size of the file. Data is stored as hex, so 10 bytes take 20
  // characters and fit, while 100 bytes take 200 and exceed the limit together with the rest of
  // the text.
  auto store = RegistryStore::OpenFile(mFile, 200);
  std::vector<uint8_t> small(10, 1), big(100, 2);
  ASSERT_EQ(store->SetValue(u"", u"small", 3, small.data(), small.size()), kOk);
  EXPECT_EQ(store->SetValue(u"", u"big", 3, big.data(), big.size()), kNotEnoughQuota);
  RegistryValue value;
  // The refused value is not kept in memory either, and the earlier one stays readable.
  EXPECT_EQ(store->QueryValue(u"", u"big", &value), kFileNotFound);
  EXPECT_EQ(store->QueryValue(u"", u"small", &value), kOk);
  // A file above the limit is refused as a whole and left alone.
  auto strict = RegistryStore::OpenFile(mFile, 20);
  // The hex digits of the value alone take 20 characters, so the whole file is over this limit.
  EXPECT_EQ(strict->QueryValue(u"", u"small", &value), kRegistryCorrupt);
}

TEST(RegistryMachineHive, ReportsTheCpuFromCpuInfoAndRefusesChanges) {
  // Fixed sample files replace the system's own, so the expected values do not depend on the
  // machine running the test.
  MachineFacts facts = ReadMachineFacts(VORNIX_TEST_DATA_DIR "/registry/cpuinfo",
                                        VORNIX_TEST_DATA_DIR "/registry/product_name");
  EXPECT_EQ(facts.mCpuVendor, "GenuineTest");
  EXPECT_EQ(facts.mCpuName, "Test CPU @ 2.40GHz");
  EXPECT_EQ(facts.mCpuMhz, 2401u);
  EXPECT_EQ(facts.mProductName, "Test Machine 9");

  auto hive = BuildMachineHive(facts);
  RegistryValue value;
  ASSERT_EQ(
      hive->QueryValue(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"~Mhz", &value),
      kOk);
  EXPECT_EQ(value.mType, 4u);
  // 2401 is 0x0961, stored as four bytes with the lowest first: 0x61, 0x09, 0, 0.
  EXPECT_EQ(value.mData, (std::vector<uint8_t>{0x61, 0x09, 0, 0}));
  ASSERT_EQ(hive->QueryValue(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                             u"VendorIdentifier", &value),
            kOk);
  // "GenuineTest" has 11 letters. With the terminator that makes 12 units of two bytes, 24 in all.
  EXPECT_EQ(value.mData.size(), (11u + 1u) * 2u);
  EXPECT_EQ(
      hive->QueryValue(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"InstallDate", &value),
      kFileNotFound);
  // The refusal comes from the hive itself, below any check of a handle's access rights.
  EXPECT_EQ(hive->SetValue(u"SOFTWARE", u"x", 4, nullptr, 0), kAccessDenied);
  EXPECT_EQ(hive->CreateKey(u"", u"SOFTWARE\\New", nullptr, nullptr), kAccessDenied);
  EXPECT_EQ(hive->CreateKey(u"", u"software", nullptr, nullptr), kOk);  // opens
  EXPECT_EQ(hive->DeleteKey(u"", u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
            kAccessDenied);
}

TEST(RegistryMachineHive, MissingSourcesLeaveTheValuesOut) {
  // Unreadable sources are no error. The facts stay unset and the hive is built without the values
  // that depend on them.
  auto hive = BuildMachineHive(ReadMachineFacts("/nonexistent/cpuinfo", "/nonexistent/product"));
  RegistryValue value;
  // The processor key exists even with nothing known about the processor; only its values are left
  // out.
  EXPECT_EQ(hive->OpenKey(u"", u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", nullptr),
            kOk);
  EXPECT_EQ(
      hive->QueryValue(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"~MHz", &value),
      kFileNotFound);
  EXPECT_EQ(hive->QueryValue(u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                             u"SystemProductName", &value),
            kFileNotFound);
}

}  // namespace
}  // namespace winpal
