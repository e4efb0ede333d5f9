/*
 * Creates and tears down realms together with the zones and compartments they need, switches a
 * context between realms, and checks that API arguments belong with the context's current realm.
 * CreateRealm picks or makes a zone, then a compartment, and links the realm into the
 * compartment's list; DestroyRealm undoes that link and frees the compartment when its last realm
 * goes. Both depend on realmCount staying in step with the list. The JS functions at the end look
 * up globals, prototypes and the realm a callable belongs to.
 */
#include "js/src/vm/Realm.h"

#include <string.h>

#include <new>

#include "js/src/gc/Heap.h"
#include "js/src/proxy/CrossCompartmentWrapper.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/Compartment.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// One xorshift128+ step.
uint64_t NextRandom(uint64_t (&aState)[2]) {
  uint64_t s1 = aState[0];
  const uint64_t s0 = aState[1];
  aState[0] = s0;
  s1 ^= s1 << 23;
  aState[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return aState[1] + s0;
}

}  // namespace

// The count is tested before it is raised, so from 0 an ordinary realm gets 51 captures (counts 0
// to 50) before the answer turns false. Debug mode, alwaysCaptureStacks and system realms return
// earlier and use none of them up.
bool Realm::MayCaptureThrowStack() {
  if ((debugModeBits & 0x01) || alwaysCaptureStacks || isSystem) return true;
  if (throwStackCaptureCount > 50) return false;
  ++throwStackCaptureCount;
  return true;
}

Realm::~Realm() {
  // GetDateTimeInfo builds this object by placement new in js_malloc memory, so it takes an
  // explicit destructor call and js_free, not delete.
  if (dateTimeInfo) {
    dateTimeInfo->~DateTimeInfo();
    js_free(dateTimeInfo);
  }
  if (localeOverride) localeOverride->Release();
  if (timeZoneOverride) timeZoneOverride->Release();
}

namespace {

// Replaces *aSlot by a fresh copy of aChars (null: none).
bool ReplaceOverride(SharedCString** aSlot, const char* aChars) {
  SharedCString* copy = nullptr;
  // The copy is made before the old string is released, so a failed allocation leaves the override
  // unchanged and aChars may point into the old string.
  if (aChars && !(copy = SharedCString::Create(aChars))) return false;
  if (*aSlot) (*aSlot)->Release();
  *aSlot = copy;
  return true;
}

}  // namespace

CompactLocale Realm::GetLocaleSubtags() {
  if (!localeOverride) return DefaultCompactLocale();
  SharedCString* locale = localeOverride;
  // The extra reference keeps the characters alive for the whole parse, even if localeOverride is
  // replaced meanwhile.
  locale->AddRef();
  if (cachedLocaleSubtags.IsUndetermined()) {
    cachedLocaleSubtags = CompactLocaleFromString(locale->chars(), strlen(locale->chars()));
    // An undetermined override is stored with unknown script and region, so that it is not
    // parsed again.
    if (cachedLocaleSubtags.IsUndetermined()) {
      memcpy(cachedLocaleSubtags.script, "Zzzz", 4);
      memcpy(cachedLocaleSubtags.region, "ZZ", 2);
    }
  }
  locale->Release();
  return cachedLocaleSubtags;
}

bool Realm::SetLocaleOverride(const char* aChars) {
  if (!ReplaceOverride(&localeOverride, aChars)) return false;
  // Undetermined subtags mean "not parsed yet", so the next GetLocaleSubtags call parses the new
  // override. Without this reset it would return the old locale.
  cachedLocaleSubtags = CompactLocale::Und();
  return true;
}

// Only the string changes here; an existing dateTimeInfo learns of the new zone at the next
// GetDateTimeInfo call.
bool Realm::SetTimeZoneOverride(const char* aChars) {
  return ReplaceOverride(&timeZoneOverride, aChars);
}

DateTimeInfo* Realm::GetDateTimeInfo() {
  // Once the override is cleared the result is null, though a dateTimeInfo made earlier stays
  // allocated and is reused when an override is set again.
  if (!timeZoneOverride) return nullptr;
  SharedCString* zone = timeZoneOverride;
  zone->AddRef();
  if (dateTimeInfo) {
    dateTimeInfo->setTimeZoneOverride(zone);
  } else {
    void* memory = js_malloc(sizeof(DateTimeInfo));
    if (!memory) CrashOnUnhandlableOOM("getDateTimeInfo");
    dateTimeInfo = new (memory) DateTimeInfo(zone);
    zone->Release();
  }
  return dateTimeInfo;
}

