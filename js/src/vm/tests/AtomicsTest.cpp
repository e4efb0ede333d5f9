// Atomics element operations as scripts see them: the value returned and the value stored for
// every integer element type on shared and unshared memory, the order of the argument checks
// and conversions, isLockFree and pause, and wait and notify with sleepers on other threads.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "js/src/builtin/AtomicsObject.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/OffThreadPromise.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/tests/SharedMemoryRealmFixture.h"

namespace js {
namespace {

using test::ScriptCase;
using AtomicsTest = test::SharedMemoryRealmTest;

// The value of the current global's property aName (undefined when it cannot be read).
JS::Value GlobalValue(JSContext* aCx, const char* aName) {
  NativeObject* global = CurrentGlobal(aCx);
  JS::Value value = JS::UndefinedValue();
  JSAtom* key = Atomize(aCx, aName, strlen(aName));
  if (!key ||
      !NativeGetProperty(aCx, global, JS::ObjectValue(global), AtomToPropertyKey(key), &value)) {
    return JS::UndefinedValue();
  }
  return value;
}

// Each row: element type, the element's start value, the operation with its value arguments,
// the result and the element afterwards. Run over a shared and an unshared buffer.
TEST_F(AtomicsTest, OperationsReturnTheOldElementAndStoreByWidth) {
  struct {
    const char* type;
    const char* start;
    const char* call;
    const char* result;
    const char* after;
  } cases[] = {
      {"Int8Array", "-1", "add(a, 0, 2)", "-1", "1"},
      {"Int8Array", "127", "add(a, 0, 1)", "127", "-128"},
      {"Uint8Array", "0", "sub(a, 0, 1)", "0", "255"},
      {"Int16Array", "-32768", "sub(a, 0, 1)", "-32768", "32767"},
      {"Uint16Array", "0xF0F0", "and(a, 0, 0xFF00)", "61680", "61440"},
      {"Int32Array", "5", "or(a, 0, 0x30)", "5", "53"},
      {"Uint32Array", "0xFFFFFFFF", "xor(a, 0, 1)", "4294967295", "4294967294"},
      {"Int32Array", "7", "exchange(a, 0, '9')", "7", "9"},
      {"Int8Array", "-1", "compareExchange(a, 0, 255, 3)", "-1", "3"},
      {"Int8Array", "-1", "compareExchange(a, 0, 254, 3)", "-1", "-1"},
      {"Uint16Array", "1", "compareExchange(a, 0, 65537, 2)", "1", "2"},
      {"Int32Array", "4", "load(a, 0)", "4", "4"},
      {"Uint32Array", "1", "load(a, 0)", "1", "1"},
      {"Int32Array", "0", "store(a, 0, -0)", "0", "0"},
      {"Int32Array", "0", "store(a, 0, 3.9)", "3", "3"},
      {"Int32Array", "0", "store(a, 0, 2 ** 32 + 1)", "4294967297", "1"},
      {"Int8Array", "0", "store(a, 0, Infinity)", "Infinity", "0"},
      {"Int16Array", "0", "store(a, 0, '70000')", "70000", "4464"},
      {"BigInt64Array", "-1n", "add(a, 0, 1n)", "-1", "0"},
      {"BigUint64Array", "0n", "sub(a, 0, 1n)", "0", "18446744073709551615"},
      {"BigInt64Array", "5n", "compareExchange(a, 0, 5n, 2n ** 64n - 1n)", "5", "-1"},
      {"BigUint64Array", "3n", "store(a, 0, 2n ** 64n + 7n)", "18446744073709551623", "7"},
      {"BigInt64Array", "0n", "exchange(a, 0, true)", "0", "1"},
  };
  for (const char* buffer : {"SharedArrayBuffer", "ArrayBuffer"}) {
    for (const auto& c : cases) {
      std::string script = std::string("var a = new ") + c.type + "(new " + buffer + "(16)); a[0] = " +
                           c.start + "; var r = Atomics." + c.call + "; String(r) + ':' + a[0]";
      EXPECT_EQ(Run(script), std::string(c.result) + ":" + c.after) << buffer << " " << c.type
                                                                    << " " << c.call;
    }
  }
}

TEST_F(AtomicsTest, ChecksAndConversionsInOrder) {
  const ScriptCase cases[] = {
      {"Atomics.add(new Float32Array(1), 0, 1)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(new Uint8ClampedArray(1), 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(new Float16Array(1), 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.load([1], 0)", "error: TypeError: invalid array type for the operation"},
      {"Atomics.load(1, 0)", "error: TypeError: invalid array type for the operation"},
      // The detached test comes before the type test.
      {"var a = new Float64Array(1); a.buffer.transfer(); Atomics.load(a, 0)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      {"Atomics.load(new Int32Array(2), 2)", "error: RangeError: invalid or out-of-range index"},
      {"Atomics.load(new Int32Array(2), -1)", "error: RangeError: invalid or out-of-range index"},
      {"Atomics.load(new Int32Array(2), '1')", "0"},
      // The index is checked before the value is converted.
      {"var n = 0; var f = function() { try { Atomics.store(new Int32Array(1), 5, "
       "{valueOf() { n++; return 0; }}); } catch (e) {} }; f(); n",
       "0"},
      // A value conversion that detaches the buffer: TypeError, nothing written.
      {"var a = new Int32Array(4); var v = {valueOf() { a.buffer.transfer(); return 1; }}; "
       "Atomics.add(a, 0, v)",
       "error: TypeError: attempting to access detached ArrayBuffer"},
      // One that shrinks it below the index: RangeError.
      {"var b = new ArrayBuffer(16, {maxByteLength: 16}); var a = new Int32Array(b); "
       "var v = {valueOf() { b.resize(4); return 1; }}; Atomics.store(a, 3, v)",
       "error: RangeError: invalid or out-of-range index"},
      {"var b = new ArrayBuffer(16, {maxByteLength: 16}); var a = new Int32Array(b, 8, 2); "
       "b.resize(4); Atomics.load(a, 0)",
       "error: TypeError: attempting to access outside the bounds of resized ArrayBuffer"},
      {"Atomics.add(new BigInt64Array(1), 0, 1)", "error: TypeError: can't convert 1 to BigInt"},
      {"Atomics.add(new Int32Array(1), 0, 1n)",
       "error: TypeError: can't convert BigInt to number"},
      {"[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 'x', Infinity, 4.5].map(Atomics.isLockFree).join()",
       "false,true,true,false,true,false,false,false,true,false,false,false,true"},
      {"String(Atomics.pause()) + String(Atomics.pause(-0)) + String(Atomics.pause(1e10))",
       "undefinedundefinedundefined"},
      {"Atomics.pause(1.5)",
       "error: TypeError: Atomics.pause called with non-integral Number"},
      {"Atomics.pause('1')",
       "error: TypeError: Atomics.pause called with non-integral Number"},
      {"Object.prototype.toString.call(Atomics) + Atomics.compareExchange.length",
       "[object Atomics]4"},
  };
  RunCases(cases);
}

TEST_F(AtomicsTest, WaitAndNotifyWithoutOtherThreads) {
  const ScriptCase cases[] = {
      {"var a = new Int32Array(new SharedArrayBuffer(8)); Atomics.wait(a, 0, 1)", "not-equal"},
      {"var a = new Int32Array(new SharedArrayBuffer(8)); Atomics.wait(a, 1, 0, 0)", "timed-out"},
      {"var a = new Int32Array(new SharedArrayBuffer(8)); Atomics.wait(a, 1, 0, -Infinity)",
       "timed-out"},
      {"var a = new Int32Array(new SharedArrayBuffer(8)); Atomics.wait(a, 0, 0, 5)", "timed-out"},
      {"var a = new BigInt64Array(new SharedArrayBuffer(16)); a[1] = 3n; "
       "Atomics.wait(a, 1, 3n, 1) + Atomics.wait(a, 1, 2n)",
       "timed-outnot-equal"},
      {"Atomics.wait(new Int32Array(4), 0, 0, 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.wait(new Uint32Array(new SharedArrayBuffer(4)), 0, 0, 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 1, 0, 0)",
       "error: RangeError: invalid or out-of-range index"},
      {"Atomics.notify(new Int32Array(4), 0)", "0"},
      {"Atomics.notify(new Int32Array(new SharedArrayBuffer(4)), 0, -5)", "0"},
      {"Atomics.notify(new Float64Array(new SharedArrayBuffer(8)), 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.wake === Atomics.notify || Atomics.wake.length", "3"},
  };
  RunCases(cases);
  mCx->futexCanWait = false;
  EXPECT_EQ(Run("Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 0)"),
            "error: TypeError: waiting is not allowed on this thread");
  // The check comes after the conversions.
  EXPECT_EQ(Run("Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, Symbol())"),
            "error: TypeError: can't convert symbol to number");
  mCx->futexCanWait = true;
}

// Three sleepers on one element woken by a notify of count 2: the first two in arrival order;
// a negative count wakes the rest. A sleeper on another element is left alone.
TEST_F(AtomicsTest, NotifyWakesSleepersInArrivalOrder) {
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(mCx, 16);
  ASSERT_NE(raw, nullptr);
  std::atomic<int> woken[4] = {0, 0, 0, 0};
  std::vector<std::thread> sleepers;
  auto sleep = [&](int aWho, uint64_t aOffset) {
    sleepers.emplace_back([&, aWho, aOffset] {
      FutexWaitResult result = AtomicsWaitSync(raw, aOffset, 0, 4, -1);
      woken[aWho].store(result == FutexWaitResult::Woken ? 1 : 2);
    });
  };
  auto waitForSleepers = [&](uint64_t aOffset, size_t aCount) {
    while (AtomicsWaiterCountForTesting(raw, aOffset) != aCount) std::this_thread::yield();
  };
  for (int who = 0; who < 3; ++who) {
    sleep(who, 4);
    waitForSleepers(4, size_t(who + 1));
  }
  sleep(3, 8);
  waitForSleepers(8, 1);
  EXPECT_EQ(AtomicsNotifyWaiters(raw, 4, 2), 2);
  sleepers[0].join();
  sleepers[1].join();
  EXPECT_EQ(woken[0].load(), 1);
  EXPECT_EQ(woken[1].load(), 1);
  EXPECT_EQ(woken[2].load(), 0);
  EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 4), 1u);
  EXPECT_EQ(AtomicsNotifyWaiters(raw, 4, -1), 1);
  sleepers[2].join();
  EXPECT_EQ(woken[2].load(), 1);
  EXPECT_EQ(woken[3].load(), 0);
  EXPECT_EQ(AtomicsNotifyWaiters(raw, 8, -1), 1);
  sleepers[3].join();
  EXPECT_EQ(woken[3].load(), 1);
  EXPECT_EQ(AtomicsNotifyWaiters(raw, 4, -1), 0);
  // A timed wait that nobody notifies leaves the list as it found it.
  EXPECT_EQ(AtomicsWaitSync(raw, 4, 0, 4, 1000000), FutexWaitResult::TimedOut);
  EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 4), 0u);
  raw->dropReference();
}

