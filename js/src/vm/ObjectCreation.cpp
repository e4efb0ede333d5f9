/*
 * Creates objects, defines and describes their properties, and changes or tests their
 * extensibility, integrity level and prototype. Plain object creation consults shape caches that
 * are valid for one realm at a time, and builds a shape property by property only on a miss.
 * Definitions lead to NativeDefineProperty, whose refusals travel in an ObjectOpResult: some
 * functions hand that to the caller, others turn it into an error. A false return therefore means
 * failure with an error, while a negative answer is a true return with the out parameter saying
 * no. The integrity and prototype functions send objects that are not native to NonNativeOps.
 */
#include "js/src/vm/ObjectCreation.h"

#include <string.h>

#include "js/src/gc/Roots.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/ShapeProperties.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// aIndex is one of the cn:: constants. The key is built as a non-integer atom directly, so a
// common name that spells an array index must not be passed here.
PropertyKey NameKey(JSContext* aCx, uint32_t aIndex) {
  return PropertyKey::NonIntAtom(aCx->runtime()->commonNames[aIndex]);
}

// The property protocol hands non-native objects to their own operations, so they pass here.
NativeObject* AsNativeOrStop(JSObject* aObject) { return aObject->asNative(); }

// The integrity levels of a non-native object, through its own operations.
bool SetNonNativeIntegrityLevel(JSContext* aCx, JSObject* aObject, IntegrityLevel aLevel) {
  // Extensions are stopped before the keys are listed, so that no property can be added after the
  // list was taken and escape the new level.
  ObjectOpResult result;
  if (!NonNativeOps().preventExtensions(aCx, aObject, &result)) return false;
  if (!result.ok()) return ReportErrorNumberASCII(aCx, result.failureCode());
  EngineVector<PropertyKey, 8> keys;
  if (!NonNativeOps().ownKeys(aCx, aObject, &keys)) return false;
  for (size_t i = 0; i < keys.Length(); ++i) {
    PropertyDescriptor desc;
    // Sealing needs only this field. The other fields stay absent, so the define leaves the value
    // and enumerability of the property as they are.
    desc.hasConfigurable = true;
    desc.configurable = false;
    if (aLevel == IntegrityLevel::Frozen) {
      PropertyDescriptor current;
      bool found = false;
      if (!NonNativeOps().getOwnPropertyDescriptor(aCx, aObject, keys[i], &current, &found)) {
        return false;
      }
      // A key can vanish between the listing and this query, since the object answers both through
      // its own operations. Defining it now would try to add it back.
      if (!found) continue;
      // Only data properties get writable = false. On an accessor the field would make the
      // descriptor ask for a change into a data property.
      if (current.isDataDescriptor()) {
        desc.hasWritable = true;
        desc.writable = false;
      }
    }
    ObjectOpResult defined;
    if (!NonNativeOps().defineProperty(aCx, aObject, keys[i], desc, &defined)) return false;
    if (!defined.ok()) return ReportPropertyOpFailure(aCx, aObject, keys[i], defined.failureCode());
  }
  return true;
}

// Returning true with *aResult still false is the answer "not at this level"; a false return is an
// error raised by one of the object's operations. The answer turns to true only after the whole
// key list has passed.
bool TestNonNativeIntegrityLevel(JSContext* aCx, JSObject* aObject, IntegrityLevel aLevel,
                                 bool* aResult) {
  *aResult = false;
  bool extensible = true;
  if (!NonNativeOps().isExtensible(aCx, aObject, &extensible)) return false;
  // An extensible object is neither sealed nor frozen, whatever its properties look like, so the
  // keys need not be asked for.
  if (extensible) return true;
  EngineVector<PropertyKey, 8> keys;
  if (!NonNativeOps().ownKeys(aCx, aObject, &keys)) return false;
  for (size_t i = 0; i < keys.Length(); ++i) {
    PropertyDescriptor current;
    bool found = false;
    if (!NonNativeOps().getOwnPropertyDescriptor(aCx, aObject, keys[i], &current, &found)) {
      return false;
    }
    if (!found) continue;
    if (current.configurable) return true;
    if (aLevel == IntegrityLevel::Frozen && current.isDataDescriptor() && current.writable) {
      return true;
    }
  }
  *aResult = true;
  return true;
}

// The first kind of the group of three finalization variants that aKind belongs to.
size_t KindGroupBase(size_t aKind) {
  // Kinds 0 and 1 have no variants and stand for themselves, and kinds 2 to 4 share base 2. From 5
  // on the bases lie four apart: kind 11 gives (11 - 5) % 4 = 2 and so base 9.
  if (aKind < 2) return aKind;
  if (aKind < 5) return 2;
  return aKind - (aKind - 5) % 4;
}

// The index of a base kind in the cache of empty shapes, or -1.
int EmptyShapeIndex(gc::AllocKind aKind) {
  // The position in this table is the index into emptyShapes, so the order here and the size of
  // that cache have to stay in step.
  static constexpr gc::AllocKind kBaseKinds[] = {
      gc::AllocKind::Object0,  gc::AllocKind::Object2, gc::AllocKind::Object4,
      gc::AllocKind::Object6,  gc::AllocKind::Object8, gc::AllocKind::Object12,
      gc::AllocKind::Object16,
  };
  for (size_t i = 0; i < sizeof(kBaseKinds) / sizeof(kBaseKinds[0]); ++i) {
    if (kBaseKinds[i] == aKind) return int(i);
  }
  return -1;
}

