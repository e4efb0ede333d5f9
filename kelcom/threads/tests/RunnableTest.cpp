/*
 * Checks the runnable base classes: which interfaces they answer, that references taken through
 * different interfaces feed one count, that discarding can cancel, and how a priority is looked
 * up. Minimal subclasses supply the methods the bases leave open. AnswersOf asks an object for one
 * interface after another through Answers_, which checks the returned pointer and gives back the
 * reference it gained, so the counts are unchanged afterwards.
 */
#include <gtest/gtest.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

class Plain : public RunnableBase {
 public:
  bqresult Run() override { return BQ_OK; }
};
class Discardable : public DiscardableRunnableBase {
 public:
  bqresult Run() override { return BQ_OK; }
  void OnDiscard() override {}
};
class Cancelable : public CancelableRunnableBase {
 public:
  bqresult Run() override { return BQ_OK; }
  // Counts its calls so that a test can tell that a discard ended up here.
  bqresult Cancel() override {
    ++mCancels;
    return BQ_OK;
  }
  int mCancels = 0;
};
class CancelablePriority : public CancelablePriorityRunnableBase {
 public:
  CancelablePriority() : CancelablePriorityRunnableBase(bqIRunnablePriority::PRIORITY_VSYNC) {}
  bqresult Run() override { return BQ_OK; }
  bqresult Cancel() override { return BQ_OK; }
};

// Which interfaces an object answers, and whether the answer is the object's own pointer for it.
struct Answers {
  bool mDiscardable;
  bool mCancelable;
  bool mPriority;
};

// Asks for T and reports whether it was answered. A refusal must leave the result null, and an
// answer must equal aExpected. Passing null for aExpected therefore also makes an unwanted answer
// fail the test.
template <class T>
bool Answers_(bqIRunnable* aRunnable, T* aExpected) {
  void* result = nullptr;
  const bqresult rv = aRunnable->QueryInterface(T::kIID, &result);
  if (BQ_FAILED(rv)) {
    EXPECT_EQ(result, nullptr);
    return false;
  }
  // aExpected is already converted to T, so its address is that of the T part of the object, which
  // can differ from the object's start under multiple inheritance.
  EXPECT_EQ(result, static_cast<void*>(aExpected));
  // The query added a reference. The void pointer has to go back to T first, the type it was made
  // from, before the step up to the root interface.
  static_cast<bqISupports*>(static_cast<T*>(result))->Release();
  return true;
}

// The if constexpr branches are needed because aObject converts to an interface pointer only when
// C derives from that interface; the plain branch would not compile for Plain. The other branch
// expects no answer.
template <class C>
Answers AnswersOf(C* aObject) {
  bqIRunnable* runnable = aObject;
  Answers answers{};
  if constexpr (std::is_base_of_v<bqIDiscardableRunnable, C>) {
    answers.mDiscardable = Answers_<bqIDiscardableRunnable>(runnable, aObject);
  } else {
    answers.mDiscardable = Answers_<bqIDiscardableRunnable>(runnable, nullptr);
  }
  if constexpr (std::is_base_of_v<bqICancelableRunnable, C>) {
    answers.mCancelable = Answers_<bqICancelableRunnable>(runnable, aObject);
  } else {
    answers.mCancelable = Answers_<bqICancelableRunnable>(runnable, nullptr);
  }
  if constexpr (std::is_base_of_v<bqIRunnablePriority, C>) {
    answers.mPriority = Answers_<bqIRunnablePriority>(runnable, aObject);
  } else {
    answers.mPriority = Answers_<bqIRunnablePriority>(runnable, nullptr);
  }
  // Every base answers the runnable and the root interface with the primary pointer.
  EXPECT_TRUE(Answers_<bqIRunnable>(runnable, runnable));
  EXPECT_TRUE(Answers_<bqISupports>(runnable, static_cast<bqISupports*>(runnable)));
  return answers;
}

