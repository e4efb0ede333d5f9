// The garbage-collected object that stands for one ScriptSource in a compartment: scripts and
// module records point to it, the debugger reads its element attribute name and introduction
// script, and the embedder keeps a private value in it whose lifetime it tracks through two
// hooks.
//
// Slots: 0 the embedder's private value, 1 the ScriptSource (a private value holding one
// reference), 2 the element attribute name, 3 the introduction script (both the magic value 13
// until initialised), 4 the shared compiled data of the source (tagged pointer or undefined).
#ifndef JS_SRC_VM_SCRIPTSOURCEOBJECT_H_
#define JS_SRC_VM_SCRIPTSOURCEOBJECT_H_

#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

class JSString;

namespace js {

class ScriptSource;
class RetrievableSourceHook;

// What the embedder (the script bridge) supplies for script sources.
struct ScriptSourceEmbedderHooks {
  // Called with a private value just stored; the default keeps no count.
  void (*privateAddRef)(const JS::Value& aValue);
  // Called with a private value about to be replaced; the default keeps no count.
  void (*privateRelease)(const JS::Value* aValue);
  // Whether a script with this file name may run; the default allows every name.
  bool (*validateFileName)(JSContext* aCx, const char* aFileName);
  // Loads the text of sources compiled without it; the default has none to give.
  RetrievableSourceHook* (*retrievableSourceHook)();
  // Drops a reference to the shared compiled data of a source (slot 4) at finalization; the
  // default keeps nothing. The front end stores the compilation its lazy functions are compiled
  // from there and installs its release.
  void (*releaseCompiledScriptData)(void* aData);
};
halvane::Seam<ScriptSourceEmbedderHooks>& ScriptSourceEmbedderSeam();
inline const ScriptSourceEmbedderHooks& GetScriptSourceEmbedderHooks() {
  return ScriptSourceEmbedderSeam().Get();
}

// The options of an instantiation that this object reads.
struct SourceObjectInstantiateOptions {
  bool skipFileNameValidation = false;
  bool deferDebugMetadata = false;
};

class ScriptSourceObject : public NativeObject {
 public:
  static constexpr uint32_t kPrivateSlot = 0;
  static constexpr uint32_t kSourceSlot = 1;
  static constexpr uint32_t kElementAttributeNameSlot = 2;
  static constexpr uint32_t kIntroductionScriptSlot = 3;
  static constexpr uint32_t kCompiledDataSlot = 4;
  static constexpr uint32_t kSlotCount = 5;
  static constexpr uint64_t kUninitialisedMagic = 0xFFFA80000000000Dull;
  static const JSClass class_;

  // A new object holding a reference to aSource; null after out of memory.
  static ScriptSourceObject* create(JSContext* aCx, ScriptSource* aSource);
  // The source of a script's source object (following a compaction move); an object without a
  // source stops the process.
  static ScriptSource* sourceOf(JSObject* aObject);

  bool hasSource() const { return !getSlot(kSourceSlot).IsUndefined(); }
  ScriptSource* source() const;
  const JS::Value& getPrivate() const { return getSlot(kPrivateSlot); }
  void setPrivate(const JS::Value& aValue);
  JS::Value elementAttributeName() const { return getSlot(kElementAttributeNameSlot); }
  JS::Value introductionScript() const { return getSlot(kIntroductionScriptSlot); }
  void setCompiledData(uintptr_t aTaggedPointer);
  // The compiled data of slot 4 without its tag bits, or null.
  void* compiledData() const;

  [[nodiscard]] static bool initFromInstantiateOptions(
      JSContext* aCx, ScriptSourceObject* aObject, const SourceObjectInstantiateOptions& aOptions);
  [[nodiscard]] static bool initElementAttributeName(JSContext* aCx, ScriptSourceObject* aObject,
                                                     JSString* aName);
  static void finalize(NativeObject* aObject);
};

}  // namespace js

#endif  // JS_SRC_VM_SCRIPTSOURCEOBJECT_H_
