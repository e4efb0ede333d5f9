// Realms: one global object with what belongs to it, inside a compartment. A realm records its
// creation options, principals and trust, how often it is entered, whether its global is still
// being made, the budget of stacks captured for thrown errors, the embedder's private pointer and
// the key generator of its hash scramblers. The accessors below reach a realm's global and the
// global's cached prototypes for the embedder.
#ifndef JS_SRC_VM_REALM_H_
#define JS_SRC_VM_REALM_H_

#include <stdint.h>

#include "js/src/builtin/Math.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/CompactLocale.h"
#include "js/src/vm/DateTimeInfo.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/RealmFuses.h"
#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;
class JSObject;

namespace JS {
class Zone;
}

namespace js {

class NativeObject;

class CompartmentWrapperMap;
struct PropertyDescriptor;
struct Realm;

// A compartment: the realms whose objects see each other without wrappers. Realms made here
// each get their own unless the options name an existing one; it goes with its last realm.
// Objects of other compartments are reached through cross-compartment wrappers, one per foreign
// object, kept in the compartment's wrapper map (Compartment.h).
struct Compartment {
  uint32_t realmCount = 0;
  JSRuntime* runtime = nullptr;
  JS::Zone* zone = nullptr;
  // The debugger does not see the compartment's realms; the collector treats it as maybe alive.
  bool invisibleToDebugger = false;
  // The runtime's compartments and this compartment's realms, newest first.
  Compartment* nextInRuntime = nullptr;
  Realm* realms = nullptr;
  CompartmentWrapperMap* wrappers = nullptr;
  // Every outgoing wrapper was nuked: the compartment makes no new ones.
  bool outgoingWrappersNuked = false;

  // Makes the value usable in this compartment, which must be the context's: primitives pass,
  // foreign objects become their wrapper (made once, then found in the map). False after
  // reporting, the value unchanged.
  [[nodiscard]] bool WrapValue(JSContext* aCx, JS::Value* aValue);
  [[nodiscard]] bool WrapObject(JSContext* aCx, JSObject** aObject);
  [[nodiscard]] bool WrapString(JSContext* aCx, JSString** aString);
  [[nodiscard]] bool WrapDescriptor(JSContext* aCx, PropertyDescriptor* aDesc);
  // Rewraps aObject, offering the dead wrapper aExisting for reuse.
  [[nodiscard]] bool Rewrap(JSContext* aCx, JSObject** aObject, JSObject* aExisting);
  // Whether a new wrapper of aObject may still be made here.
  bool AllowsNewWrapperFor(JSObject* aObject) const;
  // The global new wrappers are made in: the first realm's that has a finished one.
  JSObject* GlobalForNewWrappers() const;
};

struct RealmCreationOptions {
  // Built-in constructors are frozen (and their prototypes sealed) as they are made.
  bool freezeBuiltins = false;
  // SharedArrayBuffer and Atomics are switched on; the SharedArrayBuffer constructor is then
  // bound on the global only when the second option is on too.
  bool sharedMemoryAndAtomics = false;
  bool defineSharedArrayBufferConstructor = true;
  // toSource and uneval are defined by the built-in tables.
  bool toSourceEnabled = false;
  // Where the realm goes: a new compartment in the runtime's system zone, a new compartment in
  // existingZone, a new compartment in a new zone, or existingCompartment. Without the zone or
  // compartment named, the last two kinds make a new zone too.
  enum class CompartmentSpecifier : uint8_t {
    NewCompartmentInSystemZone = 0,
    NewCompartmentInExistingZone = 1,
    NewCompartmentAndZone = 2,
    ExistingCompartment = 3,
  };
  CompartmentSpecifier compartmentSpecifier = CompartmentSpecifier::NewCompartmentInSystemZone;
  JS::Zone* existingZone = nullptr;
  // The new realm joins this compartment instead of getting its own (null: a new one); setting
  // it alone is taken as ExistingCompartment.
  Compartment* existingCompartment = nullptr;
  bool invisibleToDebugger = false;
};

struct Realm {
  Compartment* compartment = nullptr;
  Realm* nextInCompartment = nullptr;
  // Every reference into the realm was nuked: no new wrapper of its objects is made.
  bool incomingWrappersNuked = false;
  JS::Zone* zone = nullptr;
  JSRuntime* runtime = nullptr;
  RealmCreationOptions creationOptions;
  NativeObject* global = nullptr;
  // Keeps the global alive while the embedder holds the realm.
  PersistentRooted<JS::Value> globalRoot;
  const void* principals = nullptr;
  // The principals are the runtime's trusted ones.
  bool isSystem = false;
  uint32_t enterCount = 0;
  bool initializingGlobal = true;
  uint16_t throwStackCaptureCount = 0;
  bool alwaysCaptureStacks = false;
  uint32_t debugModeBits = 0;
  void* realmPrivate = nullptr;
  uint64_t randomKeyState[2] = {0, 0};
  // Math.random's generator, seeded on first use.
  RealmRandomState mathRandom;
  // The global lexical environment and the non-syntactic lexical environments of the realm.
  RealmEnvironments environments;
  RealmFuses fuses;
  // The embedder's locale and time-zone overrides (null: the process defaults).
  SharedCString* localeOverride = nullptr;
  SharedCString* timeZoneOverride = nullptr;
  // "und" without script and region until the override's subtags are computed.
  CompactLocale cachedLocaleSubtags = CompactLocale::Und();
  // The realm's own time-zone state, made on first use when it has a time-zone override.
  DateTimeInfo* dateTimeInfo = nullptr;

