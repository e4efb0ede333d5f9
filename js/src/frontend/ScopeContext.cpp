/*
 * Resolves the free names of code compiled against already existing scopes, such as direct eval
 * and functions compiled on demand, by reading the runtime's scope cells. initFromInput must run
 * first: it walks the enclosing chain outward, records what the code may do with this, super,
 * new.target and arguments, and fills a name cache that may be shared with other compilations. For
 * eval it also builds maps of the surrounding lexical and private names, keyed by the
 * compilation's own parser atoms. lookupFreeName then walks the same chain, through the cache
 * while that is still current and through the cells otherwise, adding up environment hops until a
 * scope answers.
 */
#include "js/src/frontend/ScopeContext.h"

#include <new>

#include "js/src/frontend/CompilationStencil.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

uint16_t NoFunctionFlags(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (the kinds of enclosing functions)");
  return 0;
}

uint32_t NoFunctionImmutableFlags(JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (the script flags of enclosing functions)");
  return 0;
}

// Leaves the hop count untouched, so the caller's initial 0 stands and computeEffectiveScope keeps
// the scope it was given.
gc::Cell* NoCallEnvironmentBodyScope(JSObject*, uint32_t*) {
  HLV_NOTE_MISSING_NEIGHBOUR("environment objects (the frame of a debugger evaluation)");
  return nullptr;
}

// constinit has the seam ready before any dynamic initialiser runs. With these defaults a function
// reads as kind 0 with no flags: not an arrow, so the walks for this stop at it, and outside the
// kinds that allow super properties.
constinit halvane::Seam<ScopeContextHooks> sScopeContextSeam({
    .functionFlags = NoFunctionFlags,
    .functionImmutableFlags = NoFunctionImmutableFlags,
    .callEnvironmentBodyScope = NoCallEnvironmentBodyScope,
});

// Function kinds in the low three bits of the flag word.
constexpr uint16_t kKindMask = 0x7;
constexpr uint16_t kArrowKind = 1;
// computeThisEnvironmentInfo tests the range from this kind to kSetterKind, so kinds 2 to 5 all
// allow super properties. The numeric order matters, and a renumbering must keep that range
// together.
constexpr uint16_t kMethodKind = 2;
constexpr uint16_t kClassConstructorKind = 3;
constexpr uint16_t kSetterKind = 5;

// The line reported is the one in this function, the same for each lookup that stops here, so it
// does not tell which lookup was made too early.
[[noreturn]] void StopMissingEvalMap() {
  halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(isSome())", __LINE__);
}

// The canonical function of a function scope (null when the scope records none).
JSObject* ScopeFunction(gc::Cell* aScope) {
  ScopeView view(aScope);
  const uintptr_t* data = view.data();
  // Word 2 of the data is the function only in a function scope; other kinds lay their data out
  // differently (a global scope keeps name positions in word 1). Callers must have checked the
  // kind.
  return data ? reinterpret_cast<JSObject*>(data[2]) : nullptr;
}

uint16_t ScopeFunctionKind(gc::Cell* aScope) {
  JSObject* fun = ScopeFunction(aScope);
  return fun ? GetScopeContextHooks().functionFlags(fun) & kKindMask : 0;
}

uint32_t ScopeFunctionImmutableFlags(gc::Cell* aScope) {
  JSObject* fun = ScopeFunction(aScope);
  return fun ? GetScopeContextHooks().functionImmutableFlags(fun) : 0;
}

// The kind is tested first because ScopeFunctionKind may only read the data of a function scope.
bool IsArrowFunctionScope(EnclosingScopeRef aScope) {
  return aScope.kind() == ScopeKind::Function && ScopeFunctionKind(aScope.scope()) == kArrowKind;
}

// Compares exactly aLength units and checks no length itself, so the caller must have found both
// lengths equal. Latin-1 characters are widened to UTF-16 units before the comparison.
template <typename CharT>
bool SameText(const CharT* aChars, const char16_t* aUnits, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    if (char16_t(aChars[i]) != aUnits[i]) return false;
  }
  return true;
}

bool AtomStartsWithHash(const JSAtom* aAtom) {
  return aAtom->Length() > 0 && aAtom->CharAt(0) == '#';
}

// The compilation's parser atom of an engine atom; null with the failure recorded.
ParserAtomRef InternAtom(ParserAtomTable* aAtoms, JSAtom* aAtom) {
  size_t length = aAtom->Length();
  if (aAtom->HasLatin1Chars()) {
    return aAtoms->InternLatin1(reinterpret_cast<const unsigned char*>(aAtom->Latin1Chars()),
                                length);
  }
  return aAtoms->InternTwoByte(aAtom->TwoByteChars(), length);
}

