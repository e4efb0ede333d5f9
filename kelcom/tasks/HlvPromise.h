// The engine's own promise: a producer creates a HlvPromise::Private, hands out the promise and
// settles it once; consumers attach code to run on a target of their choice with Then, or
// forward the outcome into another promise with ChainTo. Settling dispatches every consumer to its
// target ("normal"), runs it at once when the settling thread is the target ("synchronous",
// exclusive promises only) or queues it as a direct task of that target ("directtask").
//
//   RefPtr<GenericPromise::Private> p = new GenericPromise::Private(__func__);
//   p->Then(target, __func__, [](bool) { ... }, [](bqresult) { ... });
//   p->Resolve(true, __func__);
#ifndef KELCOM_TASKS_HLVPROMISE_H_
#define KELCOM_TASKS_HLVPROMISE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

namespace detail {
LogModule* PromiseLogModule();
}  // namespace detail

// The module is asked first, so the arguments are evaluated only while Debug logging is on and
// must not carry side effects the code depends on. The do/while wrapper makes the macro one
// statement, usable after an unbraced if, and the fully qualified names let it expand in any
// namespace.
#define HLV_PROMISE_LOG(...)                                                      \
  do {                                                                            \
    ::halvane::LogModule* promiseLog_ = ::halvane::detail::PromiseLogModule();    \
    if (promiseLog_->ShouldLog(::halvane::LogLevel::Debug)) {                     \
      ::halvane::LogPrintf(promiseLog_, ::halvane::LogLevel::Debug, __VA_ARGS__); \
    }                                                                             \
  } while (0)

template <typename ResolveValueT, typename RejectValueT, bool IsExclusive>
class HlvPromise;

namespace detail {

// Tells whether a consumer's result is a promise reference. For other results, void included,
// Completion is a plain bool, so the consumer classes can declare an mCompletion member either
// way.
template <typename T>
struct IsHlvPromiseRef : std::false_type {
  using Completion = bool;
};
template <typename R, typename E, bool X>
struct IsHlvPromiseRef<RefPtr<HlvPromise<R, E, X>>> : std::true_type {
  using Promise = HlvPromise<R, E, X>;
  using Completion = RefPtr<typename HlvPromise<R, E, X>::Private>;
};

}  // namespace detail

// A Private is this same object seen by its producer: the base holds the value, the lock and the
// lists of waiting consumers and chained promises, and Private adds the methods that settle it.
// What is attached while the value is Nothing waits in the lists; what comes later is served at
// once from the stored value, so attaching before or after settling both work.
template <typename ResolveValueT, typename RejectValueT, bool IsExclusive>
class HlvPromise {
 public:
  using ResolveValueType = ResolveValueT;
  using RejectValueType = RejectValueT;
  class Private;

  // Pending (Nothing), resolved or rejected.
  class ResolveOrRejectValue {
   public:
    bool IsNothing() const { return mValue.index() == 0; }
    bool IsResolve() const { return mValue.index() == 1; }
    bool IsReject() const { return mValue.index() == 2; }
    ResolveValueT& ResolveValue() { return std::get<1>(mValue); }
    const ResolveValueT& ResolveValue() const { return std::get<1>(mValue); }
    RejectValueT& RejectValue() { return std::get<2>(mValue); }
    const RejectValueT& RejectValue() const { return std::get<2>(mValue); }
    template <typename T>
    void SetResolve(T&& aValue) {
      mValue.template emplace<1>(std::forward<T>(aValue));
    }
    template <typename T>
    void SetReject(T&& aValue) {
      mValue.template emplace<2>(std::forward<T>(aValue));
    }

   private:
    // The alternatives are addressed by index, not by type, because the two may be the same: in
    // BoolPromise both are bool, and std::get<bool> would not compile. Moving out of the contained
    // value leaves the index as it was, so a promise whose value has been taken still counts as
    // settled.
    std::variant<std::monostate, ResolveValueT, RejectValueT> mValue;
  };

  uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1); }
  uint32_t Release() {
    // Release ordering publishes this thread's writes, and acquire ordering lets the thread that
    // deletes see those of the others. The destructor is virtual, so deleting through the base
    // also destroys the Private part.
    const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  // A consumer: a target and the code to run there with the settled value.
  class ThenValueBase {
   public:
    uint32_t AddRef() { return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1); }
    uint32_t Release() {
      const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if (count == 0) {
        delete this;
      }
      return uint32_t(count);
    }

    // Cancels the request: the consumer's code will not run, and what it captured is released.
    void Disconnect() {
      // The flag goes up before the functions are destroyed, so that a runnable already queued
      // bails out in DoResolveOrReject and does not reach the has_value assertion. The functions
      // have no lock of their own, so this call must not overlap with the consumer running on its
      // target.
      mDisconnected = true;
      DestroyFunctions();
    }
    bool IsComplete() const { return mComplete; }

    // On the response target, from the runnable that carries the settled value.
    void DoResolveOrReject(ResolveOrRejectValue& aValue) {
      // Set for a disconnected consumer too, so IsComplete says that the settled value has
      // arrived, not that the consumer's code ran.
      mComplete = true;
      if (mDisconnected) {
        HLV_PROMISE_LOG("ThenValue::DoResolveOrReject disconnected - bailing out [this=%p]", this);
        return;
      }
      DoResolveOrRejectInternal(aValue);
    }
    bqIEventTarget* ResponseTarget() const { return mResponseTarget.get(); }
    const char* CallSite() const { return mCallSite; }

   protected:
    ThenValueBase(bqIEventTarget* aResponseTarget, const char* aCallSite)
        : mResponseTarget(aResponseTarget), mCallSite(aCallSite) {}
    virtual ~ThenValueBase() = default;
    virtual void DoResolveOrRejectInternal(ResolveOrRejectValue& aValue) = 0;
    virtual void DestroyFunctions() = 0;

    std::atomic<uint64_t> mRefCnt{0};
    std::atomic<bool> mComplete{false};
    std::atomic<bool> mDisconnected{false};
    const RefPtr<bqIEventTarget> mResponseTarget;
    const char* const mCallSite;
  };

  static RefPtr<HlvPromise> CreateAndResolve(ResolveValueT aValue, const char* aSite) {
    RefPtr<Private> p = new Private(aSite);
    p->Resolve(std::move(aValue), aSite);
    return RefPtr<HlvPromise>(p.get());
  }
  static RefPtr<HlvPromise> CreateAndReject(RejectValueT aValue, const char* aSite) {
    RefPtr<Private> p = new Private(aSite);
    p->Reject(std::move(aValue), aSite);
    return RefPtr<HlvPromise>(p.get());
  }

 private:
  // The one consumer of an exclusive promise may take the value; several consumers each get a
  // copy, so that none sees what another has moved from.
  template <typename T>
  static decltype(auto) Pass(T& aValue) {
    // decltype(auto) keeps the two cases apart: the exclusive branch yields an rvalue reference
    // into the promise's own value, the shared one a fresh temporary. When a shared promise
    // holding a string has two consumers, each gets its own copy and the stored string stays
    // intact for a third.
    if constexpr (IsExclusive) {
      return std::move(aValue);
    } else {
      return T(aValue);
    }
  }
  static ResolveOrRejectValue PassWhole(ResolveOrRejectValue& aValue) {
    if constexpr (IsExclusive) {
      return std::move(aValue);
    } else {
      return aValue;
    }
  }

  // ResolveF alone decides whether the consumer returns a promise. If it does, RejectF's result
  // has to fit the same conditional expression; if not, whatever either function returns is
  // discarded.
  template <typename ResolveF, typename RejectF>
  class ThenValue final : public ThenValueBase {
   public:
    using Result = std::invoke_result_t<ResolveF&, ResolveValueT>;
    static constexpr bool kReturnsPromise = detail::IsHlvPromiseRef<Result>::value;

    ThenValue(bqIEventTarget* aTarget, const char* aSite, ResolveF&& aResolve, RejectF&& aReject)
        : ThenValueBase(aTarget, aSite),
          mResolve(std::move(aResolve)),
          mReject(std::move(aReject)) {}

    template <typename P>
    void SetCompletion(RefPtr<P> aCompletion) {
      mCompletion = std::move(aCompletion);
    }

   private:
    void DoResolveOrRejectInternal(ResolveOrRejectValue& aValue) override {
      HLV_RELEASE_ASSERT(mResolve.has_value(), "isSome()");
      if constexpr (kReturnsPromise) {
        Result result = aValue.IsResolve() ? (*mResolve)(Pass(aValue.ResolveValue()))
                                           : (*mReject)(Pass(aValue.RejectValue()));
        // Drops the captures where the consumer ran, instead of wherever the last reference to
        // this object goes. It comes before ChainTo so that they are gone by the time a consumer
        // of the completion promise can run.
        DestroyFunctions();
        // mCompletion is null unless Promise() asked for it; without it the inner promise's
        // outcome is not forwarded.
        if (mCompletion && result) {
          result->ChainTo(std::move(mCompletion), "<chained completion promise>");
        }
      } else {
        if (aValue.IsResolve()) {
          (*mResolve)(Pass(aValue.ResolveValue()));
        } else {
          (*mReject)(Pass(aValue.RejectValue()));
        }
        DestroyFunctions();
      }
    }
    void DestroyFunctions() override {
      mResolve.reset();
      mReject.reset();
    }

    std::optional<ResolveF> mResolve;
    std::optional<RejectF> mReject;
    typename detail::IsHlvPromiseRef<Result>::Completion mCompletion{};
  };

  template <typename F>
  class ResolveOrRejectThenValue final : public ThenValueBase {
   public:
    using Result = std::invoke_result_t<F&, ResolveOrRejectValue&&>;
    static constexpr bool kReturnsPromise = detail::IsHlvPromiseRef<Result>::value;

    ResolveOrRejectThenValue(bqIEventTarget* aTarget, const char* aSite, F&& aFunction)
        : ThenValueBase(aTarget, aSite), mFunction(std::move(aFunction)) {}

    template <typename P>
    void SetCompletion(RefPtr<P> aCompletion) {
      mCompletion = std::move(aCompletion);
    }

   private:
    void DoResolveOrRejectInternal(ResolveOrRejectValue& aValue) override {
      HLV_RELEASE_ASSERT(mFunction.has_value(), "isSome()");
      if constexpr (kReturnsPromise) {
        Result result = (*mFunction)(PassWhole(aValue));
        DestroyFunctions();
        if (mCompletion && result) {
          result->ChainTo(std::move(mCompletion), "<chained completion promise>");
        }
      } else {
        (*mFunction)(PassWhole(aValue));
        DestroyFunctions();
      }
    }
    void DestroyFunctions() override { mFunction.reset(); }

    std::optional<F> mFunction;
    typename detail::IsHlvPromiseRef<Result>::Completion mCompletion{};
  };

 public:
  // What Then returns: attach as it is, or ask it for the promise of the consumer's own promise
  // (Promise(), only when the consumer's code returns one), or for the request (to disconnect).
  template <typename ThenValueType>
  class ThenCommand {
   public:
    // The command holds its own reference to the receiver, so the promise is still there when the
    // destructor attaches, even if the caller's RefPtr was a temporary.
    ThenCommand(const char* aCallSite, RefPtr<ThenValueType>&& aThenValue, HlvPromise* aReceiver)
        : mCallSite(aCallSite), mThenValue(std::move(aThenValue)), mReceiver(aReceiver) {}
    // The destructor attaches, so a copied command would attach the same consumer twice. A move
    // relies on RefPtr leaving the source's mThenValue null.
    ThenCommand(ThenCommand&&) = default;
    ThenCommand(const ThenCommand&) = delete;
    ThenCommand& operator=(const ThenCommand&) = delete;
    ~ThenCommand() {
      // Attaches when neither Promise() nor Request() has done so. For a Then whose result is
      // discarded this happens at the end of the statement; a command kept in a variable attaches
      // when that variable goes out of scope.
      if (mThenValue) {
        mReceiver->ThenInternal(RefPtr<ThenValueBase>(mThenValue.get()), mCallSite);
      }
    }

    auto Promise() {
      static_assert(ThenValueType::kReturnsPromise,
                    "only a consumer returning a promise has a completion promise");
      using P = typename detail::IsHlvPromiseRef<typename ThenValueType::Result>::Promise;
      RefPtr<typename P::Private> completion =
          new typename P::Private("<completion promise>", true);
      // The completion promise goes in before the consumer is attached: if the receiver is already
      // settled, ThenInternal dispatches straight away, and the consumer may run on another thread
      // before this method returns.
      mThenValue->SetCompletion(completion);
      mReceiver->ThenInternal(RefPtr<ThenValueBase>(mThenValue.get()), mCallSite);
      // Without this the destructor would attach the consumer again, and its second run would hit
      // the assertion that the functions still exist.
      mThenValue = nullptr;
      return RefPtr<P>(completion.get());
    }

    // Attaches now and returns the request, which can be disconnected.
    RefPtr<ThenValueBase> Request() {
      // This second reference lets the caller disconnect the consumer after the command has given
      // up its own.
      RefPtr<ThenValueBase> request(mThenValue.get());
      mReceiver->ThenInternal(RefPtr<ThenValueBase>(mThenValue.get()), mCallSite);
      mThenValue = nullptr;
      return request;
    }

    template <typename... Ts>
    auto Then(Ts&&... aArgs) {
      // In p->Then(a).Then(b), b waits until the promise returned by a settles, not merely until a
      // returns. The RefPtr from Promise() dies with this statement; the reference inside the
      // returned command carries the completion promise on.
      return Promise()->Then(std::forward<Ts>(aArgs)...);
    }

   private:
    const char* mCallSite;
    RefPtr<ThenValueType> mThenValue;
    RefPtr<HlvPromise> mReceiver;
  };

  template <typename ResolveF, typename RejectF>
  ThenCommand<ThenValue<std::decay_t<ResolveF>, std::decay_t<RejectF>>> Then(
      bqIEventTarget* aTarget, const char* aCallSite, ResolveF&& aResolve, RejectF&& aReject) {
    using TV = ThenValue<std::decay_t<ResolveF>, std::decay_t<RejectF>>;
    RefPtr<TV> thenValue =
        new TV(aTarget, aCallSite, std::decay_t<ResolveF>(std::forward<ResolveF>(aResolve)),
               std::decay_t<RejectF>(std::forward<RejectF>(aReject)));
    return ThenCommand<TV>(aCallSite, std::move(thenValue), this);
  }

  template <typename F>
  ThenCommand<ResolveOrRejectThenValue<std::decay_t<F>>> Then(bqIEventTarget* aTarget,
                                                              const char* aCallSite,
                                                              F&& aFunction) {
    using TV = ResolveOrRejectThenValue<std::decay_t<F>>;
    RefPtr<TV> thenValue = new TV(aTarget, aCallSite, std::decay_t<F>(std::forward<F>(aFunction)));
    return ThenCommand<TV>(aCallSite, std::move(thenValue), this);
  }

  // Forwards this promise's outcome into aChained, with this promise's dispatch mode.
  void ChainTo(RefPtr<Private>&& aChained, const char* aCallSite) {
    RefPtr<Private> chained = std::move(aChained);
    halvane::detail::MutexAutoLock lock(mMutex);
    mHaveRequest = true;
    HLV_PROMISE_LOG("%s invoking Chain() [this=%p, chainedPromise=%p, isPending=%d]", aCallSite,
                    this, chained.get(), int(mValue.IsNothing()));
    {
      // This lock has its own block because SettleChained below calls Resolve or Reject on the
      // chained promise, and those take it themselves. Locks are taken from a promise towards the
      // one chained to it, so chains must not form a circle: with A chained to B and B to A,
      // settling A would come back for the lock A already holds.
      halvane::detail::MutexAutoLock lock(chained->mMutex);
      // The mode has to be in place before the settlement below, since the chained promise
      // dispatches its waiting consumers from inside Resolve or Reject and reads the mode there.
      if (mUseDirectTaskDispatch) {
        HLV_PROMISE_LOG("%s UseDirectTaskDispatch HlvPromise (%p created at %s)", aCallSite,
                        chained.get(), chained->mCreationSite);
        chained->mUseDirectTaskDispatch = true;
      } else if (IsExclusive && mUseSynchronousTaskDispatch) {
        HLV_PROMISE_LOG("%s UseSynchronousTaskDispatch HlvPromise (%p created at %s)", aCallSite,
                        chained.get(), chained->mCreationSite);
        chained->mUseSynchronousTaskDispatch = true;
      } else if (!IsExclusive) {
        HLV_PROMISE_LOG("%s TaskPriority HlvPromise (%p created at %s)", aCallSite, chained.get(),
                        chained->mCreationSite);
        chained->mPriority = mPriority;
      }
    }
    if (!mValue.IsNothing()) {
      SettleChained(chained);
    } else {
      mChainedPromises.AppendElement(std::move(chained));
    }
  }

  bool IsPendingForTesting() {
    detail::MutexAutoLock lock(mMutex);
    const bool pending = mValue.IsNothing();
    return pending;
  }

  // Waits for all: resolves with every resolve value in order, or rejects with the first
  // rejection. Consumers of the parts run on aTarget.
  using AllPromiseType = HlvPromise<std::vector<ResolveValueT>, RejectValueT, IsExclusive>;
  using AllSettledPromiseType = HlvPromise<std::vector<ResolveOrRejectValue>, bool, IsExclusive>;
  static RefPtr<AllPromiseType> All(bqIEventTarget* aTarget,
                                    const std::vector<RefPtr<HlvPromise>>& aPromises);
  static RefPtr<AllSettledPromiseType> AllSettled(bqIEventTarget* aTarget,
                                                  const std::vector<RefPtr<HlvPromise>>& aPromises);

 protected:
  explicit HlvPromise(const char* aCreationSite, bool aIsCompletionPromise = false)
      : mCreationSite(aCreationSite), mIsCompletionPromise(aIsCompletionPromise) {
    HLV_PROMISE_LOG("%s creating HlvPromise (%p)", mCreationSite, this);
  }
  virtual ~HlvPromise() { HLV_PROMISE_LOG("HlvPromise::~HlvPromise [this=%p]", this); }

  // Carries one consumer to its target. It holds a reference to the promise because the value
  // stays there and is read when the event runs, possibly after the producer has dropped its own
  // reference.
  class ResolveOrRejectRunnable final : public CancelablePriorityRunnableBase {
   public:
    ResolveOrRejectRunnable(ThenValueBase* aThenValue, HlvPromise* aPromise, uint32_t aPriority)
        : CancelablePriorityRunnableBase(aPriority), mThenValue(aThenValue), mPromise(aPromise) {}
    bqresult Run() override {
      HLV_PROMISE_LOG("ResolveOrRejectRunnable::Run() [this=%p]", this);
      // The first Run clears both references, so a second Run, or a Cancel after it, finds no
      // consumer and does nothing. Clearing them there also lets go of the promise where the
      // consumer ran, not where the event object is finally destroyed.
      if (mThenValue) {
        mThenValue->DoResolveOrReject(mPromise->Value());
      }
      mThenValue = nullptr;
      mPromise = nullptr;
      return BQ_OK;
    }
    // A cancelled event still delivers the outcome, so the consumer's code runs and its captures
    // are released as in a normal run. A consumer that must not run has to be disconnected.
    bqresult Cancel() override { return Run(); }

   private:
    RefPtr<ThenValueBase> mThenValue;
    RefPtr<HlvPromise> mPromise;
  };

  // The settled value: written once under the lock before any consumer is dispatched.
  ResolveOrRejectValue& Value() { return mValue; }

  void ThenInternal(RefPtr<ThenValueBase>&& aThenValue, const char* aCallSite) {
    detail::MutexAutoLock lock(mMutex);
    mHaveRequest = true;
    HLV_PROMISE_LOG("%s invoking Then() [this=%p, aThenValue=%p, isPending=%d]", aCallSite, this,
                    aThenValue.get(), int(mValue.IsNothing()));
    // One lock covers both the test and the append. Otherwise a settlement between the two could
    // empty the list first, and a consumer appended afterwards would wait for good.
    if (!mValue.IsNothing()) {
      DispatchThenValue(aThenValue.get());
    } else {
      mThenValues.AppendElement(std::move(aThenValue));
    }
  }

  // Lock held.
  void DispatchThenValue(ThenValueBase* aThenValue) {
    RefPtr<ResolveOrRejectRunnable> runnable =
        new ResolveOrRejectRunnable(aThenValue, this, mPriority);
    // The log names the mode asked for; the path taken below also depends on the current thread
    // and on the target.
    const char* mode = mUseSynchronousTaskDispatch ? "synchronous"
                       : mUseDirectTaskDispatch    ? "directtask"
                                                   : "normal";
    HLV_PROMISE_LOG(
        "%s Then() call made from %s [Runnable=%p, Promise=%p, ThenValue=%p] %s dispatch",
        mValue.IsResolve() ? "Resolving" : "Rejecting", aThenValue->CallSite(), runnable.get(),
        this, aThenValue, mode);
    bqIEventTarget* target = aThenValue->ResponseTarget();
    // Both shortcuts need the target to be current here; a promise settled elsewhere goes on to
    // the ordinary Dispatch at the end. With both flags set, synchronous wins because it is tested
    // first.
    if (mUseSynchronousTaskDispatch && target->IsOnCurrentThread()) {
      HLV_PROMISE_LOG("ThenValue::Dispatch running task synchronously [this=%p]", aThenValue);
      // An event's failure is its own; the caller goes on with the next.
      (void)runnable->Run();
      return;
    }
    if (mUseDirectTaskDispatch && target->IsOnCurrentThread()) {
      HLV_PROMISE_LOG("ThenValue::Dispatch dispatch task via direct task queue [this=%p]",
                      aThenValue);
      // QueryInterface hands back a reference, which the Release below gives up. A target that
      // does not offer DirectTaskTarget gets the event through ordinary dispatch instead.
      DirectTaskTarget* direct = nullptr;
      if (BQ_SUCCEEDED(
              target->QueryInterface(DirectTaskTarget::kIID, reinterpret_cast<void**>(&direct))) &&
          direct) {
        // Direct tasks are queued on the current thread, which is alive.
        (void)direct->QueueDirectTask(RefPtr<bqIRunnable>(runnable.get()));
        direct->Release();
        return;
      }
    }
    // A target that refuses the event is shutting down, and the event goes with it.
    (void)target->Dispatch(RefPtr<bqIRunnable>(runnable.get()), bqIEventTarget::DISPATCH_NORMAL);
  }

  // Lock held. An exclusive promise has one consumer, so its value moves on; a shared one's is
  // copied for each (and so move-only values work with exclusive promises).
  void SettleChained(Private* aChained) {
    if (mValue.IsResolve()) {
      if constexpr (IsExclusive) {
        aChained->Resolve(std::move(mValue.ResolveValue()), "<chained promise>");
      } else {
        aChained->Resolve(ResolveValueT(mValue.ResolveValue()), "<chained promise>");
      }
    } else {
      // Both ChainTo and DispatchAll come here with the value set; the assertion catches a pending
      // promise being forwarded.
      HLV_RELEASE_ASSERT(mValue.IsReject(), "is<N>()");
      if constexpr (IsExclusive) {
        aChained->Reject(std::move(mValue.RejectValue()), "<chained promise>");
      } else {
        aChained->Reject(RejectValueT(mValue.RejectValue()), "<chained promise>");
      }
    }
  }

  // Lock held.
  void DispatchAll() {
    // Direct consumers are dispatched before any chained promise is settled. Clearing the lists
    // drops this promise's references; a queued runnable keeps its consumer alive from then on.
    for (RefPtr<ThenValueBase>& thenValue : mThenValues) {
      DispatchThenValue(thenValue.get());
    }
    mThenValues.Clear();
    for (RefPtr<Private>& chained : mChainedPromises) {
      SettleChained(chained.get());
    }
    mChainedPromises.Clear();
  }

  std::atomic<uint64_t> mRefCnt{0};
  const char* const mCreationSite;
  detail::MutexImpl mMutex;  // guards every field below but mIsCompletionPromise
  ResolveOrRejectValue mValue;
  bool mUseSynchronousTaskDispatch = false;
  bool mUseDirectTaskDispatch = false;
  uint32_t mPriority = bqIRunnablePriority::PRIORITY_NORMAL;
  bqTArray<RefPtr<ThenValueBase>> mThenValues;
  bqTArray<RefPtr<Private>> mChainedPromises;
  bool mHaveRequest = false;
  const bool mIsCompletionPromise;
};