JSObject* DefaultObjectPrototype(JSContext* aCx) {
  return GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Object);
}

// The iterator yields the newest property first, so the pairs are compared from the back. For the
// list a, b it yields b, checked against pair 1, then a against pair 0. A shape with more keys
// than pairs fails on i == 0 inside the loop, one with fewer leaves i above 0 at the end.
bool ShapeMatchesKeys(const Shape* aShape, const IdValuePair* aPairs, size_t aCount) {
  size_t i = aCount;
  ShapePropertyIter iter(aShape);
  for (; !iter.done(); iter.next()) {
    // Only keys are compared, not attributes. That is enough because the shapes put in the list
    // come from objects whose properties were added with kDefaultDataFlags.
    if (i == 0 || iter.key() != aPairs[i - 1].key) return false;
    --i;
  }
  return i == 0;
}

Shape* LookupListShape(ShapeZone::RealmCaches* aCaches, const IdValuePair* aPairs, size_t aCount) {
  for (Shape* shape : aCaches->listShapes) {
    // Entries are null until the list has filled up, hence the test before the comparison.
    if (shape && ShapeMatchesKeys(shape, aPairs, aCount)) return shape;
  }
  return nullptr;
}

// The newest shape goes to the front and the one in the fourth place drops out. Source and
// destination overlap, which is why this is memmove and not memcpy. A hit in LookupListShape does
// not reorder the entries.
void InsertListShape(ShapeZone::RealmCaches* aCaches, Shape* aShape) {
  memmove(&aCaches->listShapes[1], &aCaches->listShapes[0], 3 * sizeof(Shape*));
  aCaches->listShapes[0] = aShape;
}

// An object of the cached list shape with the values in slot order.
NativeObject* NewObjectFromListShape(JSContext* aCx, Shape* aShape, const IdValuePair* aPairs,
                                     size_t aCount) {
  NativeObject* object = NewObjectWithShape(aCx, aShape);
  if (!object) return nullptr;
  // Relies on pair i owning slot i, which is the layout that adding the pairs in order to an empty
  // plain object produces.
  for (size_t i = 0; i < aCount; ++i) object->setSlot(uint32_t(i), aPairs[i].value);
  return object;
}

// Adds without looking for an existing property, so the caller must know that aKey is not on the
// object yet. The slot has no meaningful value until setSlot, so nothing may come between the two
// steps.
bool AddDataProperty(JSContext* aCx, NativeObject* aObject, PropertyKey aKey,
                     const JS::Value& aValue) {
  uint32_t slot;
  if (!aObject->addProperty(aCx, aKey, kDefaultDataFlags, &slot)) return false;
  aObject->setSlot(slot, aValue);
  return true;
}

}  // namespace

// ---- Definition ------------------------------------------------------------------------------

bool ReportPropertyOpFailure(JSContext* aCx, JSObject* aObject, PropertyKey aKey, uint32_t aCode) {
  // The argument count of the message decides what is formatted: none, the key alone, or the class
  // name followed by the key. An unknown code counts as having no arguments, which also avoids
  // converting the key to text.
  const JS::ErrorFormatEntry* entry = GetErrorMessage(nullptr, aCode);
  uint16_t count = entry ? entry->argumentCount : 0;
  if (count == 0) return ReportErrorNumberASCII(aCx, aCode);
  EngineVector<char, 64> keyText;
  if (!KeyToMessageText(aCx, aKey, &keyText)) return false;
  // The key text is passed as a C string, so KeyToMessageText has to leave the buffer terminated.
  if (count == 1) return ReportErrorNumberUTF8(aCx, aCode, keyText.Begin());
  return ReportErrorNumberUTF8(aCx, aCode, aObject->getClass()->name, keyText.Begin());
}

// A true return says only that the define ran. The caller has to look at aResult to learn whether
// the property was accepted.
bool DefinePropertyWithResult(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                              const PropertyDescriptor& aDesc, ObjectOpResult* aResult) {
  return NativeDefineProperty(aCx, AsNativeOrStop(aObject), aKey, aDesc, aResult);
}

bool DefinePropertyOrReport(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                            const PropertyDescriptor& aDesc) {
  ObjectOpResult result;
  if (!DefinePropertyWithResult(aCx, aObject, aKey, aDesc, &result)) return false;
  if (result.ok()) return true;
  return ReportPropertyOpFailure(aCx, aObject, aKey, result.failureCode());
}

bool DefineDataPropertyById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                            const JS::Value& aValue, PropertyAttributes aAttrs) {
  PropertyDescriptor desc;
  // With every field present, redefining an existing property replaces its value and all three
  // attributes instead of keeping the old ones.
  desc.hasValue = desc.hasWritable = desc.hasEnumerable = desc.hasConfigurable = true;
  // AttrPermanent and AttrReadOnly state what is forbidden and so are inverted, while
  // AttrEnumerate is taken as it is. Attributes of 0 give a writable, configurable property that
  // is not enumerable.
  desc.configurable = !(aAttrs & AttrPermanent);
  desc.enumerable = aAttrs & AttrEnumerate;
  desc.writable = !(aAttrs & AttrReadOnly);
  desc.value = aValue;
  return DefinePropertyOrReport(aCx, aObject, aKey, desc);
}