// The name a lookup searches for, as text.
struct SearchedName {
  EngineVector<char16_t, 32> text;
  // The lookup points into text, so it must not outlive this object or be used after text grows.
  ScopeNameLookup Lookup() const { return ScopeNameLookup(text.Begin(), text.Length()); }
};

// The searched name comes from a parser atom and the scope cell holds an engine atom, so the two
// can only be compared by their characters.
bool NameMatches(JSAtom* aAtom, const SearchedName& aName) {
  return ScopeNameHasher::Match(aAtom, aName.Lookup());
}

// A module's scope cell tells neither its names nor which of them are imports, and its chain
// ends at the module: names not found inside it are looked up by name at run time.
bool IsModule(EnclosingScopeRef aScope) { return aScope.kind() == ScopeKind::Module; }

// Whether the environment counts when hops are walked: non-syntactic scopes keep their
// environment outside the static chain.
bool CountsAsEnvironment(EnclosingScopeRef aScope) {
  return aScope.hasEnvironment() && aScope.kind() != ScopeKind::NonSyntactic;
}

// The hop count is kept in 16 bits and the slot in 24 bits.
BindingLocation EnvironmentLocation(BindingKind aKind, uint32_t aHops, uint32_t aSlot) {
  return {BindingLocationKind::EnvironmentCoordinate, aKind, uint16_t(aHops), aSlot & 0xFFFFFF};
}

}  // namespace

// ---- Enclosing scope references ----------------------------------------------------------

halvane::Seam<ScopeContextHooks>& ScopeContextSeam() { return sScopeContextSeam; }

ScopeKind EnclosingScopeRef::kind() const { return ScopeView(mScope).kind(); }

// With, global and non-syntactic scopes have an environment whatever their cell says; other kinds
// have one only when the cell records an environment shape. Hop counts that must leave out
// non-syntactic scopes go through CountsAsEnvironment instead.
bool EnclosingScopeRef::hasEnvironment() const {
  ScopeKind k = kind();
  return k == ScopeKind::With || k == ScopeKind::Global || k == ScopeKind::NonSyntactic ||
         ScopeView(mScope).environmentShape() != nullptr;
}

EnclosingScopeRef EnclosingScopeRef::enclosing() const {
  return EnclosingScopeRef(ScopeView(mScope).enclosing());
}

// Derives the kind from the scope's kind and one flag of the name word. The flag alone is
// ambiguous: set, it means Const in a lexical scope but PrivateMethod for a # name in a class
// body. An index past the names reads as word 0, thus unflagged, which gives Let in a lexical
// scope.
BindingKind ScopeCellBindingKind(gc::Cell* aScope, uint32_t aIndex) {
  ScopeView view(aScope);
  const uintptr_t* names = view.names();
  uintptr_t word = names && aIndex < view.nameCount() ? names[aIndex] : 0;
  bool flagged = word & kNameConstOrFunction;
  switch (view.kind()) {
    case ScopeKind::Lexical:
    case ScopeKind::SimpleCatch:
    case ScopeKind::Catch:
    case ScopeKind::FunctionLexical:
      return flagged ? BindingKind::Const : BindingKind::Let;
    case ScopeKind::NamedLambda:
    case ScopeKind::StrictNamedLambda:
      return BindingKind::NamedLambdaSelf;
    case ScopeKind::ClassBody: {
      // Instance private methods are the class body's read-only names.
      JSAtom* atom = NameWordAtom(word);
      return atom && AtomStartsWithHash(atom) && flagged ? BindingKind::PrivateMethod
                                                         : BindingKind::Synthetic;
    }
    case ScopeKind::Function:
      // A function scope keeps its formals, vars and body-level lexical names together without
      // saying which is which: read-only ones (const, or a function declaration) are left to
      // the lookup by name, the others are read as lexical names, checked for the dead zone.
      return flagged ? BindingKind::Const : BindingKind::Let;
    default:
      return BindingKind::Var;
  }
}

