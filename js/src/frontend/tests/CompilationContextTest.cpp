/*
 * Exercises the compilation context: its stack quota, its pooled name maps, the errors and
 * warnings it collects, and their conversion into exceptions and reporter calls on a JSContext.
 * Most tests drive a context directly and read its flags back. The conversion tests share a
 * fixture that pairs it with a runtime context: records made by MakeRecord are handed over,
 * converted, then checked through the pending exception and a shared warning string.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Quotas are nine tenths of the size, rounded down, so 10 gives 9 and 1 gives 0. The last two rows
// also pin double rounding: nine tenths of 2^63 is 8301034833169298227.2, but the row expects the
// nearby double ending in 432, so exact integer arithmetic would fail here.
TEST(CompilationContext, ThreadStackQuotaFromSize) {
  struct Row {
    uint64_t size;
    uint64_t quota;
  } rows[] = {
      {0, 0},
      {1, 0},
      {10, 9},
      {1048576, 943718},
      {8388608, 7549747},
      {uint64_t(1) << 63, 8301034833169298432ull},
      {~uint64_t(0), 16602069666338596864ull},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JS::ThreadStackQuotaFromSize(row.size), row.quota) << row.size;
  }
}

TEST(CompilationContext, StackQuotaZeroMeansNoLimit) {
  CompilationContext* cx = JS::CreateCompilationContext();
  ASSERT_NE(cx, nullptr);
  JS::SetNativeStackQuota(cx, 0);
  EXPECT_EQ(cx->StackLimit(), 0u);
  int local = 0;
  // The address of a local serves as the current stack position.
  EXPECT_TRUE(cx->CheckRecursion(&local));
  EXPECT_FALSE(cx->HadOverRecursed());

  // A quota smaller than what this frame already uses trips the check at once.
  JS::SetNativeStackQuota(cx, 16);
  EXPECT_NE(cx->StackLimit(), 0u);
  EXPECT_FALSE(cx->CheckRecursion(&local));
  EXPECT_TRUE(cx->HadOverRecursed());
  EXPECT_TRUE(cx->HadErrors());
  // The recorded over-recursion does not make later checks fail; only the present limit counts.
  JS::SetNativeStackQuota(cx, 1 << 20);
  EXPECT_TRUE(cx->CheckRecursion(&local));
  JS::DestroyCompilationContext(cx);
  // Destroying null must be harmless; the fixture's TearDown relies on this if SetUp stops before
  // creating mCompile.
  JS::DestroyCompilationContext(nullptr);
}

TEST(CompilationContext, PooledMapGrowsToTableAndComesBackEmpty) {
  CompilationContext* cx = JS::CreateCompilationContext();
  ASSERT_NE(cx, nullptr);
  NameCollectionPool* pool = cx->NameCollections();
  ASSERT_NE(pool, nullptr);
  PooledNameMap* map = pool->AcquireMap(cx);
  ASSERT_NE(map, nullptr);
  // Values shifted by 40 bits do not fit in 32, so a truncated value would show up in the lookups
  // below. 24 entries are the most that stay out of a table.
  for (uint32_t key = 1; key <= 24; ++key) {
    ASSERT_TRUE(map->Put(key * 7, uint64_t(key) << 40));
  }
  EXPECT_FALSE(map->IsTable());
  ASSERT_TRUE(map->Put32(7, 99));  // replacing keeps the count
  EXPECT_EQ(map->Count(), 24u);
  // The 25th distinct key forces the move to a table, which must carry over the existing entries.
  ASSERT_TRUE(map->Put(25 * 7, 25));
  EXPECT_TRUE(map->IsTable());
  EXPECT_EQ(map->TableCapacity(), 64u);
  EXPECT_EQ(map->Count(), 25u);
  // Starts at 2 because key 7 was overwritten with 99 and is checked separately.
  for (uint32_t key = 2; key <= 25; ++key) {
    const uint64_t* value = map->Lookup(key * 7);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, key == 25 ? 25 : uint64_t(key) << 40);
  }
  EXPECT_EQ(*map->Lookup(7), 99u);
  EXPECT_EQ(map->Lookup(8), nullptr);

  // The pool keeps the returned map allocated, so the next acquire yields the same pointer,
  // emptied and out of table form.
  pool->ReturnMap(map);
  PooledNameMap* again = pool->AcquireMap(cx);
  EXPECT_EQ(again, map);
  EXPECT_FALSE(again->IsTable());
  EXPECT_EQ(again->Count(), 0u);
  EXPECT_EQ(again->Lookup(7), nullptr);
  EXPECT_EQ(pool->AllocatedMapCount(), 1u);

  // No purge while a compilation is active.
  pool->ReturnMap(again);
  pool->AddActiveCompilation();
  pool->Purge();
  EXPECT_EQ(pool->AllocatedMapCount(), 1u);
  pool->RemoveActiveCompilation();
  // Frees the pooled map, so neither map nor again may be used after this.
  pool->Purge();
  EXPECT_EQ(pool->AllocatedMapCount(), 0u);
  JS::DestroyCompilationContext(cx);
}

TEST(CompilationContextDeathTest, SwitchingATableAgainStops) {
  PooledNameMap map;
  // Twenty-five keys already turn the map into a table, so the explicit switch below must hit the
  // release assertion.
  for (uint32_t key = 1; key <= 25; ++key) {
    ASSERT_TRUE(map.Put(key, key));
  }
  EXPECT_DEATH((void)map.SwitchToTable(), "HLV_RELEASE_ASSERT\\(is<T>\\(\\)\\)");
}

// Fills the caller's record and returns the same pointer, so a call can be nested in SetError or
// AddWarning. A null aArg passes no argument array. The check is an EXPECT because gtest's ASSERT
// macros need a function returning void.
CompileErrorRecord* MakeRecord(CompileErrorRecord* aRecord, unsigned aNumber, const char* aArg) {
  const char* args[] = {aArg};
  EXPECT_TRUE(ExpandErrorMessage(nullptr, nullptr, aNumber, aArg ? args : nullptr,
                                 ErrorArgumentsEncoding::Utf8, aRecord, nullptr));
  aRecord->errorNumber = aNumber;
  aRecord->isWarning = aRecord->exceptionType == JS::JSEXN_WARN;
  return aRecord;
}

class ConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
    ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
    // The lambda captures nothing, so it can only reach the static sWarnings. Each message ends in
    // "|", which makes both count and order visible.
    mCx->runtime()->warningReporter = [](JSContext*, JS::ErrorReport* aReport) {
      sWarnings += aReport->message;
      sWarnings += "|";
    };
    // Static storage outlives each fixture object, so text from an earlier test must be dropped.
    sWarnings.clear();
    mCompile = JS::CreateCompilationContext();
    ASSERT_NE(mCompile, nullptr);
  }
  void TearDown() override {
    JS::DestroyCompilationContext(mCompile);
    JS::DestroyContext(mCx);
  }
  // Gives an empty string when the pending exception is not a test error object.
  std::string PendingMessage() {
    test::TestErrorObject* error = test::AsTestError(mCx->UnwrappedException());
    return error ? error->report->message : "";
  }

  // As a fixture member, this is destroyed only after TearDown has destroyed mCx.
  test::TestCellScope mCells;
  JSContext* mCx = nullptr;
  CompilationContext* mCompile = nullptr;
  static std::string sWarnings;
};
std::string ConversionTest::sWarnings;

TEST_F(ConversionTest, ErrorThenWarningsInOrder) {
  CompileErrorRecord error, w1, w2;
  mCompile->SetError(MakeRecord(&error, JSMSG_ILLEGAL_CHARACTER, "U+0040"));
  ASSERT_TRUE(mCompile->AddWarning(MakeRecord(&w1, JSMSG_DEPRECATED_PRAGMA, "sourceURL")));
  ASSERT_TRUE(mCompile->AddWarning(MakeRecord(&w2, JSMSG_DEPRECATED_PRAGMA, "sourceMappingURL")));
  EXPECT_EQ(mCompile->WarningCount(), 2u);
  // The moved-from records no longer own their texts.
  EXPECT_FALSE(error.ownsMessage);
  // The error becomes the pending exception, while the warnings go to the reporter in the order
  // they were added.
  EXPECT_TRUE(JS::ReportCompilationErrors(mCx, mCompile));
  EXPECT_EQ(PendingMessage(), "illegal character U+0040");
  EXPECT_EQ(sWarnings,
            "Using //@ to indicate sourceURL pragmas is deprecated. Use //# instead|"
            "Using //@ to indicate sourceMappingURL pragmas is deprecated. Use //# instead|");
  mCx->ClearExceptionIfThrowing();

  // Emptied first, so that any text found afterwards could only come from the Ignore conversion.
  sWarnings.clear();
  EXPECT_TRUE(mCompile->ConvertToRuntimeErrors(mCx, CompilationContext::WarningMode::Ignore));
  EXPECT_EQ(sWarnings, "");
  mCx->ClearExceptionIfThrowing();
}

TEST_F(ConversionTest, OutOfMemoryComesAloneAndFirst) {
  CompileErrorRecord error;
  mCompile->SetError(MakeRecord(&error, JSMSG_ILLEGAL_CHARACTER, "U+0040"));
  mCompile->OnOutOfMemory();
  mCompile->OnOverRecursed();
  // Out of memory makes the conversion return false and wins over both the stored error and the
  // over-recursion, although it was not recorded first.
  EXPECT_FALSE(JS::ReportCompilationErrors(mCx, mCompile));
  EXPECT_TRUE(mCx->isThrowingOutOfMemory());
  EXPECT_TRUE(mCompile->HasError());  // kept for inspection
  mCx->ClearExceptionIfThrowing();
  mCx->ResetPendingException();
}

TEST_F(ConversionTest, OverRecursionThenAllocationOverflow) {
  mCompile->OnOverRecursed();
  mCompile->OnAllocationOverflow();
  EXPECT_TRUE(JS::ReportCompilationErrors(mCx, mCompile));
  // The later report replaces the earlier pending one.
  EXPECT_EQ(PendingMessage(), "allocation size overflow");
  mCx->ClearExceptionIfThrowing();
}

TEST(CompilationContext, ClearErrorsKeepsUnusedExtraBindings) {
  CompilationContext* cx = JS::CreateCompilationContext();
  ASSERT_NE(cx, nullptr);
  CompileErrorRecord error, warning;
  cx->SetError(MakeRecord(&error, JSMSG_ILLEGAL_CHARACTER, "U+0040"));
  ASSERT_TRUE(cx->AddWarning(MakeRecord(&warning, JSMSG_DEPRECATED_PRAGMA, "sourceURL")));
  cx->OnOutOfMemory();
  cx->SetExtraBindingsUnused(true);
  cx->ClearErrors();
  EXPECT_FALSE(cx->HasError());
  EXPECT_EQ(cx->WarningCount(), 0u);
  EXPECT_FALSE(cx->HadOutOfMemory());
  // With the error, warning and out-of-memory flag gone, the unused extra bindings alone keep
  // HadErrors true.
  EXPECT_TRUE(cx->HadErrors());
  cx->SetExtraBindingsUnused(false);
  EXPECT_FALSE(cx->HadErrors());

  // A new error replaces the old one.
  CompileErrorRecord first, second;
  cx->SetError(MakeRecord(&first, JSMSG_ILLEGAL_CHARACTER, "U+0001"));
  cx->SetError(MakeRecord(&second, JSMSG_ILLEGAL_CHARACTER, "U+0002"));
  EXPECT_STREQ(cx->Error()->message, "illegal character U+0002");
  JS::DestroyCompilationContext(cx);
}

TEST(CompilationContext, SizeOverflowIsNotOutOfMemory) {
  CompilationContext cx;
  // The product does not fit in size_t: with 64 bits it would wrap to SIZE_MAX - 3. The overflow
  // must be caught before allocating, or the failure would look like out of memory.
  EXPECT_EQ(cx.MallocArray(SIZE_MAX / 2, 4), nullptr);
  EXPECT_TRUE(cx.HadAllocationOverflow());
  EXPECT_FALSE(cx.HadOutOfMemory());
}

}  // namespace
}  // namespace js
