// The version comparator, UUID generator and security message components, and the hash objects.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/components/CryptoHash.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/streams/bqMultiplexInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/components/SmallComponents.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane::testing {
namespace {

// Keeps a component manager running around each test, since the components are created by contract
// ID. It starts after the base fixture is set up and stops before that is torn down.
class SmallComponentsTest : public ComponentsTest {
 protected:
  void SetUp() override {
    ComponentsTest::SetUp();
    InitManager();
  }
  void TearDown() override {
    ShutdownManager();
    ComponentsTest::TearDown();
  }
};

// A failed creation is recorded here but doesn't stop the test, so the pointer can come back null.
// Callers assert on it before using it.
template <class T>
RefPtr<T> Create(const char* aContractID) {
  RefPtr<T> object;
  EXPECT_EQ(BQ_OK, CallCreateInstance(aContractID, getter_AddRefs(object))) << aContractID;
  return object;
}

TEST_F(SmallComponentsTest, VersionComparatorComparesThroughTheFreeFunction) {
  RefPtr<bqIVersionComparator> comparator =
      Create<bqIVersionComparator>("@halvane/kelcom/version-comparator;1");
  ASSERT_TRUE(comparator);
  struct Row {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {{"1.0", "1.0.0", 0},   {"1.0pre1", "1.0", -1}, {"1.*", "1.99", 1},
              {"1.1a", "1.1", -1},   {"1", "1.0.0.0", 0},    {"2.0b1", "2.0a1", 1},
              {"1.5+", "1.6pre", 0}, {"", "0.0", 0}};
  for (const Row& row : rows) {
    // Starts away from zero, so a row that expects equality fails if Compare reports success
    // without writing a result.
    int32_t result = 99;
    // Substrings: the component makes terminated copies.
    const std::string a = std::string(row.a) + "X";
    // The view ends just before the added X. Reading on to the terminator would turn "1.0" into
    // "1.0X", which is older than "1.0.0", and the row expecting 0 would fail.
    ASSERT_EQ(comparator->Compare(SubstringView<char>(a.c_str(), a.size() - 1),
                                  bqDependentCString(row.b), &result),
              BQ_OK);
    // Reduces the result to -1, 0 or 1, as its size carries no meaning: 7 gives 1 - 0 and -3 gives
    // 0 - 1.
    EXPECT_EQ((result > 0) - (result < 0), row.sign) << row.a << " vs " << row.b;
  }
}

TEST_F(SmallComponentsTest, UUIDGeneratorGivesVersionFourIdentifiers) {
  RefPtr<bqIUUIDGenerator> generator = Create<bqIUUIDGenerator>("@halvane/uuid-generator;1");
  ASSERT_TRUE(generator);
  // GenerateUUID allocates the identifier and the caller owns it, hence the free at the end. The
  // in-place form writes into the caller's own object.
  bqID* first = nullptr;
  ASSERT_EQ(generator->GenerateUUID(&first), BQ_OK);
  bqID second;
  ASSERT_EQ(generator->GenerateUUIDInPlace(&second), BQ_OK);
  for (const bqID* id : {static_cast<const bqID*>(first), static_cast<const bqID*>(&second)}) {
    // The version sits in the top four bits of this 16-bit field: 0x4a3f shifted right by 12 gives
    // 4.
    EXPECT_EQ(id->m2 >> 12, 4);           // version
    // The mask keeps the top two bits, which must be binary 10, so first bytes from 0x80 to 0xbf
    // pass.
    EXPECT_EQ(id->m3[0] & 0xc0, 0x80);    // variant
  }
  EXPECT_FALSE(first->Equals(second));
  free(first);
}

TEST_F(SmallComponentsTest, SecurityMessageKeepsItsTwoStrings) {
  RefPtr<bqISecurityConsoleMessage> message =
      Create<bqISecurityConsoleMessage>("@halvane/securityconsole/message;1");
  ASSERT_TRUE(message);
  // Filled beforehand to show that reading a tag that was never set empties the caller's string
  // and doesn't leave it as it was.
  bqString tag(u"old");
  ASSERT_EQ(message->GetTag(tag), BQ_OK);
  EXPECT_TRUE(tag.IsEmpty());
  ASSERT_EQ(message->SetTag(bqString(u"MixedContent")), BQ_OK);
  ASSERT_EQ(message->SetCategory(bqString(u"Security")), BQ_OK);
  bqString category;
  ASSERT_EQ(message->GetTag(tag), BQ_OK);
  ASSERT_EQ(message->GetCategory(category), BQ_OK);
  EXPECT_TRUE(tag.EqualsWideCStr(u"MixedContent"));
  EXPECT_TRUE(category.EqualsWideCStr(u"Security"));
}

// Tests the hash objects directly, with no component manager. The cryptographic library has to be
// initialised first, once for the whole suite.
class CryptoHashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(Wardlock_Init(0), WL_SUCCESS); }
};

