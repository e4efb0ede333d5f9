// Performance probes over this host's event-tracing calls, which register providers but never
// see a trace controller.
#include <gtest/gtest.h>

#include "kelcom/build/PerfProbe.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane::probes {
namespace {

constexpr GUID kApplication = {0x1a2b3c4d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kEvent = {0x5e6f7a8b, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};

class PerfProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    mManager = new ProbeManager(kApplication, bqCString("Application startup probe"));
    mProbe = mManager->GetProbe(kEvent, bqCString("kelcom-shutdown"));
  }
  RefPtr<ProbeManager> mManager;
  RefPtr<Probe> mProbe;
};

TEST_F(PerfProbeTest, TriggersWriteNothingUntilAControllerEnables) {
  ASSERT_EQ(mManager->StartRegistration(), BQ_OK);
  EXPECT_EQ(mProbe->Trigger(), BQ_OK);
  // Disabling (even unasked) leaves the probes silent.
  EXPECT_EQ(ProbeManager::ControlCallback(WMI_DISABLE_EVENTS, mManager.get(), nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(mManager->IsActiveForTesting());
  EXPECT_EQ(mProbe->Trigger(), BQ_OK);
}

TEST_F(PerfProbeTest, ControlRequests) {
  // This host has no trace sessions: the logger handle of an enable request cannot be had.
  EXPECT_EQ(ProbeManager::ControlCallback(WMI_ENABLE_EVENTS, mManager.get(), nullptr, nullptr),
            ULONG(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(mManager->IsActiveForTesting());
  // Active without a session: the event cannot be written and the trigger says so.
  EXPECT_EQ(mProbe->Trigger(), BQ_ERROR_FAILURE);
  EXPECT_EQ(ProbeManager::ControlCallback(6, mManager.get(), nullptr, nullptr),
            ULONG(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ProbeManager::ControlCallback(WMI_DISABLE_EVENTS, mManager.get(), nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(mProbe->Trigger(), BQ_OK);
}

TEST_F(PerfProbeTest, AProbeOutlivingItsManagerStaysSilent) {
  mManager = nullptr;
  EXPECT_EQ(mProbe->Trigger(), BQ_OK);
}

}  // namespace
}  // namespace halvane::probes