// Eight threads hand a token round 10,000 times through wait and notify, each adding to a
// counter on its turn: no wake-up is lost and the counter is exact.
TEST_F(AtomicsTest, EightThreadsHandATokenRound) {
  constexpr int kThreads = 8;
  constexpr int32_t kRounds = 10000;
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(mCx, 8);
  ASSERT_NE(raw, nullptr);
  auto* token = reinterpret_cast<int32_t*>(raw->dataPointerShared());
  auto* counter = token + 1;
  std::vector<std::thread> threads;
  for (int who = 0; who < kThreads; ++who) {
    threads.emplace_back([=] {
      for (;;) {
        int32_t turn = std::atomic_ref<int32_t>(*token).load();
        if (turn >= kRounds) break;
        if (turn % kThreads != who) {
          (void)AtomicsWaitSync(raw, 0, turn, 4, -1);
          continue;
        }
        std::atomic_ref<int32_t>(*counter).fetch_add(1);
        std::atomic_ref<int32_t>(*token).store(turn + 1);
        (void)AtomicsNotifyWaiters(raw, 0, -1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::atomic_ref<int32_t>(*counter).load(), kRounds);
  EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 0), 0u);
  raw->dropReference();
}

// An interrupt requested for a context asleep in Atomics.wait runs its callbacks on the sleeping
// thread; the wait then goes on (true) or ends the script (false). A wait from inside the
// callback is refused.
std::atomic<int> gInterrupts{0};
std::atomic<bool> gInterruptAnswer{true};
SharedArrayRawBuffer* gNestedBuffer = nullptr;
std::atomic<int> gNestedResult{-1};

bool CountInterrupt(JSContext* aCx) {
  if (gNestedBuffer) {
    FutexWaitResult nested = AtomicsWaitSync(gNestedBuffer, 4, 0, 4, -1, aCx);
    gNestedResult.store(int(nested));
    if (aCx->IsExceptionPending()) aCx->ClearExceptionIfThrowing();
  }
  gInterrupts.fetch_add(1);
  return gInterruptAnswer.load();
}

TEST_F(AtomicsTest, InterruptDuringWaitRunsTheCallbacks) {
  ASSERT_TRUE(mCx->AddInterruptCallback(CountInterrupt));
  for (bool answer : {true, false}) {
    gInterrupts.store(0);
    gInterruptAnswer.store(answer);
    ASSERT_EQ(Run("var a = new Int32Array(new SharedArrayBuffer(8)); 0"), "0");
    JSObject* array = GlobalValue(mCx, "a").ToObjectOrNull();
    SharedArrayRawBuffer* raw =
        AsSharedArrayBuffer(AsTypedArray(array)->bufferObject())->rawBufferObject();
    gNestedBuffer = answer ? raw : nullptr;
    JSContext* cx = mCx;
    std::thread other([raw, cx, answer] {
      while (AtomicsWaiterCountForTesting(raw, 0) != 1) std::this_thread::yield();
      cx->RequestInterrupt(InterruptReason::CallbackUrgent);
      while (gInterrupts.load() != 1) std::this_thread::yield();
      if (answer) {
        while (AtomicsNotifyWaiters(raw, 0, -1) != 1) std::this_thread::yield();
      }
    });
    std::string result = Run("Atomics.wait(a, 0, 0)");
    other.join();
    EXPECT_EQ(gInterrupts.load(), 1);
    EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 0), 0u);
    if (answer) {
      EXPECT_EQ(result, "ok");
      EXPECT_EQ(gNestedResult.load(), int(FutexWaitResult::Failed));
    } else {
      EXPECT_EQ(result.compare(0, 6, "error:"), 0) << result;
    }
  }
  gNestedBuffer = nullptr;
}

