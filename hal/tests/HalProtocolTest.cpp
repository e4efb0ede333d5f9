// The hardware abstraction protocol in one process: the content side on the main thread, the
// parent side (and with it the parent's layer) on a worker thread, both under a test top-level
// protocol standing in for the content protocol. Also the wire forms of the records with their
// read-error texts, hostile messages handed to the parent's dispatcher, and the sandbox path of
// a content process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "hal/HalNeighbours.h"
#include "hal/HalWakeLock.h"
#include "hal/sandbox/HalSandbox.h"
#include "hal/tests/HalTestSupport.h"
#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/PTestMultiMgrsChild.h"
#include "ipc/generated/PTestMultiMgrsParent.h"
#include "ipc/generated/PTestShellChild.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/core/HostSettings.h"

namespace hal::testing {
namespace {

using halvane::hal_sandbox::HalChildActor;
using halvane::hal_sandbox::HalParentActor;
using halvane::hal_sandbox::PHalChild;
using halvane::hal_sandbox::PHalParent;
using halvane::ipc::ActorId;
using halvane::ipc::IPCResult;
using MessagePtr = std::unique_ptr<IPC::Message>;

// Registered once for the whole test program, so the log manager and the actor layer are installed
// before the first fixture's SetUp; the actor layer is what lets the managed protocols below be
// opened at all.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::ipc::InstallActorLayer();
  }
};
// Registration happens while statics are initialized, which is before RUN_ALL_TESTS; gtest takes
// ownership of the object and deletes it. The pointer itself is unused, hence the attribute.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// The id under which the parent's actor books this content process's wake locks. It differs from
// 0, the id that shows up for locks taken directly in the parent's layer, so a test can tell the
// two holders apart.
constexpr uint64_t kChildId = 77;

bqString Topic(const char* aText) {
  bqString topic;
  topic.AssignNarrowText(aText);
  return topic;
}

// What crossed: "type flags" of every message the parent received and of the replies it made.
class Traffic {
 public:
  // Called on the parent's thread while the test reads on the main thread, so both methods take
  // the lock.
  void Add(uint32_t aType, uint32_t aFlags) {
    std::lock_guard<std::mutex> lock(mLock);
    mSeen.push_back({aType, aFlags});
  }
  // Gives the flags of the first message of that type, or 0 when none was recorded. Since no
  // expected value in the tests is 0, a message that never arrived fails the same comparison as
  // one with wrong flags.
  uint32_t FlagsOf(uint32_t aType) {
    std::lock_guard<std::mutex> lock(mLock);
    for (auto& [type, flags] : mSeen) {
      if (type == aType) return flags;
    }
    return 0;
  }

 private:
  std::mutex mLock;
  std::vector<std::pair<uint32_t, uint32_t>> mSeen;
};

// The parent's actor with its traffic recorded and its fatal errors kept instead of stopping.
class RecordingParent final : public HalParentActor {
 public:
  explicit RecordingParent(Traffic* aTraffic) : HalParentActor(kChildId), mTraffic(aTraffic) {}
  // The dispatcher has two entry points, and both are overridden: this one for messages without an
  // immediate reply, the other for synchronous queries. Recording comes before the base call, so a
  // message the dispatcher refuses is still counted.
  int32_t OnMessageReceived(const IPC::Message& aMessage) override {
    mTraffic->Add(aMessage.type(), aMessage.flags());
    return HalParentActor::OnMessageReceived(aMessage);
  }
  int32_t OnMessageReceived(const IPC::Message& aMessage,
                            std::unique_ptr<IPC::Message>* aReply) override {
    mTraffic->Add(aMessage.type(), aMessage.flags());
    int32_t result = HalParentActor::OnMessageReceived(aMessage, aReply);
    // The reply exists only after the base class has run the handler, and stays null when the
    // message was refused, so it is checked before its type and flags are read.
    if (*aReply) mTraffic->Add((*aReply)->type(), (*aReply)->flags());
    return result;
  }
  // Keeps the text as a string of its own and returns, so a refused message leaves the process
  // running and the test can look at both the result code and the text.
  void FatalError(const char* aText) override {
    std::lock_guard<std::mutex> lock(mLock);
    mFatal.push_back(aText);
  }
  std::vector<std::string> Fatal() {
    std::lock_guard<std::mutex> lock(mLock);
    return mFatal;
  }
 private:
  Traffic* mTraffic;
  std::mutex mLock;
  std::vector<std::string> mFatal;
};

// The content side, recording the notifications (forwarding them into this process's layer
// would hand them to the parent's actor again, which observes in this same process).
class RecordingChild final : public HalChildActor {
 public:
  IPCResult RecvNotifyBatteryChange(const BatteryInformation& aInfo) override {
    mLog.push_back("battery " + std::to_string(aInfo.chargeLevel()));
    return IPCResult::Ok();
  }
  IPCResult RecvNotifyNetworkChange(const NetworkInformation& aInfo) override {
    mLog.push_back("network " + std::to_string(aInfo.connectionType()));
    return IPCResult::Ok();
  }
  IPCResult RecvNotifyWakeLockChange(const WakeLockInformation& aInfo) override {
    mLog.push_back("wakelock " + std::to_string(aInfo.lockCount()));
    return IPCResult::Ok();
  }
  IPCResult RecvNotifySensorChange(const SensorData& aData) override {
    mLog.push_back("sensor " + std::to_string(uint32_t(aData.sensor())));
    return IPCResult::Ok();
  }
  // Sees whatever reaches the child through this entry point, notifications as well as the
  // asynchronous answer to the orientation lock. That answer never passes the parent's dispatcher,
  // so the child is the place to look for it.
  int32_t OnMessageReceived(const IPC::Message& aMessage) override {
    mFlags.push_back({aMessage.type(), aMessage.flags()});
    return HalChildActor::OnMessageReceived(aMessage);
  }
  // No lock here, unlike the parent's records: the child receives on the main thread, and the
  // tests read on the same thread.
  std::vector<std::string> mLog;
  std::vector<std::pair<uint32_t, uint32_t>> mFlags;
};

class TestHost final : public halvane::ipc::test::PTestMultiMgrsParent {
 public:
  explicit TestHost(Traffic* aTraffic) : mTraffic(aTraffic) {}
  PHalParent* AllocPHalParent() override {
    // The pointer is kept for the fixture, which may read it only after a Flush: the child's
    // constructor message is asynchronous, and until the worker has handled it mActor is still
    // null.
    mActor = new RecordingParent(mTraffic);
    return mActor;
  }
  void DeallocPHalParent(PHalParent* aActor) override {
    delete aActor;
    // Set after the delete, so a main thread that sees true knows the actor's destructors have
    // finished. The empty runnable that follows gives the main loop an event, so that a waiting
    // SpinUntil tests its condition again. mActor is not cleared, so nothing may go through it
    // from here on.
    mDeallocated = true;
    (void)halvane::DispatchToMainThread(halvane::NewRunnableFunction("wake", [] {}));
  }
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  RecordingParent* mActor = nullptr;
  std::atomic<bool> mDeallocated{false};
  std::vector<std::string> mFatal;

