// What a compilation made inside an existing scope chain (direct eval, a function given an
// enclosing scope) must know of that chain before parsing: which this the code sees, whether
// new.target, super properties, super() and arguments are allowed, the lexical names a var of
// eval code would collide with, where enclosing private names live, and where each free name
// resolves. The chain is read once, on the thread that owns its scope cells (the JSContext's),
// when the context is initialised; the per-scope name maps are kept in a ScopeNameCache that
// may outlive one compilation. A ScopeContext belongs to one compilation and one thread.
//
// Only chains of live scope cells are read: the stencil forms of an enclosing scope (a function
// delazified off the main thread against the scopes of its stencil) are not built.
#ifndef JS_SRC_FRONTEND_SCOPECONTEXT_H_
#define JS_SRC_FRONTEND_SCOPECONTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "js/src/frontend/BytecodeEmitter.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/ScopeKind.h"
#include "kelcom/base/Seam.h"

class JSAtom;
class JSObject;

namespace js::frontend {

// What the scope context reads of function objects and environments, which the object model
// above the front end owns.
struct ScopeContextHooks {
  // The flag word of a function object (its kind in the low three bits); 0 without the model.
  uint16_t (*functionFlags)(JSObject* aFunction);
  // The immutable flags of a function's script, 0 when it has none (or without the model).
  uint32_t (*functionImmutableFlags)(JSObject* aFunction);
  // Walks the environment chain from aEnv to the first call environment whose function has a
  // compiled script, counting every environment stepped onto in *aHops: that function's body
  // scope, or null when the chain reaches a global or any other object first.
  gc::Cell* (*callEnvironmentBodyScope)(JSObject* aEnv, uint32_t* aHops);
};
halvane::Seam<ScopeContextHooks>& ScopeContextSeam();
inline const ScopeContextHooks& GetScopeContextHooks() { return ScopeContextSeam().Get(); }

// One scope of an enclosing chain: a live scope cell, or null past the end of the chain.
class EnclosingScopeRef {
 public:
  EnclosingScopeRef() = default;
  explicit EnclosingScopeRef(gc::Cell* aScope) : mScope(aScope) {}

  bool isNull() const { return mScope == nullptr; }
  gc::Cell* scope() const { return mScope; }
  ScopeKind kind() const;
  // With, global and non-syntactic scopes always have one; the others when they have an
  // environment shape.
  bool hasEnvironment() const;
  EnclosingScopeRef enclosing() const;
  void moveToEnclosing() { *this = enclosing(); }
  bool operator==(const EnclosingScopeRef&) const = default;

 private:
  gc::Cell* mScope = nullptr;
};

// What a compilation is for, as far as the enclosing chain matters.
enum class CompilationTarget : uint8_t {
  Global = 0,
  SelfHosting = 1,
  StandaloneFunction = 2,
  StandaloneFunctionInNonSyntacticScope = 3,
  Eval = 4,
  Module = 5,
  Delazification = 6,
};

struct CompilationInput {
  CompilationTarget target = CompilationTarget::Global;
  EnclosingScopeRef enclosingScope;
};

// The lexical declarations a var of eval code collides with.
enum class EvalLexicalKind : uint32_t {
  Let = 0,
  Const = 1,
  CatchParameter = 2,
  Synthetic = 3,
  PrivateMethod = 4,
};

// Names of the enclosing scopes are engine atoms; a compilation looks them up by the text of its
// own parser atoms.
struct ScopeNameLookup {
  ScopeNameLookup(JSAtom* aAtom);  // NOLINT(google-explicit-constructor): key form for inserts
  ScopeNameLookup(const char16_t* aUnits, size_t aLength);
  JSAtom* atom = nullptr;
  const char16_t* units = nullptr;
  size_t length = 0;
};
struct ScopeNameHasher {
  using Lookup = ScopeNameLookup;
  static HashNumber Hash(const Lookup& aLookup);
  static bool Match(JSAtom* aKey, const Lookup& aLookup);
};

// The resolved names of one enclosing scope; a catch-all location answers every name of a scope
// that ends the static chain (global, with, non-syntactic, eval, a function whose scope can gain
// bindings at run time). Environment locations count their hops from the owning scope.
struct ScopeNameMap {
  EngineHashMap<JSAtom*, BindingLocation, ScopeNameHasher> names;
  std::optional<BindingLocation> catchAll;
};

// Per-scope name maps, shared by the compilations that run inside one chain. A map handed out
// stays valid until the cache is destroyed.
class ScopeNameCache {
 public:
  virtual ~ScopeNameCache() = default;
  virtual uint32_t currentGeneration() const = 0;
  virtual bool supportsScope(gc::Cell* aScope) const = 0;
  // The new empty map of a scope not yet cached, or null when memory ran out.
  virtual ScopeNameMap* createCacheFor(gc::Cell* aScope) = 0;
  virtual ScopeNameMap* lookupCacheFor(gc::Cell* aScope, uint32_t aGeneration) = 0;
};

// A cache that caches nothing: every lookup takes the slow path.
class NoScopeNameCache final : public ScopeNameCache {
 public:
  uint32_t currentGeneration() const override { return 1; }
  bool supportsScope(gc::Cell*) const override { return false; }
  ScopeNameMap* createCacheFor(gc::Cell* aScope) override;
  ScopeNameMap* lookupCacheFor(gc::Cell* aScope, uint32_t aGeneration) override;
};

// Maps of live scope cells, keyed by the cell. The cells must stay alive (and unmoved) while the
// cache is used: it traces nothing, so it lives no longer than the compilation that made it or
// is emptied (generation bumped) whenever a collection may have run.
class RuntimeScopeNameCache final : public ScopeNameCache {
 public:
  RuntimeScopeNameCache() = default;
  RuntimeScopeNameCache(const RuntimeScopeNameCache&) = delete;
  RuntimeScopeNameCache& operator=(const RuntimeScopeNameCache&) = delete;
  ~RuntimeScopeNameCache() override { purge(); }
  uint32_t currentGeneration() const override { return mGeneration; }
  bool supportsScope(gc::Cell*) const override { return true; }
  ScopeNameMap* createCacheFor(gc::Cell* aScope) override;
  ScopeNameMap* lookupCacheFor(gc::Cell* aScope, uint32_t aGeneration) override;
  // Forgets every map; contexts initialised before take the slow path from then on.
  void purge();

