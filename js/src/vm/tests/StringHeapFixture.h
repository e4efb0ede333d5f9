// A context with a heap whose atoms, static strings and symbols are real cells, for the string
// tests. Errors reported on the context become int32 exception values holding their message
// number.
#ifndef JS_SRC_VM_TESTS_STRINGHEAPFIXTURE_H_
#define JS_SRC_VM_TESTS_STRINGHEAPFIXTURE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCells.h"

namespace js::test {

class StringHeap {
 public:
  StringHeap();
  ~StringHeap();
  StringHeap(const StringHeap&) = delete;
  StringHeap& operator=(const StringHeap&) = delete;

  JSContext* cx() const { return mCx; }
  JSRuntime* rt() const { return mCx->runtime(); }
  gc::ZoneHeap* zone() const { return mCx->Zone()->gcHeap; }

  JSString* latin1(const std::string& aText);
  JSString* twoByte(const std::u16string& aText);
  // The message number of the pending error (0 when none), which it clears.
  uint32_t takeError();
  // Marks from the roots in one unlimited slice; finishMark ends the collection.
  void markAll();
  void finishMark();

 private:
  JSContext* mCx;
  EngineCellHooks mSaved;
};

// The characters of a linear string as UTF-16.
std::u16string Chars(const JSString* aString);
// The same for any string (ropes are read leaf by leaf without flattening).
std::u16string RopeChars(const JSString* aString);
bool IsMarkedBlack(const void* aCell);

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_STRINGHEAPFIXTURE_H_
