#include <gtest/gtest.h>

#include <string>

#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "kelcom/base/Seam.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/SeamTable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/streams/bqIBufferedStreams.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqIFileStreams.h"

namespace halvane {
namespace {

// Every slot of every seam has a default: a slot left out of a designated initialiser would be
// null and stop the first caller.
TEST(SeamTable, EveryDefaultSlotIsSet) {
  ASSERT_FALSE(KelcomSeamTable().empty());
  for (const SeamRow& row : KelcomSeamTable()) {
    ASSERT_GT(row.mSlotCount, 0u) << row.mName;
    for (size_t i = 0; i < row.mSlotCount; ++i) {
      EXPECT_TRUE(SeamDefaultSlotIsSet(row, i)) << row.mName << " slot " << i;
    }
  }
}

// Never done: a loop over it ends only when the quit phase is reached.
class NeverDone final : public bqINestedEventLoopCondition {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult IsDone(bool* aDone) override {
    ++mCalls;
    *aDone = false;
    return BQ_OK;
  }
  int mCalls = 0;

 private:
  ~NeverDone() = default;
};
BQ_IMPL_ISUPPORTS(NeverDone, bqINestedEventLoopCondition)

TEST(SeamTable, StartUpFillsEverySlotAndWiresTheShutdownPhasesToNestedLoops) {
  ASSERT_EQ(BQ_InitMinimalKelcom(), BQ_OK);
  for (const SeamRow& row : KelcomSeamTable()) {
    for (size_t i = 0; i < row.mSlotCount; ++i) {
      EXPECT_TRUE(SeamInstalledSlotIsSet(row, i)) << row.mName << " slot " << i;
    }
  }
  // The threading core sees the lifecycle's phases: a loop that may quit at
  // "AppShutdownConfirmed" returns at once after it.
  EXPECT_EQ(GetThreadsServiceHooks().currentShutdownPhase(), 0u);
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownConfirmed);
  ASSERT_EQ(GetThreadsServiceHooks().currentShutdownPhase(),
            uint32_t(ShutdownPhase::AppShutdownConfirmed));
  RefPtr<NeverDone> condition = new NeverDone();
  EXPECT_EQ(SpinUntilCondition("quit", condition, 1), BQ_OK);
  EXPECT_EQ(condition->mCalls, 0);

  // The temporary-file remover asks the process type rather than taking every process for the
  // parent.
  EXPECT_TRUE(AnonTempFileSeam().Get().isParentProcess());
  {
    ServicesHooks content = GetServicesHooks();
    content.currentProcessType = [] { return uint32_t(2); };
    AutoSeamOverride guard(ServicesSeam(), content);
    EXPECT_FALSE(AnonTempFileSeam().Get().isParentProcess());
  }

  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  // The main thread's events are back on the services' own queue.
  EXPECT_EQ(GetMainThreadEventHooks().dispatchToMainThread,
            MainThreadEventSeam().Defaults().dispatchToMainThread);
  halvane::detail::ResetKelcomForTesting();
}

// Received file and buffered stream params rebuild into the networking base's classes.
TEST(SeamTable, StartUpGivesTheIPCLayerTheFileAndBufferedStreams) {
  ASSERT_EQ(BQ_InitMinimalKelcom(), BQ_OK);
  RefPtr<bqIInputStream> file = ipc::GetIPCStreamHooks().newFileInputStream();
  RefPtr<bqIInputStream> buffered = ipc::GetIPCStreamHooks().newBufferedInputStream();
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  halvane::detail::ResetKelcomForTesting();
  RefPtr<bqIFileInputStream> fileFace;
  EXPECT_TRUE(file && BQ_SUCCEEDED(CallQueryInterface(file.get(), getter_AddRefs(fileFace))));
  RefPtr<bqIBufferedInputStream> bufferedFace;
  EXPECT_TRUE(buffered &&
              BQ_SUCCEEDED(CallQueryInterface(buffered.get(), getter_AddRefs(bufferedFace))));
}

// A received random-access stream rebuilds into the networking base's file random-access stream;
// one sent without an open file fails its reads as the sender's did.
TEST(SeamTable, StartUpGivesTheIPCLayerTheFileRandomAccessStream) {
  ASSERT_EQ(BQ_InitMinimalKelcom(), BQ_OK);
  RefPtr<ipc::RandomAccessStream> stream = ipc::DeserializeRandomAccessStream(
      ipc::RandomAccessStreamParams(ipc::FileRandomAccessStreamParams{}));
  ASSERT_TRUE(stream);
  RefPtr<bqIFileRandomAccessStream> file;
  ASSERT_EQ(CallQueryInterface(stream->Stream(), getter_AddRefs(file)), BQ_OK);
  char byte;
  uint32_t read = 0;
  EXPECT_EQ(file->InputStream()->Read(&byte, 1, &read), BQ_ERROR_FILE_NOT_FOUND);
  file = nullptr;
  stream = nullptr;
  EXPECT_EQ(BQ_ShutdownKelcom(nullptr), BQ_OK);
  halvane::detail::ResetKelcomForTesting();
  EXPECT_FALSE(ipc::DeserializeRandomAccessStream(
      ipc::RandomAccessStreamParams(ipc::FileRandomAccessStreamParams{})));
}

uint32_t ProcessTypeOne() { return 1; }
uint32_t ProcessTypeTwo() { return 2; }

TEST(SeamGuard, RestoresWhatWasInstalledInReverseOrder) {
  const ServicesHooks before = GetServicesHooks();
  {
    ServicesHooks one = before;
    one.currentProcessType = ProcessTypeOne;
    AutoSeamOverride outer(ServicesSeam(), one);
    EXPECT_EQ(GetServicesHooks().currentProcessType(), 1u);
    {
      ServicesHooks two = GetServicesHooks();
      two.currentProcessType = ProcessTypeTwo;
      AutoSeamOverride inner(ServicesSeam(), two);
      EXPECT_EQ(GetServicesHooks().currentProcessType(), 2u);
      // Other slots stay as they were.
      EXPECT_EQ(GetServicesHooks().isSafeToRunScript, before.isSafeToRunScript);
    }
    EXPECT_EQ(GetServicesHooks().currentProcessType(), 1u);
  }
  EXPECT_EQ(GetServicesHooks().currentProcessType, before.currentProcessType);
}

}  // namespace
}  // namespace halvane
