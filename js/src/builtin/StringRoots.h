// Stack roots for the strings and objects the string kernels make while they allocate more.
#ifndef JS_SRC_BUILTIN_STRINGROOTS_H_
#define JS_SRC_BUILTIN_STRINGROOTS_H_

#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"

// Wraps Rooted for strings and objects, taking the runtime from the context, so that a root can be
// assigned and used like the plain pointer it holds.
class JSObject;
class JSString;

namespace js {

class RootedString : public Rooted<JSString*> {
 public:
  RootedString(JSContext* aCx, JSString* aString)
      : Rooted<JSString*>(aCx->runtime(), RootKind::String, aString) {}
  RootedString& operator=(JSString* aString) {
    set(aString);
    return *this;
  }
  // The pointer handed out is not itself rooted; read it again after a call that may collect.
  operator JSString*() { return get(); }
  JSString* operator->() { return get(); }
};

class RootedObject : public Rooted<JSObject*> {
 public:
  RootedObject(JSContext* aCx, JSObject* aObject)
      : Rooted<JSObject*>(aCx->runtime(), RootKind::Object, aObject) {}
  RootedObject& operator=(JSObject* aObject) {
    set(aObject);
    return *this;
  }
  operator JSObject*() { return get(); }
  JSObject* operator->() { return get(); }
};

}  // namespace js

#endif  // JS_SRC_BUILTIN_STRINGROOTS_H_