 private:
  // Maps are owned here and never move, so the pointers handed out stay valid.
  EngineHashMap<gc::Cell*, ScopeNameMap*> mMaps;
  uint32_t mGeneration = 1;
};

class ScopeContext {
 public:
  using LexicalMap = EngineHashMap<ParserAtomRef, EvalLexicalKind>;
  using PrivateNameMap = EngineHashMap<ParserAtomRef, BindingLocation>;

  // Reads the chain of aInput (its enclosing scope for eval, delazification and functions given
  // one; none otherwise). aEnvironment is the environment the code will run in, or null. Eval
  // code also gets its lexical and private-name maps, whose names are interned into aAtoms.
  // False with the failure recorded on aCx.
  [[nodiscard]] bool initFromInput(CompilationContext* aCx, const CompilationInput& aInput,
                                   ParserAtomTable* aAtoms, ScopeNameCache* aCache,
                                   bool aInheritThis, JSObject* aEnvironment);

  // Where free name aName of the compiled code lives: an environment coordinate counted from the
  // code's enclosing scope, a global, or a lookup by name at run time (also for every name a
  // chain that ends early, without a global, with, eval, module or non-syntactic scope, does not
  // settle).
  BindingLocation lookupFreeName(const ParserAtomTable& aAtoms, ParserAtomRef aName) const;
  BindingLocation lookupFreeNameUncached(const ParserAtomTable& aAtoms, ParserAtomRef aName) const;

  // The eval maps; asking a context that has none stops the process.
  std::optional<EvalLexicalKind> lookupLexicalBindingForEval(ParserAtomRef aName) const;
  bool hasPrivateNameForEval(ParserAtomRef aName) const;
  std::optional<BindingLocation> lookupPrivateNameForEval(ParserAtomRef aName) const;
  // Where the brand of the class that declares private method aName lives: an environment
  // coordinate counted from the code's enclosing scope, or nothing.
  std::optional<BindingLocation> lookupPrivateBrandForEval(ParserAtomRef aName) const;
  // Every entry of the lexical map, in no particular order.
  template <typename F>
  void forEachLexicalBindingForEval(F&& aCallback) {
    if (!lexicalBindingsForEval) return;
    for (LexicalMap::ModIterator it(*lexicalBindingsForEval); !it.Done(); it.Next()) {
      aCallback(it.Get().key, it.Get().value);
    }
  }

  ScopeNameCache* scopeCache = nullptr;
  uint32_t scopeCacheGeneration = 0;
  // The enclosing class constructor's member initialisers: {valid, count}.
  std::optional<std::pair<bool, uint32_t>> memberInitializers;
  std::optional<LexicalMap> lexicalBindingsForEval;
  std::optional<PrivateNameMap> privateNamesForEval;
  // For each private method of privateNamesForEval, the brand of its class body.
  PrivateNameMap privateBrandsForEval;
  uint32_t environmentHopsToEffectiveScope = 0;
  uint32_t enclosingEnvironmentCount = 0;
  // Environments between the code and the function that provides its this and super.
  uint32_t thisEnvironmentHops = 0;
  ScopeKind outerScopeKind = ScopeKind::Function;
  // 0 global, 1 module, 2 function, 3 derived-class constructor.
  uint8_t thisBindingKind = 0;
  bool newTargetAllowed = false;
  bool superPropertyAllowed = false;
  bool superCallAllowed = false;
  bool argumentsAllowed = true;
  bool insideClassBody = false;
  bool insideWith = false;
  bool outerScopeIsArrow = false;
  bool outerScopeHasEnvironment = false;

 private:
  EnclosingScopeRef computeEffectiveScope(EnclosingScopeRef aScope, JSObject* aEnvironment);
  void computeThisBindingKind(EnclosingScopeRef aScope);
  void computeThisEnvironmentInfo(EnclosingScopeRef aScope);
  void computeEnclosingKinds(EnclosingScopeRef aScope);
  void cacheEnclosingScope(EnclosingScopeRef aScope);
  void setCatchAllLocation(EnclosingScopeRef aScope, BindingLocation aLocation);
  [[nodiscard]] bool cacheLexicalBindingsForEval(CompilationContext* aCx,
                                                 const CompilationInput& aInput,
                                                 ParserAtomTable* aAtoms);
  [[nodiscard]] bool cachePrivateNamesForEval(CompilationContext* aCx,
                                              EnclosingScopeRef aEffectiveScope,
                                              ParserAtomTable* aAtoms);
  [[nodiscard]] bool addLexicalBindingForEval(CompilationContext* aCx, ParserAtomTable* aAtoms,
                                              JSAtom* aName, EvalLexicalKind aKind);
  BindingLocation lookupFreeNameCached(const ParserAtomTable& aAtoms, ParserAtomRef aName) const;

  EnclosingScopeRef mEnclosingScope;
};

// The binding kind of the binding at aIndex of a live scope, as far as a scope cell records it.
BindingKind ScopeCellBindingKind(gc::Cell* aScope, uint32_t aIndex);

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_SCOPECONTEXT_H_
