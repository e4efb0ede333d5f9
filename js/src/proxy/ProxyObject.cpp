// Proxy storage: allocation with the per-realm shape cache, barriered writes of the private
// value, expando and reserved slots, tracing, nuking and the exchange of two proxies.
#include "js/src/gc/Marking.h"
#include "js/src/gc/Tracer.h"
#include "js/src/proxy/DeadObjectProxy.h"
#include "js/src/proxy/Proxy.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/Shape.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The foreground variant of an object kind is the kind after it, the background one two after.
gc::AllocKind ForegroundVariant(gc::AllocKind aKind) { return gc::AllocKind(uint8_t(aKind) + 1); }
gc::AllocKind BackgroundVariant(gc::AllocKind aKind) { return gc::AllocKind(uint8_t(aKind) + 2); }

// Searches the realm's cached shapes for one with this class and prototype, and on a miss creates
// a shape and puts it at the front. A hit does not reorder the cache. The result is null only when
// the shape itself cannot be made.
Shape* ProxyShapeFromCache(JSContext* aCx, const JSClass* aClass, TaggedProto aProto) {
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (caches) {
    for (Shape* shape : caches->proxyShapes) {
      if (shape && shape->getObjectClass() == aClass && shape->proto() == aProto) return shape;
    }
  } else {
    // Without the cache the lookup is merely slower, so the error is dropped; otherwise a
    // successful return could leave an exception pending.
    aCx->ClearExceptionIfThrowing();
  }
  Shape* shape = Shape::FindOrCreateProxy(aCx, aClass, aCx->Realm(), aProto);
  if (!shape) return nullptr;
  if (caches) {
    // Runs from the end so that an entry is copied before it is overwritten: A, B, C, D becomes S,
    // A, B, C for a new shape S, and D drops out.
    for (size_t i = 3; i > 0; --i) caches->proxyShapes[i] = caches->proxyShapes[i - 1];
    caches->proxyShapes[0] = shape;
  }
  return shape;
}

}  // namespace

gc::AllocKind ProxyObjectAllocKind(const JSClass* aClass, const ProxyHandler* aHandler,
                                   const JS::Value& aPrivate) {
  uint32_t reserved = aClass->reservedSlots();
  HLV_RELEASE_ASSERT(reserved <= kMaxProxyReservedSlots);
  // The cell is sized for one slot more than the class declares: two reserved slots ask for the
  // kind for three, the maximum of fifteen for sixteen. The private value takes part in choosing
  // the variant, so two proxies of one class can have different kinds.
  gc::AllocKind kind = NativeObject::AllocKindForSlots(reserved + 1);
  return aHandler->canFinalizeInBackground(aPrivate) ? BackgroundVariant(kind)
                                                     : ForegroundVariant(kind);
}

ProxyObject* ProxyObject::New(JSContext* aCx, const ProxyHandler* aHandler,
                              const JS::Value& aPrivate, TaggedProto aProto,
                              const JSClass* aClass) {
  // Marking the prototype, finding the shape and allocating the cell can each collect, so the
  // private value stays rooted until it is stored.
  Rooted<JS::Value> priv(aCx->runtime(), RootKind::Value, aPrivate);
  gc::AllocKind kind = ProxyObjectAllocKind(aClass, aHandler, aPrivate);
  if (JSObject* proto = aProto.toObjectOrNull();
      proto && proto->isNative() && !proto->hasFlag(kObjectFlagUsedAsPrototype)) {
    if (!proto->asNative()->addObjectFlags(aCx, kObjectFlagUsedAsPrototype)) return nullptr;
  }
  Shape* shape = ProxyShapeFromCache(aCx, aClass, aProto);
  if (!shape) return nullptr;
  // Every cell is tenured here: the nursery's policy has nothing to choose.
  auto* proxy = reinterpret_cast<ProxyObject*>(gc::AllocateTenuredCell(aCx, kind));
  if (!proxy) return nullptr;
  // The fresh cell is filled with plain stores first, so that the barriered setPrivate below
  // replaces a valid undefined and not leftover bits.
  proxy->mShape = shape;
  proxy->mHandler = aHandler;
  proxy->mExpando = nullptr;
  proxy->mPrivate = JS::UndefinedValue();
  uint32_t reserved = aClass->reservedSlots();
  for (uint32_t i = 0; i < reserved; ++i) proxy->reservedSlots()[i] = JS::UndefinedValue();
  proxy->setPrivate(priv.get());
  return proxy;
}

void ProxyObject::setPrivate(const JS::Value& aValue) { gc::SetValueField(&mPrivate, aValue); }

void ProxyObject::setReservedSlot(uint32_t aIndex, const JS::Value& aValue) {
  HLV_RELEASE_ASSERT(aIndex < numReservedSlots());
  gc::SetValueField(&reservedSlots()[aIndex], aValue);
}

// The old expando is read before the store because the barrier needs both the old and the new
// pointer.
void ProxyObject::storeExpando(JSObject* aExpando) {
  JSObject* previous = mExpando;
  mExpando = aExpando;
  gc::WriteBarrierObjectField(&mExpando, previous, aExpando);
}