 private:
  Traffic* mTraffic;
};

class TestGuest final : public halvane::ipc::test::PTestMultiMgrsChild {
 public:
  // The concrete type matters: the fixture casts the result of SendPHalConstructor down to
  // RecordingChild, which holds only as long as this method creates one.
  PHalChild* AllocPHalChild() override { return new RecordingChild(); }
  void DeallocPHalChild(PHalChild* aActor) override { delete aActor; }
  // The stand-in content protocol also carries the test shell, which these tests never make.
  RefPtr<halvane::ipc::PTestShellChild> AllocPTestShellChild() override { return nullptr; }
};

// Connects a recording child on the main thread to a recording parent on mWorker. The layer the
// parent's actor calls is this process's own, and it is used on the worker, so a test that wants
// to act as the parent goes through OnWorker, and one that needs its asynchronous sends handled
// calls Flush first.
class HalProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_TRUE(mMain.Ok());
    halvane::ipc::StartIpcIoThreadParent();
    // Wake lock counts and the sandbox's child state are process-wide and would carry over from an
    // earlier test, so they are cleared both here and in TearDown.
    hal_impl::detail::ResetWakeLocksForTesting();
    halvane::hal_sandbox::detail::ResetSandboxForTesting();
    InitHal();
    // Pins the battery reading to a fixture directory instead of the machine's own power supply;
    // the values it yields, half charged with 9000 remaining, are what
    // QueriesAnswerTheParentsValues expects.
    winpal::SetPowerSupplyRoot(std::string(PLATFORM_WIN_TEST_DATA "/power/discharging"));
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Hal Parent"), getter_AddRefs(mWorker)), BQ_OK);
    mHost = new TestHost(&mTraffic);
    mGuest = new TestGuest();
    // The host is created on this thread but lives on mWorker once opened; the guest stays on the
    // main thread.
    ASSERT_TRUE(mGuest->OpenInProcess(mHost, mWorker, halvane::ipc::ChildSide));
    mChild = static_cast<RecordingChild*>(mGuest->SendPHalConstructor());
    ASSERT_NE(mChild, nullptr);
    // The constructor call returns as soon as the message is sent. The synchronous query inside
    // Flush is answered after it, so mActor is set by the time it is read below.
    Flush();  // the parent has made its actor
    mParent = mHost->mActor;
    ASSERT_NE(mParent, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT stopped SetUp halfway, so the guest and the worker may be
    // null.
    if (mGuest) {
      mGuest->Close();
      (void)SpinUntil([&] { return !mGuest->CanSend(); });
      // The host's reference is dropped on the thread it was bound to, and only after the channel
      // has stopped sending. The worker must still be running for this, which is why its shutdown
      // comes later.
      OnWorker([&] { mHost = nullptr; });
    }
    mGuest = nullptr;
    if (mWorker) (void)mWorker->Shutdown();
    mWorker = nullptr;
    ShutdownHal();
    hal_impl::detail::ResetWakeLocksForTesting();
    halvane::hal_sandbox::detail::ResetSandboxForTesting();
    winpal::ResetHostSettings();
    halvane::ipc::StopIpcIoThreadParent();
  }
  // The condition is tested again as the main loop handles events, so code on another thread that
  // makes it true has to post something to the main thread as well; the "wake" runnables are there
  // for that.
  bool SpinUntil(const std::function<bool()>& aDone) {
    return halvane::SpinEventLoopUntil("hal", [&] { return aDone(); });
  }
  // Runs on the parent's thread, where the parent's layer runs, and waits for it.
  void OnWorker(std::function<void()> aFunction) {
    // The lambda may capture locals by reference because this method does not return before done
    // is true. Once done is set the main thread may leave at any moment, so nothing after that
    // line may touch the captured variables. The main loop keeps running during the wait, so
    // messages to the child can be delivered in the meantime.
    std::atomic<bool> done{false};
    ASSERT_EQ(mWorker->Dispatch(halvane::NewRunnableFunction("test",
                                                             [&] {
                                                               aFunction();
                                                               done = true;
                                                               (void)halvane::DispatchToMainThread(
                                                                   halvane::NewRunnableFunction(
                                                                       "wake", [] {}));
                                                             }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
  }
  // Waits until the parent has handled everything sent so far: a synchronous query answers
  // only after the messages before it.
  void Flush() {
    NetworkInformation ignored;
    ASSERT_TRUE(mChild->SendGetCurrentNetworkInformation(&ignored));
  }

  // Declared first, so it is constructed before the other members and destroyed after them; the
  // references below are released while the main thread scope still exists.
  MainThreadScope mMain;
  RefPtr<bqIThread> mWorker;
  Traffic mTraffic;
  RefPtr<TestHost> mHost;
  RefPtr<TestGuest> mGuest;
  // Neither actor pointer owns its object: the guest and the host delete them in their dealloc
  // methods. Handing a message to mParent has to happen on the worker.
  RecordingChild* mChild = nullptr;
  RecordingParent* mParent = nullptr;
};

// Sends the one-way requests first and the synchronous queries after them, so that by the last
// query's answer the parent has recorded each request sent before it and the table can be checked
// without another wait.
TEST_F(HalProtocol, EveryMessageCrossesWithItsTypeAndFlags) {
  EXPECT_TRUE(mChild->SendEnableBatteryNotifications());
  EXPECT_TRUE(mChild->SendDisableBatteryNotifications());
  EXPECT_TRUE(mChild->SendEnableNetworkNotifications());
  EXPECT_TRUE(mChild->SendDisableNetworkNotifications());
  EXPECT_TRUE(mChild->SendModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                                         WakeLockControl::WAKE_LOCK_NO_CHANGE));
  EXPECT_TRUE(mChild->SendEnableWakeLockNotifications());
  EXPECT_TRUE(mChild->SendDisableWakeLockNotifications());
  EXPECT_TRUE(mChild->SendUnlockScreenOrientation());
  EXPECT_TRUE(mChild->SendEnableSensorNotifications(SensorType::SENSOR_LIGHT));
  EXPECT_TRUE(mChild->SendDisableSensorNotifications(SensorType::SENSOR_LIGHT));
  BatteryInformation battery;
  ASSERT_TRUE(mChild->SendGetCurrentBatteryInformation(&battery));
  NetworkInformation network;
  ASSERT_TRUE(mChild->SendGetCurrentNetworkInformation(&network));
  WakeLockInformation wakeLock;
  ASSERT_TRUE(mChild->SendGetWakeLockInfo(Topic("screen"), &wakeLock));
  // Starts as BQ_OK, which is not the expected answer. Either callback ends the wait, but only the
  // resolving one stores a result, so a rejected call fails the comparison below instead of
  // hanging the test.
  bqresult orientation = BQ_OK;
  bool answered = false;
  mChild->SendLockScreenOrientation(
      ScreenOrientation(5),
      [&](bqresult&& aResult) {
        orientation = aResult;
        answered = true;
      },
      [&](halvane::ipc::ResponseRejectReason) { answered = true; });
  ASSERT_TRUE(SpinUntil([&] { return answered; }));
  EXPECT_EQ(orientation, BQ_ERROR_DOM_NOT_SUPPORTED_ERR);

  // One row per message that passes the parent's dispatcher. One-way requests carry 0x01, the
  // three synchronous queries 0x21, and their replies 0x61. The orientation lock has 0x01 although
  // it is answered, because that answer travels later as a message of its own to the child and is
  // looked up there.
  const struct {
    uint32_t mType;
    uint32_t mFlags;
  } parentSide[] = {
      {PHalParent::Msg_EnableBatteryNotifications__ID, 0x01},
      {PHalParent::Msg_DisableBatteryNotifications__ID, 0x01},
      {PHalParent::Msg_GetCurrentBatteryInformation__ID, 0x21},
      {PHalParent::Reply_GetCurrentBatteryInformation__ID, 0x61},
      {PHalParent::Msg_EnableNetworkNotifications__ID, 0x01},
      {PHalParent::Msg_DisableNetworkNotifications__ID, 0x01},
      {PHalParent::Msg_GetCurrentNetworkInformation__ID, 0x21},
      {PHalParent::Reply_GetCurrentNetworkInformation__ID, 0x61},
      {PHalParent::Msg_ModifyWakeLock__ID, 0x01},
      {PHalParent::Msg_EnableWakeLockNotifications__ID, 0x01},
      {PHalParent::Msg_DisableWakeLockNotifications__ID, 0x01},
      {PHalParent::Msg_GetWakeLockInfo__ID, 0x21},
      {PHalParent::Reply_GetWakeLockInfo__ID, 0x61},
      {PHalParent::Msg_LockScreenOrientation__ID, 0x01},
      {PHalParent::Msg_UnlockScreenOrientation__ID, 0x01},
      {PHalParent::Msg_EnableSensorNotifications__ID, 0x01},
      {PHalParent::Msg_DisableSensorNotifications__ID, 0x01},
  };
  for (const auto& row : parentSide) {
    EXPECT_EQ(mTraffic.FlagsOf(row.mType), row.mFlags) << std::hex << row.mType;
  }
  // The orientation lock's answer comes back as its reply message.
  bool reply = false;
  for (auto& [type, flags] : mChild->mFlags) reply |= type == PHalChild::Reply_LockScreenOrientation__ID;
  EXPECT_TRUE(reply);

  // The ids run from 0x590001 to 0x59001A in table order.
  EXPECT_EQ(uint32_t(PHalChild::Msg_NotifyBatteryChange__ID), 0x590001u);
  // Spot checks along the table: the 1st, 4th, 14th (0x0E), 22nd (0x16) and 26th (0x1A) id. A
  // message added or moved in the protocol shifts the ids after it, and one of these catches the
  // shift.
  EXPECT_EQ(uint32_t(PHalChild::Msg_Vibrate__ID), 0x590004u);
  EXPECT_EQ(uint32_t(PHalChild::Msg_ModifyWakeLock__ID), 0x59000Eu);
  EXPECT_EQ(uint32_t(PHalChild::Msg_NotifySensorChange__ID), 0x590016u);
  EXPECT_EQ(uint32_t(PHalChild::Reply___delete____ID), 0x59001Au);
}

// Puts known state into the parent's layer on the worker, then checks that the child's queries
// return that state and not defaults.
TEST_F(HalProtocol, QueriesAnswerTheParentsValues) {
  OnWorker([] {
    NotifyNetworkChange(NetworkInformation(true, 3, 11));  // cached while nobody observes
    // Taken directly in the parent's layer, so it is booked under process 0 with one lock and one
    // hidden lock. The child's request below adds one lock under 77 and leaves the hidden count
    // alone, giving 2 locks, 1 hidden and the holders {0, 77}.
    ModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                   WakeLockControl::WAKE_LOCK_ADD_ONE);
  });
  BatteryInformation battery;
  ASSERT_TRUE(mChild->SendGetCurrentBatteryInformation(&battery));
  EXPECT_TRUE(battery == BatteryInformation(false, 0.5, 9000));
  NetworkInformation network;
  ASSERT_TRUE(mChild->SendGetCurrentNetworkInformation(&network));
  EXPECT_TRUE(network == NetworkInformation(true, 3, 11));
  // No Flush is needed between this and the query: the query is synchronous and is answered after
  // the modification sent before it.
  ASSERT_TRUE(mChild->SendModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                                         WakeLockControl::WAKE_LOCK_NO_CHANGE));
  WakeLockInformation info;
  ASSERT_TRUE(mChild->SendGetWakeLockInfo(Topic("screen"), &info));
  EXPECT_EQ(info.lockCount(), 2u);
  EXPECT_EQ(info.hiddenCount(), 1u);
  std::vector<uint64_t> processes = info.lockingProcesses();
  // The test does not rely on the order in which the holders are listed, so it sorts them first.
  std::sort(processes.begin(), processes.end());
  EXPECT_EQ(processes, (std::vector<uint64_t>{0, kChildId}));
}