bool DefineDataElement(JSContext* aCx, JSObject* aObject, uint32_t aIndex, const JS::Value& aValue,
                       PropertyAttributes aAttrs) {
  PropertyKey key;
  if (!IndexToKey(aCx, aIndex, &key)) return false;
  return DefineDataPropertyById(aCx, aObject, key, aValue, aAttrs);
}

bool DefineAccessorFromAttributes(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  JSObject* aGetter, JSObject* aSetter, PropertyAttributes aAttrs) {
  PropertyDescriptor desc;
  desc.hasConfigurable = desc.hasEnumerable = true;
  desc.configurable = !(aAttrs & AttrPermanent);
  desc.enumerable = aAttrs & AttrEnumerate;
  // A null getter or setter is left out of the descriptor, not defined as undefined. Adding a
  // setter to an existing accessor property therefore does not ask for its getter to be cleared.
  desc.hasGetter = aGetter != nullptr;
  desc.hasSetter = aSetter != nullptr;
  desc.getter = aGetter;
  desc.setter = aSetter;
  return DefinePropertyOrReport(aCx, aObject, aKey, desc);
}

// ---- Creation --------------------------------------------------------------------------------

NativeObject* NewObjectWithGivenProtoAndKind(JSContext* aCx, const JSClass* aClass,
                                             JSObject* aProto, gc::AllocKind aKind,
                                             uint32_t aNewKind, uint32_t aObjectFlags) {
  size_t kind = size_t(aKind);
  // The range test has to come first: it keeps the shift below the width of the 32-bit mask.
  if (kind >= 28 || !(kValidObjectKindMask & (1u << kind))) HLV_CRASH("Bad object alloc kind");
  // Any kind but the generic one asks for a tenured object.
  NewObjectHeap heap = aNewKind == 0 ? NewObjectHeap::Default : NewObjectHeap::Tenured;
  // Picks the variant by how the class is finalized: offset 0 without a finalizer, 1 with one, 2
  // when it may run in the background. A request for kind 9 with a background finalizer becomes 9
  // + 2 = 11. Kinds 0 and 1 have no variants and stay as requested.
  if (kind >= 2) {
    bool finalized = aClass->cOps && aClass->cOps->finalize;
    size_t offset = !finalized ? 0 : (aClass->flags & kClassBackgroundFinalize) ? 2 : 1;
    kind = KindGroupBase(kind) + offset;
  }
  // Held across the object's allocation, whose collection could sweep a shape nothing uses yet.
  Rooted<Shape*> shape(
      aCx->runtime(), RootKind::Shape,
      Shape::FindOrCreateInitialForAllocKind(aCx, aClass, aCx->Realm(), TaggedProto(aProto),
                                             gc::AllocKind(kind), aObjectFlags));
  if (!shape.get()) return nullptr;
  NativeObject* object = NativeObject::Create(aCx, aClass, aProto, gc::AllocKind(kind), heap);
  if (!object) return nullptr;
  // Create is not told about aObjectFlags, so the object may start with a different shape than the
  // one looked up above.
  if (object->shape() != shape.get()) object->setShape(shape.get());
  return object;
}

NativeObject* NewObjectWithAllocKind(JSContext* aCx, const JSClass* aClass, JSObject* aProto,
                                     gc::AllocKind aKind, uint32_t aNewKind,
                                     uint32_t aObjectFlags) {
  // A null prototype here means the default one for the class, falling back to Object's when the
  // class has no key. To create an object that really has no prototype, call
  // NewObjectWithGivenProtoAndKind.
  if (!aProto) {
    uint32_t key = ClassProtoKey(aClass);
    if (key == JSProto_Null) key = JSProto_Object;
    if (key >= JSProto_LIMIT) HLV_CRASH("index out of range (96)");
    aProto = GetGlobalObjectHooks().standardPrototype(aCx, key);
    if (!aProto) return nullptr;
  }
  return NewObjectWithGivenProtoAndKind(aCx, aClass, aProto, aKind, aNewKind, aObjectFlags);
}