// The event loop of the asynchronous-wait tests: tasks handed over from any thread, and delayed
// tasks kept until the test lets them run.
class AsyncWaitTest : public AtomicsTest {
 protected:
  void SetUp() override {
    AtomicsTest::SetUp();
    JS::InitAsyncTaskCallbacks(mCx, Dispatch, Delay, nullptr, nullptr, this);
  }
  void TearDown() override {
    for (Dispatchable* task : TakeReady()) JS::RunDispatchable(mCx, task, true);
    for (Dispatchable* task : mDelayed) JS::RunDispatchable(mCx, task, true);
    mDelayed.clear();
    for (Dispatchable* task : TakeReady()) JS::RunDispatchable(mCx, task, true);
    AtomicsTest::TearDown();
  }
  static bool Dispatch(void* aClosure, Dispatchable** aTask) {
    auto* self = static_cast<AsyncWaitTest*>(aClosure);
    std::lock_guard<std::mutex> lock(self->mReadyLock);
    self->mReady.push_back(*aTask);
    *aTask = nullptr;
    return true;
  }
  static bool Delay(void* aClosure, Dispatchable* aTask, uint32_t aDelay) {
    auto* self = static_cast<AsyncWaitTest*>(aClosure);
    self->mDelayed.push_back(aTask);
    self->mDelays.push_back(aDelay);
    return true;
  }
  std::vector<Dispatchable*> TakeReady() {
    std::lock_guard<std::mutex> lock(mReadyLock);
    return std::move(mReady);
  }
  // Runs every task handed over so far, then the jobs they queued.
  void RunReadyTasksAndJobs() {
    for (Dispatchable* task : TakeReady()) JS::RunDispatchable(mCx, task, false);
    ASSERT_TRUE(JS::RunQueuedJobs(mCx, nullptr, nullptr));
  }
  // The raw buffer under the typed array in global variable aName.
  SharedArrayRawBuffer* RawBufferOfGlobal(const char* aName) {
    JSObject* array = GlobalValue(mCx, aName).ToObjectOrNull();
    return AsSharedArrayBuffer(AsTypedArray(array)->bufferObject())->rawBufferObject();
  }
  void FireTimeouts() {
    std::vector<Dispatchable*> delayed = std::move(mDelayed);
    for (Dispatchable* task : delayed) JS::RunDispatchable(mCx, task, false);
  }