TEST_F(HalProtocol, ObservesOnTheContentProcesssBehalf) {
  // Only this one type is enabled. The worker later broadcasts a reading for each sensor type, and
  // the single "sensor 3" line shows that the others are not forwarded.
  ASSERT_TRUE(mChild->SendEnableSensorNotifications(SensorType::SENSOR_LINEAR_ACCELERATION));
  ASSERT_TRUE(mChild->SendEnableBatteryNotifications());
  ASSERT_TRUE(mChild->SendEnableBatteryNotifications());  // one registration
  ASSERT_TRUE(mChild->SendEnableWakeLockNotifications());
  // Enabling is asynchronous; without this wait the worker could broadcast before the actor is on
  // the observer lists, and the notifications would be lost.
  Flush();
  OnWorker([] {
    for (uint32_t sensor = 0; sensor < kSensorTypeCount; ++sensor) {
      SensorData data;
      data.sensor() = SensorType(sensor);
      NotifySensorChange(data);
    }
    NotifyBatteryChange(BatteryInformation(true, 0.25, 100));
    ModifyWakeLock(Topic("cpu"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                   WakeLockControl::WAKE_LOCK_NO_CHANGE);
  });
  ASSERT_TRUE(SpinUntil([&] { return mChild->mLog.size() >= 3; }));
  // The wait above ends at three lines, which would hide a fourth. This round trip and the emptied
  // event queue give a surplus notification, such as a second battery line from the doubled
  // enable, the chance to arrive before the exact comparison.
  Flush();
  (void)halvane::ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // The battery level has six decimals because std::to_string formats a double that way; 0.25
  // becomes "0.250000". The wake lock line shows the lock count, 1 after the single addition.
  EXPECT_EQ(mChild->mLog,
            (std::vector<std::string>{"sensor 3", "battery 0.250000", "wakelock 1"}));
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);

  // Disabling again leaves nobody on the list: the sources stop.
  ASSERT_TRUE(mChild->SendDisableBatteryNotifications());
  // One disable suffices after two enables, since the second enable added no second registration.
  // The flush makes sure it has been handled before the count is read.
  Flush();
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 0u);
}

