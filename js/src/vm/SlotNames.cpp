/*
 * Names a slot by trying sources in a fixed order: the property that the object's shape maps to
 * it, then the per-class slots of a global, then the known slots of environment classes, and last
 * a text that holds just the slot number. The backtrace half shares no state with this. It walks a
 * context's interpreter frames into whatever TextPrinter it is given, and the stdout variant only
 * supplies and flushes that printer.
 */
#include "js/src/vm/SlotNames.h"

#include <stdio.h>
#include <string.h>

#include "js/src/vm/CStringUtils.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/Script.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// The property whose slot is aSlot: the shape's own map from its newest entry backwards, then the
// earlier maps of the chain.
bool FindPropertyBySlot(const Shape* aShape, uint32_t aSlot, PropertyKey* aKey) {
  PropMap* map = aShape->propMap();
  // The shape's length bounds only its own map. Maps reached through previous() are scanned over
  // their full capacity, and hasKey() skips their empty entries.
  uint32_t length = aShape->propMapLength();
  while (map) {
    for (uint32_t i = length; i > 0; --i) {
      if (!map->hasKey(i - 1)) continue;
      PropertyInfo info = map->getPropertyInfo(i - 1);
      if (info.isCustomDataProperty() || !info.hasSlot()) continue;
      if (info.slot() == aSlot) {
        *aKey = map->getKey(i - 1);
        return true;
      }
    }
    map = map->previous();
    length = PropMap::kCapacity;
  }
  return false;
}

bool ClassNamed(const JSClass* aClass, const char* aName) {
  return aClass->name && strcmp(aClass->name, aName) == 0;
}

bool IsEnvironmentClassForSlotNames(const JSClass* aClass) {
  static const char* const kNames[] = {"Call",
                                       "Var",
                                       "ModuleEnvironmentObject",
                                       "WasmInstance",
                                       "WasmCall",
                                       "LexicalEnvironment",
                                       "NonSyntacticVariablesObject",
                                       "RuntimeLexicalError",
                                       "With"};
  for (const char* name : kNames) {
    if (ClassNamed(aClass, name)) return true;
  }
  return false;
}

}  // namespace

size_t PrintObjectSlotName(const ObjectSlotEdge& aEdge, char* aBuffer, size_t aSize) {
  NativeObject* object = aEdge.object;
  // Shapes number fixed and dynamic slots in one sequence, so a dynamic index is shifted past the
  // fixed slots: with 4 fixed slots, dynamic index 2 is slot 6.
  uint32_t slot = aEdge.dynamic ? aEdge.index + object->numFixedSlots() : aEdge.index;

  PropertyKey key;
  // A property wins over the class-specific names below, so a global's slot that also belongs to a
  // property prints the property's key.
  if (FindPropertyBySlot(object->shape(), slot, &key)) {
    if (key.isInt()) return size_t(snprintf(aBuffer, aSize, "%d", int32_t(key.toInt())));
    if (key.isSymbol()) return size_t(snprintf(aBuffer, aSize, "%s", "**SYMBOL KEY**"));
    if (key.isAtom()) {
      return WriteEscapedString(aBuffer, aSize, nullptr, key.toAtom(), 0);
    }
    HLV_CRASH("Unexpected key kind");
  }

  const JSClass* clasp = object->getClass();
  if (clasp->isGlobal() && slot < JSProto_LIMIT) {
    return size_t(snprintf(aBuffer, aSize, "CLASS_OBJECT(%s)", ProtoKeyClassName(slot)));
  }
  if (IsEnvironmentClassForSlotNames(clasp)) {
    const char* name = nullptr;
    // Slot 0 has the same name for every listed class. Other slots are named only for Call and
    // With, and the rest fall through to the unknown-slot text.
    if (slot == 0) {
      name = "enclosing_environment";
    } else if (ClassNamed(clasp, "Call") && slot == 1) {
      name = "callee_slot";
    } else if (ClassNamed(clasp, "With") && slot == 1) {
      name = "with_object";
    } else if (ClassNamed(clasp, "With") && slot == 2) {
      name = "with_this";
    }
    if (name) return size_t(snprintf(aBuffer, aSize, "%s", name));
  }
  return size_t(snprintf(aBuffer, aSize, "**UNKNOWN SLOT %u**", slot));
}

void PrintStackFrames(JSContext* aCx, TextPrinter& aOut) {
  // Only interpreter frames are walked: the iterator passes over JIT activations.
  size_t number = 0;
  for (StackFrameIter iter(aCx); !iter.done(); ++iter, ++number) {
    JSScript* script = iter.script();
    const char* file = iter.filename();
    uint32_t line = iter.pc() ? iter.computeLine() : 0;
    aOut.printf("#%zu %14p %c   %s:%u", number, static_cast<void*>(iter.interpFrame()), 'i',
                file ? file : "(null)", line);
    // The offset is relative to the bytecode start only when a non-lazy script and a pc exist.
    // Otherwise the raw pc value is printed, which is 0 for a null pc.
    size_t offset = reinterpret_cast<size_t>(iter.pc());
    if (script && !script->isLazy() && iter.pc()) offset = size_t(iter.pc() - script->code());
    aOut.printf(" (%p @ %zu)\n", static_cast<void*>(script), offset);
  }
}

void PrintStackFramesToStdout(JSContext* aCx) {
  FilePrinter out;
  out.Init(stdout);
  PrintStackFrames(aCx, out);
  out.flush();
}

}  // namespace js