// The producer's side: settles the promise once; later settlements are logged and ignored.
template <typename ResolveValueT, typename RejectValueT, bool IsExclusive>
class HlvPromise<ResolveValueT, RejectValueT, IsExclusive>::Private final
    : public HlvPromise<ResolveValueT, RejectValueT, IsExclusive> {
  using Base = HlvPromise<ResolveValueT, RejectValueT, IsExclusive>;

 public:
  explicit Private(const char* aCreationSite, bool aIsCompletionPromise = false)
      : Base(aCreationSite, aIsCompletionPromise) {}

  template <typename T>
  void Resolve(T&& aValue, const char* aCallSite) {
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s resolving HlvPromise (%p created at %s)", aCallSite, this,
                    this->mCreationSite);
    // The test and the store happen under one lock, so of two threads racing to settle, one wins
    // and the other is ignored. The ignored call does not move from aValue, since the forward sits
    // in the other branch.
    if (!this->mValue.IsNothing()) {
      HLV_PROMISE_LOG("%s ignored already resolved or rejected HlvPromise (%p created at %s)",
                      aCallSite, this, this->mCreationSite);
    } else {
      // The value has to be stored before DispatchAll: a consumer may start on another thread as
      // soon as it is dispatched, and it reads the value without taking the lock.
      this->mValue.SetResolve(std::forward<T>(aValue));
      this->DispatchAll();
    }
  }

  template <typename T>
  void Reject(T&& aValue, const char* aCallSite) {
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s rejecting HlvPromise (%p created at %s)", aCallSite, this,
                    this->mCreationSite);
    if (!this->mValue.IsNothing()) {
      HLV_PROMISE_LOG("%s ignored already resolved or rejected HlvPromise (%p created at %s)",
                      aCallSite, this, this->mCreationSite);
    } else {
      this->mValue.SetReject(std::forward<T>(aValue));
      this->DispatchAll();
    }
  }

  void ResolveOrReject(typename Base::ResolveOrRejectValue&& aValue, const char* aCallSite) {
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s resolveOrRejecting HlvPromise (%p created at %s)", aCallSite, this,
                    this->mCreationSite);
    // A Nothing value matches neither branch when the promise is pending: the promise stays so and
    // can still be settled.
    if (!this->mValue.IsNothing()) {
      HLV_PROMISE_LOG("%s ignored already resolved or rejected HlvPromise (%p created at %s)",
                      aCallSite, this, this->mCreationSite);
    } else if (!aValue.IsNothing()) {
      this->mValue = std::move(aValue);
      this->DispatchAll();
    }
  }

  // Runs consumers on the settling thread when it is their target.
  void UseSynchronousTaskDispatch(const char* aSite) {
    // Checked when this method is instantiated, so shared promises compile as long as they do not
    // call it. The mode is read at dispatch, so it has to be set before settling to reach
    // consumers already waiting.
    static_assert(IsExclusive, "synchronous dispatch needs a promise with one consumer");
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s UseSynchronousTaskDispatch HlvPromise (%p created at %s)", aSite, this,
                    this->mCreationSite);
    this->mUseSynchronousTaskDispatch = true;
  }
  // Runs consumers as direct tasks of their target when the settling thread is that target.
  void UseDirectTaskDispatch(const char* aSite) {
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s UseDirectTaskDispatch HlvPromise (%p created at %s)", aSite, this,
                    this->mCreationSite);
    // Shared promises may use this mode too, as their consumers are queued and not run inside the
    // settling call.
    this->mUseDirectTaskDispatch = true;
  }
  void SetTaskPriority(uint32_t aPriority, const char* aSite) {
    detail::MutexAutoLock lock(this->mMutex);
    HLV_PROMISE_LOG("%s TaskPriority HlvPromise (%p created at %s)", aSite, this,
                    this->mCreationSite);
    // The priority is read when a consumer is dispatched. Set before Resolve, it reaches consumers
    // that are already waiting; set afterwards, it leaves queued events as they are and applies to
    // later Then calls.
    this->mPriority = aPriority;
  }

  // The promise in aHolder, created there when it is empty.
  static RefPtr<Base> EnsureInHolder(RefPtr<Private>& aHolder, const char* aSite) {
    // Repeated calls give the same promise until the holder is emptied. The caller gets it as the
    // base type, which has no public method to settle it.
    if (!aHolder) {
      aHolder = new Private(aSite);
    }
    return RefPtr<Base>(aHolder.get());
  }

 private:
  ~Private() override = default;
};