namespace {

// The named bindings of a scope cell in order, with the environment slot of the closed-over
// ones (their environment keeps them in name order after the reserved slots); aVisit answers
// false to stop.
template <typename Visit>
void ForEachScopeBinding(gc::Cell* aScope, Visit&& aVisit) {
  ScopeView view(aScope);
  const uintptr_t* names = view.names();
  uint32_t count = names ? view.nameCount() : 0;
  // Slots are not stored with the names but counted while walking. If the first slot is 2 and the
  // names are a (closed over), b (not) and c (closed over), then a gets 2 and c gets 3; b is also
  // shown 3, which means nothing for it, so visitors must look at aClosedOver before using the
  // slot.
  uint32_t nextSlot = FirstEnvironmentBindingSlot(view.kind());
  for (uint32_t i = 0; i < count; ++i) {
    uintptr_t word = names[i];
    bool closedOver = word & kNameClosedOver;
    JSAtom* name = NameWordAtom(word);
    if (name && !aVisit(i, name, closedOver, nextSlot)) return;
    // Done for a closed-over word even when it carries no name, since skipping it would shift the
    // slots of the names after it.
    if (closedOver) ++nextSlot;
  }
}

// The location of a binding, or a lookup by name where the scope cell cannot say how the
// binding behaves.
BindingLocation ScopeBindingLocation(gc::Cell* aScope, uint32_t aIndex, bool aClosedOver,
                                     uint32_t aSlot, uint32_t aHops) {
  // A binding kept in a frame slot cannot be reached from code compiled later.
  if (!aClosedOver) return BindingLocation::Dynamic();
  BindingKind kind = ScopeCellBindingKind(aScope, aIndex);
  if (ScopeView(aScope).kind() == ScopeKind::Function && kind == BindingKind::Const) {
    return BindingLocation::Dynamic();
  }
  return EnvironmentLocation(kind, aHops, aSlot);
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

ScopeNameLookup::ScopeNameLookup(JSAtom* aAtom) : atom(aAtom) {}
ScopeNameLookup::ScopeNameLookup(const char16_t* aUnits, size_t aLength)
    : units(aUnits), length(aLength) {}

// The cache is filled by atom but searched by text, so both forms must hash equal texts alike.
// That also requires HashChars to give the same result for Latin-1 and UTF-16 units.
HashNumber ScopeNameHasher::Hash(const Lookup& aLookup) {
  if (!aLookup.atom) return HashChars(aLookup.units, aLookup.length);
  const JSAtom* atom = aLookup.atom;
  return atom->HasLatin1Chars() ? HashChars(atom->Latin1Chars(), atom->Length())
                                : HashChars(atom->TwoByteChars(), atom->Length());
}

// Two engine atoms are equal only when they are the same pointer, so no text is compared for them.
// For a lookup by text the length test has to come first, because SameText relies on it.
bool ScopeNameHasher::Match(JSAtom* aKey, const Lookup& aLookup) {
  if (aLookup.atom) return aKey == aLookup.atom;
  if (aKey->Length() != aLookup.length) return false;
  return aKey->HasLatin1Chars() ? SameText(aKey->Latin1Chars(), aLookup.units, aLookup.length)
                                : SameText(aKey->TwoByteChars(), aLookup.units, aLookup.length);
}

// ---- Caches ------------------------------------------------------------------------------

ScopeNameMap* NoScopeNameCache::createCacheFor(gc::Cell*) {
  // cacheEnclosingScope and lookupFreeName ask supportsScope before they touch a cache, so a cache
  // that takes no runtime scopes must answer false there to keep control away from here.
  HLV_CRASH("Unexpected scope chain type: Scope*");
}

ScopeNameMap* NoScopeNameCache::lookupCacheFor(gc::Cell*, uint32_t) {
  HLV_CRASH("Unexpected scope chain type: Scope*");
}

// The scope must not be cached yet, or the process stops, so callers look it up first. The new map
// belongs to the cache and lives until purge; the caller fills it in place. Null means out of
// memory, with nothing left behind.
ScopeNameMap* RuntimeScopeNameCache::createCacheFor(gc::Cell* aScope) {
  auto p = mMaps.FindForInsert(aScope);
  HLV_RELEASE_ASSERT(!p.Found());
  auto* map = new (std::nothrow) ScopeNameMap();
  if (!map) return nullptr;
  if (!mMaps.InsertAt(p, aScope, map)) {
    delete map;
    return nullptr;
  }
  return map;
}

// The generation is ignored here; lookupFreeName compares generations itself before it uses the
// cache.
ScopeNameMap* RuntimeScopeNameCache::lookupCacheFor(gc::Cell* aScope, uint32_t) {
  if (mMaps.Empty()) return nullptr;
  auto p = mMaps.Find(aScope);
  return p ? p->value : nullptr;
}

// Frees the maps, so pointers handed out by createCacheFor and lookupCacheFor die here. Raising
// the generation makes contexts initialised earlier notice the loss and walk the scope cells
// instead of meeting a cache with no entries for their chain.
void RuntimeScopeNameCache::purge() {
  for (decltype(mMaps)::ModIterator it(mMaps); !it.Done(); it.Next()) {
    delete it.Get().value;
    it.RemoveCurrent();
  }
  ++mGeneration;
}

// ---- Initialisation ----------------------------------------------------------------------

bool ScopeContext::initFromInput(CompilationContext* aCx, const CompilationInput& aInput,
                                 ParserAtomTable* aAtoms, ScopeNameCache* aCache, bool aInheritThis,
                                 JSObject* aEnvironment) {
  // The generation is taken before the cache is filled, so a purge at any later point shows up as
  // a difference in lookupFreeName.
  scopeCache = aCache;
  scopeCacheGeneration = aCache->currentGeneration();
  bool chained = aInput.target == CompilationTarget::StandaloneFunctionInNonSyntacticScope ||
                 aInput.target == CompilationTarget::Eval ||
                 aInput.target == CompilationTarget::Delazification;
  // For the other targets the chain counts as empty: no enclosing function is seen and
  // lookupFreeName answers Dynamic at its first step. cacheEnclosingScope below still receives the
  // input's scope, whatever the target.
  EnclosingScopeRef scope = chained ? aInput.enclosingScope : EnclosingScopeRef();
  mEnclosingScope = scope;
  EnclosingScopeRef effective = computeEffectiveScope(scope, aEnvironment);
  if (aInheritThis) {
    computeThisBindingKind(effective);
    computeThisEnvironmentInfo(scope);
  }
  computeEnclosingKinds(scope);
  cacheEnclosingScope(aInput.enclosingScope);
  // Only eval gets the two maps. The lookups that need them stop the process for other targets, so
  // callers must know that they are compiling an eval.
  if (aInput.target == CompilationTarget::Eval) {
    return cacheLexicalBindingsForEval(aCx, aInput, aAtoms) &&
           cachePrivateNamesForEval(aCx, effective, aAtoms);
  }
  return true;
}

EnclosingScopeRef ScopeContext::computeEffectiveScope(EnclosingScopeRef aScope,
                                                      JSObject* aEnvironment) {
  // The hook is asked only when an environment was passed and the chain holds a non-syntactic
  // scope; in other cases the static chain already is the effective one.
  bool nonSyntactic = false;
  for (EnclosingScopeRef s = aScope; !s.isNull(); s.moveToEnclosing()) {
    nonSyntactic |= s.kind() == ScopeKind::NonSyntactic;
  }
  if (!aEnvironment || !nonSyntactic) return aScope;
  // Code run by the debugger inside a frame: the frame's function is found on the environment
  // chain, past the environments the embedding put in front of it.
  uint32_t hops = 0;
  gc::Cell* body = GetScopeContextHooks().callEnvironmentBodyScope(aEnvironment, &hops);
  // cachePrivateNamesForEval starts its count from this number, so that its hops are measured from
  // the environment the code really runs in and not from the frame's function.
  environmentHopsToEffectiveScope += hops;
  return body ? EnclosingScopeRef(body) : aScope;
}

// Sets 0 when the chain holds neither a module nor a non-arrow function, 1 for a module, 2 for a
// function and 3 for a derived class constructor. Arrow functions are passed over because they
// take this from outside: for an eval in an arrow inside a derived constructor the walk goes on to
// the constructor and gives 3.
void ScopeContext::computeThisBindingKind(EnclosingScopeRef aScope) {
  for (EnclosingScopeRef s = aScope; !s.isNull(); s.moveToEnclosing()) {
    if (s.kind() == ScopeKind::Module) {
      thisBindingKind = 1;
      return;
    }
    if (s.kind() == ScopeKind::Function && !IsArrowFunctionScope(s)) {
      uint32_t flags = ScopeFunctionImmutableFlags(s.scope());
      thisBindingKind = (flags & kImmutableFlagIsDerivedClassConstructor) ? 3 : 2;
      return;
    }
  }
  thisBindingKind = 0;
}

// Finds the nearest non-arrow function and counts the environments crossed on the way, leaving out
// the function's own. From a block with an environment, inside an arrow with an environment,
// inside a method, the hops are 2. When the chain has no such function the members keep their
// initial values.
void ScopeContext::computeThisEnvironmentInfo(EnclosingScopeRef aScope) {
  uint32_t hops = 0;
  for (EnclosingScopeRef s = aScope; !s.isNull(); s.moveToEnclosing()) {
    if (s.kind() == ScopeKind::Function && !IsArrowFunctionScope(s)) {
      uint16_t kind = ScopeFunctionKind(s.scope());
      uint32_t flags = ScopeFunctionImmutableFlags(s.scope());
      newTargetAllowed = true;
      if (kind >= kMethodKind && kind <= kSetterKind) {
        superPropertyAllowed = true;
        thisEnvironmentHops = hops;
      }
      // A class constructor takes this branch instead of the test for arguments, so that flag is
      // not consulted for it.
      if (kind == kClassConstructorKind) {
        memberInitializers.emplace(false, 0);
      } else if (flags & kImmutableFlagFunctionCannotUseArguments) {
        argumentsAllowed = false;
      }
      if (flags & kImmutableFlagIsDerivedClassConstructor) superCallAllowed = true;
      return;
    }
    if (s.hasEnvironment()) ++hops;
  }
}

// Does not stop at functions, so a class body or with statement far outside the nearest function
// counts too.
void ScopeContext::computeEnclosingKinds(EnclosingScopeRef aScope) {
  for (EnclosingScopeRef s = aScope; !s.isNull(); s.moveToEnclosing()) {
    if (s.kind() == ScopeKind::ClassBody) insideClassBody = true;
    if (s.kind() == ScopeKind::With) insideWith = true;
  }
}

// A catch-all answers any name that no scope further in has answered, so cached lookups never go
// past this scope. Running out of memory ends the process because the caching walk has no way to
// report failure.
void ScopeContext::setCatchAllLocation(EnclosingScopeRef aScope, BindingLocation aLocation) {
  ScopeNameMap* map = scopeCache->createCacheFor(aScope.scope());
  if (!map) CrashOnUnhandlableOOM("ScopeContext::cacheEnclosingScope: scopeCache->createCacheFor");
  HLV_RELEASE_ASSERT(!map->catchAll.has_value());
  map->catchAll = aLocation;
}

void ScopeContext::cacheEnclosingScope(EnclosingScopeRef aScope) {
  if (aScope.isNull()) return;
  uint32_t environments = 0;
  for (EnclosingScopeRef s = aScope; !s.isNull(); s.moveToEnclosing()) {
    ScopeKind k = s.kind();
    // The same scopes as CountsAsEnvironment accepts: non-syntactic ones are left out although
    // they report an environment.
    if (k == ScopeKind::With || k == ScopeKind::Global ||
        (k != ScopeKind::NonSyntactic && s.hasEnvironment())) {
      ++environments;
    }
  }
  enclosingEnvironmentCount = environments;
  outerScopeKind = aScope.kind();
  if (outerScopeKind == ScopeKind::Function) outerScopeIsArrow = IsArrowFunctionScope(aScope);
  outerScopeHasEnvironment = aScope.hasEnvironment();
  // The facts recorded above are needed even when the cache cannot take this scope, so this exit
  // must stay below them.
  if (!scopeCache->supportsScope(aScope.scope())) return;

  for (EnclosingScopeRef s = aScope;; s.moveToEnclosing()) {
    // A chain may end without a scope that answers every name: the top-level scopes of a
    // module do not hang from its module scope. Lookups that reach the end answer Dynamic.
    if (s.isNull()) return;
    // The walk that cached this scope also went on outward until a catch-all, the end of the chain
    // or another cached scope, so nothing further out needs filling.
    if (scopeCache->lookupCacheFor(s.scope(), scopeCacheGeneration)) return;
    bool environment = CountsAsEnvironment(s);
    if (IsModule(s)) {
      setCatchAllLocation(s, BindingLocation::Dynamic());
      return;
    }
    switch (s.kind()) {
      case ScopeKind::With:
      case ScopeKind::NonSyntactic:
        setCatchAllLocation(s, BindingLocation::Dynamic());
        return;
      case ScopeKind::Global:
        setCatchAllLocation(s, BindingLocation::Global());
        return;
      case ScopeKind::Eval:
      case ScopeKind::StrictEval: {
        // An eval scope without an environment keeps its vars on the global, or (inside a
        // function) on the function's variables object.
        EnclosingScopeRef outer = s.enclosing();
        bool global = outer.isNull() || outer.kind() == ScopeKind::Global ||
                      outer.kind() == ScopeKind::NonSyntactic;
        setCatchAllLocation(
            s, !environment && global ? BindingLocation::Global() : BindingLocation::Dynamic());
        return;
      }
      case ScopeKind::WasmInstance:
      case ScopeKind::WasmFunction:
        HLV_CRASH("No direct eval inside wasm functions");
      case ScopeKind::Function:
        // Sloppy direct eval can add vars to such a function while it runs, so no static answer
        // holds for a name that reaches it, not even for one the function declares.
        if (environment &&
            (ScopeFunctionImmutableFlags(s.scope()) & kImmutableFlagFunHasExtensibleScope)) {
          setCatchAllLocation(s, BindingLocation::Dynamic());
          return;
        }
        [[fallthrough]];
      default: {
        ScopeNameMap* map = scopeCache->createCacheFor(s.scope());
        if (!map) {
          CrashOnUnhandlableOOM("ScopeContext::cacheEnclosingScope: scopeCache->createCacheFor");
        }
        // The map stays empty but is still needed: it marks the scope as done for later walks, and
        // lookups pass through it to the next scope.
        if (!environment) break;
        ForEachScopeBinding(
            s.scope(), [&](uint32_t aIndex, JSAtom* aName, bool aClosedOver, uint32_t aSlot) {
              // The innermost binding of a name wins (a function's duplicate parameters).
              auto p = map->names.FindForInsert(aName);
              if (p.Found()) return true;
              // Stored with 0 hops, relative to its own scope, because compilations starting at
              // different depths share the map. lookupFreeNameCached adds the distance of each
              // lookup.
              BindingLocation loc = ScopeBindingLocation(s.scope(), aIndex, aClosedOver, aSlot, 0);
              if (!map->names.InsertAt(p, aName, loc)) {
                CrashOnUnhandlableOOM("ScopeContext::cacheEnclosingScope: bindingMapPtr->put");
              }
              return true;
            });
        break;
      }
    }
  }
}

bool ScopeContext::addLexicalBindingForEval(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                            JSAtom* aName, EvalLexicalKind aKind) {
  if (!lexicalBindingsForEval) StopMissingEvalMap();
  ParserAtomRef atom = InternAtom(aAtoms, aName);
  // InternAtom has already recorded this failure; the failed insertion below has to report its
  // own.
  if (!atom) return false;
  auto p = lexicalBindingsForEval->FindForInsert(atom);
  if (p.Found()) return true;  // the innermost declaration wins
  if (!lexicalBindingsForEval->InsertAt(p, atom, aKind)) {
    aCx->OnOutOfMemory();
    return false;
  }
  return true;
}

bool ScopeContext::cacheLexicalBindingsForEval(CompilationContext* aCx,
                                               const CompilationInput& aInput,
                                               ParserAtomTable* aAtoms) {
  if (lexicalBindingsForEval)
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!isSome())", __LINE__);
  lexicalBindingsForEval.emplace();
  // The scopes up to and including the one that receives the eval's vars.
  uint32_t depth = 0;
  // The receiving scope is counted before the test, so it is included. For an eval in a block
  // directly inside a function the depth is 2, and the second loop then visits the block and skips
  // the function.
  for (EnclosingScopeRef s = aInput.enclosingScope; !s.isNull(); s.moveToEnclosing()) {
    ++depth;
    ScopeKind k = s.kind();
    if (k == ScopeKind::Function || k == ScopeKind::FunctionBodyVar || k == ScopeKind::Global ||
        k == ScopeKind::NonSyntactic) {
      break;
    }
  }
  EnclosingScopeRef s = aInput.enclosingScope;
  for (uint32_t i = 0; i < depth && !s.isNull(); ++i, s.moveToEnclosing()) {
    // A function scope cannot tell its body-level lexical names from its vars; the runtime's
    // declaration check of eval code meets them there.
    if (s.kind() == ScopeKind::Function) continue;
    ScopeView view(s.scope());
    const uintptr_t* names = view.names();
    uint32_t count = names ? view.nameCount() : 0;
    bool global = s.kind() == ScopeKind::Global || s.kind() == ScopeKind::NonSyntactic;
    // A global scope lists its var names, then its let names, then its const names; word 1 of
    // its data holds where the let names (low half) and the const names (high half) start.
    uint32_t letStart = global && view.data() ? uint32_t(view.data()[1]) : 0;
    uint32_t constStart = global && view.data() ? uint32_t(view.data()[1] >> 32) : 0;
    for (uint32_t b = 0; b < count; ++b) {
      JSAtom* name = NameWordAtom(names[b]);
      if (!name) continue;
      std::optional<EvalLexicalKind> kind;
      if (global) {
        // Const is tested first because const positions also lie past letStart. With 2 vars, 3
        // lets and 1 const the starts are 2 and 5: positions 0 and 1 record nothing, 2 to 4 are
        // Let and 5 is Const.
        if (b >= constStart) {
          kind = EvalLexicalKind::Const;
        } else if (b >= letStart) {
          kind = EvalLexicalKind::Let;
        }
      } else {
        switch (ScopeCellBindingKind(s.scope(), b)) {
          case BindingKind::Let:
            if (s.kind() == ScopeKind::SimpleCatch) break;  // eval may redeclare it with var
            kind = s.kind() == ScopeKind::Catch ? EvalLexicalKind::CatchParameter
                                                : EvalLexicalKind::Let;
            break;
          case BindingKind::Const:
            kind = EvalLexicalKind::Const;
            break;
          case BindingKind::Synthetic:
            kind = EvalLexicalKind::Synthetic;
            break;
          case BindingKind::PrivateMethod:
            kind = EvalLexicalKind::PrivateMethod;
            break;
          // Vars and a named function expression's own name do not conflict with a var of the
          // eval, so they are left out of the map.
          default:
            break;
        }
      }
      if (kind && !addLexicalBindingForEval(aCx, aAtoms, name, *kind)) return false;
    }
  }
  return true;
}

bool ScopeContext::cachePrivateNamesForEval(CompilationContext* aCx,
                                            EnclosingScopeRef aEffectiveScope,
                                            ParserAtomTable* aAtoms) {
  if (privateNamesForEval)
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!isSome())", __LINE__);
  privateNamesForEval.emplace();
  // Two counts run side by side. This one goes up by one for each scope and serves the names'
  // debug coordinates; environmentHops goes up only for scopes with a counted environment and
  // serves the brand. Starting from 0, for an eval in a block without an environment, in a method
  // with one, in a class body, the class body is reached with hops 2 and environmentHops 1.
  uint32_t hops = environmentHopsToEffectiveScope;
  uint32_t environmentHops = 0;
  for (EnclosingScopeRef s = aEffectiveScope; !s.isNull();
       environmentHops += CountsAsEnvironment(s) ? 1 : 0, s.moveToEnclosing(), ++hops) {
    if (s.kind() != ScopeKind::ClassBody) continue;
    // The brand that guards this class body's private methods.
    std::optional<BindingLocation> brand;
    // The brand must be known before the names are visited, since each private method is stored
    // together with it. A brand that is not closed over has no environment slot, so brand stays
    // empty and the methods get no entry in privateBrandsForEval.
    ForEachScopeBinding(s.scope(), [&](uint32_t, JSAtom* aName, bool aClosedOver, uint32_t aSlot) {
      static const char kBrand[] = ".privateBrand";
      bool isBrand = aName->Length() == sizeof kBrand - 1;
      for (size_t i = 0; isBrand && i < sizeof kBrand - 1; ++i) {
        isBrand = aName->CharAt(i) == char16_t(kBrand[i]);
      }
      if (!isBrand) return true;
      if (aClosedOver) {
        brand = EnvironmentLocation(BindingKind::Synthetic, environmentHops, aSlot);
      }
      return false;
    });
    ScopeView view(s.scope());
    const uintptr_t* names = view.names();
    uint32_t count = names ? view.nameCount() : 0;
    for (uint32_t position = 0; position < count; ++position) {
      JSAtom* name = NameWordAtom(names[position]);
      BindingKind kind = ScopeCellBindingKind(s.scope(), position);
      if (!name || !AtomStartsWithHash(name) ||
          (kind != BindingKind::PrivateMethod && kind != BindingKind::Synthetic)) {
        continue;
      }
      ParserAtomRef atom = InternAtom(aAtoms, name);
      if (!atom) return false;
      auto p = privateNamesForEval->FindForInsert(atom);
      // Skipping here keeps the brand in step as well: an outer method of the same name cannot
      // replace the brand of the inner one.
      if (p.Found()) continue;  // the innermost class body wins
      // A debug coordinate holds the name's position in the scope cell, not its environment slot.
      // A name at position 2 keeps 2 even if an earlier name is not closed over and its slot is
      // therefore lower.
      BindingLocation loc{BindingLocationKind::DebugEnvironmentCoordinate, kind, uint16_t(hops),
                          position & 0xFFFFFF};
      if (!privateNamesForEval->InsertAt(p, atom, loc) ||
          (kind == BindingKind::PrivateMethod && brand &&
           !privateBrandsForEval.Put(atom, *brand))) {
        aCx->OnOutOfMemory();
        return false;
      }
    }
  }
  return true;
}