  Realm() = default;
  ~Realm();
  Realm(const Realm&) = delete;
  Realm& operator=(const Realm&) = delete;

  // The compact locale of the override, or of the process's default locale without one.
  CompactLocale GetLocaleSubtags();
  // Replace an override by a copy of aChars (null: none); false when the copy cannot be made.
  [[nodiscard]] bool SetLocaleOverride(const char* aChars);
  [[nodiscard]] bool SetTimeZoneOverride(const char* aChars);
  // The realm's time-zone state following its override; null without one (the process-wide
  // default applies, under its lock).
  DateTimeInfo* GetDateTimeInfo();

  // Whether a thrown error may capture its stack: debuggees, always-capturing and trusted
  // realms always; others 51 times.
  bool MayCaptureThrowStack();
  // Two 64-bit keys from the realm's xorshift128+ generator.
  void NextRandomKeyPair(uint64_t* aFirst, uint64_t* aSecond);
};

// Makes a realm with aPrincipals in the zone and compartment the options choose, making the
// compartment and the zone when they are new (a new zone is of the system kind for the runtime's
// trusted principals); null after reporting, with nothing made left behind. The realm has no
// global yet. A zone made here is destroyed by the collection that finds it empty.
Realm* CreateRealm(JSContext* aCx, const void* aPrincipals, const RealmCreationOptions& aOptions);
// Frees a realm made by CreateRealm (leaving it first when aCx is in it).
void DestroyRealm(JSContext* aCx, Realm* aRealm);

// Enters aRealm on aCx for the scope's lifetime (null: leaves every realm for it).
class AutoRealm {
 public:
  AutoRealm(JSContext* aCx, Realm* aRealm);
  ~AutoRealm();
  AutoRealm(const AutoRealm&) = delete;
  AutoRealm& operator=(const AutoRealm&) = delete;

 private:
  JSContext* mCx;
  void* mSaved;
  JS::Zone* mSavedZone;
  Realm* mRealm;
};

inline Realm* CurrentRealm(JSContext* aCx);

}  // namespace js

namespace JS {
using Realm = js::Realm;

// The realm's global, or null.
JSObject* GetRealmGlobalOrNull(Realm* aRealm);
// The realm has a global whose creation has finished.
bool RealmHasReadyGlobal(Realm* aRealm);
// The realm of an object (its shape's), or null.
Realm* GetObjectRealmOrNull(JSObject* aObject);
void* GetRealmPrivate(Realm* aRealm);
void SetRealmPrivate(Realm* aRealm, void* aPrivate);
// Object.prototype and Function.prototype of the context's global.
JSObject* CurrentObjectPrototype(JSContext* aCx);
JSObject* CurrentFunctionPrototype(JSContext* aCx);
// Error.prototype and Iterator.prototype of the current global, made when missing (the classes
// report themselves disabled while they are not part of the engine); null after reporting.
JSObject* GetOrCreateErrorPrototype(JSContext* aCx);
JSObject* GetOrCreateIteratorPrototype(JSContext* aCx);
// A plain object made in the realm on the first request and kept by the global.
JSObject* GetOrCreateGlobalPlainObject(JSContext* aCx);
// The realm of a callable: functions give their own realm, bound functions their target's,
// everything else the current realm; null after reporting.
Realm* GetFunctionRealm(JSContext* aCx, JSObject* aObject);
}  // namespace JS

namespace js {

class BaseScript;

// The consistency checks of things handed to the engine's entry points: objects must belong to
// the context's compartment, scripts to its realm, strings, symbols and BigInts to its zone. A
// mismatch is the embedder's programming error and stops the process naming both parties and the
// argument's position; the checks never allocate or report to script.
class ApiArgumentChecker {
 public:
  explicit ApiArgumentChecker(JSContext* aCx) : mCx(aCx) {}
  void CheckValue(const JS::Value& aValue, int aIndex) const;
  void CheckObject(JSObject* aObject, int aIndex) const;
  // A script (argument 0), an object (1) and two values (2 and 3); null pointers pass.
  static void CheckScriptObjectAndValues(JSContext* aCx, BaseScript* aScript, JSObject* aObject,
                                         const JS::Value& aFirst, const JS::Value& aSecond);

 private:
  JSContext* mCx;
};
[[noreturn]] void CompartmentMismatchCrash(Compartment* aContext, Compartment* aArgument,
                                           int aIndex);
[[noreturn]] void ZoneMismatchCrash(JS::Zone* aContext, JS::Zone* aArgument, int aIndex);
[[noreturn]] void RealmMismatchCrash(Realm* aContext, Realm* aArgument, int aIndex);

inline Realm* CurrentRealm(JSContext* aCx);
// Freezes the constructor and seals the prototype (when given) when the realm's options ask
// for frozen built-ins; false after reporting.
[[nodiscard]] bool MaybeFreezeBuiltinConstructor(JSContext* aCx, JSObject* aConstructor,
                                                 JSObject* aPrototype);
// The global's WindowProxy when it has one, else the global itself.
JSObject* OuterizeIfWindow(JSObject* aGlobal);
bool GlobalHasWindowProxy(JSObject* aGlobal);
}  // namespace js

#include "js/src/vm/JSContext.h"

namespace js {
inline Realm* CurrentRealm(JSContext* aCx) { return static_cast<Realm*>(aCx->Realm()); }
}  // namespace js

#endif  // JS_SRC_VM_REALM_H_