template <typename ResolveValueT, typename RejectValueT, bool IsExclusive>
auto HlvPromise<ResolveValueT, RejectValueT, IsExclusive>::All(
    bqIEventTarget* aTarget, const std::vector<RefPtr<HlvPromise>>& aPromises)
    -> RefPtr<AllPromiseType> {
  using Result = typename AllPromiseType::Private;
  RefPtr<Result> all = new Result("All");
  // Without parts, no consumer would run to bring the count to zero, and the promise would stay
  // pending.
  if (aPromises.empty()) {
    all->Resolve(std::vector<ResolveValueT>(), "All");
    return RefPtr<AllPromiseType>(all.get());
  }
  // Runs on aTarget only, so the holder needs no lock of its own.
  struct Holder {
    // Optional slots spare ResolveValueT a default constructor and can be filled in any order.
    std::vector<std::optional<ResolveValueT>> mValues;
    size_t mOutstanding;
    RefPtr<Result> mPromise;
  };
  auto holder = std::make_shared<Holder>();
  holder->mValues.resize(aPromises.size());
  // The full count is set before the first Then: a part already settled may report on aTarget
  // while this loop is still attaching, and a count raised step by step could reach 0 too early.
  // aTarget has to run its events one at a time, since the holder is changed without a lock.
  holder->mOutstanding = aPromises.size();
  holder->mPromise = all;
  for (size_t i = 0; i < aPromises.size(); ++i) {
    aPromises[i]->Then(
        aTarget, "All",
        [holder, i](ResolveValueT aValue) {
          // Empty after a rejection; values that arrive later are dropped.
          if (!holder->mPromise) {
            return;
          }
          // Storing by index keeps the input order whatever order the parts settle in. If three
          // parts resolve in the order 2, 0, 1, mOutstanding goes from 3 to 2, 1 and 0, and the
          // result still lists the values of parts 0, 1, 2.
          holder->mValues[i].emplace(std::move(aValue));
          if (--holder->mOutstanding == 0) {
            std::vector<ResolveValueT> values;
            values.reserve(holder->mValues.size());
            for (auto& value : holder->mValues) {
              // A count of 0 means that each slot has been filled, because a rejection does not
              // lower it, so the optional can be dereferenced.
              values.push_back(std::move(*value));
            }
            holder->mPromise->Resolve(std::move(values), "All");
            holder->mPromise = nullptr;
          }
        },
        [holder](RejectValueT aValue) {
          if (holder->mPromise) {
            holder->mPromise->Reject(std::move(aValue), "All");
            // Clearing the promise makes the first rejection final: later outcomes find it empty
            // and are ignored.
            holder->mPromise = nullptr;
          }
        });
  }
  return RefPtr<AllPromiseType>(all.get());
}