// ---- Lookups -----------------------------------------------------------------------------

BindingLocation ScopeContext::lookupFreeName(const ParserAtomTable& aAtoms,
                                             ParserAtomRef aName) const {
  // After a purge the cache may hold nothing for this chain, and the cached walk would pass over
  // scopes without a map as if they declared nothing. The uncached walk gives the right answer
  // then.
  if (scopeCache && scopeCache->currentGeneration() == scopeCacheGeneration &&
      scopeCache->supportsScope(mEnclosingScope.scope())) {
    return lookupFreeNameCached(aAtoms, aName);
  }
  return lookupFreeNameUncached(aAtoms, aName);
}

// Takes the same decisions, scope by scope, as cacheEnclosingScope does when it fills the cache. A
// change to one must be made in the other, or the answer for a name would depend on whether the
// cache was purged.
BindingLocation ScopeContext::lookupFreeNameUncached(const ParserAtomTable& aAtoms,
                                                     ParserAtomRef aName) const {
  SearchedName name;
  // A location cannot express failure, so the process ends here. An index that names no atom also
  // makes AppendText fail and ends the same way.
  if (!aAtoms.AppendText(aName, &name.text)) CrashOnUnhandlableOOM("InputName::isEqualTo");
  uint32_t hops = 0;
  for (EnclosingScopeRef s = mEnclosingScope;; s.moveToEnclosing()) {
    if (s.isNull()) return BindingLocation::Dynamic();  // a chain that ends early
    if (IsModule(s)) return BindingLocation::Dynamic();
    bool search = false;
    switch (s.kind()) {
      case ScopeKind::With:
      case ScopeKind::NonSyntactic:
        return BindingLocation::Dynamic();
      case ScopeKind::Global:
        return BindingLocation::Global();
      case ScopeKind::Eval:
      case ScopeKind::StrictEval: {
        if (s.hasEnvironment()) return BindingLocation::Dynamic();
        EnclosingScopeRef outer = s.enclosing();
        bool global = outer.isNull() || outer.kind() == ScopeKind::Global ||
                      outer.kind() == ScopeKind::NonSyntactic;
        return global ? BindingLocation::Global() : BindingLocation::Dynamic();
      }
      case ScopeKind::WasmInstance:
      case ScopeKind::WasmFunction:
        HLV_CRASH("No direct eval inside wasm functions");
      case ScopeKind::Function:
        if (!s.hasEnvironment()) break;
        if (ScopeFunctionImmutableFlags(s.scope()) & kImmutableFlagFunHasExtensibleScope) {
          return BindingLocation::Dynamic();
        }
        search = true;
        break;
      default:
        search = s.hasEnvironment();
        break;
    }
    if (search) {
      std::optional<BindingLocation> found;
      ForEachScopeBinding(
          s.scope(), [&](uint32_t aIndex, JSAtom* aName, bool aClosedOver, uint32_t aSlot) {
            if (!NameMatches(aName, name)) return true;
            found = ScopeBindingLocation(s.scope(), aIndex, aClosedOver, aSlot, hops);
            return false;
          });
      // A Dynamic result counts as found too: the name is declared here, and going on could
      // wrongly bind it to an outer declaration of the same name.
      if (found) return *found;
    }
    if (CountsAsEnvironment(s)) ++hops;
  }
}

