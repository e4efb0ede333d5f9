// Object creation by class, prototype and allocation kind; plain objects by slot estimate and from
// property lists; property definition from attribute flags; property descriptors as script
// objects; integrity levels (seal, freeze, prevent extensions) and prototype changes.
//
// Fallible operations return false or null with the error pending; refusals that a caller may
// ignore travel in an ObjectOpResult and the "OrReport" forms turn them into TypeErrors.
#ifndef JS_SRC_VM_OBJECTCREATION_H_
#define JS_SRC_VM_OBJECTCREATION_H_

#include <stdint.h>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// Attribute flags of definitions without a full descriptor; other bits are ignored.
using PropertyAttributes = uint32_t;
constexpr PropertyAttributes AttrEnumerate = 0x01;
constexpr PropertyAttributes AttrReadOnly = 0x02;
constexpr PropertyAttributes AttrPermanent = 0x04;
constexpr PropertyAttributes AttrResolving = 0x08;

// Class flags that choose an object's finalization variant and heap.
constexpr uint32_t kClassBackgroundFinalize = 0x800000;
constexpr uint32_t kClassSkipNurseryFinalize = 0x100000;

// The message of a refused property operation, with the object and key where it names them.
bool ReportPropertyOpFailure(JSContext* aCx, JSObject* aObject, PropertyKey aKey, uint32_t aCode);

[[nodiscard]] bool DefinePropertyWithResult(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                            const PropertyDescriptor& aDesc,
                                            ObjectOpResult* aResult);
[[nodiscard]] bool DefinePropertyOrReport(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                          const PropertyDescriptor& aDesc);
[[nodiscard]] bool DefineDataPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                          const JS::Value& aValue, PropertyAttributes aAttrs);
[[nodiscard]] bool DefineDataElement(JSContext* aCx, JSObject* aObject, uint32_t aIndex,
                                     const JS::Value& aValue, PropertyAttributes aAttrs);
[[nodiscard]] bool DefineAccessorFromAttributes(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                                JSObject* aGetter, JSObject* aSetter,
                                                PropertyAttributes aAttrs);

// Object kinds valid for objects: bit k set for kind k.
constexpr uint32_t kValidObjectKindMask = 0x0EEEEEFF;
// A new object of aClass with the prototype and the finalization variant of aKind; a kind that is
// not an object kind stops the process.
NativeObject* NewObjectWithGivenProtoAndKind(JSContext* aCx, const JSClass* aClass,
                                             JSObject* aProto, gc::AllocKind aKind,
                                             uint32_t aNewKind, uint32_t aObjectFlags = 0);
// A null prototype means the class's standard prototype of the current global.
NativeObject* NewObjectWithAllocKind(JSContext* aCx, const JSClass* aClass, JSObject* aProto,
                                     gc::AllocKind aKind, uint32_t aNewKind,
                                     uint32_t aObjectFlags = 0);

// Gives a fresh aTarget (same class, no own properties) the dense elements, property layout and
// slot values of aSource.
[[nodiscard]] bool CopyPropertiesFromCompatibleObject(JSContext* aCx, NativeObject* aTarget,
                                                      NativeObject* aSource);

// ---- Plain objects ----

// The base kind of a plain object with aSlots fixed slots (more than 16: the 16-slot kind).
gc::AllocKind PlainObjectKindForSlots(uint32_t aSlots);
// The kind of `this` for a constructor whose script estimates aEstimate properties.
gc::AllocKind ThisObjectKindForEstimate(uint32_t aEstimate);
// The realm's plain-object shape caches (kept with the zone's shape tables); null after reporting.
ShapeZone::RealmCaches* GetRealmCaches(JSContext* aCx);
// The cached empty shape for a base kind (created on first use); other kinds stop the process.
Shape* GetPlainObjectShapeWithDefaultProto(JSContext* aCx, gc::AllocKind aKind);
NativeObject* NewPlainObjectInRealm(JSContext* aCx, uint32_t aNewKind = 0);
NativeObject* NewPlainObjectWithAllocKind(JSContext* aCx, gc::AllocKind aKind,
                                          uint32_t aNewKind = 0);