// Copies dense elements first, then named properties. The target is expected to be newly made: its
// shape is replaced or added to, and a failure part of the way leaves what was already copied in
// place.
bool CopyPropertiesFromCompatibleObject(JSContext* aCx, NativeObject* aTarget,
                                        NativeObject* aSource) {
  HLV_RELEASE_ASSERT(aTarget->getClass() == aSource->getClass());
  uint32_t initialized = aSource->getDenseInitializedLength();
  if (initialized) {
    if (aTarget->getDenseCapacity() < initialized && !aTarget->growElements(aCx, initialized)) {
      return false;
    }
    for (uint32_t i = 0; i < initialized; ++i) {
      // Has to be asked before the length moves, because index i lies inside the initialized part
      // afterwards. A fresh element has no earlier value, so it is initialized and not
      // overwritten.
      bool fresh = i >= aTarget->getDenseInitializedLength();
      aTarget->setDenseInitializedLength(i + 1);
      if (fresh) {
        aTarget->initDenseElement(i, aSource->getDenseElement(i));
      } else {
        aTarget->setDenseElement(i, aSource->getDenseElement(i));
      }
    }
  }
  Shape* sourceShape = aSource->shape();
  // No named properties means that the target can keep its own shape.
  if (!sourceShape->propMap() || !sourceShape->propMapLength()) return true;
  if (sourceShape->isDictionary()) {
    // A dictionary layout belongs to its object: the properties are defined one by one, oldest
    // first.
    EngineVector<PropertyKey, 8> keys;
    for (ShapePropertyIter iter(sourceShape); !iter.done(); iter.next()) {
      if (!keys.Append(iter.key())) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
    // The keys were collected newest first, so walking them backwards restores the order of
    // definition, which is the order enumeration depends on.
    for (size_t i = keys.Length(); i-- > 0;) {
      PropertyDescriptor desc;
      bool found;
      if (!NativeGetOwnPropertyDescriptor(aCx, aSource, keys[i], &desc, &found)) return false;
      if (found && !DefinePropertyOrReport(aCx, aTarget, keys[i], desc)) return false;
    }
    return true;
  }
  Shape* shape = sourceShape;
  // The source's shape can be shared only if prototype and fixed slot count agree. Otherwise a
  // shape is made from the target's base and fixed slot count with the same property map, so slot
  // numbers stay equal on both sides. Only the source's object flags inside the mask carry over.
  if (aSource->staticPrototype() != aTarget->staticPrototype() ||
      aSource->numFixedSlots() != aTarget->numFixedSlots()) {
    shape = Shape::FindOrCreateWithPropMap(aCx, aTarget->shape()->base(), aTarget->numFixedSlots(),
                                           sourceShape->propMap(), sourceShape->propMapLength(),
                                           sourceShape->objectFlags() & 0x220C);
    if (!shape) return false;
  }
  uint32_t span = shape->slotSpan();
  // Storage comes before the shape: once the shape is set, the object claims slots up to the span,
  // and they must exist. This is also the last step that can fail, so the target is not left half
  // converted.
  if (!aTarget->ensureSlotsForSpan(aCx, span)) return false;
  aTarget->setShape(shape);
  // Reserved slots belong to the class and not to the property map, so the target keeps its own
  // values there.
  for (uint32_t slot = aTarget->getClass()->reservedSlots(); slot < span; ++slot) {
    aTarget->setSlot(slot, aSource->getSlot(slot));
  }
  return true;
}

// ---- Plain objects ---------------------------------------------------------------------------

gc::AllocKind PlainObjectKindForSlots(uint32_t aSlots) {
  // Rounds up to the next size: 5 slots give Object6 and 9 give Object12. Anything above 12 gets
  // Object16, and properties beyond 16 then have to live outside the fixed slots.
  if (aSlots == 0) return gc::AllocKind::Object0;
  if (aSlots <= 2) return gc::AllocKind::Object2;
  if (aSlots <= 4) return gc::AllocKind::Object4;
  if (aSlots <= 6) return gc::AllocKind::Object6;
  if (aSlots <= 8) return gc::AllocKind::Object8;
  if (aSlots <= 12) return gc::AllocKind::Object12;
  return gc::AllocKind::Object16;
}

// Small estimates are raised to four slots, which leaves some room for properties the estimate
// missed: 0 or 1 gives Object4, 7 gives Object8.
gc::AllocKind ThisObjectKindForEstimate(uint32_t aEstimate) {
  if (aEstimate >= 17) return gc::AllocKind::Object16;
  return PlainObjectKindForSlots(aEstimate < 4 ? 4 : aEstimate);
}

ShapeZone::RealmCaches* GetRealmCaches(JSContext* aCx) {
  ShapeZone* shapes = GetShapeZone(aCx);
  if (!shapes) return nullptr;
  ShapeZone::RealmCaches* caches = &shapes->realmCaches;
  // The caches serve one realm at a time. Entering from another realm empties them, since their
  // shapes carry the prototypes of the realm they were made in; alternating between two realms
  // purges on every switch.
  if (caches->realm != aCx->Realm()) {
    caches->purge();
    caches->realm = aCx->Realm();
  }
  return caches;
}

Shape* GetPlainObjectShapeWithDefaultProto(JSContext* aCx, gc::AllocKind aKind) {
  int index = EmptyShapeIndex(aKind);
  // Only the seven base kinds are cached. A finalization variant of a kind must not be passed
  // here.
  if (index < 0) HLV_CRASH("Invalid kind");
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (!caches) return nullptr;
  if (Shape* cached = caches->emptyShapes[index]) return cached;
  JSObject* proto = DefaultObjectPrototype(aCx);
  if (!proto) return nullptr;
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(aCx, &PlainObjectClass, aCx->Realm(),
                                                        TaggedProto(proto), aKind);
  if (!shape) return nullptr;
  caches->emptyShapes[index] = shape;
  return shape;
}

// Only shapes are cached, not objects, so each call allocates a new object even when the shape is
// already known.
NativeObject* NewPlainObjectWithAllocKind(JSContext* aCx, gc::AllocKind aKind, uint32_t) {
  Shape* shape = GetPlainObjectShapeWithDefaultProto(aCx, aKind);
  if (!shape) return nullptr;
  return NewObjectWithShape(aCx, shape);
}

NativeObject* NewPlainObjectInRealm(JSContext* aCx, uint32_t aNewKind) {
  return NewPlainObjectWithAllocKind(aCx, gc::AllocKind::Object0, aNewKind);
}

NativeObject* NewPlainObjectWithProto(JSContext* aCx, JSObject* aProto, uint32_t aNewKind) {
  // A null prototype is meant literally here and yields an object without one. The default
  // prototype is recognized and sent through the cached path.
  if (aProto) {
    JSObject* defaultProto = DefaultObjectPrototype(aCx);
    if (!defaultProto) return nullptr;
    if (aProto == defaultProto) return NewPlainObjectInRealm(aCx, aNewKind);
  }
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(
      aCx, &PlainObjectClass, aCx->Realm(), TaggedProto(aProto), gc::AllocKind::Object0);
  if (!shape) return nullptr;
  return NewObjectWithShape(aCx, shape);
}

// The keys must be distinct and must not be integers, since they are added without a lookup. The
// pairs are read again after steps that can collect, so the caller has to keep their keys and
// values alive.
NativeObject* NewPlainObjectWithUniqueNames(JSContext* aCx, const IdValuePair* aPairs,
                                            size_t aCount, uint32_t aNewKind) {
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (!caches) return nullptr;
  if (Shape* shape = LookupListShape(caches, aPairs, aCount)) {
    return NewObjectFromListShape(aCx, shape, aPairs, aCount);
  }
  // The count is capped before it is narrowed to 32 bits, so a huge count cannot wrap round to a
  // small kind.
  NativeObject* object = NewPlainObjectWithAllocKind(
      aCx, PlainObjectKindForSlots(uint32_t(aCount > 16 ? 16 : aCount)), aNewKind);
  if (!object || aCount == 0) return object;
  // Each property may allocate a map or a shape, and so collect: the object lives only here.
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, object);
  for (size_t i = 0; i < aCount; ++i) {
    if (!AddDataProperty(aCx, root.get()->asNative(), aPairs[i].key, aPairs[i].value)) {
      return nullptr;
    }
  }
  object = root.get()->asNative();
  // A dictionary shape belongs to a single object and changes with it, so it must not be handed to
  // others through the list.
  if (!object->inDictionaryMode()) InsertListShape(caches, object->shape());
  return object;
}

