// Arguments objects: what the "arguments" binding of a non-arrow function refers to.
//
// Two classes, both named "Arguments": the mapped one (sloppy functions with simple parameter
// lists, whose formals alias the elements) and the unmapped one. Four reserved slots:
//   0 Int32: bits 0-4 flags, bits 5 and up the initial length (the number of actual arguments)
//   1 the argument storage (ArgumentsData, a non-GC pointer stored as a private value)
//   2 undefined, or the call object when an element is forwarded to it
//   3 the callee
// The object starts with no own properties: indices below the initial length, "length",
// "callee" and Symbol.iterator are resolved on first use. Indices and "length" (and the mapped
// "callee") are custom data properties whose values live in the storage and slots; once deleted
// or redefined they are never resolved again (the override flags and the deleted-element
// bitmap remember it).
#ifndef JS_SRC_VM_ARGUMENTSOBJECT_H_
#define JS_SRC_VM_ARGUMENTSOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;
class JSObject;

namespace js {

struct JSClass;
class NativeObject;

// The bitmap of deleted elements, one bit per element of the initial length.
struct RareArgumentsData {
  uint64_t words[1];
};

struct ArgumentsData {
  RareArgumentsData* rare;
  uint32_t numArgs;
  uint32_t padding;
  JS::Value args[1];
  static size_t SizeFor(uint32_t aNumArgs) {
    return (aNumArgs > 1 ? aNumArgs : 1) * sizeof(JS::Value) + 16;
  }
};

class ArgumentsObject {
 public:
  static constexpr uint32_t kInitialLengthSlot = 0;
  static constexpr uint32_t kDataSlot = 1;
  static constexpr uint32_t kMaybeCallSlot = 2;
  static constexpr uint32_t kCalleeSlot = 3;
  static constexpr uint32_t kSlotCount = 4;

  static constexpr int32_t kLengthOverridden = 0x1;
  static constexpr int32_t kIteratorOverridden = 0x2;
  static constexpr int32_t kElementOverridden = 0x4;
  static constexpr int32_t kCalleeOverridden = 0x8;
  static constexpr int32_t kForwardedArguments = 0x10;
  static constexpr int32_t kFlagBits = 5;

  // A forwarded element holds a magic value whose payload is this plus the call-object slot.
  static constexpr uint32_t kForwardedBase = 15;

  static const JSClass mappedClass_;
  static const JSClass unmappedClass_;

  // The arguments object of a call: aActuals values (aArgv) of aCallee with aNumFormals
  // declared formals. aForwardedSlots (null when none) gives for each formal the call-object
  // slot it lives in, or 0 when it is not closed over; aCallObject is that call object.
  static NativeObject* Create(JSContext* aCx, bool aMapped, JSObject* aCallee,
                              const JS::Value* aArgv, uint32_t aActuals, uint32_t aNumFormals,
                              const uint32_t* aForwardedSlots, JSObject* aCallObject);

  static bool IsArgumentsObject(const JSObject* aObject);
  static bool IsMapped(const JSObject* aObject);
  static uint32_t InitialLength(const JSObject* aObject);
  static int32_t Flags(const JSObject* aObject);
  static ArgumentsData* Data(const JSObject* aObject);
  static bool IsElementDeleted(const JSObject* aObject, uint32_t aIndex);
  // Element i through forwarding (i below the storage's count).
  static JS::Value Element(const JSObject* aObject, uint32_t aIndex);
  static void SetElement(JSObject* aObject, uint32_t aIndex, const JS::Value& aValue);
  [[nodiscard]] static bool SetElementDeletedBit(JSContext* aCx, JSObject* aObject,
                                                 uint32_t aIndex);

  // Defines "length", "callee" or Symbol.iterator as ordinary properties (before they are
  // redefined); each is done once.
  [[nodiscard]] static bool MaterializeLength(JSContext* aCx, NativeObject* aObject);
  [[nodiscard]] static bool MaterializeCallee(JSContext* aCx, NativeObject* aObject);
  [[nodiscard]] static bool MaterializeIterator(JSContext* aCx, NativeObject* aObject);
};

// Registers the classes' property hooks with the object model and the creation of arguments
// objects with the interpreter.
void InstallArgumentsObjects();

}  // namespace js

#endif  // JS_SRC_VM_ARGUMENTSOBJECT_H_