// The content side never disables anything here; destroying the actor alone has to take it off
// each observer list, or the layer would keep pointers to a deleted object and the broadcasts
// below would call through them.
TEST_F(HalProtocol, DestroyedParentLeavesEveryList) {
  ASSERT_TRUE(mChild->SendEnableBatteryNotifications());
  ASSERT_TRUE(mChild->SendEnableSensorNotifications(SensorType::SENSOR_ACCELERATION));
  ASSERT_TRUE(mChild->SendEnableSensorNotifications(SensorType::SENSOR_LIGHT));
  ASSERT_TRUE(mChild->SendEnableWakeLockNotifications());
  Flush();
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);
  ASSERT_TRUE(PHalChild::Send__delete__(mChild));
  // The delete message is handled on the worker, so the main thread waits for the host to report
  // that the object is gone before anything is broadcast.
  ASSERT_TRUE(SpinUntil([&] { return mHost->mDeallocated.load(); }));
  // The object has been deleted, so the pointer is cleared to keep later code from using it.
  mParent = nullptr;
  // The parent's layer: the battery source stopped with its last observer, and no list still
  // names the actor (a broadcast now reaches nobody).
  OnWorker([] {
    SensorData data;
    data.sensor() = SensorType::SENSOR_LIGHT;
    NotifySensorChange(data);
    NotifyBatteryChange(BatteryInformation(true, 1.0, 0));
    ModifyWakeLock(Topic("cpu"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                   WakeLockControl::WAKE_LOCK_NO_CHANGE);
  });
  // Two registrations before the destruction and none after: the actor was the only battery
  // observer, so its removal also stopped the source.
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 0u);
  mChild = nullptr;
}

// A message to the parent's dispatcher, as if the content process had sent it.
MessagePtr Raw(ActorId aRoute, uint32_t aType,
               std::function<void(IPC::MessageWriter&)> aBody = nullptr) {
  // With no aBody the payload stays empty, and the handler's first parameter already fails to
  // read. The "no topic", "vibrate without a pattern" and "cancel without ids" cases are made this
  // way.
  auto message = std::make_unique<IPC::Message>(aRoute, aType, 0, 1);
  IPC::MessageWriter writer(*message);
  if (aBody) aBody(writer);
  return message;
}

// Builds messages by hand, since the child's own send methods could not produce them: writing an
// illegal enumerator stops the process. Each one goes straight to the parent's dispatcher, which
// has to return an error code and leave the layer's state as it was.
TEST_F(HalProtocol, HostileMessagesAreRefusedBeforeAnyHandler) {
  // The messages are addressed to the real actor's id, so they are refused for their type or
  // contents and not for their route.
  const ActorId route = mParent->Id();
  // Sets a known baseline, 1 lock and 0 hidden, which the end of the test compares against.
  ASSERT_TRUE(mChild->SendModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                                         WakeLockControl::WAKE_LOCK_NO_CHANGE));
  Flush();
  // A null mFatal means that no text is looked for; the unknown type is such a case, being
  // reported through its result code alone.
  const struct {
    const char* mName;
    uint32_t mType;
    std::function<void(IPC::MessageWriter&)> mBody;
    int32_t mResult;
    const char* mFatal;
  } cases[] = {
      {"lock adjust 2", PHalParent::Msg_ModifyWakeLock__ID,
       [](IPC::MessageWriter& aWriter) {
         // The fields follow the order of the handler's parameters: topic, lock adjust, hidden
         // adjust. The legal adjustments are -1, 0 and 1, so 2 is just above the range and the -2
         // of the next case just below it.
         IPC::WriteParam(&aWriter, Topic("screen"));
         (void)aWriter.WriteInt32(2);
         (void)aWriter.WriteInt32(0);
       },
       halvane::ipc::MsgValueError, "Error deserializing 'WakeLockControl'"},
      {"hidden adjust -2", PHalParent::Msg_ModifyWakeLock__ID,
       [](IPC::MessageWriter& aWriter) {
         // Topic and lock adjust are valid here, so the error can only come from the third field.
         // Had the valid +1 been applied before the message was refused, the count at the end
         // would be 2 instead of 1.
         IPC::WriteParam(&aWriter, Topic("screen"));
         (void)aWriter.WriteInt32(1);
         (void)aWriter.WriteInt32(-2);
       },
       halvane::ipc::MsgValueError, "Error deserializing 'WakeLockControl'"},
      {"no topic", PHalParent::Msg_ModifyWakeLock__ID, nullptr, halvane::ipc::MsgValueError,
       "Error deserializing 'bqString'"},
      {"orientation 32", PHalParent::Msg_LockScreenOrientation__ID,
       [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteUInt32(32); },
       halvane::ipc::MsgValueError, "Error deserializing 'ScreenOrientation'"},
      {"sensor 8", PHalParent::Msg_EnableSensorNotifications__ID,
       [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteUInt32(8); },
       halvane::ipc::MsgValueError, "Error deserializing 'SensorType'"},
      {"vibrate without a tab", PHalParent::Msg_Vibrate__ID,
       [](IPC::MessageWriter& aWriter) {
         // Pattern and ids are well formed, so reading gets as far as the browser actor, where the
         // null id is refused because the parameter must not be null.
         IPC::WriteParam(&aWriter, std::vector<uint32_t>{100});
         IPC::WriteParam(&aWriter, std::vector<uint64_t>{1});
         (void)aWriter.WriteInt32(0);  // the null actor
       },
       halvane::ipc::MsgValueError, "Error deserializing 'NotNull<PBrowser>'"},
      {"cancel without a tab", PHalParent::Msg_CancelVibrate__ID,
       [](IPC::MessageWriter& aWriter) {
         IPC::WriteParam(&aWriter, std::vector<uint64_t>{1});
         (void)aWriter.WriteInt32(0);
       },
       halvane::ipc::MsgValueError, "Error deserializing 'NotNull<PBrowser>'"},
      {"vibrate without a pattern", PHalParent::Msg_Vibrate__ID, nullptr,
       halvane::ipc::MsgValueError, "Error deserializing 'uint32_t[]'"},
      {"cancel without ids", PHalParent::Msg_CancelVibrate__ID, nullptr,
       halvane::ipc::MsgValueError, "Error deserializing 'uint64_t[]'"},
      {"unknown type", 0x590030, nullptr, halvane::ipc::MsgNotKnown, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName);
    MessagePtr message = Raw(route, c.mType, c.mBody);
    int32_t result = 0;
    // Runs on the worker, the actor's own thread. Writing result by reference is fine because
    // OnWorker returns only after the lambda has finished.
    OnWorker([&] { result = mParent->OnMessageReceived(*message); });
    EXPECT_EQ(result, c.mResult);
    // The texts pile up over the cases, so the expected one is searched for in the list instead of
    // being compared with the whole.
    std::vector<std::string> fatal = mParent->Fatal();
    if (c.mFatal) {
      EXPECT_NE(std::find(fatal.begin(), fatal.end(), c.mFatal), fatal.end());
    }
  }
  // The refused modifications changed no count.
  WakeLockInformation info;
  ASSERT_TRUE(mChild->SendGetWakeLockInfo(Topic("screen"), &info));
  EXPECT_EQ(info.lockCount(), 1u);
  EXPECT_EQ(info.hiddenCount(), 0u);
}

