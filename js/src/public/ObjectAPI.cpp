#include "js/src/public/ObjectAPI.h"

#include "js/src/proxy/Proxy.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/ArgumentsObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

js::gc::AllocKind KindForClass(const js::JSClass* aClass) {
  uint32_t slots = aClass->reservedSlots();
  return js::NativeObject::AllocKindForSlots(slots < 16 ? slots : 16);
}

}  // namespace

JSObject* NewObjectOfClassDefaultProto(JSContext* aCx, const js::JSClass* aClass) {
  if (!aClass) return js::NewPlainObjectInRealm(aCx);
  JSObject* proto = nullptr;
  uint32_t key = js::ClassProtoKey(aClass);
  proto = key != js::JSProto_Null ? js::GetGlobalObjectHooks().standardPrototype(aCx, key)
                              : CurrentObjectPrototype(aCx);
  if (!proto) return nullptr;
  return js::NewObjectWithGivenProtoAndKind(aCx, aClass, proto, KindForClass(aClass), 0);
}

JSObject* NewObjectOfClassWithProto(JSContext* aCx, const js::JSClass* aClass, JSObject* aProto) {
  if (!aClass) return js::NewPlainObjectWithProto(aCx, aProto);
  return js::NewObjectWithGivenProtoAndKind(aCx, aClass, aProto, KindForClass(aClass), 0);
}

JSObject* NewEmptyPlainObject(JSContext* aCx) { return js::NewPlainObjectInRealm(aCx); }

bool GetPrototypeOfObject(JSContext* aCx, JSObject* aObject, JSObject** aProto) {
  return js::GetPrototypeOfObject(aCx, aObject, aProto);
}

JSObject* GetStaticPrototype(JSObject* aObject) { return aObject->staticPrototype(); }

bool SetObjectPrototype(JSContext* aCx, JSObject* aObject, JSObject* aProto) {
  ObjectOperationResult result;
  if (!js::SetPrototypeWithResult(aCx, aObject, aProto, &result)) return false;
  return result.ok() || result.ReportWithoutKey(aCx);
}

bool SetImmutablePrototype(JSContext* aCx, JSObject* aObject, bool* aSucceeded) {
  return js::MakePrototypeImmutable(aCx, aObject, aSucceeded);
}

bool LinkConstructorToPrototype(JSContext* aCx, JSObject* aConstructor, JSObject* aPrototype) {
  PropertyKey prototypeKey;
  PropertyKey constructorKey;
  return NameToPropertyKey(aCx, "prototype", &prototypeKey) &&
         NameToPropertyKey(aCx, "constructor", &constructorKey) &&
         js::DefineDataPropertyById(aCx, aConstructor, prototypeKey, ObjectValue(aPrototype),
                                    js::AttrReadOnly | js::AttrPermanent) &&
         js::DefineDataPropertyById(aCx, aPrototype, constructorKey, ObjectValue(aConstructor),
                                    0);
}

const Value& GetReservedSlot(JSObject* aObject, uint32_t aIndex) {
  HLV_RELEASE_ASSERT(aIndex < aObject->getClass()->reservedSlots());
  return aObject->asNative()->getSlot(aIndex);
}

void StoreReservedSlot(JSObject* aObject, uint32_t aIndex, const Value& aValue) {
  HLV_RELEASE_ASSERT(aIndex < aObject->getClass()->reservedSlots());
  aObject->asNative()->setSlot(aIndex, aValue);
}

bool IsPlainObject(const JSObject* aObject) {
  return aObject->getClass() == &js::PlainObjectClass;
}

bool IsGlobalObject(const JSObject* aObject) { return aObject->getClass()->isGlobal(); }

bool IsArgumentsObject(const JSObject* aObject) {
  return js::ArgumentsObject::IsArgumentsObject(aObject);
}

}  // namespace JS
