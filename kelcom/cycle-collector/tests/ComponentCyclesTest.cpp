/*
 * Puts a mutable array and a variant through cycle collection, both as garbage and as live
 * objects, and checks which array kind offers a participant. The graphs are built in an inner
 * scope, so that when bqCycleCollector_collect runs, the remaining references are those inside the
 * graph plus the ones a test keeps on purpose. The result and the freed count then tell whether
 * the cycle was found.
 */
#include <gtest/gtest.h>

#include "kelcom/containers/bqArray.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/cycle-collector/tests/CycleCollectorTestSupport.h"
#include "kelcom/reflect/bqVariant.h"

namespace halvane::testing {
namespace {

// The component classes with participants: an array and a variant that hold each other are
// garbage once nobody else holds them.
TEST(ComponentCyclesTest, ArrayAndVariantHoldingEachOtherAreCollected) {
  Journal journal;
  ScopedCollector collector;
  RefPtr<TestNode> witness = new TestNode(&journal, "witness");
  {
    RefPtr<bqIMutableArray> array = NewMutableArray(true);
    RefPtr<bqVariantCC> variant = new bqVariantCC();
    ASSERT_EQ(variant->SetAsISupports(array), BQ_OK);
    ASSERT_EQ(array->AppendElement(static_cast<bqIVariant*>(variant.get())), BQ_OK);
    ASSERT_EQ(array->AppendElement(witness), BQ_OK);
  }
  witness = nullptr;  // now held only by the array, and garbage with it
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
  // The array, the variant and the witness make three: the witness is in no cycle itself but hangs
  // off the garbage array.
  EXPECT_EQ(bqCycleCollector_lastResults()->mFreedRefCounted, 3u);
  EXPECT_EQ(journal.Count("delete:witness"), 1u);
}

TEST(ComponentCyclesTest, HeldArrayKeepsTheVariantAlive) {
  Journal journal;
  ScopedCollector collector;
  RefPtr<bqIMutableArray> array = NewMutableArray(true);
  {
    RefPtr<bqVariantCC> variant = new bqVariantCC();
    ASSERT_EQ(variant->SetAsISupports(array), BQ_OK);
    ASSERT_EQ(array->AppendElement(static_cast<bqIVariant*>(variant.get())), BQ_OK);
  }
  // The local array reference comes from outside the cycle, so the collection finds nothing to
  // free and answers false.
  EXPECT_FALSE(bqCycleCollector_collect(CCReason::API, nullptr));
  EXPECT_EQ(array->Count(), 1u);
  RefPtr<bqIVariant> variant;
  ASSERT_EQ(array->QueryElementAt(0, bqIVariant::kIID, reinterpret_cast<void**>(getter_AddRefs(variant))), BQ_OK);
  EXPECT_EQ(variant->GetDataType(), bqIDataType::DATA_INTERFACE_WITH_IID);
  // Both locals must go: either one alone would keep the whole cycle alive, since array and
  // variant own each other.
  variant = nullptr;
  array = nullptr;
  EXPECT_TRUE(bqCycleCollector_collect(CCReason::API, nullptr));
}

TEST(ComponentCyclesTest, ArrayOffTheMainThreadIsThePlainKind) {
  ScopedCollector collector;
  RefPtr<bqIMutableArray> array = NewMutableArray(false);
  void* participant = nullptr;
  EXPECT_EQ(array->QueryInterface(bqCycleCollectionParticipantQuery::kIID, &participant),
            BQ_NOINTERFACE);
  RefPtr<bqIMutableArray> cc = NewMutableArray(true);
  ASSERT_EQ(cc->QueryInterface(bqCycleCollectionParticipantQuery::kIID, &participant), BQ_OK);
  EXPECT_STREQ(static_cast<bqCycleCollectionParticipant*>(participant)->ClassName(), "bqArrayCC");
}

}  // namespace
}  // namespace halvane::testing