std::string Hex(const bqCString& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t i = 0; i < aBytes.Length(); ++i) {
    // Char may be signed, and a byte such as 0x90 would then give a negative table index. As
    // unsigned it splits into 9 and 0.
    const uint8_t byte = uint8_t(aBytes[i]);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The "abc" vectors of the secure-hash and message-digest standards.
TEST_F(CryptoHashTest, DigestsMatchTheStandardVectors) {
  // Both texts stand for the same digest bytes. For MD5, 16 bytes make 32 hex digits or 24 base64
  // characters. The names mix upper and lower case, and both spellings must be accepted.
  struct Row {
    uint32_t algorithm;
    const char* name;
    const char* hex;
    const char* base64;
  } rows[] = {
      {bqICryptoHash::MD5, "md5", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
      {bqICryptoHash::SHA1, "SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
      {bqICryptoHash::SHA256, "sha256",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {bqICryptoHash::SHA384, "sha384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7",
       "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"},
      {bqICryptoHash::SHA512, "sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f",
       "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw=="},
  };
  const uint8_t abc[] = {'a', 'b', 'c'};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RefPtr<bqICryptoHash> byNumber;
    ASSERT_EQ(BQ_NewCryptoHash(row.algorithm, getter_AddRefs(byNumber)), BQ_OK);
    // Feeding "a" and then "bc" must give the digest of "abc": it depends on the joined bytes, not
    // on how they were split.
    ASSERT_EQ(byNumber->Update(abc, 1), BQ_OK);
    ASSERT_EQ(byNumber->Update(abc + 1, 2), BQ_OK);
    bqCString raw;
    // False asks for the raw digest bytes, which may include zeros, so Hex goes by length. True,
    // further down, asks for base64 text.
    ASSERT_EQ(byNumber->Finish(false, raw), BQ_OK);
    EXPECT_EQ(Hex(raw), row.hex);
    EXPECT_EQ(byNumber->Update(abc, 3), BQ_ERROR_NOT_INITIALIZED);  // finished

    // A second object is needed because the first takes no more data once finished.
    RefPtr<bqICryptoHash> byName;
    ASSERT_EQ(BQ_NewCryptoHash(bqDependentCString(row.name), getter_AddRefs(byName)), BQ_OK);
    ASSERT_EQ(byName->Update(abc, 3), BQ_OK);
    bqCString text;
    ASSERT_EQ(byName->Finish(true, text), BQ_OK);
    EXPECT_STREQ(text.get(), row.base64);
  }
}

TEST_F(CryptoHashTest, UnknownAlgorithmsLeaveTheResultAlone) {
  // A marker that points to no object. It is compared but never dereferenced, and shows that both
  // overloads leave the out parameter unwritten when they refuse an algorithm.
  bqICryptoHash* untouched = reinterpret_cast<bqICryptoHash*>(0x1);
  EXPECT_EQ(BQ_NewCryptoHash(7, &untouched), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(BQ_NewCryptoHash(bqDependentCString("sha3"), &untouched), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(untouched, reinterpret_cast<bqICryptoHash*>(0x1));
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// The classes that describe themselves answer bqIClassInfo with their interface list and the
// class ID they are registered under.
TEST_F(SmallComponentsTest, FinishedFacesAnswerClassInfo) {
  struct Row {
    const char* contractID;
    bqIID mainInterface;
  } rows[] = {
      {"@halvane/consoleservice;1", bqIConsoleService::kIID},
      {"@halvane/io/string-input-stream;1", bqIStringInputStream::kIID},
      {"@halvane/io/multiplex-input-stream;1", bqIMultiplexInputStream::kIID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contractID);
    RefPtr<bqISupports> object;
    ASSERT_EQ(CallCreateInstanceByContractID(row.contractID, bqISupports::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(object))),
              BQ_OK);
    RefPtr<bqIClassInfo> info;
    ASSERT_EQ(object->QueryInterface(bqIClassInfo::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(info))),
              BQ_OK);
    bqTArray<bqIID> iids;
    ASSERT_EQ(info->GetInterfaces(iids), BQ_OK);
    // Stops the test before element 0 of an empty list is read. The main interface is expected to
    // come first.
    ASSERT_FALSE(iids.IsEmpty());
    EXPECT_TRUE(iids[0].Equals(row.mainInterface));
    // Looks the same contract up in the static table, so the class ID the object reports is
    // checked against its registration, not against a copy kept here.
    const components::StaticModule* module =
        components::StaticComponents::LookupContractID(bqDependentCString(row.contractID));
    ASSERT_NE(module, nullptr);
    bqCID cid{};
    EXPECT_EQ(info->GetClassIDNoAlloc(&cid), BQ_OK);
    EXPECT_TRUE(cid.Equals(module->mCID));
    uint32_t flags = 0;
    EXPECT_EQ(info->GetFlags(&flags), BQ_OK);
    // Checks a single bit, so these classes may set other flags too. The pipe test below demands
    // that this flag stands alone.
    EXPECT_TRUE(flags & bqIClassInfo::THREADSAFE);
  }
}

}  // namespace
}  // namespace halvane::testing

namespace halvane::testing {
namespace {

// Pipe input streams answer the generic class information without a class ID.
TEST_F(SmallComponentsTest, PipesAnswerClassInfoWithoutAClassID) {
  RefPtr<bqIInputStream> input;
  RefPtr<bqIOutputStream> output;
  ASSERT_EQ(BQ_NewPipe(getter_AddRefs(input), getter_AddRefs(output)), BQ_OK);
  RefPtr<bqIClassInfo> pipeInfo;
  ASSERT_EQ(input->QueryInterface(bqIClassInfo::kIID,
                                  reinterpret_cast<void**>(getter_AddRefs(pipeInfo))),
            BQ_OK);
  struct Row {
    // A plain pointer that owns nothing; pipeInfo holds the reference while the loop runs.
    bqIClassInfo* info;
    bqIID first;
  } rows[] = {{pipeInfo, bqIInputStream::kIID}};
  for (const Row& row : rows) {
    bqTArray<bqIID> iids;
    ASSERT_EQ(row.info->GetInterfaces(iids), BQ_OK);
    ASSERT_FALSE(iids.IsEmpty());
    EXPECT_TRUE(iids[0].Equals(row.first));
    bqCID cid{};
    EXPECT_EQ(row.info->GetClassIDNoAlloc(&cid), BQ_ERROR_NOT_AVAILABLE);
    // Starts as a non-null marker, so the null check proves that GetClassID clears the pointer
    // when it fails. The caller is left with nothing to free.
    bqCID* heap = reinterpret_cast<bqCID*>(1);
    EXPECT_EQ(row.info->GetClassID(&heap), BQ_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(heap, nullptr);
    uint32_t flags = 0;
    EXPECT_EQ(row.info->GetFlags(&flags), BQ_OK);
    EXPECT_EQ(flags, bqIClassInfo::THREADSAFE);
  }
}

}  // namespace
}  // namespace halvane::testing
