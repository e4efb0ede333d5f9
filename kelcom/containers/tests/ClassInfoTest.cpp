// The static class-information object: its answers and its singleton lifetime.
#include <gtest/gtest.h>

#include "kelcom/containers/StaticClassInfo.h"

namespace {

constexpr bqCID kTestCID = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

// The order counts: the first test expects bqIClassInfo at index 0.
bqresult TestInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(aArray, {bqIClassInfo::kIID, bqISupports::kIID});
}

// Succeeds with a null helper, which the tests tell apart from a record that has no helper
// function at all.
bqresult TestHelper(bqISupports** aHelper) {
  *aHelper = nullptr;
  return BQ_OK;
}

const StaticClassInfoData kWithHelper = {TestInterfaces, TestHelper, bqIClassInfo::THREADSAFE,
                                         kTestCID};
const StaticClassInfoData kWithoutHelper = {TestInterfaces, nullptr, 0, kTestCID};

// Reads each answer back through the interface. The out values of the getters expected to fail
// start non-empty or non-null, so the checks show that a failing getter still overwrites them.
TEST(StaticClassInfo, AnswersFromItsRecord) {
  void* raw = nullptr;
  ASSERT_EQ(QueryStaticClassInfo<kWithHelper>(&raw), BQ_OK);
  auto* info = static_cast<bqIClassInfo*>(raw);

  bqTArray<bqIID> iids;
  ASSERT_EQ(info->GetInterfaces(iids), BQ_OK);
  ASSERT_EQ(iids.Length(), 2u);
  EXPECT_TRUE(iids[0].Equals(bqIClassInfo::kIID));
  uint32_t flags = 0;
  EXPECT_EQ(info->GetFlags(&flags), BQ_OK);
  EXPECT_EQ(flags, bqIClassInfo::THREADSAFE);
  bqCID cid{};
  EXPECT_EQ(info->GetClassIDNoAlloc(&cid), BQ_OK);
  EXPECT_TRUE(cid.Equals(kTestCID));

  bqCString contract("unchanged");
  EXPECT_EQ(info->GetContractID(contract), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_TRUE(contract.IsVoid());
  bqCString description;
  EXPECT_EQ(info->GetClassDescription(description), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_TRUE(description.IsVoid());
  // An address that is never dereferenced; it only has to differ from null.
  bqCID* heapCID = reinterpret_cast<bqCID*>(1);
  EXPECT_EQ(info->GetClassID(&heapCID), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(heapCID, nullptr);
  bqISupports* helper = reinterpret_cast<bqISupports*>(1);
  EXPECT_EQ(info->GetScriptableHelper(&helper), BQ_OK);
  EXPECT_EQ(helper, nullptr);
}

TEST(StaticClassInfo, IsOneUncountedObjectPerRecord) {
  void* first = nullptr;
  void* second = nullptr;
  void* other = nullptr;
  ASSERT_EQ(QueryStaticClassInfo<kWithHelper>(&first), BQ_OK);
  ASSERT_EQ(QueryStaticClassInfo<kWithHelper>(&second), BQ_OK);
  ASSERT_EQ(QueryStaticClassInfo<kWithoutHelper>(&other), BQ_OK);
  // The record is the template argument, so two queries for one record must give the same address
  // and a second record a different one.
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  auto* info = static_cast<bqIClassInfo*>(other);
  // Release must answer 1 here and not 0, as the object is used again below.
  EXPECT_EQ(info->AddRef(), 2u);
  EXPECT_EQ(info->Release(), 1u);
  bqISupports* helper = nullptr;
  // With a null helper function in the record the getter reports BQ_ERROR_NOT_IMPLEMENTED, where
  // kWithHelper gave BQ_OK and a null helper.
  EXPECT_EQ(info->GetScriptableHelper(&helper), BQ_ERROR_NOT_IMPLEMENTED);
  void* asSupports = nullptr;
  EXPECT_EQ(info->QueryInterface(bqISupports::kIID, &asSupports), BQ_OK);
  EXPECT_EQ(asSupports, other);
}

}  // namespace