template <typename ResolveValueT, typename RejectValueT, bool IsExclusive>
auto HlvPromise<ResolveValueT, RejectValueT, IsExclusive>::AllSettled(
    bqIEventTarget* aTarget, const std::vector<RefPtr<HlvPromise>>& aPromises)
    -> RefPtr<AllSettledPromiseType> {
  using Result = typename AllSettledPromiseType::Private;
  RefPtr<Result> all = new Result("AllSettled");
  if (aPromises.empty()) {
    all->Resolve(std::vector<ResolveOrRejectValue>(), "AllSettled");
    return RefPtr<AllSettledPromiseType>(all.get());
  }
  struct Holder {
    std::vector<ResolveOrRejectValue> mValues;
    size_t mOutstanding;
    RefPtr<Result> mPromise;
  };
  auto holder = std::make_shared<Holder>();
  holder->mValues.resize(aPromises.size());
  holder->mOutstanding = aPromises.size();
  holder->mPromise = all;
  for (size_t i = 0; i < aPromises.size(); ++i) {
    aPromises[i]->Then(aTarget, "AllSettled", [holder, i](ResolveOrRejectValue&& aValue) {
      holder->mValues[i] = std::move(aValue);
      // Rejections count down as well, so the result arrives with the last part. With one part
      // resolved and one rejected, mOutstanding goes from 2 to 1 to 0 and the vector holds one of
      // each. No test of mPromise is needed, as it is cleared only when no further part can
      // report.
      if (--holder->mOutstanding == 0) {
        holder->mPromise->Resolve(std::move(holder->mValues), "AllSettled");
        holder->mPromise = nullptr;
      }
    });
  }
  return RefPtr<AllSettledPromiseType>(all.get());
}

