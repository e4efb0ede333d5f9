// A seam: the table of functions through which a family calls a neighbour that is not part of
// the tree yet (or sits above it in the link order). Every seam has one shape:
//
//   // FooHooks.h: one slot per call, each with a line saying what it does.
//   struct FooHooks {
//     // Opens the bar called aName; BQ_ERROR_NOT_IMPLEMENTED without the bar service.
//     bqresult (*openBar)(const char* aName);
//   };
//   halvane::Seam<FooHooks>& FooSeam();                     // the one getter
//   inline const FooHooks& GetFooHooks() { return FooSeam().Get(); }
//
//   // FooHooks.cpp: the defaults by slot name, so a reordered or added slot cannot shift them.
//   bqresult NoBar(const char*) { return BQ_ERROR_NOT_IMPLEMENTED; }
//   constinit halvane::Seam<FooHooks> sFooSeam({.openBar = NoBar});
//   halvane::Seam<FooHooks>& FooSeam() { return sFooSeam; }
//
//   // Callers:  bqresult rv = GetFooHooks().openBar("x");
//   // Tests:    FooHooks hooks = GetFooHooks();  hooks.openBar = FakeBar;
//   //           halvane::AutoSeamOverride guard(FooSeam(), hooks);  // restored at scope end
//
// Rules: every slot has a default (the seam table in kelcom/build/SeamTable.cpp checks that no
// slot is null); a default that cannot do the work says so (an error result, or one line to the
// "Neighbours" log module through HLV_NOTE_MISSING_NEIGHBOUR of kelcom/diagnostics/
// MissingNeighbour.h) wherever a caller could act on a false success; the real neighbours are
// installed in one place, kelcom/build/NeighbourWiring.cpp, on the main thread during start-up,
// and taken out again at shutdown. Install and Get are not synchronised: a seam that is swapped
// while other threads call through it keeps an atomic pointer of its own instead.
#ifndef KELCOM_BASE_SEAM_H_
#define KELCOM_BASE_SEAM_H_

namespace halvane {

template <class Slots>
class Seam {
 public:
  constexpr explicit Seam(const Slots& aDefaults) : mDefaults(aDefaults), mSlots(aDefaults) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  const Slots& Get() const { return mSlots; }
  const Slots& Defaults() const { return mDefaults; }
  void Install(const Slots& aSlots) { mSlots = aSlots; }
  void Reset() { mSlots = mDefaults; }

 private:
  const Slots mDefaults;
  Slots mSlots;
};

// Installs aSlots for the guard's scope and puts back what was installed before.
template <class Slots>
class [[nodiscard]] AutoSeamOverride {
 public:
  AutoSeamOverride(Seam<Slots>& aSeam, const Slots& aSlots) : mSeam(aSeam), mSaved(aSeam.Get()) {
    mSeam.Install(aSlots);
  }
  ~AutoSeamOverride() { mSeam.Install(mSaved); }
  AutoSeamOverride(const AutoSeamOverride&) = delete;
  AutoSeamOverride& operator=(const AutoSeamOverride&) = delete;

 private:
  Seam<Slots>& mSeam;
  const Slots mSaved;
};

}  // namespace halvane

#endif  // KELCOM_BASE_SEAM_H_