// ---- Wire forms ----

class HalWire : public ::testing::Test {
 public:
  // Replaces only the annotation hook and keeps the others as they are. Annotations then land in
  // the same list as the actor's error texts, in the order they were made, and the tests compare
  // that order.
  void SetUp() override {
    halvane::ipc::ActorLayerHooks hooks = halvane::ipc::GetActorLayerHooks();
    // The hook is set from a lambda that captures nothing, so it reaches the running test through
    // the static sCurrent. That pointer is therefore set before the override is installed and
    // cleared only after the override has been removed.
    hooks.recordAnnotation = [](const char* aKey, const char* aValue) {
      sCurrent->mReports.mReports.push_back(std::string(aKey) + "=" + aValue);
    };
    sCurrent = this;
    mAnnotations = std::make_unique<halvane::AutoSeamOverride<halvane::ipc::ActorLayerHooks>>(
        halvane::ipc::ActorLayerSeam(), hooks);
  }
  void TearDown() override {
    mAnnotations = nullptr;
    sCurrent = nullptr;
  }
  template <class T>
  std::vector<uint8_t> Write(const T& aValue) {
    IPC::Message message(0, 1);
    IPC::MessageWriter writer(message, mReports.Actor());
    IPC::WriteParam(&writer, aValue);
    return IPC::testing::Payload(message);
  }
  template <class T>
  IPC::ReadResult<T> Read(const std::vector<uint8_t>& aBytes) {
    std::unique_ptr<IPC::Message> message(IPC::testing::MessageWithPayload(aBytes));
    IPC::MessageReader reader(*message, mReports.Actor());
    return IPC::ReadParam<T>(&reader);
  }
  // The reports of reading the first aKeep bytes of aValue's wire form.
  template <class T>
  std::vector<std::string> ReportsOfCut(const T& aValue, size_t aKeep) {
    // aKeep has to be smaller than the full size, because a larger value would pad the bytes with
    // zeros instead of cutting them. The reports are cleared after the writing, so that only those
    // of the failed read are returned.
    std::vector<uint8_t> bytes = Write(aValue);
    bytes.resize(aKeep);
    mReports.mReports.clear();
    EXPECT_FALSE(Read<T>(bytes).mOk);
    return mReports.mReports;
  }
  IPC::testing::ReportCollector mReports;
  std::unique_ptr<halvane::AutoSeamOverride<halvane::ipc::ActorLayerHooks>> mAnnotations;
  static inline HalWire* sCurrent = nullptr;
};

using Texts = std::vector<std::string>;

// Checks the sizes as well as the values, so a change to the layout is noticed even when reader
// and writer change together.
TEST_F(HalWire, RecordsRoundTripInTheirWireForms) {
  BatteryInformation battery(true, 0.5, -1);
  // Four bytes for the bool and 16 for the two doubles, which are written as one block.
  EXPECT_EQ(Write(battery).size(), 4u + 16u);
  EXPECT_TRUE(Read<BatteryInformation>(Write(battery)).mValue == battery);
  NetworkInformation network(false, 5, 0xFFFFFFFF);
  EXPECT_EQ(Write(network).size(), 4u + 8u);
  EXPECT_TRUE(Read<NetworkInformation>(Write(network)).mValue == network);
  WakeLockInformation wakeLock(Topic("video-playing"), {0, 77}, 3, 1);
  EXPECT_TRUE(Read<WakeLockInformation>(Write(wakeLock)).mValue == wakeLock);
  SensorData sensor;
  sensor.sensor() = SensorType::SENSOR_ACCELERATION;
  // Too large for 32 bits, so a timestamp shortened on the way would not compare equal.
  sensor.timestamp() = 1234567890123;
  sensor.values() = {1.5f, -9.80665f, 0};
  // Four bytes for the sensor type, 8 for the timestamp, 4 for the number of values and 3 times 4
  // for the floats, 28 in all.
  EXPECT_EQ(Write(sensor).size(), 4u + 8u + 4u + 12u);
  SensorData back = Read<SensorData>(Write(sensor)).mValue;
  EXPECT_EQ(back.timestamp(), sensor.timestamp());
  EXPECT_EQ(back.values(), sensor.values());
}