// The common instances.
using GenericPromise = HlvPromise<bool, bqresult, /* IsExclusive = */ true>;
using GenericNonExclusivePromise = HlvPromise<bool, bqresult, /* IsExclusive = */ false>;
using BoolPromise = HlvPromise<bool, bool, /* IsExclusive = */ false>;
using ShutdownPromise = HlvPromise<bool, bool, /* IsExclusive = */ false>;

namespace detail {

// Runs the function on the target and ties the promise it returns to the proxy that
// InvokeOnTarget's caller already holds. It is good for one Run or one Cancel, since either gives
// up the function.
template <typename PromiseType, typename F>
class ProxyPromiseRunnable final : public CancelableRunnableBase {
 public:
  ProxyPromiseRunnable(typename PromiseType::Private* aProxy, F&& aFunction)
      : mProxy(aProxy), mFunction(new F(std::move(aFunction))) {}
  bqresult Run() override {
    RefPtr<PromiseType> promise = (*mFunction)();
    // Deleted and nulled at once, so the captures go away where the function ran and the
    // destructor has nothing left to free.
    delete mFunction;
    mFunction = nullptr;
    // ChainTo takes over the proxy; if the function returned null, the proxy is let go unsettled.
    if (promise) {
      promise->ChainTo(std::move(mProxy), "<Proxy Promise>");
    }
    mProxy = nullptr;
    return BQ_OK;
  }
  bqresult Cancel() override {
    // Dropping the proxy does not settle it, so consumers of the returned promise are not told of
    // the cancellation.
    delete mFunction;
    mFunction = nullptr;
    mProxy = nullptr;
    return BQ_OK;
  }