void Realm::NextRandomKeyPair(uint64_t* aFirst, uint64_t* aSecond) {
  // The draws go out swapped, the second to aFirst and the first to aSecond, so reordering them
  // changes the pair a given state yields.
  uint64_t first = NextRandom(randomKeyState);
  uint64_t second = NextRandom(randomKeyState);
  *aFirst = second;
  *aSecond = first;
}

namespace {

using Specifier = RealmCreationOptions::CompartmentSpecifier;

// A new zone of aKind with its heap when the runtime has one; null after reporting.
JS::Zone* NewZone(JSContext* aCx, JS::ZoneKind aKind) {
  JSRuntime* rt = aCx->runtime();
  auto* zone = new (std::nothrow) JS::Zone(aKind);
  // A runtime without the newZoneHeap hook gets a zone with no heap, which is not an error. When
  // the allocation itself failed, zone is null and the delete below does nothing.
  if (!zone || (rt->newZoneHeap && !rt->newZoneHeap(rt, zone))) {
    delete zone;
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return zone;
}

// Frees a zone made by CreateRealm again, with its heap (which holds nothing yet).
void DiscardNewZone(JSRuntime* aRuntime, JS::Zone* aZone) {
  // The heap has to go first because the hook is handed the zone it belongs to.
  if (aZone->gcHeap && aRuntime->destroyZoneHeap) aRuntime->destroyZoneHeap(aRuntime, aZone);
  delete aZone;
}

void FreeRealm(Realm* aRealm) {
  aRealm->~Realm();
  js_free(aRealm);
}

void FreeCompartment(Compartment* aCompartment) {
  // Unregistering comes before the memory is freed, so the registry does not keep a dangling
  // pointer. This suits registered compartments only; CreateRealm's failure paths destroy theirs
  // directly.
  UnregisterCompartment(aCompartment);
  aCompartment->~Compartment();
  js_free(aCompartment);
}

}  // namespace

Realm* CreateRealm(JSContext* aCx, const void* aPrincipals, const RealmCreationOptions& aOptions) {
  JSRuntime* rt = aCx->runtime();
  Specifier specifier = aOptions.compartmentSpecifier;
  // A given compartment wins over the system-zone request, so the realm joins it and its zone.
  if (specifier == Specifier::NewCompartmentInSystemZone && aOptions.existingCompartment) {
    specifier = Specifier::ExistingCompartment;
  }
  // The null test keeps a realm without principals from counting as a system realm when the
  // runtime's trustedPrincipals is null too.
  bool trusted = aPrincipals && aPrincipals == rt->trustedPrincipals;
  JS::Zone* zone = nullptr;
  Compartment* compartment = nullptr;
  bool newSystemZone = false;
  if (specifier == Specifier::NewCompartmentInSystemZone) {
    zone = rt->systemZone;
    // The first request for the system zone finds none, so the zone made below is also published
    // as rt->systemZone near the end.
    newSystemZone = !zone;
  } else if (specifier == Specifier::NewCompartmentInExistingZone && aOptions.existingZone) {
    zone = aOptions.existingZone;
  } else if (specifier == Specifier::ExistingCompartment && aOptions.existingCompartment) {
    // A specifier whose pointer is null matches no branch; zone and compartment then stay null and
    // both are made below.
    compartment = aOptions.existingCompartment;
    zone = compartment->zone ? compartment->zone : aCx->Zone();
  }
  JS::Zone* madeZone = nullptr;
  if (!zone) {
    // The condition groups as (newSystemZone || trusted). A system realm with no chosen zone thus
    // gets a zone of System kind, but one that is not shared through rt->systemZone.
    zone = madeZone = NewZone(aCx, newSystemZone || trusted ? JS::ZoneKind::System
                                                           : JS::ZoneKind::Ordinary);
    if (!zone) return nullptr;
    zone->madeForRealm = !newSystemZone;
  }
  // madeZone and madeCompartment are set only for what this call created, so the failure paths
  // never free a zone or compartment the caller passed in.
  Compartment* madeCompartment = nullptr;
  if (!compartment) {
    void* memory = js_calloc(sizeof(Compartment));
    if (!memory) {
      if (madeZone) DiscardNewZone(rt, madeZone);
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    compartment = madeCompartment = new (memory) Compartment();
    compartment->zone = zone;
    compartment->invisibleToDebugger = aOptions.invisibleToDebugger;
  }
  void* memory = js_calloc(sizeof(Realm));
  if (!memory) {
    if (madeCompartment) {
      madeCompartment->~Compartment();
      js_free(madeCompartment);
    }
    if (madeZone) DiscardNewZone(rt, madeZone);
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  auto* realm = new (memory) Realm();
  realm->creationOptions = aOptions;
  realm->runtime = rt;
  realm->zone = zone;
  realm->compartment = compartment;
  realm->principals = aPrincipals;
  realm->isSystem = trusted;
  if (!madeCompartment) {
    // A compartment holds either trusted realms only or none.
    bool systemCompartment = false;
    // Looking at the first realm is enough, because each realm added to a non-empty list had to
    // match its head. An empty compartment accepts either kind.
    for (Realm* other = compartment->realms; other; other = other->nextInCompartment) {
      systemCompartment = other->isSystem;
      break;
    }
    if (compartment->realms && realm->isSystem != systemCompartment) {
      halvane::detail::StopWithReason(
          "HLV_RELEASE_ASSERT(realm->isSystem() == IsSystemCompartment(comp))", __LINE__);
    }
  }
  // This is the last step that can fail. The counts, the realm list and rt->systemZone change only
  // after it, so undoing it means freeing the new objects and nothing more.
  if (madeCompartment && !RegisterCompartment(aCx, madeCompartment)) {
    FreeRealm(realm);
    madeCompartment->~Compartment();
    js_free(madeCompartment);
    if (madeZone) DiscardNewZone(rt, madeZone);
    return nullptr;
  }
  if (newSystemZone) {
    // The field was null when this call chose to make a system zone. If it has been filled since,
    // overwriting it would lose a zone already in use, so the process stops.
    if (rt->systemZone) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!rt->gc.systemZone)", __LINE__);
    }
    rt->systemZone = madeZone;
  }
  if (madeCompartment) ++zone->compartmentCount;
  ++compartment->realmCount;
  realm->nextInCompartment = compartment->realms;
  compartment->realms = realm;
  // The host zone may have changed since the last realm was made.
  RequestTimeZoneResync();
  // The hash scramblers' keys start from the realm's address mixed with a constant; they only
  // need to differ between realms.
  realm->randomKeyState[0] = uint64_t(uintptr_t(realm)) ^ 0x9E3779B97F4A7C15ull;
  // Setting the low bit keeps the state from being all zero, from which xorshift128+ would yield
  // nothing but zeros.
  realm->randomKeyState[1] = (uint64_t(uintptr_t(realm)) << 1) | 1;
  return realm;
}

void DestroyRealm(JSContext* aCx, Realm* aRealm) {
  JSRuntime* rt = aCx->runtime();
  // The context must not go on pointing at a realm that is freed below.
  if (aCx->Realm() == aRealm) aCx->SetRealm(nullptr);
  // The callback runs while the realm is still linked and intact, so it can read its fields.
  if (rt->realmDestroyedCallback) rt->realmDestroyedCallback(rt, aRealm);
  // Saved now because aRealm is gone by the time the compartment's count is lowered.
  Compartment* compartment = aRealm->compartment;
  // Wrappers elsewhere must not outlive the realm their targets name.
  if (compartment) (void)NukeCrossCompartmentWrappers(aCx, AllCompartments(), aRealm,
                                                      NukeReferencesToWindow::Nuke,
                                                      NukeReferencesFromTarget::All);
  if (compartment) {
    // Walking the links themselves, not the realms, lets the head of the list be removed the same
    // way as a later entry.
    for (Realm** link = &compartment->realms; *link; link = &(*link)->nextInCompartment) {
      if (*link == aRealm) {
        *link = aRealm->nextInCompartment;
        break;
      }
    }
  }
  FreeRealm(aRealm);
  // A compartment lives as long as its realms.
  if (compartment && --compartment->realmCount == 0) {
    // With two realms the count drops to 1 and the compartment stays; destroying the second brings
    // it to 0 and lands here. The callback needs the compartment alive, so it precedes the
    // freeing.
    if (rt->compartmentDestroyedCallback) rt->compartmentDestroyedCallback(rt, compartment);
    // The zone only loses a count here and is not freed, even at zero.
    if (compartment->zone) --compartment->zone->compartmentCount;
    FreeCompartment(compartment);
    ++rt->destroyedCompartmentCount;
  }
}

// Entries nest: each scope remembers the realm and zone it found and puts them back, so scopes
// must end in reverse order of entry.
AutoRealm::AutoRealm(JSContext* aCx, Realm* aRealm)
    : mCx(aCx), mSaved(aCx->Realm()), mSavedZone(aCx->Zone()), mRealm(aRealm) {
  aCx->SetRealm(aRealm);
  // A null realm leaves the context without a current realm; this code then sets no zone and
  // counts no entry.
  if (aRealm) {
    ++aRealm->enterCount;
    aCx->SetZone(aRealm->zone);
  }
}

AutoRealm::~AutoRealm() {
  if (mRealm) --mRealm->enterCount;
  mCx->SetRealm(mSaved);
  mCx->SetZone(mSavedZone);
}

// ---- Argument checks ----------------------------------------------------------------------------

void CompartmentMismatchCrash(Compartment* aContext, Compartment* aArgument, int aIndex) {
  HLV_STOP_(HLV_CrashPrintf("*** Compartment mismatch %p vs. %p at argument %d", (void*)aContext,
                            (void*)aArgument, aIndex));
}

void ZoneMismatchCrash(JS::Zone* aContext, JS::Zone* aArgument, int aIndex) {
  HLV_STOP_(HLV_CrashPrintf("*** Zone mismatch %p vs. %p at argument %d", (void*)aContext,
                            (void*)aArgument, aIndex));
}

void RealmMismatchCrash(Realm* aContext, Realm* aArgument, int aIndex) {
  HLV_STOP_(HLV_CrashPrintf("*** Realm mismatch %p vs. %p at argument %d", (void*)aContext,
                            (void*)aArgument, aIndex));
}

void ApiArgumentChecker::CheckObject(JSObject* aObject, int aIndex) const {
  if (!aObject) return;
  Realm* objectRealm = JS::GetObjectRealmOrNull(aObject);
  Compartment* compartment = objectRealm ? objectRealm->compartment : nullptr;
  // Objects without a realm or compartment pass. The reverse does not hold: with no current realm,
  // current is null and differs from the object's compartment, which is a mismatch.
  if (!compartment) return;
  Realm* realm = CurrentRealm(mCx);
  Compartment* current = realm ? realm->compartment : nullptr;
  if (current != compartment) CompartmentMismatchCrash(current, compartment, aIndex);
}

// Objects are compared by compartment, but strings, symbols and BigInts by zone, since they may be
// shared among compartments of one zone. Numbers, booleans and other values with no branch here
// pass, and a null context zone skips the zone comparisons.
void ApiArgumentChecker::CheckValue(const JS::Value& aValue, int aIndex) const {
  JS::Zone* zone = mCx->Zone();
  if (aValue.IsObject()) {
    CheckObject(aValue.ToObjectOrNull(), aIndex);
  } else if (aValue.IsString()) {
    JSString* string = aValue.ToString();
    if (string->IsAtom()) return;
    JS::Zone* stringZone = reinterpret_cast<gc::Cell*>(string)->zone();
    if (zone && stringZone != zone) ZoneMismatchCrash(zone, stringZone, aIndex);
  } else if (aValue.IsSymbol()) {
    JS::Symbol* symbol = aValue.ToSymbol();
    // Only symbols with the unique code are held to the context's zone; the others pass like atoms
    // do.
    if (symbol->Code() != JS::Symbol::kUniqueCode) return;
    JS::Zone* symbolZone = reinterpret_cast<gc::Cell*>(symbol)->zone();
    HLV_RELEASE_ASSERT(!symbolZone->IsAtomsZone(), "symbol->isLocal()");
    if (zone && symbolZone != zone) ZoneMismatchCrash(zone, symbolZone, aIndex);
  } else if (aValue.IsBigInt()) {
    // The payload mask strips the type tag from the value's bits, leaving the address of the cell.
    JS::Zone* bigintZone =
        reinterpret_cast<gc::Cell*>(uintptr_t(aValue.AsRawBits() & JS::Value::kPayloadMask))
            ->zone();
    if (zone && bigintZone != zone) ZoneMismatchCrash(zone, bigintZone, aIndex);
  }
}

void ApiArgumentChecker::CheckScriptObjectAndValues(JSContext* aCx, BaseScript* aScript,
                                                    JSObject* aObject, const JS::Value& aFirst,
                                                    const JS::Value& aSecond) {
  ApiArgumentChecker checker(aCx);
  if (aScript && aScript->sourceObject()) {
    Realm* scriptRealm = JS::GetObjectRealmOrNull(aScript->sourceObject());
    Realm* current = CurrentRealm(aCx);
    // The script is held to the exact realm, which is stricter than the compartment test for the
    // object: two realms in one compartment pass there but not here. The index 0 to 3 in a crash
    // message tells which argument was wrong.
    if (scriptRealm && scriptRealm != current) RealmMismatchCrash(current, scriptRealm, 0);
  }
  checker.CheckObject(aObject, 1);
  checker.CheckValue(aFirst, 2);
  checker.CheckValue(aSecond, 3);
}

}  // namespace js