// Cuts each record at a member boundary or inside a block, so that one chosen read fails, and
// checks which text names it. Members read together as a block are reported by their element type,
// the others by name, type and record.
TEST_F(HalWire, ReadErrorTexts) {
  BatteryInformation battery(true, 0.5, 1);
  EXPECT_EQ(ReportsOfCut(battery, 0),
            (Texts{"Error deserializing 'charging' (bool) member of 'BatteryInformation'"}));
  // 12 bytes hold the bool (4) and only one of the two doubles (8). Both are read in one go, so
  // the text names no single member.
  EXPECT_EQ(ReportsOfCut(battery, 12), (Texts{"Error bulk reading fields from double"}));
  NetworkInformation network(true, 1, 2);
  EXPECT_EQ(ReportsOfCut(network, 0),
            (Texts{"Error deserializing 'isWifi' (bool) member of 'NetworkInformation'"}));
  // 8 bytes hold the bool and one of the two 32-bit fields, which again are read as one block.
  EXPECT_EQ(ReportsOfCut(network, 8), (Texts{"Error bulk reading fields from uint32_t"}));
  WakeLockInformation wakeLock(Topic("t"), {5}, 1, 0);
  const size_t topicBytes = Write(Topic("t")).size();
  EXPECT_EQ(ReportsOfCut(wakeLock, 0),
            (Texts{"Error deserializing 'topic' (bqString) member of 'WakeLockInformation'"}));
  // The topic and the 4-byte list length are there, but the one 8-byte process id is missing.
  // Reading the list may add reports of its own first, so only the last text is compared.
  Texts cutList = ReportsOfCut(wakeLock, topicBytes + 4);
  ASSERT_FALSE(cutList.empty());
  EXPECT_EQ(cutList.back(),
            "Error deserializing 'lockingProcesses' (uint64_t[]) member of 'WakeLockInformation'");
  // 12 bytes after the topic cover the list length (4) and its single id (8), so the list reads
  // well and the failure moves on to the two counts.
  EXPECT_EQ(ReportsOfCut(wakeLock, topicBytes + 12),
            (Texts{"Error bulk reading fields from uint32_t"}));
  SensorData sensor;
  sensor.values() = {1};
  // A cut enumerator is reported twice: the enum's own reader annotates the reason, then the
  // record names the member.
  Texts noSensor = ReportsOfCut(sensor, 0);
  EXPECT_EQ(noSensor, (Texts{"IPCReadErrorReason=Bad iter",
                             "Error deserializing 'sensor' (SensorType) member of 'SensorData'"}));
  // Four bytes are just the sensor type, so the timestamp is the first member to fail; with 12
  // bytes the timestamp is complete too and the values fail instead.
  EXPECT_EQ(ReportsOfCut(sensor, 4),
            (Texts{"Error deserializing 'timestamp' (KTTime) member of 'SensorData'"}));
  Texts cutValues = ReportsOfCut(sensor, 12);
  ASSERT_FALSE(cutValues.empty());
  EXPECT_EQ(cutValues.back(), "Error deserializing 'values' (float[]) member of 'SensorData'");

  // Enumerations outside their legal values.
  const struct {
    std::vector<uint8_t> mBytes;
    // The type to read is a template argument and cannot be stored as data, so each row carries a
    // function that names it.
    std::function<bool(HalWire&, const std::vector<uint8_t>&)> mRead;
  } illegal[] = {
      {{8, 0, 0, 0}, [](HalWire& aTest, const std::vector<uint8_t>& aBytes) {
         return aTest.Read<SensorType>(aBytes).mOk;
       }},
      {{32, 0, 0, 0}, [](HalWire& aTest, const std::vector<uint8_t>& aBytes) {
         return aTest.Read<ScreenOrientation>(aBytes).mOk;
       }},
      {{2, 0, 0, 0}, [](HalWire& aTest, const std::vector<uint8_t>& aBytes) {
         return aTest.Read<WakeLockControl>(aBytes).mOk;
       }},
      {{0xFE, 0xFF, 0xFF, 0xFF}, [](HalWire& aTest, const std::vector<uint8_t>& aBytes) {
         return aTest.Read<WakeLockControl>(aBytes).mOk;
       }},
  };
  for (const auto& c : illegal) {
    mReports.mReports.clear();
    EXPECT_FALSE(c.mRead(*this, c.mBytes));
    // Only the annotation appears, without a member text, because the value is read on its own and
    // not as part of a record. All four bytes were present, so the reason is the value and not the
    // length.
    EXPECT_EQ(mReports.mReports, (Texts{"IPCReadErrorReason=Illegal value"}));
  }
  // The accepted edges next to the refused values: four 0xFF bytes are -1 as a signed 32-bit
  // number, where 0xFE in the lowest byte gave -2, and 31 is one below the refused 32.
  EXPECT_TRUE(Read<WakeLockControl>({0xFF, 0xFF, 0xFF, 0xFF}).mOk);
  EXPECT_TRUE(Read<ScreenOrientation>({31, 0, 0, 0}).mOk);
}

using HalWireDeathTest = HalWire;

TEST_F(HalWireDeathTest, WritingAnIllegalEnumeratorStops) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The writer stops the process on a value that a reader merely refuses. The pattern is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH((void)Write(WakeLockControl(2)),
               "HLV_RELEASE_ASSERT\\(EnumValidator::IsLegalValue\\( "
               "static_cast<std::underlying_type_t<paramType>>\\(aValue\\)\\)\\)");
}

// ---- The sandbox path of a content process ----

// A parent that records what arrives; it does not run a layer of its own here, because this
// process is the content process for the test.
// What the parent received, kept by the host so that it outlives the actor.
class LineLog {
 public:
  void Add(const std::string& aLine) {
    {
      // The inner scope releases the lock before the wake is posted, so the main thread does not
      // find it still held when it comes to read the lines.
      std::lock_guard<std::mutex> lock(mLock);
      mLines.push_back(aLine);
    }
    // Wakes the main thread's wait for the lines.
    (void)halvane::DispatchToMainThread(halvane::NewRunnableFunction("wake", [] {}));
  }
  // Returns a copy, so the caller can compare it without the lock while the parent's thread goes
  // on adding.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
  }

 private:
  std::mutex mLock;
  std::vector<std::string> mLines;
};

// Writes one line per request and answers queries with fixed values that stand out from defaults,
// so a test can tell an answer that crossed from the parent from one made up locally. It never
// touches the layer, which in these tests plays the content process.
class ForwardRecorder final : public PHalParent {
 public:
  explicit ForwardRecorder(LineLog* aLog) : mLog(aLog) {}
  IPCResult RecvVibrate(const std::vector<uint32_t>&, const std::vector<uint64_t>& aId,
                        const halvane::hal_sandbox::BrowserActorRef&) override {
    Log("Vibrate " + std::to_string(aId.size()));
    return IPCResult::Ok();
  }
  IPCResult RecvCancelVibrate(const std::vector<uint64_t>&,
                              const halvane::hal_sandbox::BrowserActorRef&) override {
    Log("CancelVibrate");
    return IPCResult::Ok();
  }
  IPCResult RecvEnableBatteryNotifications() override { return Log("EnableBattery"); }
  IPCResult RecvDisableBatteryNotifications() override { return Log("DisableBattery"); }
  IPCResult RecvGetCurrentBatteryInformation(BatteryInformation* aInfo) override {
    *aInfo = BatteryInformation(false, 0.125, 50);
    return Log("GetBattery");
  }
  IPCResult RecvEnableNetworkNotifications() override { return Log("EnableNetwork"); }
  IPCResult RecvDisableNetworkNotifications() override { return Log("DisableNetwork"); }
  IPCResult RecvGetCurrentNetworkInformation(NetworkInformation* aInfo) override {
    *aInfo = NetworkInformation(true, 4, 1);
    return Log("GetNetwork");
  }
  IPCResult RecvModifyWakeLock(const bqString&, const WakeLockControl& aLock,
                               const WakeLockControl& aHidden) override {
    return Log("ModifyWakeLock " + std::to_string(int(aLock)) + " " +
               std::to_string(int(aHidden)));
  }
  IPCResult RecvEnableWakeLockNotifications() override { return Log("EnableWakeLock"); }
  IPCResult RecvDisableWakeLockNotifications() override { return Log("DisableWakeLock"); }
  IPCResult RecvGetWakeLockInfo(const bqString&, WakeLockInformation* aInfo) override {
    // Only the count is filled in; the other fields of the answer keep their defaults.
    aInfo->lockCount() = 9;
    return Log("GetWakeLock");
  }
  IPCResult RecvLockScreenOrientation(const ScreenOrientation& aOrientation,
                                      LockScreenOrientationResolver&& aResolve) override {
    // Orientation 1 is granted and any other value is answered with an abort error, which lets one
    // test see both a resolved and a rejected promise.
    aResolve(uint32_t(aOrientation) == 1 ? BQ_OK : BQ_ERROR_DOM_ABORT_ERR);
    return Log("Lock " + std::to_string(uint32_t(aOrientation)));
  }
  IPCResult RecvUnlockScreenOrientation() override { return Log("Unlock"); }
  IPCResult RecvEnableSensorNotifications(const SensorType& aSensor) override {
    return Log("EnableSensor " + std::to_string(uint32_t(aSensor)));
  }
  IPCResult RecvDisableSensorNotifications(const SensorType& aSensor) override {
    return Log("DisableSensor " + std::to_string(uint32_t(aSensor)));
  }
  IPCResult Recv__delete__() override { return Log("delete"); }

