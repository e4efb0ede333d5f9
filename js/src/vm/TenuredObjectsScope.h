// While an AutoTenureObjects lives on the thread's stack, plain objects and arrays are made in
// the tenured heap instead of the nursery. Script instantiation runs under one: the objects it
// makes (literal templates, call-site objects) are held by the script's things, which record no
// post-write barriers.
#ifndef JS_SRC_VM_TENUREDOBJECTSSCOPE_H_
#define JS_SRC_VM_TENUREDOBJECTSSCOPE_H_

namespace js {

class AutoTenureObjects {
 public:
  AutoTenureObjects();
  ~AutoTenureObjects();
  AutoTenureObjects(const AutoTenureObjects&) = delete;
  AutoTenureObjects& operator=(const AutoTenureObjects&) = delete;
  // Whether one lives on this thread.
  static bool Active();
};

}  // namespace js

#endif  // JS_SRC_VM_TENUREDOBJECTSSCOPE_H_