namespace JS {

JSObject* GetRealmGlobalOrNull(Realm* aRealm) { return aRealm->global; }

bool RealmHasReadyGlobal(Realm* aRealm) { return aRealm->global && !aRealm->initializingGlobal; }

Realm* GetObjectRealmOrNull(JSObject* aObject) {
  return static_cast<Realm*>(aObject->shape()->realm());
}

void* GetRealmPrivate(Realm* aRealm) { return aRealm->realmPrivate; }
void SetRealmPrivate(Realm* aRealm, void* aPrivate) { aRealm->realmPrivate = aPrivate; }

JSObject* CurrentObjectPrototype(JSContext* aCx) {
  return js::GlobalPrototypeSlot(js::CurrentGlobal(aCx), js::kProtoKeyObject);
}

JSObject* CurrentFunctionPrototype(JSContext* aCx) {
  return js::GlobalPrototypeSlot(js::CurrentGlobal(aCx), js::kProtoKeyFunction);
}

JSObject* GetOrCreateErrorPrototype(JSContext* aCx) {
  return js::GetOrCreatePrototype(aCx, js::CurrentGlobal(aCx), js::kProtoKeyError);
}

JSObject* GetOrCreateIteratorPrototype(JSContext* aCx) {
  return js::GetOrCreatePrototype(aCx, js::CurrentGlobal(aCx), js::kProtoKeyIterator);
}

JSObject* GetOrCreateGlobalPlainObject(JSContext* aCx) {
  return js::GetOrCreateGlobalPlainObject(aCx, js::CurrentGlobal(aCx));
}

// Peels one layer per turn until a plain function is found. For a bound function whose target is a
// script proxy around f, the turns go from bound function to proxy to f, and f's realm is
// returned.
Realm* GetFunctionRealm(JSContext* aCx, JSObject* aObject) {
  JSObject* object = aObject;
  for (;;) {
    // Unwrapping is repeated each turn because a bound or proxy target can itself be a wrapper.
    // Null means the unwrapping was refused.
    object = js::CheckedUnwrapStatic(object);
    if (!object) {
      js::ReportAccessDenied(aCx);
      return nullptr;
    }
    if (js::IsFunctionObject(object)) return GetObjectRealmOrNull(object);
    const js::JSClass* clasp = object->getClass();
    // A bound function's target is its reserved slot 0.
    if (strcmp(clasp->name, "BoundFunctionObject") == 0) {
      object = object->asNative()->getSlot(0).ToObjectOrNull();
      continue;
    }
    if (js::IsProxy(object)) {
      auto* proxy = js::AsProxy(object);
      // Proxies not handled by script have no target to follow here, so they count as belonging to
      // the current realm.
      if (!proxy->handler()->isScriptProxy()) return js::CurrentRealm(aCx);
      object = proxy->target();
      // A revoked proxy has lost its target, so there is no realm to name and an error is reported
      // instead.
      if (!object) {
        (void)js::ReportErrorNumberASCII(aCx, JSMSG_PROXY_REVOKED);
        return nullptr;
      }
      continue;
    }
    // An object that is neither a function, a bound function nor a proxy falls back to the current
    // realm without an error.
    return js::CurrentRealm(aCx);
  }
}
}  // namespace JS
