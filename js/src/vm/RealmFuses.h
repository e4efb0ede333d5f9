// The realm's fuses: 22 one-way flags, each standing for an invariant about the realm's built-in
// objects (Array.prototype[Symbol.iterator] is still the built-in, Iterator.prototype has no
// "return", ...). Fast paths may rely on an intact fuse without re-checking; a change that breaks
// the invariant pops it (NoteRealmFuseWatchedChange), popping with it the fuses that rest on it,
// invalidating the compilations of the invalidating fuses and reporting some pops as use
// counters. Each fuse can also test its invariant from scratch. Main thread of the realm.
#ifndef JS_SRC_VM_REALMFUSES_H_
#define JS_SRC_VM_REALMFUSES_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "js/src/vm/Fuses.h"
#include "js/src/vm/PropertyKey.h"

struct JSContext;

namespace js {

class NativeObject;
struct RealmFuses;

// The fuses in record order: index, name, kind.
#define FOR_EACH_REALM_FUSE(F)                             \
  F(0, "OptimizeGetIteratorFuse", Plain)                   \
  F(1, "OptimizeGetIteratorBytecodeFuse", Invalidating)    \
  F(2, "OptimizeArrayIteratorPrototypeFuse", Plain)        \
  F(3, "ArrayPrototypeIteratorFuse", Plain)                \
  F(4, "ArrayPrototypeIteratorNextFuse", Plain)            \
  F(5, "ArrayIteratorPrototypeHasNoReturnProperty", Plain) \
  F(6, "IteratorPrototypeHasNoReturnProperty", Plain)      \
  F(7, "ArrayIteratorPrototypeHasIteratorProto", Plain)    \
  F(8, "IteratorPrototypeHasObjectProto", Plain)           \
  F(9, "ObjectPrototypeHasNoReturnProperty", Plain)        \
  F(10, "OptimizeArraySpeciesFuse", Invalidating)          \
  F(11, "OptimizeArrayBufferSpeciesFuse", Plain)           \
  F(12, "OptimizeSharedArrayBufferSpeciesFuse", Plain)     \
  F(13, "OptimizeTypedArraySpeciesFuse", Invalidating)     \
  F(14, "OptimizePromiseLookupFuse", Plain)                \
  F(15, "OptimizeRegExpPrototypeFuse", Invalidating)       \
  F(16, "OptimizeMapObjectIteratorFuse", Plain)            \
  F(17, "OptimizeSetObjectIteratorFuse", Plain)            \
  F(18, "OptimizeMapPrototypeSetFuse", Plain)              \
  F(19, "OptimizeSetPrototypeAddFuse", Plain)              \
  F(20, "OptimizeWeakMapPrototypeSetFuse", Plain)          \
  F(21, "OptimizeWeakSetPrototypeAddFuse", Plain)

constexpr size_t kRealmFuseCount = 22;

class RealmFuse {
 public:
  virtual const char* Name() const = 0;
  // Marks the fuse popped; nothing else.
  virtual void Pop(JSContext* aCx);
  // An intact fuse whose invariant no longer holds stops the process.
  virtual void AssertInvariant(JSContext* aCx);
  virtual bool CheckInvariant(JSContext* aCx) = 0;
  // Pops the fuse with the fuses that rest on it.
  virtual void PopWithCascade(JSContext* aCx, RealmFuses& aFuses) = 0;

  bool intact() const { return word == 0; }
  uint64_t word = 0;

 protected:
  ~RealmFuse() = default;
};

// A fuse that compiled code registers on; popping it invalidates that code.
class InvalidatingRealmFuse : public RealmFuse {
 public:
  // Records that aScript's compilation relies on the fuse; false on out of memory (the caller
  // then does not rely on it).
  [[nodiscard]] virtual bool AddDependentScript(JSContext* aCx, const FuseDependent& aScript);

 protected:
  ~InvalidatingRealmFuse() = default;
};

namespace detail {
constexpr bool kRealmFuseInvalidates[kRealmFuseCount] = {
#define REALM_FUSE_KIND(aIndex, aName, aKind) #aKind[0] == 'I',
    FOR_EACH_REALM_FUSE(REALM_FUSE_KIND)
#undef REALM_FUSE_KIND
};
bool CheckRealmFuseInvariant(JSContext* aCx, size_t aIndex);
void PopRealmFuseWithCascade(JSContext* aCx, RealmFuses& aFuses, size_t aIndex);
template <bool kInvalidating>
using RealmFuseBase = std::conditional_t<kInvalidating, InvalidatingRealmFuse, RealmFuse>;
}  // namespace detail

extern const char* const kRealmFuseNames[kRealmFuseCount];

template <size_t N>
class RealmFuseAt final : public detail::RealmFuseBase<detail::kRealmFuseInvalidates[N]> {
 public:
  const char* Name() const override { return kRealmFuseNames[N]; }
  bool CheckInvariant(JSContext* aCx) override { return detail::CheckRealmFuseInvariant(aCx, N); }
  void PopWithCascade(JSContext* aCx, RealmFuses& aFuses) override {
    detail::PopRealmFuseWithCascade(aCx, aFuses, N);
  }
};

// One per realm. The four words first are what the interpreter's fast paths read; each mirrors
// one fuse (0, 2, 16 and 17) and is set when that fuse pops.
struct RealmFuses {
  uint32_t optimizeGetIterator = 0;
  uint32_t optimizeArrayIteratorPrototype = 0;
  uint32_t optimizeMapObjectIterator = 0;
  uint32_t optimizeSetObjectIterator = 0;

#define REALM_FUSE_MEMBER(aIndex, aName, aKind) RealmFuseAt<aIndex> fuse##aIndex;
  FOR_EACH_REALM_FUSE(REALM_FUSE_MEMBER)
#undef REALM_FUSE_MEMBER
  // The compilations that rely on the invalidating fuses.
  FuseDependencySets dependentScripts;

  RealmFuse& get(size_t aIndex);
  // Copies the popped state of fuses 0, 2, 16 and 17 into the four words.
  void syncFastPathWords();
};

// Pops fuse aIndex of the context's realm with its cascade.
void PopRealmFuse(JSContext* aCx, size_t aIndex);

// Pops the fuses of the context's realm that a change of aObject's property aKey (or, with
// aProtoChange, of its prototype) could break. Installed into the property layer
// (SetRealmFuseWatchHook) by InstallRealmFuseWatch.
void NoteRealmFuseWatchedChange(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                                bool aProtoChange);
void InstallRealmFuseWatch();

}  // namespace js

#endif  // JS_SRC_VM_REALMFUSES_H_