 private:
  // Returns Ok itself, so that most handlers can be a single return statement.
  IPCResult Log(const std::string& aLine) {
    mLog->Add(aLine);
    return IPCResult::Ok();
  }
  LineLog* mLog;
};

class ForwardHost final : public halvane::ipc::test::PTestMultiMgrsParent {
 public:
  PHalParent* AllocPHalParent() override {
    mActor = new ForwardRecorder(&mLog);
    return mActor;
  }
  void DeallocPHalParent(PHalParent* aActor) override {
    // The log belongs to the host and not to the actor, so clearing and deleting the actor loses
    // no lines.
    mActor = nullptr;
    delete aActor;
  }
  LineLog mLog;
  ForwardRecorder* mActor = nullptr;  // used on the parent's thread only
};

class ForwardGuest final : public halvane::ipc::test::PTestMultiMgrsChild {
 public:
  // Creates the real child actor, not a recording one, so the parent's notifications pass into
  // this process's layer. That is harmless here because the parent's actor does not observe that
  // same layer.
  PHalChild* AllocPHalChild() override { return new HalChildActor(); }
  void DeallocPHalChild(PHalChild* aActor) override { delete aActor; }
  // The stand-in content protocol also carries the test shell, which these tests never make.
  RefPtr<halvane::ipc::PTestShellChild> AllocPTestShellChild() override { return nullptr; }
};

ForwardGuest* sGuest = nullptr;
// Plain functions and statics, because they are installed as hooks. Without a guest the result is
// null, which is the state before SetUp and again after TearDown.
PHalChild* ConstructChild() { return sGuest ? sGuest->SendPHalConstructor() : nullptr; }
halvane::ipc::IProtocol* sTab = nullptr;
halvane::ipc::IProtocol* TabOf(bqISupports*) { return sTab; }
bool Visible(bqISupports*) { return true; }

// Makes this process act as a content process and puts a recording parent on mWorker. Unlike in
// HalProtocol no child actor is made up front: the layer gets one through the constructHalChild
// hook when it needs it.
class HalSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mMain.Ok());
    halvane::ipc::StartIpcIoThreadParent();
    hal_impl::detail::ResetWakeLocksForTesting();
    halvane::hal_sandbox::detail::ResetSandboxForTesting();
    // Set before InitHal, so that the layer sees a content process from the start and its requests
    // take the sandbox path. TearDown puts 0 back, since the value is process-wide and would
    // change the tests that follow.
    halvane::startup::sChildProcessType = 2;
    InitHal();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Hal Parent"), getter_AddRefs(mWorker)), BQ_OK);
    mHost = new ForwardHost();
    mGuest = new ForwardGuest();
    ASSERT_TRUE(mGuest->OpenInProcess(mHost, mWorker, halvane::ipc::ChildSide));
    sGuest = mGuest;
    // Starts from the current hooks and replaces just three, after the guest is open and sGuest is
    // set, so a child can be constructed as soon as the layer asks.
    HalNeighbourHooks hooks = GetHalNeighbourHooks();
    hooks.constructHalChild = ConstructChild;
    hooks.browserActorFor = TabOf;
    hooks.windowIsVisible = Visible;
    HalNeighbourSeam().Install(hooks);
  }
  void TearDown() override {
    // The hooks and sGuest go first, so that nothing can construct another child through a guest
    // that is being closed.
    HalNeighbourSeam().Reset();
    sGuest = nullptr;
    mGuest->Close();
    (void)halvane::SpinEventLoopUntil("close", [&] { return !mGuest->CanSend(); });
    mGuest = nullptr;
    (void)mWorker->Shutdown();
    mHost = nullptr;
    mWorker = nullptr;
    ShutdownHal();
    halvane::startup::sChildProcessType = 0;
    halvane::hal_sandbox::detail::ResetSandboxForTesting();
    hal_impl::detail::ResetWakeLocksForTesting();
    halvane::ipc::StopIpcIoThreadParent();
  }
  // Waits until the parent recorded aCount lines.
  std::vector<std::string> WaitForLines(size_t aCount) {
    (void)halvane::SpinEventLoopUntil("lines",
                                      [&] { return mHost->mLog.Lines().size() >= aCount; });
    // Returns the whole log, which may be longer than aCount, so an exact comparison by the caller
    // also fails on surplus lines.
    return mHost->mLog.Lines();
  }

  MainThreadScope mMain;
  RefPtr<bqIThread> mWorker;
  RefPtr<ForwardHost> mHost;
  RefPtr<ForwardGuest> mGuest;
};