  std::mutex mReadyLock;
  std::vector<Dispatchable*> mReady;
  std::vector<Dispatchable*> mDelayed;
  std::vector<uint32_t> mDelays;
};

TEST_F(AsyncWaitTest, ImmediateOutcomesAndTheResultObject) {
  ScriptCase cases[] = {
      {"var a = new Int32Array(new SharedArrayBuffer(8)); var r = Atomics.waitAsync(a, 0, 1); "
       "Object.keys(r) + ':' + r.async + ':' + r.value",
       "async,value:false:not-equal"},
      {"var a = new Int32Array(new SharedArrayBuffer(8)); var r = Atomics.waitAsync(a, 1, 0, 0); "
       "r.async + ':' + r.value",
       "false:timed-out"},
      {"var a = new BigInt64Array(new SharedArrayBuffer(16)); "
       "Atomics.waitAsync(a, 1, 0n, -5).value + Atomics.waitAsync(a, 1, 1n).value",
       "timed-outnot-equal"},
      {"var a = new Int32Array(new SharedArrayBuffer(8)); var r = Atomics.waitAsync(a, 0, 0); "
       "r.async + ':' + (r.value instanceof Promise) + ':' + Atomics.notify(a, 0)",
       "true:true:1"},
      {"Atomics.waitAsync(new Int32Array(8), 0, 0)",
       "error: TypeError: invalid array type for the operation"},
      {"Atomics.waitAsync.length + Atomics.waitAsync.name", "4waitAsync"},
  };
  RunCases(cases);
  // waitAsync never blocks, so a thread that may not block can still use it.
  mCx->futexCanWait = false;
  EXPECT_EQ(Run("Atomics.waitAsync(new Int32Array(new SharedArrayBuffer(4)), 0, 1).value"),
            "not-equal");
  mCx->futexCanWait = true;
}