NativeObject* NewPlainObjectWithMaybeDuplicateKeys(JSContext* aCx, const IdValuePair* aPairs,
                                                   size_t aCount, uint32_t aNewKind) {
  ShapeZone::RealmCaches* caches = GetRealmCaches(aCx);
  if (!caches) return nullptr;
  // A hit is correct even though the list may hold duplicates. A shape holds each key once, so a,
  // a cannot match it, and lists with integer keys are not cached below.
  if (Shape* shape = LookupListShape(caches, aPairs, aCount)) {
    return NewObjectFromListShape(aCx, shape, aPairs, aCount);
  }
  NativeObject* object = NewPlainObjectWithAllocKind(
      aCx, PlainObjectKindForSlots(uint32_t(aCount > 16 ? 16 : aCount)), aNewKind);
  if (!object || aCount == 0) return object;
  // Each property may allocate a map or a shape, and so collect: the object lives only here.
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, object);
  bool cacheable = true;
  for (size_t i = 0; i < aCount; ++i) {
    // Read again from the root on each round, because the allocations of the previous round may
    // have collected and moved the object.
    object = root.get()->asNative();
    const IdValuePair& pair = aPairs[i];
    if (pair.key.isInt()) {
      // Integer keys go through the full define, which also copes with a repeated index. The
      // resulting shape need not describe the whole pair list, so it is kept out of the cache.
      cacheable = false;
      ObjectOpResult result;
      if (!NativeDefineProperty(aCx, object, pair.key, PropertyDescriptor::Data(pair.value),
                                &result)) {
        return nullptr;
      }
      if (!result.ok()) {
        // The result is ignored because this function signals failure with a null pointer.
        ReportPropertyOpFailure(aCx, object, pair.key, result.failureCode());
        return nullptr;
      }
      continue;
    }
    uint32_t index;
    if (PropMap* map = object->shape()->lookup(aCx, pair.key, &index)) {
      // The last value wins while the property keeps its first position: a: 1, b: 2, a: 3 ends as
      // a: 3, b: 2. With three pairs for two slots, the rule that pair i owns slot i no longer
      // holds, so the shape is not cached.
      cacheable = false;
      object->setSlot(map->getPropertyInfo(index).slot(), pair.value);
      continue;
    }
    if (!AddDataProperty(aCx, object, pair.key, pair.value)) return nullptr;
  }
  object = root.get()->asNative();
  if (cacheable && !object->inDictionaryMode()) InsertListShape(caches, object->shape());
  return object;
}

// ---- Descriptors -----------------------------------------------------------------------------

