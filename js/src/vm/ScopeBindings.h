// The bindings of scope cells: walking a scope's binding names with the slot each one lives in,
// and making scope cells with binding data and environment shapes from a compiled stencil.
//
// Binding data (the first word of a scope cell) starts with the 32-bit name count and the 32-bit
// next frame slot. Scopes whose names start at word 2 keep in word 1: lexical kinds their first
// frame slot, global and non-syntactic scopes the index of their first let binding (low half)
// and of their first const binding (high half); the names of a global scope are its var names,
// then its let names, then its const names. A name word is the atom with bit 0 set when the
// binding is closed over and bit 1 set for a const binding, or, among var names, for a top-level
// function declaration. A word of at most 3 has no name (an unnamed positional parameter).
#ifndef JS_SRC_VM_SCOPEBINDINGS_H_
#define JS_SRC_VM_SCOPEBINDINGS_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/ScopeKind.h"

class JSAtom;
struct JSContext;

namespace js {

constexpr uintptr_t kNameClosedOver = 1;
constexpr uintptr_t kNameConstOrFunction = 2;

inline JSAtom* NameWordAtom(uintptr_t aWord) {
  return aWord <= 3 ? nullptr : reinterpret_cast<JSAtom*>(aWord & ~uintptr_t(3));
}

// Where a binding's value lives.
enum class BindingPlace : uint8_t { Argument, Frame, Environment, Dynamic };

// The ranges of a global or non-syntactic scope's names.
struct GlobalBindingRanges {
  uint32_t letStart = 0;
  uint32_t constStart = 0;
  uint32_t count = 0;
};
GlobalBindingRanges GlobalScopeRanges(gc::Cell* aScope);

class ScopeBindingIterator {
 public:
  static constexpr uint8_t kArgumentSlotsPossible = 1;
  static constexpr uint8_t kFrameSlotsPossible = 2;
  static constexpr uint8_t kEnvironmentSlotsPossible = 4;
  static constexpr uint8_t kParameterExpressions = 8;
  static constexpr uint8_t kSkipUnnamedParameters = 16;

  // Over the bindings of aScope, from the scope's first frame and environment slots.
  explicit ScopeBindingIterator(gc::Cell* aScope);
  // Over explicit names (tests and hand-made scopes).
  ScopeBindingIterator(const uintptr_t* aNames, uint32_t aCount, uint32_t aFirstNonPositional,
                       uint8_t aFlags, uint32_t aFirstFrameSlot, uint32_t aFirstEnvironmentSlot);

  bool done() const { return bindingIndex == bindingCount; }
  void operator++() {
    advance();
    skipUnnamed();
  }
  JSAtom* name() const { return NameWordAtom(bindingNames[bindingIndex]); }
  bool closedOver() const { return bindingNames[bindingIndex] & kNameClosedOver; }
  BindingPlace place() const;
  // The slot of the current binding in its place.
  uint32_t slot() const;
  uint32_t index() const { return bindingIndex; }

  // Steps over unnamed positional parameters (when they are skipped), counting their slots.
  void skipUnnamed();

  uint32_t firstNonPositionalFormal = 0;
  uint32_t bindingCount = 0;
  uint32_t bindingIndex = 0;
  uint8_t flags = 0;
  uint16_t nextArgumentSlot = 0;
  uint32_t nextFrameSlot = 0;
  uint32_t nextEnvironmentSlot = 0;
  const uintptr_t* bindingNames = nullptr;

 private:
  void advance();
};

// The first slot of a binding in an environment of this scope kind: after the enclosing
// environment and the callee or scope of call objects and var environments, after the four
// reserved slots of lexical and module environments.
constexpr uint32_t FirstEnvironmentBindingSlot(ScopeKind aKind) {
  switch (aKind) {
    case ScopeKind::Lexical:
    case ScopeKind::SimpleCatch:
    case ScopeKind::Catch:
    case ScopeKind::NamedLambda:
    case ScopeKind::StrictNamedLambda:
    case ScopeKind::FunctionLexical:
    case ScopeKind::ClassBody:
    case ScopeKind::Module:
      return 4;
    default:
      return 2;
  }
}

// A block of binding data of aWords words (zeroed), kept for the life of the process; null
// after reporting.
uintptr_t* NewScopeBindingData(JSContext* aCx, size_t aWords);
// A scope cell over binding data laid out as above (a function scope's as the script core reads
// it), or none; with aEnvironment, an environment shape of the kind's class (call objects for
// function scopes) with a property for each closed-over name, from the kind's first binding
// slot. Null after reporting.
gc::Cell* NewScopeWithBindings(JSContext* aCx, ScopeKind aKind, gc::Cell* aEnclosing,
                               uintptr_t* aData, bool aEnvironment, uint32_t aSlotSpan);

// Installs scope creation with binding data and environment shapes into the stencil
// instantiation seam (module and wasm scopes, and function scopes without an environment, keep
// the creation installed before), and the frames' function environments into the interpreter
// frame seam.
void InstallEnvironments();

}  // namespace js

#endif  // JS_SRC_VM_SCOPEBINDINGS_H_
