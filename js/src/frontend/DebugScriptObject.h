// The collector's owner of a script's debugging data. When the debugger sets a breakpoint or
// steps in a script it makes a DebugScript record, the table of breakpoint sites by bytecode
// position, and hands it to a "DebugScriptObject": tracing the object traces every site of the
// record, finalizing it destroys the record with its sites. The record and the sites are the
// debugger's; this file gives them the shape the object reads.
#ifndef JS_SRC_FRONTEND_DEBUGSCRIPTOBJECT_H_
#define JS_SRC_FRONTEND_DEBUGSCRIPTOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/NativeObject.h"

struct JSContext;

namespace js {

class Tracer;

// One breakpoint site; the debugger's kinds of sites derive from it.
class BreakpointSite {
 public:
  virtual ~BreakpointSite() = default;
  // Traces the GC things the site holds (its breakpoints' handlers and the like).
  virtual void trace(Tracer* aTrc) = 0;
};

// A script's debugging data: one slot per bytecode position, empty or holding the site there.
// Sites are allocated with new and belong to the record.
class DebugScript {
 public:
  // A record of aSlotCount empty slots; null on out of memory.
  static DebugScript* Create(uint32_t aSlotCount);
  // Deletes every site, then the record.
  static void Destroy(DebugScript* aRecord);

  uint32_t slotCount() const { return mSlotCount; }
  BreakpointSite* site(uint32_t aSlot) const { return mSites[aSlot]; }
  void setSite(uint32_t aSlot, BreakpointSite* aSite) { mSites[aSlot] = aSite; }

 private:
  DebugScript() = default;
  uint32_t mSlotCount = 0;
  uint32_t mStepperCount = 0;
  uint64_t mBreakpointCount = 0;
  uint64_t mReserved = 0;
  BreakpointSite* mSites[1];
};

class DebugScriptObject : public NativeObject {
 public:
  static constexpr uint32_t kDebugScriptSlot = 0;
  static const JSClass class_;

  // A new holder of aRecord (null: none yet); null after out of memory. The object owns the
  // record from then on.
  static DebugScriptObject* create(JSContext* aCx, DebugScript* aRecord);
  // The record, or null.
  DebugScript* debugScript() const;

  static void trace(Tracer* aTrc, JSObject* aObject);
  static void finalize(NativeObject* aObject);
};

}  // namespace js

#endif  // JS_SRC_FRONTEND_DEBUGSCRIPTOBJECT_H_