// Shape and expando stay as they are, so the slot count cannot change during the loop.
void ProxyObject::reinitialize(const ProxyHandler* aHandler, const JS::Value& aPrivate) {
  mHandler = aHandler;
  setPrivate(aPrivate);
  for (uint32_t i = 0; i < numReservedSlots(); ++i) setReservedSlot(i, JS::UndefinedValue());
}

void ProxyObject::nuke() {
  // The flags are computed first, while the old handler and private value are still in place; the
  // dead proxy then keeps them as its int32 private value.
  setPrivate(JS::Int32Value(DeadProxyFlagsFor(this)));
  storeExpando(nullptr);
  mHandler = &DeadObjectProxy::singleton;
}

void ProxyObject::traceChildren(Tracer* aTrc) {
  TraceCellEdge(aTrc, reinterpret_cast<gc::Cell**>(&mExpando), "expando");
  JS::TraceHeapEdge(aTrc, &mPrivate, "proxy target");
  uint32_t reserved = numReservedSlots();
  // Reserved slot 1 of a cross-compartment wrapper is the collector's list link.
  bool skipLink = IsCrossCompartmentWrapper(this);
  for (uint32_t i = 0; i < reserved; ++i) {
    if (i == 1 && skipLink) continue;
    JS::TraceHeapEdge(aTrc, &reservedSlots()[i], "proxy_reserved");
  }
  // The handler comes last and adds whatever edges it knows of beyond the common fields above.
  mHandler->trace(aTrc, this);
}

bool ObjectMayBeSwapped(const JSObject* aObject) {
  if (aObject->isNative()) return false;
  return static_cast<const ProxyObject*>(aObject)->handler()->mayBeSwapped();
}

// The two cells keep their addresses and trade contents, so existing references see the other
// proxy's behaviour. The checks all come before the first write. The allocation kinds must match
// because a cell stays in its arena while its contents, including what decides how it is
// finalized, move.
void ExchangeProxyContents(JSContext* aCx, ProxyObject* aA, ProxyObject* aB) {
  HLV_RELEASE_ASSERT(aA->numReservedSlots() == SwappableProxyReservedSlots,
                     "HLV_RELEASE_ASSERT(JSCLASS_RESERVED_SLOTS(a->getClass()) == "
                     "js::SwappableProxyReservedSlots)");
  HLV_RELEASE_ASSERT(aB->numReservedSlots() == SwappableProxyReservedSlots,
                     "HLV_RELEASE_ASSERT(JSCLASS_RESERVED_SLOTS(b->getClass()) == "
                     "js::SwappableProxyReservedSlots)");
  HLV_RELEASE_ASSERT(aA->arena()->allocKind == aB->arena()->allocKind,
                     "HLV_RELEASE_ASSERT(a->allocKind() == b->allocKind())");
  Realm* realmA = static_cast<Realm*>(aA->shape()->realm());
  Realm* realmB = static_cast<Realm*>(aB->shape()->realm());
  HLV_RELEASE_ASSERT(realmA->compartment == realmB->compartment,
                     "HLV_RELEASE_ASSERT(a->compartment() == b->compartment())");
  HLV_RELEASE_ASSERT(aCx->Realm() && static_cast<Realm*>(aCx->Realm())->compartment ==
                                         realmA->compartment,
                     "HLV_RELEASE_ASSERT(cx->compartment() == a->compartment())");
  HLV_RELEASE_ASSERT(ObjectMayBeSwapped(aA), "HLV_RELEASE_ASSERT(js::ObjectMayBeSwapped(a))");
  HLV_RELEASE_ASSERT(ObjectMayBeSwapped(aB), "HLV_RELEASE_ASSERT(js::ObjectMayBeSwapped(b))");
  // If A were B's prototype, B's shape would name A; after the exchange A would carry that shape
  // and be its own prototype. The next check covers the opposite case.
  if (aA->hasFlag(kObjectFlagUsedAsPrototype)) {
    HLV_RELEASE_ASSERT(aB->staticPrototype() != aA,
                       "HLV_RELEASE_ASSERT(b->staticPrototype() != a)");
  }
  if (aB->hasFlag(kObjectFlagUsedAsPrototype)) {
    HLV_RELEASE_ASSERT(aA->staticPrototype() != aB,
                       "HLV_RELEASE_ASSERT(a->staticPrototype() != b)");
  }
  Shape* shapeA = aA->shape();
  Shape* shapeB = aB->shape();
  aA->setShape(shapeB);
  aB->setShape(shapeA);
  const ProxyHandler* handlerA = aA->handler();
  aA->setHandler(aB->handler());
  aB->setHandler(handlerA);
  JSObject* expandoA = aA->expando();
  aA->storeExpando(aB->expando());
  aB->storeExpando(expandoA);
  // privateValue() and reservedSlot() return references into the proxy, so A's value is copied out
  // before A is overwritten; a reference would hand B its own value back.
  JS::Value privateA = aA->privateValue();
  aA->setPrivate(aB->privateValue());
  aB->setPrivate(privateA);
  for (uint32_t i = 0; i < SwappableProxyReservedSlots; ++i) {
    JS::Value slotA = aA->reservedSlot(i);
    aA->setReservedSlot(i, aB->reservedSlot(i));
    aB->setReservedSlot(i, slotA);
  }
}

}  // namespace js