 private:
  // Frees the function when the event was neither run nor cancelled, for instance after its target
  // refused it.
  ~ProxyPromiseRunnable() override { delete mFunction; }
  RefPtr<typename PromiseType::Private> mProxy;
  F* mFunction;
};

}  // namespace detail

// Runs aFunction (which returns a promise) on aTarget; the returned promise settles as that one
// does. When the target refuses, the returned promise never settles.
template <typename F>
auto InvokeOnTarget(bqIEventTarget* aTarget, const char* aCallSite, F&& aFunction) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(detail::IsHlvPromiseRef<Result>::value, "the function must return a promise");
  using PromiseType = typename detail::IsHlvPromiseRef<Result>::Promise;
  RefPtr<bqIEventTarget> target = aTarget;
  RefPtr<typename PromiseType::Private> proxy = new typename PromiseType::Private(aCallSite);
  RefPtr<bqIRunnable> runnable = new detail::ProxyPromiseRunnable<PromiseType, std::decay_t<F>>(
      proxy.get(), std::decay_t<F>(std::forward<F>(aFunction)));
  // A target that refuses the event is shutting down, and the event goes with it.
  (void)target->Dispatch(std::move(runnable), bqIEventTarget::DISPATCH_NORMAL);
  // The function may already have run by now. Nothing is lost, because a Then on a settled promise
  // dispatches its consumer at once.
  return RefPtr<PromiseType>(proxy.get());
}

}  // namespace halvane

#endif  // KELCOM_TASKS_HLVPROMISE_H_