bool ToPropertyDescriptor(JSContext* aCx, const JS::Value& aValue, CheckAccessors aCheck,
                          PropertyDescriptor* aDesc) {
  if (!aValue.IsObject()) {
    ReportValueError(aCx, JSMSG_OBJECT_REQUIRED_PROP_DESC, aValue);
    return false;
  }
  NativeObject* object = AsNativeOrStop(aValue.ToObjectOrNull());
  *aDesc = PropertyDescriptor();
  // Asks for presence first, so that an absent field differs from one that is present and
  // undefined. The lookup includes inherited fields, and both steps can run script and fail. When
  // the field is absent, *aOut keeps its previous value.
  auto field = [&](uint32_t aName, bool* aHas, JS::Value* aOut) {
    PropertyKey key = NameKey(aCx, aName);
    if (!NativeHasProperty(aCx, object, key, aHas)) return false;
    return !*aHas || NativeGetProperty(aCx, object, aValue, key, aOut);
  };
  auto truthy = [&](const JS::Value& aField) {
    if (aField.IsBoolean()) return aField.ToBoolean();
    if (aField.IsInt32()) return aField.ToInt32() != 0;
    // The comparison with itself is false only for NaN. Both zeros compare equal to 0, so they
    // count as false too.
    if (aField.IsDouble()) return aField.ToDouble() == aField.ToDouble() && aField.ToDouble() != 0;
    if (aField.IsNullOrUndefined()) return false;
    if (aField.IsString()) return aField.ToString()->Length() != 0;
    if (aField.IsObject()) return !EmulatesUndefined(aField.ToObjectOrNull());
    return true;
  };
  JS::Value v;
  bool has;
  // The order enumerable, configurable, value, writable, get, set is the one the standard
  // prescribes. Script can observe it through getters or a proxy, so the reads must not be
  // rearranged.
  if (!field(cn::enumerable, &has, &v)) return false;
  if (has) {
    aDesc->hasEnumerable = true;
    aDesc->enumerable = truthy(v);
  }
  if (!field(cn::configurable, &has, &v)) return false;
  if (has) {
    aDesc->hasConfigurable = true;
    aDesc->configurable = truthy(v);
  }
  if (!field(cn::value, &has, &v)) return false;
  if (has) {
    aDesc->hasValue = true;
    aDesc->value = v;
  }
  if (!field(cn::writable, &has, &v)) return false;
  if (has) {
    aDesc->hasWritable = true;
    aDesc->writable = truthy(v);
  }
  struct Accessor {
    uint32_t name;
    const char* word;
    bool* has;
    JSObject** out;
  };
  Accessor accessors[] = {{cn::get, "getter", &aDesc->hasGetter, &aDesc->getter},
                          {cn::set, "setter", &aDesc->hasSetter, &aDesc->setter}};
  for (const Accessor& accessor : accessors) {
    if (!field(accessor.name, &has, &v)) return false;
    if (!has) continue;
    // An explicit undefined is stored as a null accessor with its has flag set, which is different
    // from leaving the field out.
    if (v.IsUndefined()) {
      *accessor.out = nullptr;
    } else if (v.IsObject() && (aCheck == CheckAccessors::No || IsCallable(v))) {
      *accessor.out = v.ToObjectOrNull();
    } else {
      return ReportErrorNumberASCII(aCx, JSMSG_BAD_GET_SET_FIELD, accessor.word);
    }
    *accessor.has = true;
  }
  // Tested only after all fields have been read. A mix such as get with value, or set with
  // writable, cannot describe one property.
  if (aDesc->isAccessorDescriptor() && aDesc->isDataDescriptor()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INVALID_DESCRIPTOR);
  }
  return true;
}

bool FromPropertyDescriptor(JSContext* aCx, const PropertyDescriptor* aDesc, JS::Value* aOut) {
  // A null descriptor stands for a property that was not found, and becomes undefined.
  if (!aDesc) {
    *aOut = JS::UndefinedValue();
    return true;
  }
  NativeObject* object = NewPlainObjectInRealm(aCx);
  if (!object) return false;
  auto define = [&](uint32_t aName, const JS::Value& aValue) {
    return DefineDataPropertyById(aCx, object, NameKey(aCx, aName), aValue, AttrEnumerate);
  };
  auto objectOrUndefined = [](JSObject* aObject) {
    return aObject ? JS::ObjectValue(aObject) : JS::UndefinedValue();
  };
  // Only fields that are present are written, so a partial descriptor stays partial: one with just
  // a value gives an object with the single property "value". Null accessors are written as
  // undefined.
  if (aDesc->hasValue && !define(cn::value, aDesc->value)) return false;
  if (aDesc->hasWritable && !define(cn::writable, JS::BooleanValue(aDesc->writable))) return false;
  if (aDesc->hasGetter && !define(cn::get, objectOrUndefined(aDesc->getter))) return false;
  if (aDesc->hasSetter && !define(cn::set, objectOrUndefined(aDesc->setter))) return false;
  if (aDesc->hasEnumerable && !define(cn::enumerable, JS::BooleanValue(aDesc->enumerable))) {
    return false;
  }
  if (aDesc->hasConfigurable && !define(cn::configurable, JS::BooleanValue(aDesc->configurable))) {
    return false;
  }
  *aOut = JS::ObjectValue(object);
  return true;
}

// Fills absent fields with the standard's defaults and leaves present ones alone. A descriptor
// with neither accessor nor data fields is treated as data: enumerable: true alone gains value
// undefined, writable false and configurable false.
void CompletePropertyDescriptor(PropertyDescriptor* aDesc) {
  if (aDesc->isAccessorDescriptor()) {
    if (!aDesc->hasGetter) {
      aDesc->hasGetter = true;
      aDesc->getter = nullptr;
    }
    if (!aDesc->hasSetter) {
      aDesc->hasSetter = true;
      aDesc->setter = nullptr;
    }
  } else {
    if (!aDesc->hasValue) {
      aDesc->hasValue = true;
      aDesc->value = JS::UndefinedValue();
    }
    if (!aDesc->hasWritable) {
      aDesc->hasWritable = true;
      aDesc->writable = false;
    }
  }
  if (!aDesc->hasEnumerable) {
    aDesc->hasEnumerable = true;
    aDesc->enumerable = false;
  }
  if (!aDesc->hasConfigurable) {
    aDesc->hasConfigurable = true;
    aDesc->configurable = false;
  }
}

