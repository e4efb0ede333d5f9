/*
 * Tests the reference counting helpers from interface tables up to cycle-collected counts. Small
 * classes record their destruction in file-level counters, which the RefCounting fixture resets,
 * so a test can tell when an object died and what count its destructor saw. The cycle-collecting
 * tests install recording hooks in place of the collector and compare the raw count word and the
 * logged calls after each step. Much of the checking depends on exact counts, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kelcom/containers/SharedRefCounting.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "platform/wardlock3/kerntime.h"

namespace {

class bqIAlpha : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x11111111, 0x1111, 0x4111, {0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}})
  virtual int Alpha() = 0;
};
class bqIBeta : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x22222222, 0x2222, 0x4222, {0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}})
  virtual int Beta() = 0;
};
constexpr bqIID kUnknownIID = {
    0x33333333, 0x3333, 0x4333, {0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}};

// Shared by Both, Plain and Deleted, so the expected totals add up across the classes within one
// test.
int sDestroyed = 0;
// The count as it stood while the destructor ran; 1 shows that it was stabilised before the
// delete.
uint64_t sCountSeenByDestructor = 0;

// Each of its three bases brings its own bqISupports sub-object, so a call to AddRef or Release on
// a Both* would be ambiguous. The tests cast to one interface first; all of them share the one
// mRefCnt.
class Both final : public bqIAlpha, public bqIBeta, public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  int Alpha() override { return 1; }
  int Beta() override { return 2; }

 private:
  ~Both() {
    sCountSeenByDestructor = mRefCnt.get();
    ++sDestroyed;
  }
};
BQ_IMPL_ISUPPORTS(Both, bqIAlpha, bqIBeta, bqISupportsWeakReference)

class Plain final : public bqIAlpha {
  BQ_DECL_ISUPPORTS

 public:
  int Alpha() override { return 3; }

 private:
  ~Plain() { ++sDestroyed; }
};
BQ_IMPL_ISUPPORTS(Plain, bqIAlpha)

class RefCounting : public ::testing::Test {
 protected:
  void SetUp() override {
    sDestroyed = 0;
    sCountSeenByDestructor = 0;
  }
};

TEST_F(RefCounting, QueryInterfaceThroughTheTable) {
  Both* object = new Both();
  static_cast<bqIAlpha*>(object)->AddRef();

  // Starts as a non-null dummy, so that a result left unwritten would fail the comparison.
  void* result = reinterpret_cast<void*>(1);
  ASSERT_EQ(static_cast<bqIAlpha*>(object)->QueryInterface(BQ_GET_IID(bqIBeta), &result), BQ_OK);
  EXPECT_EQ(result, static_cast<bqIBeta*>(object));
  EXPECT_EQ(static_cast<bqIBeta*>(result)->Beta(), 2);
  // One reference from the test and one added by QueryInterface, which the caller has to release.
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  static_cast<bqIBeta*>(result)->Release();

  // bqISupports answers with the sub-object of the first interface, AddRef'ed.
  ASSERT_EQ(static_cast<bqIBeta*>(object)->QueryInterface(BQ_GET_IID(bqISupports), &result), BQ_OK);
  // Asked through bqIBeta, yet the answer is the bqIAlpha sub-object. A single address for
  // bqISupports is what lets callers compare object identity.
  EXPECT_EQ(result, static_cast<bqISupports*>(static_cast<bqIAlpha*>(object)));
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  static_cast<bqISupports*>(result)->Release();

  result = reinterpret_cast<void*>(1);
  EXPECT_EQ(static_cast<bqIAlpha*>(object)->QueryInterface(kUnknownIID, &result), BQ_NOINTERFACE);
  EXPECT_EQ(static_cast<uint32_t>(BQ_NOINTERFACE), 0x80004002u);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(object->RefCountForTesting(), 1u);

  EXPECT_EQ(static_cast<bqIAlpha*>(object)->Release(), 0u);
  EXPECT_EQ(sDestroyed, 1);
}

TEST_F(RefCounting, ThreadSafeReleaseStabilisesBeforeDestruction) {
  Both* object = new Both();
  EXPECT_EQ(static_cast<bqIAlpha*>(object)->AddRef(), 1u);
  EXPECT_EQ(static_cast<bqIBeta*>(object)->AddRef(), 2u);
  EXPECT_EQ(static_cast<bqIAlpha*>(object)->Release(), 1u);
  EXPECT_EQ(static_cast<bqIAlpha*>(object)->Release(), 0u);
  // The count is put back to 1 before the delete, so a balanced AddRef and Release during
  // destruction goes to 2 and back and cannot start a second delete.
  EXPECT_EQ(sCountSeenByDestructor, 1u);
  EXPECT_EQ(sDestroyed, 1);

  Plain* plain = new Plain();
  EXPECT_EQ(plain->AddRef(), 1u);
  EXPECT_EQ(plain->Release(), 0u);
  EXPECT_EQ(sDestroyed, 2);
}

// Several threads take and drop references at once; a lost update would either free the object
// early (ASan reports the use) or leave it alive at the end.
TEST_F(RefCounting, ThreadSafeCountUnderSeveralThreads) {
  // 8 threads times 20000 rounds times 2 makes 320000 AddRefs, matched by as many Releases. The
  // test's own reference keeps the count above zero throughout, so it must end at exactly 1.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Both* object = new Both();
  static_cast<bqIAlpha*>(object)->AddRef();

  // One instance on this stack frame serves all the threads, so they have to be joined before the
  // test returns.
  struct Work {
    Both* mObject;
    static void Run(void* aArg) {
      Both* object = static_cast<Work*>(aArg)->mObject;
      for (int i = 0; i < kRounds; ++i) {
        static_cast<bqIAlpha*>(object)->AddRef();
        static_cast<bqIBeta*>(object)->AddRef();
        EXPECT_EQ(static_cast<bqIAlpha*>(object)->Alpha(), 1);
        static_cast<bqIBeta*>(object)->Release();
        static_cast<bqIAlpha*>(object)->Release();
      }
    }
  } work{object};

  KTThread* threads[kThreads];
  for (KTThread*& thread : threads) {
    thread = KT_CreateThread(KT_USER_THREAD, &Work::Run, &work, KT_PRIORITY_NORMAL,
                             KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
    ASSERT_NE(thread, nullptr);
  }
  for (KTThread* thread : threads) {
    EXPECT_EQ(KT_JoinThread(thread), KT_SUCCESS);
  }
  EXPECT_EQ(sDestroyed, 0);
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  EXPECT_EQ(static_cast<bqIAlpha*>(object)->Release(), 0u);
  EXPECT_EQ(sDestroyed, 1);
}

TEST_F(RefCounting, AssignInterfacePointer) {
  bqISupports* slot = nullptr;
  Plain* object = new Plain();
  AssignInterfacePointer(&slot, object);
  // The new object starts at 0 and the slot takes the first reference.
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  // Assigning what the slot already holds must not destroy it on the way.
  AssignInterfacePointer(&slot, slot);
  EXPECT_EQ(sDestroyed, 0);
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  // The call returns the slot's address, so dereferencing it reads the new null value. The old
  // value held the last reference and is destroyed.
  EXPECT_EQ(*AssignInterfacePointer(&slot, nullptr), nullptr);
  EXPECT_EQ(sDestroyed, 1);

  RefPtr<Plain> a = new Plain();
  // Self-assignment while holding the sole reference: releasing before adding would destroy the
  // object, and the next line would use freed memory.
  a = a.get();
  EXPECT_EQ(a->Alpha(), 3);
  a = nullptr;
  EXPECT_EQ(sDestroyed, 2);
}

// Follows one weak reference from a live referent to a dead one. A weak holder does not keep the
// object alive, and the weak object itself stays usable afterwards and reports the loss.
TEST_F(RefCounting, WeakReferencesGoNullWhenTheReferentDies) {
  RefPtr<Both> object = new Both();
  bqresult rv = BQ_ERROR_FAILURE;
  bqCOMPtr<bqIWeakReference> weak =
      GetWeakReferenceViaQuery(static_cast<bqIAlpha*>(object.get()), &rv);
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_TRUE(weak);
  // One shared weak reference object per referent.
  bqCOMPtr<bqIWeakReference> again = GetWeakReferenceOf(object.get());
  EXPECT_EQ(again.get(), weak.get());
  EXPECT_EQ(object->GetWeakReference(nullptr), BQ_ERROR_ILLEGAL_VALUE);

  bqCOMPtr<bqIBeta> beta;
  ASSERT_EQ(QueryWeakReferent(weak, getter_AddRefs(beta)), BQ_OK);
  EXPECT_EQ(beta->Beta(), 2);
  // The strong reference has to go first, or clearing object below would not destroy the referent.
  beta = nullptr;

  object = nullptr;
  EXPECT_EQ(sDestroyed, 1);
  // A non-null dummy again: the failed query must null it.
  bqIBeta* raw = reinterpret_cast<bqIBeta*>(1);
  EXPECT_EQ(QueryWeakReferent(weak, &raw), BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(static_cast<uint32_t>(BQ_ERROR_ILLEGAL_VALUE), 0x80070057u);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(QueryWeakReferent<bqIBeta>(nullptr, &raw), BQ_ERROR_ILLEGAL_VALUE);

  // Objects without weak-reference support, and no object at all.
  RefPtr<Plain> plain = new Plain();
  EXPECT_FALSE(GetWeakReferenceViaQuery(plain.get(), &rv));
  EXPECT_EQ(rv, BQ_NOINTERFACE);
  EXPECT_FALSE(GetWeakReferenceOf(nullptr, &rv));
  EXPECT_EQ(rv, BQ_ERROR_ILLEGAL_VALUE);
}

// The opposite order of destruction: weak is the sole holder, so the weak object dies at the end
// of the inner scope while its referent lives. Had mProxy kept the old address, the next request
// would return freed memory.
TEST_F(RefCounting, WeakReferenceDroppedBeforeTheReferent) {
  RefPtr<Both> object = new Both();
  {
    bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceOf(object.get());
    ASSERT_TRUE(weak);
  }
  // The referent's link was cleared when the weak object died; a new one is made on request.
  bqCOMPtr<bqIWeakReference> fresh = GetWeakReferenceOf(object.get());
  ASSERT_TRUE(fresh);
  bqIAlpha* alpha = nullptr;
  EXPECT_EQ(QueryWeakReferent(fresh, &alpha), BQ_OK);
  // alpha is a raw pointer, so the reference from the query is given back by hand; without this
  // the object would outlive the test.
  alpha->Release();
}

// Hands out the interfaces of another object, which it keeps alive, and does not list them in its
// own table.
class Requestor final : public bqIInterfaceRequestor {
  BQ_DECL_ISUPPORTS

 public:
  explicit Requestor(bqISupports* aAnswer) : mAnswer(aAnswer) {}
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    return mAnswer->QueryInterface(aIID, aResult);
  }

 private:
  ~Requestor() = default;
  RefPtr<bqISupports> mAnswer;
};
BQ_IMPL_ISUPPORTS(Requestor, bqIInterfaceRequestor)

TEST_F(RefCounting, ForwardGetInterface) {
  RefPtr<Plain> answer = new Plain();
  RefPtr<Requestor> requestor = new Requestor(answer.get());
  void* result = nullptr;
  bqresult stored = BQ_OK;
  EXPECT_EQ(ForwardGetInterface(requestor.get(), BQ_GET_IID(bqIAlpha), &result, &stored), BQ_OK);
  EXPECT_EQ(result, static_cast<bqIAlpha*>(answer.get()));
  static_cast<bqIAlpha*>(result)->Release();
  // Here the requestor is found but its answer has no bqIBeta. The call on answer below fails a
  // step earlier, as Plain is no requestor; both end in BQ_NOINTERFACE.
  EXPECT_EQ(ForwardGetInterface(requestor.get(), BQ_GET_IID(bqIBeta), &result, &stored),
            BQ_NOINTERFACE);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(ForwardGetInterface(answer.get(), BQ_GET_IID(bqIAlpha), &result), BQ_NOINTERFACE);
  EXPECT_EQ(ForwardGetInterface(nullptr, BQ_GET_IID(bqIAlpha), &result, &stored),
            BQ_ERROR_ILLEGAL_VALUE);
  EXPECT_EQ(stored, BQ_ERROR_ILLEGAL_VALUE);
}

// Records what the count operations ask of the collector.
struct SuspectLog {
  std::vector<void*> mSuspected;
  int mDead = 0;
};
// At file level because the hooks are plain functions and have no object to write to.
SuspectLog sLog;
void RecordSuspect(void* aObject, bqCycleCollectionParticipant*, bqCycleCollectingAutoRefCnt*,
                   bool* aShouldDelete) {
  // On the paths tested here the count passes no delete flag.
  EXPECT_EQ(aShouldDelete, nullptr);
  sLog.mSuspected.push_back(aObject);
}
void RecordDead() { ++sLog.mDead; }
const CycleCollectorHooks kRecordingHooks = {RecordSuspect, RecordDead};

// Swaps the recording hooks in for each test and puts the previous ones back afterwards, so that
// other tests in the process do not end up in sLog.
class CycleCollectingCount : public ::testing::Test {
 protected:
  void SetUp() override {
    sLog = SuspectLog();
    mPrevious = SetCycleCollectorHooks(&kRecordingHooks);
  }
  void TearDown() override { SetCycleCollectorHooks(mPrevious); }
  const CycleCollectorHooks* mPrevious = nullptr;
};

// The count sits above three flag bits, so one reference adds 8. Bit 0 means buffered, bit 1
// purple, and the bit worth 4 is set by SetIsOnMainThread. The steps build on one another, so
// inserting a call shifts the later expectations.
TEST_F(CycleCollectingCount, WordLayoutAndSuspicion) {
  bqCycleCollectingAutoRefCnt count;
  int owner = 0;
  EXPECT_EQ(count.incr(&owner), 1u);
  EXPECT_EQ(count.Word(), 8u | 1u);  // one reference, in the buffer, not purple
  EXPECT_EQ(sLog.mSuspected.size(), 1u);
  EXPECT_EQ(count.incr(&owner), 2u);  // already buffered: not suspected again
  EXPECT_EQ(sLog.mSuspected.size(), 1u);

  EXPECT_EQ(count.decr(&owner), 1u);
  EXPECT_TRUE(count.IsPurple());
  EXPECT_EQ(count.incr(&owner), 2u);  // counting up clears purple
  EXPECT_FALSE(count.IsPurple());

  // Leaving the buffer makes the next change suspect it once more.
  count.RemoveFromPurpleBuffer();
  count.SetIsOnMainThread();
  EXPECT_EQ(count.decr(&owner), 1u);
  EXPECT_EQ(sLog.mSuspected.size(), 2u);
  EXPECT_EQ(count.decr(&owner), 0u);
  EXPECT_EQ(count.Word(), 0u | 1u | 2u | 4u);  // count 0, buffered, purple; bit 2 untouched
  // Reaching zero is reported as dead, but not as a new suspect, since the previous decr had
  // already put the object in the buffer.
  EXPECT_EQ(sLog.mDead, 1);
  EXPECT_EQ(sLog.mSuspected.size(), 2u);

  count.StabilizeForDeletion();
  // 8 + 1: a count of 1, still buffered, with the purple bit and the bit worth 4 cleared.
  EXPECT_EQ(count.Word(), 9u);
}

TEST_F(CycleCollectingCount, ReleaseToZeroFromOutsideTheBuffer) {
  bqCycleCollectingAutoRefCnt count;
  int owner = 0;
  count.incr(&owner);
  count.RemoveFromPurpleBuffer();
  // Drops the suspicion logged by the first incr, so what follows counts the decr alone.
  sLog = SuspectLog();
  EXPECT_EQ(count.decr(&owner), 0u);
  // Count 0 with the buffered and purple bits, 1 + 2. Unlike in the test above, this one step both
  // suspects the object and reports it dead.
  EXPECT_EQ(count.Word(), 3u);
  ASSERT_EQ(sLog.mSuspected.size(), 1u);
  EXPECT_EQ(sLog.mSuspected[0], &owner);
  EXPECT_EQ(sLog.mDead, 1);
}

// An object laid out with its count word at byte 32, as the shared instances expect.
struct alignas(8) Laid32 : bqISupports {
  bqresult QueryInterface(const bqIID&, void** aResult) override {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return CycleCollectingAddRefAt32(this); }
  uint32_t Release() override {
    // Tells a release through the virtual method from one done directly on the count word.
    ++mVirtualReleases;
    return CycleCollectingReleaseAt32(this);
  }
  // 24 bytes which, after an 8-byte virtual table pointer, put mRefCnt at byte 32. The test
  // asserts the offset before relying on it.
  uint64_t mPadding[3] = {};
  bqCycleCollectingAutoRefCnt mRefCnt;
  int mVirtualReleases = 0;
};

TEST_F(CycleCollectingCount, SharedInstancesAtFixedOffsets) {
  // Lives on the stack, so a count of zero must not delete it; the recording hook merely notes the
  // death.
  Laid32 object;
  ASSERT_EQ(reinterpret_cast<char*>(&object.mRefCnt) - reinterpret_cast<char*>(&object), 32);
  EXPECT_EQ(CycleCollectingAddRefThunk(&object), 1u);
  EXPECT_EQ(CycleCollectingAddRefThunk2(&object), 2u);
  // From 2 to 1 the count is changed directly, without the object's virtual Release. The second
  // call finds a count of 1 and goes through it.
  EXPECT_EQ(CycleCollectingReleaseAt32WithVirtualLast(&object), 1u);
  EXPECT_EQ(object.mVirtualReleases, 0);
  EXPECT_EQ(CycleCollectingReleaseAt32WithVirtualLast(&object), 0u);  // count 1: own Release
  EXPECT_EQ(object.mVirtualReleases, 1);
  EXPECT_EQ(sLog.mDead, 1);

  void* holder = nullptr;
  CycleCollectingRefPtr::Assign(&holder, &object);
  EXPECT_EQ(object.mRefCnt.get(), 1u);
  // The holder has the sole reference, so the count must come out at 1 again and not stay at 0.
  CycleCollectingRefPtr::Assign(&holder, holder);
  EXPECT_EQ(object.mRefCnt.get(), 1u);
  CycleCollectingRefPtr::AssignWithAddRef(&holder, nullptr);
  EXPECT_EQ(object.mRefCnt.get(), 0u);

  struct {
    // Nine 8-byte words place the count at byte 72, where the forwarding functions look for it.
    uint64_t mWords[9];
    bqCycleCollectingAutoRefCnt mAt72;
  } at72;
  EXPECT_EQ(ForwardCycleCollectingAddRef(&at72), 1u);
  EXPECT_EQ(at72.mAt72.get(), 1u);
  EXPECT_EQ(ForwardCycleCollectingRelease(&at72), 0u);
}

struct Deleted : VirtuallyDeletedRefCounted {
  ~Deleted() override {
    sCountSeenByDestructor = mRefCnt.load();
    ++sDestroyed;
  }
};

TEST_F(RefCounting, SmallSharedFunctions) {
  auto* object = new Deleted();
  // Set directly, as if two holders existed. The first release only counts down; the second
  // deletes the object, with the count back at 1 when the destructor reads it.
  object->mRefCnt = 2;
  EXPECT_EQ(ReleaseWithVirtualDelete(object), 1u);
  EXPECT_EQ(ReleaseWithVirtualDelete(object), 0u);
  EXPECT_EQ(sDestroyed, 1);
  EXPECT_EQ(sCountSeenByDestructor, 1u);

  // Points to itself merely to have a non-null address, so that the zeroing shows.
  PointerPair pair = {&pair, 5};
  ZeroPointerPair(&pair);
  EXPECT_EQ(pair.mPointer, nullptr);
  EXPECT_EQ(pair.mSize, 0u);
  uintptr_t words[4] = {1, 2, 3, 4};
  ZeroFourWords(words);
  // The OR is zero only if all four words are.
  EXPECT_EQ(words[0] | words[1] | words[2] | words[3], 0u);

  int value = 0;
  int* owned = &value;
  EXPECT_TRUE(IsOwnedPointerSet(&owned));
  // Taking the pointer returns it and leaves the owner null, as the next check shows.
  EXPECT_EQ(TakeOwnedPointer(&owned), &value);
  EXPECT_FALSE(IsOwnedPointerSet(&owned));

  void* slots[16] = {};
  // Index 14 is the fifteenth word, counting from zero.
  slots[14] = &value;
  EXPECT_EQ(GetFifteenthWord(slots), &value);
  // The template argument is an offset in bytes: 8 bytes on is the second pointer on a 64-bit
  // platform.
  EXPECT_EQ(MemberAddressGetter<8>(slots), &slots[1]);

  struct {
    bqTArray<int> mArray{1, 2, 3};
  } holder;
  // Takes the holder's address, which is also that of the array because it is the first member.
  EXPECT_EQ(ArrayLengthOfFirstMember(&holder), 3u);
}

}  // namespace
