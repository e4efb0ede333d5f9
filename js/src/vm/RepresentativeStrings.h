// One string of every representation, for tests that must see each of them: atoms (static, fat
// inline and heap), copies (inline and heap), a rope, a dependent string, an extensible string
// and external strings, in UTF-16 and Latin-1, tenured and in the default heap.
#ifndef JS_SRC_VM_REPRESENTATIVESTRINGS_H_
#define JS_SRC_VM_REPRESENTATIVESTRINGS_H_

struct JSContext;

namespace js {

class NativeObject;

// Appends the strings at consecutive indexes of aArray (rooted by the caller); false after
// reporting.
[[nodiscard]] bool FillWithRepresentativeStrings(JSContext* aCx, NativeObject* aArray);

}  // namespace js

#endif  // JS_SRC_VM_REPRESENTATIVESTRINGS_H_