// Calls the public front of the layer and expects each call to show up in the parent's log, once
// and in call order.
TEST_F(HalSandbox, EveryRequestTravelsToTheParent) {
  BatteryRecorder battery;
  NetworkRecorder network;
  WakeLockRecorder wakeLock;
  SensorRecorder sensor;
  AddBatteryObserver(&battery);
  AddNetworkObserver(&network);
  AddWakeLockObserver(&wakeLock);
  AddSensorObserver(SensorType::SENSOR_GYROSCOPE, &sensor);
  ModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                 WakeLockControl::WAKE_LOCK_REMOVE_ONE);
  UnlockScreenOrientation();
  // The observers are local objects, so they have to leave the lists before the test returns; each
  // is the last of its kind, so its removal also sends the disabling request.
  RemoveSensorObserver(SensorType::SENSOR_GYROSCOPE, &sensor);
  RemoveWakeLockObserver(&wakeLock);
  RemoveNetworkObserver(&network);
  RemoveBatteryObserver(&battery);

  // A visible window without a tab actor sends nothing.
  RefPtr<bqHashPropertyBag> window = new bqHashPropertyBag();
  // The browserActorFor hook now answers null. The window counts as visible, so the calls get past
  // the activity check, and the missing Vibrate and CancelVibrate lines below show that they ended
  // for want of a tab.
  sTab = nullptr;
  Vibrate({100}, static_cast<bqIWritablePropertyBag*>(window.get()));
  CancelVibrate(static_cast<bqIWritablePropertyBag*>(window.get()));

  BatteryInformation batteryInfo;
  // Nobody observes any more, so the layer has to ask; the values returned are the fixed ones from
  // the recorder, which proves that the answer came from the parent.
  GetCurrentBatteryInformation(&batteryInfo);
  EXPECT_TRUE(batteryInfo == BatteryInformation(false, 0.125, 50));
  NetworkInformation networkInfo;
  GetCurrentNetworkInformation(&networkInfo);
  EXPECT_TRUE(networkInfo == NetworkInformation(true, 4, 1));
  WakeLockInformation wakeLockInfo;
  GetWakeLockInfo(Topic("screen"), &wakeLockInfo);
  EXPECT_EQ(wakeLockInfo.lockCount(), 9u);

  PromiseOutcome locked = Await(LockScreenOrientation(1));
  EXPECT_TRUE(locked.mResolved);
  PromiseOutcome refused = Await(LockScreenOrientation(4));
  EXPECT_EQ(refused.mRejection, BQ_ERROR_DOM_ABORT_ERR);

  // Ten lines for the enables, the wake lock, the unlock and the disables, three for the queries
  // and two for the orientation locks make 15. "ModifyWakeLock 1 -1" shows that both adjustments
  // kept their order and sign.
  EXPECT_EQ(WaitForLines(15),
            (std::vector<std::string>{"EnableBattery", "EnableNetwork", "EnableWakeLock",
                                      "EnableSensor 4", "ModifyWakeLock 1 -1", "Unlock",
                                      "DisableSensor 4", "DisableWakeLock", "DisableNetwork",
                                      "DisableBattery", "GetBattery", "GetNetwork",
                                      "GetWakeLock", "Lock 1", "Lock 4"}));
}

// The parent's notifications update the content process's caches and reach its observers.
TEST_F(HalSandbox, NotificationsFeedTheContentProcesssLayer) {
  BatteryRecorder battery;
  NetworkRecorder network;
  WakeLockRecorder wakeLock;
  SensorRecorder sensor;
  AddBatteryObserver(&battery);
  AddNetworkObserver(&network);
  AddWakeLockObserver(&wakeLock);
  AddSensorObserver(SensorType::SENSOR_ACCELERATION, &sensor);
  // Waits for the four enabling requests. This also guarantees that the parent's actor exists
  // before the runnable below uses mActor.
  ASSERT_EQ(WaitForLines(4).size(), 4u);
  // The parent's actor lives on the parent's thread and sends from there.
  auto notify = [this] {
    ForwardRecorder* actor = mHost->mActor;
    SensorData data;
    data.sensor() = SensorType::SENSOR_ACCELERATION;
    data.values() = {1, 2, 3};
    (void)actor->SendNotifyBatteryChange(BatteryInformation(true, 0.5, 7));
    (void)actor->SendNotifyNetworkChange(NetworkInformation(true, 2, 0));
    (void)actor->SendNotifyWakeLockChange(WakeLockInformation(Topic("screen"), {3}, 1, 0));
    (void)actor->SendNotifySensorChange(data);
  };
  ASSERT_EQ(mWorker->Dispatch(halvane::NewRunnableFunction("notify", notify),
                              bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // The sensor reading is sent last, so once it has arrived the three notifications before it have
  // been delivered too, and one wait covers all four.
  ASSERT_TRUE(halvane::SpinEventLoopUntil("notified", [&] { return !sensor.mSeen.empty(); }));
  ASSERT_EQ(battery.mSeen.size(), 1u);
  ASSERT_EQ(network.mSeen.size(), 1u);
  ASSERT_EQ(wakeLock.mSeen.size(), 1u);
  EXPECT_EQ(sensor.mSeen[0].values(), (std::vector<float>{1, 2, 3}));
  // Observed, so the caches answer without asking the parent.
  BatteryInformation info;
  GetCurrentBatteryInformation(&info);
  EXPECT_TRUE(info == BatteryInformation(true, 0.5, 7));
  NetworkInformation networkInfo;
  GetCurrentNetworkInformation(&networkInfo);
  EXPECT_TRUE(networkInfo == NetworkInformation(true, 2, 0));
  // Still the four enabling lines: a query would have been logged by the parent before it
  // returned, so both answers came from the caches.
  EXPECT_EQ(mHost->mLog.Lines().size(), 4u);
  RemoveSensorObserver(SensorType::SENSOR_ACCELERATION, &sensor);
  RemoveWakeLockObserver(&wakeLock);
  RemoveNetworkObserver(&network);
  RemoveBatteryObserver(&battery);
}

TEST_F(HalSandbox, NothingTravelsOnceTheChildIsDestroyed) {
  // This first request makes the layer construct its child, so the close below has an actor to
  // destroy.
  ModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                 WakeLockControl::WAKE_LOCK_NO_CHANGE);
  EXPECT_EQ(WaitForLines(1), (std::vector<std::string>{"ModifyWakeLock 1 0"}));
  mGuest->Close();
  // The test waits for the layer's own flag, because that is what the sandbox functions check
  // before sending.
  ASSERT_TRUE(halvane::SpinEventLoopUntil("closed", [&] {
    return halvane::hal_sandbox::IsHalChildDestroyed();
  }));
  ModifyWakeLock(Topic("screen"), WakeLockControl::WAKE_LOCK_ADD_ONE,
                 WakeLockControl::WAKE_LOCK_NO_CHANGE);
  // Filled with unusual values beforehand, so that an untouched record can be told from one
  // overwritten with defaults.
  WakeLockInformation info(Topic("mine"), {}, 4, 2);
  GetWakeLockInfo(Topic("screen"), &info);
  EXPECT_EQ(info.lockCount(), 4u);  // left as the caller made it
  // The result is a null promise, not a rejected one, so callers have to test for it before
  // chaining.
  EXPECT_EQ(LockScreenOrientation(1), nullptr);
  BatteryRecorder battery;
  AddBatteryObserver(&battery);
  RemoveBatteryObserver(&battery);
  // The log still holds only the request made before the close, so neither the second lock, the
  // query, the orientation lock nor the battery observer reached the parent.
  EXPECT_EQ(mHost->mLog.Lines(), (std::vector<std::string>{"ModifyWakeLock 1 0"}));
}

}  // namespace
}  // namespace hal::testing
