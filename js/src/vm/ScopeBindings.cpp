/*
 * Reads the binding data of scope cells. GlobalScopeRanges splits a global scope's names into var,
 * let and const ranges, while ScopeBindingIterator walks the names of a scope and keeps three
 * running slot counters, for arguments, frame and environment. The flags chosen from the scope's
 * kind say which counters may move; place() then picks the one that applies to the current name
 * and slot() returns its value.
 */
#include "js/src/vm/ScopeBindings.h"

#include "js/src/vm/Script.h"

namespace js {

// With 3 vars, 2 lets and 1 const, word 1 holds 3 in its low half and 5 in its high half, and
// count is 6. A scope without data gives three zeros, so all ranges are empty.
GlobalBindingRanges GlobalScopeRanges(gc::Cell* aScope) {
  ScopeView scope(aScope);
  GlobalBindingRanges ranges;
  const uintptr_t* data = scope.data();
  if (!data) return ranges;
  ranges.count = scope.nameCount();
  ranges.letStart = uint32_t(data[1]);
  ranges.constStart = uint32_t(data[1] >> 32);
  return ranges;
}

ScopeBindingIterator::ScopeBindingIterator(gc::Cell* aScope) {
  ScopeView scope(aScope);
  bindingNames = scope.names();
  // A scope without names gets a count of 0, so done() holds at once and no name word is read.
  bindingCount = bindingNames ? scope.nameCount() : 0;
  nextEnvironmentSlot = FirstEnvironmentBindingSlot(scope.kind());
  switch (scope.kind()) {
    case ScopeKind::Function:
      flags = kArgumentSlotsPossible | kFrameSlotsPossible | kEnvironmentSlotsPossible |
              kSkipUnnamedParameters;
      if (scope.hasParameterExpressions()) flags |= kParameterExpressions;
      firstNonPositionalFormal = scope.positionalFormalEnd();
      break;
    case ScopeKind::FunctionBodyVar:
    case ScopeKind::Lexical:
    case ScopeKind::SimpleCatch:
    case ScopeKind::Catch:
    case ScopeKind::NamedLambda:
    case ScopeKind::StrictNamedLambda:
    case ScopeKind::FunctionLexical:
    case ScopeKind::ClassBody:
    case ScopeKind::Module:
      flags = kFrameSlotsPossible | kEnvironmentSlotsPossible;
      // Word 1 is a first frame slot only for the lexical kinds; in a FunctionBodyVar scope it is
      // already the first name.
      if (bindingNames && scope.kind() != ScopeKind::FunctionBodyVar &&
          scope.kind() != ScopeKind::Module) {
        nextFrameSlot = uint32_t(scope.data()[1]);
      }
      break;
    case ScopeKind::Eval:
    case ScopeKind::StrictEval:
      flags = kEnvironmentSlotsPossible;
      break;
    default:
      // Global and non-syntactic bindings live on objects, found by name.
      flags = 0;
      break;
  }
  skipUnnamed();
}

ScopeBindingIterator::ScopeBindingIterator(const uintptr_t* aNames, uint32_t aCount,
                                           uint32_t aFirstNonPositional, uint8_t aFlags,
                                           uint32_t aFirstFrameSlot,
                                           uint32_t aFirstEnvironmentSlot)
    : firstNonPositionalFormal(aFirstNonPositional),
      bindingCount(aCount),
      flags(aFlags),
      nextFrameSlot(aFirstFrameSlot),
      nextEnvironmentSlot(aFirstEnvironmentSlot),
      bindingNames(aNames) {
  skipUnnamed();
}

// Must see every name in turn, skipped ones included, because a slot is the count of the bindings
// before it.
void ScopeBindingIterator::advance() {
  constexpr uint8_t kSlotFlags =
      kArgumentSlotsPossible | kFrameSlotsPossible | kEnvironmentSlotsPossible;
  if (flags & kSlotFlags) {
    bool positional = bindingIndex < firstNonPositionalFormal;
    // A positional parameter uses up its argument slot even when it is closed over and lives in
    // the environment.
    if ((flags & kArgumentSlotsPossible) && positional) ++nextArgumentSlot;
    uintptr_t word = bindingNames[bindingIndex];
    if (word & kNameClosedOver) {
      ++nextEnvironmentSlot;
    } else if (flags & kFrameSlotsPossible) {
      bool named = NameWordAtom(word) != nullptr;
      // With parameter expressions, named parameters take frame slots too; unnamed ones take none.
      if (!positional || ((flags & kParameterExpressions) && named)) ++nextFrameSlot;
    }
  }
  ++bindingIndex;
}

void ScopeBindingIterator::skipUnnamed() {
  if (!(flags & kSkipUnnamedParameters)) return;
  while (bindingIndex != bindingCount && !NameWordAtom(bindingNames[bindingIndex])) advance();
}

// Closed over is tested first: such a binding lives in the environment even if it is also a
// positional parameter.
BindingPlace ScopeBindingIterator::place() const {
  if (closedOver()) return BindingPlace::Environment;
  if (!(flags & (kArgumentSlotsPossible | kFrameSlotsPossible | kEnvironmentSlotsPossible))) {
    return BindingPlace::Dynamic;
  }
  bool positional = bindingIndex < firstNonPositionalFormal;
  if ((flags & kArgumentSlotsPossible) && positional && !(flags & kParameterExpressions)) {
    return BindingPlace::Argument;
  }
  return (flags & kFrameSlotsPossible) ? BindingPlace::Frame : BindingPlace::Dynamic;
}

uint32_t ScopeBindingIterator::slot() const {
  switch (place()) {
    case BindingPlace::Argument:
      return nextArgumentSlot;
    case BindingPlace::Frame:
      return nextFrameSlot;
    case BindingPlace::Environment:
      return nextEnvironmentSlot;
    case BindingPlace::Dynamic:
      break;
  }
  return 0;
}

}  // namespace js