// A notify from the waiter's own context settles the promise during the call; the timeout task
// then finds nothing to do.
TEST_F(AsyncWaitTest, NotifyFromTheSameContextResolvesOk) {
  EXPECT_EQ(Run("var a = new Int32Array(new SharedArrayBuffer(8)); var out = []; "
                "Atomics.waitAsync(a, 0, 0, 50).value.then(v => out.push('first ' + v)); "
                "Atomics.waitAsync(a, 0, 0).value.then(v => out.push('second ' + v)); "
                "Atomics.waitAsync(a, 1, 0).value.then(v => out.push('other ' + v)); "
                "Atomics.notify(a, 0, 1)"),
            "1");
  ASSERT_EQ(mDelays, std::vector<uint32_t>{50});
  ASSERT_TRUE(JS::RunQueuedJobs(mCx, nullptr, nullptr));
  EXPECT_EQ(Run("out.join()"), "first ok");
  FireTimeouts();
  RunReadyTasksAndJobs();
  EXPECT_EQ(Run("out.join()"), "first ok");
  // Settled during the calls; the reactions are jobs still to run.
  EXPECT_EQ(Run("Atomics.notify(a, 0) + ':' + Atomics.notify(a, 1) + ':' + out.length"), "1:1:1");
  ASSERT_TRUE(JS::RunQueuedJobs(mCx, nullptr, nullptr));
  EXPECT_EQ(Run("out.join()"), "first ok,second ok,other ok");
  SharedArrayRawBuffer* raw = RawBufferOfGlobal("a");
  EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 0), 0u);
}