TEST(RunnableBaseTest, EachBaseAnswersItsOwnInterfacesAndItsBases) {
  RefPtr<Plain> plain = new Plain();
  RefPtr<Discardable> discardable = new Discardable();
  RefPtr<Cancelable> cancelable = new Cancelable();
  RefPtr<testing::FixedPriorityRunnable> priority =
      new testing::FixedPriorityRunnable(bqIRunnablePriority::PRIORITY_LOW);
  RefPtr<CancelablePriority> cancelablePriority = new CancelablePriority();

  // The queries run while this table is being built; the loop only compares the stored flags. A
  // cancelable runnable is also expected to be discardable.
  const struct {
    const char* mName;
    Answers mActual;
    Answers mExpected;
  } kCases[] = {
      {"plain", AnswersOf(plain.get()), {false, false, false}},
      {"discardable", AnswersOf(discardable.get()), {true, false, false}},
      {"cancelable", AnswersOf(cancelable.get()), {true, true, false}},
      {"priority", AnswersOf(priority.get()), {false, false, true}},
      {"cancelable priority", AnswersOf(cancelablePriority.get()), {true, true, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mName);
    EXPECT_EQ(c.mActual.mDiscardable, c.mExpected.mDiscardable);
    EXPECT_EQ(c.mActual.mCancelable, c.mExpected.mCancelable);
    EXPECT_EQ(c.mActual.mPriority, c.mExpected.mPriority);
  }
  // The lookups above left no reference behind.
  EXPECT_EQ(plain->RefCountForTesting(), 1u);
  EXPECT_EQ(cancelablePriority->RefCountForTesting(), 1u);
}

TEST(RunnableBaseTest, ReferencesThroughAnyInterfaceShareOneCount) {
  std::atomic<int> destroyed{0};
  // Created with a count of zero: two AddRefs make 2, the first Release returns 1 and the second
  // returns 0 and destroys the object, so the pointer must not be used after that.
  bqIRunnable* runnable = new testing::FunctionRunnable([] {}, &destroyed);
  runnable->AddRef();
  runnable->AddRef();
  EXPECT_EQ(runnable->Release(), 1u);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(runnable->Release(), 0u);
  EXPECT_EQ(destroyed.load(), 1);

  RefPtr<Cancelable> cancelable = new Cancelable();
  // This points at another base of the same object, yet its AddRef must move the count seen
  // through the class itself from 1 to 2.
  bqIDiscardableRunnable* discardable = cancelable.get();
  discardable->AddRef();
  EXPECT_EQ(cancelable->RefCountForTesting(), 2u);
  discardable->Release();
  EXPECT_EQ(cancelable->RefCountForTesting(), 1u);
}

TEST(RunnableBaseTest, DiscardingACancelableRunnableCancelsIt) {
  RefPtr<Cancelable> cancelable = new Cancelable();
  // Cancelable does not override OnDiscard, so the base's version must be what calls Cancel,
  // exactly once.
  static_cast<bqIDiscardableRunnable*>(cancelable.get())->OnDiscard();
  EXPECT_EQ(cancelable->mCancels, 1);
}

TEST(RunnableBaseTest, PriorityOfAnyRunnable) {
  const struct { uint32_t mGiven; } kCases[] = {{0}, {1}, {2}, {5}, {6}, {7}, {9}, {10}};
  for (const auto& c : kCases) {
    RefPtr<testing::FixedPriorityRunnable> runnable = new testing::FixedPriorityRunnable(c.mGiven);
    EXPECT_EQ(GetRunnablePriority(runnable), c.mGiven);
  }
  RefPtr<Plain> plain = new Plain();
  // Plain has no priority interface, so the lookup falls back to the normal priority.
  EXPECT_EQ(GetRunnablePriority(plain), bqIRunnablePriority::PRIORITY_NORMAL);
  RefPtr<CancelablePriority> cancelablePriority = new CancelablePriority();
  EXPECT_EQ(GetRunnablePriority(cancelablePriority), bqIRunnablePriority::PRIORITY_VSYNC);
}

}  // namespace
}  // namespace halvane