NativeObject* NewPlainObjectWithProto(JSContext* aCx, JSObject* aProto, uint32_t aNewKind = 0);

// A property list: the pairs in definition order.
struct IdValuePair {
  JS::Value value;
  PropertyKey key;
};
using IdValueVector = EngineVector<IdValuePair, 8>;
// Keys known to be distinct names.
NativeObject* NewPlainObjectWithUniqueNames(JSContext* aCx, const IdValuePair* aPairs,
                                            size_t aCount, uint32_t aNewKind = 0);
// Keys that may repeat (the later value wins) or be integer keys.
NativeObject* NewPlainObjectWithMaybeDuplicateKeys(JSContext* aCx, const IdValuePair* aPairs,
                                                   size_t aCount, uint32_t aNewKind = 0);

// ---- Descriptors ----

enum class CheckAccessors : bool { No = false, Yes = true };
[[nodiscard]] bool ToPropertyDescriptor(JSContext* aCx, const JS::Value& aValue,
                                        CheckAccessors aCheck, PropertyDescriptor* aDesc);
// Undefined for an absent descriptor (aDesc null), else a new plain object.
[[nodiscard]] bool FromPropertyDescriptor(JSContext* aCx, const PropertyDescriptor* aDesc,
                                          JS::Value* aOut);
void CompletePropertyDescriptor(PropertyDescriptor* aDesc);
// The own enumerable keys of a properties object (as Object.defineProperties reads it) and the
// descriptor each names.
[[nodiscard]] bool CollectPropertyDescriptors(JSContext* aCx, JSObject* aProperties,
                                              CheckAccessors aCheck,
                                              EngineVector<PropertyKey, 8>* aKeys,
                                              EngineVector<PropertyDescriptor, 8>* aDescs);
[[nodiscard]] bool CheckDescriptorAccessorsCallable(JSContext* aCx,
                                                    const PropertyDescriptor& aDesc);
[[nodiscard]] bool GetOwnPropertyDescriptorById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                                PropertyDescriptor* aDesc, bool* aFound);
[[nodiscard]] bool GetPropertyDescriptorOnChain(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                                PropertyDescriptor* aDesc, JSObject** aHolder);
[[nodiscard]] bool HasOwnProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  bool* aFound);

// ---- Integrity levels and prototypes ----

enum class IntegrityLevel : int { Sealed = 0, Frozen = 1 };
[[nodiscard]] bool MakeNonExtensible(JSContext* aCx, JSObject* aObject, ObjectOpResult* aResult);
[[nodiscard]] bool MakeNonExtensibleOrReport(JSContext* aCx, JSObject* aObject);
[[nodiscard]] bool SetObjectIntegrityLevel(JSContext* aCx, JSObject* aObject,
                                           IntegrityLevel aLevel);
[[nodiscard]] bool TestIntegrityLevel(JSContext* aCx, JSObject* aObject, IntegrityLevel aLevel,
                                      bool* aResult);
constexpr uint32_t kObjectFlagImmutablePrototype = 0x80;
[[nodiscard]] bool MakePrototypeImmutable(JSContext* aCx, JSObject* aObject, bool* aSucceeded);
[[nodiscard]] bool SetPrototypeWithResult(JSContext* aCx, JSObject* aObject, JSObject* aProto,
                                          ObjectOpResult* aResult);
[[nodiscard]] bool SetPrototypeOrReport(JSContext* aCx, JSObject* aObject, JSObject* aProto);
[[nodiscard]] bool IsOnPrototypeChain(JSContext* aCx, JSObject* aProto, JSObject* aObject,
                                      bool* aResult);

}  // namespace js

#endif  // JS_SRC_VM_OBJECTCREATION_H_