// A timeout that fires unlinks the waiter and settles "timed-out"; a later notify wakes nobody.
TEST_F(AsyncWaitTest, TimeoutResolvesTimedOutAndUnlinks) {
  EXPECT_EQ(Run("var a = new Int32Array(new SharedArrayBuffer(8)); var out = 'pending'; "
                "Atomics.waitAsync(a, 0, 0, 2.9).value.then(v => out = v); out"),
            "pending");
  ASSERT_EQ(mDelays, std::vector<uint32_t>{2});
  FireTimeouts();
  RunReadyTasksAndJobs();
  EXPECT_EQ(Run("out + ':' + Atomics.notify(a, 0)"), "timed-out:0");
}

// A notify on another thread hands the task to this context's loop; the promise settles only
// when the loop runs it.
TEST_F(AsyncWaitTest, NotifyFromAnotherThreadSettlesOnTheOwnersLoop) {
  EXPECT_EQ(Run("var a = new Int32Array(new SharedArrayBuffer(8)); var out = 'pending'; "
                "Atomics.waitAsync(a, 0, 0).value.then(v => out = v); out"),
            "pending");
  SharedArrayRawBuffer* raw = RawBufferOfGlobal("a");
  ASSERT_EQ(AtomicsWaiterCountForTesting(raw, 0), 1u);
  int64_t woken = 0;
  std::thread([&] { woken = AtomicsNotifyWaiters(raw, 0, -1); }).join();
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(JS::RunQueuedJobs(mCx, nullptr, nullptr));
  EXPECT_EQ(Run("out"), "pending");
  RunReadyTasksAndJobs();
  EXPECT_EQ(Run("out"), "ok");
}

// A context going away drops its waiters: the buffer's list no longer holds them.
TEST_F(AsyncWaitTest, CancellingTheContextsTasksUnlinksItsWaiters) {
  EXPECT_EQ(Run("var a = new Int32Array(new SharedArrayBuffer(8)); "
                "Atomics.waitAsync(a, 0, 0, 1000); Atomics.waitAsync(a, 0, 0).async"),
            "true");
  SharedArrayRawBuffer* raw = RawBufferOfGlobal("a");
  ASSERT_EQ(AtomicsWaiterCountForTesting(raw, 0), 2u);
  mCx->runtime()->offThreadPromiseState.cancelTasks();
  EXPECT_EQ(AtomicsWaiterCountForTesting(raw, 0), 0u);
  // The orphaned timeout does nothing when it fires.
  FireTimeouts();
  EXPECT_TRUE(TakeReady().empty());
  EXPECT_EQ(Run("Atomics.notify(a, 0)"), "0");
}

TEST_F(AtomicsTest, WaitAsyncNeedsTheEmbeddingsEventLoop) {
  EXPECT_EQ(Run("Atomics.waitAsync(new Int32Array(new SharedArrayBuffer(8)), 0, 0)"),
            "error: Error: Atomics.waitAsync not supported in this runtime.");
}

}  // namespace
}  // namespace js