// Converts the whole set before anything is defined, so the caller can define nothing at all if a
// later field turns out malformed. Entry i of aDescs belongs to key i of aKeys; neither vector is
// cleared here, so both should arrive empty.
bool CollectPropertyDescriptors(JSContext* aCx, JSObject* aProperties, CheckAccessors aCheck,
                                EngineVector<PropertyKey, 8>* aKeys,
                                EngineVector<PropertyDescriptor, 8>* aDescs) {
  if (!CollectPropertyKeys(aCx, aProperties, kCollectOwnOnly | kCollectSymbols, aKeys)) {
    return false;
  }
  for (PropertyKey key : *aKeys) {
    JS::Value field;
    if (!GetPropertyOfObject(aCx, aProperties, key, &field)) return false;
    PropertyDescriptor desc;
    if (!ToPropertyDescriptor(aCx, field, aCheck, &desc)) return false;
    if (!aDescs->Append(desc)) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  return true;
}

bool CheckDescriptorAccessorsCallable(JSContext* aCx, const PropertyDescriptor& aDesc) {
  // A null accessor stands for undefined or an absent field and is accepted.
  if (aDesc.getter && !IsCallable(aDesc.getter)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_GET_SET_FIELD, "getter");
  }
  if (aDesc.setter && !IsCallable(aDesc.setter)) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_GET_SET_FIELD, "setter");
  }
  return true;
}

bool GetOwnPropertyDescriptorById(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  PropertyDescriptor* aDesc, bool* aFound) {
  return NativeGetOwnPropertyDescriptor(aCx, AsNativeOrStop(aObject), aKey, aDesc, aFound);
}

// Running off the end of the chain is not an error: the return is true and *aHolder is null.
// Callers must test the holder before they use aDesc.
bool GetPropertyDescriptorOnChain(JSContext* aCx, JSObject* aObject, PropertyKey aKey,
                                  PropertyDescriptor* aDesc, JSObject** aHolder) {
  for (JSObject* object = aObject; object; object = object->staticPrototype()) {
    bool found;
    if (!GetOwnPropertyDescriptorById(aCx, object, aKey, aDesc, &found)) return false;
    if (found) {
      *aHolder = object;
      return true;
    }
  }
  *aHolder = nullptr;
  return true;
}

// Stops at the lookup and builds no descriptor, so it is the cheaper choice when only presence
// matters.
bool HasOwnProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey, bool* aFound) {
  PropertyResult prop;
  if (!NativeLookupOwnProperty(aCx, AsNativeOrStop(aObject), aKey, &prop)) return false;
  *aFound = prop.found();
  return true;
}

// ---- Integrity levels ------------------------------------------------------------------------

bool MakeNonExtensible(JSContext* aCx, JSObject* aObject, ObjectOpResult* aResult) {
  if (!aObject->isNative()) return NonNativeOps().preventExtensions(aCx, aObject, aResult);
  NativeObject* object = AsNativeOrStop(aObject);
  // An object that is already not extensible skips all the work and reports success, so calling
  // this repeatedly is harmless.
  if (object->nonProxyIsExtensible()) {
    // Properties a resolve hook would define later could no longer be added: define them now.
    const JSClassOps* ops = object->getClass()->cOps;
    if (ops && ops->enumerate && !ops->enumerate(aCx, object)) return false;
    ObjectElements* header = object->elementsHeader();
    // The empty header is a shared placeholder and not storage of this object. It must be neither
    // resized nor flagged, or the change would show in other objects.
    if (!IsEmptyElementsHeader(header)) {
      object->reclaimShiftedElements();
      object->shrinkElements(aCx, object->getDenseInitializedLength());
    }
    if (!object->addObjectFlags(aCx, kObjectFlagNotExtensible)) return false;
    // The header is fetched again because reclaiming and shrinking may have moved the elements.
    // The flag is repeated there so that code looking only at the elements also sees it.
    if (!IsEmptyElementsHeader(object->elementsHeader())) {
      object->elementsHeader()->flags |= ObjectElements::kNotExtensible;
    }
  }
  return aResult->succeed();
}

bool MakeNonExtensibleOrReport(JSContext* aCx, JSObject* aObject) {
  ObjectOpResult result;
  if (!MakeNonExtensible(aCx, aObject, &result)) return false;
  return result.ok() || ReportErrorNumberASCII(aCx, result.failureCode());
}

// For native objects the order is extensibility, named properties, array length, then elements. A
// failure between the steps does not undo the earlier ones, so the object can stay non-extensible
// without having reached the level.
bool SetObjectIntegrityLevel(JSContext* aCx, JSObject* aObject, IntegrityLevel aLevel) {
  if (!aObject->isNative()) return SetNonNativeIntegrityLevel(aCx, aObject, aLevel);
  if (!MakeNonExtensibleOrReport(aCx, aObject)) return false;
  NativeObject* object = AsNativeOrStop(aObject);
  if (object->shape()->propMap() && !object->freezeOrSealProperties(aCx, int(aLevel))) {
    return false;
  }
  if (aLevel == IntegrityLevel::Frozen && IsArrayClass(object->getClass())) {
    // The length becomes read-only even for an array without storage: it needs a header of its
    // own for the flag.
    if (IsEmptyElementsHeader(object->elementsHeader())) {
      if (!object->growElements(aCx, 1)) return false;
      // MakeNonExtensible passed over the empty placeholder, so the new header has to receive the
      // flag here.
      object->elementsHeader()->flags |= ObjectElements::kNotExtensible;
    }
    // Drops spare capacity, including the element just grown for an array without storage; what is
    // wanted from that growth is the header.
    object->shrinkElements(aCx, object->getDenseInitializedLength());
    object->elementsHeader()->flags |= ObjectElements::kNonWritableArrayLength;
  }
  return object->applyElementsIntegrityLevel(aCx, int(aLevel));
}