BindingLocation ScopeContext::lookupFreeNameCached(const ParserAtomTable& aAtoms,
                                                   ParserAtomRef aName) const {
  SearchedName name;
  if (!aAtoms.AppendText(aName, &name.text)) CrashOnUnhandlableOOM("InputName::isEqualTo");
  uint32_t hops = 0;
  for (EnclosingScopeRef s = mEnclosingScope;; s.moveToEnclosing()) {
    if (s.isNull()) return BindingLocation::Dynamic();  // a chain that ends early
    ScopeNameMap* map = scopeCache->lookupCacheFor(s.scope(), scopeCacheGeneration);
    if (map) {
      if (map->catchAll) return *map->catchAll;
      auto p = map->names.Find(name.Lookup());
      if (p) {
        BindingLocation loc = p->value;
        // Only coordinates depend on the distance. A binding stored with 0 hops in a scope lying
        // beyond two counted environments is returned with 2, while Dynamic and Global go back
        // unchanged. loc is a copy, so the shared entry keeps its 0.
        if (loc.kind == BindingLocationKind::EnvironmentCoordinate) {
          loc.hops = uint16_t(loc.hops + hops);
        }
        return loc;
      }
    }
    if (CountsAsEnvironment(s)) ++hops;
  }
}

// The reference must come from the atom table given to initFromInput, because the map compares
// indices and not texts. An empty answer means that no recorded declaration stands in the way of
// the name.
std::optional<EvalLexicalKind> ScopeContext::lookupLexicalBindingForEval(
    ParserAtomRef aName) const {
  if (!lexicalBindingsForEval) StopMissingEvalMap();
  auto p = lexicalBindingsForEval->Find(aName);
  if (!p) return std::nullopt;
  return p->value;
}

bool ScopeContext::hasPrivateNameForEval(ParserAtomRef aName) const {
  if (!privateNamesForEval) StopMissingEvalMap();
  return privateNamesForEval->Has(aName);
}

// Needs no check for a missing map: this one always exists and is simply empty outside eval. It
// also answers nothing for a private name that is not a method, or whose class body has no
// reachable brand.
std::optional<BindingLocation> ScopeContext::lookupPrivateBrandForEval(ParserAtomRef aName) const {
  auto p = privateBrandsForEval.Find(aName);
  if (!p) return std::nullopt;
  return p->value;
}

std::optional<BindingLocation> ScopeContext::lookupPrivateNameForEval(ParserAtomRef aName) const {
  if (!privateNamesForEval) StopMissingEvalMap();
  auto p = privateNamesForEval->Find(aName);
  if (!p) return std::nullopt;
  return p->value;
}

}  // namespace js::frontend