bool TestIntegrityLevel(JSContext* aCx, JSObject* aObject, IntegrityLevel aLevel,
                        bool* aResult) {
  if (!aObject->isNative()) return TestNonNativeIntegrityLevel(aCx, aObject, aLevel, aResult);
  NativeObject* object = AsNativeOrStop(aObject);
  *aResult = false;
  if (object->nonProxyIsExtensible()) return true;
  uint32_t initialized = object->getDenseInitializedLength();
  for (uint32_t i = 0; i < initialized; ++i) {
    // Holes are not properties and have no attributes to test. The integrity flags cover the
    // elements as a whole, so the first real element decides and the loop ends. An array of holes
    // alone passes whatever its flags say.
    if (IsHole(object->getDenseElement(i))) continue;
    ObjectElements* header = object->elementsHeader();
    bool sealed = header->isSealed();
    if (!(sealed &&
          (aLevel == IntegrityLevel::Sealed || object->hasFlag(kObjectFlagFrozenElements)))) {
      return true;
    }
    break;
  }
  // Reached only when the elements passed. A non-extensible object without any properties falls
  // through and counts as both sealed and frozen.
  for (ShapePropertyIter iter(object->shape()); !iter.done(); iter.next()) {
    // Private names are not subject to integrity levels, so a writable private field does not keep
    // an object from counting as frozen.
    if (iter.key().isPrivateName()) continue;
    PropertyInfo info = iter.info();
    if (info.configurable()) return true;
    if (aLevel == IntegrityLevel::Frozen && info.isDataProperty() && info.writable()) return true;
  }
  *aResult = true;
  return true;
}

// ---- Prototypes ------------------------------------------------------------------------------

bool MakePrototypeImmutable(JSContext* aCx, JSObject* aObject, bool* aSucceeded) {
  // Refusal is an answer here, not an error: the caller sees a true return with *aSucceeded false.
  if (!aObject->isNative()) {
    *aSucceeded = false;
    return true;
  }
  if (!AsNativeOrStop(aObject)->addObjectFlags(aCx, kObjectFlagImmutablePrototype)) return false;
  *aSucceeded = true;
  return true;
}

bool SetPrototypeWithResult(JSContext* aCx, JSObject* aObject, JSObject* aProto,
                            ObjectOpResult* aResult) {
  if (!aObject->isNative()) return NonNativeOps().setPrototype(aCx, aObject, aProto, aResult);
  NativeObject* object = AsNativeOrStop(aObject);
  // This test has to precede the next one: setting the prototype an object already has succeeds
  // even if the object is non-extensible or its prototype is immutable.
  if (object->staticPrototype() == aProto) return aResult->succeed();
  if (object->hasFlag(kObjectFlagImmutablePrototype) || !object->nonProxyIsExtensible()) {
    return aResult->fail(JSMSG_CANT_SET_PROTO);
  }
  // Looks for aObject on the chain it is about to join. If b inherits from a, setting a's
  // prototype to b walks b, then a, and fails.
  for (JSObject* walk = aProto; walk; walk = walk->staticPrototype()) {
    if (walk == aObject) return aResult->fail(JSMSG_CANT_SET_PROTO_CYCLE);
    // The walk ends at the first non-native object, as the standard does for proxies: their
    // prototype comes from a handler, so a cycle through one cannot be ruled out here.
    if (!walk->isNative()) break;
  }
  if (!object->setPrototype(aCx, aProto)) return false;
  return aResult->succeed();
}

bool SetPrototypeOrReport(JSContext* aCx, JSObject* aObject, JSObject* aProto) {
  ObjectOpResult result;
  if (!SetPrototypeWithResult(aCx, aObject, aProto, &result)) return false;
  return result.ok() || ReportErrorNumberASCII(aCx, result.failureCode());
}

// The walk starts at aObject's prototype, so an object does not count as being on its own chain.
// *aResult is written only when the walk completes without an error.
bool IsOnPrototypeChain(JSContext* aCx, JSObject* aProto, JSObject* aObject, bool* aResult) {
  // Proxies answer [[GetPrototypeOf]] through their handlers.
  auto next = [aCx](JSObject* aWalk, JSObject** aNext) {
    // Only a non-native object whose prototype is marked lazy has to be asked, which may run
    // script and fail. Others have the prototype stored and are read directly.
    if (aWalk->isNative() || !aWalk->taggedProto().isLazy()) {
      *aNext = aWalk->staticPrototype();
      return true;
    }
    return NonNativeOps().getPrototype(aCx, aWalk, aNext);
  };
  JSObject* walk = nullptr;
  if (!next(aObject, &walk)) return false;
  while (walk) {
    if (walk == aProto) {
      *aResult = true;
      return true;
    }
    // Passing walk as both input and output works because the lambda receives the input as a copy
    // of the pointer.
    if (!next(walk, &walk)) return false;
  }
  *aResult = false;
  return true;
}

}  // namespace js
